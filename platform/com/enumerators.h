// Enumerator objects for the standard IEnumXXX interfaces: one template over a copy policy.
//
// The enumerator keeps its elements in a shared, immutable vector; a clone shares the vector and
// starts at the position of the enumerator it copies, then moves on its own. Next hands out
// copies that belong to the caller (strings and target devices from the task allocator,
// interfaces with a reference). On an allocation failure Next frees what it had copied, leaves
// the position and answers E_OUTOFMEMORY.
//
//     zrl::ComPtr<IEnumString> names;
//     HRESULT hr = zrl::CreateEnumString({u"a", u"b"}, &names);
#pragma once

#include "platform/base/critical_section.h"
#include "platform/com/alloc.h"
#include "platform/com/comptr.h"
#include "platform/com/formatetc.h"
#include "platform/com/interfaces.h"
#include "platform/com/object.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

namespace zrl {

// ---- Copy policies ----------------------------------------------------------------------------
// Item: the element type of the interface's Next; Stored: what the enumerator keeps.
// CopyOut makes the caller's copy; Free undoes one (after a later copy failed).

struct StringCopy
{
    using Item = LPOLESTR;
    using Stored = std::u16string;
    static HRESULT CopyOut(Item& dest, const Stored& source) noexcept
    {
        dest = TaskAllocArray<OLECHAR>(source.size() + 1);
        if (dest == nullptr)
            return E_OUTOFMEMORY;
        std::copy(source.begin(), source.end(), dest);
        dest[source.size()] = u'\0';
        return S_OK;
    }
    static void Free(Item& item) noexcept
    {
        CoTaskMemFree(item);
        item = nullptr;
    }
};

template <class I>
struct InterfaceCopy
{
    using Item = I*;
    using Stored = ComPtr<I>;
    static HRESULT CopyOut(Item& dest, const Stored& source) noexcept
    {
        dest = source.Get();
        if (dest != nullptr)
            dest->AddRef();
        return S_OK;
    }
    static void Free(Item& item) noexcept
    {
        if (item != nullptr)
            item->Release();
        item = nullptr;
    }
};

struct GuidCopy
{
    using Item = GUID;
    using Stored = GUID;
    static HRESULT CopyOut(Item& dest, const Stored& source) noexcept
    {
        dest = source;
        return S_OK;
    }
    static void Free(Item&) noexcept {}
};

struct ConnectionData
{
    ComPtr<IUnknown> sink;
    DWORD cookie = 0;
};

struct ConnectDataCopy
{
    using Item = CONNECTDATA;
    using Stored = ConnectionData;
    static HRESULT CopyOut(Item& dest, const Stored& source) noexcept
    {
        dest.pUnk = source.sink.Get();
        dest.dwCookie = source.cookie;
        if (dest.pUnk != nullptr)
            dest.pUnk->AddRef();
        return S_OK;
    }
    static void Free(Item& item) noexcept
    {
        if (item.pUnk != nullptr)
            item.pUnk->Release();
        item.pUnk = nullptr;
    }
};

struct FormatEtcCopy
{
    using Item = FORMATETC;
    using Stored = OwnedFormatEtc;
    static HRESULT CopyOut(Item& dest, const Stored& source) noexcept { return CopyFormatEtc(&dest, source.Get()); }
    static void Free(Item& item) noexcept { FreeFormatEtc(&item); }
};

struct StatDataCopy
{
    using Item = STATDATA;
    using Stored = StatDataEntry;
    static HRESULT CopyOut(Item& dest, const Stored& source) noexcept
    {
        const HRESULT hr = CopyFormatEtc(&dest.formatetc, source.format.Get());
        if (FAILED(hr))
            return hr;
        dest.advf = source.advf;
        dest.pAdvSink = source.sink.Get();
        dest.dwConnection = source.connection;
        if (dest.pAdvSink != nullptr)
            dest.pAdvSink->AddRef();
        return S_OK;
    }
    static void Free(Item& item) noexcept
    {
        FreeFormatEtc(&item.formatetc);
        if (item.pAdvSink != nullptr)
            item.pAdvSink->Release();
        item.pAdvSink = nullptr;
    }
};

// ---- The snapshot and the place reached in it ------------------------------------------------

// The elements of an enumeration, fixed once made and shared by the enumerators that copy one
// another, and the position of one enumerator in them. It takes no lock: the enumerator that owns
// it guards it with its own.
template <class Stored>
class EnumCursor
{
public:
    using Items = std::vector<Stored>;

    EnumCursor() noexcept = default;
    EnumCursor(std::shared_ptr<const Items> items, std::size_t position) noexcept
        : m_items(std::move(items)), m_position(std::min(position, Size()))
    {}

    // Replaces the elements and goes back to the start; E_OUTOFMEMORY (elements gone) when the
    // allocator hook or the heap refuses the snapshot.
    HRESULT Assign(Items&& items) noexcept
    {
        Clear();
        if (items.empty())
            return S_OK;
        if (!AllocationAllowed())
            return E_OUTOFMEMORY;
        try {
            m_items = std::make_shared<const Items>(std::move(items));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    void Clear() noexcept
    {
        m_items.reset();
        m_position = 0;
    }

    const std::shared_ptr<const Items>& Snapshot() const noexcept { return m_items; }
    std::size_t Size() const noexcept { return m_items ? m_items->size() : 0; }
    std::size_t Position() const noexcept { return m_position; }
    // A position before the elements is their start, one after them their end.
    void SetPosition(LONG position) noexcept
    {
        m_position = std::min(static_cast<std::size_t>(std::max<LONG>(position, 0)), Size());
    }

    // The next `celt` elements at most, without moving; Advance moves past those handed out.
    std::span<const Stored> Peek(std::size_t celt) const noexcept
    {
        if (!m_items)
            return {};
        return std::span<const Stored>(*m_items).subspan(m_position, std::min(celt, Size() - m_position));
    }
    void Advance(std::size_t count) noexcept { m_position = std::min(m_position + count, Size()); }

    // S_FALSE when fewer than celt elements were left; the position then stands at the end.
    HRESULT Skip(ULONG celt) noexcept
    {
        const std::size_t count = std::min<std::size_t>(celt, Size() - m_position);
        m_position += count;
        return count == celt ? S_OK : S_FALSE;
    }
    void Reset() noexcept { m_position = 0; }

private:
    std::shared_ptr<const Items> m_items; // null: no elements
    std::size_t m_position = 0;
};

// ---- The enumerator ---------------------------------------------------------------------------

template <class EnumInterface, class Policy>
class EnumeratorImpl : public ComObjectRoot, public EnumInterface
{
public:
    using Item = typename Policy::Item;
    using Stored = typename Policy::Stored;
    using Items = std::vector<Stored>;

    EnumeratorImpl(std::shared_ptr<const Items> items, std::size_t position) noexcept
        : m_cursor(std::move(items), position)
    {}

    ZRL_BEGIN_INTERFACE_MAP(EnumeratorImpl)
    ZRL_INTERFACE_ENTRY(EnumInterface)
    ZRL_END_INTERFACE_MAP()

    // pceltFetched may be null only when celt is 1.
    HRESULT Next(ULONG celt, Item* rgelt, ULONG* pceltFetched) noexcept override
    {
        if (rgelt == nullptr || (celt != 1 && pceltFetched == nullptr))
            return E_POINTER;
        if (pceltFetched != nullptr)
            *pceltFetched = 0;
        zrl::CriticalSectionLock lock(this->ObjectCriticalSection());
        const std::span<const Stored> batch = m_cursor.Peek(celt);
        const auto count = static_cast<ULONG>(batch.size());
        for (ULONG i = 0; i < count; ++i) {
            const HRESULT hr = Policy::CopyOut(rgelt[i], batch[i]);
            if (FAILED(hr)) {
                for (ULONG j = 0; j < i; ++j)
                    Policy::Free(rgelt[j]);
                return hr;
            }
        }
        m_cursor.Advance(count);
        if (pceltFetched != nullptr)
            *pceltFetched = count;
        return count == celt ? S_OK : S_FALSE;
    }

    // S_FALSE when fewer than celt elements were left; the position then stands at the end.
    HRESULT Skip(ULONG celt) noexcept override
    {
        zrl::CriticalSectionLock lock(this->ObjectCriticalSection());
        return m_cursor.Skip(celt);
    }

    HRESULT Reset() noexcept override
    {
        zrl::CriticalSectionLock lock(this->ObjectCriticalSection());
        m_cursor.Reset();
        return S_OK;
    }

    HRESULT Clone(EnumInterface** ppenum) noexcept override
    {
        if (ppenum == nullptr)
            return E_POINTER;
        *ppenum = nullptr;
        std::shared_ptr<const Items> items;
        std::size_t position = 0;
        {
            zrl::CriticalSectionLock lock(this->ObjectCriticalSection());
            items = m_cursor.Snapshot();
            position = m_cursor.Position();
        }
        ComObject<EnumeratorImpl>* clone = nullptr;
        const HRESULT hr = CreateObject(&clone, std::move(items), position);
        if (FAILED(hr))
            return hr;
        *ppenum = clone;
        return S_OK;
    }

private:
    EnumCursor<Stored> m_cursor ZRL_GUARDED_BY(this->ObjectCriticalSection());
};

// Creates an enumerator over `items`, positioned at the start.
template <class EnumInterface, class Policy>
HRESULT CreateEnumerator(std::shared_ptr<const std::vector<typename Policy::Stored>> items,
                         EnumInterface** out) noexcept
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    if (!items)
        return E_INVALIDARG;
    ComObject<EnumeratorImpl<EnumInterface, Policy>>* object = nullptr;
    const HRESULT hr = CreateObject(&object, std::move(items), std::size_t{0});
    if (FAILED(hr))
        return hr;
    *out = object;
    return S_OK;
}

template <class EnumInterface, class Policy>
HRESULT CreateEnumerator(std::vector<typename Policy::Stored>&& items, EnumInterface** out) noexcept
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    if (!AllocationAllowed())
        return E_OUTOFMEMORY;
    std::shared_ptr<const std::vector<typename Policy::Stored>> shared;
    try {
        shared = std::make_shared<const std::vector<typename Policy::Stored>>(std::move(items));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return CreateEnumerator<EnumInterface, Policy>(std::move(shared), out);
}

inline HRESULT CreateEnumString(std::vector<std::u16string> items, IEnumString** out) noexcept
{
    return CreateEnumerator<IEnumString, StringCopy>(std::move(items), out);
}

inline HRESULT CreateEnumUnknown(std::vector<ComPtr<IUnknown>> items, IEnumUnknown** out) noexcept
{
    return CreateEnumerator<IEnumUnknown, InterfaceCopy<IUnknown>>(std::move(items), out);
}

inline HRESULT CreateEnumGUID(std::vector<GUID> items, IEnumGUID** out) noexcept
{
    return CreateEnumerator<IEnumGUID, GuidCopy>(std::move(items), out);
}

inline HRESULT CreateEnumConnections(std::vector<ConnectionData> items, IEnumConnections** out) noexcept
{
    return CreateEnumerator<IEnumConnections, ConnectDataCopy>(std::move(items), out);
}

inline HRESULT CreateEnumConnectionPoints(std::vector<ComPtr<IConnectionPoint>> items,
                                          IEnumConnectionPoints** out) noexcept
{
    return CreateEnumerator<IEnumConnectionPoints, InterfaceCopy<IConnectionPoint>>(std::move(items), out);
}

inline HRESULT CreateEnumFORMATETC(std::vector<OwnedFormatEtc> items, IEnumFORMATETC** out) noexcept
{
    return CreateEnumerator<IEnumFORMATETC, FormatEtcCopy>(std::move(items), out);
}

inline HRESULT CreateEnumSTATDATA(std::vector<StatDataEntry> items, IEnumSTATDATA** out) noexcept
{
    return CreateEnumerator<IEnumSTATDATA, StatDataCopy>(std::move(items), out);
}

} // namespace zrl
