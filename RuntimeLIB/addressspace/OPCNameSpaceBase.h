// The generic half of the item namespace: browse handles, the item-ID syntax and parser, name
// rules, item-node creation and browsing, over abstract branch and item references that a
// derived class hands out (the base describes an empty address space).
#pragma once

#include "RuntimeLIB/addressspace/OPCNameSpaceInterfaces.h"
#include "platform/com/comptr.h"
#include "platform/com/object.h"

#include <string>
#include <string_view>

class COPCNameSpaceBase : public zrl::ComObjectRoot, public IOPCNameSpaceInternal
{
public:
    COPCNameSpaceBase() = default;
    ~COPCNameSpaceBase() override;

    // ---- IOPCNameSpaceInternal ----
    HRESULT ResolveItemID(LPCWSTR itemID, LPWSTR* canonicalID, DWORD* propertyID) override;
    HRESULT GetBranchReference(COPCBranchHandle* handle, OPCNODEREF* reference) override;
    HRESULT CopyBranchHandle(COPCBranchHandle* handle, COPCBranchHandle** copy) override;
    HRESULT CopyLeafHandle(COPCLeafHandle* leaf, COPCLeafHandle** copy) override;
    HRESULT ReleaseBranchHandle(COPCBranchHandle* handle) override;
    HRESULT ReleaseLeafHandle(COPCLeafHandle* leaf) override;
    HRESULT CreateItemNodeForID(IUnknown* owner, LPCWSTR accessPath, LPCWSTR itemID,
                                IUnknown** itemNode) override;
    HRESULT FindBranchOrItem(COPCBranchHandle* parent, LPCWSTR name, COPCBranchHandle** handle) override;
    HRESULT FindBranch(COPCBranchHandle* parent, LPCWSTR name, COPCBranchHandle** handle) override;
    HRESULT FindLeafOrProperty(COPCBranchHandle* parent, LPCWSTR name, COPCLeafHandle** leaf) override;
    HRESULT FindLeaf(COPCBranchHandle* parent, LPCWSTR name, COPCLeafHandle** leaf) override;
    HRESULT ParseBranchPath(LPCWSTR itemID, DWORD* count, COPCBranchHandle*** path) override;
    HRESULT ParseItemPath(LPCWSTR itemID, DWORD* count, COPCBranchHandle*** path,
                          COPCLeafHandle** leaf) override;
    HRESULT ReleasePath(DWORD count, COPCBranchHandle** path) override;
    HRESULT GetBranchFlags(COPCBranchHandle* handle, DWORD* flags) override;
    HRESULT GetBranchItemID(COPCBranchHandle* root, COPCBranchHandle* handle, LPWSTR* itemID) override;
    HRESULT GetBranchName(COPCBranchHandle* handle, LPWSTR* name) override;
    HRESULT GetOwner(IOPCConfiguration** owner) override;
    HRESULT GetLeafAccessRights(COPCLeafHandle* leaf, DWORD* rights) override;
    HRESULT GetLeafDataType(COPCLeafHandle* leaf, DWORD device, VARTYPE* vt) override;
    HRESULT GetLeafItemID(COPCBranchHandle* root, COPCLeafHandle* leaf, LPWSTR* itemID) override;
    HRESULT GetLeafName(COPCLeafHandle* leaf, LPWSTR* name) override;
    HRESULT QueryOrganization(OPCNAMESPACETYPE* organization) override;
    HRESULT GetLeafItemReference(COPCLeafHandle* leaf, OPCNODEREF* reference) override;
    HRESULT MatchBrowseName(LPCWSTR name, LPCWSTR filter) override;
    HRESULT GetFirstBranchOrItem(COPCBranchHandle* parent, COPCBranchHandle** handle) override;
    HRESULT GetFirstBranch(COPCBranchHandle* parent, COPCBranchHandle** handle) override;
    HRESULT GetFirstLeafOrProperty(COPCBranchHandle* parent, COPCLeafHandle** leaf) override;
    HRESULT GetFirstLeaf(COPCBranchHandle* parent, COPCLeafHandle** leaf) override;
    HRESULT GetNextBranchOrItem(COPCBranchHandle* handle, COPCBranchHandle** next) override;
    HRESULT GetNextBranch(COPCBranchHandle* handle, COPCBranchHandle** next) override;
    HRESULT GetNextLeaf(COPCLeafHandle* leaf, COPCLeafHandle** next) override;
    HRESULT GetRootHandle(COPCBranchHandle** handle) override;
    HRESULT SetOwner(IOPCConfiguration* owner) override;
    HRESULT SetShowPropertyNodes(BOOL show) override;
    HRESULT GetBranchParent(COPCBranchHandle* handle, COPCBranchHandle** parent) override;
    HRESULT GetLeafParent(COPCLeafHandle* leaf, COPCBranchHandle** parent) override;
    HRESULT IsRootBranch(COPCBranchHandle* handle) override;
    HRESULT GetLeafScanRate(COPCLeafHandle* leaf, float* rate) override;
    HRESULT GetLeafFlags(COPCLeafHandle* leaf, DWORD mask, DWORD* flags) override;
    HRESULT GetNamesCaseSensitive(BOOL* caseSensitive) override;
    HRESULT ReadOwnerSettings() override;
    HRESULT Browse(LPCWSTR itemID, LPWSTR* continuationPoint, DWORD maxElements, OPCBROWSEFILTER filter,
                   LPCWSTR nameFilter, LPCWSTR vendorFilter, BOOL returnAllProperties,
                   BOOL returnPropertyValues, DWORD propertyCount, const DWORD* propertyIDs,
                   BOOL* moreElements, DWORD* count, OPCBROWSEELEMENT** elements) override;
    HRESULT Initialize() override { return S_OK; }
    HRESULT RefreshNameCase() override { return ReadOwnerSettings(); }
    HRESULT HideAllNodes() override { return E_NOTIMPL; }
    HRESULT HideAll() override { return E_NOTIMPL; }
    HRESULT ReportItemChange(DWORD kind, LPCWSTR itemID, const VARIANT* argument) override;

    // ---- Reference hooks (the base: an empty address space) ----
    virtual HRESULT FindChildBranchRef(OPCNODEREF, const std::u16string&, OPCNODEREF*) { return OPC_E_UNKNOWNITEMID; }
    virtual HRESULT FindChildItemRef(OPCNODEREF, const std::u16string&, OPCNODEREF*) { return OPC_E_UNKNOWNITEMID; }
    virtual HRESULT GetRootBranchRef(OPCNODEREF* ref) { *ref = 0; return S_OK; }
    virtual HRESULT GetRootReference(OPCNODEREF* ref) { *ref = 0; return S_OK; }
    virtual HRESULT GetBranchRefName(OPCNODEREF, std::u16string& name) { name.clear(); return S_OK; }
    virtual HRESULT GetBranchRefItemID(OPCNODEREF, OPCNODEREF ref, std::u16string& id) { return GetBranchRefName(ref, id); }
    virtual HRESULT GetBranchRefFlags(OPCNODEREF, DWORD* flags) { *flags = 0; return S_OK; }
    virtual HRESULT GetFirstChildBranchRef(OPCNODEREF, OPCNODEREF*) { return OPC_E_NS_NOMOREELEMENTS; }
    virtual HRESULT GetNextSiblingBranchRef(OPCNODEREF, OPCNODEREF*) { return OPC_E_NS_NOMOREELEMENTS; }
    virtual HRESULT ReleaseBranchRef(OPCNODEREF) { return S_OK; }
    virtual HRESULT CopyBranchRef(OPCNODEREF ref, OPCNODEREF* copy) { *copy = ref; return S_OK; }
    virtual HRESULT GetBranchRefDefaultItem(OPCNODEREF, std::u16string&) { return E_NOTIMPL; }
    virtual HRESULT GetItemRefName(OPCNODEREF, std::u16string& name) { name.clear(); return S_OK; }
    virtual HRESULT GetItemRefItemID(OPCNODEREF, OPCNODEREF ref, std::u16string& id) { return GetItemRefName(ref, id); }
    virtual HRESULT GetItemRefAccessRights(OPCNODEREF, DWORD* rights) { *rights = 3; return S_OK; }
    virtual HRESULT GetItemRefDataType(OPCNODEREF, DWORD, VARTYPE* vt) { *vt = VT_BSTR; return S_OK; }
    virtual HRESULT GetItemRefFlagsOverride(OPCNODEREF, DWORD, DWORD*) { return E_NOTIMPL; }
    virtual HRESULT GetItemRefFlags(OPCNODEREF ref, DWORD mask, DWORD* flags);
    virtual HRESULT GetItemRefScanRate(OPCNODEREF, float* rate) { *rate = 2.0f; return S_OK; }
    virtual HRESULT GetFirstChildItemRef(OPCNODEREF, OPCNODEREF*) { return OPC_E_NS_NOMOREELEMENTS; }
    virtual HRESULT GetNextSiblingItemRef(OPCNODEREF, OPCNODEREF*) { return OPC_E_NS_NOMOREELEMENTS; }
    virtual HRESULT ReleaseItemRef(OPCNODEREF) { return S_OK; }
    virtual HRESULT CopyItemRef(OPCNODEREF ref, OPCNODEREF* copy) { *copy = ref; return S_OK; }
    // The item node factory: the runtime item-node class of the server (none in the base).
    virtual HRESULT CreateItemNode(IUnknown** itemNode);
    virtual HRESULT CreateItemNodeFor(DWORD count, COPCBranchHandle** path, COPCLeafHandle* leaf,
                                      IUnknown** itemNode);
    virtual HRESULT InitializeItemNode(IUnknown* itemNode, IUnknown* owner, const std::u16string& accessPath,
                                       const std::u16string& itemID, DWORD count, COPCBranchHandle** path,
                                       COPCLeafHandle* leaf, bool* handlesTaken);
    virtual HRESULT SplitBranchText(OPCNODEREF ref, const std::u16string& text, std::u16string& part,
                                    std::u16string& rest);
    virtual HRESULT SplitLeafText(OPCNODEREF ref, const std::u16string& text, std::u16string& part,
                                  std::u16string& rest);

    // ---- Property-node view (the property table fills these in) ----
    virtual HRESULT FindPropertyLeaf(COPCBranchHandle*, const std::u16string&, COPCLeafHandle**) { return OPC_E_UNKNOWNITEMID; }
    virtual HRESULT GetFirstPropertyLeaf(COPCBranchHandle*, COPCLeafHandle**) { return OPC_E_NS_NOMOREELEMENTS; }
    virtual HRESULT GetNextPropertyLeaf(COPCLeafHandle*, COPCLeafHandle**) { return OPC_E_NS_NOMOREELEMENTS; }
    virtual HRESULT GetPropertyLeafName(COPCLeafHandle*, std::u16string&) { return E_NOTIMPL; }
    virtual HRESULT GetPropertyLeafItemID(COPCBranchHandle*, COPCLeafHandle*, std::u16string&) { return E_NOTIMPL; }
    virtual HRESULT GetPropertyLeafAccessRights(COPCLeafHandle*, DWORD*) { return E_NOTIMPL; }
    virtual HRESULT GetPropertyLeafDataType(COPCLeafHandle*, VARTYPE*) { return E_NOTIMPL; }
    virtual HRESULT GetPropertyLeafScanRate(COPCLeafHandle*, float*) { return E_NOTIMPL; }
    virtual HRESULT GetPropertyLeafFlagsOverride(COPCLeafHandle*, DWORD, DWORD*) { return E_NOTIMPL; }
    virtual HRESULT GetPropertyLeafFlags(COPCLeafHandle* leaf, DWORD mask, DWORD* flags);
    // Property values and support of an item (the property table answers first).
    virtual HRESULT GetItemPropertyValue(OPCNODEREF, DWORD, LCID, VARIANT*) { return OPC_E_INVALID_PID; }
    virtual HRESULT IsItemPropertyUnsupported(OPCNODEREF, DWORD) { return S_FALSE; }
    // The properties of a Browse element (none until the property table is there).
    virtual HRESULT FillItemProperties(COPCLeafHandle* leaf, const std::u16string& itemID, BOOL all,
                                       BOOL values, DWORD count, const DWORD* ids,
                                       OPCITEMPROPERTIES* properties);

    // ---- Handles ----
    HRESULT NewBranchHandle(COPCBranchHandle* parent, OPCNODEREF parentRef, OPCNODEREF ref,
                            COPCBranchHandle** handle);
    HRESULT NewItemBranchHandle(COPCBranchHandle* parent, OPCNODEREF parentRef, OPCNODEREF itemRef,
                                COPCBranchHandle** handle);
    HRESULT NewLeafHandle(COPCBranchHandle* parent, OPCNODEREF itemRef, COPCLeafHandle** leaf);
    HRESULT NewPropertyLeafHandle(COPCBranchHandle* parent, DWORD propertyID, COPCLeafHandle** leaf);

    // ---- Item-ID syntax ----
    virtual std::u16string GetValidFirstNameChars();
    virtual std::u16string GetValidNameChars();
    std::u16string GetBranchFirstChars() { return GetValidFirstNameChars(); }
    std::u16string GetBranchNameChars() { return GetValidNameChars(); }
    std::u16string GetLeafFirstChars() { return GetValidFirstNameChars(); }
    std::u16string GetLeafNameChars() { return GetValidNameChars(); }
    virtual std::u16string GetSeparator() { return u"."; }
    std::u16string GetPartSeparator() { return GetSeparator(); }
    std::u16string GetLeafSeparator() { return GetSeparator(); }
    // 0 valid, 1 invalid.
    static int ValidateName(std::u16string_view name, std::u16string_view first, std::u16string_view rest);
    HRESULT SplitPart(std::u16string_view text, std::u16string_view prefix, std::u16string_view first,
                      std::u16string_view rest, std::u16string_view endMark, std::u16string& part,
                      std::u16string& remainder);
    HRESULT SplitBranchPartBySyntax(const std::u16string& text, std::u16string& part, std::u16string& rest);
    HRESULT SplitLeafPartBySyntax(const std::u16string& text, std::u16string& part, std::u16string& rest);
    HRESULT SplitBranchPart(COPCBranchHandle* handle, const std::u16string& text, std::u16string& part,
                            std::u16string& rest);
    HRESULT SplitLeafPart(COPCBranchHandle* handle, const std::u16string& text, std::u16string& part,
                          std::u16string& rest);
    HRESULT ParseItemPathString(const std::u16string& itemID, DWORD* count, COPCBranchHandle*** path,
                                COPCLeafHandle** leaf);
    HRESULT ParseBranchPathString(const std::u16string& itemID, DWORD* count, COPCBranchHandle*** path);
    HRESULT BuildItemID(OPCNODEREF rootRef, COPCBranchHandle* handle, std::u16string& itemID);
    HRESULT GetDefaultItemName(COPCBranchHandle* handle, std::u16string& name);
    HRESULT FindItemBranch(COPCBranchHandle* parent, const std::u16string& name, COPCBranchHandle** handle);
    HRESULT GetFirstItemBranch(COPCBranchHandle* parent, OPCNODEREF parentRef, COPCBranchHandle** handle);
    HRESULT GetNextItemBranch(COPCBranchHandle* handle, COPCBranchHandle** next);
    HRESULT GetItemBranchFlags(COPCBranchHandle*, DWORD* flags);

    // Set-up without an owner (and the owner's settings).
    void SetNamesCaseSensitive(BOOL caseSensitive) noexcept { m_namesCaseSensitive = caseSensitive; }
    void SetConversionStrictness(DWORD level) noexcept { m_conversionStrictness = level; }
    DWORD GetConversionStrictness() const noexcept { return m_conversionStrictness; }
    BOOL GetShowPropertyNodes() const noexcept { return m_showPropertyNodes; }

    // The canonical form of an item ID the runtime keys its item nodes by.
    std::u16string CanonicalItemID(std::u16string itemID) const;

protected:
    virtual HRESULT OnOwnerAttached() { return S_OK; }
    virtual HRESULT OnOwnerDetached() { return S_OK; }
    virtual HRESULT FilterByVendor(const std::u16string&, const std::u16string&) { return S_OK; }

    zrl::ComPtr<IUnknown> m_owner; // the configuration store's IOPCConfiguration
    std::atomic<BOOL> m_showPropertyNodes{TRUE};
    BOOL m_caseSensitiveMatching = TRUE;
    std::atomic<BOOL> m_namesCaseSensitive{TRUE};
    std::atomic<DWORD> m_conversionStrictness{5};

private:
    HRESULT AppendHandle(DWORD* count, COPCBranchHandle*** path, COPCBranchHandle* handle);
    HRESULT FindBranchHandleOrItem(COPCBranchHandle* parent, const std::u16string& name,
                                   COPCBranchHandle** handle);
};

// Owner-chain helpers (the server component's settings and runtime), in their own file.
HRESULT ReadNameSpaceOwnerSettings(IUnknown* owner, BOOL* namesCaseSensitive, DWORD* strictness);
HRESULT ReportItemChangeToRuntime(IUnknown* owner, DWORD kind, LPCWSTR itemID, const VARIANT* argument);
