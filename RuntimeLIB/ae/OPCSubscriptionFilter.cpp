/*
 * Decides which events reach a subscription and which attributes go with them.
 * COPCSubscriptionFilter holds one set of criteria: CheckArguments tests raw arguments, Assign
 * stores them, Get hands back task-allocated copies and Passes applies them to one event.
 * COPCReturnedAttributes keeps a list of attribute ids for each category behind its own lock,
 * while the filter methods take no lock, so their callers must keep Assign apart from Get and
 * Passes. CheckFilterName looks a filter name up in the area space and uses the same name matching
 * as Passes.
 */
#include "RuntimeLIB/ae/OPCSubscriptionFilter.h"

#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCPattern.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/alloc.h"
#include "platform/com/comptr.h"
#include "platform/com/taskmem.h"

#include <algorithm>
#include <new>

namespace {

// A null string becomes an empty view, because building a string view from a null pointer is
// undefined. The view borrows the text, which must outlive it.
std::u16string_view View(LPCWSTR text) noexcept
{
    return text != nullptr ? std::u16string_view(text) : std::u16string_view();
}

// Task-allocated copies of the strings; null for an empty list.
HRESULT CopyStrings(const std::vector<std::u16string>& strings, zrl::TaskMemArray<LPWSTR>& out) noexcept
{
    out.reset();
    if (strings.empty())
        return S_OK;
    if (!out.allocate(strings.size()))
        return CountOutOfMemory(E_OUTOFMEMORY);
    for (std::size_t i = 0; i < strings.size(); ++i) {
        // A failure here leaves the partly filled array in out, so the caller has to keep owning
        // it and must not publish it.
        const HRESULT hr = WStringToCoTaskMem(strings[i], &out[i]);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// Whether one of the names listed by the enumerator matches the pattern. S_OK found, S_FALSE
// not found, a failure of Next as it is. A null enumerator lists nothing.
HRESULT ListHasMatch(IEnumString* names, std::u16string_view pattern) noexcept
{
    if (names == nullptr)
        return S_FALSE;
    for (;;) {
        // Declared inside the loop so that each returned string is released before the next one is
        // fetched.
        zrl::TaskMemPtr<OLECHAR> name;
        ULONG fetched = 0;
        const HRESULT hr = names->Next(1, name.put(), &fetched);
        if (FAILED(hr))
            return hr;
        // The fetched count is tested before the result code, since Next may return S_FALSE and
        // still deliver a name. That last name is matched first, and only then does a result other
        // than S_OK end the loop.
        if (fetched == 0)
            return S_FALSE;
        if (COPCSubscriptionFilter::MatchName(View(name.get()), pattern))
            return S_OK;
        if (hr != S_OK)
            return S_FALSE;
    }
}

// Lists the entries of one type at the browser's position and looks for a match. E_INVALIDARG
// when the listing fails.
HRESULT BrowseForMatch(IOPCEventAreaBrowser* browser, OPCAEBROWSETYPE type, std::u16string_view pattern) noexcept
{
    zrl::ComPtr<IEnumString> names;
    if (FAILED(browser->BrowseOPCAreas(type, u"", &names)))
        return E_INVALIDARG;
    return ListHasMatch(names.Get(), pattern);
}

} // namespace

// ---- Filter -------------------------------------------------------------------------------------

HRESULT COPCSubscriptionFilter::CheckArguments(DWORD eventType, DWORD numCategories, const DWORD* categories,
                                               DWORD lowSeverity, DWORD highSeverity, DWORD numAreas,
                                               const LPWSTR* areas, DWORD numSources, const LPWSTR* sources) noexcept
{
    // At least one event type bit must be set, and none outside OPC_ALL_EVENTS.
    if (eventType == 0 || (eventType & ~OPC_ALL_EVENTS) != 0)
        return E_INVALIDARG;
    if (numCategories != 0 && categories == nullptr)
        return E_INVALIDARG;
    if (highSeverity > kMaxSeverity)
        return E_INVALIDARG;
    // Together with the check above this enforces 1 <= low <= high <= kMaxSeverity. Low 500 with
    // high 400 is refused, and so is a low of 0.
    if (lowSeverity == 0 || lowSeverity > highSeverity)
        return E_INVALIDARG;
    if ((numAreas != 0 && areas == nullptr) || (numSources != 0 && sources == nullptr))
        return E_INVALIDARG;
    return S_OK;
}

// Expects arguments that CheckArguments has accepted, as it repeats none of those tests. A null
// pointer is fine when its count is 0. A null string inside a list is stored as an empty pattern.
HRESULT COPCSubscriptionFilter::Assign(DWORD eventType, DWORD numCategories, const DWORD* categories, DWORD lowSeverity,
                                       DWORD highSeverity, DWORD numAreas, const LPWSTR* areas, DWORD numSources,
                                       const LPWSTR* sources) noexcept
{
    try {
        std::vector<DWORD> categorySet(categories, categories + numCategories);
        std::sort(categorySet.begin(), categorySet.end());
        // unique drops only neighbouring duplicates, hence the sort first: 7, 3, 7 becomes 3, 7.
        // The binary search in Passes depends on this order too.
        categorySet.erase(std::unique(categorySet.begin(), categorySet.end()), categorySet.end());
        std::vector<std::u16string> areaList;
        areaList.reserve(numAreas);
        for (DWORD i = 0; i < numAreas; ++i)
            areaList.emplace_back(View(areas[i]));
        std::vector<std::u16string> sourceList;
        sourceList.reserve(numSources);
        for (DWORD i = 0; i < numSources; ++i)
            sourceList.emplace_back(View(sources[i]));
        // Everything that can throw is done by now. The swaps and plain assignments cannot fail,
        // so running out of memory leaves the previous filter whole.
        m_categories.swap(categorySet);
        m_areas.swap(areaList);
        m_sources.swap(sourceList);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    m_eventTypes = eventType;
    m_lowSeverity = lowSeverity;
    m_highSeverity = highSeverity;
    return S_OK;
}

// The copies are built in local owners and released to the caller only after the last one
// succeeded. On failure the counts are 0 and the arrays null, while the event type and severities
// are left unwritten.
HRESULT COPCSubscriptionFilter::Get(DWORD* eventType, DWORD* numCategories, DWORD** categories, DWORD* lowSeverity,
                                    DWORD* highSeverity, DWORD* numAreas, LPWSTR** areas, DWORD* numSources,
                                    LPWSTR** sources) const noexcept
{
    *numCategories = 0;
    *categories = nullptr;
    *numAreas = 0;
    *areas = nullptr;
    *numSources = 0;
    *sources = nullptr;
    zrl::TaskMemPtr<DWORD> categoryArray;
    if (!m_categories.empty()) {
        if (!categoryArray.allocate(m_categories.size()))
            return CountOutOfMemory(E_OUTOFMEMORY);
        std::copy(m_categories.begin(), m_categories.end(), categoryArray.get());
    }
    zrl::TaskMemArray<LPWSTR> areaArray;
    HRESULT hr = CopyStrings(m_areas, areaArray);
    if (FAILED(hr))
        return hr;
    zrl::TaskMemArray<LPWSTR> sourceArray;
    hr = CopyStrings(m_sources, sourceArray);
    if (FAILED(hr))
        return hr;
    *eventType = m_eventTypes;
    *numCategories = static_cast<DWORD>(m_categories.size());
    *categories = categoryArray.release();
    *lowSeverity = m_lowSeverity;
    *highSeverity = m_highSeverity;
    *numAreas = static_cast<DWORD>(areaArray.size());
    *areas = areaArray.release();
    *numSources = static_cast<DWORD>(sourceArray.size());
    *sources = sourceArray.release();
    return S_OK;
}

// The tests are joined by AND, and within one list a single match is enough. An empty category,
// area or source list sets no restriction. The areas argument holds the event's area names
// separated by line feeds.
bool COPCSubscriptionFilter::Passes(const ONEVENTSTRUCT& event, std::u16string_view areas) const noexcept
{
    if ((event.dwEventType & m_eventTypes) == 0)
        return false;
    if (!m_categories.empty() && !std::binary_search(m_categories.begin(), m_categories.end(), event.dwEventCategory))
        return false;
    if (m_lowSeverity != 0 && event.dwSeverity < m_lowSeverity)
        return false;
    if (event.dwSeverity > m_highSeverity)
        return false;
    if (!m_areas.empty()) {
        bool found = false;
        // The list is cut at every line feed; a trailing line feed adds no empty area.
        std::u16string_view rest = areas;
        // With "A\nB\n" the passes see "A", then "B", and stop as the rest is empty. An event
        // without areas never enters the loop, so a filter that lists areas rejects it whatever
        // its patterns are.
        while (!found && !rest.empty()) {
            const std::size_t end = rest.find(u'\n');
            const std::u16string_view area = rest.substr(0, end);
            // npos needs its own case: npos + 1 wraps to 0 and would start the same text again
            // without end.
            rest = end == std::u16string_view::npos ? std::u16string_view() : rest.substr(end + 1);
            for (const std::u16string& pattern : m_areas) {
                if (MatchName(area, pattern)) {
                    found = true;
                    break;
                }
            }
        }
        if (!found)
            return false;
    }
    if (!m_sources.empty()) {
        const std::u16string_view source = View(event.szSource);
        if (std::none_of(m_sources.begin(), m_sources.end(),
                         [&](const std::u16string& pattern) { return MatchName(source, pattern); }))
            return false;
    }
    return true;
}

bool COPCSubscriptionFilter::MatchName(LPCWSTR name, LPCWSTR pattern) noexcept
{
    return MatchName(View(name), View(pattern));
}

// The other overload and the area, source and browse checks all end up here, so a change of the
// matching rule applies to all of them.
bool COPCSubscriptionFilter::MatchName(std::u16string_view name, std::u16string_view pattern) noexcept
{
    return MatchPattern(name, pattern, FALSE) != FALSE;
}

// Cuts at the last dot: "Plant.Line1.Motor" gives "Plant.Line1" and "Motor", and a name without a
// dot gives an empty parent. Both results point into name and are valid only as long as its text.
void COPCSubscriptionFilter::SplitQualifiedName(std::u16string_view name, std::u16string_view* parent,
                                                std::u16string_view* last) noexcept
{
    const std::size_t dot = name.rfind(u'.');
    if (dot == std::u16string_view::npos) {
        *parent = std::u16string_view();
        *last = name;
    } else {
        *parent = name.substr(0, dot);
        *last = name.substr(dot + 1);
    }
}

// ---- Returned attributes ------------------------------------------------------------------------

HRESULT COPCReturnedAttributes::Reset(DWORD count, const DWORD* categoryIds) noexcept
{
    try {
        zrl::CriticalSectionLock lock(m_lock);
        // Creates missing categories with an empty list and empties existing ones; categories not
        // named keep their selection. If memory runs out part way, the entries already handled
        // stay reset.
        for (DWORD i = 0; i < count; ++i)
            m_table[categoryIds[i]].clear();
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

// The answer holds only for the moment of the call, since the lock is released on return.
bool COPCReturnedAttributes::Has(DWORD categoryId) const noexcept
{
    zrl::CriticalSectionLock lock(m_lock);
    return m_table.count(categoryId) != 0;
}

HRESULT COPCReturnedAttributes::Select(DWORD categoryId, DWORD count, const DWORD* attributeIds) noexcept
{
    try {
        // Copied before the lock is taken, which keeps this allocation outside it. After the swap
        // the vector holds the old list, freed once the lock, declared later, has been released.
        std::vector<DWORD> selection(attributeIds, attributeIds + count);
        zrl::CriticalSectionLock lock(m_lock);
        m_table[categoryId].swap(selection);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCReturnedAttributes::Get(DWORD categoryId, DWORD* count, DWORD** attributeIds) const noexcept
{
    zrl::CriticalSectionLock lock(m_lock);
    const auto it = m_table.find(categoryId);
    // An unknown category fails with the outputs untouched, whereas a known one with nothing
    // selected succeeds with count 0 and a null array.
    if (it == m_table.end())
        return E_INVALIDARG;
    *count = 0;
    *attributeIds = nullptr;
    const std::vector<DWORD>& list = it->second;
    if (list.empty())
        return S_OK;
    DWORD* copy = zrl::TaskAllocArray<DWORD>(list.size());
    if (copy == nullptr)
        return CountOutOfMemory(E_OUTOFMEMORY);
    std::copy(list.begin(), list.end(), copy);
    *count = static_cast<DWORD>(list.size());
    *attributeIds = copy;
    return S_OK;
}

HRESULT COPCReturnedAttributes::Copy(DWORD categoryId, std::vector<DWORD>* attributeIds) noexcept
{
    try {
        zrl::CriticalSectionLock lock(m_lock);
        *attributeIds = m_table[categoryId];
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

// ---- Area space lookups -------------------------------------------------------------------------

HRESULT CheckFilterName(IOPCEventAreaBrowser* browser, LPCWSTR name, bool source) noexcept
{
    std::u16string parentPath;
    std::u16string_view last;
    try {
        std::u16string_view parent;
        COPCSubscriptionFilter::SplitQualifiedName(View(name), &parent, &last);
        // The parent view ends at a dot, not at a zero, so it needs a terminated copy for the
        // browser call. The last part still points into the caller's name and stays usable after
        // this block.
        parentPath.assign(parent);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    if (FAILED(browser->ChangeBrowsePosition(OPCAE_BROWSE_TO, parentPath.c_str())))
        return E_INVALIDARG;
    // A source name is looked up among the sources first and, only when none matches, among the
    // areas. A match or a failure ends the search at once.
    if (source) {
        const HRESULT hr = BrowseForMatch(browser, OPC_SOURCE, last);
        if (hr != S_FALSE)
            return hr;
    }
    const HRESULT hr = BrowseForMatch(browser, OPC_AREA, last);
    // S_FALSE is a success code, so "no match" must be turned into an error here or callers
    // testing with FAILED would accept the name.
    return hr == S_FALSE ? E_INVALIDARG : hr;
}
