// The item namespace as the server uses it: the namespace base bound to the tree of
// address-space nodes. It owns the root folder, hands out branch and item references over the
// nodes' child collections, registers named nodes (providers), and hides the whole address
// space before a full reload.
#pragma once

#include "RuntimeLIB/addressspace/OPCNameSpaceBase.h"
#include "RuntimeLIB/addressspace/OPCNode.h"

#include <map>

class CDataSource;

class COPCNameSpace : public COPCNameSpaceBase, public IOPCNameSpaceLoader
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCNameSpace)
    ZRL_INTERFACE_ENTRY(IOPCNameSpaceInternal)
    ZRL_INTERFACE_ENTRY(IOPCNameSpaceLoader)
    ZRL_END_INTERFACE_MAP()

    COPCNameSpace() = default;
    ~COPCNameSpace() override;

    // ---- IOPCNameSpaceInternal overrides ----
    HRESULT Initialize() override;
    HRESULT RefreshNameCase() override;
    HRESULT HideAllNodes() override;
    HRESULT HideAll() override;
    // An item handle's rights and types come from the element it stands on, found once per
    // handle, as GetItemRefAccessRights and GetItemRefDataType would find it (a namespace that
    // answers those otherwise overrides these too): a sample asks them every time.
    HRESULT GetLeafAccessRights(COPCLeafHandle* leaf, DWORD* rights) override;
    HRESULT GetLeafDataType(COPCLeafHandle* leaf, DWORD device, VARTYPE* vt) override;
    // An item of the own branches resolves without handles (see FindOwnLeafElement); anything
    // else as the base resolves it.
    HRESULT ResolveItemID(LPCWSTR itemID, LPWSTR* canonicalID, DWORD* propertyID) override;

    // ---- Reference hooks ----
    HRESULT FindChildBranchRef(OPCNODEREF ref, const std::u16string& name, OPCNODEREF* child) override;
    HRESULT FindChildItemRef(OPCNODEREF ref, const std::u16string& name, OPCNODEREF* child) override;
    HRESULT GetBranchRefName(OPCNODEREF ref, std::u16string& name) override;
    HRESULT GetBranchRefItemID(OPCNODEREF stopRef, OPCNODEREF ref, std::u16string& id) override;
    HRESULT GetBranchRefFlags(OPCNODEREF ref, DWORD* flags) override;
    HRESULT GetFirstChildBranchRef(OPCNODEREF ref, OPCNODEREF* child) override;
    HRESULT GetNextSiblingBranchRef(OPCNODEREF ref, OPCNODEREF* next) override;
    HRESULT ReleaseBranchRef(OPCNODEREF ref) override;
    HRESULT CopyBranchRef(OPCNODEREF ref, OPCNODEREF* copy) override;
    HRESULT GetBranchRefDefaultItem(OPCNODEREF ref, std::u16string& text) override;
    HRESULT GetItemRefName(OPCNODEREF ref, std::u16string& name) override;
    HRESULT GetItemRefItemID(OPCNODEREF stopRef, OPCNODEREF ref, std::u16string& id) override;
    HRESULT GetItemRefAccessRights(OPCNODEREF ref, DWORD* rights) override;
    HRESULT GetItemRefDataType(OPCNODEREF ref, DWORD device, VARTYPE* vt) override;
    HRESULT GetItemRefFlags(OPCNODEREF ref, DWORD mask, DWORD* flags) override;
    HRESULT GetItemRefScanRate(OPCNODEREF ref, float* rate) override;
    HRESULT GetFirstChildItemRef(OPCNODEREF ref, OPCNODEREF* child) override;
    HRESULT GetNextSiblingItemRef(OPCNODEREF ref, OPCNODEREF* next) override;
    HRESULT ReleaseItemRef(OPCNODEREF ref) override;
    HRESULT CopyItemRef(OPCNODEREF ref, OPCNODEREF* copy) override;
    HRESULT CreateItemNodeFor(DWORD count, COPCBranchHandle** path, COPCLeafHandle* leaf, IUnknown** itemNode) override;
    // The base's set-up, then the node takes simulation, conversion, manual value and range
    // from the leaf's data-item configuration, when the leaf has one.
    HRESULT InitializeItemNode(IUnknown* itemNode, IUnknown* owner, const std::u16string& accessPath,
                               const std::u16string& itemID, DWORD count, COPCBranchHandle** path, COPCLeafHandle* leaf,
                               bool* handlesTaken) override;
    HRESULT SplitBranchText(OPCNODEREF ref, const std::u16string& text, std::u16string& part,
                            std::u16string& rest) override;
    HRESULT SplitLeafText(OPCNODEREF ref, const std::u16string& text, std::u16string& part,
                          std::u16string& rest) override;
    HRESULT GetItemPropertyValue(OPCNODEREF ref, DWORD propertyID, LCID locale, VARIANT* value) override;
    HRESULT IsItemPropertyUnsupported(OPCNODEREF ref, DWORD propertyID) override;

    // ---- IOPCNameSpaceLoader ----
    HRESULT GetBranchElement(COPCBranchHandle* handle, IOPCBranchElement** element) override;
    HRESULT GetLeafElement(COPCLeafHandle* leaf, IOPCLeafElement** element) override;
    // Open the configuration database a second time (through the owner, the configuration
    // store) and run DBExchange on it with the incremental flag of this load.
    HRESULT LoadAddressSpace(LPCWSTR fileName) override;
    HRESULT LoadAddressSpaceFromDataLink(LPCWSTR fileName) override;
    HRESULT GetBranchRefElement(OPCNODEREF ref, IOPCBranchElement** element) override;
    HRESULT GetItemRefElement(OPCNODEREF ref, IOPCLeafElement** element) override;
    HRESULT GetRoot(IOPCRootFolder** root) override;
    HRESULT RegisterNamedNode(LPCWSTR name, IUnknown* node) override;
    HRESULT AttachProvider(IOPCBranchElement* branch, LPCWSTR name) override;
    HRESULT FindNamedNode(LPCWSTR name, IUnknown** node) override;
    HRESULT GetBranchElementByItemID(LPCWSTR itemID, IOPCBranchElement** element) override;
    HRESULT GetLeafElementByItemID(LPCWSTR itemID, IOPCLeafElement** element) override;
    HRESULT ReservedLoaderOperation(DWORD) override { return E_NOTIMPL; }
    HRESULT SetIncrementalLoad(DWORD incremental) override;

    HRESULT CreateRoot(IOPCRootFolder** root);
    DWORD GetIncrementalLoad() const;

    // The exchange step that reads the address-space tables and builds or updates the tree under
    // the root; the plug-in's namespace supplies it. Called by the load operations inside a load
    // of the configuration store (its lock held), with mode 0 and reserved 0.
    virtual HRESULT DBExchange(CDataSource& dataSource, DWORD mode, DWORD reserved, DWORD incremental);

private:
    // The element of an item handle without a reference of the caller's (the handle holds
    // one); null when the reference stands on none.
    IOPCLeafElement* HandleElement(COPCLeafHandle* leaf);
    HRESULT SplitText(OPCNODEREF ref, bool leaf, const std::u16string& text, std::u16string& part,
                      std::u16string& rest);
    // The element an item ID names (when `element` is given) and its item path (when `itemPath`
    // is), found over the own branches under one hold of the lock and without a reference per
    // level. S_FALSE where only the general walk answers: another kind of element, a provider, a
    // default item, an item's property, a part split only by the namespace's syntax, a node of
    // another owner, or no such item. It asks the branches what the general walk's hooks of this
    // class ask them: a namespace that answers those hooks otherwise does not use it.
    HRESULT FindOwnLeafElement(std::u16string_view itemID, IOPCLeafElement** element, std::u16string* itemPath);
    HRESULT ElementOfBranchRef(OPCNODEREF ref, IOPCBranchElement** element);
    HRESULT LoadFrom(LPCWSTR fileName, bool dataLink);

    zrl::ComPtr<IOPCRootFolder> m_root;
    std::map<std::u16string, zrl::ComPtr<IUnknown>> m_namedNodes;
    DWORD m_incremental = 0;
};

// Lets the runtime engine reach the namespace of a configuration store (its item-node creation
// and the ShowPropertyNodes setting), and counts item reads and writes. Idempotent; registered
// once at the program's start.
void RegisterNameSpaceRuntimeHooks() noexcept;
