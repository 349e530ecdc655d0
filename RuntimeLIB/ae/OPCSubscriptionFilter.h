// What one event subscription lets through and what it sends along: the event filter (types,
// categories, severity range, area and source patterns) and the table of returned attributes
// per category. Neither takes a lock of the subscription; each guards itself as said below.
#pragma once

#include "platform/base/critical_section.h"
#include "platform/com/types.h"
#include "platform/opc/opc_ae.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

// The filter values. Not guarded: the subscription holds its filter lock around every use.
class COPCSubscriptionFilter
{
public:
    static constexpr DWORD kMaxSeverity = 1000;

    // The argument checks of SetFilter that need nothing but the arguments, in their order.
    static HRESULT CheckArguments(DWORD eventType, DWORD numCategories, const DWORD* categories, DWORD lowSeverity,
                                  DWORD highSeverity, DWORD numAreas, const LPWSTR* areas, DWORD numSources,
                                  const LPWSTR* sources) noexcept;

    // Replaces the whole filter (arguments already checked); E_OUTOFMEMORY leaves it unchanged.
    HRESULT Assign(DWORD eventType, DWORD numCategories, const DWORD* categories, DWORD lowSeverity, DWORD highSeverity,
                   DWORD numAreas, const LPWSTR* areas, DWORD numSources, const LPWSTR* sources) noexcept;

    // The nine GetFilter outputs (none null); arrays and strings task-allocated. On
    // E_OUTOFMEMORY nothing stays allocated and the outputs are empty.
    HRESULT Get(DWORD* eventType, DWORD* numCategories, DWORD** categories, DWORD* lowSeverity, DWORD* highSeverity,
                DWORD* numAreas, LPWSTR** areas, DWORD* numSources, LPWSTR** sources) const noexcept;

    // True when the filled event passes; `areas` is the event's line-feed separated area list.
    bool Passes(const ONEVENTSTRUCT& event, std::u16string_view areas) const noexcept;

    // Whole-name wildcard match without regard to case; a null string is empty.
    static bool MatchName(LPCWSTR name, LPCWSTR pattern) noexcept;
    static bool MatchName(std::u16string_view name, std::u16string_view pattern) noexcept;

    // "A.B.C" -> parent "A.B", last name "C"; without a '.', the parent is empty.
    static void SplitQualifiedName(std::u16string_view name, std::u16string_view* parent,
                                   std::u16string_view* last) noexcept;

private:
    DWORD m_eventTypes = OPC_ALL_EVENTS;
    std::vector<DWORD> m_categories; // ascending, no duplicates; empty = all
    DWORD m_lowSeverity = 0;         // 0 = no lower bound
    DWORD m_highSeverity = kMaxSeverity;
    std::vector<std::u16string> m_areas;   // empty = every area
    std::vector<std::u16string> m_sources; // empty = every source
};

// Category ID -> attribute IDs in the order selected (duplicates kept). Guarded by its own
// leaf lock, so the event path may read it while a client changes a selection.
class COPCReturnedAttributes
{
public:
    // Empty lists for these categories, replacing existing ones.
    HRESULT Reset(DWORD count, const DWORD* categoryIds) noexcept;
    bool Has(DWORD categoryId) const noexcept;
    HRESULT Select(DWORD categoryId, DWORD count, const DWORD* attributeIds) noexcept;
    // A task-allocated copy (null when empty). E_INVALIDARG for a category without an entry.
    HRESULT Get(DWORD categoryId, DWORD* count, DWORD** attributeIds) const noexcept;
    // The list for the event path, making an empty entry for a category seen the first time.
    HRESULT Copy(DWORD categoryId, std::vector<DWORD>* attributeIds) noexcept;

private:
    mutable CRITICAL_SECTION m_lock;
    std::map<DWORD, std::vector<DWORD>> m_table ZRL_GUARDED_BY(m_lock);
};

// Whether the area space has something that a filter string names: the string's parent path
// must exist and one of the entries listed there must match its last name. Areas are looked up
// among the areas; sources among the sources first, then among the areas. S_OK when found,
// E_INVALIDARG when not (or when the position or the listing fails), a failure of the list's
// Next as it is.
HRESULT CheckFilterName(IOPCEventAreaBrowser* browser, LPCWSTR name, bool source) noexcept;
