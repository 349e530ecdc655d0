// OPC DA 3.0 Browse over the browse handles: branches first, then items, with an element limit
// and continuation points ("." + name points at a leaf, a bare name at a branch).
#include "RuntimeLIB/addressspace/OPCNameSpaceBase.h"
#include "RuntimeLIB/addressspace/OPCNode.h"

#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/alloc.h"
#include "platform/com/taskmem.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_taskmem.h"

#include <vector>

namespace {

// Collects one page of a namespace level and hands it to the caller as a task-allocated array. The
// item ID is parsed to a path whose last entry is the level to browse; a walk over its branches
// and then one over its leaves append to the same list, so the element limit spans both. When the
// limit is reached with something left, the next name becomes the continuation point, on which the
// following call resumes. Caller outputs other than the initial reset are written only after the
// list has been copied out.
struct Element
{
    std::u16string name;
    std::u16string itemID;
    DWORD flags = 0;
    // Owns the item's properties until they move into the output array; stays empty for a branch.
    zrl::TaskMemValue<OPCITEMPROPERTIES> properties;
};

} // namespace

HRESULT COPCNameSpaceBase::Browse(LPCWSTR itemID, LPWSTR* continuationPoint, DWORD maxElements, OPCBROWSEFILTER filter,
                                  LPCWSTR nameFilter, LPCWSTR vendorFilter, BOOL returnAllProperties,
                                  BOOL returnPropertyValues, DWORD propertyCount, const DWORD* propertyIDs,
                                  BOOL* moreElements, DWORD* count, OPCBROWSEELEMENT** elements)
{
    // The outputs are reset straight after this check, so a later failure leaves a zero count and
    // a null array.
    if (moreElements == nullptr || count == nullptr || continuationPoint == nullptr || elements == nullptr)
        return E_INVALIDARG;
    *moreElements = FALSE;
    *count = 0;
    *elements = nullptr;
    const std::u16string nameMask = nameFilter == nullptr ? u"" : nameFilter;
    const std::u16string vendorMask = vendorFilter == nullptr ? u"" : vendorFilter;

    DWORD pathCount = 0;
    COPCBranchHandle** path = nullptr;
    // Every parse failure is reported as an unknown item ID, which keeps internal codes such as
    // OPC_E_NS_NOMOREELEMENTS from reaching the caller.
    if (FAILED(ParseBranchPathString(itemID == nullptr ? u"" : itemID, &pathCount, &path)))
        return OPC_E_UNKNOWNITEMID;
    // The path runs root first. Item IDs are built relative to this entry, while the walks below
    // start from the last one.
    COPCBranchHandle* root = path[0];
    COPCBranchHandle* current = path[pathCount - 1];
    const bool wantBranches = filter == OPC_BROWSE_FILTER_ALL || filter == OPC_BROWSE_FILTER_BRANCHES;
    const bool wantItems = filter == OPC_BROWSE_FILTER_ALL || filter == OPC_BROWSE_FILTER_ITEMS;

    std::vector<Element> list;
    // Releases only the path. A branch or leaf handle still held by a loop has to be released
    // before calling this.
    auto cleanup = [&](HRESULT hr) {
        ReleasePath(pathCount, path);
        return hr;
    };
    // A limit of 0 means no limit, so this is then never true.
    auto full = [&] { return maxElements != 0 && list.size() >= maxElements; };
    auto accepted = [&](const std::u16string& name) {
        // Compared with S_OK rather than tested with SUCCEEDED, because a success code such as
        // S_FALSE must also count as no match.
        if (!nameMask.empty() && MatchBrowseName(name.c_str(), nameMask.c_str()) != S_OK)
            return false;
        return vendorMask.empty() || FilterByVendor(name, vendorMask) == S_OK;
    };
    std::u16string newPoint;
    bool setPoint = false;

    bool leafPhasePoint = false;
    std::u16string pointName;
    // A null or an empty point both start the browse from the beginning.
    const bool hasPoint = *continuationPoint != nullptr && **continuationPoint != 0;
    if (hasPoint) {
        const std::u16string point = *continuationPoint;
        const std::u16string separator = GetLeafSeparator();
        leafPhasePoint = point.compare(0, separator.size(), separator) == 0;
        pointName = leafPhasePoint ? point.substr(separator.size()) : point;
        // A point is refused when the filter excludes the phase it belongs to, for example a leaf
        // point with the branches-only filter. With the filter for all elements either kind is
        // accepted.
        if ((filter == OPC_BROWSE_FILTER_BRANCHES && leafPhasePoint) ||
            (filter == OPC_BROWSE_FILTER_ITEMS && !leafPhasePoint))
            return cleanup(OPC_E_INVALIDCONTINUATIONPOINT);
    }

    try {
        // A leaf point means that earlier calls have already been through the branches, so they
        // are not walked again.
        if (wantBranches && !leafPhasePoint) {
            COPCBranchHandle* handle = nullptr;
            // The point names the first element not yet looked at, so the walk starts on that
            // branch itself, not on the one after it.
            const HRESULT first =
                hasPoint ? FindBranch(current, pointName.c_str(), &handle) : GetFirstBranch(current, &handle);
            if (FAILED(first))
                handle = nullptr;
            while (handle != nullptr) {
                LPWSTR text = nullptr;
                HRESULT hr = GetBranchName(handle, &text);
                const std::u16string name = TakeCoTaskText(text);
                // The text has been handed over above. Without this reset, a failed name lookup
                // would skip the next call and the same pointer would be taken twice.
                text = nullptr;
                if (SUCCEEDED(hr))
                    hr = GetBranchItemID(root, handle, &text);
                const std::u16string id = TakeCoTaskText(text);
                if (FAILED(hr)) {
                    ReleaseBranchHandle(handle);
                    return cleanup(hr);
                }
                if (accepted(name)) {
                    Element element{name, id, 0, {}};
                    COPCBranchHandle* child = nullptr;
                    COPCLeafHandle* leaf = nullptr;
                    // Leaves are asked for only when there is no child branch; one child of either
                    // kind is enough for the flag.
                    if (SUCCEEDED(GetFirstBranch(handle, &child)) || SUCCEEDED(GetFirstLeaf(handle, &leaf)))
                        element.flags = OPC_BROWSE_HASCHILDREN;
                    ReleaseBranchHandle(child);
                    ReleaseLeafHandle(leaf);
                    list.push_back(std::move(element));
                }
                COPCBranchHandle* next = nullptr;
                // The sibling is looked up from the current handle, so this has to come before
                // that handle is released.
                if (FAILED(GetNextBranch(handle, &next)))
                    next = nullptr;
                ReleaseBranchHandle(handle);
                handle = next;
                // Tested after stepping on, so that a remaining branch is known. With a limit of 2
                // and branches A, B and C, the call returns A and B and the point becomes C.
                if (full()) {
                    if (handle != nullptr) {
                        LPWSTR nextName = nullptr;
                        if (SUCCEEDED(GetBranchName(handle, &nextName))) {
                            newPoint = TakeCoTaskText(nextName);
                            setPoint = true;
                        }
                        ReleaseBranchHandle(handle);
                        handle = nullptr;
                    } else if (wantItems) {
                        // A leaf-phase point only where the caller's filter takes items.
                        COPCLeafHandle* leaf = nullptr;
                        // The branches ended exactly at the limit. A point is set only if the
                        // level has a leaf; otherwise the browse is complete.
                        if (SUCCEEDED(GetFirstLeaf(current, &leaf))) {
                            LPWSTR leafName = nullptr;
                            if (SUCCEEDED(GetLeafName(leaf, &leafName))) {
                                newPoint = GetLeafSeparator() + TakeCoTaskText(leafName);
                                setPoint = true;
                            }
                            ReleaseLeafHandle(leaf);
                        }
                    }
                    break;
                }
            }
        }

        // A page already filled by branches takes no leaves; the point set above leads to them.
        if (wantItems && !full()) {
            COPCLeafHandle* leaf = nullptr;
            const HRESULT first =
                leafPhasePoint ? FindLeaf(current, pointName.c_str(), &leaf) : GetFirstLeaf(current, &leaf);
            if (FAILED(first))
                leaf = nullptr;
            while (leaf != nullptr) {
                LPWSTR text = nullptr;
                HRESULT hr = GetLeafName(leaf, &text);
                const std::u16string name = TakeCoTaskText(text);
                text = nullptr;
                if (SUCCEEDED(hr))
                    hr = GetLeafItemID(root, leaf, &text);
                const std::u16string id = TakeCoTaskText(text);
                // A filtered-out name leaves hr successful, so the walk goes on; a failed lookup
                // or property fill ends the whole browse.
                if (SUCCEEDED(hr) && accepted(name)) {
                    Element element{name, id, OPC_BROWSE_ISITEM, {}};
                    hr = FillItemProperties(leaf, id, returnAllProperties, returnPropertyValues, propertyCount,
                                            propertyIDs, element.properties.put());
                    if (SUCCEEDED(hr))
                        list.push_back(std::move(element));
                }
                if (FAILED(hr)) {
                    ReleaseLeafHandle(leaf);
                    return cleanup(hr);
                }
                COPCLeafHandle* next = nullptr;
                if (FAILED(GetNextLeaf(leaf, &next)))
                    next = nullptr;
                ReleaseLeafHandle(leaf);
                leaf = next;
                // Both conditions matter: reaching the limit on the last leaf sets no point, so
                // moreElements stays FALSE. Clearing the leaf below ends the loop.
                if (full() && leaf != nullptr) {
                    LPWSTR leafName = nullptr;
                    if (SUCCEEDED(GetLeafName(leaf, &leafName))) {
                        newPoint = GetLeafSeparator() + TakeCoTaskText(leafName);
                        setPoint = true;
                    }
                    ReleaseLeafHandle(leaf);
                    leaf = nullptr;
                }
            }
        }
    } catch (const std::bad_alloc&) {
        return cleanup(CountOutOfMemory(E_OUTOFMEMORY));
    }

    // Hand the list out in one task-allocated array.
    zrl::TaskMemArray<OPCBROWSEELEMENT> out;
    if (!out.allocate(list.size()))
        return cleanup(CountOutOfMemory(E_OUTOFMEMORY));
    bool anyPropertyFailed = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const HRESULT a = WStringToCoTaskMem(list[i].name, &out[i].szName);
        const HRESULT b = WStringToCoTaskMem(list[i].itemID, &out[i].szItemID);
        out[i].dwFlagValue = list[i].flags;
        // Ownership passes to the output array here, so the list no longer frees these properties.
        out[i].ItemProperties = list[i].properties.release();
        for (DWORD p = 0; p < out[i].ItemProperties.dwNumProperties; ++p)
            anyPropertyFailed |= FAILED(out[i].ItemProperties.pItemProperties[p].hrErrorID);
        if (FAILED(a) || FAILED(b))
            return cleanup(E_OUTOFMEMORY);
    }
    if (setPoint) {
        // The caller's point is replaced only now, so any earlier failure leaves it as passed in
        // and the same call can be repeated.
        const HRESULT hr = ReplaceCoTaskMemString(newPoint, continuationPoint);
        if (FAILED(hr))
            return cleanup(hr);
        *moreElements = TRUE;
    }
    *count = static_cast<DWORD>(list.size());
    *elements = out.release();
    cleanup(S_OK);
    // A failed property does not fail the browse: the elements are still delivered, with S_FALSE
    // telling the caller to check each property's error.
    return anyPropertyFailed ? S_FALSE : S_OK;
}
