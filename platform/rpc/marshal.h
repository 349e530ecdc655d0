// Values that many interfaces carry, marshalled once: VARIANTs (with SAFEARRAYs), FILETIMEs,
// texts, and owners for what a call allocated with the task allocator.
#pragma once

#include "platform/com/alloc.h"
#include "platform/com/bstr.h"
#include "platform/com/formatetc.h"
#include "platform/com/hglobal.h"
#include "platform/com/taskmem.h"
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

// A BSTR travels with all its characters, NULs too; null stays apart from empty.
void WriteBstr(wire::WideText::Builder out, BSTR text);
HRESULT ReadBstr(wire::WideText::Reader in, BSTR& out);

// A task-allocated copy of a text the callee may free or replace (null for a null text, and on
// failure).
inline LPWSTR TaskTextCopy(const WideString& text) noexcept
{
    if (text.null)
        return nullptr;
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.text.size() + 1) * sizeof(OLECHAR)));
    if (copy != nullptr) {
        std::memcpy(copy, text.text.data(), text.text.size() * sizeof(OLECHAR));
        copy[text.text.size()] = 0;
    }
    return copy;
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

// A registered clipboard format travels by its name and is registered under it on arrival.
// DV_E_FORMATETC for a number this process never registered; the target device is copied.
HRESULT WriteFormatEtc(wire::FormatEtc::Builder out, const FORMATETC& value);
// RPC_E_INVALID_DATA for a malformed target device; its copy comes from the task allocator.
HRESULT ReadFormatEtc(wire::FormatEtc::Reader in, FORMATETC& out);

// Global memory and file media only (DV_E_TYMED for the rest).
HRESULT WriteMedium(wire::Medium::Builder out, const STGMEDIUM& value);
// A new block (or file name) that the reader owns; pUnkForRelease is null.
HRESULT ReadMedium(wire::Medium::Reader in, STGMEDIUM& out);
// What a callee wrote into a caller's medium (GetDataHere) back into the caller's own block;
// takes `source` over when the caller's medium has no block of the same kind.
HRESULT CopyMediumInto(STGMEDIUM& target, STGMEDIUM& source) noexcept;

template <>
inline void FreeNested<FORMATETC>(FORMATETC& value) noexcept
{
    zrl::FreeFormatEtc(&value);
}

template <>
inline void FreeNested<STGMEDIUM>(STGMEDIUM& value) noexcept
{
    ReleaseStgMedium(&value);
}

// Frees what an element of a marshalled array holds besides itself.
template <class T>
struct NestedCleanup
{
    static void Free(T& value) noexcept
    {
        if constexpr (!std::is_arithmetic_v<T> && !std::is_enum_v<T>)
            FreeNested(value);
    }
};

// A task-allocated array and what its elements hold, until released to a caller.
template <class T>
using TaskArrayOwner = TaskMemArray<T, NestedCleanup<T>>;

// Zeroed elements, so that freeing a half-filled array is safe; none for a count of zero, so that
// an empty array travels as a null pointer. False when out of memory.
template <class T>
bool AllocateTaskArray(TaskArrayOwner<T>& array, size_t count) noexcept
{
    if (count == 0) {
        array.reset();
        return true;
    }
    return array.allocate(count);
}

// Copyable holder for the worker's lambda.
template <class T>
using SharedTaskArray = std::shared_ptr<TaskArrayOwner<T>>;

} // namespace zrl::rpc
