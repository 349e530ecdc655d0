/*
 * Builds the schema's table tree and answers lookups by table name, record type and reference. The
 * registered installer supplies a flat list of tables, which the constructor turns into a tree
 * with nested copies, then into lists of the columns that refer to each table, then into
 * root-first paths to those tables. Lookups by name go through m_nodes, so they find only tables
 * that have a node. PreloadReferencePaths uses the finished paths to load a document's rows along
 * them.
 */
#include "configurator/data/TablesDef.h"

#include "configurator/data/DataHooks.h"
#include "configurator/data/TagItem.h"
#include "configurator/data/Upgrade.h"
#include "platform/db/text.h"

#include <algorithm>
#include <atomic>
#include <cctype>

// Lowercases byte by byte, so "Item" and "ITEM" are neither less than the other and count as one
// key. The cast is needed because tolower is undefined for negative char values, which bytes above
// 127 may be.
bool CNoCaseLess::operator()(std::string_view a, std::string_view b) const noexcept
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

namespace {

std::atomic<CSchemaTablesInstaller> g_schemaTables{nullptr};

} // namespace

// Must run before a CTablesDef is made: the constructor reads the installer once, and without one
// the object stays empty.
void RegisterSchemaTables(CSchemaTablesInstaller installer) noexcept
{
    g_schemaTables.store(installer);
}

CTablesDef::CTablesDef()
{
    CSchemaTablesInstaller install = g_schemaTables.load();
    if (!install)
        return;
    install(*this);
    // The order matters: the tree step replaces m_tables, the reference step scans that final
    // list, and the path step needs both the references and the nodes.
    BuildTableTree();
    BuildReferenceLists();
    BuildAncestorPaths();
}

CTablesDef::~CTablesDef()
{
    // The tree owns the access objects; tables never entered in it are deleted here.
    std::vector<CDataAccessBase*> loose;
    // The lookup needs living nodes, so the loose tables are collected before the tree is deleted.
    for (CDataAccessBase* table : m_tables) {
        CDABLeaf* node = LookupTableNode(table->m_tableName);
        if (!node || node->GetTable() != table)
            loose.push_back(table);
    }
    delete m_tableTree;
    for (CDataAccessBase* table : loose)
        delete table;
    for (CTableRefInfo* record : m_references)
        delete record;
    delete m_upgradeManager;
}

void CTablesDef::RegisterNode(std::string_view tableName, CDABLeaf* node)
{
    m_nodes[CString(tableName)] = node;
}

// Removes the entry only if it still names this node; a later node registered under the same name
// keeps its place.
void CTablesDef::UnregisterNode(std::string_view tableName, CDABLeaf* node)
{
    auto it = m_nodes.find(tableName);
    if (it != m_nodes.end() && it->second == node)
        m_nodes.erase(it);
}

// Takes the branch's children out of pending before descending, so each table is placed once and
// the recursion ends even if parent names form a cycle.
void CTablesDef::AddChildren(CDABBranch* branch, std::vector<CDataAccessBase*>& pending)
{
    const CString& name = branch->GetTable()->m_tableName;
    std::vector<CDataAccessBase*> children;
    for (auto it = pending.begin(); it != pending.end();) {
        if (zrl::db::EqualsNoCase((*it)->m_parentTableName, name)) {
            // Of two siblings with one table number the later one stays.
            auto same = std::find_if(children.begin(), children.end(),
                                     [&](CDataAccessBase* c) { return c->m_tableNumber == (*it)->m_tableNumber; });
            if (same != children.end()) {
                // m_tables still holds the deleted pointer until BuildTableTree refills it, so
                // nothing may read that list in between.
                delete *same;
                *same = *it;
            } else
                children.push_back(*it);
            it = pending.erase(it);
        } else
            ++it;
    }
    std::stable_sort(children.begin(), children.end(),
                     [](CDataAccessBase* a, CDataAccessBase* b) { return a->m_tableNumber < b->m_tableNumber; });
    for (CDataAccessBase* child : children) {
        // Only level tables become branches. A table naming any other kind as its parent stays in
        // pending and is deleted as an orphan.
        if (child->m_kind == kTableKindLevel) {
            auto* node = new CDABBranch(this, child, branch);
            branch->Children().push_back(node);
            AddChildren(node, pending);
        } else
            branch->Children().push_back(new CDABLeaf(this, child, branch));
    }
}

void CTablesDef::AddNested(CDABBranch* branch)
{
    CDataAccessBase* table = branch->GetTable();
    int n = 0;
    CDABColumnInfo* columns = table->GetColumns(&n);
    int depth = 0;
    for (int i = 0; columns && i < n; ++i)
        if (columns[i].role == kColumnRoleNesting)
            depth = columns[i].depth;
    // The copies form a chain, not siblings: depth 2 puts copy "_1" under the table and copy "_2"
    // under "_1". Depth 0 adds none.
    CDABBranch* parent = branch;
    for (int level = 1; level <= depth; ++level) {
        CDataAccessBase* copy = table->CreateInstance(parent->GetTable()->m_tableName, "_" + std::to_string(level));
        auto* node = new CDABBranch(this, copy, parent);
        parent->Children().push_back(node);
        parent = node;
    }
    for (CDABLeaf* child : std::vector<CDABLeaf*>(branch->GetChildren()))
        if (auto* b = dynamic_cast<CDABBranch*>(child))
            AddNested(b);
}

// Lists a parent before its children, so the root stays first and siblings keep their table number
// order.
void CTablesDef::Flatten(CDABLeaf* node)
{
    m_tables.push_back(node->GetTable());
    if (auto* branch = dynamic_cast<CDABBranch*>(node))
        for (CDABLeaf* child : branch->GetChildren())
            Flatten(child);
}

void CTablesDef::BuildTableTree()
{
    m_nodes.clear();
    if (m_tables.empty())
        return;
    // The first table installed is the root, whatever parent it names, so the installer has to add
    // it first.
    std::vector<CDataAccessBase*> pending(m_tables.begin() + 1, m_tables.end());
    m_tableTree = new CDABBranch(this, m_tables.front(), nullptr);
    AddChildren(m_tableTree, pending);
    for (CDataAccessBase* orphan : pending)
        delete orphan; // a table whose parent is not registered has no place in the tree
    AddNested(m_tableTree);
    // The new list gains the nested copies and loses the duplicates and orphans deleted above.
    m_tables.clear();
    Flatten(m_tableTree);
}

void CTablesDef::BuildReferenceLists()
{
    for (CDataAccessBase* table : m_tables) {
        int n = 0;
        CDABColumnInfo* columns = table->GetColumns(&n);
        for (int i = 0; columns && i < n; ++i) {
            if (columns[i].refTableName.empty())
                continue;
            CTableRefInfo* record = FindReferenceRecord(columns[i].refTableName);
            if (!record) {
                record = new CTableRefInfo;
                record->m_tableName = columns[i].refTableName;
                m_references.push_back(record);
            }
            // Two columns referring to one table give one record with two entries, each a table
            // and its column index.
            record->m_references.emplace_back(table, i);
        }
    }
}

void CTablesDef::BuildAncestorPaths()
{
    for (CTableRefInfo* record : m_references) {
        record->m_ancestorPath.clear();
        CString name = record->m_tableName;
        while (CDABLeaf* node = LookupTableNode(name)) {
            // Inserting at the front puts the root first and the referenced table last: C under B
            // under A gives A, B, C. An unknown table leaves the path empty.
            record->m_ancestorPath.insert(record->m_ancestorPath.begin(), node);
            name = node->GetTable()->m_parentTableName;
            if (record->m_ancestorPath.size() > m_nodes.size())
                break; // a cycle in parent names
        }
    }
}

CDataAccessBase* CTablesDef::FindTable(std::string_view tableName) const
{
    CDABLeaf* node = LookupTableNode(tableName);
    return node ? node->GetTable() : nullptr;
}

CDABLeaf* CTablesDef::LookupTableNode(std::string_view tableName) const
{
    auto it = m_nodes.find(tableName);
    return it == m_nodes.end() ? nullptr : it->second;
}

CDABColumnInfo* CTablesDef::FindColumn(std::string_view columnName, int recordType) const
{
    CDataAccessBase* table = FindTableByRecordType(recordType);
    return table ? table->FindColumn(columnName) : nullptr;
}

// Returns the first match in tree order, so a table wins over its own descendants of the same
// record type.
CDataAccessBase* CTablesDef::FindTableByRecordType(int recordType) const
{
    for (CDataAccessBase* table : m_tables)
        if (table->m_recordType == recordType)
            return table;
    return nullptr;
}

// Searches direct children only; a leaf or an unknown parent gives null.
CDataAccessBase* CTablesDef::FindChildTable(const CDataAccessBase* parent, int recordType) const
{
    if (!parent)
        return nullptr;
    auto* branch = dynamic_cast<CDABBranch*>(LookupTableNode(parent->m_tableName));
    if (!branch)
        return nullptr;
    for (CDABLeaf* child : branch->GetChildren())
        if (child->GetTable()->m_recordType == recordType)
            return child->GetTable();
    return nullptr;
}

CTableRefInfo* CTablesDef::FindReferenceRecord(std::string_view tableName) const
{
    for (CTableRefInfo* record : m_references)
        if (zrl::db::EqualsNoCase(record->m_tableName, tableName))
            return record;
    return nullptr;
}

// Adds the table and its ancestors, root first, in front of whatever the caller's list already
// holds.
void CTablesDef::GetAncestorChain(std::list<CDataAccessBase*>& chain, std::string_view tableName) const
{
    CString name(tableName);
    std::size_t guard = 0;
    while (CDataAccessBase* table = FindTable(name)) {
        chain.push_front(table);
        name = table->m_parentTableName;
        // Stops the walk when parent names form a cycle.
        if (++guard > m_nodes.size())
            break;
    }
}

void CTablesDef::ResetLoaded()
{
    for (CDataAccessBase* table : m_tables)
        if (table->m_kind != kTableKindRoot)
            table->SetLoaded(FALSE);
}

namespace {

// Loads the rows below this level, then follows each child row that belongs to the next table on
// the path. It ends at the first table that is not a level, and a failed load ends only this
// branch.
void PreloadFrom(CTagLevel* level, const std::vector<CDABLeaf*>& path, std::size_t at, IDataDocument* document)
{
    if (at >= path.size() || !level)
        return;
    CDataAccessBase* table = path[at]->GetTable();
    if (table->m_kind != kTableKindLevel)
        return;
    if (!document->SafeLoadChildren(level))
        return;
    for (CTagLevel* child : level->m_levels)
        if (child->GetTable() == table)
            PreloadFrom(child, path, at + 1, document);
}

} // namespace

void CTablesDef::PreloadReferencePaths(IDataDocument* document)
{
    if (!document || !document->HasRowTree())
        return;
    CTagLevel* root = document->GetRootLevel();
    if (!root)
        return;
    for (CTableRefInfo* record : m_references) {
        const auto& path = record->m_ancestorPath;
        auto it = std::find_if(path.begin(), path.end(),
                               [&](CDABLeaf* node) { return node->GetTable() == root->GetTable(); });
        if (it == path.end())
            continue;
        // The document's root may lie partway down the path: with path A, B, C and root B, loading
        // starts at index 2, C. Paths that do not pass through the root are skipped.
        PreloadFrom(root, path, static_cast<std::size_t>(it - path.begin()) + 1, document);
    }
}
