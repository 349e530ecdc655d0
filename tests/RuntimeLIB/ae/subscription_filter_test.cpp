/*
 * Checks three things: the subscription filter for events, the table of returned attributes per
 * category, and the lookup that decides whether an area or source name exists. Filters are built
 * through the Filter helper, then read back with Get or applied through Passes to events built by
 * Event. Name lookups run against a small in-memory area tree whose browser has a current
 * position, so the code under test must move to the parent path before it lists names. Variants of
 * that browser fail in the browse call or in the enumerator, which lets the tests tell the two
 * errors apart.
 */
#include "RuntimeLIB/ae/OPCAEInterfaces.h"
#include "RuntimeLIB/ae/OPCSubscriptionFilter.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "platform/com/alloc.h"
#include "platform/com/comptr.h"
#include "platform/com/enumerators.h"
#include "platform/com/object.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using zrl::ComPtr;

// InitOnEventStruct runs first so that it cannot overwrite the fields set afterwards. The source
// pointer is stored as given, so the string must outlive the event; null is allowed and is used
// for an event without a source.
ONEVENTSTRUCT Event(DWORD type, DWORD category, DWORD severity, LPCWSTR source)
{
    ONEVENTSTRUCT event;
    InitOnEventStruct(&event);
    event.dwEventType = type;
    event.dwEventCategory = category;
    event.dwSeverity = severity;
    event.szSource = const_cast<LPWSTR>(source);
    return event;
}

LPWSTR W(const char16_t* text)
{
    return const_cast<LPWSTR>(text);
}

// The vectors are taken by value so that data() gives the non-const pointers passed to Assign. A
// refused Assign fails the test but the filter is still returned, since ASSERT_EQ cannot be used
// in a function that returns a value.
COPCSubscriptionFilter Filter(DWORD types, std::vector<DWORD> categories, DWORD low, DWORD high,
                              std::vector<LPWSTR> areas, std::vector<LPWSTR> sources)
{
    COPCSubscriptionFilter filter;
    EXPECT_EQ(filter.Assign(types, static_cast<DWORD>(categories.size()), categories.data(), low, high,
                            static_cast<DWORD>(areas.size()), areas.data(), static_cast<DWORD>(sources.size()),
                            sources.data()),
              S_OK);
    return filter;
}

TEST(SubscriptionFilter, ArgumentChecksInOrder)
{
    DWORD categories[] = {kCategoryLimit};
    LPWSTR names[] = {W(u"A")};
    struct Case
    {
        DWORD type;
        DWORD numCategories;
        DWORD* categories;
        DWORD low;
        DWORD high;
        DWORD numAreas;
        LPWSTR* areas;
        DWORD numSources;
        LPWSTR* sources;
        HRESULT hr;
    };
    // The type must be a non-empty mix of the OPC_ALL_EVENTS bits, so 0 and 8 fail. Severities
    // must satisfy 1 <= low <= high <= 1000: 500 to 400 fails, 400 to 400 passes. A count of 1
    // with a null array fails, but a count of 0 accepts a pointer that is not null, as in the last
    // row.
    const Case cases[] = {
        {0, 0, nullptr, 1, 1000, 0, nullptr, 0, nullptr, E_INVALIDARG},
        {8, 0, nullptr, 1, 1000, 0, nullptr, 0, nullptr, E_INVALIDARG},
        {OPC_ALL_EVENTS | 8, 0, nullptr, 1, 1000, 0, nullptr, 0, nullptr, E_INVALIDARG},
        {OPC_ALL_EVENTS, 1, nullptr, 1, 1000, 0, nullptr, 0, nullptr, E_INVALIDARG},
        {OPC_ALL_EVENTS, 0, nullptr, 1, 1001, 0, nullptr, 0, nullptr, E_INVALIDARG},
        {OPC_ALL_EVENTS, 0, nullptr, 0, 1000, 0, nullptr, 0, nullptr, E_INVALIDARG},
        {OPC_ALL_EVENTS, 0, nullptr, 0, 0, 0, nullptr, 0, nullptr, E_INVALIDARG},
        {OPC_ALL_EVENTS, 0, nullptr, 500, 400, 0, nullptr, 0, nullptr, E_INVALIDARG},
        {OPC_ALL_EVENTS, 0, nullptr, 1, 1000, 1, nullptr, 0, nullptr, E_INVALIDARG},
        {OPC_ALL_EVENTS, 0, nullptr, 1, 1000, 0, nullptr, 1, nullptr, E_INVALIDARG},
        {OPC_ALL_EVENTS, 0, nullptr, 1, 1000, 0, nullptr, 0, nullptr, S_OK},
        {OPC_TRACKING_EVENT, 1, categories, 400, 400, 1, names, 1, names, S_OK},
        {OPC_SIMPLE_EVENT, 0, categories, 1, 1, 0, names, 0, nullptr, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << &c - cases);
        EXPECT_EQ(COPCSubscriptionFilter::CheckArguments(c.type, c.numCategories, c.categories, c.low, c.high,
                                                         c.numAreas, c.areas, c.numSources, c.sources),
                  c.hr);
    }
}

TEST(SubscriptionFilter, StoredValuesComeBackSortedWithoutDuplicatesAndInGivenOrder)
{
    COPCSubscriptionFilter filter;
    DWORD type = 0, numCategories = 9, low = 9, high = 9, numAreas = 9, numSources = 9;
    DWORD* categories = nullptr;
    LPWSTR* areas = nullptr;
    LPWSTR* sources = nullptr;
    ASSERT_EQ(filter.Get(&type, &numCategories, &categories, &low, &high, &numAreas, &areas, &numSources, &sources),
              S_OK);
    EXPECT_EQ(type, OPC_ALL_EVENTS);
    // A fresh filter starts at 0, a lower bound that CheckArguments refuses from a caller, so
    // events of severity 0 pass until a filter is assigned.
    EXPECT_EQ(low, 0u);
    EXPECT_EQ(high, 1000u);
    EXPECT_EQ(numCategories, 0u);
    EXPECT_EQ(categories, nullptr);
    EXPECT_EQ(numAreas, 0u);
    EXPECT_EQ(areas, nullptr);
    EXPECT_EQ(numSources, 0u);
    EXPECT_EQ(sources, nullptr);

    // Three categories go in and two come out, ascending and without the repeated
    // kCategoryAlarmActive. Names are not sorted: Zeta stays ahead of Alpha*.
    filter = Filter(OPC_CONDITION_EVENT, {kCategoryAlarmActive, kCategoryLimit, kCategoryAlarmActive}, 1, 1000,
                    {W(u"Zeta"), W(u"Alpha*")}, {W(u""), W(u"B")});
    ASSERT_EQ(filter.Get(&type, &numCategories, &categories, &low, &high, &numAreas, &areas, &numSources, &sources),
              S_OK);
    EXPECT_EQ(std::vector<DWORD>(categories, categories + numCategories),
              (std::vector<DWORD>{kCategoryLimit, kCategoryAlarmActive}));
    ASSERT_EQ(numAreas, 2u);
    EXPECT_EQ(std::u16string(areas[0]), u"Zeta");
    EXPECT_EQ(std::u16string(areas[1]), u"Alpha*");
    ASSERT_EQ(numSources, 2u);
    ASSERT_NE(sources[0], nullptr) << "an empty string is an allocated empty string";
    EXPECT_EQ(std::u16string(sources[0]), u"");
    // The caller owns what Get returned. Each name is a block of its own, freed before the pointer
    // array because its address is read from there.
    CoTaskMemFree(categories);
    for (DWORD i = 0; i < numAreas; ++i)
        CoTaskMemFree(areas[i]);
    CoTaskMemFree(areas);
    for (DWORD i = 0; i < numSources; ++i)
        CoTaskMemFree(sources[i]);
    CoTaskMemFree(sources);

    // Each allocation of the outputs may fail; nothing stays allocated then (the leak checker
    // of the sanitizer builds watches this).
    for (unsigned long n = 1; n <= 7; ++n) {
        SCOPED_TRACE(n);
        zrl::ScopedAllocationFailure failure(n);
        EXPECT_EQ(filter.Get(&type, &numCategories, &categories, &low, &high, &numAreas, &areas, &numSources, &sources),
                  E_OUTOFMEMORY);
        // In the first round these variables still hold the addresses freed above, so null shows
        // that Get clears its outputs when it fails.
        EXPECT_EQ(categories, nullptr);
        EXPECT_EQ(areas, nullptr);
        EXPECT_EQ(sources, nullptr);
    }
}

TEST(SubscriptionFilter, EventsAreTestedByTypeCategorySeverityAreaAndSource)
{
    const COPCSubscriptionFilter initial;
    // An empty category, area or source list lets everything through, even an event without areas.
    // Severity still limits: 1000 passes, 1001 does not.
    EXPECT_TRUE(initial.Passes(Event(OPC_SIMPLE_EVENT, kCategoryBatchStatus, 0, u"S"), u""));
    EXPECT_TRUE(initial.Passes(Event(OPC_CONDITION_EVENT, kCategoryLimit, 1000, u"S"), u""));
    EXPECT_FALSE(initial.Passes(Event(OPC_CONDITION_EVENT, kCategoryLimit, 1001, u"S"), u""));

    struct Case
    {
        ONEVENTSTRUCT event;
        const char16_t* areas;
        bool passes;
    };
    {
        const auto tracking = Filter(OPC_TRACKING_EVENT, {}, 1, 1000, {}, {});
        EXPECT_TRUE(tracking.Passes(Event(OPC_TRACKING_EVENT, kCategoryOperatorProcessChange, 1, u"S"), u""));
        EXPECT_FALSE(tracking.Passes(Event(OPC_SIMPLE_EVENT, kCategoryBatchStatus, 500, u"S"), u""));
        EXPECT_FALSE(tracking.Passes(Event(OPC_CONDITION_EVENT, kCategoryLimit, 500, u"S"), u""));
    }
    // Type, category, severity, area and source must all fit, while within one list a single match
    // is enough. Plant.Line? takes one character after Line, so Plant.Line12 fails; Pump# takes
    // one digit, so PumpX fails.
    const auto filter = Filter(OPC_ALL_EVENTS, {kCategoryLimit, kCategoryDigital}, 200, 800,
                               {W(u"Plant.Line?"), W(u"Store")}, {W(u"*.Tank*"), W(u"Pump#")});
    // Both severity bounds are inclusive: 200 and 800 pass, 199 and 801 do not. The middle column
    // lists the event's areas separated by newlines; an empty text or a lone newline means no
    // area, which a filter with areas refuses.
    const Case cases[] = {
        {Event(OPC_CONDITION_EVENT, kCategoryLimit, 500, u"Plant.Line1.Tank3"), u"Plant.Line1", true},
        {Event(OPC_CONDITION_EVENT, kCategoryDigital, 200, u"Pump7"), u"Store", true},
        {Event(OPC_CONDITION_EVENT, kCategoryDigital, 800, u"pump7"), u"store", true},
        {Event(OPC_CONDITION_EVENT, kCategoryAlarmActive, 500, u"Pump7"), u"Store", false},
        {Event(OPC_CONDITION_EVENT, kCategoryLimit, 199, u"Pump7"), u"Store", false},
        {Event(OPC_CONDITION_EVENT, kCategoryLimit, 801, u"Pump7"), u"Store", false},
        {Event(OPC_CONDITION_EVENT, kCategoryLimit, 500, u"PumpX"), u"Store", false},
        {Event(OPC_CONDITION_EVENT, kCategoryLimit, 500, u"Pump7"), u"Plant.Line12", false},
        // Only the second of the event's areas matches.
        {Event(OPC_CONDITION_EVENT, kCategoryLimit, 500, u"Pump7"), u"Office\nStore", true},
        {Event(OPC_CONDITION_EVENT, kCategoryLimit, 500, u"Pump7"), u"Office\nPlant.LineB\n", true},
        {Event(OPC_CONDITION_EVENT, kCategoryLimit, 500, u"Pump7"), u"", false},
        {Event(OPC_CONDITION_EVENT, kCategoryLimit, 500, u"Pump7"), u"\n", false},
        {Event(OPC_CONDITION_EVENT, kCategoryLimit, 500, nullptr), u"Store", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << &c - cases);
        EXPECT_EQ(filter.Passes(c.event, c.areas), c.passes);
    }
}

TEST(SubscriptionFilter, NamesMatchPatternsWithoutCase)
{
    EXPECT_TRUE(COPCSubscriptionFilter::MatchName(u"Line1.Tank", u"line?.*"));
    // A null name counts as empty: it matches the empty pattern and *, which may stand for
    // nothing, but not ?, which needs one character.
    EXPECT_TRUE(COPCSubscriptionFilter::MatchName(nullptr, u""));
    EXPECT_TRUE(COPCSubscriptionFilter::MatchName(static_cast<LPCWSTR>(nullptr), u"*"));
    EXPECT_FALSE(COPCSubscriptionFilter::MatchName(nullptr, u"?"));
    EXPECT_FALSE(COPCSubscriptionFilter::MatchName(u"Tank", u"Tan"));

    std::u16string_view parent, last;
    // The cut is at the last dot, which goes to neither part. Without a dot the parent is empty
    // and the whole name is the last part.
    COPCSubscriptionFilter::SplitQualifiedName(u"Plant.Line1.Tank", &parent, &last);
    EXPECT_EQ(parent, u"Plant.Line1");
    EXPECT_EQ(last, u"Tank");
    COPCSubscriptionFilter::SplitQualifiedName(u"Plant", &parent, &last);
    EXPECT_EQ(parent, u"");
    EXPECT_EQ(last, u"Plant");
}

TEST(ReturnedAttributes, SelectionsAreKeptPerCategoryInOrder)
{
    COPCReturnedAttributes table;
    const DWORD known[] = {kCategoryLimit, kCategoryBatchStatus};
    // Reset makes both categories known with empty selections. That is why Get answers S_OK with
    // count 0 for one of them, but E_INVALIDARG for kCategoryDigital.
    ASSERT_EQ(table.Reset(2, known), S_OK);
    DWORD count = 9;
    DWORD* ids = nullptr;
    ASSERT_EQ(table.Get(kCategoryLimit, &count, &ids), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(table.Get(kCategoryDigital, &count, &ids), E_INVALIDARG);

    // A selection keeps its duplicates, unlike the filter's categories, so three ids must come
    // back.
    const DWORD selection[] = {kAttrCV, kAttrAckComment, kAttrCV};
    ASSERT_EQ(table.Select(kCategoryLimit, 3, selection), S_OK);
    ASSERT_EQ(table.Get(kCategoryLimit, &count, &ids), S_OK);
    EXPECT_EQ(std::vector<DWORD>(ids, ids + count), std::vector<DWORD>(selection, selection + 3));
    CoTaskMemFree(ids);

    // The event path makes the entry of a category it meets the first time.
    std::vector<DWORD> copy{1, 2};
    // Get refused this category above, whereas Copy adds it with an empty selection. The old
    // values 1 and 2 must vanish, so Copy replaces the contents instead of appending.
    ASSERT_EQ(table.Copy(kCategoryDigital, &copy), S_OK);
    EXPECT_TRUE(copy.empty());
    EXPECT_TRUE(table.Has(kCategoryDigital));
    ASSERT_EQ(table.Copy(kCategoryLimit, &copy), S_OK);
    EXPECT_EQ(copy.size(), 3u);

    // Set-up again empties the lists it names.
    ASSERT_EQ(table.Reset(1, known), S_OK);
    ASSERT_EQ(table.Get(kCategoryLimit, &count, &ids), S_OK);
    EXPECT_EQ(count, 0u);
}

// ---- Names in the area space ----------------------------------------------------------------------

// A small area space: Plant (areas Line1, Line2; source Gate), Plant.Line1 (area Cell; sources
// Tank, Pump), and the root (areas Plant, Office).
class TreeAreaBrowser : public zrl::ComObjectRoot, public IOPCEventAreaBrowser
{
public:
    ZRL_BEGIN_INTERFACE_MAP(TreeAreaBrowser)
    ZRL_INTERFACE_ENTRY(IOPCEventAreaBrowser)
    ZRL_END_INTERFACE_MAP()

    HRESULT ChangeBrowsePosition(OPCAEBROWSEDIRECTION direction, LPCWSTR name) override
    {
        // Recorded before the check, so refused moves are listed too.
        positions.emplace_back(name);
        // Only the keys of m_areas can be entered. Office is listed at the root but has no entry,
        // so a move there is refused, and a refused move leaves the position unchanged.
        if (direction != OPCAE_BROWSE_TO || m_areas.count(name) == 0)
            return OPC_E_INVALIDBRANCHNAME;
        m_position = name;
        return S_OK;
    }
    HRESULT BrowseOPCAreas(OPCAEBROWSETYPE type, LPCWSTR filter, IEnumString** names) override
    {
        // The code under test must ask for the unfiltered list and match the pattern itself.
        EXPECT_EQ(std::u16string(filter), u"");
        if (failBrowse)
            return E_FAIL;
        // Both maps have the same keys, so operator[] finds an entry for any position that can be
        // reached and inserts nothing.
        auto& table = type == OPC_AREA ? m_areas : m_sources;
        return zrl::CreateEnumString(table[m_position], names);
    }
    HRESULT GetQualifiedAreaName(LPCWSTR, LPWSTR*) override { return E_NOTIMPL; }
    HRESULT GetQualifiedSourceName(LPCWSTR, LPWSTR*) override { return E_NOTIMPL; }

    std::vector<std::u16string> positions;
    bool failBrowse = false;

private:
    std::u16string m_position;
    std::map<std::u16string, std::vector<std::u16string>> m_areas{
        {u"", {u"Plant", u"Office"}}, {u"Plant", {u"Line1", u"Line2"}}, {u"Plant.Line1", {u"Cell"}}};
    std::map<std::u16string, std::vector<std::u16string>> m_sources{
        {u"", {}}, {u"Plant", {u"Gate"}}, {u"Plant.Line1", {u"Tank", u"Pump"}}};
};

// An enumerator that fails on its first Next.
class FailingNames : public zrl::ComObjectRoot, public IEnumString
{
public:
    ZRL_BEGIN_INTERFACE_MAP(FailingNames)
    ZRL_INTERFACE_ENTRY(IEnumString)
    ZRL_END_INTERFACE_MAP()

    HRESULT Next(ULONG, LPOLESTR*, ULONG* fetched) override
    {
        if (fetched != nullptr)
            *fetched = 0;
        // Differs from the E_INVALIDARG of an unknown name, so the test can see that this code was
        // passed through.
        return RPC_E_DISCONNECTED;
    }
    HRESULT Skip(ULONG) override { return E_NOTIMPL; }
    HRESULT Reset() override { return E_NOTIMPL; }
    HRESULT Clone(IEnumString**) override { return E_NOTIMPL; }
};

// Moves still work and the browse call itself succeeds, so the error first appears in the
// enumerator's Next.
class BrokenBrowser : public TreeAreaBrowser
{
public:
    HRESULT BrowseOPCAreas(OPCAEBROWSETYPE, LPCWSTR, IEnumString** names) override
    {
        ComPtr<zrl::ComObject<FailingNames>> failing;
        EXPECT_EQ(zrl::CreateObject(failing), S_OK);
        *names = failing.Detach();
        return S_OK;
    }
};

TEST(FilterNames, AreasAndSourcesMustExistAtTheirParentPath)
{
    ComPtr<zrl::ComObject<TreeAreaBrowser>> browser;
    ASSERT_EQ(zrl::CreateObject(browser), S_OK);
    struct Case
    {
        const char16_t* name;
        bool source;
        HRESULT hr;
    };
    // The parent path must be reachable and the last part must match a name listed there: for
    // Plant.Line1.P?mp the move goes to Plant.Line1, where Pump matches. Area names are sought
    // among areas alone, source names among sources and areas.
    const Case cases[] = {
        {u"Plant", false, S_OK},       // top level: listed at the root
        {u"office", false, S_OK},      // without case
        {u"Plant.Line*", false, S_OK}, // the last name is a pattern
        {u"Plant.Line1.Cell", false, S_OK},
        {u"Plant.Line3", false, E_INVALIDARG},
        {u"Nowhere.Line1", false, E_INVALIDARG},    // the parent path does not exist
        {u"Plant.Line1.Tank", false, E_INVALIDARG}, // a source is no area
        {u"Plant.Line1.Tank", true, S_OK},
        {u"Plant.Line1.P?mp", true, S_OK},
        {u"Plant.Line1.Cell", true, S_OK}, // a source string may name an area
        {u"Plant.Gate", true, S_OK},
        {u"Plant.Line1.Valve", true, E_INVALIDARG},
        {u"", false, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << &c - cases);
        EXPECT_EQ(CheckFilterName(browser.Get(), c.name, c.source), c.hr);
    }
    // One move is made per name up to here, so index 0 belongs to Plant, whose parent is the root,
    // and index 2 to Plant.Line*.
    EXPECT_EQ(browser->positions[0], u"");
    EXPECT_EQ(browser->positions[2], u"Plant");

    // An E_FAIL from the browse call is not passed on; the name simply counts as not found.
    browser->failBrowse = true;
    EXPECT_EQ(CheckFilterName(browser.Get(), u"Plant", false), E_INVALIDARG);
    EXPECT_EQ(CheckFilterName(browser.Get(), u"Plant.Gate", true), E_INVALIDARG);

    ComPtr<zrl::ComObject<BrokenBrowser>> broken;
    ASSERT_EQ(zrl::CreateObject(broken), S_OK);
    EXPECT_EQ(CheckFilterName(broken.Get(), u"Plant", false), RPC_E_DISCONNECTED)
        << "a failing enumerator is passed on with its own code";
}

} // namespace
