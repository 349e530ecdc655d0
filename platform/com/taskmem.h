// Owners of task-allocated outputs. A method builds its [out] blocks in these, and hands them to
// the caller with release() only once nothing can fail any more; on every earlier return the
// owner frees what was built, so no failure path needs a hand-written free loop.
//
//     zrl::TaskMemArray<OPCITEMSTATE> states;
//     if (!states.allocate(count))
//         return E_OUTOFMEMORY;
//     for (DWORD i = 0; i < count; ++i)
//         if (FAILED(hr = Fill(states[i])))
//             return hr;                       // every element's VARIANT and the block are freed
//     *ppStates = states.release();
//
// TaskMemArray frees each element's own task memory through zrl::TaskMemCleanup<T>, which every
// element type must have: scalars, GUID and FILETIME have none, LPWSTR is freed with
// CoTaskMemFree, VARIANT cleared, interface pointers released. BSTR is the same C++ type as
// LPWSTR, so an array of BSTR names its cleanup: TaskMemArray<BSTR, zrl::BstrCleanup>. The OPC
// structures' cleanups are in platform/opc/opc_taskmem.h.
#pragma once

#include "platform/com/alloc.h"
#include "platform/com/bstr.h"
#include "platform/com/types.h"
#include "platform/com/variant.h"

#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zrl {

// ---- Element cleanups ---------------------------------------------------------------------------
// Free(element) gives back the element's own task memory and leaves it empty; it must accept a
// zero-filled element, because a failure can come before every element was filled.

template <class T>
struct TaskMemCleanup; // deliberately undefined: an element type without a cleanup does not compile

template <class T>
requires std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, GUID> || std::is_same_v<T, FILETIME>
struct TaskMemCleanup<T>
{
    static void Free(T&) noexcept {}
};

// LPWSTR / LPOLESTR: a string from the task allocator.
template <>
struct TaskMemCleanup<OLECHAR*>
{
    static void Free(OLECHAR*& text) noexcept
    {
        CoTaskMemFree(text);
        text = nullptr;
    }
};

template <>
struct TaskMemCleanup<VARIANT>
{
    static void Free(VARIANT& value) noexcept { VariantClear(&value); }
};

template <class I>
requires std::is_base_of_v<IUnknown, I>
struct TaskMemCleanup<I*>
{
    static void Free(I*& object) noexcept
    {
        if (object != nullptr)
            object->Release();
        object = nullptr;
    }
};

// For arrays of BSTR, which share LPWSTR's C++ type.
struct BstrCleanup
{
    static void Free(BSTR& text) noexcept
    {
        SysFreeString(text);
        text = nullptr;
    }
};

// Frees `count` elements and the block, and nulls the pointer. For structures that hold nested
// arrays (the cleanup of an element calls it for its own members).
template <class T, class Cleanup = TaskMemCleanup<T>>
void FreeTaskMemArray(T*& elements, std::size_t count) noexcept
{
    if (elements == nullptr)
        return;
    for (std::size_t i = 0; i < count; ++i)
        Cleanup::Free(elements[i]);
    CoTaskMemFree(elements);
    elements = nullptr;
}

// ---- TaskMemPtr ---------------------------------------------------------------------------------

// Owns one task-allocated block (a string, a structure without nested task memory, a buffer of
// scalars). Nested task memory is not freed: a structure that holds some goes in a TaskMemArray.
template <class T>
class TaskMemPtr
{
    static_assert(std::is_trivially_copyable_v<T>, "task memory holds C types only");

public:
    TaskMemPtr() noexcept = default;
    explicit TaskMemPtr(T* block) noexcept : m_p(block) {}
    ~TaskMemPtr() { CoTaskMemFree(m_p); }

    TaskMemPtr(TaskMemPtr&& other) noexcept : m_p(other.release()) {}
    TaskMemPtr& operator=(TaskMemPtr&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    TaskMemPtr(const TaskMemPtr&) = delete;
    TaskMemPtr& operator=(const TaskMemPtr&) = delete;

    // Frees what is owned and owns `count` zero-filled elements; false (owning nothing) when the
    // allocation fails.
    [[nodiscard]] bool allocate(std::size_t count = 1) noexcept
    {
        reset(TaskAllocArray<T>(count));
        if (m_p == nullptr)
            return false;
        std::memset(static_cast<void*>(m_p), 0, (count == 0 ? 1 : count) * sizeof(T));
        return true;
    }

    T* get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    T& operator*() const noexcept { return *m_p; }
    T& operator[](std::size_t i) const noexcept { return m_p[i]; }
    explicit operator bool() const noexcept { return m_p != nullptr; }

    // Hands the block to the caller, who frees it from now on.
    [[nodiscard]] T* release() noexcept { return std::exchange(m_p, nullptr); }

    void reset(T* block = nullptr) noexcept { CoTaskMemFree(std::exchange(m_p, block)); }

    // Frees what is owned and gives the address to a call that allocates the block.
    T** put() noexcept
    {
        reset();
        return &m_p;
    }

private:
    T* m_p = nullptr;
};

// A task-allocated, zero-terminated copy of `text`; empty when the allocation fails.
inline TaskMemPtr<OLECHAR> TaskMemString(std::u16string_view text) noexcept
{
    TaskMemPtr<OLECHAR> copy;
    if (copy.allocate(text.size() + 1) && !text.empty())
        std::memcpy(copy.get(), text.data(), text.size() * sizeof(OLECHAR));
    return copy;
}

// ---- TaskMemValue -------------------------------------------------------------------------------

// Owns the nested task memory of one value held in place (a structure that is built before it
// goes into an output array, or into the caller's own structure).
template <class T, class Cleanup = TaskMemCleanup<T>>
class TaskMemValue
{
    static_assert(std::is_trivially_copyable_v<T>, "task memory holds C types only");

public:
    TaskMemValue() noexcept { std::memset(static_cast<void*>(&m_value), 0, sizeof(T)); }
    ~TaskMemValue() { Cleanup::Free(m_value); }

    TaskMemValue(TaskMemValue&& other) noexcept : TaskMemValue() { m_value = other.release(); }
    TaskMemValue& operator=(TaskMemValue&& other) noexcept
    {
        if (this != &other) {
            Cleanup::Free(m_value);
            m_value = other.release();
        }
        return *this;
    }
    TaskMemValue(const TaskMemValue&) = delete;
    TaskMemValue& operator=(const TaskMemValue&) = delete;

    T& get() noexcept { return m_value; }
    const T& get() const noexcept { return m_value; }
    T* operator->() noexcept { return &m_value; }

    // Frees what is owned and gives the address to a call that fills the value.
    T* put() noexcept
    {
        Cleanup::Free(m_value);
        std::memset(static_cast<void*>(&m_value), 0, sizeof(T));
        return &m_value;
    }

    // Hands the value and its nested memory to the caller; this owner is left zero-filled.
    [[nodiscard]] T release() noexcept
    {
        T value = m_value;
        std::memset(static_cast<void*>(&m_value), 0, sizeof(T));
        return value;
    }

private:
    T m_value;
};

// ---- TaskMemArray -------------------------------------------------------------------------------

// Owns a task-allocated array of elements and each element's own task memory.
template <class T, class Cleanup = TaskMemCleanup<T>>
class TaskMemArray
{
    static_assert(std::is_trivially_copyable_v<T>, "task memory holds C types only");

public:
    TaskMemArray() noexcept = default;
    ~TaskMemArray() { reset(); }

    TaskMemArray(TaskMemArray&& other) noexcept
        : m_p(std::exchange(other.m_p, nullptr)), m_count(std::exchange(other.m_count, 0))
    {}
    TaskMemArray& operator=(TaskMemArray&& other) noexcept
    {
        if (this != &other) {
            const std::size_t count = other.m_count;
            adopt(other.release(), count);
        }
        return *this;
    }
    TaskMemArray(const TaskMemArray&) = delete;
    TaskMemArray& operator=(const TaskMemArray&) = delete;

    // Frees what is owned and owns `count` zero-filled elements (a block is allocated even for
    // none, as callers of the OPC interfaces expect); false (owning nothing) when it fails.
    [[nodiscard]] bool allocate(std::size_t count) noexcept
    {
        reset();
        m_p = TaskAllocArray<T>(count);
        if (m_p == nullptr)
            return false;
        std::memset(static_cast<void*>(m_p), 0, (count == 0 ? 1 : count) * sizeof(T));
        m_count = count;
        return true;
    }

    // Frees what is owned and owns `elements`, whose `count` elements are all valid (filled or
    // zero).
    void adopt(T* elements, std::size_t count) noexcept
    {
        reset();
        m_p = elements;
        m_count = elements != nullptr ? count : 0;
    }

    T* get() const noexcept { return m_p; }
    T* data() const noexcept { return m_p; }
    std::size_t size() const noexcept { return m_count; }
    T& operator[](std::size_t i) const noexcept { return m_p[i]; }
    T* begin() const noexcept { return m_p; }
    T* end() const noexcept { return m_p + m_count; }
    explicit operator bool() const noexcept { return m_p != nullptr; }

    // Hands the array and its elements' memory to the caller, who frees them from now on.
    [[nodiscard]] T* release() noexcept
    {
        m_count = 0;
        return std::exchange(m_p, nullptr);
    }

    // Frees every element's memory and the block.
    void reset() noexcept
    {
        FreeTaskMemArray<T, Cleanup>(m_p, m_count);
        m_count = 0;
    }

private:
    T* m_p = nullptr;
    std::size_t m_count = 0;
};

} // namespace zrl
