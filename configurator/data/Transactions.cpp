/*
 * Nested edit transactions are kept on a stack, and the outermost one carries a single database
 * transaction on the session. Opening pushes a transaction; closing pops it together with those
 * opened after it. When the last one goes, the database work is committed, or rolled back if
 * AbortAll set its flag, and the ID allocator is told the outcome. Separately, enumerated column
 * values are turned into message texts and back through lists that are filled on first use.
 */
#include "configurator/data/Transactions.h"

#include "configurator/data/DBConnect.h"
#include "configurator/data/DataHooks.h"
#include "configurator/data/Messages.h"
#include "configurator/data/OLEDBException.h"
#include "configurator/data/TagItem.h"
#include "configurator/data/Utilities.h"
#include "platform/db/text.h"

#include <algorithm>

CTransactionOb::CTransactionOb(CTransactionObjectsManager& manager, int kind, BOOL openNow)
    : m_manager(manager), m_kind(kind)
{
    if (openNow)
        Open();
}

CTransactionOb::~CTransactionOb()
{
    try {
        Close();
    } catch (...) {
        // A failed commit in a destructor: the database transaction was rolled back.
    }
}

void CTransactionOb::Open()
{
    if (m_open)
        return;
    m_manager.Push(this);
}

void CTransactionOb::Close()
{
    if (m_open)
        m_manager.CloseFrom(this);
}

BOOL CTransactionOb::ReserveIDs(std::string_view sequenceName, int n)
{
    if (CDBConnect* connection = m_manager.GetConnection())
        connection->ReserveIDs(sequenceName, n);
    return TRUE;
}

BOOL CTransactionOb::ReserveTableIDs(CTagItem* parent, int recordType, int n)
{
    // Zero IDs succeed before the connection or the parent is looked at, so a caller with nothing
    // to reserve needs neither.
    if (n == 0)
        return TRUE;
    CDBConnect* connection = m_manager.GetConnection();
    if (!connection || !parent)
        return FALSE;
    CDataAccessBase* table = connection->GetTables().FindChildTable(parent->GetTable(), recordType);
    if (!table)
        return FALSE;
    connection->ReserveIDs(table->GetEffectiveTableName(), n);
    return TRUE;
}

CTransactionObjectsManager::~CTransactionObjectsManager()
{
    // Transaction objects may outlive the manager. With their flags cleared, the Close in their
    // destructors does nothing and does not reach the manager through m_manager.
    for (CTransactionOb* transaction : m_stack)
        transaction->m_open = FALSE;
    // Work still pending at this point is rolled back rather than committed, and the document gets
    // no closing calls.
    if (m_session && m_session->InTransaction())
        m_session->Abort();
}

void CTransactionObjectsManager::Push(CTransactionOb* transaction)
{
    // The database transaction starts before the push, so if it fails, the exception leaves the
    // stack empty and the transaction object closed.
    if (m_stack.empty()) {
        m_aborted = FALSE;
        // The outermost edit transaction is one database transaction: another configurator sees
        // all of it or nothing, and waits for it rather than interleaving.
        if (m_session && !m_session->InTransaction()) {
            HRESULT hr = m_session->StartTransaction();
            if (FAILED(hr)) {
                CDBErrorInfo errors = m_session->GetErrorInfo();
                ThrowOLEDBException(hr, &errors, 0);
            }
        }
    }
    m_stack.push_back(transaction);
    transaction->m_open = TRUE;
    if (m_stack.size() == 1 && m_document)
        m_document->OnFirstTransactionOpened();
    if (m_document)
        m_document->OnTransactionOpened(transaction, transaction->m_kind);
}

// Closes from the top of the stack down to the given transaction. With A, B and C opened in that
// order, closing B closes C, then B, and leaves A and the database transaction open.
void CTransactionObjectsManager::CloseFrom(CTransactionOb* transaction)
{
    auto it = std::find(m_stack.begin(), m_stack.end(), transaction);
    if (it == m_stack.end())
        return;
    while (!m_stack.empty()) {
        CTransactionOb* top = m_stack.back();
        if (m_document)
            m_document->OnTransactionClosed(top->m_changes, top, top->m_kind);
        const bool last = m_stack.size() == 1;
        if (last && m_document)
            m_document->OnLastTransactionClosed(); // writes the trackers back inside the transaction
        // The entry is removed and marked closed before the commit, so a commit that throws leaves
        // no stale pointer on the stack, and a later Close of that object does nothing.
        m_stack.pop_back();
        top->m_open = FALSE;
        if (last && m_session && m_session->InTransaction()) {
            HRESULT hr = m_aborted ? m_session->Abort() : m_session->Commit();
            if (FAILED(hr)) {
                CDBErrorInfo errors = m_session->GetErrorInfo();
                m_session->Abort();
                EndIDReservations(FALSE);
                ThrowOLEDBException(hr, &errors, 0);
            }
            EndIDReservations(!m_aborted);
        }
        if (top == transaction)
            break;
    }
}

void CTransactionObjectsManager::EndIDReservations(BOOL committed)
{
    if (m_connection)
        if (COPCIDs* ids = m_connection->GetIDAllocator())
            ids->OnTransactionEnded(committed);
}

void CTransactionObjectsManager::CountChange()
{
    // The change is charged to the innermost transaction alone; closing it does not add its count
    // to the one below. With no open transaction the change is not counted.
    if (!m_stack.empty())
        ++m_stack.back()->m_changes;
}

void CTransactionObjectsManager::CloseAll()
{
    // The front is the outermost transaction, so CloseFrom unwinds the whole stack.
    if (!m_stack.empty())
        CloseFrom(m_stack.front());
}

void CTransactionObjectsManager::AbortAll()
{
    // The flag must be set before CloseAll, because CloseFrom reads it when the last transaction
    // goes and then picks Abort over Commit. It stays set until the next outermost Push clears it.
    m_aborted = TRUE;
    CloseAll();
}

BOOL CTransactionObjectsManager::HasTransactionOfType(const int* kinds, int count) const
{
    for (const CTransactionOb* transaction : m_stack)
        for (int i = 0; i < count; ++i)
            if (transaction->m_kind == kinds[i])
                return TRUE;
    return FALSE;
}

void CTagItemCommit::Commit()
{
    // Acts on a row that still has pending changes; an unchanged row is left alone, and so is a
    // null row or document.
    if (m_row && m_row->GetEditState() != kEditStateUnchanged && m_document)
        m_document->DiscardItemChanges(m_row, nullptr);
}

void CEnumConversions::RegisterConversions()
{
    static const CValuePair alarmValue[] = {{0, 50341}, {1, 50340}};
    AddValues("AlarmValue", 40500, alarmValue, 2);
}

void CEnumConversions::EnsureRegistered()
{
    if (!m_registered) {
        // Set before registering, so an override of RegisterConversions that queries the lists
        // does not recurse into itself.
        m_registered = TRUE;
        RegisterConversions();
    }
}

void CEnumConversions::AddValues(std::string_view column, int recordType, const CValuePair* pairs, int count)
{
    // The value is the index into the list, and string ID 0 marks a gap. Pairs {0, 50341} and {1,
    // 50340} give [50341, 50340]; a lone value 3 would give three zeros and then its ID. Names are
    // upper-cased here and in the lookups, so their case does not matter.
    auto& list = m_lists[{recordType, zrl::db::ToUpperAscii(column)}];
    for (int i = 0; i < count; ++i) {
        if (pairs[i].value < 0)
            continue;
        auto index = static_cast<std::size_t>(pairs[i].value);
        if (list.size() <= index)
            list.resize(index + 1, 0);
        list[index] = pairs[i].stringId;
    }
}

BOOL CEnumConversions::IsEnumerated(std::string_view column, int recordType)
{
    EnsureRegistered();
    return m_lists.count({recordType, zrl::db::ToUpperAscii(column)}) != 0;
}

BOOL CEnumConversions::Convert(BOOL toDisplay, VARIANT& value, std::string_view column, int recordType)
{
    EnsureRegistered();
    if (value.vt == VT_EMPTY || value.vt == VT_NULL)
        return FALSE;
    auto it = m_lists.find({recordType, zrl::db::ToUpperAscii(column)});
    if (it == m_lists.end())
        return FALSE;
    const auto& list = it->second;
    if (toDisplay) {
        COleVariant v(value);
        if (!TryChangeVariantType(v, VT_I4))
            return FALSE;
        // The sign is dropped, so a VARIANT_TRUE of -1 finds entry 1. Widening first keeps the
        // negation of the smallest LONG from overflowing.
        auto index = static_cast<std::size_t>(v.lVal < 0 ? -static_cast<LONGLONG>(v.lVal) : v.lVal);
        if (index >= list.size() || list[index] == 0)
            return FALSE; // no entry: the value stays as it is
        // The cast requires that value really is a COleVariant object, so callers must not pass a
        // bare VARIANT.
        static_cast<COleVariant&>(value) = COleVariant(std::string_view(LoadMessage(list[index])));
        return TRUE;
    }
    CString text = VariantToText(value);
    // The text is compared with each entry's loaded message. The scan runs to the end, so if two
    // entries share a text, the higher value wins.
    int found = -1;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i] != 0 && LoadMessage(list[i]) == text)
            found = static_cast<int>(i);
    if (found < 0)
        return FALSE;
    static_cast<COleVariant&>(value) = COleVariant(LONG{found});
    return TRUE;
}

std::vector<std::pair<int, CString>> CEnumConversions::GetValues(std::string_view column, int recordType)
{
    EnsureRegistered();
    std::vector<std::pair<int, CString>> out;
    auto it = m_lists.find({recordType, zrl::db::ToUpperAscii(column)});
    if (it == m_lists.end())
        return out;
    for (std::size_t i = 0; i < it->second.size(); ++i)
        if (it->second[i] != 0)
            out.emplace_back(static_cast<int>(i), LoadMessage(it->second[i]));
    return out;
}
