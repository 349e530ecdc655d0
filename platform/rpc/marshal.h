// Values that many interfaces carry, marshalled once: VARIANTs (with SAFEARRAYs), FILETIMEs,
// texts, and owners for what a call allocated with the task allocator.
#pragma once

#include "platform/com/alloc.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/rpc/core.h"

#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

namespace zrl::rpc {

// DISP_E_BADVARTYPE for a value that does not travel (by reference, interfaces, records, or a
// type this side does not know); the builder is then left as VT_EMPTY.
HRESULT WriteVariant(wire::Variant::Builder out, const VARIANT& value);
// RPC_E_INVALID_DATA for a malformed value; out is VT_EMPTY on failure.
HRESULT ReadVariant(wire::Variant::Reader in, VARIANT& out);

inline uint64_t FileTimeBits(const FILETIME& time)
{
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}
inline FILETIME FileTimeOf(uint64_t bits)
{
    return FILETIME{static_cast<DWORD>(bits & 0xFFFFFFFFu), static_cast<DWORD>(bits >> 32)};
}

// A text from the task allocator (null stays null).
HRESULT ReadTaskText(wire::WideText::Reader in, LPWSTR& out);
inline HRESULT ReadTaskText(wire::WideText::Reader in, LPCWSTR& out)
{
    LPWSTR text = nullptr;
    const HRESULT hr = ReadTaskText(in, text);
    out = text;
    return hr;
}

// What a struct holds that the task allocator gave it (nested texts, blobs, VARIANTs); each
// marshalled struct type has one.
template <class T>
void FreeNested(T& value) noexcept;

template <>
inline void FreeNested<VARIANT>(VARIANT& value) noexcept
{
    VariantClear(&value);
}

// Owns an array from the task allocator and what its elements hold, until released to a caller.
template <class T>
class TaskArrayOwner
{
public:
    TaskArrayOwner() = default;
    TaskArrayOwner(T* data, size_t count) noexcept : m_data(data), m_count(data != nullptr ? count : 0) {}
    ~TaskArrayOwner() { Reset(); }
    TaskArrayOwner(TaskArrayOwner&& other) noexcept
        : m_data(std::exchange(other.m_data, nullptr)), m_count(std::exchange(other.m_count, 0))
    {
    }
    TaskArrayOwner& operator=(TaskArrayOwner&& other) noexcept
    {
        if (this != &other) {
            Reset();
            m_data = std::exchange(other.m_data, nullptr);
            m_count = std::exchange(other.m_count, 0);
        }
        return *this;
    }

    // Zeroed elements, so that freeing a half-filled array is safe. False when out of memory.
    bool Allocate(size_t count) noexcept
    {
        Reset();
        if (count == 0)
            return true;
        m_data = static_cast<T*>(CoTaskMemAlloc(sizeof(T) * count));
        if (m_data == nullptr)
            return false;
        std::memset(static_cast<void*>(m_data), 0, sizeof(T) * count);
        m_count = count;
        return true;
    }
    void Reset() noexcept
    {
        if constexpr (!std::is_arithmetic_v<T> && !std::is_enum_v<T>) {
            for (size_t i = 0; i < m_count; ++i)
                FreeNested(m_data[i]);
        }
        CoTaskMemFree(m_data);
        m_data = nullptr;
        m_count = 0;
    }
    T* Release() noexcept
    {
        m_count = 0;
        return std::exchange(m_data, nullptr);
    }
    T* Get() const noexcept { return m_data; }
    size_t Size() const noexcept { return m_count; }
    T& operator[](size_t i) const noexcept { return m_data[i]; }

private:
    T* m_data = nullptr;
    size_t m_count = 0;
};

// Copyable holder for the worker's lambda.
template <class T>
using SharedTaskArray = std::shared_ptr<TaskArrayOwner<T>>;

// A task-allocated text owned until released.
struct TaskText
{
    LPWSTR text = nullptr;
    TaskText() = default;
    TaskText(const TaskText&) = delete;
    TaskText& operator=(const TaskText&) = delete;
    ~TaskText() { CoTaskMemFree(text); }
};

} // namespace zrl::rpc
