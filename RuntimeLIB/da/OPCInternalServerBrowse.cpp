// The server object's DA 2.0 view of the address space: the client's browse position, the
// item-ID enumerator, item IDs of names, and the item properties, whose values come from the
// devices through a private group that lives for one call.
//
// The browse position owns every branch handle on its stack and in the retired list; moving up
// retires a handle instead of giving it back, because handles made below it (by an enumerator or
// by a move) keep pointing at it. All of them go back together when the position is reset.
#include "RuntimeLIB/da/OPCInternalServer.h"

#include "RuntimeLIB/addressspace/OPCNameSpaceInterfaces.h"
#include "RuntimeLIB/da/OPCEnumInterfaces.h"
#include "RuntimeLIB/da/OPCEnumItemID.h"
#include "RuntimeLIB/framework/OPCComponent.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/alloc.h"
#include "platform/com/taskmem.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_errors.h"
#include "platform/opc/opc_taskmem.h"

#include <new>
#include <string>
#include <utility>

namespace {

// Index of each call in the DA statistics, passed to CountCall by the implementations below. The
// values must stay those the statistics use, or calls are counted in the wrong slot.
enum : DWORD
{
    kStatQueryOrganization = 13,
    kStatChangeBrowsePosition = 14,
    kStatBrowseOPCItemIDs = 15,
    kStatGetItemID = 16,
    kStatBrowseAccessPaths = 17,
    kStatQueryAvailableProperties = 24,
    kStatGetItemProperties = 25,
    kStatLookupItemIDs = 26,
};

// Null and "" count as the same, so a client may pass either to _GetItemID to ask for the branch
// itself.
bool IsEmpty(LPCWSTR text)
{
    return text == nullptr || text[0] == 0;
}

// Bad quality: both top bits clear.
bool IsBadQuality(WORD quality)
{
    // The mask keeps the two top bits of the low byte: 0x00 to 0x3F test as bad, while 0x40
    // (uncertain) and 0xC0 (good) do not.
    return (quality & 0xC0) == 0;
}

} // namespace

// ---- Organisation and browse position ------------------------------------------------------------

HRESULT COPCInternalServer::_QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType)
{
    CountCall(kStatQueryOrganization);
    if (pNameSpaceType == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_cs);
    *pNameSpaceType = static_cast<OPCNAMESPACETYPE>(m_organization);
    return S_OK;
}

HRESULT COPCInternalServer::_ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString)
{
    CountCall(kStatChangeBrowsePosition);
    // Asked before any lock of this object: the state comes from the server component.
    if (IsServerFailed())
        return E_FAIL;
    // The object lock keeps the name space in place while its handles are used, the browse lock
    // guards the stack. They must be taken in this order, as the header sets out.
    zrl::CriticalSectionLock lock(m_cs);
    zrl::CriticalSectionLock browseLock(m_browseCs);
    // A flat address space has no branches, so there is nowhere to move, whatever the direction.
    if (m_organization == OPC_NS_FLAT)
        return E_FAIL;
    // Without a root (a configuration without one) there is no position to move from.
    if (m_browsePosition.empty() || !m_nameSpace)
        return E_FAIL;
    // The string's role depends on the direction: up ignores it, down refuses only null, and a
    // direct move takes "" to mean the root.
    switch (dwBrowseDirection) {
    case OPC_BROWSE_UP:
        return MoveUp();
    case OPC_BROWSE_DOWN:
        return szString == nullptr ? E_INVALIDARG : MoveDown(szString);
    case OPC_BROWSE_TO:
        if (szString == nullptr)
            return E_INVALIDARG;
        return szString[0] == 0 ? MoveToRoot() : MoveTo(szString);
    default:
        return E_INVALIDARG;
    }
}

// Takes the top branch off the position. The bottom entry is the root and is never popped, so
// front() and back() stay valid for the other methods once a root is set.
HRESULT COPCInternalServer::MoveUp()
{
    if (m_browsePosition.size() <= 1)
        return E_FAIL;
    try {
        // Retired before it is popped: if the push runs out of memory, the position is unchanged
        // and the handle still has its one owner.
        m_retired.push_back(m_browsePosition.back());
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    m_browsePosition.pop_back();
    return S_OK;
}

// Moves up until only the root is left; at the root already, it succeeds and does nothing. It can
// stop part of the way when retiring a handle fails, which MoveTo rules out by reserving room
// beforehand.
HRESULT COPCInternalServer::MoveToRoot()
{
    while (m_browsePosition.size() > 1) {
        const HRESULT hr = MoveUp();
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// Finds the name below the current branch and pushes its handle, which the position then owns. A
// missing branch and a hidden one give the same E_INVALIDARG, so the client cannot tell them
// apart.
HRESULT COPCInternalServer::MoveDown(LPCWSTR name)
{
    COPCBranchHandle* child = nullptr;
    if (FAILED(m_nameSpace->FindBranchOrItem(m_browsePosition.back(), name, &child)) || child == nullptr)
        return E_INVALIDARG;
    DWORD flags = 0;
    // Until the push succeeds the handle belongs to this method, so each failing exit has to give
    // it back.
    if (FAILED(m_nameSpace->GetBranchFlags(child, &flags)) || (flags & kBrowseHidden) != 0) {
        m_nameSpace->ReleaseBranchHandle(child);
        return E_INVALIDARG;
    }
    try {
        m_browsePosition.push_back(child);
    } catch (const std::bad_alloc&) {
        m_nameSpace->ReleaseBranchHandle(child);
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

// Replaces the whole position with the chain of branches parsed from the item ID, whose first
// handle is the root and whose last is the target. The existing root handle stays at the bottom of
// the stack. All checks and allocations come before the first change, so a failed call leaves the
// client where it was.
HRESULT COPCInternalServer::MoveTo(LPCWSTR itemID)
{
    DWORD count = 0;
    COPCBranchHandle** path = nullptr;
    if (FAILED(m_nameSpace->ParseBranchPath(itemID, &count, &path)) || path == nullptr || count == 0) {
        m_nameSpace->ReleasePath(count, path);
        return E_INVALIDARG;
    }
    DWORD flags = 0;
    // Only the target, the last handle of the chain, is tested for being hidden.
    if (FAILED(m_nameSpace->GetBranchFlags(path[count - 1], &flags)) || (flags & kBrowseHidden) != 0) {
        m_nameSpace->ReleasePath(count, path);
        return E_INVALIDARG;
    }
    // Room first, so that the move cannot stop half-way.
    try {
        // The final position is the kept root plus count - 1 new handles, so count entries are
        // enough. For a position of 3 and a chain of 2, the retired list gains the 2 old branches
        // and the chain's root, 3 entries, within the 4 reserved here.
        m_browsePosition.reserve(count);
        m_retired.reserve(m_retired.size() + m_browsePosition.size() + 1);
    } catch (const std::bad_alloc&) {
        m_nameSpace->ReleasePath(count, path);
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    const HRESULT hr = MoveToRoot();
    if (FAILED(hr)) {
        m_nameSpace->ReleasePath(count, path);
        return hr;
    }
    // The chain's root is retired, not given back: the next handle of the chain points at it.
    m_retired.push_back(path[0]);
    // Starts at 1 because the position keeps its own root. For a chain of one handle nothing is
    // pushed and the position is the root.
    for (DWORD i = 1; i < count; ++i)
        m_browsePosition.push_back(path[i]);
    // Only the array is freed; its handles now belong to the position and the retired list.
    CoTaskMemFree(path);
    return S_OK;
}

// ---- Item-ID enumerator and item IDs --------------------------------------------------------------

HRESULT COPCInternalServer::_BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                                              VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                                              IEnumString** ppIEnumString)
{
    CountCall(kStatBrowseOPCItemIDs);
    if (ppIEnumString == nullptr)
        return E_INVALIDARG;
    *ppIEnumString = nullptr;
    zrl::CriticalSectionLock lock(m_cs);
    // Both locks are held to the end, because the enumerator is given the raw handle of the
    // current branch and reads from it in the trial fetch below.
    zrl::CriticalSectionLock browseLock(m_browseCs);
    if (m_browsePosition.empty() || !m_nameSpace)
        return E_FAIL;

    zrl::ComPtr<IOPCEnumItemIDInit> enumerator;
    HRESULT hr = COPCEnumItemID::Create(&enumerator);
    if (FAILED(hr))
        return hr;
    // Each setter runs only if the ones before it succeeded, so hr ends up holding the first
    // failure. The host, name space and position are set before the client's filters.
    hr = enumerator->SetHost(m_daComponent.Get());
    if (SUCCEEDED(hr))
        hr = enumerator->SetNameSpace(m_nameSpace.Get());
    if (SUCCEEDED(hr))
        hr = enumerator->SetPosition(m_browsePosition.back());
    if (SUCCEEDED(hr))
        hr = enumerator->SetBrowseFilterType(dwBrowseFilterType);
    if (SUCCEEDED(hr))
        hr = enumerator->SetFilterCriteria(szFilterCriteria);
    if (SUCCEEDED(hr))
        hr = enumerator->SetDataTypeFilter(vtDataTypeFilter);
    if (SUCCEEDED(hr))
        hr = enumerator->SetAccessRightsFilter(dwAccessRightsFilter);
    if (FAILED(hr))
        return hr;
    zrl::ComPtr<IEnumString> strings;
    hr = enumerator->QueryInterface(IEnumString::kIID, strings.ReleaseAndGetVoidAddress());
    if (FAILED(hr))
        return hr;

    // One element tells the client whether there is anything; the walk starts again for it.
    zrl::TaskMemPtr<OLECHAR> first;
    ULONG fetched = 0;
    enumerator->Next(1, first.put(), &fetched);
    enumerator->Reset();
    *ppIEnumString = strings.Detach();
    // S_FALSE means an empty result, not a failure: the client still receives an enumerator and
    // must release it.
    return fetched != 0 ? S_OK : S_FALSE;
}

HRESULT COPCInternalServer::_GetItemIDCoTaskMem(LPWSTR szItemDataID, LPWSTR* szItemID)
{
    CountCall(kStatGetItemID);
    if (szItemID == nullptr)
        return E_INVALIDARG;
    *szItemID = nullptr;
    zrl::CriticalSectionLock lock(m_cs);
    zrl::CriticalSectionLock browseLock(m_browseCs);
    // In a flat address space the name is already the item ID. It is copied without a lookup, and
    // null becomes an empty string.
    if (m_organization == OPC_NS_FLAT)
        return WStringToCoTaskMem(szItemDataID != nullptr ? szItemDataID : u"", szItemID);
    if (m_browsePosition.empty() || !m_nameSpace)
        return E_FAIL;
    // The bottom of the stack is the root and the top is the current branch; at the root both are
    // the same handle.
    return _GetItemID(m_browsePosition.front(), m_browsePosition.back(), szItemDataID, szItemID);
}

// Tries the name in a fixed order: empty for the branch itself, then a leaf or property, then a
// child branch, then a complete item ID. A leaf therefore wins over a branch of the same name. It
// takes no lock itself; _GetItemIDCoTaskMem calls it with the object and browse locks held.
HRESULT COPCInternalServer::_GetItemID(COPCBranchHandle* root, COPCBranchHandle* branch, LPCWSTR name, LPWSTR* itemID)
{
    if (itemID == nullptr)
        return E_INVALIDARG;
    *itemID = nullptr;
    if (!m_nameSpace)
        return E_FAIL;
    if (IsEmpty(name))
        return m_nameSpace->GetBranchItemID(root, branch, itemID);

    COPCLeafHandle* leaf = nullptr;
    // A handle found here is only needed to build the text, so it is released whether or not
    // GetLeafItemID succeeded.
    if (SUCCEEDED(m_nameSpace->FindLeafOrProperty(branch, name, &leaf)) && leaf != nullptr) {
        const HRESULT hr = m_nameSpace->GetLeafItemID(root, leaf, itemID);
        m_nameSpace->ReleaseLeafHandle(leaf);
        return hr;
    }
    COPCBranchHandle* child = nullptr;
    if (SUCCEEDED(m_nameSpace->FindBranchOrItem(branch, name, &child)) && child != nullptr) {
        const HRESULT hr = m_nameSpace->GetBranchItemID(root, child, itemID);
        m_nameSpace->ReleaseBranchHandle(child);
        return hr;
    }
    // The resolved form serves only as proof that the name is an item ID; the client gets its own
    // spelling back.
    zrl::TaskMemPtr<OLECHAR> canonical;
    DWORD propertyID = 0;
    if (SUCCEEDED(m_nameSpace->ResolveItemID(name, canonical.put(), &propertyID)))
        return WStringToCoTaskMem(name, itemID);
    return E_INVALIDARG;
}

// Access paths are not supported. The call is still counted, and the output is cleared so that the
// client does not read a stale pointer.
HRESULT COPCInternalServer::_BrowseAccessPaths(LPCWSTR, IEnumString** ppIEnumString)
{
    CountCall(kStatBrowseAccessPaths);
    if (ppIEnumString != nullptr)
        *ppIEnumString = nullptr;
    return E_NOTIMPL;
}

// ---- Item properties ------------------------------------------------------------------------------

HRESULT COPCInternalServer::_QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount, DWORD** ppPropertyIDs,
                                                      LPWSTR** ppDescriptions, VARTYPE** ppvtDataTypes)
{
    CountCall(kStatQueryAvailableProperties);
    // Held during the call so that the name space cannot be replaced meanwhile. The arguments are
    // passed on unchecked by this method.
    zrl::CriticalSectionLock lock(m_cs);
    if (!m_nameSpace)
        return E_FAIL;
    return m_nameSpace->QueryAvailableProperties(szItemID, pdwCount, ppPropertyIDs, ppDescriptions, ppvtDataTypes);
}

HRESULT COPCInternalServer::_LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                                           LPWSTR** ppszNewItemIDs, HRESULT** ppErrors)
{
    CountCall(kStatLookupItemIDs);
    zrl::CriticalSectionLock lock(m_cs);
    if (!m_nameSpace)
        return E_FAIL;
    return m_nameSpace->LookupItemIDs(szItemID, dwCount, pdwPropertyIDs, ppszNewItemIDs, ppErrors);
}

// Builds a private group with CreatePropertyReadGroup, reads and removes it with
// ReadPropertyGroup, then merges both sets of results into one value and one error per requested
// property. The object lock is held through the device read, so other calls that need it wait for
// the devices.
HRESULT COPCInternalServer::_GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs, VARIANT** ppvData,
                                               HRESULT** ppErrors)
{
    CountCall(kStatGetItemProperties);
    zrl::CriticalSectionLock lock(m_cs);
    // Outputs are cleared before the arguments are checked, so every failing return leaves null in
    // those the client supplied.
    if (ppvData != nullptr)
        *ppvData = nullptr;
    if (ppErrors != nullptr)
        *ppErrors = nullptr;
    if (dwCount == 0 || ppvData == nullptr || ppErrors == nullptr || szItemID == nullptr || pdwPropertyIDs == nullptr)
        return E_INVALIDARG;
    if (szItemID[0] == 0)
        return OPC_E_INVALIDITEMID;

    // Sized by the client: running out says nothing about the server's health.
    zrl::TaskMemArray<VARIANT> data;
    zrl::TaskMemArray<HRESULT> errors;
    const bool dataMade = data.allocate(dwCount);
    const bool errorsMade = errors.allocate(dwCount);
    if (!dataMade || !errorsMade)
        return ClientOutOfMemory(E_OUTOFMEMORY);

    zrl::ComPtr<IOPCInternalGroup> group;
    OPCHANDLE groupHandle = 0;
    zrl::TaskMemPtr<HRESULT> propertyResults;
    DWORD itemCount = 0;
    zrl::TaskMemPtr<OPCHANDLE> handles;
    HRESULT hr = CreatePropertyReadGroup(szItemID, dwCount, pdwPropertyIDs, group, &groupHandle, propertyResults.put(),
                                         &itemCount, handles.put());
    // Nothing to undo here: on failure CreatePropertyReadGroup has already removed its group.
    // S_FALSE goes on, since that group still has to be removed.
    if (FAILED(hr))
        return hr;

    OPCITEMSTATE* readStates = nullptr;
    zrl::TaskMemPtr<HRESULT> readErrors;
    // Called even when itemCount is 0, because this call is also what removes the group.
    hr = ReadPropertyGroup(group.Get(), groupHandle, itemCount, handles.get(), &readStates, readErrors.put());
    zrl::TaskMemArray<OPCITEMSTATE> states;
    // Adopted before hr is looked at, so that the states are freed on every way out.
    states.adopt(readStates, itemCount);
    group.Release();
    handles.reset();
    if (FAILED(hr))
        return hr;

    bool anyFailed = false;
    // Index into the read results, which hold only the properties that have an item. With property
    // results success, failure, success, itemCount is 2: property 0 takes state 0, property 1
    // keeps its own error, and property 2 takes state 1.
    DWORD next = 0;
    for (DWORD i = 0; i < dwCount; ++i) {
        errors[i] = propertyResults ? propertyResults[i] : E_FAIL;
        if (SUCCEEDED(errors[i]) && next < itemCount) {
            const OPCITEMSTATE& state = states[next];
            errors[i] = readErrors[next];
            ++next;
            if (SUCCEEDED(errors[i]) && !IsBadQuality(state.wQuality))
                errors[i] = VariantCopy(&data[i], &state.vDataValue);
        }
        if (FAILED(errors[i]))
            anyFailed = true;
    }
    *ppvData = data.release();
    *ppErrors = errors.release();
    // A failed property does not fail the call: both arrays are handed over, and S_FALSE tells the
    // client to look at the errors.
    return anyFailed ? S_FALSE : S_OK;
}

HRESULT COPCInternalServer::CreatePropertyReadGroup(LPCWSTR itemID, DWORD count, const DWORD* propertyIDs,
                                                    zrl::ComPtr<IOPCInternalGroup>& group, OPCHANDLE* groupHandle,
                                                    HRESULT** propertyResults, DWORD* itemCount,
                                                    OPCHANDLE** serverHandles)
{
    group.Release();
    *groupHandle = 0;
    *propertyResults = nullptr;
    *itemCount = 0;
    *serverHandles = nullptr;

    std::u16string name;
    HRESULT hr = GenerateGroupName(&name, TRUE);
    if (FAILED(hr))
        return hr;
    zrl::ComPtr<IUnknown> created;
    // Added inactive and not enabled, with update rate 0: the group is there only for the explicit
    // device read. It uses the server's copy of the client's locale.
    hr = _AddGroup(name.c_str(), FALSE, FALSE, 0, 0, nullptr, nullptr, GetClientLocale(), groupHandle, nullptr,
                   IOPCInternalGroup::kIID, &created);
    if (FAILED(hr))
        return hr;
    // _AddGroup was asked for IOPCInternalGroup, so the pointer really is that interface and the
    // cast is valid. Detach and Adopt pass the one reference on without counting it again.
    group = zrl::ComPtr<IOPCInternalGroup>::Adopt(static_cast<IOPCInternalGroup*>(created.Detach()));
    // From here on the group is registered with the server, so releasing the pointer alone would
    // leave it behind. Failing exits go through this helper, which removes the group and passes
    // the error on.
    auto drop = [&](HRESULT result) {
        _RemoveGroup(*groupHandle, FALSE);
        group.Release();
        *groupHandle = 0;
        return result;
    };
    // No properties: the caller gets an empty group and null arrays, and must still remove the
    // group.
    if (count == 0)
        return S_OK;

    OPCITEMRESULT* addedItems = nullptr;
    zrl::TaskMemPtr<HRESULT> results;
    hr = group->AddPropertyItems(itemID, count, propertyIDs, &addedItems, results.put());
    zrl::TaskMemArray<OPCITEMRESULT> items;
    // One result per requested property, failed ones included, so the size is count and not the
    // number of items made.
    items.adopt(addedItems, count);
    if (FAILED(hr))
        return drop(hr);

    DWORD withItem = 0;
    for (DWORD i = 0; i < count; ++i)
        if (SUCCEEDED(results[i]))
            ++withItem;
    // No property has an item. All results concern the same item ID, so a bad ID in the first one
    // is returned as the error of the whole call. Otherwise the group stays and the caller gets
    // the single results with itemCount 0.
    if (withItem == 0) {
        if (results[0] == OPC_E_INVALIDITEMID || results[0] == OPC_E_UNKNOWNITEMID)
            return drop(results[0]);
        *propertyResults = results.release();
        return S_FALSE;
    }
    zrl::TaskMemPtr<OPCHANDLE> handles;
    if (!handles.allocate(withItem))
        return drop(CountOutOfMemory(E_OUTOFMEMORY));
    DWORD k = 0;
    // Packs the handles in property order without gaps. If properties 0, 2 and 3 of four
    // succeeded, the array holds their handles at 0, 1 and 2. _GetItemProperties walks the results
    // in the same order and relies on this.
    for (DWORD i = 0; i < count; ++i)
        if (SUCCEEDED(results[i]))
            handles[k++] = items[i].hServer;
    *propertyResults = results.release();
    *itemCount = withItem;
    *serverHandles = handles.release();
    return withItem < count ? S_FALSE : S_OK;
}

// Every path removes the group, also when the read fails, so afterwards the caller may only
// release its own reference.
HRESULT COPCInternalServer::ReadPropertyGroup(IOPCInternalGroup* group, OPCHANDLE groupHandle, DWORD itemCount,
                                              const OPCHANDLE* serverHandles, OPCITEMSTATE** states, HRESULT** errors)
{
    *states = nullptr;
    *errors = nullptr;
    HRESULT hr = S_OK;
    zrl::TaskMemArray<OPCITEMSTATE> read;
    zrl::TaskMemPtr<HRESULT> readErrors;
    if (itemCount != 0) {
        OPCITEMSTATE* values = nullptr;
        hr = group->Read(OPC_DS_DEVICE, itemCount, serverHandles, &values, readErrors.put());
        read.adopt(values, itemCount);
        zrl::TaskMemPtr<HRESULT> removeErrors;
        // Done even after a failed read. Its result and errors are dropped, since only the read
        // decides what the caller gets.
        group->RemoveItems(itemCount, serverHandles, removeErrors.put());
    }
    _RemoveGroup(groupHandle, FALSE);
    // A failed read returns its own code, and a read that succeeded without giving both arrays
    // becomes E_FAIL. With itemCount 0 nothing was read, so the arrays are null too, but the
    // result is S_OK.
    if (FAILED(hr) || !read || !readErrors)
        return FAILED(hr) ? hr : (itemCount != 0 ? E_FAIL : S_OK);
    *states = read.release();
    *errors = readErrors.release();
    return hr;
}
