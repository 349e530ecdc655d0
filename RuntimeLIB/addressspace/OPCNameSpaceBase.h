// The generic half of the item namespace: browse handles, the item-ID syntax and parser, name
// rules, item-node creation and browsing, over abstract branch and item references that a
// derived class hands out (the base describes an empty address space).
#pragma once

#include "RuntimeLIB/addressspace/OPCItemProperties.h"
#include "RuntimeLIB/addressspace/OPCNameSpaceInterfaces.h"
#include "platform/com/comptr.h"
#include "platform/com/object.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class COPCNameSpaceBase : public zrl::ComObjectRoot, public IOPCNameSpaceInternal
{
public:
    // Longer item IDs are refused before they are parsed: far beyond any configured path, short
    // enough that one client call cannot keep the address space busy.
    static constexpr std::size_t kMaxItemIDLength = 4096;

    COPCNameSpaceBase() = default;
    ~COPCNameSpaceBase() override;

    // ---- IOPCNameSpaceInternal ----
    HRESULT ResolveItemID(LPCWSTR itemID, LPWSTR* canonicalID, DWORD* propertyID) override;
    HRESULT GetBranchReference(COPCBranchHandle* handle, OPCNODEREF* reference) override;
    HRESULT CopyBranchHandle(COPCBranchHandle* handle, COPCBranchHandle** copy) override;
    HRESULT CopyLeafHandle(COPCLeafHandle* leaf, COPCLeafHandle** copy) override;
    HRESULT ReleaseBranchHandle(COPCBranchHandle* handle) override;
    HRESULT ReleaseLeafHandle(COPCLeafHandle* leaf) override;
    HRESULT CreateItemNodeForID(IUnknown* owner, LPCWSTR accessPath, LPCWSTR itemID, IUnknown** itemNode) override;
    HRESULT FindBranchOrItem(COPCBranchHandle* parent, LPCWSTR name, COPCBranchHandle** handle) override;
    HRESULT FindBranch(COPCBranchHandle* parent, LPCWSTR name, COPCBranchHandle** handle) override;
    HRESULT FindLeafOrProperty(COPCBranchHandle* parent, LPCWSTR name, COPCLeafHandle** leaf) override;
    HRESULT FindLeaf(COPCBranchHandle* parent, LPCWSTR name, COPCLeafHandle** leaf) override;
    HRESULT ParseBranchPath(LPCWSTR itemID, DWORD* count, COPCBranchHandle*** path) override;
    HRESULT ParseItemPath(LPCWSTR itemID, DWORD* count, COPCBranchHandle*** path, COPCLeafHandle** leaf) override;
    HRESULT ReleasePath(DWORD count, COPCBranchHandle** path) override;
    HRESULT GetBranchFlags(COPCBranchHandle* handle, DWORD* flags) override;
    HRESULT GetBranchItemID(COPCBranchHandle* root, COPCBranchHandle* handle, LPWSTR* itemID) override;
    HRESULT GetBranchName(COPCBranchHandle* handle, LPWSTR* name) override;
    HRESULT GetOwner(IOPCConfiguration** owner) override;
    HRESULT GetLeafAccessRights(COPCLeafHandle* leaf, DWORD* rights) override;
    HRESULT GetLeafDataType(COPCLeafHandle* leaf, DWORD device, VARTYPE* vt) override;
    HRESULT GetLeafItemID(COPCBranchHandle* root, COPCLeafHandle* leaf, LPWSTR* itemID) override;
    HRESULT GetLeafName(COPCLeafHandle* leaf, LPWSTR* name) override;
    HRESULT GetNextLeafProperty(COPCLeafHandle* leaf, DWORD after, DWORD* propertyID) override;
    HRESULT QueryOrganization(OPCNAMESPACETYPE* organization) override;
    HRESULT GetLeafPropertyAccessRights(COPCLeafHandle* leaf, DWORD propertyID, DWORD* rights) override;
    HRESULT GetLeafPropertyDataType(COPCLeafHandle* leaf, DWORD propertyID, VARTYPE* vt) override;
    HRESULT GetLeafPropertyDescription(COPCLeafHandle* leaf, DWORD propertyID, LPWSTR* description) override;
    HRESULT GetLeafPropertyValue(COPCLeafHandle* leaf, DWORD propertyID, LCID locale, VARIANT* value) override;
    HRESULT GetLeafPropertyInfo(COPCLeafHandle* leaf, DWORD propertyID, BOOL returnValue, LCID locale,
                                LPWSTR* description, VARTYPE* vt, VARIANT* value) override;
    HRESULT GetLeafItemReference(COPCLeafHandle* leaf, OPCNODEREF* reference) override;
    HRESULT LookupItemIDs(LPCWSTR itemID, DWORD count, const DWORD* propertyIDs, LPWSTR** itemIDs,
                          HRESULT** errors) override;
    HRESULT MatchBrowseName(LPCWSTR name, LPCWSTR filter) override;
    HRESULT GetFirstBranchOrItem(COPCBranchHandle* parent, COPCBranchHandle** handle) override;
    HRESULT GetFirstBranch(COPCBranchHandle* parent, COPCBranchHandle** handle) override;
    HRESULT GetFirstLeafOrProperty(COPCBranchHandle* parent, COPCLeafHandle** leaf) override;
    HRESULT GetFirstLeaf(COPCBranchHandle* parent, COPCLeafHandle** leaf) override;
    HRESULT GetNextBranchOrItem(COPCBranchHandle* handle, COPCBranchHandle** next) override;
    HRESULT GetNextBranch(COPCBranchHandle* handle, COPCBranchHandle** next) override;
    HRESULT GetNextLeaf(COPCLeafHandle* leaf, COPCLeafHandle** next) override;
    HRESULT GetRootHandle(COPCBranchHandle** handle) override;
    HRESULT QueryAvailableProperties(LPCWSTR itemID, DWORD* count, DWORD** propertyIDs, LPWSTR** descriptions,
                                     VARTYPE** types) override;
    HRESULT SetOwner(IOPCConfiguration* owner) override;
    HRESULT ReservedQuery() override { return S_FALSE; }
    HRESULT SetShowPropertyNodes(BOOL show) override;
    HRESULT GetBranchParent(COPCBranchHandle* handle, COPCBranchHandle** parent) override;
    HRESULT GetLeafParent(COPCLeafHandle* leaf, COPCBranchHandle** parent) override;
    HRESULT IsRootBranch(COPCBranchHandle* handle) override;
    HRESULT GetLeafScanRate(COPCLeafHandle* leaf, float* rate) override;
    HRESULT GetLeafPropertyScanRate(COPCLeafHandle* leaf, DWORD propertyID, float* rate) override;
    HRESULT GetPropertyCount(DWORD* count) override;
    HRESULT GetLeafFlags(COPCLeafHandle* leaf, DWORD mask, DWORD* flags) override;
    HRESULT GetNamesCaseSensitive(BOOL* caseSensitive) override;
    HRESULT ReadOwnerSettings() override;
    HRESULT Browse(LPCWSTR itemID, LPWSTR* continuationPoint, DWORD maxElements, OPCBROWSEFILTER filter,
                   LPCWSTR nameFilter, LPCWSTR vendorFilter, BOOL returnAllProperties, BOOL returnPropertyValues,
                   DWORD propertyCount, const DWORD* propertyIDs, BOOL* moreElements, DWORD* count,
                   OPCBROWSEELEMENT** elements) override;
    HRESULT GetProperties(DWORD itemCount, const LPCWSTR* itemIDs, BOOL returnValues, DWORD propertyCount,
                          const DWORD* propertyIDs, OPCITEMPROPERTIES** results) override;
    HRESULT ReservedOperation() override { return E_NOTIMPL; }
    // Builds the property table; call once, before the namespace is shared.
    HRESULT Initialize() override { return InitItemProperties(); }
    HRESULT RefreshNameCase() override { return ReadOwnerSettings(); }
    HRESULT HideAllNodes() override { return E_NOTIMPL; }
    HRESULT HideAll() override { return E_NOTIMPL; }
    HRESULT ReportItemChange(DWORD kind, LPCWSTR itemID, const VARIANT* argument) override;

    // ---- Reference hooks (the base: an empty address space) ----
    virtual HRESULT FindChildBranchRef(OPCNODEREF, const std::u16string&, OPCNODEREF*) { return OPC_E_UNKNOWNITEMID; }
    virtual HRESULT FindChildItemRef(OPCNODEREF, const std::u16string&, OPCNODEREF*) { return OPC_E_UNKNOWNITEMID; }
    virtual HRESULT GetRootBranchRef(OPCNODEREF* ref)
    {
        *ref = 0;
        return S_OK;
    }
    virtual HRESULT GetRootReference(OPCNODEREF* ref)
    {
        *ref = 0;
        return S_OK;
    }
    virtual HRESULT GetBranchRefName(OPCNODEREF, std::u16string& name)
    {
        name.clear();
        return S_OK;
    }
    virtual HRESULT GetBranchRefItemID(OPCNODEREF, OPCNODEREF ref, std::u16string& id)
    {
        return GetBranchRefName(ref, id);
    }
    virtual HRESULT GetBranchRefFlags(OPCNODEREF, DWORD* flags)
    {
        *flags = 0;
        return S_OK;
    }
    virtual HRESULT GetFirstChildBranchRef(OPCNODEREF, OPCNODEREF*) { return OPC_E_NS_NOMOREELEMENTS; }
    virtual HRESULT GetNextSiblingBranchRef(OPCNODEREF, OPCNODEREF*) { return OPC_E_NS_NOMOREELEMENTS; }
    virtual HRESULT ReleaseBranchRef(OPCNODEREF) { return S_OK; }
    virtual HRESULT CopyBranchRef(OPCNODEREF ref, OPCNODEREF* copy)
    {
        *copy = ref;
        return S_OK;
    }
    virtual HRESULT GetBranchRefDefaultItem(OPCNODEREF, std::u16string&) { return E_NOTIMPL; }
    virtual HRESULT GetItemRefName(OPCNODEREF, std::u16string& name)
    {
        name.clear();
        return S_OK;
    }
    virtual HRESULT GetItemRefItemID(OPCNODEREF, OPCNODEREF ref, std::u16string& id) { return GetItemRefName(ref, id); }
    virtual HRESULT GetItemRefAccessRights(OPCNODEREF, DWORD* rights)
    {
        *rights = 3;
        return S_OK;
    }
    virtual HRESULT GetItemRefDataType(OPCNODEREF, DWORD, VARTYPE* vt)
    {
        *vt = VT_BSTR;
        return S_OK;
    }
    virtual HRESULT GetItemRefFlagsOverride(OPCNODEREF, DWORD, DWORD*) { return E_NOTIMPL; }
    virtual HRESULT GetItemRefFlags(OPCNODEREF ref, DWORD mask, DWORD* flags);
    virtual HRESULT GetItemRefScanRate(OPCNODEREF, float* rate)
    {
        *rate = 2.0f;
        return S_OK;
    }
    virtual HRESULT GetFirstChildItemRef(OPCNODEREF, OPCNODEREF*) { return OPC_E_NS_NOMOREELEMENTS; }
    virtual HRESULT GetNextSiblingItemRef(OPCNODEREF, OPCNODEREF*) { return OPC_E_NS_NOMOREELEMENTS; }
    virtual HRESULT ReleaseItemRef(OPCNODEREF) { return S_OK; }
    virtual HRESULT CopyItemRef(OPCNODEREF ref, OPCNODEREF* copy)
    {
        *copy = ref;
        return S_OK;
    }
    // The item node factory: a plain runtime item node; the plug-in makes its own node classes.
    virtual HRESULT CreateItemNode(IUnknown** itemNode);
    virtual HRESULT CreateItemNodeFor(DWORD count, COPCBranchHandle** path, COPCLeafHandle* leaf, IUnknown** itemNode);
    virtual HRESULT InitializeItemNode(IUnknown* itemNode, IUnknown* owner, const std::u16string& accessPath,
                                       const std::u16string& itemID, DWORD count, COPCBranchHandle** path,
                                       COPCLeafHandle* leaf, bool* handlesTaken);
    virtual HRESULT SplitBranchText(OPCNODEREF ref, const std::u16string& text, std::u16string& part,
                                    std::u16string& rest);
    virtual HRESULT SplitLeafText(OPCNODEREF ref, const std::u16string& text, std::u16string& part,
                                  std::u16string& rest);

    // ---- Property-node view: an item shown as a branch whose leaves are its properties ----
    // The name is looked up in the table without asking whether the item has the property.
    virtual HRESULT FindPropertyLeaf(COPCBranchHandle* item, const std::u16string& name, COPCLeafHandle** leaf);
    virtual HRESULT GetFirstPropertyLeaf(COPCBranchHandle* item, COPCLeafHandle** leaf);
    virtual HRESULT GetNextPropertyLeaf(COPCLeafHandle* leaf, COPCLeafHandle** next);
    virtual HRESULT GetPropertyLeafName(COPCLeafHandle* leaf, std::u16string& name);
    virtual HRESULT GetPropertyLeafItemID(COPCBranchHandle* root, COPCLeafHandle* leaf, std::u16string& itemID);
    virtual HRESULT GetPropertyLeafAccessRights(COPCLeafHandle* leaf, DWORD* rights);
    virtual HRESULT GetPropertyLeafDataType(COPCLeafHandle* leaf, VARTYPE* vt);
    virtual HRESULT GetPropertyLeafScanRate(COPCLeafHandle* leaf, float* rate);
    virtual HRESULT GetPropertyLeafFlagsOverride(COPCLeafHandle*, DWORD, DWORD*) { return E_NOTIMPL; }
    virtual HRESULT GetPropertyLeafFlags(COPCLeafHandle* leaf, DWORD mask, DWORD* flags);

    // ---- The item property table ----
    virtual HRESULT InitItemProperties();
    virtual HRESULT AddPropertyEx(const std::u16string& name, DWORD propertyID, VARTYPE vt,
                                  const std::u16string& description, DWORD rights);
    virtual HRESULT AddProperty(const std::u16string& name, DWORD propertyID, VARTYPE vt,
                                const std::u16string& description);
    bool FindPropertyByID(DWORD propertyID, const COPCPropertyDef** entry) const noexcept;
    bool FindPropertyByName(const std::u16string& name, const COPCPropertyDef** entry) const noexcept;
    // E_FAIL when the name is not in the table.
    virtual HRESULT FindPropertyIDByName(const std::u16string& name, DWORD* propertyID);
    // OPC_E_INVALID_PID when the ID is not in the table.
    virtual HRESULT GetPropertyName(DWORD propertyID, std::u16string& name);
    virtual HRESULT GetPropertyAccessRights(COPCLeafHandle* leaf, DWORD propertyID, DWORD* rights);
    // ID 2 ("Value") has the type of the item the property leaf's parent stands for.
    virtual HRESULT GetPropertyLeafTypeByID(COPCLeafHandle* leaf, DWORD propertyID, VARTYPE* vt);
    virtual HRESULT ReservedProperty() { return E_FAIL; }
    virtual HRESULT CountLeafProperties(COPCLeafHandle* leaf, DWORD* count);
    // S_OK: the leaf's item has the property; S_FALSE: it has not (a property leaf has none).
    virtual HRESULT IsLeafPropertyUnsupported(COPCLeafHandle* leaf, DWORD propertyID);

    // ---- Properties of an item reference ----
    // OPC_E_NS_NOMOREELEMENTS after the last; E_INVALIDARG for an `after` (other than 0) that
    // is not in the table.
    virtual HRESULT GetNextItemProperty(OPCNODEREF ref, DWORD after, DWORD* propertyID);
    virtual HRESULT GetItemPropertyAccessRights(OPCNODEREF ref, DWORD propertyID, DWORD* rights);
    virtual HRESULT GetItemPropertyDataType(OPCNODEREF ref, DWORD propertyID, VARTYPE* vt);
    virtual HRESULT GetItemPropertyDescription(OPCNODEREF ref, DWORD propertyID, std::u16string& description);
    virtual HRESULT GetItemPropertyScanRate(OPCNODEREF ref, DWORD propertyID, float* rate);
    // The values the namespace itself knows (1, 5, 6, 5000, 5001, 5003); OPC_E_INVALID_PID for
    // the others. The value is cleared before a new one is stored.
    virtual HRESULT GetItemPropertyValue(OPCNODEREF ref, DWORD propertyID, LCID locale, VARIANT* value);
    // S_OK: the item has the property; S_FALSE: it has not. The base knows 1-6, 5000-5003, 5008.
    virtual HRESULT IsItemPropertyUnsupported(OPCNODEREF ref, DWORD propertyID);
    // The property records of one item (shared by GetProperties and Browse): all its
    // properties, or the listed IDs. On failure the record is left empty.
    virtual HRESULT FillItemProperties(COPCLeafHandle* leaf, const std::u16string& itemID, BOOL all, BOOL values,
                                       DWORD count, const DWORD* ids, OPCITEMPROPERTIES* properties);

    // ---- Handles ----
    HRESULT NewBranchHandle(COPCBranchHandle* parent, OPCNODEREF parentRef, OPCNODEREF ref, COPCBranchHandle** handle);
    HRESULT NewItemBranchHandle(COPCBranchHandle* parent, OPCNODEREF parentRef, OPCNODEREF itemRef,
                                COPCBranchHandle** handle);
    HRESULT NewLeafHandle(COPCBranchHandle* parent, OPCNODEREF itemRef, COPCLeafHandle** leaf);
    HRESULT NewPropertyLeafHandle(COPCBranchHandle* parent, DWORD propertyID, COPCLeafHandle** leaf);

    // ---- Item-ID syntax ----
    virtual std::u16string GetValidFirstNameChars();
    virtual std::u16string GetValidNameChars();
    // The two sets above, asked once: a namespace's name rules do not change, and item IDs are
    // parsed on every resolve.
    std::u16string_view GetBranchFirstChars() { return NameChars().first.text; }
    std::u16string_view GetBranchNameChars() { return NameChars().rest.text; }
    std::u16string_view GetLeafFirstChars() { return NameChars().first.text; }
    std::u16string_view GetLeafNameChars() { return NameChars().rest.text; }
    virtual std::u16string GetSeparator() { return u"."; }
    std::u16string GetPartSeparator() { return GetSeparator(); }
    std::u16string GetLeafSeparator() { return GetSeparator(); }
    // 0 valid, 1 invalid.
    static int ValidateName(std::u16string_view name, std::u16string_view first, std::u16string_view rest);
    HRESULT SplitPart(std::u16string_view text, std::u16string_view prefix, std::u16string_view first,
                      std::u16string_view rest, std::u16string_view endMark, std::u16string& part,
                      std::u16string& remainder);
    // The same split into views of `text`.
    HRESULT SplitPartView(std::u16string_view text, std::u16string_view prefix, std::u16string_view first,
                          std::u16string_view rest, std::u16string_view endMark, std::u16string_view& part,
                          std::u16string_view& remainder);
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
    COPCItemPropertyTable m_properties;

private:
    // A set of name characters, with its ASCII part as a table.
    struct NameCharSet
    {
        std::u16string text;
        std::uint64_t ascii[2] = {};

        void Assign(std::u16string chars);
        bool Contains(char16_t c) const noexcept
        {
            return c < 128 ? (ascii[c >> 6] >> (c & 63) & 1) != 0 : text.find(c) != std::u16string::npos;
        }
    };
    struct NameCharSets
    {
        NameCharSet first;
        NameCharSet rest;
    };
    const NameCharSets& NameChars();
    // The kept set whose text `chars` is, or null for a set given from elsewhere.
    const NameCharSet* KeptNameCharSet(std::u16string_view chars) const noexcept;

    std::once_flag m_nameCharsOnce;
    std::atomic<bool> m_nameCharsKept{false};
    NameCharSets m_nameChars;

    HRESULT AppendHandle(DWORD* count, COPCBranchHandle*** path, COPCBranchHandle* handle);
    HRESULT CheckLeafProperty(COPCLeafHandle* leaf, DWORD propertyID);
    HRESULT CollectLeafProperties(COPCLeafHandle* leaf, std::vector<DWORD>& ids);
    HRESULT FindBranchHandleOrItem(COPCBranchHandle* parent, const std::u16string& name, COPCBranchHandle** handle);
};

// Owner-chain helpers (the server component's settings and runtime), in their own file.
HRESULT ReadNameSpaceOwnerSettings(IUnknown* owner, BOOL* namesCaseSensitive, DWORD* strictness);
HRESULT ReportItemChangeToRuntime(IUnknown* owner, DWORD kind, LPCWSTR itemID, const VARIANT* argument);
