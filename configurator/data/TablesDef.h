// The table registry: every table access object of the schema, the table tree, the reference
// records and the upgrade manager. The schema's project fills it through the installer that the
// program registers at start (one schema per program), so the data layer never links against it.
#pragma once

#include "configurator/data/DataAccess.h"

#include <list>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

class CUpgradeDBManager;
class IDataDocument;

// Case-insensitive (ASCII) ordering for table-name maps.
struct CNoCaseLess
{
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept;
};

class CTablesDef;

// Adds the schema's table access objects and upgrade manager to a new registry; the registry
// then builds its tree, reference lists and paths from them.
using CSchemaTablesInstaller = void (*)(CTablesDef& tables);
// Registered before the first connection is made; a registry built without one stays empty.
void RegisterSchemaTables(CSchemaTablesInstaller installer) noexcept;

class CTablesDef
{
public:
    CTablesDef();
    CTablesDef(const CTablesDef&) = delete;
    CTablesDef& operator=(const CTablesDef&) = delete;
    virtual ~CTablesDef();

    std::vector<CDataAccessBase*> m_tables; // depth-first, every table before its children
    std::vector<CTableRefInfo*> m_references;
    int m_rootInPath = 0;
    CString m_rootText;
    CDataAccessBase* m_addressSpaceTable = nullptr;
    CUpgradeDBManager* m_upgradeManager = nullptr;
    CDABBranch* m_tableTree = nullptr;

    void BuildTableTree();
    void BuildReferenceLists();
    void BuildAncestorPaths();

    CDataAccessBase* FindTable(std::string_view tableName) const;
    CDABLeaf* LookupTableNode(std::string_view tableName) const;
    CDABColumnInfo* FindColumn(std::string_view columnName, int recordType) const;
    CTableRefInfo* FindReferenceRecord(std::string_view tableName) const;
    void GetAncestorChain(std::list<CDataAccessBase*>& chain, std::string_view tableName) const;
    void ResetLoaded();
    void PreloadReferencePaths(IDataDocument* document);
    // The first table of a record type, or null.
    CDataAccessBase* FindTableByRecordType(int recordType) const;
    // The child table of `parent` in the table tree that has this record type, or null.
    CDataAccessBase* FindChildTable(const CDataAccessBase* parent, int recordType) const;

    // Node registration (the tree nodes call these).
    void RegisterNode(std::string_view tableName, CDABLeaf* node);
    void UnregisterNode(std::string_view tableName, CDABLeaf* node);

private:
    void AddChildren(CDABBranch* branch, std::vector<CDataAccessBase*>& pending);
    void AddNested(CDABBranch* branch);
    void Flatten(CDABLeaf* node);
    std::map<CString, CDABLeaf*, CNoCaseLess> m_nodes;
};
