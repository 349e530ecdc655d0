/*
 * Turns item ID text into chains of handles over abstract node references, and derives names, IDs,
 * flags, item nodes and browse sequences from those handles. A walk starts at the root handle,
 * splits one part after another off the text and looks each up through overridable reference
 * hooks; the leaf at its end stands on an item or on one property of an item. A handle on a branch
 * or item owns one reference, which goes back through the matching release hook. Its parent
 * pointer is borrowed, so a path must outlive what hangs below it. The owner's settings decide
 * letter case and conversion strictness.
 */
#include "RuntimeLIB/addressspace/OPCNameSpaceBase.h"

#include "RuntimeLIB/addressspace/OPCItemNode.h"
#include "RuntimeLIB/addressspace/OPCNode.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCPattern.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/alloc.h"

#include <atomic>
#include <cmath>
#include <new>
#include <utility>

namespace {

// Null text becomes an empty string, so callers need no null check of their own: a null ID means
// the root alone to ParseBranchPath and is refused as OPC_E_INVALIDITEMID by ParseItemPath.
std::u16string Text(LPCWSTR text)
{
    return text == nullptr ? std::u16string() : std::u16string(text);
}

} // namespace

// ---- Handles ---------------------------------------------------------------------------------

COPCBranchHandle::COPCBranchHandle(COPCBranchHandle* parentHandle, OPCNODEREF parentReference, BOOL branch,
                                   OPCNODEREF reference) noexcept
    : parent(parentHandle), parentRef(parentReference), isBranch(branch), branchRef(branch ? reference : 0),
      itemRef(branch ? 0 : reference)
{}

// Releases nothing: the branch or item reference goes back in ReleaseBranchHandle, through the
// namespace's hooks. A handle deleted directly would skip that step.
COPCBranchHandle::~COPCBranchHandle() = default;

// A leaf stands either on an item, with itemRef set and propertyID 0, or on a property, with
// propertyID set and itemRef 0. A property leaf reaches its item through the parent handle, as
// ResolveItemID does.
COPCLeafHandle::COPCLeafHandle(COPCBranchHandle* parentHandle, BOOL item, OPCNODEREF reference, DWORD property) noexcept
    : parent(parentHandle), isItem(item), itemRef(item ? reference : 0), propertyID(item ? 0 : property)
{}

// Gives back the COM reference kept in the element slot, if there is one. The item reference is a
// separate matter and is returned by ReleaseLeafHandle before the delete.
COPCLeafHandle::~COPCLeafHandle()
{
    // The exchange empties the slot and reads it in one step, so the count held there cannot be
    // released twice.
    if (IOPCLeafElement* held = element.exchange(nullptr))
        held->Release();
}

COPCNameSpaceBase::~COPCNameSpaceBase() = default;

// On success the handle takes over `ref`; on failure `ref` stays with the caller, who must release
// it, as the Find and Get methods below do. `parent` and `parentRef` are stored as given, without
// a copy. An allocation that is not allowed is treated like one that failed.
HRESULT COPCNameSpaceBase::NewBranchHandle(COPCBranchHandle* parent, OPCNODEREF parentRef, OPCNODEREF ref,
                                           COPCBranchHandle** handle)
{
    *handle = zrl::AllocationAllowed() ? new (std::nothrow) COPCBranchHandle(parent, parentRef, TRUE, ref) : nullptr;
    return *handle ? S_OK : CountOutOfMemory(E_OUTOFMEMORY);
}

// Lets an item take a place in a path like a branch, so that its properties can be reached as the
// leaves below it. Ownership of `itemRef` passes as in NewBranchHandle.
HRESULT COPCNameSpaceBase::NewItemBranchHandle(COPCBranchHandle* parent, OPCNODEREF parentRef, OPCNODEREF itemRef,
                                               COPCBranchHandle** handle)
{
    *handle =
        zrl::AllocationAllowed() ? new (std::nothrow) COPCBranchHandle(parent, parentRef, FALSE, itemRef) : nullptr;
    return *handle ? S_OK : CountOutOfMemory(E_OUTOFMEMORY);
}

HRESULT COPCNameSpaceBase::NewLeafHandle(COPCBranchHandle* parent, OPCNODEREF itemRef, COPCLeafHandle** leaf)
{
    *leaf = zrl::AllocationAllowed() ? new (std::nothrow) COPCLeafHandle(parent, TRUE, itemRef, 0) : nullptr;
    return *leaf ? S_OK : CountOutOfMemory(E_OUTOFMEMORY);
}

// A property leaf carries no reference, so a caller has nothing to give back when this fails.
HRESULT COPCNameSpaceBase::NewPropertyLeafHandle(COPCBranchHandle* parent, DWORD propertyID, COPCLeafHandle** leaf)
{
    *leaf = zrl::AllocationAllowed() ? new (std::nothrow) COPCLeafHandle(parent, FALSE, 0, propertyID) : nullptr;
    return *leaf ? S_OK : CountOutOfMemory(E_OUTOFMEMORY);
}

// A null handle means the root. A handle that stands on an item has no branch reference and gives
// E_FAIL, which the callers below use to tell the two kinds apart. The value taken from a handle
// is lent, not copied: it is good while the handle lives.
HRESULT COPCNameSpaceBase::GetBranchReference(COPCBranchHandle* handle, OPCNODEREF* reference)
{
    if (reference == nullptr)
        return E_INVALIDARG;
    if (handle == nullptr)
        return GetRootReference(reference);
    if (!handle->isBranch)
        return E_FAIL;
    *reference = handle->branchRef;
    return S_OK;
}

// The copy gets a reference of its own but shares the parent pointer of the original, so the
// handles above must stay alive for as long as the copy may be asked for its parent.
HRESULT COPCNameSpaceBase::CopyBranchHandle(COPCBranchHandle* handle, COPCBranchHandle** copy)
{
    if (handle == nullptr || copy == nullptr)
        return E_INVALIDARG;
    *copy = nullptr;
    OPCNODEREF ref = 0;
    HRESULT hr = handle->isBranch ? CopyBranchRef(handle->branchRef, &ref) : CopyItemRef(handle->itemRef, &ref);
    if (FAILED(hr))
        return hr;
    hr = handle->isBranch ? NewBranchHandle(handle->parent, handle->parentRef, ref, copy)
                          : NewItemBranchHandle(handle->parent, handle->parentRef, ref, copy);
    // No handle was made to own the fresh reference, so it goes back here, through the hook of its
    // own kind.
    if (FAILED(hr))
        handle->isBranch ? ReleaseBranchRef(ref) : ReleaseItemRef(ref);
    return hr;
}

// Copies the reference or the property ID and the borrowed parent pointer. The element slot is not
// carried over, so the copy does not share the original's cached element.
HRESULT COPCNameSpaceBase::CopyLeafHandle(COPCLeafHandle* leaf, COPCLeafHandle** copy)
{
    if (leaf == nullptr || copy == nullptr)
        return E_INVALIDARG;
    *copy = nullptr;
    if (!leaf->isItem)
        return NewPropertyLeafHandle(leaf->parent, leaf->propertyID, copy);
    OPCNODEREF ref = 0;
    HRESULT hr = CopyItemRef(leaf->itemRef, &ref);
    if (FAILED(hr))
        return hr;
    hr = NewLeafHandle(leaf->parent, ref, copy);
    if (FAILED(hr))
        ReleaseItemRef(ref);
    return hr;
}

// Null is accepted, which lets cleanup code call this without a check. The parent handle is left
// alone, since it belongs to the path.
HRESULT COPCNameSpaceBase::ReleaseBranchHandle(COPCBranchHandle* handle)
{
    if (handle == nullptr)
        return S_OK;
    if (handle->isBranch)
        ReleaseBranchRef(handle->branchRef);
    else
        ReleaseItemRef(handle->itemRef);
    delete handle;
    return S_OK;
}

HRESULT COPCNameSpaceBase::ReleaseLeafHandle(COPCLeafHandle* leaf)
{
    if (leaf == nullptr)
        return S_OK;
    if (leaf->isItem)
        ReleaseItemRef(leaf->itemRef);
    delete leaf;
    return S_OK;
}

// Releases from the deepest handle up to the root, so that no handle outlives the parent it points
// to, and then frees the array, which AppendHandle grew with the COM task allocator. A null path
// is accepted whatever the count says.
HRESULT COPCNameSpaceBase::ReleasePath(DWORD count, COPCBranchHandle** path)
{
    if (path == nullptr)
        return S_OK;
    for (DWORD i = count; i > 0; --i)
        ReleaseBranchHandle(path[i - 1]);
    CoTaskMemFree(path);
    return S_OK;
}

HRESULT COPCNameSpaceBase::GetRootHandle(COPCBranchHandle** handle)
{
    if (handle == nullptr)
        return E_INVALIDARG;
    *handle = nullptr;
    OPCNODEREF ref = 0;
    HRESULT hr = GetRootBranchRef(&ref);
    if (FAILED(hr))
        return hr;
    hr = NewBranchHandle(nullptr, 0, ref, handle);
    if (FAILED(hr))
        ReleaseBranchRef(ref);
    return hr;
}

// The parent is lent and must not be released by the caller. The root handle gives null with S_OK,
// so test the pointer and not just the result.
HRESULT COPCNameSpaceBase::GetBranchParent(COPCBranchHandle* handle, COPCBranchHandle** parent)
{
    if (handle == nullptr || parent == nullptr)
        return E_INVALIDARG;
    *parent = handle->parent;
    return S_OK;
}

// Lent in the same way. It is null for a leaf that an item node has taken over, because
// CreateItemNodeForID clears the pointer when the path goes.
HRESULT COPCNameSpaceBase::GetLeafParent(COPCLeafHandle* leaf, COPCBranchHandle** parent)
{
    if (leaf == nullptr || parent == nullptr)
        return E_INVALIDARG;
    *parent = leaf->parent;
    return S_OK;
}

// The root is recognised by a zero reference, not by a missing parent. A null handle gives S_FALSE
// here, although GetBranchReference reads null as the root.
HRESULT COPCNameSpaceBase::IsRootBranch(COPCBranchHandle* handle)
{
    return handle != nullptr && handle->isBranch && handle->branchRef == 0 ? S_OK : S_FALSE;
}

// ---- Finding ---------------------------------------------------------------------------------

HRESULT COPCNameSpaceBase::FindBranchHandleOrItem(COPCBranchHandle* parent, const std::u16string& name,
                                                  COPCBranchHandle** handle)
{
    *handle = nullptr;
    OPCNODEREF parentRef = 0;
    if (FAILED(GetBranchReference(parent, &parentRef)))
        return OPC_E_UNKNOWNITEMID;
    OPCNODEREF child = 0;
    HRESULT hr = FindChildBranchRef(parentRef, name, &child);
    // Just an unknown name goes on to the items; another failure is returned as it is. A branch
    // therefore wins over an item of the same name here, the reverse of the leaf-first order in
    // ParseItemPathString.
    if (hr == OPC_E_UNKNOWNITEMID)
        return FindItemBranch(parent, name, handle);
    if (FAILED(hr))
        return hr;
    hr = NewBranchHandle(parent, parentRef, child, handle);
    if (FAILED(hr))
        ReleaseBranchRef(child);
    return hr;
}

HRESULT COPCNameSpaceBase::FindBranchOrItem(COPCBranchHandle* parent, LPCWSTR name, COPCBranchHandle** handle)
{
    if (handle == nullptr)
        return E_INVALIDARG;
    return FindBranchHandleOrItem(parent, Text(name), handle);
}

// Looks among branches alone: where FindBranchOrItem would go on to an item of that name, this
// returns the hook's error.
HRESULT COPCNameSpaceBase::FindBranch(COPCBranchHandle* parent, LPCWSTR name, COPCBranchHandle** handle)
{
    if (handle == nullptr)
        return E_INVALIDARG;
    *handle = nullptr;
    OPCNODEREF parentRef = 0;
    if (FAILED(GetBranchReference(parent, &parentRef)))
        return OPC_E_UNKNOWNITEMID;
    OPCNODEREF child = 0;
    HRESULT hr = FindChildBranchRef(parentRef, Text(name), &child);
    if (FAILED(hr))
        return hr;
    hr = NewBranchHandle(parent, parentRef, child, handle);
    if (FAILED(hr))
        ReleaseBranchRef(child);
    return hr;
}

// The result is an item standing as a branch. It can have property leaves but no branches below
// it, because GetBranchReference refuses it as a parent.
HRESULT COPCNameSpaceBase::FindItemBranch(COPCBranchHandle* parent, const std::u16string& name,
                                          COPCBranchHandle** handle)
{
    *handle = nullptr;
    OPCNODEREF parentRef = 0;
    HRESULT hr = GetBranchReference(parent, &parentRef);
    if (FAILED(hr))
        return hr;
    OPCNODEREF item = 0;
    hr = FindChildItemRef(parentRef, name, &item);
    if (FAILED(hr))
        return hr;
    hr = NewItemBranchHandle(parent, parentRef, item, handle);
    if (FAILED(hr))
        ReleaseItemRef(item);
    return hr;
}

HRESULT COPCNameSpaceBase::FindLeafOrProperty(COPCBranchHandle* parent, LPCWSTR name, COPCLeafHandle** leaf)
{
    if (leaf == nullptr)
        return E_INVALIDARG;
    *leaf = nullptr;
    // Below an item the leaves are its properties; below a branch, or the root given as null, they
    // are items.
    if (parent != nullptr && !parent->isBranch)
        return FindPropertyLeaf(parent, Text(name), leaf);
    return FindLeaf(parent, name, leaf);
}

HRESULT COPCNameSpaceBase::FindLeaf(COPCBranchHandle* parent, LPCWSTR name, COPCLeafHandle** leaf)
{
    if (leaf == nullptr)
        return E_INVALIDARG;
    *leaf = nullptr;
    OPCNODEREF parentRef = 0;
    HRESULT hr = GetBranchReference(parent, &parentRef);
    if (FAILED(hr))
        return hr;
    OPCNODEREF item = 0;
    hr = FindChildItemRef(parentRef, Text(name), &item);
    if (FAILED(hr))
        return hr;
    hr = NewLeafHandle(parent, item, leaf);
    if (FAILED(hr))
        ReleaseItemRef(item);
    return hr;
}

// ---- Names, IDs, flags -----------------------------------------------------------------------

HRESULT COPCNameSpaceBase::GetBranchFlags(COPCBranchHandle* handle, DWORD* flags)
{
    if (handle == nullptr || flags == nullptr)
        return E_INVALIDARG;
    return handle->isBranch ? GetBranchRefFlags(handle->branchRef, flags) : GetItemBranchFlags(handle, flags);
}

// An item appears as a branch to carry its properties, so it is hidden from browsing unless
// property nodes are to be shown.
HRESULT COPCNameSpaceBase::GetItemBranchFlags(COPCBranchHandle*, DWORD* flags)
{
    *flags = m_showPropertyNodes ? 0 : kBrowseHidden;
    return S_OK;
}

HRESULT COPCNameSpaceBase::GetBranchName(COPCBranchHandle* handle, LPWSTR* name)
{
    if (handle == nullptr || name == nullptr)
        return E_INVALIDARG;
    *name = nullptr;
    std::u16string text;
    const HRESULT hr =
        handle->isBranch ? GetBranchRefName(handle->branchRef, text) : GetItemRefName(handle->itemRef, text);
    return FAILED(hr) ? hr : OutText(text, name);
}

HRESULT COPCNameSpaceBase::GetLeafName(COPCLeafHandle* leaf, LPWSTR* name)
{
    if (leaf == nullptr || name == nullptr)
        return E_INVALIDARG;
    *name = nullptr;
    std::u16string text;
    const HRESULT hr = leaf->isItem ? GetItemRefName(leaf->itemRef, text) : GetPropertyLeafName(leaf, text);
    return FAILED(hr) ? hr : OutText(text, name);
}

// Builds the ID of an item standing as a branch, relative to `rootRef`. With "." as the leaf
// separator, an item Speed under a branch with the ID Plant.Pump becomes Plant.Pump.Speed; when
// that branch is itself the root, the ID is just Speed, without a separator.
HRESULT COPCNameSpaceBase::BuildItemID(OPCNODEREF rootRef, COPCBranchHandle* handle, std::u16string& itemID)
{
    std::u16string name;
    HRESULT hr = GetItemRefName(handle->itemRef, name);
    if (FAILED(hr))
        return hr;
    if (handle->parentRef == rootRef) {
        itemID = name;
        return S_OK;
    }
    hr = GetBranchRefItemID(rootRef, handle->parentRef, itemID);
    if (FAILED(hr))
        return hr;
    itemID += GetLeafSeparator() + name;
    return S_OK;
}

HRESULT COPCNameSpaceBase::GetBranchItemID(COPCBranchHandle* root, COPCBranchHandle* handle, LPWSTR* itemID)
{
    if (handle == nullptr || itemID == nullptr)
        return E_INVALIDARG;
    *itemID = nullptr;
    // A branch seen from itself has an empty ID. Handles are compared by pointer, so a second
    // handle on the same branch takes the way through the hook instead.
    if (root == handle)
        return OutText(u"", itemID);
    OPCNODEREF rootRef = 0;
    HRESULT hr = GetBranchReference(root, &rootRef);
    if (FAILED(hr))
        return hr;
    std::u16string text;
    hr = handle->isBranch ? GetBranchRefItemID(rootRef, handle->branchRef, text) : BuildItemID(rootRef, handle, text);
    return FAILED(hr) ? hr : OutText(text, itemID);
}

HRESULT COPCNameSpaceBase::GetLeafItemID(COPCBranchHandle* root, COPCLeafHandle* leaf, LPWSTR* itemID)
{
    if (leaf == nullptr || itemID == nullptr)
        return E_INVALIDARG;
    *itemID = nullptr;
    OPCNODEREF rootRef = 0;
    HRESULT hr = GetBranchReference(root, &rootRef);
    if (FAILED(hr))
        return hr;
    std::u16string text;
    hr = leaf->isItem ? GetItemRefItemID(rootRef, leaf->itemRef, text) : GetPropertyLeafItemID(root, leaf, text);
    return FAILED(hr) ? hr : OutText(text, itemID);
}

// The caller gets a counted pointer, or null with S_OK when no owner is attached. SetOwner stores
// the pointer with the reverse of this cast, so the two casts must change together.
HRESULT COPCNameSpaceBase::GetOwner(IOPCConfiguration** owner)
{
    if (owner == nullptr)
        return E_INVALIDARG;
    *owner = reinterpret_cast<IOPCConfiguration*>(m_owner.Get());
    if (m_owner)
        m_owner->AddRef();
    return S_OK;
}

HRESULT COPCNameSpaceBase::GetLeafAccessRights(COPCLeafHandle* leaf, DWORD* rights)
{
    if (leaf == nullptr || rights == nullptr)
        return E_INVALIDARG;
    return leaf->isItem ? GetItemRefAccessRights(leaf->itemRef, rights) : GetPropertyLeafAccessRights(leaf, rights);
}

HRESULT COPCNameSpaceBase::GetLeafDataType(COPCLeafHandle* leaf, DWORD device, VARTYPE* vt)
{
    if (leaf == nullptr || vt == nullptr)
        return E_INVALIDARG;
    return leaf->isItem ? GetItemRefDataType(leaf->itemRef, device, vt) : GetPropertyLeafDataType(leaf, vt);
}

HRESULT COPCNameSpaceBase::QueryOrganization(OPCNAMESPACETYPE* organization)
{
    if (organization == nullptr)
        return E_INVALIDARG;
    *organization = OPC_NS_HIERARCHIAL;
    return S_OK;
}

// The reference is lent and ends with the leaf handle; use CopyLeafHandle for one that has to last
// longer. A property leaf has none and gives E_FAIL.
HRESULT COPCNameSpaceBase::GetLeafItemReference(COPCLeafHandle* leaf, OPCNODEREF* reference)
{
    if (leaf == nullptr || reference == nullptr)
        return E_INVALIDARG;
    if (!leaf->isItem)
        return E_FAIL;
    *reference = leaf->itemRef;
    return S_OK;
}

// S_FALSE, which is a success code, means no match, so callers must compare with S_OK and not use
// SUCCEEDED.
HRESULT COPCNameSpaceBase::MatchBrowseName(LPCWSTR name, LPCWSTR filter)
{
    return MatchPattern(name, filter, m_caseSensitiveMatching) ? S_OK : S_FALSE;
}

HRESULT COPCNameSpaceBase::GetLeafScanRate(COPCLeafHandle* leaf, float* rate)
{
    if (leaf == nullptr || rate == nullptr)
        return E_INVALIDARG;
    return leaf->isItem ? GetItemRefScanRate(leaf->itemRef, rate) : GetPropertyLeafScanRate(leaf, rate);
}

// E_NOTIMPL from the override hook means that it leaves the answer to the default, a visible leaf.
// Another result, a failure included, is final. `mask` goes to the hook and does not trim the
// default.
HRESULT COPCNameSpaceBase::GetItemRefFlags(OPCNODEREF ref, DWORD mask, DWORD* flags)
{
    const HRESULT hr = GetItemRefFlagsOverride(ref, mask, flags);
    if (hr != E_NOTIMPL)
        return hr;
    *flags = kBrowseVisibleLeaf;
    return S_OK;
}

// Follows the same E_NOTIMPL rule as GetItemRefFlags, but the default depends on whether property
// nodes are shown.
HRESULT COPCNameSpaceBase::GetPropertyLeafFlags(COPCLeafHandle* leaf, DWORD mask, DWORD* flags)
{
    const HRESULT hr = GetPropertyLeafFlagsOverride(leaf, mask, flags);
    if (hr != E_NOTIMPL)
        return hr;
    *flags = m_showPropertyNodes ? 0 : kBrowseHidden;
    return S_OK;
}

HRESULT COPCNameSpaceBase::GetLeafFlags(COPCLeafHandle* leaf, DWORD mask, DWORD* flags)
{
    if (leaf == nullptr || flags == nullptr)
        return E_INVALIDARG;
    return leaf->isItem ? GetItemRefFlags(leaf->itemRef, mask, flags) : GetPropertyLeafFlags(leaf, mask, flags);
}

HRESULT COPCNameSpaceBase::GetNamesCaseSensitive(BOOL* caseSensitive)
{
    if (caseSensitive == nullptr)
        return E_INVALIDARG;
    *caseSensitive = m_namesCaseSensitive;
    return S_OK;
}

HRESULT COPCNameSpaceBase::SetShowPropertyNodes(BOOL show)
{
    m_showPropertyNodes = show;
    return S_OK;
}

// The detach hook runs while m_owner still holds the old owner, and the attach hook after the new
// one is stored, so either can work through m_owner. Moving the assignment would leave one of them
// with the wrong owner.
HRESULT COPCNameSpaceBase::SetOwner(IOPCConfiguration* owner)
{
    if (owner == nullptr)
        OnOwnerDetached();
    m_owner = reinterpret_cast<IUnknown*>(owner);
    return owner != nullptr ? OnOwnerAttached() : S_OK;
}

HRESULT COPCNameSpaceBase::ReadOwnerSettings()
{
    if (!m_owner)
        return S_OK;
    // The locals start with the current settings, so a value that the call leaves untouched is
    // written back unchanged.
    BOOL caseSensitive = m_namesCaseSensitive;
    DWORD strictness = m_conversionStrictness;
    ReadNameSpaceOwnerSettings(m_owner.Get(), &caseSensitive, &strictness);
    m_namesCaseSensitive = caseSensitive;
    m_conversionStrictness = strictness;
    return S_OK;
}

// Without an owner there is no runtime to tell, and that counts as success.
HRESULT COPCNameSpaceBase::ReportItemChange(DWORD kind, LPCWSTR itemID, const VARIANT* argument)
{
    if (!m_owner)
        return S_OK;
    return ReportItemChangeToRuntime(m_owner.Get(), kind, itemID, argument);
}

// When names ignore case the ID is folded to upper case, so Tank.Level and TANK.level both become
// TANK.LEVEL and meet as one key. Code that compares or stores IDs as keys has to go through here,
// as ResolveItemID and CreateItemNodeForID do.
std::u16string COPCNameSpaceBase::CanonicalItemID(std::u16string itemID) const
{
    return m_namesCaseSensitive ? itemID : UpperCaseName(itemID);
}

// ---- Syntax ----------------------------------------------------------------------------------

std::u16string COPCNameSpaceBase::GetValidFirstNameChars()
{
    return u" _abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
}

// Digits may follow but not lead: Pump1 is a name by these lists, 1Pump is not.
std::u16string COPCNameSpaceBase::GetValidNameChars()
{
    return GetValidFirstNameChars() + u"0123456789";
}

// Keeps the list as text and also as a 128-bit table in two words. For example '_' is 95, so it
// sets bit 31 (95 & 63) of ascii[1] (95 >> 6); '5' is 53 and sets bit 53 of ascii[0]. Characters
// from 128 up are kept in the text alone.
void COPCNameSpaceBase::NameCharSet::Assign(std::u16string chars)
{
    text = std::move(chars);
    ascii[0] = ascii[1] = 0;
    for (const char16_t c : text)
        if (c < 128)
            ascii[c >> 6] |= std::uint64_t{1} << (c & 63);
}

// Builds both sets on first use; threads that arrive meanwhile wait in call_once. The texts are
// not assigned again here, so views into them stay valid, which KeptNameCharSet relies on.
const COPCNameSpaceBase::NameCharSets& COPCNameSpaceBase::NameChars()
{
    std::call_once(m_nameCharsOnce, [this] {
        m_nameChars.first.Assign(GetValidFirstNameChars());
        m_nameChars.rest.Assign(GetValidNameChars());
        // Set last and with release order: a thread that reads true with acquire order also sees
        // the finished texts and tables.
        m_nameCharsKept.store(true, std::memory_order_release);
    });
    return m_nameChars;
}

// Recognises a kept set by the address and length of its text, not by its content, which keeps the
// test cheap. An equal list stored elsewhere gives null and is searched as text, with the same
// outcome but more slowly.
const COPCNameSpaceBase::NameCharSet* COPCNameSpaceBase::KeptNameCharSet(std::u16string_view chars) const noexcept
{
    if (!m_nameCharsKept.load(std::memory_order_acquire))
        return nullptr;
    for (const NameCharSet* set : {&m_nameChars.first, &m_nameChars.rest})
        if (chars.data() == set->text.data() && chars.size() == set->text.size())
            return set;
    return nullptr;
}

// Returns 0 for a valid name and 1 for an invalid one, so the result must not be read as a
// boolean. An empty name is invalid.
int COPCNameSpaceBase::ValidateName(std::u16string_view name, std::u16string_view first, std::u16string_view rest)
{
    if (name.empty() || first.find(name[0]) == std::u16string_view::npos)
        return 1;
    for (std::size_t i = 1; i < name.size(); ++i) {
        if (rest.find(name[i]) == std::u16string_view::npos)
            return 1;
    }
    return 0;
}

// Copies the views of SplitPartView into strings. Without an end mark the outputs change on
// success alone; with one they are overwritten even on failure and may become empty. `text` must
// not be a view of `part`, since `part` is written first while the remainder still points into
// `text`.
HRESULT COPCNameSpaceBase::SplitPart(std::u16string_view text, std::u16string_view prefix, std::u16string_view first,
                                     std::u16string_view rest, std::u16string_view endMark, std::u16string& part,
                                     std::u16string& remainder)
{
    std::u16string_view partView, remainderView;
    const HRESULT hr = SplitPartView(text, prefix, first, rest, endMark, partView, remainderView);
    if (hr == S_OK || !endMark.empty()) {
        part.assign(partView);
        remainder.assign(remainderView);
    }
    return hr;
}

// Takes one name off the front of `text`; the results are views into it. With the prefix "." and
// the default lists, ".Pump1.Speed" gives the part Pump1 and the remainder ".Speed". The separator
// stays on the remainder, where the next split expects it as its prefix.
HRESULT COPCNameSpaceBase::SplitPartView(std::u16string_view text, std::u16string_view prefix,
                                         std::u16string_view first, std::u16string_view rest,
                                         std::u16string_view endMark, std::u16string_view& part,
                                         std::u16string_view& remainder)
{
    if (text.substr(0, prefix.size()) != prefix)
        return E_FAIL;
    const std::u16string_view body = text.substr(prefix.size());
    // With an end mark the part runs up to the first mark, and the mark itself is dropped: the
    // prefix "[" and the mark "]" turn "[ab]cd" into ab and cd. Both views are set before the name
    // is checked, so a bad name comes back along with the error.
    if (!endMark.empty()) {
        const std::size_t end = body.find(endMark);
        if (end == std::u16string_view::npos)
            return OPC_E_INVALIDITEMID;
        part = body.substr(0, end);
        remainder = body.substr(end + endMark.size());
        return ValidateName(part, first, rest) == 0 ? S_OK : OPC_E_INVALIDITEMID;
    }
    // The longest valid name at this place, in one pass over the text; the namespace's own sets
    // are tested by table.
    const NameCharSet* keptFirst = KeptNameCharSet(first);
    const NameCharSet* keptRest = KeptNameCharSet(rest);
    const auto inFirst = [&](char16_t c) {
        return keptFirst != nullptr ? keptFirst->Contains(c) : first.find(c) != std::u16string_view::npos;
    };
    const auto inRest = [&](char16_t c) {
        return keptRest != nullptr ? keptRest->Contains(c) : rest.find(c) != std::u16string_view::npos;
    };
    // By the default lists "Pump-2" stops at length 4 and leaves "-2" as the remainder. That is no
    // error here; the caller decides what leftover text means. "1Pump" stays at length 0 and
    // fails.
    std::size_t length = 0;
    if (!body.empty() && inFirst(body[0])) {
        length = 1;
        while (length < body.size() && inRest(body[length]))
            ++length;
    }
    if (length == 0)
        return OPC_E_INVALIDITEMID;
    part = body.substr(0, length);
    remainder = body.substr(length);
    return S_OK;
}

HRESULT COPCNameSpaceBase::SplitBranchPartBySyntax(const std::u16string& text, std::u16string& part,
                                                   std::u16string& rest)
{
    return SplitPart(text, GetPartSeparator(), GetBranchFirstChars(), GetBranchNameChars(), u"", part, rest);
}

HRESULT COPCNameSpaceBase::SplitLeafPartBySyntax(const std::u16string& text, std::u16string& part, std::u16string& rest)
{
    return SplitPart(text, GetLeafSeparator(), GetLeafFirstChars(), GetLeafNameChars(), u"", part, rest);
}

// The default takes the whole text as one name, so a walk in a namespace that keeps it looks for
// the full ID directly under the root.
HRESULT COPCNameSpaceBase::SplitBranchText(OPCNODEREF, const std::u16string& text, std::u16string& part,
                                           std::u16string& rest)
{
    part = text;
    rest.clear();
    return S_OK;
}

HRESULT COPCNameSpaceBase::SplitLeafText(OPCNODEREF ref, const std::u16string& text, std::u16string& part,
                                         std::u16string& rest)
{
    return SplitBranchText(ref, text, part, rest);
}

// Asks the node's own splitter first and falls back on the general syntax when that fails. A
// handle standing on an item fails at once, so no branch can follow an item in a path.
HRESULT COPCNameSpaceBase::SplitBranchPart(COPCBranchHandle* handle, const std::u16string& text, std::u16string& part,
                                           std::u16string& rest)
{
    OPCNODEREF ref = 0;
    if (FAILED(GetBranchReference(handle, &ref)))
        return OPC_E_INVALIDITEMID;
    if (SUCCEEDED(SplitBranchText(ref, text, part, rest)))
        return S_OK;
    return SplitBranchPartBySyntax(text, part, rest);
}

// A failed hook is returned as it is, without the syntax fallback of SplitBranchPart;
// ParseItemPathString then goes on to try a branch part. The syntax serves handles without a
// branch reference, such as an item whose property is being named.
HRESULT COPCNameSpaceBase::SplitLeafPart(COPCBranchHandle* handle, const std::u16string& text, std::u16string& part,
                                         std::u16string& rest)
{
    OPCNODEREF ref = 0;
    if (SUCCEEDED(GetBranchReference(handle, &ref)))
        return SplitLeafText(ref, text, part, rest);
    return SplitLeafPartBySyntax(text, part, rest);
}

// An item standing as a branch has no default item; the parser takes the failure as a sign to go
// on with the text.
HRESULT COPCNameSpaceBase::GetDefaultItemName(COPCBranchHandle* handle, std::u16string& name)
{
    if (handle->isBranch)
        return GetBranchRefDefaultItem(handle->branchRef, name);
    return E_NOTIMPL;
}

// Takes over `handle` whether it succeeds or fails, so a caller must not release it afterwards.
// `*path` may be null at first, in which case the reallocation makes the first block.
HRESULT COPCNameSpaceBase::AppendHandle(DWORD* count, COPCBranchHandle*** path, COPCBranchHandle* handle)
{
    auto** grown = static_cast<COPCBranchHandle**>(
        CoTaskMemRealloc(*path, (static_cast<std::size_t>(*count) + 1) * sizeof(COPCBranchHandle*)));
    // A failed reallocation leaves the old block in place, so the caller's path and count still
    // match and can be released as usual.
    if (grown == nullptr) {
        ReleaseBranchHandle(handle);
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    grown[*count] = handle;
    *path = grown;
    ++*count;
    return S_OK;
}

// Fills `path` with the handles from the root down to the leaf's parent and returns the leaf
// apart. If the hooks split at dots, A.B.C gives three handles, for the root, A and B, and the
// leaf C. leaf->parent points to the last of them, so it must not be used once the path is
// released. On failure the count stays 0 and the path null.
HRESULT COPCNameSpaceBase::ParseItemPathString(const std::u16string& itemID, DWORD* count, COPCBranchHandle*** path,
                                               COPCLeafHandle** leaf)
{
    *count = 0;
    *path = nullptr;
    *leaf = nullptr;
    // Empty text would mean the root, which is a branch and not an item, so it is refused here,
    // while ParseBranchPathString accepts it.
    if (itemID.empty() || itemID.size() > kMaxItemIDLength)
        return OPC_E_INVALIDITEMID;
    // One hold for the whole walk: each step below holds the lock again, which inside the
    // thread's own hold takes nothing more.
    COPCAddressSpaceLock lock;
    DWORD n = 0;
    COPCBranchHandle** handles = nullptr;
    auto fail = [&](HRESULT hr) {
        ReleasePath(n, handles);
        return hr;
    };
    COPCBranchHandle* current = nullptr;
    HRESULT hr = GetRootHandle(&current);
    if (FAILED(hr))
        return hr;
    std::u16string remaining = itemID;
    for (;;) {
        // The handle joins the path before anything is looked up below it, so from here on fail()
        // releases it with the others. If this call itself fails, AppendHandle has already
        // released it.
        hr = AppendHandle(&n, &handles, current);
        if (FAILED(hr))
            return fail(hr);
        // The text is used up while standing on a branch or item: its default item, if it names
        // one that can be found, becomes the leaf. Otherwise the splits below get the empty text.
        if (remaining.empty()) {
            std::u16string name;
            if (SUCCEEDED(GetDefaultItemName(current, name)) &&
                SUCCEEDED(FindLeafOrProperty(current, name.c_str(), leaf)))
                break;
        }
        std::u16string part, rest;
        // A leaf counts only if it uses up the whole text. With an item A beside a branch A, the
        // ID A means the item, while A.B passes through the branch. If no leaf fits, the last part
        // is tried as a branch, whose default item can then end the walk.
        if (SUCCEEDED(SplitLeafPart(current, remaining, part, rest)) && rest.empty() &&
            SUCCEEDED(FindLeafOrProperty(current, part.c_str(), leaf)))
            break;
        if (FAILED(SplitBranchPart(current, remaining, part, rest)))
            return fail(OPC_E_INVALIDITEMID);
        COPCBranchHandle* next = nullptr;
        // A failed lookup is reported as an invalid item ID whatever its cause, unlike in
        // ParseBranchPathString, which passes the step's own code on.
        if (FAILED(FindBranchHandleOrItem(current, part, &next)))
            return fail(OPC_E_INVALIDITEMID);
        remaining = rest;
        current = next;
    }
    *count = n;
    *path = handles;
    return S_OK;
}

// Empty text is valid here and gives the root handle alone. The last handle may stand on an item,
// since each part is looked up among branches first and then among items.
HRESULT COPCNameSpaceBase::ParseBranchPathString(const std::u16string& itemID, DWORD* count, COPCBranchHandle*** path)
{
    *count = 0;
    *path = nullptr;
    if (itemID.size() > kMaxItemIDLength)
        return OPC_E_INVALIDITEMID;
    COPCAddressSpaceLock lock; // one hold for the whole walk, as above
    DWORD n = 0;
    COPCBranchHandle** handles = nullptr;
    COPCBranchHandle* current = nullptr;
    HRESULT hr = GetRootHandle(&current);
    if (FAILED(hr))
        return hr;
    hr = AppendHandle(&n, &handles, current);
    std::u16string remaining = itemID;
    while (SUCCEEDED(hr) && !remaining.empty()) {
        std::u16string part, rest;
        hr = SplitBranchPart(current, remaining, part, rest);
        if (FAILED(hr))
            break;
        COPCBranchHandle* next = nullptr;
        hr = FindBranchHandleOrItem(current, part, &next);
        if (FAILED(hr))
            break;
        // If this fails, `next` has already been released; the loop condition then ends the walk
        // before `current` is read again.
        hr = AppendHandle(&n, &handles, next);
        current = next;
        remaining = rest;
    }
    if (FAILED(hr)) {
        ReleasePath(n, handles);
        return hr;
    }
    *count = n;
    *path = handles;
    return S_OK;
}

HRESULT COPCNameSpaceBase::ParseBranchPath(LPCWSTR itemID, DWORD* count, COPCBranchHandle*** path)
{
    if (count == nullptr || path == nullptr)
        return E_INVALIDARG;
    return ParseBranchPathString(Text(itemID), count, path);
}

HRESULT COPCNameSpaceBase::ParseItemPath(LPCWSTR itemID, DWORD* count, COPCBranchHandle*** path, COPCLeafHandle** leaf)
{
    if (count == nullptr || path == nullptr || leaf == nullptr)
        return E_INVALIDARG;
    return ParseItemPathString(Text(itemID), count, path, leaf);
}

// For an item, `propertyID` is 0 and `canonicalID` names the item. For a property, `canonicalID`
// still names the item it belongs to and `propertyID` tells which property is meant.
HRESULT COPCNameSpaceBase::ResolveItemID(LPCWSTR itemID, LPWSTR* canonicalID, DWORD* propertyID)
{
    if (canonicalID == nullptr || propertyID == nullptr)
        return E_INVALIDARG;
    *canonicalID = nullptr;
    *propertyID = 0;
    DWORD count = 0;
    COPCBranchHandle** path = nullptr;
    COPCLeafHandle* leaf = nullptr;
    HRESULT hr = ParseItemPathString(Text(itemID), &count, &path, &leaf);
    if (FAILED(hr))
        return hr;
    OPCNODEREF ref = 0;
    // The reference is borrowed from the leaf or, for a property, from the item handle above it.
    // That is why the leaf and the path are released only after the ID text has been built.
    if (leaf->isItem) {
        ref = leaf->itemRef;
    } else {
        *propertyID = leaf->propertyID;
        ref = leaf->parent != nullptr ? leaf->parent->itemRef : 0;
    }
    OPCNODEREF rootRef = 0;
    hr = GetRootBranchRef(&rootRef);
    std::u16string text;
    if (SUCCEEDED(hr))
        hr = GetItemRefItemID(rootRef, ref, text);
    if (SUCCEEDED(hr))
        hr = OutText(CanonicalItemID(text), canonicalID);
    ReleaseBranchRef(rootRef);
    ReleaseLeafHandle(leaf);
    ReleasePath(count, path);
    return hr;
}

// ---- Item nodes ------------------------------------------------------------------------------

HRESULT COPCNameSpaceBase::CreateItemNode(IUnknown** itemNode)
{
    if (itemNode == nullptr)
        return E_POINTER;
    *itemNode = nullptr;
    zrl::ComObject<COPCItemNode>* node = nullptr;
    const HRESULT hr = zrl::CreateObject(&node);
    if (FAILED(hr))
        return CountOutOfMemory(hr);
    *itemNode = static_cast<IOPCItemNode*>(node);
    return S_OK;
}

// The default ignores the path and leaf and makes a plain node; an override can choose the node by
// them.
HRESULT COPCNameSpaceBase::CreateItemNodeFor(DWORD, COPCBranchHandle**, COPCLeafHandle*, IUnknown** itemNode)
{
    return CreateItemNode(itemNode);
}

// The steps run in this order and stop at the first failure. Attach comes after the others because
// its success hands the leaf handle to the node; a failure up to that point leaves the handle with
// the caller.
HRESULT COPCNameSpaceBase::InitializeItemNode(IUnknown* itemNode, IUnknown* owner, const std::u16string& accessPath,
                                              const std::u16string& itemID, DWORD count, COPCBranchHandle** path,
                                              COPCLeafHandle* leaf, bool* handlesTaken)
{
    zrl::ComPtr<IOPCItemNodeSetup> setup;
    HRESULT hr = itemNode->QueryInterface(IID_IOPCItemNodeSetup, setup.ReleaseAndGetVoidAddress());
    if (FAILED(hr))
        return hr;
    if (FAILED(hr = setup->SetLockPointer(owner)) || FAILED(hr = setup->SetItemID(itemID.c_str())) ||
        FAILED(hr = setup->SetAccessPath(accessPath.c_str())) || FAILED(hr = setup->Attach(this, count, path, leaf)))
        return hr;
    *handlesTaken = true;
    // `*handlesTaken` is already true here, so if this last call fails the caller does not release
    // the leaf handle a second time.
    return setup->SetConversionStrictness(m_conversionStrictness);
}

// Parses the ID, checks the leaf, creates the node, names it and sets it up. Each step is skipped
// once `hr` has failed, so that the cleanup at the end serves success and failure alike; an early
// return in between would leak the path and perhaps the leaf.
HRESULT COPCNameSpaceBase::CreateItemNodeForID(IUnknown* owner, LPCWSTR accessPath, LPCWSTR itemID, IUnknown** itemNode)
{
    if (itemNode == nullptr)
        return E_INVALIDARG;
    *itemNode = nullptr;
    DWORD count = 0;
    COPCBranchHandle** path = nullptr;
    COPCLeafHandle* leaf = nullptr;
    HRESULT hr = ParseItemPathString(Text(itemID), &count, &path, &leaf);
    if (FAILED(hr))
        return hr;
    // The path stays ours; the leaf handle is ours until Attach succeeds, then the node's.
    bool handlesTaken = false;
    zrl::ComPtr<IUnknown> node;
    DWORD flags = 0;
    // A node is made just for a visible item. A hidden leaf, or a property even when it is shown,
    // gives E_FAIL.
    hr = GetLeafFlags(leaf, kBrowseVisibleLeaf, &flags);
    if (SUCCEEDED(hr) && ((flags & kBrowseVisibleLeaf) == 0 || !leaf->isItem))
        hr = E_FAIL;
    if (SUCCEEDED(hr))
        hr = CreateItemNodeFor(count, path, leaf, &node);
    // The creation hook may report success without giving a node; that has to become a failure,
    // because the node is dereferenced below.
    if (SUCCEEDED(hr) && !node)
        hr = E_FAIL;
    std::u16string canonical;
    if (SUCCEEDED(hr)) {
        // The node is named by the canonical ID, so that every spelling of one item that
        // resolves to the same leaf meets one node in the runtime's map.
        OPCNODEREF rootRef = 0;
        hr = GetRootBranchRef(&rootRef);
        if (SUCCEEDED(hr))
            hr = GetItemRefItemID(rootRef, leaf->itemRef, canonical);
        ReleaseBranchRef(rootRef);
    }
    if (SUCCEEDED(hr))
        hr = InitializeItemNode(node.Get(), owner, Text(accessPath), CanonicalItemID(canonical), count, path, leaf,
                                &handlesTaken);
    if (SUCCEEDED(hr)) {
        // Comes after the whole of InitializeItemNode, overrides included, and while the path
        // still exists. The path is freed below, so the node must not count on these handles after
        // the call.
        zrl::ComPtr<IOPCItemNodeSetup> setup;
        hr = node->QueryInterface(IID_IOPCItemNodeSetup, setup.ReleaseAndGetVoidAddress());
        if (SUCCEEDED(hr))
            hr = setup->Initialize(this, count, path, leaf);
    }
    if (!handlesTaken)
        ReleaseLeafHandle(leaf);
    else
        leaf->parent = nullptr; // an item's handle needs no parent, and the path goes now
    ReleasePath(count, path);
    if (FAILED(hr))
        return hr; // releasing the node releases the leaf handle it took
    *itemNode = node.Detach();
    return S_OK;
}

// ---- Enumeration -----------------------------------------------------------------------------

HRESULT COPCNameSpaceBase::GetFirstBranch(COPCBranchHandle* parent, COPCBranchHandle** handle)
{
    if (handle == nullptr)
        return E_INVALIDARG;
    *handle = nullptr;
    OPCNODEREF parentRef = 0;
    if (FAILED(GetBranchReference(parent, &parentRef)))
        return OPC_E_NS_NOMOREELEMENTS;
    OPCNODEREF child = 0;
    HRESULT hr = GetFirstChildBranchRef(parentRef, &child);
    if (FAILED(hr))
        return hr;
    hr = NewBranchHandle(parent, parentRef, child, handle);
    if (FAILED(hr))
        ReleaseBranchRef(child);
    return hr;
}

// Together with GetNextBranchOrItem this lists the branches first and then the items standing as
// branches: for branches A and B and items X and Y the order is A, B, X, Y. With no branches at
// all, the list starts at X.
HRESULT COPCNameSpaceBase::GetFirstBranchOrItem(COPCBranchHandle* parent, COPCBranchHandle** handle)
{
    HRESULT hr = GetFirstBranch(parent, handle);
    // A null `handle` also leaves here, as E_INVALIDARG from GetFirstBranch, before it could be
    // written to below.
    if (hr != OPC_E_NS_NOMOREELEMENTS)
        return hr;
    OPCNODEREF parentRef = 0;
    if (FAILED(GetBranchReference(parent, &parentRef)))
        return OPC_E_NS_NOMOREELEMENTS;
    return GetFirstItemBranch(parent, parentRef, handle);
}

HRESULT COPCNameSpaceBase::GetFirstItemBranch(COPCBranchHandle* parent, OPCNODEREF parentRef, COPCBranchHandle** handle)
{
    *handle = nullptr;
    OPCNODEREF item = 0;
    HRESULT hr = GetFirstChildItemRef(parentRef, &item);
    if (FAILED(hr))
        return hr;
    hr = NewItemBranchHandle(parent, parentRef, item, handle);
    if (FAILED(hr))
        ReleaseItemRef(item);
    return hr;
}

// The current handle marks the position and stays with the caller, who must keep it until this
// returns. The new handle takes over the same parent and parentRef, so the sequence stays under
// one branch.
HRESULT COPCNameSpaceBase::GetNextItemBranch(COPCBranchHandle* handle, COPCBranchHandle** next)
{
    *next = nullptr;
    OPCNODEREF item = 0;
    HRESULT hr = GetNextSiblingItemRef(handle->itemRef, &item);
    if (FAILED(hr))
        return hr;
    hr = NewItemBranchHandle(handle->parent, handle->parentRef, item, next);
    if (FAILED(hr))
        ReleaseItemRef(item);
    return hr;
}

// Stays within the kind of the current handle: a branch is followed by a branch and an item by an
// item. GetNextBranchOrItem is the one that crosses over.
HRESULT COPCNameSpaceBase::GetNextBranch(COPCBranchHandle* handle, COPCBranchHandle** next)
{
    if (handle == nullptr || next == nullptr)
        return E_INVALIDARG;
    *next = nullptr;
    if (!handle->isBranch)
        return GetNextItemBranch(handle, next);
    OPCNODEREF sibling = 0;
    HRESULT hr = GetNextSiblingBranchRef(handle->branchRef, &sibling);
    if (FAILED(hr))
        return hr;
    hr = NewBranchHandle(handle->parent, handle->parentRef, sibling, next);
    if (FAILED(hr))
        ReleaseBranchRef(sibling);
    return hr;
}

HRESULT COPCNameSpaceBase::GetNextBranchOrItem(COPCBranchHandle* handle, COPCBranchHandle** next)
{
    if (handle == nullptr || next == nullptr)
        return E_INVALIDARG;
    if (!handle->isBranch)
        return GetNextItemBranch(handle, next);
    const HRESULT hr = GetNextBranch(handle, next);
    if (hr != OPC_E_NS_NOMOREELEMENTS)
        return hr;
    // The branches are used up, so the list crosses over to the first item under the same parent,
    // found by the parentRef that the handle has carried along.
    return GetFirstItemBranch(handle->parent, handle->parentRef, next);
}

// A parent that stands on an item gives E_FAIL here, not the end of the list as in GetFirstBranch;
// GetFirstLeafOrProperty takes such parents.
HRESULT COPCNameSpaceBase::GetFirstLeaf(COPCBranchHandle* parent, COPCLeafHandle** leaf)
{
    if (leaf == nullptr)
        return E_INVALIDARG;
    *leaf = nullptr;
    OPCNODEREF parentRef = 0;
    HRESULT hr = GetBranchReference(parent, &parentRef);
    if (FAILED(hr))
        return hr;
    OPCNODEREF item = 0;
    hr = GetFirstChildItemRef(parentRef, &item);
    if (FAILED(hr))
        return hr;
    hr = NewLeafHandle(parent, item, leaf);
    if (FAILED(hr))
        ReleaseItemRef(item);
    return hr;
}

HRESULT COPCNameSpaceBase::GetFirstLeafOrProperty(COPCBranchHandle* parent, COPCLeafHandle** leaf)
{
    if (leaf == nullptr)
        return E_INVALIDARG;
    if (parent != nullptr && !parent->isBranch) {
        *leaf = nullptr;
        return GetFirstPropertyLeaf(parent, leaf);
    }
    return GetFirstLeaf(parent, leaf);
}

// Items step by their sibling reference and properties by their handle, so one loop serves both
// lists. `leaf` is not released here; the caller frees it after getting the next one.
HRESULT COPCNameSpaceBase::GetNextLeaf(COPCLeafHandle* leaf, COPCLeafHandle** next)
{
    if (leaf == nullptr || next == nullptr)
        return E_INVALIDARG;
    *next = nullptr;
    if (!leaf->isItem)
        return GetNextPropertyLeaf(leaf, next);
    OPCNODEREF item = 0;
    HRESULT hr = GetNextSiblingItemRef(leaf->itemRef, &item);
    if (FAILED(hr))
        return hr;
    hr = NewLeafHandle(leaf->parent, item, next);
    if (FAILED(hr))
        ReleaseItemRef(item);
    return hr;
}
