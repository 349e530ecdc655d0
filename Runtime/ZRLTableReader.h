// A reader of one configuration table over one row layout: composes the query for the whole
// table, a Sequence range or the deletions of a table, runs it, and hands each row to OnRow.
//
// Query texts (values travel as parameters):
//   whole table     SELECT * FROM [T]
//   Sequence range  SELECT * FROM [T] WHERE [T].[Sequence] BETWEEN ? AND ? ORDER BY [T].[Sequence]
//   deletions       SELECT * FROM [DeletedObjects] WHERE [DeletedObjects].[TableID] = ? AND
//                   [DeletedObjects].[Sequence] BETWEEN ? AND ? ORDER BY [DeletedObjects].[Sequence]
#pragma once

#include "RuntimeLIB/addressspace/OPCConfigurationRows.h"

#include <cstddef>
#include <string>
#include <string_view>

// The `high` that asks for the whole table.
inline constexpr LONG kZRLWholeTable = 0x7FFFFFFF;

class ZRLTableReader : public COPCRowReader
{
public:
    // sequenceOffset: where the row keeps its Sequence (for GetHighestSequence), or -1.
    ZRLTableReader(const COPCRowLayout& layout, void* row, std::ptrdiff_t sequenceOffset = -1) noexcept;

    HRESULT Open(CSession& session, std::string_view query, const CParameters* parameters = nullptr,
                 std::string_view context = {});
    // The rows above `last` up to `high`; last 0 with high kZRLWholeTable reads the whole table.
    HRESULT OpenRows(CSession& session, std::u16string_view table, LONG last, LONG high);
    // The deletions of table `tableId` whose Sequence lies from `first` to `last`.
    HRESULT OpenDeleted(CSession& session, LONG tableId, LONG first, LONG last);

    // Runs the row loop: DB_S_ENDOFROWSET after the last row, the failure of a fetch, or the
    // first failure of OnRow (the rows after it are not read).
    HRESULT ReadRows();
    // Runs the row loop over deletions, handing `argument` to OnRow. A row that OnRow refuses
    // (a node it does not hold) is skipped and the loop goes on, so that later deletions are never
    // lost: S_OK when every row was handled, S_FALSE when some were skipped, a failure when a
    // fetch failed (the caller must then read the same range again).
    HRESULT ReadDeletedRows(void* argument);

    // The highest Sequence among the rows fetched so far (0 before the first).
    LONG GetHighestSequence() const noexcept { return m_highestSequence; }
    ULONG GetRowCount() const noexcept { return m_rows; }

    // The query of OpenRows and OpenDeleted; E_INVALIDARG for a table name not of our schema.
    static HRESULT ComposeRowsQuery(std::u16string_view table, LONG last, LONG high, std::string& sql,
                                    CParameters& parameters);
    static HRESULT ComposeDeletedQuery(LONG tableId, LONG first, LONG last, std::string& sql, CParameters& parameters);
    static bool IsKnownTable(std::string_view table) noexcept;

protected:
    // The row handler, called with the row buffer filled; `argument` is null except in
    // ReadDeletedRows.
    virtual HRESULT OnRow(void* argument) = 0;

private:
    HRESULT FetchRow();

    std::ptrdiff_t m_sequenceOffset;
    LONG m_highestSequence = 0;
    ULONG m_rows = 0;
};
