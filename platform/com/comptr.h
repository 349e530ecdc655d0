// Owning interface pointer.
#pragma once

#include "platform/com/types.h"

#include <utility>

namespace zrl {

// Holds one COM reference and gives it back when the pointer is destroyed or takes another value.
// Copies and raw pointers add a reference, while moves, Adopt, Attach and Detach pass an existing
// one along without touching its count. The assignments build a temporary and swap with it, so the
// new reference is taken before the old one goes. The out-parameter helpers release first and then
// expose the empty slot, except GetAddressOf, which leaves what is held.
template <class T>
class ComPtr
{
public:
    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    // Takes a new reference.
    ComPtr(T* p) noexcept : m_p(p)
    {
        if (m_p)
            m_p->AddRef();
    }
    ComPtr(const ComPtr& other) noexcept : ComPtr(other.m_p) {}
    ComPtr(ComPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    template <class U>
    ComPtr(const ComPtr<U>& other) noexcept : ComPtr(other.Get())
    {}
    ~ComPtr() { Release(); }

    // Copy and swap: safe for self-assignment.
    ComPtr& operator=(const ComPtr& other) noexcept // NOLINT(bugprone-unhandled-self-assignment)
    {
        ComPtr(other).Swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& other) noexcept
    {
        ComPtr(std::move(other)).Swap(*this);
        return *this;
    }
    ComPtr& operator=(T* p) noexcept
    {
        ComPtr(p).Swap(*this);
        return *this;
    }

    // Adopts a reference the caller already owns.
    static ComPtr Adopt(T* p) noexcept
    {
        ComPtr r;
        r.m_p = p;
        return r;
    }
    void Attach(T* p) noexcept
    {
        Release();
        m_p = p;
    }
    // The caller now owns the reference and must release it.
    T* Detach() noexcept { return std::exchange(m_p, nullptr); }
    void Release() noexcept
    {
        // The member is cleared before the call, so if the object's destruction leads back here,
        // this pointer is already null and nothing is released twice.
        if (T* p = std::exchange(m_p, nullptr))
            p->Release();
    }
    void Swap(ComPtr& other) noexcept { std::swap(m_p, other.m_p); }

    T* Get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    T& operator*() const noexcept { return *m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    // For out-parameters: releases what is held and exposes the slot.
    T** operator&() noexcept
    {
        Release();
        return &m_p;
    }
    // Does not release: a callee that overwrites the slot would leak a reference still held.
    T** GetAddressOf() noexcept { return &m_p; }
    void** ReleaseAndGetVoidAddress() noexcept
    {
        Release();
        return reinterpret_cast<void**>(&m_p);
    }

    // Copies a new reference to an out-parameter.
    HRESULT CopyTo(T** out) const noexcept
    {
        if (out == nullptr)
            return E_POINTER;
        *out = m_p;
        if (m_p)
            m_p->AddRef();
        return S_OK;
    }

    template <class U>
    HRESULT As(ComPtr<U>& out) const noexcept
    {
        if (m_p == nullptr)
            return E_POINTER;
        return m_p->QueryInterface(IIDOf<U>(), out.ReleaseAndGetVoidAddress());
    }

    friend bool operator==(const ComPtr& a, const ComPtr& b) noexcept { return a.m_p == b.m_p; }
    friend bool operator==(const ComPtr& a, std::nullptr_t) noexcept { return a.m_p == nullptr; }

private:
    T* m_p = nullptr;
};

} // namespace zrl
