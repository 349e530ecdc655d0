/*
 * Implements a branch of the address space: two maps hold its child branches and leaves by name,
 * and an optional provider answers lookups that find no visible child here. Attaching files a
 * child under its name, and node references are built from map positions, so one lock must span
 * finding a position and using it. Remove hides nodes but leaves them in the maps, while
 * RemoveAllChildren drops them. Browse flags are gathered from the children, cached, and updated
 * from notes of new children. Methods holding the address space lock call others that take it
 * again, so it must be re-entrant.
 */
#include "RuntimeLIB/addressspace/OPCNode.h"

#include "RuntimeLIB/addressspace/OPCNameSpaceRefs.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"

#include <algorithm>
#include <memory>
#include <utility>

// ---- COPCBranch ------------------------------------------------------------------------------

// [branch, leaf][separator, prefix, suffix]
struct COPCBranch::SyntaxTexts
{
    std::u16string text[2][3];

    bool operator==(const SyntaxTexts&) const = default;
};

// One object shared by the branches with plain syntax. It is recognised by its address, so always
// hand out this reference, never a copy.
const COPCBranch::SyntaxTexts& COPCBranch::DefaultSyntax()
{
    static const SyntaxTexts texts{{{u".", u"", u""}, {u".", u"", u""}}};
    return texts;
}

COPCBranch::COPCBranch() noexcept = default;

COPCBranch::~COPCBranch()
{
    RemoveAllChildren();
    m_provider.Release();
    // Only a set of texts made for this branch is deleted. The shared default belongs to no
    // branch, and deleting null does nothing.
    if (const SyntaxTexts* texts = m_syntax.load(); texts != &DefaultSyntax())
        delete texts;
}

void COPCBranch::NextVisibleBranch(BranchPosition& position)
{
    COPCAddressSpaceLock lock;
    if (position == m_branches.end())
        return;
    // The position must come from m_branches and still be valid. Hidden children are stepped over,
    // and the result is the end when no visible one follows.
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
    // Names may repeat, so the exact name can match a run of entries; the first one not hidden
    // wins.
    auto [first, last] = map.equal_range(name);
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
        // The exact name exists but each entry with it is hidden. The search ends here and does
        // not try other spellings, even when case is ignored.
        return E_FAIL;
    }
    if (caseSensitive)
        return E_FAIL;
    // The map is ordered by the names as stored, so a match that ignores case can't use its
    // lookup. Each name is normalized and compared in turn, which costs time in proportion to the
    // number of children.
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

// On failure *position is left unwritten. On success it stays usable only as long as nobody
// empties the map, so the caller should hold the lock around this call and its use of the
// position.
HRESULT COPCBranch::FindBranchPosition(std::u16string_view name, BranchPosition* position)
{
    COPCAddressSpaceLock lock;
    return FindVisible(
        m_branches, name, AreBranchNamesCaseSensitive(), [this](std::u16string_view n) { return NormalizeName(n); },
        position);
}

HRESULT COPCBranch::FindLeafPosition(std::u16string_view name, LeafPosition* position)
{
    COPCAddressSpaceLock lock;
    return FindVisible(
        m_leaves, name, AreLeafNamesCaseSensitive(), [this](std::u16string_view n) { return NormalizeName(n); },
        position);
}

std::u16string COPCBranch::NormalizeName(std::u16string_view name)
{
    return UpperCaseName(name);
}

COPCBranch::BranchPosition COPCBranch::InsertChild(std::u16string name, IOPCBranchElement* child)
{
    COPCAddressSpaceLock lock;
    // The map entry holds its own reference to the child. An existing child of the same name is
    // not replaced: both stay.
    const auto position = m_branches.emplace(std::move(name), zrl::ComPtr<IOPCBranchElement>(child));
    NoteNewChild(nullptr, child);
    return position;
}

COPCBranch::LeafPosition COPCBranch::InsertChild2(std::u16string name, IOPCLeafElement* child)
{
    COPCAddressSpaceLock lock;
    const auto position = m_leaves.emplace(std::move(name), zrl::ComPtr<IOPCLeafElement>(child));
    NoteNewChild(child, nullptr);
    return position;
}

// Records that a new child may add browse flags, from this branch up through its parents, so that
// GetBrowseFlags can fold in the newcomers without asking each child again. A branch whose flags
// are not computed needs no note, because its next gathering visits its children anyway; the climb
// still goes on, as a parent may have computed flags.
void COPCBranch::NoteNewChild(IOPCLeafElement* leaf, IOPCBranchElement* branch)
{
    COPCAddressSpaceLock lock;
    COPCBranch* at = this;
    while (at != nullptr) {
        if ((at->m_browseFlags & kBrowseComputed) != 0) {
            const std::size_t noted = at->m_newLeaves.size() + at->m_newBranches.size();
            // The limit is a quarter of the children, but at least 16. A branch with 400 children
            // holds up to 100 notes and then drops its cache at the next attach; one with 40
            // children does so once 16 are noted.
            if (noted >= std::max<std::size_t>(16, (at->m_leaves.size() + at->m_branches.size()) / 4)) {
                // Gathering again now costs no more than the attaches noted: the notes stay bounded.
                at->m_browseFlags = 0;
                at->m_newLeaves.clear();
                at->m_newBranches.clear();
            } else if (leaf != nullptr) {
                // Only the branch that received the leaf notes the leaf itself; the branches above
                // note the branch through which it came.
                at->m_newLeaves.push_back(leaf);
            } else if (at->m_newBranches.empty() || at->m_newBranches.back() != branch) {
                // Comparing with the last note is enough for the common run of attaches: many
                // leaves added in a row under one branch leave a single note in its parent.
                at->m_newBranches.push_back(branch);
            }
        }
        // The branch above may gain what this one gained.
        leaf = nullptr;
        branch = static_cast<IOPCBranchElement*>(at);
        IOPCBranchElement* parent = at->m_parent;
        // The climb ends at the root, or at a parent that is not a COPCBranch, since such a parent
        // has no notes to fill.
        at = parent == nullptr ? nullptr : dynamic_cast<COPCBranch*>(FromUnknown(parent));
    }
}

// Returns a counted copy, so the caller can use the provider after the lock is given up even if
// SetProvider replaces it meanwhile.
zrl::ComPtr<IOPCBranchElement> COPCBranch::GetProviderPointer() const
{
    COPCAddressSpaceLock lock;
    return m_provider;
}

// Needed where flags may be lost, as when a child is hidden: folding in notes can only add flags,
// so the cache must be gathered anew. Pending notes may stay, since the next full gathering clears
// them.
void COPCBranch::InvalidateBrowseFlags()
{
    COPCAddressSpaceLock lock;
    m_browseFlags = 0;
    InvalidateParentFlags();
}

// Only the position that matches `leaf` is written, so the other pointer may be null. The child
// must offer the matching element interface, or the call ends with E_FAIL and nothing is filed.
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
        // Set before the child is filed, because NoteNewChild and later climbs rely on parent
        // links.
        node->SetOwner(m_owner);
        node->SetParent(static_cast<IOPCBranchElement*>(this));
    }
    try {
        if (leaf) {
            zrl::ComPtr<IOPCLeafElement> element = QueryInterfaceAs<IOPCLeafElement>(child);
            if (!element)
                return E_FAIL;
            *leafPos = InsertChild2(std::move(name), element.Get());
        } else {
            zrl::ComPtr<IOPCBranchElement> element = QueryInterfaceAs<IOPCBranchElement>(child);
            if (!element)
                return E_FAIL;
            *branchPos = InsertChild(std::move(name), element.Get());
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
    // Held from the attach to the making of the reference, so that no other thread can empty the
    // map and leave the position dangling in between.
    COPCAddressSpaceLock lock;
    BranchPosition position = m_branches.end();
    HRESULT hr = AttachChild(child, false, &position, nullptr);
    if (FAILED(hr))
        return hr;
    // If this fails, the child stays attached although the caller gets no reference to it.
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
    // The position may be the end of the map, as FirstBranch passes it when no child is visible.
    // Until the object is moved on, the unique_ptr frees it on the failure path.
    std::unique_ptr<COPCNodeRefObject> object(new (std::nothrow) COPCNodeRef(m_owner, this, parentRef, position));
    if (!object || !zrl::AllocationAllowed())
        return CountOutOfMemory(E_OUTOFMEMORY);
    return SettleAndRegisterNodeRef(std::move(object), ref);
}

HRESULT COPCBranch::MakeLeafRef(OPCNODEREF parentRef, LeafPosition position, OPCNODEREF* ref)
{
    // Leaves use COPCNodeRef2, because their positions belong to a different map type than those
    // of branches.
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
    // Own children come first. A hidden child counts as not found, so the provider may still
    // answer for its name.
    if (SUCCEEDED(FindBranchPosition(name == nullptr ? u"" : name, &position)))
        return MakeBranchRef(parentRef, position, ref);
    if (!m_provider)
        return OPC_E_NS_NOMOREELEMENTS;
    OPCNODEREF providerRef = 0;
    // The provider gets the name as passed, null included, whereas the local search turned null
    // into an empty name.
    const HRESULT hr = m_provider->FindBranch(parentRef, name, &providerRef);
    if (FAILED(hr))
        return hr;
    // The provider's reference is not returned directly: it is registered together with this
    // branch and the caller's parent reference. The false marks a branch; FindLeaf passes true.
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
    // Runs before the first position is taken, since the hook may change which children exist or
    // are visible. Its failure ends the call with *ref still 0.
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
    // Only children held here are found; unlike FindBranch, this doesn't turn to the provider.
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

// By default names carry no prefix or suffix and are joined by a dot, so "A" and "B" give "A.B". A
// derived class may answer differently, and GetChildSyntax picks that up.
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

// Reads the texts for branches and leaves on first use and keeps them in m_syntax, so later calls
// need neither the getters nor the address space lock. A getter whose answer changes afterwards is
// therefore not noticed. If a getter fails, nothing is kept and the next call tries again.
HRESULT COPCBranch::GetChildSyntax(bool leaf, ChildSyntax& syntax)
{
    // Acquire pairs with the exchange below, so a thread that sees the pointer also sees the
    // finished texts behind it.
    const SyntaxTexts* texts = m_syntax.load(std::memory_order_acquire);
    if (texts == nullptr) {
        using Getter = HRESULT (IOPCBranchElement::*)(LPWSTR*);
        static constexpr Getter kGetters[2][3] = {
            {&IOPCBranchElement::GetBranchSeparator, &IOPCBranchElement::GetBranchPrefix,
             &IOPCBranchElement::GetBranchSuffix},
            {&IOPCBranchElement::GetLeafSeparator, &IOPCBranchElement::GetLeafPrefix,
             &IOPCBranchElement::GetLeafSuffix},
        };
        std::unique_ptr<SyntaxTexts> read;
        try {
            read = std::make_unique<SyntaxTexts>();
            for (int kind = 0; kind < 2; ++kind)
                for (int part = 0; part < 3; ++part) {
                    LPWSTR text = nullptr;
                    // Called through the interface, so a derived class's own getter is the one
                    // that runs. The table order must match the index order of SyntaxTexts:
                    // separator, prefix, suffix.
                    const HRESULT hr = (static_cast<IOPCBranchElement*>(this)->*kGetters[kind][part])(&text);
                    if (FAILED(hr))
                        return hr;
                    read->text[kind][part] = TakeCoTaskText(text);
                }
        } catch (const std::bad_alloc&) {
            return CountOutOfMemory(E_OUTOFMEMORY);
        }
        // Texts equal to the default are not kept separately: the branch points to the shared
        // object and its own copy is freed on leaving this block.
        const SyntaxTexts* kept = *read == DefaultSyntax() ? &DefaultSyntax() : read.get();
        const SyntaxTexts* expected = nullptr;
        // Several threads may read the texts at once, but only the first stores its pointer. For a
        // later one `expected` then holds the stored pointer, and its unique_ptr frees the extra
        // copy.
        if (m_syntax.compare_exchange_strong(expected, kept, std::memory_order_acq_rel)) {
            if (kept == read.get())
                static_cast<void>(read.release()); // the branch owns it now
            texts = kept;
        } else {
            texts = expected; // another thread read the same texts first
        }
    }
    const std::u16string* parts = texts->text[leaf ? 1 : 0];
    syntax = {parts[0], parts[1], parts[2]};
    return S_OK;
}

HRESULT COPCBranch::GetProvider(IOPCBranchElement** provider)
{
    if (provider == nullptr)
        return E_INVALIDARG;
    COPCAddressSpaceLock lock;
    // Having no provider is not an error: the caller gets S_OK with a null pointer and must test
    // for it.
    return m_provider ? m_provider.CopyTo(provider) : (*provider = nullptr, S_OK);
}

HRESULT COPCBranch::SetProvider(IOPCBranchElement* provider)
{
    // Declared outside the locked block, so the old provider is released only after this lock is
    // given up; a last release can run foreign code.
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
    // The counted copy lets the provider be called without this method holding the lock.
    zrl::ComPtr<IOPCBranchElement> provider = GetProviderPointer();
    if (!provider)
        return E_NOTIMPL;
    return provider->GetProviderText(text);
}

HRESULT COPCBranch::GetBrowseFlags(DWORD* flags)
{
    if (flags == nullptr)
        return E_INVALIDARG;
    // A hidden branch answers without looking at its children or its cache, so the cached value
    // never carries the hidden flags.
    if (IsHidden()) {
        *flags = kBrowseNodeHidden | kBrowseHidden;
        return S_OK;
    }
    COPCAddressSpaceLock lock;
    // Hidden children no longer count; hiding a child clears this cache up the parent chain and
    // an attached child is folded in, so it follows the tree.
    constexpr DWORD kBoth = kBrowseSubtreeA | kBrowseSubtreeB;
    // Folds in only the noted children and keeps what was gathered before: a cache with
    // kBrowseSubtreeA and a new leaf with kBrowseSubtreeB end with both. Starting from
    // m_browseFlags also keeps kBrowseComputed set.
    if ((m_browseFlags & kBrowseComputed) != 0 && (!m_newLeaves.empty() || !m_newBranches.empty())) {
        DWORD gathered = m_browseFlags;
        for (IOPCLeafElement* leaf : m_newLeaves) {
            DWORD child = 0;
            if (SUCCEEDED(leaf->GetBrowseFlags(&child)) && (child & kBrowseNodeHidden) == 0)
                gathered |= child & kBoth;
        }
        for (IOPCBranchElement* branch : m_newBranches) {
            DWORD child = 0;
            // For a noted branch this call folds in that branch's own notes first, so a leaf added
            // several levels down reaches this cache. A child that fails to answer is passed over
            // and does not fail the call.
            if (SUCCEEDED(branch->GetBrowseFlags(&child)) && (child & kBrowseNodeHidden) == 0)
                gathered |= child & kBoth;
        }
        m_newLeaves.clear();
        m_newBranches.clear();
        m_browseFlags = gathered;
    }
    // The full gathering visits the children themselves, so pending notes have nothing to add and
    // are dropped. A branch without children still ends with kBrowseComputed set and is not
    // gathered again.
    if ((m_browseFlags & kBrowseComputed) == 0) {
        m_newLeaves.clear();
        m_newBranches.clear();
        DWORD gathered = kBrowseComputed;
        for (auto& [name, leaf] : m_leaves) {
            DWORD child = 0;
            if (SUCCEEDED(leaf->GetBrowseFlags(&child)) && (child & kBrowseNodeHidden) == 0)
                gathered |= child & kBoth;
            // Once both flags are set no further child can change the result, so the remaining
            // ones are not asked.
            if ((gathered & kBoth) == kBoth)
                break;
        }
        if ((gathered & kBoth) != kBoth) {
            // Branches come after the leaves because asking one may gather its whole subtree; this
            // is skipped when the leaves already gave both flags.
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
    // The maps are swapped into these locals so that the children are released after the lock is
    // given up, when the locals go out of scope. Positions taken from the maps earlier must not be
    // used after this call. No removal is notified here, unlike in Remove.
    BranchMap branches;
    LeafMap leaves;
    {
        COPCAddressSpaceLock lock;
        for (auto& [name, branch] : m_branches)
            branch->RemoveAllChildren();
        branches.swap(m_branches);
        leaves.swap(m_leaves);
        m_browseFlags = 0;
        m_newLeaves.clear();
        m_newBranches.clear();
    }
    return S_OK;
}

// Takes one setting from the owner for both branch and leaf names. When the owner is null, lacks
// the interface or fails to answer, the present settings stay and the result is still S_OK.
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

// Does not pass the owner on to children already attached; AttachChild gives a child its owner at
// the time it is added. Setting null keeps the case settings last read.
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

// Without `recursive` the children are only notified and keep their own state; with it each
// visible child is removed and asked to hide itself. The first failure ends the work: children
// handled before it stay removed, and this branch is not hidden.
HRESULT COPCBranch::RemoveLocked(BOOL recursive, BOOL hideSelf)
{
    COPCAddressSpaceLock lock;
    if (!recursive) {
        const HRESULT hr = NotifyRemovedLocked();
        if (FAILED(hr))
            return hr;
    } else {
        for (auto& [name, branch] : m_branches) {
            // A child already hidden is passed over, so repeating a removal does not handle it
            // twice.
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
    // Comes last, after the children have been handled. The cached flags here and in the parents
    // are cleared only when Hide returns true.
    if (hideSelf && Hide())
        InvalidateBrowseFlags();
    return S_OK;
}

HRESULT COPCBranch::Remove(BOOL recursive, BOOL hideSelf)
{
    // Opened before any change and delivered after RemoveLocked has given up its own lock.
    COPCItemChangeScope scope;
    HRESULT hr = RemoveLocked(recursive, hideSelf);
    // Delivered even when the removal failed, because children handled before the failure have
    // already changed. The failure of the removal takes precedence over one of the delivery.
    const HRESULT delivered = scope.Deliver();
    if (FAILED(hr))
        return hr;
    return FAILED(delivered) ? delivered : S_OK;
}

// Passes the notice to visible children only, branches before leaves, and hides nothing. A failure
// leaves the remaining children without notice.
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
    // The lock taken inside is given up on return, so the delivery that follows does not run under
    // it.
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
        // The block ends the lock before Deliver is called; widening it would make the delivery
        // run with the lock held.
        COPCAddressSpaceLock lock;
        for (auto& [name, branch] : m_branches) {
            if (!IsVisibleElement(branch.Get()))
                continue;
            hr = branch->NotifySubtree(argument);
            if (FAILED(hr))
                break;
        }
        // The test of hr in the loop condition skips the leaves when a branch failed, and stops at
        // the first leaf that fails.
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
