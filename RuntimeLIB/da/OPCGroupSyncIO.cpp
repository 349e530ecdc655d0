// The group's synchronous reads and writes: from the items' cached value records or from the
// devices through the runtime engine's readers and writers, the DA 3.0 read with a maximum age
// and the write with quality and timestamp. The group is the engine's item source: the engine
// resolves our server handles through ResolveItem.
#include "RuntimeLIB/da/OPCGroup.h"

#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRuntimeInterfaces.h"
#include "platform/com/alloc.h"
#include "platform/com/taskmem.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_errors.h"
#include "platform/opc/opc_quality.h"
#include "platform/opc/opc_taskmem.h"

#include <new>
#include <vector>

namespace {

// Indexes for CountCall. Each client entry point below counts itself before it looks at its
// arguments, so rejected calls are counted too.
enum : DWORD
{
    kStatSyncRead = 59,
    kStatSyncWrite = 60,
    kStatSyncReadMaxAge = 92,
    kStatSyncWriteVQT = 93,
};

// Bits 2 to 4 of the quality word. _Read applies it to a bad quality to tell the substatus "last
// known" (0x14) from the others; out of service, 0x1C, stays 0x1C under the mask and so does not
// match.
constexpr WORD kSubstatusMask = 0x1C;

bool IsBadQuality(WORD quality) noexcept
{
    return (quality & OPC_QUALITY_MASK) == OPC_QUALITY_BAD;
}

// Items already resolved, as the engine's item source: entry `index` is items[index].
class COPCResolvedItemSource : public zrl::ComObjectRoot, public IOPCItemSource
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCResolvedItemSource)
    ZRL_INTERFACE_ENTRY(IOPCItemSource)
    ZRL_END_INTERFACE_MAP()

    HRESULT ResolveItem(DWORD count, const OPCHANDLE*, DWORD, DWORD index, OPCHANDLE* clientHandle,
                        IOPCClientElement** element) override
    {
        if (clientHandle == nullptr || element == nullptr)
            return E_INVALIDARG;
        *element = nullptr;
        // An empty entry is refused like an index out of range. The handle array is not looked at:
        // the index alone picks the item, which is why ReadItemsFromDevice can pass zeros.
        if (index >= count || index >= items.size() || !items[index])
            return OPC_E_INVALIDHANDLE;
        const HRESULT hr = items[index]->GetClientHandle(clientHandle);
        if (FAILED(hr))
            return hr;
        return items[index]->QueryInterface(IOPCClientElement::kIID, reinterpret_cast<void**>(element));
    }
    HRESULT GetLocale(LCID* value) override
    {
        if (value == nullptr)
            return E_INVALIDARG;
        *value = locale;
        return S_OK;
    }

    // Each entry holds a reference, so an item removed from its group meanwhile stays alive until
    // the device read is over.
    std::vector<zrl::ComPtr<IOPCInternalGroupItem>> items;
    LCID locale = 0;
};

// The working arrays of one read, owned by the call.
struct ReadArrays
{
    zrl::TaskMemPtr<OPCHANDLE> clientHandles;
    zrl::TaskMemPtr<FILETIME> timestamps;
    zrl::TaskMemPtr<WORD> qualities;
    zrl::TaskMemArray<VARIANT> values;
    zrl::TaskMemPtr<HRESULT> results;

    bool Allocate(DWORD n) noexcept
    {
        if (!clientHandles.allocate(n) || !timestamps.allocate(n) || !qualities.allocate(n) || !values.allocate(n) ||
            !results.allocate(n))
            return false;
        // An entry that the reader leaves untouched must read as failed, not as whatever the
        // memory held.
        for (DWORD i = 0; i < n; ++i)
            results[i] = E_FAIL;
        return true;
    }
};

} // namespace

// ---- Item source ----------------------------------------------------------------------------------

HRESULT COPCGroup::ResolveItem(DWORD count, const OPCHANDLE* handles, DWORD, DWORD index, OPCHANDLE* clientHandle,
                               IOPCClientElement** element)
{
    if (clientHandle == nullptr || element == nullptr)
        return E_INVALIDARG;
    *element = nullptr;
    *clientHandle = 0;
    if (handles == nullptr || index >= count)
        return E_INVALIDARG;
    zrl::ComPtr<IOPCInternalGroupItem> item;
    HRESULT hr = FindItem(handles[index], &item);
    if (FAILED(hr))
        return hr;
    hr = item->GetClientHandle(clientHandle);
    if (FAILED(hr))
        return hr;
    return item->QueryInterface(IOPCClientElement::kIID, reinterpret_cast<void**>(element));
}

HRESULT COPCGroup::GetLocale(LCID* locale)
{
    return GetLocaleID(locale);
}

// ---- Cache read -----------------------------------------------------------------------------------

HRESULT COPCGroup::ReadCache(DWORD count, const OPCHANDLE* serverHandles, IOPCInternalGroupItem* const* items,
                             OPCHANDLE* clientHandles, FILETIME* timestamps, WORD* qualities, VARIANT* values,
                             HRESULT* results)
{
    // State lock first, then item lock, the order _Read and _Write use as well; taking them the
    // other way round could deadlock. _Read already holds both when it calls here, so the locks
    // have to be re-entrant.
    zrl::CriticalSectionLock stateLock(m_stateCs);
    zrl::CriticalSectionLock itemLock(m_itemCs);
    if (count == 0 || (serverHandles == nullptr && items == nullptr) || clientHandles == nullptr ||
        timestamps == nullptr || qualities == nullptr || values == nullptr || results == nullptr)
        return E_INVALIDARG;
    if (!m_runtimeGroup)
        return E_FAIL;
    // Asked once for the whole call, so that all entries are judged by the same group state. S_OK
    // means active, another success code inactive.
    const HRESULT groupActive = m_runtimeGroup->IsActive();
    if (FAILED(groupActive))
        return groupActive;

    // S_FALSE tells the caller to look through the results. Only failures count: results of S_OK,
    // S_FALSE and OPC_E_BADRIGHTS give S_FALSE because of the third, while S_OK and S_FALSE alone
    // give S_OK.
    HRESULT answer = S_OK;
    for (DWORD i = 0; i < count; ++i) {
        // Defaults first, because ReadCacheEntry can return before it has written the outputs. The
        // VARIANTs must arrive initialised, since VariantClear frees whatever they seem to hold.
        clientHandles[i] = 0;
        timestamps[i] = FILETIME{};
        qualities[i] = OPC_QUALITY_BAD;
        VariantClear(&values[i]);
        results[i] = ReadCacheEntry(count, serverHandles, items, i, &clientHandles[i], &timestamps[i], &qualities[i],
                                    &values[i], groupActive == S_OK);
        if (FAILED(results[i]))
            answer = S_FALSE;
    }
    return answer;
}

// One entry of a cache read (state and item lock held): the entry's result.
HRESULT COPCGroup::ReadCacheEntry(DWORD count, const OPCHANDLE* serverHandles, IOPCInternalGroupItem* const* items,
                                  DWORD index, OPCHANDLE* clientHandle, FILETIME* timestamp, WORD* quality,
                                  VARIANT* value, bool groupActive)
{
    zrl::ComPtr<IOPCInternalGroupItem> item;
    HRESULT hr = GetItemAt(count, serverHandles, items, index, clientHandle, &item);
    if (FAILED(hr))
        return hr;
    DWORD rights = 0;
    hr = item->GetAccessRights(&rights);
    if (FAILED(hr))
        return hr;
    if ((rights & OPC_READABLE) == 0)
        return OPC_E_BADRIGHTS;
    HRESULT stored = E_FAIL;
    // Two results come back: hr says whether the record could be read, stored is the result kept
    // with the value. Either failure becomes the entry's result.
    hr = item->ReadValue(value, quality, timestamp, &stored);
    if (FAILED(hr))
        return hr;
    if (FAILED(stored))
        return stored;
    // An inactive group overrides the stored quality but keeps the value and timestamp, and the
    // item's own state is not asked. In _Read the out of service quality 0x1C counts as bad and
    // not last known, so the value is cleared there.
    if (!groupActive) {
        *quality = OPC_QUALITY_OUT_OF_SERVICE;
        return stored;
    }
    const HRESULT itemActive = item->IsActive();
    if (FAILED(itemActive))
        return itemActive;
    // An inactive item is marked the same way, but with S_FALSE as the result. ReadCache does not
    // treat that as a failure, and _Read turns it into S_OK for the client.
    if (itemActive != S_OK) {
        *quality = OPC_QUALITY_OUT_OF_SERVICE;
        return S_FALSE;
    }
    return S_OK;
}

// ---- Read -------------------------------------------------------------------------------------------

HRESULT COPCGroup::_Read(OPCDATASOURCE dwSource, DWORD dwCount, const OPCHANDLE* phServer, OPCITEMSTATE** ppItemValues,
                         HRESULT** ppErrors)
{
    CountCall(kStatSyncRead);
    zrl::CriticalSectionLock stateLock(m_stateCs);
    zrl::CriticalSectionLock itemLock(m_itemCs);
    // The outputs are cleared before the first check that can fail, so the client finds no stray
    // pointers after an error.
    if (ppItemValues != nullptr)
        *ppItemValues = nullptr;
    if (ppErrors != nullptr)
        *ppErrors = nullptr;
    if (m_removed.load())
        return E_FAIL;
    if (dwCount == 0 || phServer == nullptr || ppItemValues == nullptr || ppErrors == nullptr)
        return E_INVALIDARG;
    if (dwSource != OPC_DS_CACHE && dwSource != OPC_DS_DEVICE)
        return E_INVALIDARG;

    // Results are built in arrays owned by this call and released to the client only at the end;
    // each early return frees them.
    zrl::TaskMemArray<OPCITEMSTATE> states;
    zrl::TaskMemPtr<HRESULT> errors;
    ReadArrays work;
    if (!states.allocate(dwCount) || !errors.allocate(dwCount) || !work.Allocate(dwCount))
        return CountOutOfMemory(E_OUTOFMEMORY);
    for (DWORD i = 0; i < dwCount; ++i)
        errors[i] = E_FAIL;

    HRESULT hr = E_FAIL;
    // Both sources fill the same working arrays. Without a runtime a device read keeps the E_FAIL
    // set above. The group's two locks stay held while the device is read, so a slow device holds
    // up other callers that need them.
    if (dwSource == OPC_DS_CACHE)
        hr = ReadCache(dwCount, phServer, nullptr, work.clientHandles.get(), work.timestamps.get(),
                       work.qualities.get(), work.values.get(), work.results.get());
    else if (m_runtime != nullptr)
        hr = m_runtime->ReadDevice(static_cast<IOPCItemSource*>(this), dwCount, phServer, 0, work.clientHandles.get(),
                                   work.timestamps.get(), work.qualities.get(), work.values.get(), work.results.get());
    if (FAILED(hr))
        return hr;

    // Starts from the reader's own answer, so an S_FALSE from it survives; a failed copy below can
    // only lower S_OK to S_FALSE.
    HRESULT answer = hr;
    for (DWORD i = 0; i < dwCount; ++i) {
        OPCITEMSTATE& entry = states[i];
        errors[i] = work.results[i];
        const HRESULT copied = VariantCopy(&entry.vDataValue, &work.values[i]);
        if (FAILED(copied)) {
            errors[i] = copied;
            answer = S_FALSE;
        }
        entry.wQuality = work.qualities[i];
        entry.ftTimeStamp = work.timestamps[i];
        entry.hClient = work.clientHandles[i];
        // A bad value goes to the client only as the last one known.
        if (IsBadQuality(entry.wQuality) && (entry.wQuality & kSubstatusMask) != OPC_QUALITY_LAST_KNOWN)
            VariantClear(&entry.vDataValue);
        // From the cache S_FALSE marks an inactive item; the client learns that from the quality
        // and sees S_OK as the error.
        if (errors[i] == S_FALSE)
            errors[i] = S_OK;
    }
    *ppItemValues = states.release();
    *ppErrors = errors.release();
    return answer;
}

// ---- Write ------------------------------------------------------------------------------------------

HRESULT COPCGroup::_Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, HRESULT** ppErrors)
{
    CountCall(kStatSyncWrite);
    zrl::CriticalSectionLock stateLock(m_stateCs);
    zrl::CriticalSectionLock itemLock(m_itemCs);
    if (ppErrors != nullptr)
        *ppErrors = nullptr;
    if (m_removed.load())
        return E_FAIL;
    if (dwCount == 0 || phServer == nullptr || pItemValues == nullptr || ppErrors == nullptr)
        return E_INVALIDARG;
    zrl::TaskMemPtr<HRESULT> errors;
    if (!errors.allocate(dwCount))
        return CountOutOfMemory(E_OUTOFMEMORY);
    for (DWORD i = 0; i < dwCount; ++i)
        errors[i] = E_FAIL;
    // The raw handles go to the engine, which comes back to ResolveItem with this group as the
    // source. Both locks are held until the write returns.
    const HRESULT hr = m_runtime != nullptr ? m_runtime->WriteDevice(static_cast<IOPCItemSource*>(this), dwCount,
                                                                     phServer, 0, pItemValues, errors.get())
                                            : E_FAIL;
    // A failed call hands the client no array to free.
    if (FAILED(hr))
        return hr;
    *ppErrors = errors.release();
    return hr;
}

// ---- Read with a maximum age ------------------------------------------------------------------------

HRESULT COPCGroup::_ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwMaxAge, VARIANT** ppvValues,
                               WORD** ppwQualities, FILETIME** ppftTimeStamps, HRESULT** ppErrors)
{
    CountCall(kStatSyncReadMaxAge);
    if (ppvValues != nullptr)
        *ppvValues = nullptr;
    if (ppwQualities != nullptr)
        *ppwQualities = nullptr;
    if (ppftTimeStamps != nullptr)
        *ppftTimeStamps = nullptr;
    if (ppErrors != nullptr)
        *ppErrors = nullptr;
    // Only what the loop below needs is checked here; the maximum ages and the output pointers are
    // checked by ReadMaxAgeItems, which also tests m_removed.
    if (dwCount == 0 || phServer == nullptr)
        return E_INVALIDARG;
    // resolved owns the references and items is the plain pointer view that ReadMaxAgeItems takes,
    // so resolved has to outlive that call.
    std::vector<zrl::ComPtr<IOPCInternalGroupItem>> resolved;
    std::vector<IOPCInternalGroupItem*> items;
    try {
        resolved.resize(dwCount);
        items.assign(dwCount, nullptr);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    for (DWORD i = 0; i < dwCount; ++i) {
        // An unknown handle does not end the call: its pointer stays null, and ReadMaxAgeItems
        // reports OPC_E_INVALIDHANDLE at that position.
        if (SUCCEEDED(FindItem(phServer[i], &resolved[i])))
            items[i] = resolved[i].Get();
    }
    return ReadMaxAgeItems(dwCount, items.data(), pdwMaxAge, ppvValues, ppwQualities, ppftTimeStamps, ppErrors);
}

// Answers what it can from the items' cached values, reads the rest from the device in one call
// and merges both by position. The arrays are handed over only at the very end, so a failed call
// returns none.
HRESULT COPCGroup::ReadMaxAgeItems(DWORD count, IOPCInternalGroupItem* const* items, const DWORD* maxAge,
                                   VARIANT** values, WORD** qualities, FILETIME** timestamps, HRESULT** errors)
{
    zrl::CriticalSectionLock stateLock(m_stateCs);
    if (m_removed.load())
        return E_FAIL;
    if (count == 0 || items == nullptr || maxAge == nullptr || values == nullptr || qualities == nullptr ||
        timestamps == nullptr || errors == nullptr)
        return E_INVALIDARG;
    *values = nullptr;
    *qualities = nullptr;
    *timestamps = nullptr;
    *errors = nullptr;

    zrl::TaskMemArray<VARIANT> outValues;
    zrl::TaskMemPtr<WORD> outQualities;
    zrl::TaskMemPtr<FILETIME> outTimestamps;
    zrl::TaskMemPtr<HRESULT> outErrors;
    if (!outValues.allocate(count) || !outQualities.allocate(count) || !outTimestamps.allocate(count) ||
        !outErrors.allocate(count))
        return CountOutOfMemory(E_OUTOFMEMORY);
    for (DWORD i = 0; i < count; ++i) {
        outQualities[i] = OPC_QUALITY_BAD;
        outErrors[i] = OPC_E_INVALIDHANDLE;
    }

    // One instant for the whole call, so that the age of each item is measured against the same
    // clock reading.
    const FILETIME now = GetCurrentFileTime();
    bool invalidHandle = false;
    std::vector<DWORD> devicePositions;
    std::vector<zrl::ComPtr<IOPCInternalGroupItem>> deviceItems;
    HRESULT hr = S_OK;
    try {
        for (DWORD i = 0; i < count; ++i) {
            if (items[i] == nullptr) {
                invalidHandle = true;
                continue;
            }
            hr = items[i]->ReadIfFresh(now, maxAge[i], &outValues[i], &outQualities[i], &outTimestamps[i],
                                       &outErrors[i]);
            if (FAILED(hr))
                return hr;
            // S_OK means the cached value was fresh enough; another success code sends the item to
            // the device. What ReadIfFresh may have left is cleared, because the merge below
            // assigns over the VARIANT without freeing it.
            if (hr != S_OK) {
                VariantClear(&outValues[i]);
                // The two vectors grow together: device entry k belongs to client position
                // devicePositions[k]. With four items of which 1 and 3 are too old, the positions
                // are {1, 3} and device.results[1] ends up in outErrors[3].
                devicePositions.push_back(i);
                deviceItems.emplace_back(items[i]);
            }
        }
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }

    if (!devicePositions.empty()) {
        const DWORD n = static_cast<DWORD>(devicePositions.size());
        ReadArrays device;
        if (!device.Allocate(n))
            return CountOutOfMemory(E_OUTOFMEMORY);
        hr = ReadItemsFromDevice(deviceItems, device.clientHandles.get(), device.timestamps.get(),
                                 device.qualities.get(), device.values.get(), device.results.get());
        if (FAILED(hr))
            return hr;
        for (DWORD k = 0; k < n; ++k) {
            const DWORD i = devicePositions[k];
            outTimestamps[i] = device.timestamps[k];
            outQualities[i] = device.qualities[k];
            outErrors[i] = device.results[k];
            if (SUCCEEDED(device.results[k])) {
                // The value moves over; the working entry is left empty.
                outValues[i] = device.values[k];
                // VariantInit, not VariantClear: clearing would free the string or array that
                // outValues[i] now points to.
                VariantInit(&device.values[k]);
            }
        }
    }
    *values = outValues.release();
    *qualities = outQualities.release();
    *timestamps = outTimestamps.release();
    *errors = outErrors.release();
    // Only a null item gives S_FALSE; a failed device entry shows up in its error alone.
    return invalidHandle ? S_FALSE : S_OK;
}

// Reads items that are already resolved, through a temporary item source, so the engine need not
// look their handles up in the group again.
HRESULT COPCGroup::ReadItemsFromDevice(const std::vector<zrl::ComPtr<IOPCInternalGroupItem>>& items,
                                       OPCHANDLE* clientHandles, FILETIME* timestamps, WORD* qualities, VARIANT* values,
                                       HRESULT* results)
{
    if (m_runtime == nullptr)
        return E_FAIL;
    zrl::ComPtr<zrl::ComObject<COPCResolvedItemSource>> source;
    HRESULT hr = zrl::CreateObject(source);
    if (FAILED(hr))
        return CountOutOfMemory(hr);
    std::vector<OPCHANDLE> handles;
    try {
        source->items = items;
        // Placeholders that give the engine an array of the right length; the source ignores their
        // values.
        handles.assign(items.size(), 0);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    GetLocaleID(&source->locale);
    return m_runtime->ReadDevice(source.Get(), static_cast<DWORD>(items.size()), handles.data(), 0, clientHandles,
                                 timestamps, qualities, values, results);
}

// ---- Write with quality and timestamp ---------------------------------------------------------------

HRESULT COPCGroup::_WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT, HRESULT** ppErrors)
{
    CountCall(kStatSyncWriteVQT);
    return WriteVQTItems(dwCount, phServer, pItemVQT, ppErrors);
}

HRESULT COPCGroup::WriteVQTItems(DWORD count, const OPCHANDLE* serverHandles, const OPCITEMVQT* itemVQT,
                                 HRESULT** errors)
{
    zrl::CriticalSectionLock stateLock(m_stateCs);
    if (errors != nullptr)
        *errors = nullptr;
    if (m_removed.load())
        return E_FAIL;
    if (count == 0 || serverHandles == nullptr || itemVQT == nullptr || errors == nullptr)
        return E_INVALIDARG;

    zrl::TaskMemArray<VARIANT> values;
    // BOOL is an integer type, so data() yields a plain array for the engine; a vector of bool
    // could not do that.
    std::vector<BOOL> qualityGiven;
    std::vector<WORD> qualities;
    std::vector<BOOL> timestampGiven;
    std::vector<FILETIME> timestamps;
    try {
        qualityGiven.resize(count);
        qualities.resize(count);
        timestampGiven.resize(count);
        timestamps.resize(count);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    zrl::TaskMemPtr<HRESULT> results;
    if (!values.allocate(count) || !results.allocate(count))
        return CountOutOfMemory(E_OUTOFMEMORY);
    for (DWORD i = 0; i < count; ++i) {
        // All values are copied before the engine is called, so a VARIANT that cannot be copied
        // refuses the whole write with nothing sent to a device.
        const HRESULT copied = VariantCopy(&values[i], &itemVQT[i].vDataValue);
        if (FAILED(copied))
            return copied;
        qualityGiven[i] = itemVQT[i].bQualitySpecified;
        qualities[i] = itemVQT[i].wQuality;
        timestampGiven[i] = itemVQT[i].bTimeStampSpecified;
        timestamps[i] = itemVQT[i].ftTimeStamp;
        results[i] = S_OK;
    }
    const HRESULT hr = m_runtime != nullptr
                           ? m_runtime->WriteDeviceVQT(static_cast<IOPCItemSource*>(this), count, serverHandles, 0,
                                                       values.get(), qualityGiven.data(), qualities.data(),
                                                       timestampGiven.data(), timestamps.data(), results.get())
                           : E_FAIL;
    if (FAILED(hr))
        return hr;
    *errors = results.release();
    return hr;
}
