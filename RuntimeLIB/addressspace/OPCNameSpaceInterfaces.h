// The item namespace's private interfaces: the loader interface that every address-space node
// has as its owner, the namespace's internal interface, the browse handles, and the set-up
// interface through which the namespace configures a new runtime item node.
#pragma once

#include "RuntimeLIB/framework/OPCInstanceCount.h"
#include "platform/com/interfaces.h"
#include "platform/com/types.h"
#include "platform/opc/opc_da.h"
#include "platform/opc/opc_errors.h"

#include <atomic>

struct IOPCBranchElement;
struct IOPCLeafElement;
struct IOPCRootFolder;
struct IOPCConfiguration;

// No such element / no further element. Numerically equal to a DA 3.0 result, so it must
// never leave the namespace through an interface operation: the namespace maps it first.
inline constexpr HRESULT OPC_E_NS_NOMOREELEMENTS = MakeHResult(0xC0040402u);

// A branch or item reference: a handle-table key (0 as a branch reference is the root).
using OPCNODEREF = DWORD;

// Browse flags of the address-space nodes.
inline constexpr DWORD kBrowseHidden = 0x00000001;
inline constexpr DWORD kBrowseVisibleLeaf = 0x00000002;
inline constexpr DWORD kBrowseSubtreeA = 0x00000004;
inline constexpr DWORD kBrowseSubtreeB = 0x00000010;
inline constexpr DWORD kBrowseNodeHidden = 0x40000000;
inline constexpr DWORD kBrowseComputed = 0x80000000;

// ---- Browse handles -------------------------------------------------------------------------

struct COPCBranchHandle
{
    COPCBranchHandle(COPCBranchHandle* parentHandle, OPCNODEREF parentReference, BOOL branch,
                     OPCNODEREF reference) noexcept;
    ~COPCBranchHandle();
    COPCBranchHandle(const COPCBranchHandle&) = delete;
    COPCBranchHandle& operator=(const COPCBranchHandle&) = delete;

    COPCBranchHandle* parent;
    OPCNODEREF parentRef;
    BOOL isBranch;
    OPCNODEREF branchRef;
    OPCNODEREF itemRef;

    static LONG GetInstanceCount() noexcept { return COPCInstanceCount<kCountBranchHandle>::Live(); }
    static LONG GetTotalInstanceCount() noexcept { return COPCInstanceCount<kCountBranchHandle>::Total(); }

private:
    COPCInstanceCount<kCountBranchHandle> m_instanceCount;
};

struct COPCLeafHandle
{
    COPCLeafHandle(COPCBranchHandle* parentHandle, BOOL item, OPCNODEREF reference, DWORD property) noexcept;
    ~COPCLeafHandle();
    COPCLeafHandle(const COPCLeafHandle&) = delete;
    COPCLeafHandle& operator=(const COPCLeafHandle&) = delete;

    COPCBranchHandle* parent;
    BOOL isItem;
    OPCNODEREF itemRef;
    DWORD propertyID;
    // The element an item handle stands on, with a reference, once its namespace looked it up
    // (an item reference stays on one element for its whole life).
    std::atomic<IOPCLeafElement*> element{nullptr};

    static LONG GetInstanceCount() noexcept { return COPCInstanceCount<kCountLeafHandle>::Live(); }
    static LONG GetTotalInstanceCount() noexcept { return COPCInstanceCount<kCountLeafHandle>::Total(); }

private:
    COPCInstanceCount<kCountLeafHandle> m_instanceCount;
};

// ---- The loader interface (every node's owner) ----------------------------------------------

struct IOPCNameSpaceLoader : IUnknown
{
    ZRL_IID(0x4C3AFF21, 0xAAFA, 0x11D2, 0xB0, 0x6F, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    virtual HRESULT GetBranchElement(COPCBranchHandle* handle, IOPCBranchElement** element) = 0;
    virtual HRESULT GetLeafElement(COPCLeafHandle* leaf, IOPCLeafElement** element) = 0;
    virtual HRESULT LoadAddressSpace(LPCWSTR fileName) = 0;
    virtual HRESULT LoadAddressSpaceFromDataLink(LPCWSTR fileName) = 0;
    virtual HRESULT GetBranchRefElement(OPCNODEREF reference, IOPCBranchElement** element) = 0;
    virtual HRESULT GetItemRefElement(OPCNODEREF reference, IOPCLeafElement** element) = 0;
    virtual HRESULT ReleaseBranchRef(OPCNODEREF reference) = 0;
    virtual HRESULT ReleaseItemRef(OPCNODEREF reference) = 0;
    virtual HRESULT GetRoot(IOPCRootFolder** root) = 0;
    virtual HRESULT CopyBranchRef(OPCNODEREF reference, OPCNODEREF* copy) = 0;
    virtual HRESULT CopyItemRef(OPCNODEREF reference, OPCNODEREF* copy) = 0;
    virtual HRESULT GetNextSiblingItemRef(OPCNODEREF reference, OPCNODEREF* next) = 0;
    virtual HRESULT GetNextSiblingBranchRef(OPCNODEREF reference, OPCNODEREF* next) = 0;
    virtual HRESULT RegisterNamedNode(LPCWSTR name, IUnknown* node) = 0;
    virtual HRESULT AttachProvider(IOPCBranchElement* branch, LPCWSTR name) = 0;
    virtual HRESULT FindNamedNode(LPCWSTR name, IUnknown** node) = 0;
    virtual HRESULT GetBranchElementByItemID(LPCWSTR itemID, IOPCBranchElement** element) = 0;
    virtual HRESULT GetLeafElementByItemID(LPCWSTR itemID, IOPCLeafElement** element) = 0;
    virtual HRESULT ReservedLoaderOperation(DWORD argument) = 0;
    virtual HRESULT SetIncrementalLoad(DWORD incremental) = 0;

protected:
    ~IOPCNameSpaceLoader() = default;
};

// What an item change is reported to the runtime engine as.
inline constexpr DWORD kItemChangeRemoved = 1;
inline constexpr DWORD kItemChangeNotify = 2;

// ---- The namespace's internal interface ------------------------------------------------------
// Texts returned here are task-allocated and belong to the caller.

struct IOPCNameSpaceInternal : IUnknown
{
    ZRL_IID(0xA7EA2541, 0x4BE5, 0x11D2, 0x89, 0xE1, 0x00, 0x20, 0xAF, 0xD0, 0xAF, 0xD1);
    // The canonical ID is that of the item (upper case when names are not case-sensitive);
    // the property ID is 0 for the item itself.
    virtual HRESULT ResolveItemID(LPCWSTR itemID, LPWSTR* canonicalID, DWORD* propertyID) = 0;
    virtual HRESULT GetBranchReference(COPCBranchHandle* handle, OPCNODEREF* reference) = 0;
    virtual HRESULT CopyBranchHandle(COPCBranchHandle* handle, COPCBranchHandle** copy) = 0;
    virtual HRESULT CopyLeafHandle(COPCLeafHandle* leaf, COPCLeafHandle** copy) = 0;
    virtual HRESULT ReleaseBranchHandle(COPCBranchHandle* handle) = 0;
    virtual HRESULT ReleaseLeafHandle(COPCLeafHandle* leaf) = 0;
    // The owner is the runtime engine; the node comes out as its IUnknown.
    virtual HRESULT CreateItemNodeForID(IUnknown* owner, LPCWSTR accessPath, LPCWSTR itemID, IUnknown** itemNode) = 0;
    virtual HRESULT FindBranchOrItem(COPCBranchHandle* parent, LPCWSTR name, COPCBranchHandle** handle) = 0;
    virtual HRESULT FindBranch(COPCBranchHandle* parent, LPCWSTR name, COPCBranchHandle** handle) = 0;
    virtual HRESULT FindLeafOrProperty(COPCBranchHandle* parent, LPCWSTR name, COPCLeafHandle** leaf) = 0;
    virtual HRESULT FindLeaf(COPCBranchHandle* parent, LPCWSTR name, COPCLeafHandle** leaf) = 0;
    // The path is task-allocated, root first; release it with ReleasePath.
    virtual HRESULT ParseBranchPath(LPCWSTR itemID, DWORD* count, COPCBranchHandle*** path) = 0;
    virtual HRESULT ParseItemPath(LPCWSTR itemID, DWORD* count, COPCBranchHandle*** path, COPCLeafHandle** leaf) = 0;
    virtual HRESULT ReleasePath(DWORD count, COPCBranchHandle** path) = 0;
    virtual HRESULT GetBranchFlags(COPCBranchHandle* handle, DWORD* flags) = 0;
    virtual HRESULT GetBranchItemID(COPCBranchHandle* root, COPCBranchHandle* handle, LPWSTR* itemID) = 0;
    virtual HRESULT GetBranchName(COPCBranchHandle* handle, LPWSTR* name) = 0;
    virtual HRESULT GetOwner(IOPCConfiguration** owner) = 0;
    virtual HRESULT GetLeafAccessRights(COPCLeafHandle* leaf, DWORD* rights) = 0;
    virtual HRESULT GetLeafDataType(COPCLeafHandle* leaf, DWORD device, VARTYPE* vt) = 0;
    virtual HRESULT GetLeafItemID(COPCBranchHandle* root, COPCLeafHandle* leaf, LPWSTR* itemID) = 0;
    virtual HRESULT GetLeafName(COPCLeafHandle* leaf, LPWSTR* name) = 0;
    // The next property the leaf's item has after `after` (0: the first); OPC_E_NS_NOMOREELEMENTS
    // at the end and for a property leaf.
    virtual HRESULT GetNextLeafProperty(COPCLeafHandle* leaf, DWORD after, DWORD* propertyID) = 0;
    virtual HRESULT QueryOrganization(OPCNAMESPACETYPE* organization) = 0;
    // Properties of the item a leaf stands for; OPC_E_INVALID_PID for a property the item has
    // not and for any property of a property leaf.
    virtual HRESULT GetLeafPropertyAccessRights(COPCLeafHandle* leaf, DWORD propertyID, DWORD* rights) = 0;
    virtual HRESULT GetLeafPropertyDataType(COPCLeafHandle* leaf, DWORD propertyID, VARTYPE* vt) = 0;
    virtual HRESULT GetLeafPropertyDescription(COPCLeafHandle* leaf, DWORD propertyID, LPWSTR* description) = 0;
    virtual HRESULT GetLeafPropertyValue(COPCLeafHandle* leaf, DWORD propertyID, LCID locale, VARIANT* value) = 0;
    // With returnValue a value that cannot be had leaves *value cleared; *description is the
    // caller's task-allocated text (replaced).
    virtual HRESULT GetLeafPropertyInfo(COPCLeafHandle* leaf, DWORD propertyID, BOOL returnValue, LCID locale,
                                        LPWSTR* description, VARTYPE* vt, VARIANT* value) = 0;
    virtual HRESULT GetLeafItemReference(COPCLeafHandle* leaf, OPCNODEREF* reference) = 0;
    // The back end of IOPCItemProperties::LookupItemIDs: S_FALSE when any error is a failure.
    virtual HRESULT LookupItemIDs(LPCWSTR itemID, DWORD count, const DWORD* propertyIDs, LPWSTR** itemIDs,
                                  HRESULT** errors) = 0;
    virtual HRESULT MatchBrowseName(LPCWSTR name, LPCWSTR filter) = 0;
    virtual HRESULT GetFirstBranchOrItem(COPCBranchHandle* parent, COPCBranchHandle** handle) = 0;
    virtual HRESULT GetFirstBranch(COPCBranchHandle* parent, COPCBranchHandle** handle) = 0;
    virtual HRESULT GetFirstLeafOrProperty(COPCBranchHandle* parent, COPCLeafHandle** leaf) = 0;
    virtual HRESULT GetFirstLeaf(COPCBranchHandle* parent, COPCLeafHandle** leaf) = 0;
    virtual HRESULT GetNextBranchOrItem(COPCBranchHandle* handle, COPCBranchHandle** next) = 0;
    virtual HRESULT GetNextBranch(COPCBranchHandle* handle, COPCBranchHandle** next) = 0;
    virtual HRESULT GetNextLeaf(COPCLeafHandle* leaf, COPCLeafHandle** next) = 0;
    virtual HRESULT GetRootHandle(COPCBranchHandle** handle) = 0;
    // The back end of IOPCItemProperties::QueryAvailableProperties, in ascending ID order.
    virtual HRESULT QueryAvailableProperties(LPCWSTR itemID, DWORD* count, DWORD** propertyIDs, LPWSTR** descriptions,
                                             VARTYPE** types) = 0;
    virtual HRESULT SetOwner(IOPCConfiguration* owner) = 0;
    virtual HRESULT ReservedQuery() = 0;
    virtual HRESULT SetShowPropertyNodes(BOOL show) = 0;
    virtual HRESULT GetBranchParent(COPCBranchHandle* handle, COPCBranchHandle** parent) = 0;
    virtual HRESULT GetLeafParent(COPCLeafHandle* leaf, COPCBranchHandle** parent) = 0;
    virtual HRESULT IsRootBranch(COPCBranchHandle* handle) = 0;
    virtual HRESULT GetLeafScanRate(COPCLeafHandle* leaf, float* rate) = 0;
    virtual HRESULT GetLeafPropertyScanRate(COPCLeafHandle* leaf, DWORD propertyID, float* rate) = 0;
    virtual HRESULT GetPropertyCount(DWORD* count) = 0;
    virtual HRESULT GetLeafFlags(COPCLeafHandle* leaf, DWORD mask, DWORD* flags) = 0;
    virtual HRESULT GetNamesCaseSensitive(BOOL* caseSensitive) = 0;
    virtual HRESULT ReadOwnerSettings() = 0;
    virtual HRESULT Browse(LPCWSTR itemID, LPWSTR* continuationPoint, DWORD maxElements, OPCBROWSEFILTER filter,
                           LPCWSTR nameFilter, LPCWSTR vendorFilter, BOOL returnAllProperties,
                           BOOL returnPropertyValues, DWORD propertyCount, const DWORD* propertyIDs, BOOL* moreElements,
                           DWORD* count, OPCBROWSEELEMENT** elements) = 0;
    // The back end of IOPCBrowse::GetProperties: one record per item (a task-allocated array);
    // S_FALSE when an item or a property failed. A property count of 0 asks for all.
    virtual HRESULT GetProperties(DWORD itemCount, const LPCWSTR* itemIDs, BOOL returnValues, DWORD propertyCount,
                                  const DWORD* propertyIDs, OPCITEMPROPERTIES** results) = 0;
    virtual HRESULT ReservedOperation() = 0;
    virtual HRESULT Initialize() = 0;
    // Added by the node-based namespace.
    virtual HRESULT RefreshNameCase() = 0;
    virtual HRESULT HideAllNodes() = 0;
    virtual HRESULT HideAll() = 0;
    // Tells the runtime engine about an item whose leaf was hidden (kItemChangeRemoved) or
    // that a subtree notification reached (kItemChangeNotify, with the argument). Called with
    // no address-space lock held.
    virtual HRESULT ReportItemChange(DWORD kind, LPCWSTR itemID, const VARIANT* argument) = 0;

protected:
    ~IOPCNameSpaceInternal() = default;
};

// ---- Set-up of a new runtime item node -------------------------------------------------------
// What the namespace needs of an item node while it configures it, in calling order. The leaf
// handle passed to Attach becomes the node's: it releases it through the namespace. The path
// stays the caller's and lives until Initialize has returned; a node keeps of it only what it
// needs (the elements, not the handles), and its leaf handle is left without a parent.

struct IOPCItemNodeSetup : IUnknown
{
    ZRL_IID(0x6E2B4A10, 0x3C51, 0x4D7A, 0x8F, 0x0E, 0x21, 0x9A, 0x44, 0x5B, 0x7C, 0x13);
    virtual HRESULT SetLockPointer(IUnknown* runtime) = 0;
    virtual HRESULT SetItemID(LPCWSTR itemID) = 0;
    virtual HRESULT SetAccessPath(LPCWSTR accessPath) = 0;
    virtual HRESULT Attach(IOPCNameSpaceInternal* nameSpace, DWORD count, COPCBranchHandle** path,
                           COPCLeafHandle* leaf) = 0;
    virtual HRESULT SetConversionStrictness(DWORD level) = 0;
    virtual HRESULT Initialize(IOPCNameSpaceInternal* nameSpace, DWORD count, COPCBranchHandle** path,
                               COPCLeafHandle* leaf) = 0;

protected:
    ~IOPCItemNodeSetup() = default;
};

inline constexpr IID IID_IOPCNameSpaceLoader = IOPCNameSpaceLoader::kIID;
inline constexpr IID IID_IOPCNameSpaceInternal = IOPCNameSpaceInternal::kIID;
inline constexpr IID IID_IOPCItemNodeSetup = IOPCItemNodeSetup::kIID;
