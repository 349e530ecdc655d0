#include "RuntimeLIB/addressspace/OPCNode.h"

#include "RuntimeLIB/addressspace/OPCNameSpaceRefs.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/alloc.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"

#include <atomic>
#include <chrono>
#include <cwctype>
#include <utility>
#include <vector>

namespace {

CRITICAL_SECTION g_addressSpaceLock;
thread_local int t_lockDepth = 0;
thread_local int t_scopeDepth = 0;

struct PendingChange
{
    zrl::ComPtr<IOPCNameSpaceInternal> nameSpace;
    DWORD kind = 0;
    std::u16string itemID;
    VARIANT argument{};
    bool hasArgument = false;
};
thread_local std::vector<PendingChange> t_pending;

// Delivers with no lock held; the runtime holding no live node of an item is S_FALSE.
HRESULT DeliverChanges(std::vector<PendingChange> changes) noexcept
{
    HRESULT combined = S_OK;
    for (PendingChange& change : changes) {
        HRESULT hr = change.nameSpace->ReportItemChange(
            change.kind, change.itemID.c_str(), change.hasArgument ? &change.argument : nullptr);
        if (hr == E_INVALIDARG || hr == E_FAIL)
            hr = S_FALSE;
        if (FAILED(hr) && SUCCEEDED(combined))
            combined = hr;
        else if (hr == S_FALSE && combined == S_OK)
            combined = S_FALSE;
        if (change.hasArgument)
            VariantClear(&change.argument);
    }
    return combined;
}

HRESULT OutText(std::u16string_view text, LPWSTR* out)
{
    if (out == nullptr)
        return E_INVALIDARG;
    return WStringToCoTaskMem(text, out);
}

// Every data tag takes the bias when it is made, a hundred thousand of them in one load;
// asking the system (a stat of the zone file) once a second is often enough.
LONG MachineTimeZoneBias()
{
    using Clock = std::chrono::steady_clock;
    static std::atomic<LONG> cachedBias{0};
    static std::atomic<Clock::rep> cachedAt{0}; // 0: never asked
    const Clock::rep now = Clock::now().time_since_epoch().count();
    const Clock::rep at = cachedAt.load(std::memory_order_acquire);
    if (at != 0 && now - at < std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count())
        return cachedBias.load(std::memory_order_relaxed);
    LONG bias = 0;
    if (!GetTimeZoneBias(&bias))
        bias = 0;
    cachedBias.store(bias, std::memory_order_relaxed);
    cachedAt.store(now != 0 ? now : 1, std::memory_order_release);
    return bias;
}

} // namespace

// ---- Lock and item changes -------------------------------------------------------------------

CRITICAL_SECTION& GetAddressSpaceCriticalSection() noexcept
{
    return g_addressSpaceLock;
}

COPCAddressSpaceLock::COPCAddressSpaceLock() : m_lock(g_addressSpaceLock, zrl::kLockCountersSecond)
{
    ++t_lockDepth;
}

void COPCAddressSpaceLock::Unlock() noexcept
{
    if (!m_held)
        return;
    m_held = false;
    --t_lockDepth;
    m_lock.Unlock();
    if (t_lockDepth == 0 && t_scopeDepth == 0 && !t_pending.empty())
        DeliverChanges(std::exchange(t_pending, {}));
}

bool COPCAddressSpaceLock::IsHeldByCurrentThread() noexcept
{
    return t_lockDepth > 0;
}

COPCItemChangeScope::COPCItemChangeScope() noexcept
{
    ++t_scopeDepth;
}

HRESULT COPCItemChangeScope::Deliver() noexcept
{
    if (!m_open)
        return S_OK;
    m_open = false;
    --t_scopeDepth;
    if (t_scopeDepth != 0 || t_lockDepth != 0 || t_pending.empty())
        return S_OK;
    return DeliverChanges(std::exchange(t_pending, {}));
}

void QueueItemChange(IOPCNameSpaceInternal* nameSpace, DWORD kind, std::u16string itemID,
                     const VARIANT* argument)
{
    PendingChange change;
    change.nameSpace = nameSpace;
    change.kind = kind;
    change.itemID = std::move(itemID);
    VariantInit(&change.argument);
    if (argument != nullptr) {
        change.hasArgument = true;
        if (FAILED(VariantCopy(&change.argument, argument)))
            change.hasArgument = false;
    }
    t_pending.push_back(std::move(change));
}

void ClearVariant(VARIANT* value) noexcept
{
    if (value == nullptr)
        return;
    const HRESULT hr = VariantClear(value);
    if (FAILED(hr)) {
        value->vt = VT_ERROR;
        value->scode = hr;
    }
}

std::u16string TakeCoTaskText(LPWSTR text)
{
    return text == nullptr ? std::u16string() : CoTaskMemToWString(text);
}

std::u16string UpperCaseName(std::u16string_view name)
{
    std::u16string upper(name);
    for (char16_t& c : upper) {
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
        else if (c >= 0x80 && (c < 0xD800 || c > 0xDFFF))
            c = static_cast<char16_t>(std::towupper(static_cast<wint_t>(c)));
    }
    return upper;
}

// ---- COPCNode --------------------------------------------------------------------------------

COPCNode::COPCNode() noexcept = default;

COPCNode::~COPCNode() = default;

COPCNode* COPCNode::FromUnknown(IUnknown* element) noexcept
{
    zrl::ComPtr<IOPCNodeObject> object = QueryInterfaceAs<IOPCNodeObject>(element);
    COPCNode* node = nullptr;
    if (object)
        object->GetObject(&node);
    return node;
}

HRESULT COPCNode::GetObject(COPCNode** node)
{
    if (node == nullptr)
        return E_INVALIDARG;
    *node = this;
    return S_OK;
}

HRESULT COPCNode::GetItemPath(OPCNODEREF, OPCNODEREF, LPWSTR* path)
{
    if (path != nullptr)
        *path = nullptr;
    return E_FAIL;
}

HRESULT COPCNode::GetName(LPWSTR* name)
{
    COPCAddressSpaceLock lock;
    return OutText(m_name, name);
}

std::u16string COPCNode::GetNameText() const
{
    COPCAddressSpaceLock lock;
    return m_name;
}

HRESULT COPCNode::GetParent(IOPCBranchElement** parent)
{
    if (parent == nullptr)
        return E_INVALIDARG;
    COPCAddressSpaceLock lock;
    *parent = m_parent;
    if (m_parent != nullptr)
        m_parent->AddRef();
    return S_OK;
}

HRESULT COPCNode::SetName(LPCWSTR name)
{
    COPCAddressSpaceLock lock;
    m_name = name == nullptr ? u"" : name;
    return S_OK;
}

HRESULT COPCNode::SetParent(IOPCBranchElement* parent)
{
    COPCAddressSpaceLock lock;
    m_parent = parent;
    return S_OK;
}

HRESULT COPCNode::GetID(LONG* id)
{
    if (id == nullptr)
        return E_INVALIDARG;
    COPCAddressSpaceLock lock;
    *id = m_id;
    return S_OK;
}

void COPCNode::SetID(LONG id)
{
    COPCAddressSpaceLock lock;
    m_id = id;
}

HRESULT COPCNode::SetTableName(LPCWSTR name)
{
    COPCAddressSpaceLock lock;
    m_tableName = name == nullptr ? u"" : name;
    return S_OK;
}

HRESULT COPCNode::GetTableName(LPWSTR* name)
{
    COPCAddressSpaceLock lock;
    return OutText(m_tableName, name);
}

HRESULT COPCNode::GetFullItemPath(OPCNODEREF parentRef, LPWSTR* path)
{
    return GetItemPath(parentRef, 0, path);
}

HRESULT COPCNode::GetOwner(IOPCNameSpaceLoader** owner)
{
    if (owner == nullptr)
        return E_INVALIDARG;
    COPCAddressSpaceLock lock;
    *owner = m_owner;
    if (m_owner != nullptr)
        m_owner->AddRef();
    return S_OK;
}

HRESULT COPCNode::SetOwner(IOPCNameSpaceLoader* owner)
{
    COPCAddressSpaceLock lock;
    m_owner = owner;
    return S_OK;
}

bool COPCNode::Hide() noexcept
{
    LONG expected = 0;
    return m_hidden.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
}

void COPCNode::InvalidateParentFlags()
{
    COPCAddressSpaceLock lock;
    IOPCBranchElement* parent = m_parent;
    while (parent != nullptr) {
        auto* branch = dynamic_cast<COPCBranch*>(FromUnknown(parent));
        if (branch == nullptr)
            break;
        branch->m_browseFlags = 0;
        parent = branch->m_parent;
    }
}

HRESULT COPCNode::BuildItemPath(OPCNODEREF parentRef, OPCNODEREF stopRef, bool leaf, std::u16string& path)
{
    COPCAddressSpaceLock lock;
    if (m_owner == nullptr)
        return E_FAIL;
    zrl::ComPtr<IOPCBranchElement> parent;
    HRESULT hr = m_owner->GetBranchRefElement(parentRef, &parent);
    if (FAILED(hr))
        return hr;
    if (!parent)
        return E_FAIL;
    path.clear();
    LPWSTR text = nullptr;
    if (parentRef != stopRef) {
        zrl::ComPtr<IOPCNode> parentNode = QueryInterfaceAs<IOPCNode>(parent.Get());
        if (!parentNode)
            return E_FAIL;
        hr = parentNode->GetItemPath(parentRef == 0 ? 0 : GetNodeRefParent(parentRef), stopRef, &text);
        if (FAILED(hr))
            return hr;
        path = TakeCoTaskText(text);
        text = nullptr;
        hr = leaf ? parent->GetLeafSeparator(&text) : parent->GetBranchSeparator(&text);
        if (FAILED(hr))
            return hr;
        path += TakeCoTaskText(text);
    }
    text = nullptr;
    hr = leaf ? parent->GetLeafPrefix(&text) : parent->GetBranchPrefix(&text);
    if (FAILED(hr))
        return hr;
    path += TakeCoTaskText(text);
    path += m_name;
    text = nullptr;
    hr = leaf ? parent->GetLeafSuffix(&text) : parent->GetBranchSuffix(&text);
    if (FAILED(hr))
        return hr;
    path += TakeCoTaskText(text);
    return S_OK;
}

// ---- COPCBranch ------------------------------------------------------------------------------

COPCBranch::COPCBranch() noexcept = default;

COPCBranch::~COPCBranch()
{
    RemoveAllChildren();
    m_provider.Release();
}

void COPCBranch::NextVisibleBranch(BranchPosition& position)
{
    COPCAddressSpaceLock lock;
    if (position == m_branches.end())
        return;
    for (++position; position != m_branches.end() && !IsVisibleElement(position->second.Get());)
        ++position;
}

COPCBranch::BranchPosition COPCBranch::FirstVisibleBranch()
{
    COPCAddressSpaceLock lock;
    for (auto it = m_branches.begin(); it != m_branches.end(); ++it) {
        if (IsVisibleElement(it->second.Get()))
            return it;
    }
    return m_branches.end();
}

void COPCBranch::NextVisibleLeaf(LeafPosition& position)
{
    COPCAddressSpaceLock lock;
    if (position == m_leaves.end())
        return;
    for (++position; position != m_leaves.end() && !IsVisibleElement(position->second.Get());)
        ++position;
}

COPCBranch::LeafPosition COPCBranch::FirstVisibleLeaf()
{
    COPCAddressSpaceLock lock;
    for (auto it = m_leaves.begin(); it != m_leaves.end(); ++it) {
        if (IsVisibleElement(it->second.Get()))
            return it;
    }
    return m_leaves.end();
}

namespace {

// Exact name first; only when no entry has the exact name and names are not case-sensitive,
// the upper-case forms. Hidden entries are passed over.
template <class Map, class Normalize>
HRESULT FindVisible(Map& map, std::u16string_view name, BOOL caseSensitive, Normalize normalize,
                    typename Map::iterator* position)
{
    const std::u16string key(name);
    auto [first, last] = map.equal_range(key);
    if (first != last) {
        for (auto it = first; it != last; ++it) {
            DWORD flags = 0;
            if (FAILED(it->second->GetBrowseFlags(&flags)))
                return E_FAIL;
            if ((flags & kBrowseNodeHidden) == 0) {
                *position = it;
                return S_OK;
            }
        }
        return E_FAIL;
    }
    if (caseSensitive)
        return E_FAIL;
    const std::u16string wanted = normalize(name);
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (normalize(it->first) != wanted)
            continue;
        DWORD flags = 0;
        if (FAILED(it->second->GetBrowseFlags(&flags)))
            return E_FAIL;
        if ((flags & kBrowseNodeHidden) == 0) {
            *position = it;
            return S_OK;
        }
    }
    return E_FAIL;
}

} // namespace

HRESULT COPCBranch::FindBranchPosition(std::u16string_view name, BranchPosition* position)
{
    COPCAddressSpaceLock lock;
    return FindVisible(m_branches, name, AreBranchNamesCaseSensitive(),
                       [this](std::u16string_view n) { return NormalizeName(n); }, position);
}

HRESULT COPCBranch::FindLeafPosition(std::u16string_view name, LeafPosition* position)
{
    COPCAddressSpaceLock lock;
    return FindVisible(m_leaves, name, AreLeafNamesCaseSensitive(),
                       [this](std::u16string_view n) { return NormalizeName(n); }, position);
}

std::u16string COPCBranch::NormalizeName(std::u16string_view name)
{
    return UpperCaseName(name);
}

COPCBranch::BranchPosition COPCBranch::InsertChild(const std::u16string& name, IOPCBranchElement* child)
{
    COPCAddressSpaceLock lock;
    const auto position = m_branches.emplace(name, zrl::ComPtr<IOPCBranchElement>(child));
    InvalidateBrowseFlags();
    return position;
}

COPCBranch::LeafPosition COPCBranch::InsertChild2(const std::u16string& name, IOPCLeafElement* child)
{
    COPCAddressSpaceLock lock;
    const auto position = m_leaves.emplace(name, zrl::ComPtr<IOPCLeafElement>(child));
    InvalidateBrowseFlags();
    return position;
}

zrl::ComPtr<IOPCBranchElement> COPCBranch::GetProviderPointer() const
{
    COPCAddressSpaceLock lock;
    return m_provider;
}

void COPCBranch::InvalidateBrowseFlags()
{
    COPCAddressSpaceLock lock;
    m_browseFlags = 0;
    InvalidateParentFlags();
}

HRESULT COPCBranch::AttachChild(IUnknown* child, bool leaf, BranchPosition* branchPos, LeafPosition* leafPos)
{
    if (child == nullptr)
        return E_INVALIDARG;
    COPCAddressSpaceLock lock;
    zrl::ComPtr<IOPCNode> node = QueryInterfaceAs<IOPCNode>(child);
    std::u16string name;
    if (node) {
        // Without its name the child would be filed under "": refuse it before anything changes.
        LPWSTR text = nullptr;
        const HRESULT named = node->GetName(&text);
        if (named == E_OUTOFMEMORY)
            return named; // counted where the copy failed
        try {
            if (SUCCEEDED(named))
                name = TakeCoTaskText(text);
        } catch (const std::bad_alloc&) {
            return CountOutOfMemory(E_OUTOFMEMORY);
        }
        node->SetOwner(m_owner);
        node->SetParent(static_cast<IOPCBranchElement*>(this));
    }
    try {
        if (leaf) {
            zrl::ComPtr<IOPCLeafElement> element = QueryInterfaceAs<IOPCLeafElement>(child);
            if (!element)
                return E_FAIL;
            *leafPos = InsertChild2(name, element.Get());
        } else {
            zrl::ComPtr<IOPCBranchElement> element = QueryInterfaceAs<IOPCBranchElement>(child);
            if (!element)
                return E_FAIL;
            *branchPos = InsertChild(name, element.Get());
        }
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCBranch::AddBranch(IOPCBranchElement* child)
{
    BranchPosition position = m_branches.end();
    return AttachChild(child, false, &position, nullptr);
}

HRESULT COPCBranch::AddLeaf(IOPCLeafElement* child)
{
    LeafPosition position = m_leaves.end();
    return AttachChild(child, true, nullptr, &position);
}

HRESULT COPCBranch::AddBranchRef(OPCNODEREF parentRef, IOPCBranchElement* child, OPCNODEREF* ref)
{
    if (ref == nullptr)
        return E_INVALIDARG;
    *ref = 0;
    COPCAddressSpaceLock lock;
    BranchPosition position = m_branches.end();
    HRESULT hr = AttachChild(child, false, &position, nullptr);
    if (FAILED(hr))
        return hr;
    return MakeBranchRef(parentRef, position, ref);
}

HRESULT COPCBranch::AddLeafRef(OPCNODEREF parentRef, IOPCLeafElement* child, OPCNODEREF* ref)
{
    if (ref == nullptr)
        return E_INVALIDARG;
    *ref = 0;
    COPCAddressSpaceLock lock;
    LeafPosition position = m_leaves.end();
    HRESULT hr = AttachChild(child, true, nullptr, &position);
    if (FAILED(hr))
        return hr;
    return MakeLeafRef(parentRef, position, ref);
}

HRESULT COPCBranch::MakeBranchRef(OPCNODEREF parentRef, BranchPosition position, OPCNODEREF* ref)
{
    std::unique_ptr<COPCNodeRefObject> object(new (std::nothrow) COPCNodeRef(m_owner, this, parentRef, position));
    if (!object || !zrl::AllocationAllowed())
        return CountOutOfMemory(E_OUTOFMEMORY);
    return SettleAndRegisterNodeRef(std::move(object), ref);
}

HRESULT COPCBranch::MakeLeafRef(OPCNODEREF parentRef, LeafPosition position, OPCNODEREF* ref)
{
    std::unique_ptr<COPCNodeRefObject> object(new (std::nothrow) COPCNodeRef2(m_owner, this, parentRef, position));
    if (!object || !zrl::AllocationAllowed())
        return CountOutOfMemory(E_OUTOFMEMORY);
    return SettleAndRegisterNodeRef(std::move(object), ref);
}

HRESULT COPCBranch::FindBranch(OPCNODEREF parentRef, LPCWSTR name, OPCNODEREF* ref)
{
    if (ref == nullptr)
        return E_INVALIDARG;
    *ref = 0;
    COPCAddressSpaceLock lock;
    BranchPosition position;
    if (SUCCEEDED(FindBranchPosition(name == nullptr ? u"" : name, &position)))
        return MakeBranchRef(parentRef, position, ref);
    if (!m_provider)
        return OPC_E_NS_NOMOREELEMENTS;
    OPCNODEREF providerRef = 0;
    const HRESULT hr = m_provider->FindBranch(parentRef, name, &providerRef);
    if (FAILED(hr))
        return hr;
    return RegisterProviderNodeRef(m_owner, this, parentRef, false, providerRef, ref);
}

HRESULT COPCBranch::FindLeaf(OPCNODEREF parentRef, LPCWSTR name, OPCNODEREF* ref)
{
    if (ref == nullptr)
        return E_INVALIDARG;
    *ref = 0;
    COPCAddressSpaceLock lock;
    LeafPosition position;
    if (SUCCEEDED(FindLeafPosition(name == nullptr ? u"" : name, &position)))
        return MakeLeafRef(parentRef, position, ref);
    if (!m_provider)
        return OPC_E_NS_NOMOREELEMENTS;
    OPCNODEREF providerRef = 0;
    const HRESULT hr = m_provider->FindLeaf(parentRef, name, &providerRef);
    if (FAILED(hr))
        return hr;
    return RegisterProviderNodeRef(m_owner, this, parentRef, true, providerRef, ref);
}

HRESULT COPCBranch::FirstBranch(OPCNODEREF parentRef, OPCNODEREF* ref)
{
    if (ref == nullptr)
        return E_INVALIDARG;
    *ref = 0;
    COPCAddressSpaceLock lock;
    const HRESULT hr = OnEnumerateBranches();
    if (FAILED(hr))
        return hr;
    return MakeBranchRef(parentRef, FirstVisibleBranch(), ref);
}

HRESULT COPCBranch::FirstLeaf(OPCNODEREF parentRef, OPCNODEREF* ref)
{
    if (ref == nullptr)
        return E_INVALIDARG;
    *ref = 0;
    COPCAddressSpaceLock lock;
    const HRESULT hr = OnEnumerateLeaves();
    if (FAILED(hr))
        return hr;
    return MakeLeafRef(parentRef, FirstVisibleLeaf(), ref);
}

HRESULT COPCBranch::GetBranch(LPCWSTR name, IOPCBranchElement** child)
{
    if (child == nullptr)
        return E_INVALIDARG;
    *child = nullptr;
    COPCAddressSpaceLock lock;
    BranchPosition position;
    if (FAILED(FindBranchPosition(name == nullptr ? u"" : name, &position)))
        return E_FAIL;
    return position->second.CopyTo(child);
}

HRESULT COPCBranch::GetLeaf(LPCWSTR name, IOPCLeafElement** child)
{
    if (child == nullptr)
        return E_INVALIDARG;
    *child = nullptr;
    COPCAddressSpaceLock lock;
    LeafPosition position;
    if (FAILED(FindLeafPosition(name == nullptr ? u"" : name, &position)))
        return E_FAIL;
    return position->second.CopyTo(child);
}

HRESULT COPCBranch::GetBranchSuffix(LPWSTR* text)
{
    return OutText(u"", text);
}
HRESULT COPCBranch::GetBranchPrefix(LPWSTR* text)
{
    return OutText(u"", text);
}
HRESULT COPCBranch::GetLeafSuffix(LPWSTR* text)
{
    return OutText(u"", text);
}
HRESULT COPCBranch::GetLeafPrefix(LPWSTR* text)
{
    return OutText(u"", text);
}
HRESULT COPCBranch::GetSeparator(LPWSTR* text)
{
    return OutText(u".", text);
}

HRESULT COPCBranch::GetProvider(IOPCBranchElement** provider)
{
    if (provider == nullptr)
        return E_INVALIDARG;
    COPCAddressSpaceLock lock;
    return m_provider ? m_provider.CopyTo(provider) : (*provider = nullptr, S_OK);
}

HRESULT COPCBranch::SetProvider(IOPCBranchElement* provider)
{
    zrl::ComPtr<IOPCBranchElement> old;
    {
        COPCAddressSpaceLock lock;
        old = std::exchange(m_provider, zrl::ComPtr<IOPCBranchElement>(provider));
        InvalidateBrowseFlags();
    }
    return S_OK;
}

HRESULT COPCBranch::GetProviderText(LPWSTR* text)
{
    zrl::ComPtr<IOPCBranchElement> provider = GetProviderPointer();
    if (!provider)
        return E_NOTIMPL;
    return provider->GetProviderText(text);
}

HRESULT COPCBranch::GetBrowseFlags(DWORD* flags)
{
    if (flags == nullptr)
        return E_INVALIDARG;
    if (IsHidden()) {
        *flags = kBrowseNodeHidden | kBrowseHidden;
        return S_OK;
    }
    COPCAddressSpaceLock lock;
    // Hidden children no longer count; attaching or hiding a child clears this cache up the
    // parent chain, so it follows the tree.
    if ((m_browseFlags & kBrowseComputed) == 0) {
        DWORD gathered = kBrowseComputed;
        constexpr DWORD kBoth = kBrowseSubtreeA | kBrowseSubtreeB;
        for (auto& [name, leaf] : m_leaves) {
            DWORD child = 0;
            if (SUCCEEDED(leaf->GetBrowseFlags(&child)) && (child & kBrowseNodeHidden) == 0)
                gathered |= child & kBoth;
            if ((gathered & kBoth) == kBoth)
                break;
        }
        if ((gathered & kBoth) != kBoth) {
            for (auto& [name, branch] : m_branches) {
                DWORD child = 0;
                if (SUCCEEDED(branch->GetBrowseFlags(&child)) && (child & kBrowseNodeHidden) == 0)
                    gathered |= child & kBoth;
                if ((gathered & kBoth) == kBoth)
                    break;
            }
        }
        m_browseFlags = gathered;
    }
    *flags = m_browseFlags;
    return S_OK;
}

HRESULT COPCBranch::RemoveAllChildren()
{
    BranchMap branches;
    LeafMap leaves;
    {
        COPCAddressSpaceLock lock;
        for (auto& [name, branch] : m_branches)
            branch->RemoveAllChildren();
        branches.swap(m_branches);
        leaves.swap(m_leaves);
        m_browseFlags = 0;
    }
    return S_OK;
}

HRESULT COPCBranch::ReadCaseSetting()
{
    COPCAddressSpaceLock lock;
    if (m_owner == nullptr)
        return S_OK;
    zrl::ComPtr<IOPCNameSpaceInternal> nameSpace = QueryInterfaceAs<IOPCNameSpaceInternal>(m_owner);
    if (nameSpace) {
        BOOL caseSensitive = TRUE;
        if (SUCCEEDED(nameSpace->GetNamesCaseSensitive(&caseSensitive))) {
            m_branchCase = caseSensitive;
            m_leafCase = caseSensitive;
        }
    }
    return S_OK;
}

HRESULT COPCBranch::SetOwner(IOPCNameSpaceLoader* owner)
{
    COPCAddressSpaceLock lock;
    m_owner = owner;
    if (owner != nullptr)
        ReadCaseSetting();
    return S_OK;
}

HRESULT COPCBranch::GetItemPath(OPCNODEREF parentRef, OPCNODEREF stopRef, LPWSTR* path)
{
    if (path == nullptr)
        return E_INVALIDARG;
    *path = nullptr;
    std::u16string text;
    const HRESULT hr = BuildItemPath(parentRef, stopRef, false, text);
    if (FAILED(hr))
        return hr;
    return OutText(text, path);
}

HRESULT COPCBranch::RemoveLocked(BOOL recursive, BOOL hideSelf)
{
    COPCAddressSpaceLock lock;
    if (!recursive) {
        const HRESULT hr = NotifyRemovedLocked();
        if (FAILED(hr))
            return hr;
    } else {
        for (auto& [name, branch] : m_branches) {
            if (!IsVisibleElement(branch.Get()))
                continue;
            const HRESULT hr = branch->Remove(TRUE, TRUE);
            if (FAILED(hr))
                return hr;
        }
        for (auto& [name, leaf] : m_leaves) {
            if (!IsVisibleElement(leaf.Get()))
                continue;
            const HRESULT hr = leaf->Remove(TRUE, TRUE);
            if (FAILED(hr))
                return hr;
        }
    }
    if (hideSelf && Hide())
        InvalidateBrowseFlags();
    return S_OK;
}

HRESULT COPCBranch::Remove(BOOL recursive, BOOL hideSelf)
{
    COPCItemChangeScope scope;
    HRESULT hr = RemoveLocked(recursive, hideSelf);
    const HRESULT delivered = scope.Deliver();
    if (FAILED(hr))
        return hr;
    return FAILED(delivered) ? delivered : S_OK;
}

HRESULT COPCBranch::NotifyRemovedLocked()
{
    COPCAddressSpaceLock lock;
    for (auto& [name, branch] : m_branches) {
        if (!IsVisibleElement(branch.Get()))
            continue;
        const HRESULT hr = branch->NotifyRemoved();
        if (FAILED(hr))
            return hr;
    }
    for (auto& [name, leaf] : m_leaves) {
        if (!IsVisibleElement(leaf.Get()))
            continue;
        const HRESULT hr = leaf->NotifyRemoved();
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT COPCBranch::NotifyRemoved()
{
    COPCItemChangeScope scope;
    const HRESULT hr = NotifyRemovedLocked();
    const HRESULT delivered = scope.Deliver();
    if (FAILED(hr))
        return hr;
    return FAILED(delivered) ? delivered : S_OK;
}

HRESULT COPCBranch::NotifySubtree(const VARIANT* argument)
{
    COPCItemChangeScope scope;
    HRESULT hr = S_OK;
    {
        COPCAddressSpaceLock lock;
        for (auto& [name, branch] : m_branches) {
            if (!IsVisibleElement(branch.Get()))
                continue;
            hr = branch->NotifySubtree(argument);
            if (FAILED(hr))
                break;
        }
        for (auto it = m_leaves.begin(); SUCCEEDED(hr) && it != m_leaves.end(); ++it) {
            if (!IsVisibleElement(it->second.Get()))
                continue;
            hr = it->second->NotifySubtree(argument);
        }
    }
    const HRESULT delivered = scope.Deliver();
    if (FAILED(hr))
        return hr;
    return FAILED(delivered) ? delivered : S_OK;
}

// ---- COPCFolder / COPCRootFolder -------------------------------------------------------------

HRESULT COPCFolder::GetText(LPWSTR* text)
{
    COPCAddressSpaceLock lock;
    return OutText(m_text, text);
}

HRESULT COPCFolder::GetSimulateFlag(DWORD* flag)
{
    if (flag == nullptr)
        return E_INVALIDARG;
    COPCAddressSpaceLock lock;
    *flag = m_simulate;
    return S_OK;
}

HRESULT COPCFolder::IsSimulated()
{
    COPCAddressSpaceLock lock;
    if (m_simulate != 0)
        return S_OK;
    zrl::ComPtr<IOPCFolder> parent = QueryInterfaceAs<IOPCFolder>(m_parent);
    return parent ? parent->IsSimulated() : S_FALSE;
}

void COPCFolder::SetSimulateFlag(DWORD flag)
{
    COPCAddressSpaceLock lock;
    m_simulate = flag;
}

void COPCFolder::SetText(std::u16string text)
{
    COPCAddressSpaceLock lock;
    m_text = std::move(text);
}

void COPCFolder::SetFromRecord(const char* name, LONG sequence, SHORT simulate)
{
    COPCAddressSpaceLock lock;
    m_name = AnsiToWString(name);
    m_id = sequence;
    m_simulate = simulate != 0 ? 1 : 0;
}

HRESULT COPCRootFolder::GetItemPath(OPCNODEREF, OPCNODEREF, LPWSTR* path)
{
    return OutText(u"", path);
}

HRESULT COPCRootFolder::GetSeparator(LPWSTR* text)
{
    return OutText(u"", text);
}

HRESULT COPCRootFolder::HideAllChildren()
{
    COPCItemChangeScope scope;
    HRESULT hr = S_OK;
    {
        COPCAddressSpaceLock lock;
        for (auto it = m_branches.begin(); SUCCEEDED(hr) && it != m_branches.end(); ++it)
            hr = it->second->Remove(TRUE, TRUE);
        for (auto it = m_leaves.begin(); SUCCEEDED(hr) && it != m_leaves.end(); ++it)
            hr = it->second->Remove(TRUE, TRUE);
    }
    const HRESULT delivered = scope.Deliver();
    if (FAILED(hr))
        return hr;
    return FAILED(delivered) ? delivered : S_OK;
}

HRESULT CreateRootFolder(IUnknown* outer, REFIID riid, void** ppv)
{
    const HRESULT hr = zrl::CreateComInstance<COPCRootFolder>(outer, riid, ppv);
    return CountOutOfMemory(hr);
}

// ---- COPCTag ---------------------------------------------------------------------------------

COPCTag::COPCTag() noexcept = default;

COPCTag::~COPCTag() = default;

DWORD COPCTag::GetObjectAccessRights()
{
    COPCAddressSpaceLock lock;
    return m_accessRights;
}

VARTYPE COPCTag::GetCanonicalDataType()
{
    COPCAddressSpaceLock lock;
    return m_canonicalType;
}

void COPCTag::SetCanonicalDataType(VARTYPE vt)
{
    COPCAddressSpaceLock lock;
    m_canonicalType = vt;
}

VARTYPE COPCTag::GetDeviceDataType()
{
    COPCAddressSpaceLock lock;
    return m_deviceType;
}

void COPCTag::SetDeviceDataType(VARTYPE vt)
{
    COPCAddressSpaceLock lock;
    m_deviceType = vt;
}

HRESULT COPCTag::ComposeItemID(std::u16string& itemID)
{
    COPCAddressSpaceLock lock;
    itemID = m_name;
    zrl::ComPtr<IOPCBranchElement> parent(m_parent);
    bool first = true;
    while (parent) {
        if (QueryInterfaceAs<IOPCRootFolder>(parent.Get()))
            break;
        zrl::ComPtr<IOPCNode> node = QueryInterfaceAs<IOPCNode>(parent.Get());
        if (!node)
            break;
        LPWSTR text = nullptr;
        HRESULT hr = node->GetName(&text);
        if (FAILED(hr))
            return hr;
        std::u16string name = TakeCoTaskText(text);
        text = nullptr;
        hr = first ? parent->GetLeafSeparator(&text) : parent->GetBranchSeparator(&text);
        if (FAILED(hr))
            return hr;
        itemID = name + TakeCoTaskText(text) + itemID;
        first = false;
        zrl::ComPtr<IOPCBranchElement> next;
        if (FAILED(node->GetParent(&next)))
            break;
        parent = std::move(next);
    }
    return S_OK;
}

HRESULT COPCTag::GetAccessRights(DWORD* rights)
{
    if (rights == nullptr)
        return E_INVALIDARG;
    *rights = GetObjectAccessRights();
    return S_OK;
}

HRESULT COPCTag::GetDataType(DWORD device, VARTYPE* vt)
{
    if (vt == nullptr)
        return E_INVALIDARG;
    *vt = device != 0 ? GetDeviceDataType() : GetCanonicalDataType();
    return S_OK;
}

HRESULT COPCTag::SetDataType(DWORD device, VARTYPE vt)
{
    if (device != 0)
        SetDeviceDataType(vt);
    else
        SetCanonicalDataType(vt);
    return S_OK;
}

HRESULT COPCTag::SetAccessRights(DWORD rights)
{
    COPCAddressSpaceLock lock;
    m_accessRights = rights;
    return S_OK;
}

HRESULT COPCTag::GetBrowseFlags(DWORD* flags)
{
    if (flags == nullptr)
        return E_INVALIDARG;
    *flags = IsHidden() ? (kBrowseNodeHidden | kBrowseComputed | kBrowseHidden)
                        : (kBrowseComputed | kBrowseVisibleLeaf);
    return S_OK;
}

HRESULT COPCTag::GetScanRate(float* rate)
{
    if (rate == nullptr)
        return E_INVALIDARG;
    *rate = 0.0f;
    return S_OK;
}

HRESULT COPCTag::GetItemFlags(DWORD, DWORD* flags)
{
    return GetBrowseFlags(flags);
}

HRESULT COPCTag::GetItemPath(OPCNODEREF parentRef, OPCNODEREF stopRef, LPWSTR* path)
{
    if (path == nullptr)
        return E_INVALIDARG;
    *path = nullptr;
    std::u16string text;
    const HRESULT hr = BuildItemPath(parentRef, stopRef, true, text);
    if (FAILED(hr))
        return hr;
    return OutText(text, path);
}

HRESULT COPCTag::QueueChange(DWORD kind, const VARIANT* argument)
{
    COPCAddressSpaceLock lock;
    zrl::ComPtr<IOPCNameSpaceInternal> nameSpace = QueryInterfaceAs<IOPCNameSpaceInternal>(m_owner);
    if (!nameSpace)
        return S_OK;
    std::u16string itemID;
    const HRESULT hr = ComposeItemID(itemID);
    if (FAILED(hr))
        return hr;
    // The runtime keys its item nodes by the canonical ID, which is upper case when names
    // are not case-sensitive.
    BOOL caseSensitive = TRUE;
    if (SUCCEEDED(nameSpace->GetNamesCaseSensitive(&caseSensitive)) && !caseSensitive)
        itemID = UpperCaseName(itemID);
    try {
        QueueItemChange(nameSpace.Get(), kind, std::move(itemID), argument);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCTag::RemoveLocked()
{
    COPCAddressSpaceLock lock;
    if (!Hide())
        return S_OK; // reported when it was hidden
    InvalidateParentFlags();
    return NotifyRemoved();
}

HRESULT COPCTag::Remove(BOOL, BOOL)
{
    COPCItemChangeScope scope;
    const HRESULT hr = RemoveLocked();
    const HRESULT delivered = scope.Deliver();
    return FAILED(hr) ? hr : delivered;
}

HRESULT COPCTag::NotifyRemoved()
{
    COPCItemChangeScope scope;
    const HRESULT hr = QueueChange(kItemChangeRemoved, nullptr);
    const HRESULT delivered = scope.Deliver();
    return FAILED(hr) ? hr : delivered;
}

HRESULT COPCTag::NotifySubtree(const VARIANT* argument)
{
    COPCItemChangeScope scope;
    const HRESULT hr = QueueChange(kItemChangeNotify, argument);
    const HRESULT delivered = scope.Deliver();
    return FAILED(hr) ? hr : delivered;
}

// ---- COPCDataTag -----------------------------------------------------------------------------

COPCDataTag::COPCDataTag() noexcept
{
    m_props.timeZone = MachineTimeZoneBias();
}

COPCDataTag::~COPCDataTag() = default;

void COPCDataTag::SetProperties(const Properties& properties)
{
    COPCAddressSpaceLock lock;
    m_props = properties;
}

HRESULT COPCDataTag::CopyText(const std::u16string& member, LPWSTR* text)
{
    COPCAddressSpaceLock lock;
    return OutText(member, text);
}

std::u16string COPCDataTag::GetAVIFileText()
{
    COPCAddressSpaceLock lock;
    return m_props.aviFile;
}

DWORD COPCDataTag::GetBkColorValue()
{
    COPCAddressSpaceLock lock;
    return m_props.bkColor;
}

DWORD COPCDataTag::GetBlinkValue()
{
    COPCAddressSpaceLock lock;
    return m_props.blink;
}

HRESULT COPCDataTag::GetCloseLabel(LPWSTR* text)
{
    return CopyText(m_props.closeLabel, text);
}
HRESULT COPCDataTag::GetDescription(LPWSTR* text)
{
    return CopyText(m_props.description, text);
}
HRESULT COPCDataTag::GetEUUnits(LPWSTR* text)
{
    return CopyText(m_props.euUnits, text);
}
HRESULT COPCDataTag::GetOpenLabel(LPWSTR* text)
{
    return CopyText(m_props.openLabel, text);
}
HRESULT COPCDataTag::GetDefDisplay(LPWSTR* text)
{
    return CopyText(m_props.defDisplay, text);
}
HRESULT COPCDataTag::GetBMPFile(LPWSTR* text)
{
    return CopyText(m_props.bmpFile, text);
}
HRESULT COPCDataTag::GetSoundFile(LPWSTR* text)
{
    return CopyText(m_props.soundFile, text);
}
HRESULT COPCDataTag::GetHTMLFile(LPWSTR* text)
{
    return CopyText(m_props.htmlFile, text);
}
HRESULT COPCDataTag::GetAVIFile(LPWSTR* text)
{
    return CopyText(m_props.aviFile, text);
}

HRESULT COPCDataTag::GetFgColor(DWORD* value)
{
    if (value == nullptr)
        return E_INVALIDARG;
    COPCAddressSpaceLock lock;
    *value = m_props.fgColor;
    return S_OK;
}

HRESULT COPCDataTag::GetBkColor(DWORD* value)
{
    if (value == nullptr)
        return E_INVALIDARG;
    *value = GetBkColorValue();
    return S_OK;
}

HRESULT COPCDataTag::GetBlink(DWORD* value)
{
    if (value == nullptr)
        return E_INVALIDARG;
    *value = GetBlinkValue();
    return S_OK;
}

HRESULT COPCDataTag::GetTimeZone(LONG* bias)
{
    if (bias == nullptr)
        return E_INVALIDARG;
    COPCAddressSpaceLock lock;
    *bias = m_props.timeZone;
    return S_OK;
}

HRESULT COPCDataTag::IsPropertySupported(DWORD propertyID)
{
    const VARTYPE vt = GetCanonicalDataType();
    switch (propertyID) {
    case 100: case 101: case 108:
    case 200: case 201: case 202: case 203: case 204: case 205: case 206: case 207:
        return S_OK;
    case 102: case 103: case 104: case 105:
        return vt == VT_R4 || vt == VT_R8 ? S_OK : S_FALSE;
    case 106: case 107:
        return vt == VT_BOOL ? S_OK : S_FALSE;
    default:
        return S_FALSE;
    }
}

HRESULT COPCDataTag::GetPropertyValue(DWORD propertyID, LCID, VARIANT* value)
{
    if (value == nullptr)
        return E_INVALIDARG;
    VARIANT local;
    VariantInit(&local);
    HRESULT hr = S_OK;
    LPWSTR text = nullptr;
    bool isText = false;
    auto number = [&](HRESULT result, VARTYPE vt, auto setter) {
        hr = result;
        if (SUCCEEDED(hr)) {
            local.vt = vt;
            setter();
        }
    };
    switch (propertyID) {
    case 100: hr = GetEUUnits(&text); isText = true; break;
    case 101: hr = GetDescription(&text); isText = true; break;
    case 106: hr = GetCloseLabel(&text); isText = true; break;
    case 107: hr = GetOpenLabel(&text); isText = true; break;
    case 200: hr = GetDefDisplay(&text); isText = true; break;
    case 204: hr = GetBMPFile(&text); isText = true; break;
    case 205: hr = GetSoundFile(&text); isText = true; break;
    case 206: hr = GetHTMLFile(&text); isText = true; break;
    case 207: hr = GetAVIFile(&text); isText = true; break;
    case 102: case 103: case 104: case 105: {
        double d = 0;
        const HRESULT r = propertyID == 102 ? GetHighEU(&d)
                          : propertyID == 103 ? GetLowEU(&d)
                          : propertyID == 104 ? GetHighIR(&d) : GetLowIR(&d);
        number(r, VT_R8, [&] { local.dblVal = d; });
        break;
    }
    case 108: {
        LONG bias = 0;
        number(GetTimeZone(&bias), VT_I4, [&] { local.lVal = bias; });
        break;
    }
    case 201: case 202: {
        DWORD colour = 0;
        number(propertyID == 201 ? GetFgColor(&colour) : GetBkColor(&colour), VT_I4,
               [&] { local.lVal = static_cast<LONG>(colour); });
        break;
    }
    case 203: {
        DWORD blink = 0;
        number(GetBlink(&blink), VT_BOOL, [&] { local.boolVal = blink != 0 ? VARIANT_TRUE : VARIANT_FALSE; });
        break;
    }
    default:
        hr = OPC_E_INVALID_PID;
        break;
    }
    if (isText) {
        if (SUCCEEDED(hr)) {
            const std::u16string s = TakeCoTaskText(text);
            text = nullptr;
            local.vt = VT_BSTR;
            local.bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
            if (local.bstrVal == nullptr && !s.empty()) {
                local.vt = VT_ERROR;
                local.scode = CountOutOfMemory(E_OUTOFMEMORY);
            }
        }
        if (text != nullptr)
            CoTaskMemFree(text);
    }
    ClearVariant(value);
    VariantInit(value);
    if (SUCCEEDED(hr))
        VariantCopy(value, &local);
    VariantClear(&local);
    return hr;
}
