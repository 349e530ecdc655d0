/*
 * Walks a namespace lazily and yields one branch name, leaf name or item ID per request, depending
 * on the filter type. Next and Skip draw from GetNext, which replays the strings already kept and
 * then lets FetchNext advance the walk; FetchNext takes candidates from NextBranch or NextLeaf
 * until one passes the filters. A setter that changes the walk calls Clear and then Restart, in
 * that order, because Restart overwrites the root handle that Clear gives back. Walk state and
 * settings are guarded by the object's lock, which stays held during the walk's calls into the
 * namespace.
 */
#include "RuntimeLIB/da/OPCEnumItemID.h"

#include "RuntimeLIB/framework/OPCInterfaces.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/base/critical_section.h"

#include <new>

namespace {

// Criteria that begin with this text select elements with the kAlarmFlag bit; the rest of the text
// is the name pattern.
constexpr std::u16string_view kAlarmPrefix = u"$$ALARM:";
constexpr DWORD kAlarmFlag = 0x10;

// Takes a task-allocated text from the namespace; null gives an empty text.
std::u16string TakeText(LPWSTR text)
{
    return text == nullptr ? std::u16string() : CoTaskMemToWString(text);
}

} // namespace

HRESULT COPCEnumItemID::Create(IOPCEnumItemIDInit** out)
{
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    zrl::ComObject<COPCEnumItemID>* object = nullptr;
    // The reference that comes with the new object passes to the caller, so there is no Release
    // here.
    const HRESULT hr = zrl::CreateObject(&object);
    if (FAILED(hr))
        return CountOutOfMemory(hr);
    *out = static_cast<IOPCEnumItemIDInit*>(object);
    return S_OK;
}

HRESULT COPCEnumItemID::FinalConstruct() noexcept
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    // There is no namespace yet, so this just sets the start values and answers S_OK.
    return Restart();
}

void COPCEnumItemID::FinalRelease() noexcept
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    // The handles go back through the namespace, so its own reference has to be dropped last.
    Clear();
    ReleaseStart();
    m_produced.clear();
    m_nameSpace.Release();
}

// The owned copy must go back to the namespace that made it, so this runs before m_nameSpace is
// replaced. The lent pointer is merely forgotten, since no reference was taken for it.
void COPCEnumItemID::ReleaseStart() noexcept
{
    if (m_start != nullptr && m_nameSpace)
        m_nameSpace->ReleaseBranchHandle(m_start);
    m_start = nullptr;
    m_startLent = nullptr;
}

void COPCEnumItemID::CountCall(DWORD index) const
{
    if (IOPCDAComponent* host = m_host.load(std::memory_order_acquire))
        host->IncrementCounter(index);
}

// ---- Walk state ------------------------------------------------------------------------------

HRESULT COPCEnumItemID::Restart()
{
    // Releases nothing: handles still held from an earlier walk would be lost, hence the Clear
    // before it in the setters.
    m_leafState = -1;
    m_branchState = -1;
    m_lastResult = E_FAIL;
    m_replay = 0;
    m_walkEnded = false;
    m_enumerationEnded = false;
    if (!m_nameSpace)
        return S_OK;
    // The root is the base for building item IDs; the walk itself begins at the start position.
    return m_nameSpace->GetRootHandle(&m_root);
}

void COPCEnumItemID::Clear()
{
    m_replay = 0;
    m_walkEnded = false;
    // A restarted walk produces its strings again; replaying the old ones first would list
    // them twice (or list what the new filters refuse).
    m_produced.clear();
    // Handles come from the namespace, so without one the walk holds none.
    if (!m_nameSpace)
        return;
    // Every reference the walk holds goes, whatever the filter type and the state: a walk
    // stopped right after a descent holds stack entries in branch state -1.
    if (m_leaf != nullptr) {
        m_nameSpace->ReleaseLeafHandle(m_leaf);
        m_leaf = nullptr;
    }
    for (auto it = m_stack.rbegin(); it != m_stack.rend(); ++it)
        m_nameSpace->ReleaseBranchHandle(*it);
    m_stack.clear();
    if (m_root != nullptr) {
        m_nameSpace->ReleaseBranchHandle(m_root);
        m_root = nullptr;
    }
    m_leafState = -1;
    m_branchState = -1;
}

HRESULT COPCEnumItemID::GetNext(std::u16string& text)
{
    // After three strings and a Reset, m_replay is 0: the next three calls answer from m_produced
    // and the fourth goes on with the walk.
    if (m_replay < m_produced.size()) {
        text = m_produced[m_replay++];
        return S_OK;
    }
    if (m_walkEnded)
        return E_FAIL;
    HRESULT hr = FetchNext(text);
    if (SUCCEEDED(hr)) {
        try {
            m_produced.push_back(text);
        } catch (const std::bad_alloc&) {
            hr = CountOutOfMemory(E_OUTOFMEMORY);
        }
    }
    if (FAILED(hr)) {
        // Any failure ends the walk, running out of memory included. A Reset replays the kept
        // strings and then meets this end again; a setter that restarts the walk clears it.
        m_walkEnded = true;
        return hr;
    }
    // Keeps m_replay equal to the number of kept strings, so the next call fetches instead of
    // replaying the string just returned.
    ++m_replay;
    return hr;
}

HRESULT COPCEnumItemID::FetchNext(std::u16string& text)
{
    if (!m_nameSpace)
        return E_FAIL;
    std::u16string pattern = m_criteria;
    // An element passes if (flags & mask) equals value. Plain criteria refuse hidden elements and
    // ignore the alarm bit; with the prefix the element must also carry 0x10, so flags of 0 are
    // refused and flags of 0x10 pass.
    DWORD mask = kBrowseHidden;
    DWORD value = 0;
    // Criteria shorter than the prefix compare unequal and are treated as a plain pattern.
    if (m_criteria.compare(0, kAlarmPrefix.size(), kAlarmPrefix) == 0) {
        pattern = m_criteria.substr(kAlarmPrefix.size());
        mask = kBrowseHidden | kAlarmFlag;
        value = kAlarmFlag;
    } else if (m_filterType == OPC_BRANCH) {
        pattern.clear(); // branch names are never filtered by the criteria
    }

    for (;;) {
        DWORD flags = 0;
        bool passes = true;
        if (m_filterType == OPC_BRANCH) {
            COPCBranchHandle* branch = nullptr;
            // The branch still belongs to m_stack and is released by the next step or by Clear, so
            // it must not be released in this loop.
            HRESULT hr = NextBranch(&branch);
            if (FAILED(hr))
                return hr;
            hr = m_nameSpace->GetBranchFlags(branch, &flags);
            if (FAILED(hr))
                return hr;
            // In branch mode a pattern is left only after the alarm prefix. It is matched against
            // the branch's item ID, although the text handed out is the branch name.
            if (!pattern.empty()) {
                LPWSTR name = nullptr;
                hr = m_nameSpace->GetBranchItemID(m_root, branch, &name);
                // Taken over before the result is checked, so a text delivered along with a
                // failure is not lost.
                const std::u16string owned = TakeText(name);
                if (FAILED(hr))
                    return hr;
                passes = m_nameSpace->MatchBrowseName(owned.c_str(), pattern.c_str()) == S_OK;
            }
            if (!passes || (flags & mask) != value)
                continue;
            LPWSTR name = nullptr;
            hr = m_nameSpace->GetBranchName(branch, &name);
            text = TakeText(name);
            return hr;
        }

        COPCLeafHandle* leaf = nullptr;
        HRESULT hr = NextLeaf(&leaf);
        if (FAILED(hr))
            return hr;
        hr = m_nameSpace->GetLeafFlags(leaf, mask, &flags);
        if (FAILED(hr))
            return hr;
        if (m_rights != 0) {
            DWORD rights = 0;
            hr = m_nameSpace->GetLeafAccessRights(leaf, &rights);
            if (FAILED(hr))
                return hr;
            // With a filter of 3, a leaf with rights 1 is refused and one with rights 3 passes.
            passes = (rights & m_rights) == m_rights;
        }
        if (passes && m_dataType != VT_EMPTY) {
            VARTYPE vt = VT_EMPTY;
            hr = m_nameSpace->GetLeafDataType(leaf, 0, &vt);
            if (FAILED(hr))
                return hr;
            passes = vt == m_dataType;
        }
        // Leaf browsing yields the plain name, flat browsing the item ID built from the root, so
        // leaves of different branches can be told apart. The pattern is matched against the same
        // text that is handed out.
        auto output = [&](LPWSTR* name) ZRL_REQUIRES(ObjectCriticalSection()) {
            return m_filterType == OPC_LEAF ? m_nameSpace->GetLeafName(leaf, name)
                                            : m_nameSpace->GetLeafItemID(m_root, leaf, name);
        };
        if (passes && !pattern.empty()) {
            LPWSTR name = nullptr;
            hr = output(&name);
            const std::u16string owned = TakeText(name);
            if (FAILED(hr))
                return hr;
            passes = m_nameSpace->MatchBrowseName(owned.c_str(), pattern.c_str()) == S_OK;
            if (passes && (flags & mask) == value) {
                // The text fetched for matching is the result, which saves a second call to the
                // namespace.
                text = owned;
                return hr;
            }
            continue;
        }
        if (!passes || (flags & mask) != value)
            continue;
        LPWSTR name = nullptr;
        hr = output(&name);
        text = TakeText(name);
        return hr;
    }
}

// Stays on one level: the first child of the start position, then its siblings, without
// descending. The stack therefore holds at most one entry, the branch handed out last, which stays
// valid until the next call.
HRESULT COPCEnumItemID::NextBranch(COPCBranchHandle** branch)
{
    *branch = nullptr;
    if (m_branchState == -1) {
        COPCBranchHandle* child = nullptr;
        const HRESULT hr = m_nameSpace->GetFirstBranch(StartPosition(), &child);
        if (FAILED(hr)) {
            m_branchState = 1;
            m_lastResult = hr;
            return hr;
        }
        m_stack.assign(1, child);
        m_branchState = 0;
        *branch = child;
        return S_OK;
    }
    if (m_branchState == 0 && !m_stack.empty()) {
        COPCBranchHandle* next = nullptr;
        // The sibling is looked up from the current handle, so that handle can be released only
        // afterwards.
        const HRESULT hr = m_nameSpace->GetNextBranch(m_stack.back(), &next);
        m_nameSpace->ReleaseBranchHandle(m_stack.back());
        if (FAILED(hr)) {
            // The entry has just been released; left on the stack, it would be released again by
            // Clear.
            m_stack.clear();
            m_branchState = 1;
            m_lastResult = hr;
            return hr;
        }
        m_stack.back() = next;
        *branch = next;
        return S_OK;
    }
    return E_FAIL;
}

// Leaf browsing covers just the start position. Flat browsing goes depth first: if the start holds
// leaf a and branches B and D, and B holds leaf b and branch C, the order is a, b, the leaves of
// C, then those of D. The returned leaf stays owned by m_leaf.
HRESULT COPCEnumItemID::NextLeaf(COPCLeafHandle** leaf)
{
    *leaf = nullptr;
    for (;;) {
        // In flat mode a branch whose leaves are used up skips this part and goes on to the
        // branches; in leaf mode it is always entered, so the walk ends without descending.
        if (m_filterType == OPC_LEAF || m_leafState != 1) {
            HRESULT hr = S_OK;
            if (m_leafState == -1) {
                hr = m_nameSpace->GetFirstLeaf(CurrentBranch(), &m_leaf);
                m_leafState = SUCCEEDED(hr) ? 0 : 1;
            } else if (m_leafState == 0) {
                COPCLeafHandle* next = nullptr;
                hr = m_nameSpace->GetNextLeaf(m_leaf, &next);
                m_nameSpace->ReleaseLeafHandle(m_leaf);
                // The old leaf is already released, so null on failure keeps Clear from releasing
                // it a second time.
                m_leaf = SUCCEEDED(hr) ? next : nullptr;
                m_leafState = SUCCEEDED(hr) ? 0 : 1;
            } else {
                hr = E_FAIL; // leaves used up
            }
            if (SUCCEEDED(hr)) {
                *leaf = m_leaf;
                return S_OK;
            }
            if (m_filterType == OPC_LEAF)
                return hr;
        }

        // OPC_FLAT: on through the branches, depth first.
        if (m_branchState == -1) {
            COPCBranchHandle* child = nullptr;
            const HRESULT hr = m_nameSpace->GetFirstBranch(CurrentBranch(), &child);
            if (SUCCEEDED(hr)) {
                try {
                    m_stack.push_back(child);
                } catch (const std::bad_alloc&) {
                    // The child did not get onto the stack, where Clear would find it, so it is
                    // given back here.
                    m_nameSpace->ReleaseBranchHandle(child);
                    m_lastResult = CountOutOfMemory(E_OUTOFMEMORY);
                    m_branchState = 1;
                    return m_lastResult;
                }
                // Both states start afresh for the branch just entered: its leaves come first,
                // then its own first child.
                m_leafState = -1;
                m_branchState = -1;
                continue;
            }
            m_lastResult = hr;
            if (m_stack.empty()) {
                m_branchState = 1;
                return hr;
            }
            // No children here: the next pass replaces the top of the stack with its next sibling.
            m_branchState = 0;
            continue;
        }
        if (m_branchState == 0) {
            COPCBranchHandle* next = nullptr;
            const HRESULT hr = m_nameSpace->GetNextBranch(m_stack.back(), &next);
            m_nameSpace->ReleaseBranchHandle(m_stack.back());
            if (SUCCEEDED(hr)) {
                m_stack.back() = next;
                m_leafState = -1;
                m_branchState = -1;
                continue;
            }
            m_lastResult = hr;
            // This level is used up. The parent's leaves and children are done, so with the branch
            // state still 0 the next pass looks for the parent's sibling.
            m_stack.pop_back();
            if (m_stack.empty()) {
                m_branchState = 1;
                return hr;
            }
            continue;
        }
        // The walk has ended; further calls repeat the result that ended it.
        return m_lastResult;
    }
}

// ---- IEnumString -----------------------------------------------------------------------------

HRESULT COPCEnumItemID::Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched)
{
    CountCall(kStatEnumItemIDNext);
    if (pceltFetched != nullptr)
        *pceltFetched = 0;
    if (rgelt == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    ULONG fetched = 0;
    while (!m_enumerationEnded && fetched < celt) {
        std::u16string text;
        if (FAILED(GetNext(text))) {
            // Later calls then fetch nothing until Reset or a restarting setter clears the flag.
            m_enumerationEnded = true;
            break;
        }
        const HRESULT hr = WStringToCoTaskMem(text, &rgelt[fetched]);
        if (FAILED(hr)) {
            // The strings written so far belong to the caller, and the count tells how many there
            // are to free.
            if (pceltFetched != nullptr)
                *pceltFetched = fetched;
            return hr;
        }
        ++fetched;
    }
    if (pceltFetched != nullptr)
        *pceltFetched = fetched;
    return fetched == celt ? S_OK : S_FALSE;
}

HRESULT COPCEnumItemID::Skip(ULONG celt)
{
    CountCall(kStatEnumItemIDSkip);
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    ULONG skipped = 0;
    while (!m_enumerationEnded && skipped < celt) {
        // A skipped string is still fetched and kept in m_produced, so a Reset brings it back for
        // a later Next.
        std::u16string text;
        if (FAILED(GetNext(text))) {
            m_enumerationEnded = true;
            break;
        }
        ++skipped;
    }
    return skipped == celt ? S_OK : S_FALSE;
}

// Leaves the walk and its handles where they are and rewinds only the replay, so strings already
// produced come back as they were, without asking the namespace again.
HRESULT COPCEnumItemID::Reset()
{
    CountCall(kStatEnumItemIDReset);
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_enumerationEnded = false;
    m_replay = 0;
    return S_OK;
}

// The clone receives the settings and builds a walk of its own. Each setter restarts that walk,
// which costs little because no element is fetched before the first request.
HRESULT COPCEnumItemID::Clone(IEnumString** ppEnum)
{
    CountCall(kStatEnumItemIDClone);
    if (ppEnum == nullptr)
        return E_INVALIDARG;
    *ppEnum = nullptr;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    zrl::ComPtr<IOPCEnumItemIDInit> clone;
    HRESULT hr = Create(&clone);
    if (FAILED(hr))
        return hr;
    hr = clone->SetHost(m_host.load(std::memory_order_acquire));
    // The namespace goes first, so that SetPosition can copy the start position at once instead of
    // keeping a lent pointer.
    if (SUCCEEDED(hr) && m_nameSpace)
        hr = clone->SetNameSpace(m_nameSpace.Get());
    if (SUCCEEDED(hr))
        hr = clone->SetPosition(StartPosition());
    if (SUCCEEDED(hr))
        hr = clone->SetBrowseFilterType(m_filterType);
    if (SUCCEEDED(hr))
        hr = clone->SetFilterCriteria(m_criteria.c_str());
    if (SUCCEEDED(hr))
        hr = clone->SetDataTypeFilter(m_dataType);
    if (SUCCEEDED(hr))
        hr = clone->SetAccessRightsFilter(m_rights);
    if (FAILED(hr))
        return hr;
    return clone->QueryInterface(IEnumString::kIID, reinterpret_cast<void**>(ppEnum));
}

// ---- IOPCEnumItemIDInit ----------------------------------------------------------------------

HRESULT COPCEnumItemID::SetAccessRightsFilter(DWORD rights)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    Clear();
    m_rights = rights;
    return Restart();
}

HRESULT COPCEnumItemID::SetNameSpace(IOPCNameSpaceInternal* nameSpace)
{
    if (nameSpace == nullptr)
        return E_INVALIDARG;
    OPCNAMESPACETYPE organization = OPC_NS_HIERARCHIAL;
    // Asked before the lock is taken and before any member changes, so a failure leaves the
    // current walk intact.
    const HRESULT hr = nameSpace->QueryOrganization(&organization);
    if (FAILED(hr))
        return hr;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    COPCBranchHandle* start = nullptr;
    if (StartPosition() != nullptr) {
        // The start position, lent or owned, is copied through the new namespace while the old
        // handle is still valid; if that fails, nothing has changed yet.
        const HRESULT copied = nameSpace->CopyBranchHandle(StartPosition(), &start);
        if (FAILED(copied))
            return copied;
    }
    Clear();
    // Must come before the assignment below, as the old copy goes back to the old namespace.
    ReleaseStart();
    m_nameSpace = nameSpace;
    m_organization = organization;
    m_start = start;
    const HRESULT restarted = Restart();
    if (FAILED(restarted)) {
        // Without a root the walk cannot run, so the enumerator returns to having no namespace and
        // requests yield nothing.
        ReleaseStart();
        m_nameSpace.Release();
    }
    return restarted;
}

HRESULT COPCEnumItemID::SetBrowseFilterType(DWORD type)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    // A flat namespace turns any value into OPC_LEAF, even an unknown one. The organisation is
    // known only after SetNameSpace, which does not adjust the type itself, so the type is to be
    // set after the namespace.
    if (m_organization == OPC_NS_FLAT)
        type = OPC_LEAF;
    else if (type != OPC_BRANCH && type != OPC_LEAF && type != OPC_FLAT)
        return E_INVALIDARG;
    Clear();
    m_filterType = type;
    return Restart();
}

HRESULT COPCEnumItemID::SetDataTypeFilter(VARTYPE vt)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    Clear();
    m_dataType = vt;
    return Restart();
}

HRESULT COPCEnumItemID::SetFilterCriteria(LPCWSTR criteria)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    Clear();
    try {
        m_criteria = criteria == nullptr ? u"" : criteria;
    } catch (const std::bad_alloc&) {
        // Clear has already dropped the old walk, so a new one is started even though the criteria
        // could not be stored.
        Restart();
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return Restart();
}

HRESULT COPCEnumItemID::SetPosition(COPCBranchHandle* position)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    COPCBranchHandle* start = nullptr;
    if (position != nullptr && m_nameSpace) {
        // Copied before the old start is released, so a refused position leaves the walk as it
        // was.
        const HRESULT copied = m_nameSpace->CopyBranchHandle(position, &start);
        if (FAILED(copied))
            return copied;
    }
    Clear();
    ReleaseStart();
    if (m_nameSpace)
        m_start = start;
    else
        m_startLent = position;
    return Restart();
}

HRESULT COPCEnumItemID::SetHost(IOPCDAComponent* component)
{
    // Has no effect on the walk, so it needs neither the lock nor a restart.
    m_host.store(component, std::memory_order_release);
    return S_OK;
}
