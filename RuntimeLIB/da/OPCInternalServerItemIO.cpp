// The server object's DA 3.0 interfaces: IOPCBrowse, whose property values are read from the
// devices through a private group, and IOPCItemIO, whose reads and writes go through a group
// that the server adds and removes through its own IOPCServer entry points for the one call.
#include "RuntimeLIB/da/OPCInternalServer.h"

#include "RuntimeLIB/addressspace/OPCNameSpaceInterfaces.h"
#include "RuntimeLIB/framework/OPCComponent.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "platform/com/alloc.h"
#include "platform/com/taskmem.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_errors.h"
#include "platform/opc/opc_taskmem.h"

#include <initializer_list>
#include <new>
#include <vector>

namespace {

// Like the indexes for the group calls, these are passed to CountCall as each entry point starts.
enum : DWORD
{
    kStatGetProperties = 27,
    kStatBrowse = 28,
    kStatRead = 29,
    kStatWriteVQT = 30,
};

// The item I/O group's requested update rate.
constexpr DWORD kItemIOUpdateRate = 50;

bool IsEmpty(LPCWSTR text)
{
    return text == nullptr || text[0] == 0;
}

} // namespace

// ---- IOPCBrowse ------------------------------------------------------------------------------------------

HRESULT COPCInternalServer::_GetProperties(DWORD dwItemCount, LPWSTR* pszItemIDs, BOOL bReturnPropertyValues,
                                           DWORD dwPropertyCount, DWORD* pdwPropertyIDs,
                                           OPCITEMPROPERTIES** ppItemProperties)
{
    CountCall(kStatGetProperties);
    // Held for the whole call, including the device reads in FillPropertyValues, so other calls
    // that need this lock wait until the reads are done.
    zrl::CriticalSectionLock lock(m_cs);
    if (!m_nameSpace) {
        if (ppItemProperties != nullptr)
            *ppItemProperties = nullptr;
        return E_FAIL;
    }
    // The name space is asked for FALSE, meaning records without values, whatever the client
    // wants. If values were requested, they are read from the devices below.
    HRESULT hr =
        m_nameSpace->GetProperties(dwItemCount, pszItemIDs, FALSE, dwPropertyCount, pdwPropertyIDs, ppItemProperties);
    if (FAILED(hr) || !bReturnPropertyValues)
        return hr;
    for (DWORD i = 0; i < dwItemCount; ++i) {
        OPCITEMPROPERTIES& record = (*ppItemProperties)[i];
        // Items the name space rejected keep their error. Any result but S_OK, including S_FALSE
        // for a single property, turns the whole answer into S_FALSE, while the other items are
        // still filled.
        if (SUCCEEDED(record.hrErrorID) && FillPropertyValues(pszItemIDs[i], record) != S_OK)
            hr = S_FALSE;
    }
    return hr;
}

HRESULT COPCInternalServer::_Browse(LPWSTR szItemID, LPWSTR* pszContinuationPoint, DWORD dwMaxElementsReturned,
                                    OPCBROWSEFILTER dwBrowseFilter, LPWSTR szElementNameFilter, LPWSTR szVendorFilter,
                                    BOOL bReturnAllProperties, BOOL bReturnPropertyValues, DWORD dwPropertyCount,
                                    DWORD* pdwPropertyIDs, BOOL* pbMoreElements, DWORD* pdwCount,
                                    OPCBROWSEELEMENT** ppBrowseElements)
{
    CountCall(kStatBrowse);
    zrl::CriticalSectionLock lock(m_cs);
    if (!m_nameSpace) {
        if (ppBrowseElements != nullptr)
            *ppBrowseElements = nullptr;
        return E_FAIL;
    }
    // As in _GetProperties, values are left out here and added afterwards, so the count and
    // element outputs must be valid once this succeeds.
    HRESULT hr = m_nameSpace->Browse(szItemID, pszContinuationPoint, dwMaxElementsReturned, dwBrowseFilter,
                                     szElementNameFilter, szVendorFilter, bReturnAllProperties, FALSE, dwPropertyCount,
                                     pdwPropertyIDs, pbMoreElements, pdwCount, ppBrowseElements);
    if (FAILED(hr) || !bReturnPropertyValues)
        return hr;
    for (DWORD i = 0; i < *pdwCount; ++i) {
        OPCBROWSEELEMENT& element = (*ppBrowseElements)[i];
        // Only elements that are items can be read; pure branches keep their records as the name
        // space returned them.
        if ((element.dwFlagValue & OPC_BROWSE_ISITEM) != 0 && SUCCEEDED(element.ItemProperties.hrErrorID) &&
            FillPropertyValues(element.szItemID, element.ItemProperties) != S_OK)
            hr = S_FALSE;
    }
    return hr;
}

// Under the object lock. A record whose value cannot be had ends with OPC_E_INVALID_PID (also
// when no property-read group could be made for the item: the record must not claim a value).
HRESULT COPCInternalServer::FillPropertyValues(LPCWSTR itemID, OPCITEMPROPERTIES& properties)
{
    // Only properties without an error are read. The position in this list ties each ID to its
    // entry in results below.
    std::vector<DWORD> ids;
    try {
        for (DWORD i = 0; i < properties.dwNumProperties; ++i)
            if (SUCCEEDED(properties.pItemProperties[i].hrErrorID))
                ids.push_back(properties.pItemProperties[i].dwPropertyID);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    if (ids.empty())
        return S_OK;

    // Finds the record by property ID, since positions in ids and in the record differ once failed
    // properties are left out. IDs taken from ids are found, because they came from this same
    // record.
    auto recordOf = [&](DWORD id) -> OPCITEMPROPERTY* {
        for (DWORD i = 0; i < properties.dwNumProperties; ++i)
            if (properties.pItemProperties[i].dwPropertyID == id)
                return &properties.pItemProperties[i];
        return nullptr;
    };

    zrl::ComPtr<IOPCInternalGroup> group;
    OPCHANDLE groupHandle = 0;
    zrl::TaskMemPtr<HRESULT> results;
    DWORD itemCount = 0;
    zrl::TaskMemArray<OPCITEMSTATE> states;
    zrl::TaskMemPtr<HRESULT> readErrors;
    const auto count = static_cast<DWORD>(ids.size());
    zrl::TaskMemPtr<OPCHANDLE> handles;
    HRESULT hr = CreatePropertyReadGroup(itemID, count, ids.data(), group, &groupHandle, results.put(), &itemCount,
                                         handles.put());
    if (SUCCEEDED(hr)) {
        OPCITEMSTATE* readStates = nullptr;
        hr = ReadPropertyGroup(group.Get(), groupHandle, itemCount, handles.get(), &readStates, readErrors.put());
        // The array is adopted whether or not the read succeeded, so that it is released on every
        // path.
        states.adopt(readStates, itemCount);
        group.Release();
    }
    const bool read = SUCCEEDED(hr);

    bool anyFailed = false;
    // results has an entry for each requested ID, but states and readErrors only for the items
    // that were added, so they need a separate index. With results of success, failure, success,
    // the first ID uses states[0], the second has no state, and the third uses states[1].
    DWORD next = 0;
    for (DWORD i = 0; i < count; ++i) {
        OPCITEMPROPERTY* record = recordOf(ids[i]);
        const bool hasItem = read && results && SUCCEEDED(results[i]) && next < itemCount;
        // This stands unless a value is actually copied, so a failed group, a failed item and a
        // failed read all end with the same code.
        HRESULT value = OPC_E_INVALID_PID;
        if (hasItem) {
            const OPCITEMSTATE& state = states[next];
            if (SUCCEEDED(readErrors[next])) {
                VariantClear(&record->vValue);
                value = VariantCopy(&record->vValue, &state.vDataValue);
            }
            // Advances even if the read of this item failed, because the item still occupies a
            // slot in states.
            ++next;
        }
        if (FAILED(value))
            VariantClear(&record->vValue);
        // A failed VariantCopy keeps its own code, such as E_OUTOFMEMORY, instead of the default.
        record->hrErrorID = SUCCEEDED(value) ? S_OK : value;
        if (FAILED(value))
            anyFailed = true;
    }
    return anyFailed ? S_FALSE : S_OK;
}

// ---- IOPCItemIO ------------------------------------------------------------------------------------------

namespace {

// One call's group, removed through the server's own entry point on every path once it exists.
class ItemIOGroup
{
public:
    // The server pointer is borrowed without a reference. That holds because the object lives on
    // the stack of a call into that same server.
    explicit ItemIOGroup(IOPCServer* server) : m_server(server) {}
    ~ItemIOGroup()
    {
        // The item interface must go first: it is a reference to the group, and holding it would
        // keep the group alive past its removal and make RemoveGroup answer OPC_S_INUSE.
        m_items.Release();
        // A zero handle means that no group was added, so there is nothing to remove.
        if (m_handle != 0)
            m_server->RemoveGroup(m_handle, FALSE);
    }
    ItemIOGroup(const ItemIOGroup&) = delete;
    ItemIOGroup& operator=(const ItemIOGroup&) = delete;

    HRESULT Add(LCID locale)
    {
        DWORD revised = 0;
        // The empty name makes the server generate a free one, so simultaneous calls do not
        // collide. The null bias and deadband select the server's defaults. A revised rate gives
        // OPC_S_UNSUPPORTEDRATE, which passes the SUCCEEDED test in Prepare.
        return m_server->AddGroup(u"", TRUE, kItemIOUpdateRate, 0, nullptr, nullptr, locale, &m_handle, &revised,
                                  IOPCItemMgt::kIID, reinterpret_cast<IUnknown**>(&m_items));
    }

    // One item per ID, with the client handle i + 1. The server handles of the results, in item
    // order (an item that could not be added gives the handle its result holds).
    HRESULT AddItems(DWORD count, const LPCWSTR* itemIDs, std::vector<OPCHANDLE>& handles)
    {
        try {
            // Zero is the value that remains for every item if no result array comes back.
            handles.assign(count, 0);
        } catch (const std::bad_alloc&) {
            return ClientOutOfMemory(E_OUTOFMEMORY);
        }
        // The definitions point at the caller's texts: only the block is ours.
        zrl::TaskMemPtr<OPCITEMDEF> definitions;
        if (!definitions.allocate(count))
            return ClientOutOfMemory(E_OUTOFMEMORY);
        // The definition takes non-const strings, so a literal cannot be assigned directly. One
        // shared array serves all items and must not be written to.
        static char16_t empty[] = u"";
        for (DWORD i = 0; i < count; ++i) {
            definitions[i] = OPCITEMDEF{};
            definitions[i].szAccessPath = empty;
            // A null ID is passed on as an empty one, so it fails as a single item instead of
            // failing the whole call. CorrectErrors later reports it as an invalid ID.
            definitions[i].szItemID = itemIDs[i] != nullptr ? const_cast<LPWSTR>(itemIDs[i]) : empty;
            definitions[i].bActive = TRUE;
            definitions[i].hClient = i + 1;
            // VT_EMPTY asks for the item's own data type, with no conversion.
            definitions[i].vtRequestedDataType = VT_EMPTY;
        }
        OPCITEMRESULT* added = nullptr;
        zrl::TaskMemPtr<HRESULT> errors;
        const HRESULT hr = m_items->AddItems(count, definitions.get(), &added, errors.put());
        zrl::TaskMemArray<OPCITEMRESULT> results;
        // Ownership is taken before hr is checked, so the block is freed on the failure path as
        // well.
        results.adopt(added, count);
        if (FAILED(hr))
            return hr;
        for (DWORD i = 0; results && i < count; ++i)
            handles[i] = results[i].hServer;
        return hr;
    }

    // The group with one item per ID, and its synchronous I/O.
    HRESULT Prepare(LCID locale, DWORD count, const LPCWSTR* itemIDs, std::vector<OPCHANDLE>& handles,
                    zrl::ComPtr<IOPCSyncIO2>& sync)
    {
        // The tests use SUCCEEDED, so an S_FALSE from AddItems, where some items were refused,
        // does not stop the call. The refused items then get their errors from the I/O itself, in
        // their own positions.
        HRESULT hr = Add(locale);
        if (SUCCEEDED(hr))
            hr = AddItems(count, itemIDs, handles);
        if (SUCCEEDED(hr))
            hr = m_items.As(sync);
        return hr;
    }

private:
    IOPCServer* m_server;
    OPCHANDLE m_handle = 0;
    zrl::ComPtr<IOPCItemMgt> m_items;
};

// The errors the client sees: an empty ID is invalid, other failures (but those listed) unknown.
void CorrectErrors(DWORD count, const LPCWSTR* itemIDs, HRESULT* errors, std::initializer_list<HRESULT> kept)
{
    // Rewrites the array in place. An empty ID is overwritten even if its entry reports success.
    // For a read, OPC_E_BADRIGHTS stays, while OPC_E_INVALIDHANDLE, which would mean nothing to a
    // client that passed only IDs, becomes OPC_E_UNKNOWNITEMID.
    if (errors == nullptr)
        return;
    for (DWORD i = 0; i < count; ++i) {
        if (IsEmpty(itemIDs[i])) {
            errors[i] = OPC_E_INVALIDITEMID;
            continue;
        }
        if (!FAILED(errors[i]))
            continue;
        bool keep = false;
        for (HRESULT code : kept)
            keep = keep || errors[i] == code;
        if (!keep)
            errors[i] = OPC_E_UNKNOWNITEMID;
    }
}

} // namespace

HRESULT COPCInternalServer::_Read(DWORD dwCount, LPCWSTR* pszItemIDs, DWORD* pdwMaxAge, VARIANT** ppvValues,
                                  WORD** ppwQualities, FILETIME** ppftTimeStamps, HRESULT** ppErrors)
{
    CountCall(kStatRead);
    // The IDs are read before the group's own checks could refuse a null list.
    if (dwCount != 0 && (pszItemIDs == nullptr || pdwMaxAge == nullptr))
        return E_INVALIDARG;
    // Must be declared before sync: locals are destroyed in reverse order, so the synchronous
    // interface is released before the destructor removes the group.
    ItemIOGroup group(this);
    std::vector<OPCHANDLE> handles;
    zrl::ComPtr<IOPCSyncIO2> sync;
    HRESULT hr = group.Prepare(GetClientLocale(), dwCount, pszItemIDs, handles, sync);
    if (FAILED(hr))
        return hr;
    hr = sync->ReadMaxAge(dwCount, handles.data(), pdwMaxAge, ppvValues, ppwQualities, ppftTimeStamps, ppErrors);
    // Only per-item codes are changed. The overall result is returned as the group gave it, and a
    // failed call has no error array to correct.
    if (SUCCEEDED(hr) && ppErrors != nullptr)
        CorrectErrors(dwCount, pszItemIDs, *ppErrors, {OPC_E_BADTYPE, OPC_E_BADRIGHTS});
    return hr;
}

HRESULT COPCInternalServer::_WriteVQT(DWORD dwCount, LPCWSTR* pszItemIDs, OPCITEMVQT* pItemVQT, HRESULT** ppErrors)
{
    CountCall(kStatWriteVQT);
    if (dwCount != 0 && (pszItemIDs == nullptr || pItemVQT == nullptr))
        return E_INVALIDARG;
    // The same order of declarations matters here as in _Read, so that sync lets go of the group
    // before it is removed.
    ItemIOGroup group(this);
    std::vector<OPCHANDLE> handles;
    zrl::ComPtr<IOPCSyncIO2> sync;
    HRESULT hr = group.Prepare(GetClientLocale(), dwCount, pszItemIDs, handles, sync);
    if (FAILED(hr))
        return hr;
    hr = sync->WriteVQT(dwCount, handles.data(), pItemVQT, ppErrors);
    // Writes also keep DISP_E_OVERFLOW, so a client can tell a value that does not fit the item's
    // type from an item that does not exist.
    if (SUCCEEDED(hr) && ppErrors != nullptr)
        CorrectErrors(dwCount, pszItemIDs, *ppErrors, {OPC_E_BADTYPE, OPC_E_BADRIGHTS, DISP_E_OVERFLOW});
    return hr;
}
