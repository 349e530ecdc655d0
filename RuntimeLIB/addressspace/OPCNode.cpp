/*
 * Implements the address-space lock, the delayed delivery of item changes, and the base node with
 * its names, parent, owner and item path. Changes queued under the lock collect in a per-thread
 * list and go to their namespace once that thread has left its outermost hold and its outermost
 * change scope. Node fields are read and written under the same lock, except the hidden flag,
 * which is atomic. An item path is built by recursion through the parents, each adding its own
 * syntax strings around the child's name.
 */
#include "RuntimeLIB/addressspace/OPCNode.h"

#include "RuntimeLIB/addressspace/OPCNameSpaceRefs.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/variant.h"

#include <cwctype>
#include <utility>
#include <vector>

namespace {

CRITICAL_SECTION g_addressSpaceLock;
// Both depths belong to the thread: one counts nested lock holds, the other open change scopes.
// Queued changes go out only when both are 0.
thread_local int t_lockDepth = 0;
thread_local int t_scopeDepth = 0;

// Owns everything the delivery needs, including a reference on the namespace, since the node and
// the caller's argument may have changed or gone by then.
struct PendingChange
{
    zrl::ComPtr<IOPCNameSpaceInternal> nameSpace;
    DWORD kind = 0;
    std::u16string itemID;
    zrl::UniqueVariant argument;
    bool hasArgument = false;
};
thread_local std::vector<PendingChange> t_pending;

// Delivers with no lock held; the runtime holding no live node of an item is S_FALSE.
HRESULT DeliverChanges(std::vector<PendingChange> changes) noexcept
{
    HRESULT combined = S_OK;
    for (PendingChange& change : changes) {
        HRESULT hr = change.nameSpace->ReportItemChange(change.kind, change.itemID.c_str(),
                                                        change.hasArgument ? change.argument.get() : nullptr);
        if (hr == E_INVALIDARG || hr == E_FAIL)
            hr = S_FALSE;
        // The first failure wins, then S_FALSE, then S_OK, and later changes are still delivered
        // after a failure. For example, E_INVALIDARG, E_OUTOFMEMORY, S_OK is combined as S_FALSE,
        // then E_OUTOFMEMORY, and stays E_OUTOFMEMORY.
        if (FAILED(hr) && SUCCEEDED(combined))
            combined = hr;
        else if (hr == S_FALSE && combined == S_OK)
            combined = S_FALSE;
    }
    return combined;
}

} // namespace

HRESULT OutText(std::u16string_view text, LPWSTR* out)
{
    if (out == nullptr)
        return E_INVALIDARG;
    return WStringToCoTaskMem(text, out);
}

// ---- Lock and item changes -------------------------------------------------------------------

COPCAddressSpaceLock::COPCAddressSpaceLock()
{
    // Only the outermost hold enters the critical section; nested ones just raise the depth.
    if (t_lockDepth == 0)
        m_lock.emplace(g_addressSpaceLock, zrl::kLockCountersSecond);
    ++t_lockDepth;
}

void COPCAddressSpaceLock::Unlock() noexcept
{
    if (!m_held)
        return;
    // Cleared first, so the destructor does nothing after an explicit Unlock and the depth is not
    // lowered twice.
    m_held = false;
    --t_lockDepth;
    if (m_lock)
        m_lock->Unlock();
    // Runs after the critical section has been left. The list is emptied before delivery, so
    // changes queued by the calls themselves start a new list. The result is dropped here; only
    // COPCItemChangeScope::Deliver passes it on.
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
    // S_OK here can also mean that changes are still waiting for an outer scope or lock hold,
    // whose end delivers them.
    if (t_scopeDepth != 0 || t_lockDepth != 0 || t_pending.empty())
        return S_OK;
    return DeliverChanges(std::exchange(t_pending, {}));
}

void QueueItemChange(IOPCNameSpaceInternal* nameSpace, DWORD kind, std::u16string itemID, const VARIANT* argument)
{
    PendingChange change;
    change.nameSpace = nameSpace;
    change.kind = kind;
    change.itemID = std::move(itemID);
    if (argument != nullptr) {
        change.hasArgument = true;
        // If the copy fails, the change is still queued and is delivered with a null argument.
        if (FAILED(VariantCopy(change.argument.get(), argument)))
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
        // ASCII letters are shifted by arithmetic, independent of the locale: 'k' is 0x6B - 0x61 +
        // 0x41 = 0x4B, 'K'. Other characters go through towupper, but surrogates are left alone
        // because half a pair is no character. The length never changes.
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

// The local pointer drops its reference on return, so the caller must keep the element alive while
// it uses the node.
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

bool COPCNode::AppendNameIfOwnedBy(const IOPCNameSpaceLoader* owner, std::u16string& path) const
{
    COPCAddressSpaceLock lock;
    if (m_owner == nullptr || m_owner != owner)
        return false;
    path += m_name;
    return true;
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
    // Only the node's own text changes; a key under which a parent's multimap already holds the
    // node stays as it was.
    m_name = name == nullptr ? u"" : name;
    return S_OK;
}

HRESULT COPCNode::SetParent(IOPCBranchElement* parent)
{
    COPCAddressSpaceLock lock;
    // The parent's collections hold counted references to their children, so a counted pointer
    // back would form a cycle.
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
    const std::u16string_view text = name == nullptr ? u"" : name;
    // Consecutive calls on a thread with the same name share one string. Names "T1", "T1", "T2"
    // allocate two strings, and the first lives on as long as a node holds it. Sharing works
    // because the text is const.
    thread_local std::shared_ptr<const std::u16string> t_lastName;
    if (!t_lastName || *t_lastName != text)
        t_lastName = std::make_shared<const std::u16string>(text);
    COPCAddressSpaceLock lock;
    m_tableName = t_lastName;
    return S_OK;
}

HRESULT COPCNode::GetTableName(LPWSTR* name)
{
    COPCAddressSpaceLock lock;
    return OutText(m_tableName ? std::u16string_view(*m_tableName) : std::u16string_view(), name);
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
    // The exchange succeeds only from 0 to 1, so of several callers exactly one gets true.
    return m_hidden.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
}

void COPCNode::InvalidateParentFlags()
{
    COPCAddressSpaceLock lock;
    IOPCBranchElement* parent = m_parent;
    // Starts at the parent, leaving this node's own flags alone, and stops at the top or at the
    // first element that is not a COPCBranch.
    while (parent != nullptr) {
        auto* branch = dynamic_cast<COPCBranch*>(FromUnknown(parent));
        if (branch == nullptr)
            break;
        branch->m_browseFlags = 0;
        parent = branch->m_parent;
    }
}

// Joins the parent's path, separator, prefix, own name and suffix. With a parent path "Plant",
// separator "." and empty prefix and suffix, the leaf "Level" becomes "Plant.Level". After a
// failure, path may hold only part of the text.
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
    // At the stop level the path begins with this node, so neither a parent path nor a separator
    // is written.
    if (parentRef != stopRef) {
        zrl::ComPtr<IOPCNode> parentNode = QueryInterfaceAs<IOPCNode>(parent.Get());
        if (!parentNode)
            return E_FAIL;
        // The parent is asked with the reference its own reference was made with, which moves the
        // recursion one level up towards stopRef.
        hr = parentNode->GetItemPath(parentRef == 0 ? 0 : GetNodeRefParent(parentRef), stopRef, &text);
        if (FAILED(hr))
            return hr;
        path = TakeCoTaskText(text);
        // TakeCoTaskText has freed the text, so the pointer is reset before each getter; a getter
        // that succeeds without setting it then adds nothing instead of causing a second free.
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
