// Edit transactions of the document, and the enumerated columns' display texts. Every outer edit
// transaction is one database transaction: the rows saved inside it are committed when it closes.
#pragma once

#include "configurator/data/DataTypes.h"

#include <map>
#include <string_view>
#include <utility>
#include <vector>

class CSession;
class CTagItem;
class CTransactionObjectsManager;
class IDataDocument;

class CTransactionOb
{
public:
    CTransactionOb(CTransactionObjectsManager& manager, int kind, BOOL openNow = TRUE);
    CTransactionOb(const CTransactionOb&) = delete;
    CTransactionOb& operator=(const CTransactionOb&) = delete;
    virtual ~CTransactionOb();

    void Open();
    void Close();
    BOOL IsOpen() const noexcept { return m_open; }
    int GetKind() const noexcept { return m_kind; }
    int GetChangeCount() const noexcept { return m_changes; }
    BOOL ReserveIDs(std::string_view sequenceName, int n);
    BOOL ReserveTableIDs(CTagItem* parent, int recordType, int n);

private:
    friend class CTransactionObjectsManager;
    CTransactionObjectsManager& m_manager;
    int m_kind;
    int m_changes = 0;
    BOOL m_open = FALSE;
};

class CTransactionObjectsManager
{
public:
    explicit CTransactionObjectsManager(IDataDocument* document = nullptr) : m_document(document) {}
    CTransactionObjectsManager(const CTransactionObjectsManager&) = delete;
    CTransactionObjectsManager& operator=(const CTransactionObjectsManager&) = delete;
    virtual ~CTransactionObjectsManager();

    void SetDocument(IDataDocument* document) noexcept { m_document = document; }
    // The session whose database transaction spans the outermost edit transaction (none: no
    // database transaction is opened).
    void SetSession(CSession* session) noexcept { m_session = session; }
    void SetConnection(class CDBConnect* connection) noexcept { m_connection = connection; }
    CDBConnect* GetConnection() const noexcept { return m_connection; }

    BOOL IsActive() const noexcept { return !m_stack.empty(); }
    void CountChange();
    void CloseAll();
    BOOL HasTransactionOfType(const int* kinds, int count) const;
    // Aborts the database transaction of the open edit transactions (after a failure) and closes them.
    void AbortAll();

private:
    friend class CTransactionOb;
    void Push(CTransactionOb* transaction);
    void CloseFrom(CTransactionOb* transaction);
    void EndIDReservations(BOOL committed);

    IDataDocument* m_document;
    CSession* m_session = nullptr;
    CDBConnect* m_connection = nullptr;
    std::vector<CTransactionOb*> m_stack;
    BOOL m_aborted = FALSE;
};

// Gives a row's pending changes back to the document when the guarded step did not finish them.
class CTagItemCommit
{
public:
    CTagItemCommit(CTagItem* row, IDataDocument* document) : m_row(row), m_document(document) {}
    void Commit();

private:
    CTagItem* m_row;
    IDataDocument* m_document;
};

class CEnumConversions
{
public:
    CEnumConversions() = default;
    CEnumConversions(const CEnumConversions&) = delete;
    CEnumConversions& operator=(const CEnumConversions&) = delete;
    // Virtual operations, in this order.
    virtual ~CEnumConversions() = default;
    virtual void RegisterConversions();

    struct CValuePair
    {
        int value;
        UINT stringId;
    };
    void AddValues(std::string_view column, int recordType, const CValuePair* pairs, int count);
    // FALSE for an empty value, a column that is not enumerated, or a value without an entry.
    BOOL Convert(BOOL toDisplay, VARIANT& value, std::string_view column, int recordType);
    BOOL IsEnumerated(std::string_view column, int recordType);
    // The (value, text) entries of a column, for combo boxes.
    std::vector<std::pair<int, CString>> GetValues(std::string_view column, int recordType);

private:
    void EnsureRegistered();
    BOOL m_registered = FALSE;
    std::map<std::pair<int, CString>, std::vector<UINT>> m_lists;
};
