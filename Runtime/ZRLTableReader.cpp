/*
 * Turns a table name and a Sequence range into a query with bound values, opens it through the
 * base row reader and passes each fetched row to the derived class's OnRow. An open call comes
 * first, then ReadRows or ReadDeletedRows drains the rows. Both loops fetch through FetchRow,
 * which keeps the row count and the highest Sequence; Open resets these two, so they describe the
 * latest query.
 */
#include "Runtime/ZRLTableReader.h"

#include "platform/db/provider.h"
#include "platform/db/text.h"

#include <array>
#include <cstring>

namespace {

// The match is exact, including case: "devices" is refused. A new table must be added here before
// OpenRows can read it.
constexpr std::array<std::string_view, 16> kTables = {
    "Devices",
    "Folders1",
    "Folders2",
    "Folders3",
    "InspectionStatisticsFolders",
    "DataItems1",
    "DataItems2",
    "DataItems3",
    "DataItems4",
    "InspectionStatisticsDataItems",
    "Conversions",
    "SimulationSignals",
    "DigitalAlarmDefinitions",
    "LimitAlarmDefinitions",
    "DeviceParameters",
    "DeletedObjects",
};

} // namespace

ZRLTableReader::ZRLTableReader(const COPCRowLayout& layout, void* row, std::ptrdiff_t sequenceOffset) noexcept
    : COPCRowReader(layout, row), m_sequenceOffset(sequenceOffset)
{}

bool ZRLTableReader::IsKnownTable(std::string_view table) noexcept
{
    for (const std::string_view known : kTables)
        if (known == table)
            return true;
    return false;
}

HRESULT ZRLTableReader::ComposeRowsQuery(std::u16string_view table, LONG last, LONG high, std::string& sql,
                                         CParameters& parameters)
{
    // Only names of our own schema are ever spliced into a query.
    const std::string name = zrl::db::Utf16ToUtf8(table);
    if (!IsKnownTable(name))
        return E_INVALIDARG;
    parameters.Clear();
    const std::string t = "[" + name + "]";
    // A whole-table read carries no ORDER BY, so its rows may come in any order. Last 0 with high
    // 50 is not a whole read: it selects Sequence 1 to 50.
    if (last == 0 && high == kZRLWholeTable) {
        sql = "SELECT * FROM " + t;
        return S_OK;
    }
    sql = "SELECT * FROM " + t + " WHERE " + t + ".[Sequence] BETWEEN ? AND ? ORDER BY " + t + ".[Sequence]";
    // BETWEEN includes both ends, so adding 1 leaves out the row at `last` itself: last 10 and
    // high 20 select 11 to 20. Widening first keeps last 0x7FFFFFFF from overflowing.
    parameters.Set(1, CDBValue::Integer(static_cast<LONGLONG>(last) + 1));
    parameters.Set(2, CDBValue::Integer(high));
    return S_OK;
}

// Unlike in ComposeRowsQuery, the lower bound is included as given, with no 1 added.
HRESULT ZRLTableReader::ComposeDeletedQuery(LONG tableId, LONG first, LONG last, std::string& sql,
                                            CParameters& parameters)
{
    sql = "SELECT * FROM [DeletedObjects] WHERE [DeletedObjects].[TableID] = ? AND [DeletedObjects].[Sequence] "
          "BETWEEN ? AND ? ORDER BY [DeletedObjects].[Sequence]";
    parameters.Clear();
    parameters.Set(1, CDBValue::Integer(tableId));
    parameters.Set(2, CDBValue::Integer(first));
    parameters.Set(3, CDBValue::Integer(last));
    return S_OK;
}

HRESULT ZRLTableReader::Open(CSession& session, std::string_view query, const CParameters* parameters,
                             std::string_view context)
{
    m_highestSequence = 0;
    m_rows = 0;
    return COPCRowReader::Open(session, query, parameters, context);
}

HRESULT ZRLTableReader::OpenRows(CSession& session, std::u16string_view table, LONG last, LONG high)
{
    std::string sql;
    CParameters parameters;
    HRESULT hr = ComposeRowsQuery(table, last, high, sql, parameters);
    if (FAILED(hr))
        return hr;
    // Only a real table: a view may compute without end, even before its first row.
    const std::string name = zrl::db::Utf16ToUtf8(table);
    std::vector<CColumnInfo> columns;
    if (FAILED(hr = session.GetColumns(name, columns)))
        return hr;
    if (columns.empty())
        return DB_E_NOTABLE;
    return Open(session, sql, &parameters, name);
}

HRESULT ZRLTableReader::OpenDeleted(CSession& session, LONG tableId, LONG first, LONG last)
{
    std::string sql;
    CParameters parameters;
    ComposeDeletedQuery(tableId, first, last, sql, parameters);
    return Open(session, sql, &parameters, "DeletedObjects");
}

HRESULT ZRLTableReader::FetchRow()
{
    const HRESULT hr = Fetch();
    if (hr != S_OK)
        return hr;
    ++m_rows;
    if (m_sequenceOffset >= 0) {
        LONG sequence = 0;
        // The byte copy works at any alignment, but the offset must leave room for a full LONG
        // inside the row. A maximum is kept rather than the latest value because whole-table reads
        // are unsorted.
        std::memcpy(&sequence, static_cast<const BYTE*>(RowBuffer()) + m_sequenceOffset, sizeof sequence);
        if (sequence > m_highestSequence)
            m_highestSequence = sequence;
    }
    return S_OK;
}

// The row that OnRow fails on has already been counted and may have raised the highest Sequence.
HRESULT ZRLTableReader::ReadRows()
{
    HRESULT hr;
    while ((hr = FetchRow()) == S_OK) {
        const HRESULT handled = OnRow(nullptr);
        if (FAILED(handled))
            return handled;
    }
    return hr;
}

HRESULT ZRLTableReader::ReadDeletedRows(void* argument)
{
    HRESULT hr;
    bool skipped = false;
    while ((hr = FetchRow()) == S_OK)
        if (FAILED(OnRow(argument)))
            skipped = true;
    if (FAILED(hr))
        return hr;
    // S_FALSE still passes SUCCEEDED, so a caller must compare with it to notice skipped rows.
    return skipped ? S_FALSE : S_OK;
}
