#include "configurator/data/IDs.h"

#include "configurator/data/DataAccess.h"
#include "configurator/data/Messages.h"
#include "configurator/data/OLEDBException.h"
#include "configurator/data/TagItem.h"
#include "platform/db/provider.h"
#include "platform/db/text.h"

#include <algorithm>
#include <optional>

namespace {

// Runs a statement that answers one integer (RETURNING or a SELECT); nullopt when no row.
std::optional<LONGLONG> QueryInteger(CSession& session, std::string_view sql, const CParameters& parameters,
                                     HRESULT& hr, CDBErrorInfo& errors)
{
    CCommand command;
    hr = command.Open(session, sql, &parameters);
    if (FAILED(hr)) {
        errors = command.GetErrorInfo();
        return std::nullopt;
    }
    if (!command.HasRowset())
        return std::nullopt;
    hr = command.MoveNext();
    if (FAILED(hr)) {
        errors = command.GetErrorInfo();
        return std::nullopt;
    }
    if (hr != S_OK) {
        hr = S_OK;
        return std::nullopt;
    }
    CDBValue v = command.GetValue(1);
    if (v.IsInteger())
        return v.AsInteger();
    if (v.IsReal())
        return static_cast<LONGLONG>(v.AsReal());
    return std::nullopt;
}

// A local transaction around one step when the caller has none open.
class CLocalTransaction
{
public:
    explicit CLocalTransaction(CSession& session) : m_session(session)
    {
        if (!session.InTransaction() && SUCCEEDED(session.StartTransaction()))
            m_own = true;
    }
    ~CLocalTransaction()
    {
        if (m_own)
            m_session.Abort();
    }
    HRESULT Commit()
    {
        if (!m_own)
            return S_OK;
        m_own = false;
        return m_session.Commit();
    }
    CLocalTransaction(const CLocalTransaction&) = delete;
    CLocalTransaction& operator=(const CLocalTransaction&) = delete;

private:
    CSession& m_session;
    bool m_own = false;
};

} // namespace

LONG COPCIDs::Reserve(std::string_view sequenceName, int n)
{
    const bool callersTransaction = m_session.InTransaction();
    CLocalTransaction transaction(m_session);
    CreateSequence(sequenceName);
    HRESULT hr = S_OK;
    CDBErrorInfo errors;
    // One statement raises the row and answers the new value: no other writer can slip between.
    auto next = QueryInteger(m_session, "UPDATE IDSequences SET ID = ID + ? WHERE SeqName = ? RETURNING ID",
                             CParameters{CDBValue::Integer(n), CDBValue::Text(CString(sequenceName))}, hr, errors);
    if (!next || FAILED(transaction.Commit()))
        ThrowOLEDBException(FAILED(hr) ? hr : E_FAIL, &errors, 50015, {sequenceName});
    const LONG first = static_cast<LONG>(*next - n);
    if (callersTransaction)
        m_uncommitted.push_back({CString(sequenceName), first, n});
    return first;
}

void COPCIDs::OnTransactionEnded(BOOL committed)
{
    if (!committed)
        for (const CReservation& r : m_uncommitted) {
            auto it = m_cache.find(r.sequenceName);
            if (it == m_cache.end())
                continue;
            std::erase_if(it->second, [&](LONG id) { return id >= r.first && id < r.first + r.count; });
        }
    m_uncommitted.clear();
}

COleVariant COPCIDs::GetID(std::string_view sequenceName)
{
    auto& cache = m_cache[CString(sequenceName)];
    if (cache.empty())
        cache.push_back(Reserve(sequenceName, 1));
    LONG id = cache.front();
    cache.pop_front();
    return COleVariant(id);
}

void COPCIDs::ReserveIDs(std::string_view sequenceName, int n)
{
    auto& cache = m_cache[CString(sequenceName)];
    int missing = n - static_cast<int>(cache.size());
    if (missing < 2)
        return;
    LONG first = Reserve(sequenceName, missing);
    for (int i = 0; i < missing; ++i)
        cache.push_back(first + i);
}

std::size_t COPCIDs::CachedCount(std::string_view sequenceName) const
{
    auto it = m_cache.find(CString(sequenceName));
    return it == m_cache.end() ? 0 : it->second.size();
}

BOOL COPCIDs::CheckTable()
{
    std::vector<CColumnInfo> columns;
    if (FAILED(m_session.GetColumns("IDSequences", columns))) {
        CDBErrorInfo errors = m_session.GetErrorInfo();
        ThrowOLEDBException(E_FAIL, &errors, 50005);
    }
    if (columns.empty()) {
        COLEDBException e(E_FAIL, CDBErrorInfo());
        e.AddMessage(50006, {"IDSequences"});
        throw e;
    }
    for (const char* name : {"SeqName", "ID"})
        if (std::none_of(columns.begin(), columns.end(),
                         [&](const CColumnInfo& c) { return zrl::db::EqualsNoCase(c.columnName, name); })) {
            COLEDBException e(E_FAIL, CDBErrorInfo());
            e.AddMessage(50007, {name, "IDSequences"});
            throw e;
        }
    return TRUE;
}

void COPCIDs::CreateSequence(std::string_view sequenceName)
{
    // A series named after a table starts above the IDs that table already holds: a row lost
    // from IDSequences must not hand out an ID in use (the insert would fail on it and the next
    // one only succeed by chance).
    {
        HRESULT hr = S_OK;
        CDBErrorInfo errors;
        if (QueryInteger(m_session, "SELECT ID FROM IDSequences WHERE SeqName = ?",
                         CParameters{CDBValue::Text(CString(sequenceName))}, hr, errors))
            return;
    }
    LONGLONG start = 100;
    std::vector<CColumnInfo> columns;
    if (sequenceName.find(']') == std::string_view::npos && SUCCEEDED(m_session.GetColumns(sequenceName, columns)) &&
        std::any_of(columns.begin(), columns.end(),
                    [](const CColumnInfo& c) { return zrl::db::EqualsNoCase(c.columnName, "ID"); })) {
        HRESULT hr = S_OK;
        CDBErrorInfo errors;
        const auto highest =
            QueryInteger(m_session, "SELECT MAX([ID]) FROM [" + CString(sequenceName) + "]", CParameters{}, hr, errors);
        if (FAILED(hr))
            ThrowOLEDBException(hr, &errors, 50016, {sequenceName});
        // The row holds the next ID to hand out.
        if (highest && *highest >= start)
            start = *highest + 1;
    }
    CParameters parameters{CDBValue::Text(CString(sequenceName)), CDBValue::Integer(start)};
    HRESULT hr =
        m_session.Execute("INSERT INTO IDSequences (SeqName, ID) VALUES (?, ?) ON CONFLICT DO NOTHING", &parameters);
    if (FAILED(hr)) {
        CDBErrorInfo errors = m_session.GetErrorInfo();
        ThrowOLEDBException(hr, &errors, 50016, {sequenceName});
    }
}

void COPCIDs::ForgetSequence(std::string_view sequenceName)
{
    m_cache.erase(CString(sequenceName));
    std::erase_if(m_uncommitted, [&](const CReservation& r) { return r.sequenceName == sequenceName; });
}

void AlignSequence(CSession& session, std::string_view sequenceName, LONG value)
{
    CParameters parameters{CDBValue::Text(CString(sequenceName)), CDBValue::Integer(value)};
    HRESULT hr = session.Execute("INSERT INTO IDSequences (SeqName, ID) VALUES (?, ?) "
                                 "ON CONFLICT (SeqName) DO UPDATE SET ID = MAX(IDSequences.ID, excluded.ID)",
                                 &parameters);
    if (FAILED(hr)) {
        CDBErrorInfo errors = session.GetErrorInfo();
        ThrowOLEDBException(hr, &errors, 50016, {sequenceName});
    }
}

void CModifiedSequences::Attach(CSession& session)
{
    m_session = &session;
}

void CModifiedSequences::Detach()
{
    if (m_session) {
        try {
            Flush();
        } catch (const COLEDBException&) {
            // The numbers are only bookkeeping: the next Attach realigns them from the tables.
        }
    }
    m_session = nullptr;
    m_next.clear();
    m_stored.clear();
    m_highest.clear();
}

int CModifiedSequences::GetNextValue(std::string_view seriesName)
{
    if (!m_session)
        return 0;
    // Each number is taken in the database itself, inside the caller's edit transaction: two
    // configurators on one database never issue the same number, and nothing waits in a cache.
    try {
        CParameters name{CDBValue::Text(CString(seriesName))};
        HRESULT hr = S_OK;
        CDBErrorInfo errors;
        auto next = QueryInteger(*m_session, "UPDATE IDSequences SET ID = ID + 1 WHERE SeqName = ? RETURNING ID - 1",
                                 name, hr, errors);
        if (!next && SUCCEEDED(hr)) {
            // The row is gone: the series restarts after the table's highest number, or the
            // server, which reloads only the rows above the last number it saw, misses the edit.
            LONGLONG highest = 0;
            if (auto it = m_highest.find(CString(seriesName)); it != m_highest.end()) {
                auto stored = QueryInteger(*m_session, it->second, CParameters{}, hr, errors);
                if (FAILED(hr))
                    return -1;
                highest = stored.value_or(0);
            }
            AlignSequence(*m_session, seriesName, static_cast<LONG>(highest + 1));
            next = QueryInteger(*m_session, "UPDATE IDSequences SET ID = ID + 1 WHERE SeqName = ? RETURNING ID - 1",
                                name, hr, errors);
        }
        if (!next)
            return -1;
        m_next[CString(seriesName)] = static_cast<int>(*next) + 1;
        return static_cast<int>(*next);
    } catch (const COLEDBException&) {
        return -1;
    }
}

void CModifiedSequences::Flush()
{
    // The numbers were written when they were taken; only the record of them is dropped.
    m_next.clear();
    m_stored.clear();
}

void CModifiedSequences::RegisterTable(CDataAccessBase* table)
{
    if (!m_session || !table)
        return;
    const char* column = table->GetSequenceColumn();
    if (!column)
        return;
    CString name = table->GetEffectiveTableName();
    const CString query = "SELECT MAX([" + CString(column) + "]) FROM [" + name + "]";
    m_highest["$" + name] = query;
    HRESULT hr = S_OK;
    CDBErrorInfo errors;
    auto highest = QueryInteger(*m_session, query, CParameters{}, hr, errors);
    // Unread, the highest number is unknown: a row started at 1 would hide edits from the server.
    if (FAILED(hr))
        return;
    AlignSequence(*m_session, "$" + name, static_cast<LONG>(highest.value_or(0) + 1));
}

BOOL CDeletedObjects::Open(CSession& session)
{
    m_session = &session;
    m_tableIds.clear();
    CCommand command;
    if (FAILED(command.Open(session, "SELECT ID, TableName FROM TableIDs")))
        return FALSE;
    while (command.MoveNext() == S_OK) {
        CDBValue id = command.GetValue(1), name = command.GetValue(2);
        if (id.IsInteger() && name.IsText())
            m_tableIds[name.AsText()] = static_cast<LONG>(id.AsInteger());
    }
    return TRUE;
}

LONG CDeletedObjects::GetTableId(std::string_view tableName) const
{
    for (const auto& [name, id] : m_tableIds)
        if (zrl::db::EqualsNoCase(name, tableName))
            return id;
    return 0;
}

void CDeletedObjects::RegisterTable(CDataAccessBase* table)
{
    if (!m_session || !table || !table->GetSequenceColumn())
        return;
    CString name = table->GetEffectiveTableName();
    if (GetTableId(name))
        return;
    CParameters parameters{CDBValue::Text(name)};
    HRESULT hr = m_session->Execute("INSERT INTO TableIDs (TableName) VALUES (?) ON CONFLICT DO NOTHING", &parameters);
    if (FAILED(hr))
        return;
    HRESULT qhr = S_OK;
    CDBErrorInfo errors;
    auto id = QueryInteger(*m_session, "SELECT ID FROM TableIDs WHERE TableName = ?", parameters, qhr, errors);
    if (id)
        m_tableIds[name] = static_cast<LONG>(*id);
}

void CDeletedObjects::InitSequence(std::string_view seriesName)
{
    if (!m_session)
        return;
    HRESULT hr = S_OK;
    CDBErrorInfo errors;
    auto highest = QueryInteger(*m_session, "SELECT MAX(Sequence) FROM DeletedObjects", CParameters{}, hr, errors);
    AlignSequence(*m_session, seriesName, static_cast<LONG>(highest.value_or(0) + 1));
}

void CDeletedObjects::ClearDeletedObjects(int flag)
{
    if (!m_session)
        return;
    CParameters parameters{CDBValue::Integer(flag)};
    m_session->Execute("EXECUTE procClearDeletedObjects ?", &parameters);
}

void CDeletedObjects::AddDeletedObject(CTagItem* row, BOOL)
{
    if (!m_session || !row || !row->GetTable() || !row->GetTable()->GetSequenceColumn())
        return;
    LONG tableId = GetTableId(row->GetTable()->GetEffectiveTableName());
    COleVariant id = row->GetID();
    if (!tableId || id.vt != VT_I4)
        return;
    // DeletedObjects numbers its records itself (AUTOINCREMENT); the table's deletion series then
    // names the number after the newest record, which is what the server reads up to.
    CParameters parameters{CDBValue::Integer(tableId), CDBValue::Integer(id.lVal)};
    if (FAILED(m_session->Execute("INSERT INTO DeletedObjects (TableID, ObjectID) VALUES (?, ?)", &parameters)))
        return;
    try {
        AlignSequence(*m_session, "$Del$" + row->GetTable()->GetEffectiveTableName(),
                      static_cast<LONG>(m_session->GetLastInsertRowId() + 1));
    } catch (const COLEDBException&) {
        // Not reported: the record is there, the server takes it with the next deletion.
    }
}

void CDeletedObjects::Close()
{
    m_session = nullptr;
    m_tableIds.clear();
}
