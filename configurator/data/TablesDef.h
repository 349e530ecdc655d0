// The table registry: every table access object of the schema, the table tree, the reference
// records and the upgrade manager. The data layer declares it; the schema's project supplies the
// body of its constructor (one schema per program).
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

class CTablesDef
{
public:
    CTablesDef(); // supplied by the schema's project
    CTablesDef(const CTablesDef&) = delete;
    CTablesDef& operator=(const CTablesDef&) = delete;
    virtual ~CTablesDef();

    std::vector<CDataAccessBase*> m_tables;          // depth-first, every table before its children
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
