// The in-memory row tree: levels (rows with children) and items, their edit states, and the
// maps by object id and by table and ID that the document, views and monitor address them by.
#pragma once

#include "configurator/data/DBConnect.h"
#include "configurator/data/DataTypes.h"

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

class CDocDatabase;
class CTagLevel;
class IDataDocument;

inline constexpr int kEditStateUnchanged = 0;
inline constexpr int kEditStateNew = 1;
inline constexpr int kEditStateModified = 2;

struct CMonitorRecord
{
    COleVariant value;
    WORD quality = 0;
    FILETIME timestamp{};
};

class CTagItem
{
public:
    CTagItem() = default;
    CTagItem(const CTagItem&) = delete;
    CTagItem& operator=(const CTagItem&) = delete;

    // Virtual operations, in this order.
    virtual ~CTagItem();
    virtual void Serialize() {}
    virtual CTagItem* GetNextItem(CTagItem* item);
    virtual CTagLevel* GetNextLevel(CTagLevel* level);
    virtual void Reserved() {}
    virtual void InvalidateItemID();
    virtual BOOL BeginInsert();
    virtual BOOL BeginEdit();
    virtual BOOL Save();
    virtual void CancelEdit();
    virtual BOOL Delete();
    // Refuses (throws) to delete a row that another row refers to; the parameter is the row's ID.
    void CheckNotReferenced(const CParameters& idParameter);

    BOOL Create(CTagLevel* parent, CDataAccessBase* table, const std::vector<COleVariant>* values,
                CDocDatabase* database, BOOL evaluateDefaults);
    BOOL CreateCopy(const CTagItem& source);
    // Create with the values of a row just read, taken over rather than copied.
    BOOL CreateFromRow(CTagLevel* parent, CDataAccessBase* table, std::vector<COleVariant>&& values,
                       CDocDatabase* database);
    void InitValueArray(BOOL copyStored = TRUE);

    BOOL IsWithin(const CTagItem* other) const;
    BOOL IsLevel() const;
    BOOL HasAncestorTable(std::string_view tableName) const;
    int GetTypeID() const;
    CString GetTypeName() const;
    int GetColumnIndex(std::string_view columnName) const;
    void SetMonitorValue(const VARIANT& value, WORD quality, FILETIME timestamp);

    // Values by column index: the pending ones while edited, else the stored ones.
    const COleVariant& GetValue(int column) const;
    void SetValue(int column, const VARIANT& value);
    COleVariant GetID() const;
    const COleVariant& GetIDValue() const;
    CString GetName() const;

    CTagLevel* GetParent() const noexcept { return m_parent; }
    CDataAccessBase* GetTable() const noexcept { return m_table; }
    CDocDatabase* GetDatabase() const noexcept { return m_database; }
    DWORD GetObjectId() const noexcept { return m_objectId; }
    int GetEditState() const noexcept { return m_editState; }
    BOOL IsDeleted() const noexcept { return m_deleted; }

    CTagLevel* m_parent = nullptr;
    CDocDatabase* m_database = nullptr;
    CDataAccessBase* m_table = nullptr;
    DWORD m_objectId = 0;
    std::vector<COleVariant> m_values;
    std::vector<COleVariant> m_pending;
    int m_editState = kEditStateUnchanged;
    BOOL m_deleted = FALSE;
    CString m_itemId;
    BOOL m_itemIdValid = FALSE;
    BOOL m_cut = FALSE;
    int m_treeMarker = 1;
    BOOL m_monitor = FALSE;
    std::unique_ptr<CMonitorRecord> m_monitorRecord;

protected:
    BOOL CreateBase(CTagLevel* parent, CDataAccessBase* table, const std::vector<COleVariant>* values,
                    CDocDatabase* database, BOOL evaluateDefaults);
    // Runs after creation (the concrete row classes add to it).
    virtual void OnCreated() {}
    void SetDefaults(BOOL evaluateDefaults);
};

class CTagLevel : public CTagItem
{
public:
    // Virtual operations added, in this order.
    virtual int Reload();
    virtual void ReadChildren();
    virtual void UnloadChildren();

    ~CTagLevel() override;
    void InvalidateItemID() override;
    BOOL Save() override;

    BOOL Create(CTagLevel* parent, CDataAccessBase* table, const std::vector<COleVariant>* values,
                CDocDatabase* database, BOOL evaluateDefaults, CTagLevel* owner = nullptr);
    BOOL CreateCopy(const CTagLevel& source);
    void LoadChildren();
    void AddChildrenFromRows(const std::vector<std::vector<COleVariant>>& rows, CDataAccessBase* table);
    void AddChildrenFromRows(std::vector<std::vector<COleVariant>>&& rows, CDataAccessBase* table);
    BOOL IsEmpty();
    BOOL IsBeingEdited() const;
    CTagLevel* FindOwnerLevel();
    CTagItem* FindChild(CDataAccessBase* table, std::string_view name) const;
    int CountMarkedChildren() const;

    // Adds / removes a child row of this level (the document's insert, the tree's delete).
    void AddChild(CTagItem* child);
    void RemoveChild(CTagItem* child);
    void IndexName(CTagItem* child);
    void UnindexName(CTagItem* child);

    std::list<CTagItem*> m_items;
    std::list<CTagLevel*> m_levels;
    std::vector<CDataAccessBase*> m_loadedTables;
    std::map<CDataAccessBase*, std::map<CString, CTagItem*, CNoCaseLess>> m_names;
    BOOL m_loaded = FALSE;
    BOOL m_loadFailed = FALSE;
    CTagLevel* m_owner = nullptr;
};

class CRootLevel : public CTagLevel
{
public:
    explicit CRootLevel(CDocDatabase* database);
    virtual int RootOperation(IDataDocument* /*document*/) { return 0; }
};

class CTagItemIndex
{
public:
    CTagItem* FindByID(std::string_view tableName, LONG id) const;
    CTagItem* FindByName(std::string_view tableName, std::string_view dottedName, IDataDocument* document) const;
    void Add(CTagItem* row);
    void Remove(CTagItem* row);

private:
    std::map<CString, std::unordered_map<LONG, CTagItem*>, CNoCaseLess> m_tables;
    const CDataAccessBase* m_lastTable = nullptr;
    std::unordered_map<LONG, CTagItem*>* m_lastMap = nullptr;
};

// The document's database object: the connection, the row maps and the object-id counter.
class CDocDatabase
{
public:
    CDocDatabase();
    CDocDatabase(const CDocDatabase&) = delete;
    CDocDatabase& operator=(const CDocDatabase&) = delete;
    virtual ~CDocDatabase();

    // The connection (a subclass of CDBConnect for a concrete program).
    virtual CDBConnect& GetConnection() { return *m_connection; }
    void SetConnection(std::unique_ptr<CDBConnect> connection) { m_connection = std::move(connection); }

    DWORD NewObjectId();
    void AddRow(CTagItem* row);
    void RemoveRow(CTagItem* row);
    CTagItem* FindRow(DWORD objectId) const;
    CTagLevel* FindLevel(DWORD objectId) const;
    std::size_t GetRowCount() const noexcept { return m_rows.size(); }

    CTagItemIndex m_index;
    DWORD m_objectIdCounter = 1;
    std::unordered_map<DWORD, CTagItem*> m_rows;
    std::unordered_map<DWORD, CTagLevel*> m_levels;

private:
    std::unique_ptr<CDBConnect> m_connection;
};

LONG VariantToLong(const VARIANT& value, LONG fallback = 0);

// Rows read per ParentID value.
class CTagItemDataStore
{
public:
    using CItemData = std::vector<COleVariant>;
    void Add(LONG key, CItemData row);
    std::vector<CItemData>* Find(LONG key);
    void Remove(LONG key);
    std::map<LONG, std::vector<CItemData>>& Items() noexcept { return m_rows; }

private:
    std::map<LONG, std::vector<CItemData>> m_rows;
};
