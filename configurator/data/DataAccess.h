// Table access objects: one per table, with its column descriptors and the SQL it issues; the
// nodes of the table tree and the reference records of the table registry.
#pragma once

#include "configurator/data/DataTypes.h"
#include "platform/db/oledb.h"
#include "platform/db/provider.h"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

class CDABBranch;
class CTablesDef;
class CTagLevel;
class IDataDocument;

// Table kinds.
inline constexpr int kTableKindRoot = 1;
inline constexpr int kTableKindLevel = 2;
inline constexpr int kTableKindItem = 3;

// Column roles.
inline constexpr int kColumnRolePlain = -1;
inline constexpr int kColumnRoleID = 0;
inline constexpr int kColumnRoleParentID = 1;
inline constexpr int kColumnRoleReference = 2;
inline constexpr int kColumnRoleNesting = 3;
inline constexpr int kColumnRoleBytes = 4;
inline constexpr int kColumnRoleSequence = 6;

// One column descriptor; the array's order is the bindings' order.
struct CDABColumnInfo
{
    DBBINDING binding{};  // ordinal from 1, offsets into the record, DBTYPE, maximum length
    CString name;         // empty for a binding without a definition
    CString refTableName; // role 2
    int captionId = -1;   // -1: none, and then no list column
    int notStored = 0;
    int role = kColumnRolePlain;
    int listOrder = 0;
    int shown = 0;
    int width = 0;
    int alignment = 0; // 0 left, 1 right
    int depth = 64;    // role 3
    // Filled from the database's column information when the database is opened.
    BOOL exists = FALSE;
    BOOL isNullable = TRUE;
    BOOL hasDefault = FALSE;
    BOOL defaultIsResourceId = FALSE;
    CString defaultText;
    DBLENGTH maxLength = 0; // characters of a TEXT(n) column, 0 when unbounded

    // The VARTYPE kept in memory for the column (DBTypeToVarType of the binding's type).
    VARTYPE GetVarType() const noexcept;
};

// DefineColumn's arguments, as a schema's column map gives them.
struct CDABColumnDefinition
{
    std::size_t valueOffset;
    const char* name;
    int captionId;
    const char* refTableName; // null or empty: none
    int shown;
    int role;
    int listOrder;
    int width;
    int alignment;
    int depth = 64;
    int notStored = 0;
};

class CDataAccessBase
{
public:
    CDataAccessBase();
    CDataAccessBase(const CDataAccessBase&) = delete;
    CDataAccessBase& operator=(const CDataAccessBase&) = delete;

    // Virtual operations, in this order.
    virtual ~CDataAccessBase();
    virtual void Serialize() {}
    virtual CDataAccessBase* CreateInstance(std::string_view parentTableName, std::string_view suffix) = 0;
    virtual CString GetDABClassName() const = 0;
    // With descriptors null: the count goes out and 0 is answered. Otherwise fills the descriptors.
    virtual HRESULT GetColumnMap(int& count, CDABColumnInfo* descriptors);
    virtual HRESULT GetParamMap() { return 1; }
    virtual CAccessor* GetAccessor() { return nullptr; }
    // Opens a command: a SELECT with bind set (the rowset stays open), or a statement without rows.
    virtual HRESULT OpenCommand(CSession& session, std::string_view sql, const CParameters* parameters,
                                DBROWCOUNT* rowsAffected, BOOL bind);
    virtual void CloseRowset() {}
    virtual HRESULT ClearRecord() { return 0; }
    virtual const void* GetOpenState() const { return nullptr; }
    virtual CCommand* GetRowsetInterface() { return nullptr; }
    virtual CCommand* GetRowset() { return nullptr; }

    // Definition fields that a schema sets.
    int m_kind = kTableKindItem;
    int m_recordType = 0;
    CString m_tableName;
    CString m_parentTableName;
    CString m_accessorName;
    int m_tableNumber = 0;
    int m_image = -1;
    int m_selectedImage = -1;
    int m_fixed = 0;
    int m_treeFlag = 1;
    const char* m_viewClass = nullptr; // name of the record form view class, or null

    void CopyDefinition(const CDataAccessBase& source);
    // Fills the descriptor whose binding has that value offset; 0 when none has.
    static int DefineColumn(const CDABColumnDefinition& definition, int bindingCount, CDABColumnInfo* descriptors,
                            CDataAccessBase* table);

    CDABColumnInfo* GetColumns(int* count = nullptr);
    int GetColumnCount();
    CDABColumnInfo* FindColumn(std::string_view name, int* index = nullptr);
    const char* GetIDColumn(int* index = nullptr);
    const char* GetParentIDColumn(int* index = nullptr);
    const char* GetSequenceColumn(int* index = nullptr);
    // Index of the column named "Name", or -1 (looked up once).
    int GetNameColumnIndex();
    // Index of a descriptor by list order, or -1.
    int GetColumnByListOrder(int listOrder) const;

    void GetEffectiveTableName(CString& out) const;
    CString GetEffectiveTableName() const;
    CDataAccessBase* GetLink() const noexcept { return m_link; }
    void SetLink(CDataAccessBase* link) noexcept { m_link = link; }
    BOOL IsLoaded() const noexcept;
    void SetLoaded(BOOL loaded) noexcept;
    BOOL HasNotStoredColumns() const noexcept { return m_notStored; }
    BOOL IsContainer() const noexcept { return m_kind == kTableKindRoot || m_kind == kTableKindLevel; }

    // SQL texts. Values are never spliced: BuildChildQuery's conditions use parameters (?), whose
    // values BuildChildParameters gives.
    CString BuildSelectStatement();
    CString BuildChildQuery(const VARIANT& parentValue, const VARIANT& nestingValue);
    CParameters BuildChildParameters(const VARIANT& parentValue, const VARIANT& nestingValue);
    // The INSERT of every named, stored column, values bound by each column's type.
    CString BuildInsertStatement(const std::vector<COleVariant>& values, CParameters& parameters);
    // The UPDATE of the changed columns by ID; empty when nothing changed.
    CString BuildUpdateStatement(const std::vector<COleVariant>& stored, const std::vector<COleVariant>& values,
                                 CParameters& parameters);
    CString BuildDeleteStatement(const VARIANT& id, CParameters& parameters);

    BOOL OpenRowset(CSession& session, std::string_view sql, const CParameters* parameters = nullptr);
    BOOL OpenAll(CSession& session);
    BOOL OpenChildren(CSession& session, const VARIANT& parentValue, const VARIANT& nestingValue);
    void GetRowValues(std::vector<COleVariant>& values);
    BOOL MoveNext();
    void Close();
    long GetRecordCount(CSession& session);
    BOOL ExecuteCommand(CSession& session, std::string_view sql, const CParameters* parameters = nullptr,
                        DBROWCOUNT* rowsAffected = nullptr);

    // Reads the database's column information into the descriptors; the names of missing
    // columns go out. FALSE when the table is missing.
    BOOL ReadColumnInformation(CSession& session, std::vector<CString>& missingColumns);

protected:
    std::unique_ptr<CDABColumnInfo[]> m_columns;
    int m_columnCount = -1;
    std::vector<int> m_listOrder; // list order -> descriptor index
    CDataAccessBase* m_link = nullptr;
    BOOL m_loaded = FALSE;
    BOOL m_notStored = FALSE;
    std::optional<int> m_sequenceColumn;
    std::optional<int> m_idColumn;
    std::optional<int> m_nameColumn;
    BOOL m_structureChecked = FALSE;
};

// A table access object with its own command over a record laid out by its bindings; the
// schema's classes derive from it.
class CCommandDAB : public CDataAccessBase
{
public:
    ~CCommandDAB() override;
    CAccessor* GetAccessor() override { return &m_accessor; }
    HRESULT OpenCommand(CSession& session, std::string_view sql, const CParameters* parameters,
                        DBROWCOUNT* rowsAffected, BOOL bind) override;
    void CloseRowset() override;
    HRESULT ClearRecord() override;
    const void* GetOpenState() const override { return m_open ? &m_command : nullptr; }
    CCommand* GetRowsetInterface() override { return m_open && m_command.HasRowset() ? &m_command : nullptr; }
    CCommand* GetRowset() override { return GetRowsetInterface(); }

protected:
    // The record's bindings (positions, types and buffer offsets) and its size.
    void SetRecordLayout(const std::vector<DBBINDING>& bindings, std::size_t recordSize);
    const std::vector<DBBINDING>& GetBindings() const noexcept { return m_bindings; }

private:
    std::vector<DBBINDING> m_bindings;
    std::vector<BYTE> m_record;
    CAccessor m_accessor;
    CCommand m_command;
    BOOL m_open = FALSE;
};

// The program's own schema root ("Root"); no database table.
class CRootDAB : public CDataAccessBase
{
public:
    CRootDAB();
    CDataAccessBase* CreateInstance(std::string_view parentTableName, std::string_view suffix) override;
    CString GetDABClassName() const override { return "CRootDAB"; }
    HRESULT GetColumnMap(int& count, CDABColumnInfo* descriptors) override;
};

// Table-tree nodes.
class CDABLeaf
{
public:
    CDABLeaf(CTablesDef* registry, CDataAccessBase* table, CDABBranch* parent);
    CDABLeaf(const CDABLeaf&) = delete;
    CDABLeaf& operator=(const CDABLeaf&) = delete;
    virtual ~CDABLeaf();
    BOOL IsContainer() const noexcept { return m_table->IsContainer(); }
    CDataAccessBase* GetTable() const noexcept { return m_table; }
    CDABBranch* GetParent() const noexcept { return m_parent; }

protected:
    CTablesDef* m_registry;
    CDataAccessBase* m_table;
    CDABBranch* m_parent;
};

class CDABBranch : public CDABLeaf
{
public:
    using CDABLeaf::CDABLeaf;
    ~CDABBranch() override;
    // Child nodes in table-number order.
    const std::vector<CDABLeaf*>& GetChildren() const noexcept { return m_children; }
    std::vector<CDABLeaf*>& Children() noexcept { return m_children; }

private:
    std::vector<CDABLeaf*> m_children;
};

// One reference record: the tables and columns that refer to one table's rows.
class CTableRefInfo
{
public:
    CString m_tableName;
    std::vector<std::pair<CDataAccessBase*, int>> m_references;
    std::vector<CDABLeaf*> m_ancestorPath; // from the top of the tree down to the referenced table

    CTagLevel* LoadPath(CTagLevel* start, IDataDocument* document);
};
