// The address-space nodes: branches (devices, folders, the root) with ordered child
// collections, and leaves (data items) with their OPC item properties. Nodes are never deleted
// while the server runs; a node whose row goes away is hidden and stays in its parent's
// collections, so references into them stay valid.
//
// One process-wide re-entrant lock, the address-space lock, guards every node. Items hidden
// under that lock are reported to the runtime engine only after the thread has left it (see
// COPCItemChangeScope), so the address-space lock is never held while the runtime lock is taken.
#pragma once

#include "RuntimeLIB/addressspace/OPCNameSpaceInterfaces.h"
#include "RuntimeLIB/framework/OPCInstanceCount.h"
#include "platform/com/comptr.h"
#include "platform/com/interfaces.h"
#include "platform/com/object.h"
#include "platform/com/types.h"
#include "platform/service/sync.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class COPCNode;

// ---- The address-space lock ------------------------------------------------------------------

// Holds the address-space lock for the scope. When the thread leaves its outermost hold and no
// COPCItemChangeScope is open on it, the item changes queued meanwhile are delivered. A hold inside
// the thread's own takes nothing more and is not counted in the lock statistics: building the tree
// nests a dozen holds per node.
class COPCAddressSpaceLock
{
public:
    COPCAddressSpaceLock() ZRL_NO_THREAD_SAFETY_ANALYSIS;
    ~COPCAddressSpaceLock() { Unlock(); }
    COPCAddressSpaceLock(const COPCAddressSpaceLock&) = delete;
    COPCAddressSpaceLock& operator=(const COPCAddressSpaceLock&) = delete;

    // The held flag, not the analysis, knows whether the lock is still held.
    void Unlock() noexcept ZRL_NO_THREAD_SAFETY_ANALYSIS;
    // True when the calling thread holds the lock.
    static bool IsHeldByCurrentThread() noexcept;

private:
    std::optional<zrl::CriticalSectionLock> m_lock; // empty for a nested hold
    bool m_held = true;
};

// Collects the item changes that an operation queues and delivers them once the thread holds
// no address-space lock. Deliver answers the first failure of the runtime, else S_FALSE when
// the runtime knew one of the items not, else S_OK. When the thread still holds the lock (an
// outer caller), the changes stay queued for the outer scope or the outer lock release.
class COPCItemChangeScope
{
public:
    COPCItemChangeScope() noexcept;
    ~COPCItemChangeScope() { Deliver(); }
    COPCItemChangeScope(const COPCItemChangeScope&) = delete;
    COPCItemChangeScope& operator=(const COPCItemChangeScope&) = delete;

    HRESULT Deliver() noexcept;

private:
    bool m_open = true;
};

// Queues one item change of `nameSpace`; called under the address-space lock.
void QueueItemChange(IOPCNameSpaceInternal* nameSpace, DWORD kind, std::u16string itemID, const VARIANT* argument);

// ---- Node interfaces -------------------------------------------------------------------------

struct IOPCNodeObject : IUnknown
{
    ZRL_IID(0x0D318BF1, 0x773A, 0x11D3, 0xB0, 0x8D, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    // The node object itself; no reference is added.
    virtual HRESULT GetObject(COPCNode** node) = 0;
    virtual HRESULT OnNodeHook() = 0;

protected:
    ~IOPCNodeObject() = default;
};

struct IOPCNode : IUnknown
{
    ZRL_IID(0x3A3E7C91, 0x9116, 0x11D2, 0xB0, 0x69, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    virtual HRESULT GetItemPath(OPCNODEREF parentRef, OPCNODEREF stopRef, LPWSTR* path) = 0;
    virtual HRESULT GetName(LPWSTR* name) = 0;
    virtual HRESULT GetParent(IOPCBranchElement** parent) = 0;
    virtual HRESULT SetName(LPCWSTR name) = 0;
    // Kept without a reference.
    virtual HRESULT SetParent(IOPCBranchElement* parent) = 0;
    virtual HRESULT GetID(LONG* id) = 0;
    virtual HRESULT SetTableName(LPCWSTR name) = 0;
    virtual HRESULT GetTableName(LPWSTR* name) = 0;
    virtual HRESULT GetFullItemPath(OPCNODEREF parentRef, LPWSTR* path) = 0;
    virtual HRESULT GetOwner(IOPCNameSpaceLoader** owner) = 0;
    // Kept without a reference.
    virtual HRESULT SetOwner(IOPCNameSpaceLoader* owner) = 0;

protected:
    ~IOPCNode() = default;
};

struct IOPCBranchElement : IUnknown
{
    ZRL_IID(0xC29DA050, 0x935E, 0x11D2, 0xB0, 0x6A, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    virtual HRESULT AddBranchRef(OPCNODEREF parentRef, IOPCBranchElement* child, OPCNODEREF* ref) = 0;
    virtual HRESULT AddBranch(IOPCBranchElement* child) = 0;
    virtual HRESULT AddLeafRef(OPCNODEREF parentRef, IOPCLeafElement* child, OPCNODEREF* ref) = 0;
    virtual HRESULT AddLeaf(IOPCLeafElement* child) = 0;
    virtual HRESULT CreateItemNodeFor(DWORD count, COPCBranchHandle** path, COPCLeafHandle* leaf, DWORD index,
                                      IUnknown** itemNode) = 0;
    virtual HRESULT FindBranch(OPCNODEREF parentRef, LPCWSTR name, OPCNODEREF* ref) = 0;
    virtual HRESULT FindLeaf(OPCNODEREF parentRef, LPCWSTR name, OPCNODEREF* ref) = 0;
    virtual HRESULT FirstBranch(OPCNODEREF parentRef, OPCNODEREF* ref) = 0;
    virtual HRESULT FirstLeaf(OPCNODEREF parentRef, OPCNODEREF* ref) = 0;
    virtual HRESULT GetBranch(LPCWSTR name, IOPCBranchElement** child) = 0;
    virtual HRESULT GetLeaf(LPCWSTR name, IOPCLeafElement** child) = 0;
    virtual HRESULT GetBranchSuffix(LPWSTR* text) = 0;
    virtual HRESULT GetBranchPrefix(LPWSTR* text) = 0;
    virtual HRESULT GetProvider(IOPCBranchElement** provider) = 0;
    virtual HRESULT GetBrowseFlags(DWORD* flags) = 0;
    virtual HRESULT GetLeafSuffix(LPWSTR* text) = 0;
    virtual HRESULT GetLeafPrefix(LPWSTR* text) = 0;
    virtual HRESULT GetSeparator(LPWSTR* text) = 0;
    virtual HRESULT IsRoot() = 0;
    virtual HRESULT RemoveAllChildren() = 0;
    virtual HRESULT ReservedBranchOperation1(DWORD argument) = 0;
    virtual HRESULT ReservedBranchOperation2(DWORD argument) = 0;
    virtual HRESULT SetProvider(IOPCBranchElement* provider) = 0;
    virtual HRESULT GetBranchSeparator(LPWSTR* text) = 0;
    virtual HRESULT GetLeafSeparator(LPWSTR* text) = 0;
    virtual HRESULT GetProviderText(LPWSTR* text) = 0;
    virtual HRESULT ReadCaseSetting() = 0;
    virtual HRESULT Remove(BOOL recursive, BOOL hideSelf) = 0;
    virtual HRESULT NotifyRemoved() = 0;
    virtual HRESULT NotifySubtree(const VARIANT* argument) = 0;

protected:
    ~IOPCBranchElement() = default;
};

struct IOPCLeafElement : IUnknown
{
    ZRL_IID(0xC29DA051, 0x935E, 0x11D2, 0xB0, 0x6A, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    virtual HRESULT CreateItemNode(DWORD count, COPCBranchHandle** path, IUnknown** itemNode) = 0;
    virtual HRESULT GetAccessRights(DWORD* rights) = 0;
    virtual HRESULT GetDataType(DWORD device, VARTYPE* vt) = 0;
    virtual HRESULT GetCloseLabel(LPWSTR* text) = 0;
    virtual HRESULT GetDescription(LPWSTR* text) = 0;
    virtual HRESULT GetEUUnits(LPWSTR* text) = 0;
    virtual HRESULT GetHighEU(double* value) = 0;
    virtual HRESULT GetLowEU(double* value) = 0;
    virtual HRESULT GetHighIR(double* value) = 0;
    virtual HRESULT GetLowIR(double* value) = 0;
    virtual HRESULT GetOpenLabel(LPWSTR* text) = 0;
    virtual HRESULT GetDefDisplay(LPWSTR* text) = 0;
    virtual HRESULT GetFgColor(DWORD* value) = 0;
    virtual HRESULT GetBkColor(DWORD* value) = 0;
    virtual HRESULT GetBlink(DWORD* value) = 0;
    virtual HRESULT GetBMPFile(LPWSTR* text) = 0;
    virtual HRESULT GetSoundFile(LPWSTR* text) = 0;
    virtual HRESULT GetHTMLFile(LPWSTR* text) = 0;
    virtual HRESULT GetAVIFile(LPWSTR* text) = 0;
    virtual HRESULT GetBrowseFlags(DWORD* flags) = 0;
    virtual HRESULT GetTimeZone(LONG* bias) = 0;
    virtual HRESULT SetDataType(DWORD device, VARTYPE vt) = 0;
    virtual HRESULT SetAccessRights(DWORD rights) = 0;
    virtual HRESULT GetScanRate(float* rate) = 0;
    virtual HRESULT GetItemFlags(DWORD ignored, DWORD* flags) = 0;
    virtual HRESULT IsPropertySupported(DWORD propertyID) = 0;
    virtual HRESULT GetPropertyValue(DWORD propertyID, LCID locale, VARIANT* value) = 0;
    virtual HRESULT Remove(BOOL recursive, BOOL hideSelf) = 0;
    virtual HRESULT NotifyRemoved() = 0;
    virtual HRESULT NotifySubtree(const VARIANT* argument) = 0;

protected:
    ~IOPCLeafElement() = default;
};

struct IOPCFolder : IUnknown
{
    ZRL_IID(0xB922DB81, 0xD872, 0x11D2, 0xB0, 0x76, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    virtual HRESULT GetText(LPWSTR* text) = 0;
    virtual HRESULT GetSimulateFlag(DWORD* flag) = 0;
    virtual HRESULT IsSimulated() = 0;

protected:
    ~IOPCFolder() = default;
};

struct IOPCRootFolder : IUnknown
{
    ZRL_IID(0xAE1B5461, 0x936B, 0x11D2, 0xB0, 0x6A, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    virtual HRESULT HideAllChildren() = 0;

protected:
    ~IOPCRootFolder() = default;
};

// ---- Node classes ----------------------------------------------------------------------------

class COPCNode : public zrl::ComObjectRoot, public IOPCNodeObject, public IOPCNode
{
public:
    COPCNode() noexcept;
    ~COPCNode() override;

    // IOPCNodeObject
    HRESULT GetObject(COPCNode** node) override;
    HRESULT OnNodeHook() override { return S_OK; }

    // IOPCNode
    HRESULT GetItemPath(OPCNODEREF parentRef, OPCNODEREF stopRef, LPWSTR* path) override;
    HRESULT GetName(LPWSTR* name) override;
    HRESULT GetParent(IOPCBranchElement** parent) override;
    HRESULT SetName(LPCWSTR name) override;
    HRESULT SetParent(IOPCBranchElement* parent) override;
    HRESULT GetID(LONG* id) override;
    HRESULT SetTableName(LPCWSTR name) override;
    HRESULT GetTableName(LPWSTR* name) override;
    HRESULT GetFullItemPath(OPCNODEREF parentRef, LPWSTR* path) override;
    HRESULT GetOwner(IOPCNameSpaceLoader** owner) override;
    HRESULT SetOwner(IOPCNameSpaceLoader* owner) override;

    bool IsHidden() const noexcept { return m_hidden.load(std::memory_order_acquire) != 0; }
    void SetID(LONG id);
    std::u16string GetNameText() const;
    // Appends the name as BuildItemPath writes it, which it does only for a node of `owner`;
    // false, and nothing appended, for a node of another owner or none.
    bool AppendNameIfOwnedBy(const IOPCNameSpaceLoader* owner, std::u16string& path) const;

    static LONG GetInstanceCount() noexcept { return COPCInstanceCount<kCountNode>::Live(); }
    static LONG GetTotalInstanceCount() noexcept { return COPCInstanceCount<kCountNode>::Total(); }

    // The node object behind an element, or null.
    static COPCNode* FromUnknown(IUnknown* element) noexcept;

protected:
    // Sets the hidden flag; true when it changed.
    bool Hide() noexcept;
    // Clears the cached browse flags of every branch from the parent up to the root.
    void InvalidateParentFlags();
    // The item ID relative to stopRef, with the parent's syntax strings (leaf or branch).
    HRESULT BuildItemPath(OPCNODEREF parentRef, OPCNODEREF stopRef, bool leaf, std::u16string& path);

    IOPCNameSpaceLoader* m_owner = nullptr;
    // Shared by the nodes of one table, which a load names one after the other.
    std::shared_ptr<const std::u16string> m_tableName;
    IOPCBranchElement* m_parent = nullptr;
    std::u16string m_name;
    LONG m_id = -1;
    std::atomic<LONG> m_hidden{0};

private:
    COPCInstanceCount<kCountNode> m_instanceCount;
};

class COPCBranch : public COPCNode, public IOPCBranchElement
{
public:
    // Transparent, so that a name is looked up from a view of the item ID without a copy.
    using BranchMap = std::multimap<std::u16string, zrl::ComPtr<IOPCBranchElement>, std::less<>>;
    using LeafMap = std::multimap<std::u16string, zrl::ComPtr<IOPCLeafElement>, std::less<>>;
    using BranchPosition = BranchMap::iterator;
    using LeafPosition = LeafMap::iterator;

    ZRL_BEGIN_INTERFACE_MAP(COPCBranch)
    ZRL_INTERFACE_ENTRY(IOPCNodeObject)
    ZRL_INTERFACE_ENTRY(IOPCNode)
    ZRL_INTERFACE_ENTRY(IOPCBranchElement)
    ZRL_END_INTERFACE_MAP()

    COPCBranch() noexcept;
    ~COPCBranch() override;

    // Own virtual operations (all called under the address-space lock).
    virtual void NextVisibleBranch(BranchPosition& position);
    virtual BranchPosition FirstVisibleBranch();
    virtual HRESULT FindBranchPosition(std::u16string_view name, BranchPosition* position);
    virtual HRESULT FindLeafPosition(std::u16string_view name, LeafPosition* position);
    virtual void NextVisibleLeaf(LeafPosition& position);
    virtual LeafPosition FirstVisibleLeaf();
    virtual HRESULT OnEnumerateBranches() { return S_OK; }
    virtual HRESULT OnEnumerateLeaves() { return S_OK; }
    virtual BOOL AreBranchNamesCaseSensitive() { return m_branchCase; }
    virtual BOOL AreLeafNamesCaseSensitive() { return m_leafCase; }
    virtual std::u16string NormalizeName(std::u16string_view name);

    BranchPosition GetChildrenEnd() { return m_branches.end(); }
    LeafPosition GetChildrenEnd2() { return m_leaves.end(); }
    BranchPosition InsertChild(std::u16string name, IOPCBranchElement* child);
    LeafPosition InsertChild2(std::u16string name, IOPCLeafElement* child);
    BranchMap& GetBranchChildren() noexcept { return m_branches; }
    LeafMap& GetLeafChildren() noexcept { return m_leaves; }
    zrl::ComPtr<IOPCBranchElement> GetProviderPointer() const;
    // Clears the cached browse flags here and in every branch above.
    void InvalidateBrowseFlags();

    // The item-ID syntax around a child's name: the separator before it, the prefix and suffix
    // around it. Read from the separator, prefix and suffix getters once and kept with the
    // branch (resolves parse through it at every level), so the views live as long as the
    // branch; a getter's failure is answered and nothing is kept.
    struct ChildSyntax
    {
        std::u16string_view separator;
        std::u16string_view prefix;
        std::u16string_view suffix;
    };
    HRESULT GetChildSyntax(bool leaf, ChildSyntax& syntax);

    // IOPCBranchElement
    HRESULT AddBranchRef(OPCNODEREF parentRef, IOPCBranchElement* child, OPCNODEREF* ref) override;
    HRESULT AddBranch(IOPCBranchElement* child) override;
    HRESULT AddLeafRef(OPCNODEREF parentRef, IOPCLeafElement* child, OPCNODEREF* ref) override;
    HRESULT AddLeaf(IOPCLeafElement* child) override;
    HRESULT CreateItemNodeFor(DWORD, COPCBranchHandle**, COPCLeafHandle*, DWORD, IUnknown**) override
    {
        return E_NOTIMPL;
    }
    HRESULT FindBranch(OPCNODEREF parentRef, LPCWSTR name, OPCNODEREF* ref) override;
    HRESULT FindLeaf(OPCNODEREF parentRef, LPCWSTR name, OPCNODEREF* ref) override;
    HRESULT FirstBranch(OPCNODEREF parentRef, OPCNODEREF* ref) override;
    HRESULT FirstLeaf(OPCNODEREF parentRef, OPCNODEREF* ref) override;
    HRESULT GetBranch(LPCWSTR name, IOPCBranchElement** child) override;
    HRESULT GetLeaf(LPCWSTR name, IOPCLeafElement** child) override;
    HRESULT GetBranchSuffix(LPWSTR* text) override;
    HRESULT GetBranchPrefix(LPWSTR* text) override;
    HRESULT GetProvider(IOPCBranchElement** provider) override;
    HRESULT GetBrowseFlags(DWORD* flags) override;
    HRESULT GetLeafSuffix(LPWSTR* text) override;
    HRESULT GetLeafPrefix(LPWSTR* text) override;
    HRESULT GetSeparator(LPWSTR* text) override;
    HRESULT IsRoot() override { return S_FALSE; }
    HRESULT RemoveAllChildren() override;
    HRESULT ReservedBranchOperation1(DWORD) override { return E_NOTIMPL; }
    HRESULT ReservedBranchOperation2(DWORD) override { return E_NOTIMPL; }
    HRESULT SetProvider(IOPCBranchElement* provider) override;
    HRESULT GetBranchSeparator(LPWSTR* text) override { return GetSeparator(text); }
    HRESULT GetLeafSeparator(LPWSTR* text) override { return GetSeparator(text); }
    HRESULT GetProviderText(LPWSTR* text) override;
    HRESULT ReadCaseSetting() override;
    HRESULT Remove(BOOL recursive, BOOL hideSelf) override;
    HRESULT NotifyRemoved() override;
    HRESULT NotifySubtree(const VARIANT* argument) override;

    // IOPCNode
    HRESULT GetItemPath(OPCNODEREF parentRef, OPCNODEREF stopRef, LPWSTR* path) override;
    HRESULT SetOwner(IOPCNameSpaceLoader* owner) override;

    static LONG GetInstanceCount() noexcept { return COPCInstanceCount<kCountBranch>::Live(); }
    static LONG GetTotalInstanceCount() noexcept { return COPCInstanceCount<kCountBranch>::Total(); }

    // The hiding walks, under the lock; item changes are queued.
    HRESULT RemoveLocked(BOOL recursive, BOOL hideSelf);
    HRESULT NotifyRemovedLocked();

protected:
    friend class COPCNode; // clears the flag caches up the parent chain

    // Makes a reference on a child position (own collection), settling into the provider at
    // the end.
    HRESULT MakeBranchRef(OPCNODEREF parentRef, BranchPosition position, OPCNODEREF* ref);
    HRESULT MakeLeafRef(OPCNODEREF parentRef, LeafPosition position, OPCNODEREF* ref);
    HRESULT AttachChild(IUnknown* child, bool leaf, BranchPosition* branchPos, LeafPosition* leafPos);

    zrl::ComPtr<IOPCBranchElement> m_provider;
    BranchMap m_branches;
    LeafMap m_leaves;
    DWORD m_browseFlags = 0;
    // Children attached since the flags were gathered, folded in at the next request: a folder
    // filled while it is browsed is not walked again after each attach.
    std::vector<IOPCLeafElement*> m_newLeaves;
    std::vector<IOPCBranchElement*> m_newBranches;
    BOOL m_branchCase = TRUE;
    BOOL m_leafCase = TRUE;

private:
    // A child can only add flags: gathered flags here and above are kept, the child noted.
    void NoteNewChild(IOPCLeafElement* leaf, IOPCBranchElement* branch);

    struct SyntaxTexts;
    static const SyntaxTexts& DefaultSyntax();
    // Set once; the shared default for a branch whose getters answer the default texts.
    std::atomic<const SyntaxTexts*> m_syntax{nullptr};

    COPCInstanceCount<kCountBranch> m_instanceCount;
};

class COPCFolder : public COPCBranch, public IOPCFolder
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCFolder)
    ZRL_INTERFACE_ENTRY(IOPCNodeObject)
    ZRL_INTERFACE_ENTRY(IOPCFolder)
    ZRL_INTERFACE_ENTRY_CHAIN(COPCBranch)
    ZRL_END_INTERFACE_MAP()

    HRESULT GetText(LPWSTR* text) override;
    HRESULT GetSimulateFlag(DWORD* flag) override;
    HRESULT IsSimulated() override;

    void SetSimulateFlag(DWORD flag);
    void SetText(std::u16string text);
    // Name, ID and simulate flag of a folder row.
    void SetFromRecord(const char* name, LONG sequence, SHORT simulate);

protected:
    DWORD m_simulate = 0;
    std::u16string m_text;
};

class COPCRootFolder : public COPCFolder, public IOPCRootFolder
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCRootFolder)
    ZRL_INTERFACE_ENTRY(IOPCNodeObject)
    ZRL_INTERFACE_ENTRY(IOPCRootFolder)
    ZRL_INTERFACE_ENTRY_CHAIN(COPCFolder)
    ZRL_END_INTERFACE_MAP()

    HRESULT GetItemPath(OPCNODEREF parentRef, OPCNODEREF stopRef, LPWSTR* path) override;
    HRESULT GetSeparator(LPWSTR* text) override;
    HRESULT IsRoot() override { return S_OK; }
    HRESULT HideAllChildren() override;
};

HRESULT CreateRootFolder(IUnknown* outer, REFIID riid, void** ppv);

class COPCTag : public COPCNode, public IOPCLeafElement
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCTag)
    ZRL_INTERFACE_ENTRY(IOPCNodeObject)
    ZRL_INTERFACE_ENTRY(IOPCNode)
    ZRL_INTERFACE_ENTRY(IOPCLeafElement)
    ZRL_END_INTERFACE_MAP()

    COPCTag() noexcept;
    ~COPCTag() override;

    // Own virtual operations.
    virtual DWORD GetObjectAccessRights();
    virtual VARTYPE GetCanonicalDataType();
    virtual void SetCanonicalDataType(VARTYPE vt);
    virtual VARTYPE GetDeviceDataType();
    virtual void SetDeviceDataType(VARTYPE vt);
    // The leaf's own item ID (the names from below the root, with the parents' separators).
    virtual HRESULT ComposeItemID(std::u16string& itemID);

    // IOPCLeafElement
    HRESULT CreateItemNode(DWORD, COPCBranchHandle**, IUnknown**) override { return E_NOTIMPL; }
    HRESULT GetAccessRights(DWORD* rights) override;
    HRESULT GetDataType(DWORD device, VARTYPE* vt) override;
    HRESULT GetCloseLabel(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT GetDescription(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT GetEUUnits(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT GetHighEU(double*) override { return E_NOTIMPL; }
    HRESULT GetLowEU(double*) override { return E_NOTIMPL; }
    HRESULT GetHighIR(double*) override { return E_NOTIMPL; }
    HRESULT GetLowIR(double*) override { return E_NOTIMPL; }
    HRESULT GetOpenLabel(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT GetDefDisplay(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT GetFgColor(DWORD*) override { return E_NOTIMPL; }
    HRESULT GetBkColor(DWORD*) override { return E_NOTIMPL; }
    HRESULT GetBlink(DWORD*) override { return E_NOTIMPL; }
    HRESULT GetBMPFile(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT GetSoundFile(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT GetHTMLFile(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT GetAVIFile(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT GetBrowseFlags(DWORD* flags) override;
    HRESULT GetTimeZone(LONG*) override { return E_NOTIMPL; }
    HRESULT SetDataType(DWORD device, VARTYPE vt) override;
    HRESULT SetAccessRights(DWORD rights) override;
    HRESULT GetScanRate(float* rate) override;
    HRESULT GetItemFlags(DWORD ignored, DWORD* flags) override;
    HRESULT IsPropertySupported(DWORD) override { return S_FALSE; }
    HRESULT GetPropertyValue(DWORD, LCID, VARIANT*) override { return OPC_E_INVALID_PID; }
    HRESULT Remove(BOOL recursive, BOOL hideSelf) override;
    HRESULT NotifyRemoved() override;
    HRESULT NotifySubtree(const VARIANT* argument) override;

    // IOPCNode
    HRESULT GetItemPath(OPCNODEREF parentRef, OPCNODEREF stopRef, LPWSTR* path) override;

    // Hides the leaf and queues its removal; under the lock.
    HRESULT RemoveLocked();
    // Queues a change of this leaf for the runtime (the canonical item ID); under the lock.
    HRESULT QueueChange(DWORD kind, const VARIANT* argument);

protected:
    // Written under the address-space lock; single words, so every read of an item's sample
    // can take them without it.
    std::atomic<DWORD> m_accessRights{3};
    std::atomic<VARTYPE> m_canonicalType{VT_R8};
    std::atomic<VARTYPE> m_deviceType{VT_R8};
};

class COPCDataTag : public COPCTag
{
public:
    COPCDataTag() noexcept;
    ~COPCDataTag() override;

    // Own getters (copies under the lock).
    std::u16string GetAVIFileText();
    DWORD GetBkColorValue();
    DWORD GetBlinkValue();

    HRESULT GetCloseLabel(LPWSTR* text) override;
    HRESULT GetDescription(LPWSTR* text) override;
    HRESULT GetEUUnits(LPWSTR* text) override;
    HRESULT GetHighEU(double* value) override { return GetPropertyUnsupported(value); }
    HRESULT GetLowEU(double* value) override { return GetPropertyUnsupported(value); }
    HRESULT GetHighIR(double* value) override { return GetPropertyUnsupported(value); }
    HRESULT GetLowIR(double* value) override { return GetPropertyUnsupported(value); }
    HRESULT GetOpenLabel(LPWSTR* text) override;
    HRESULT GetDefDisplay(LPWSTR* text) override;
    HRESULT GetFgColor(DWORD* value) override;
    HRESULT GetBkColor(DWORD* value) override;
    HRESULT GetBlink(DWORD* value) override;
    HRESULT GetBMPFile(LPWSTR* text) override;
    HRESULT GetSoundFile(LPWSTR* text) override;
    HRESULT GetHTMLFile(LPWSTR* text) override;
    HRESULT GetAVIFile(LPWSTR* text) override;
    HRESULT GetTimeZone(LONG* bias) override;
    HRESULT IsPropertySupported(DWORD propertyID) override;
    HRESULT GetPropertyValue(DWORD propertyID, LCID locale, VARIANT* value) override;

    HRESULT GetPropertyUnsupported(double*) { return E_FAIL; }

    // The fill side (row loaders).
    struct Properties
    {
        std::u16string euUnits, description, closeLabel, openLabel;
        LONG timeZone = 0;
        std::u16string defDisplay;
        DWORD fgColor = 0xFFFFFF, bkColor = 0, blink = 0;
        std::u16string bmpFile, soundFile, htmlFile, aviFile;
    };
    void SetProperties(const Properties& properties);

    static LONG GetInstanceCount() noexcept { return COPCInstanceCount<kCountDataTag>::Live(); }
    static LONG GetTotalInstanceCount() noexcept { return COPCInstanceCount<kCountDataTag>::Total(); }

protected:
    // The texts are kept only when one of them is set: most items have none, and nine empty
    // strings in every item cost more than the rest of the item's properties together.
    struct Texts
    {
        std::u16string euUnits, description, closeLabel, openLabel, defDisplay, bmpFile, soundFile, htmlFile, aviFile;
    };
    HRESULT CopyText(std::u16string Texts::*member, LPWSTR* text);
    // Takes the properties over, keeping the item's time zone; the caller holds the
    // address-space lock.
    void StoreProperties(Properties&& properties);

    std::unique_ptr<const Texts> m_texts;
    LONG m_timeZone = 0;
    DWORD m_fgColor = 0xFFFFFF, m_bkColor = 0, m_blink = 0;

private:
    COPCInstanceCount<kCountDataTag> m_instanceCount;
};

// Clears the VARIANT; when that fails it becomes VT_ERROR holding the failure.
void ClearVariant(VARIANT* value) noexcept;

// Upper case for name comparison without regard to case.
std::u16string UpperCaseName(std::u16string_view name);

// Takes over a task-allocated text (null is empty) and frees it.
std::u16string TakeCoTaskText(LPWSTR text);

// A task-allocated copy of the text for an [out] string; E_INVALIDARG for a null out-pointer.
HRESULT OutText(std::u16string_view text, LPWSTR* out);

// The interface I of an object, or null.
template <class I>
zrl::ComPtr<I> QueryInterfaceAs(IUnknown* unknown)
{
    zrl::ComPtr<I> result;
    if (unknown != nullptr)
        unknown->QueryInterface(I::kIID, result.ReleaseAndGetVoidAddress());
    return result;
}

// True for a child element that is not hidden (and answers its flags).
template <class Element>
bool IsVisibleElement(Element* element)
{
    DWORD flags = 0;
    return SUCCEEDED(element->GetBrowseFlags(&flags)) && (flags & kBrowseNodeHidden) == 0;
}
