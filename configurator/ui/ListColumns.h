// How rows are listed: the column set of every table whose rows have children (captions,
// widths, order, visibility, sort column), kept per user in the registry section
// "ListView_Columns", and the comparison that sorts list and tree rows.
#pragma once

#include "configurator/data/TablesDef.h"

#include <map>
#include <string>
#include <vector>

class COPCDocument;
class CTagItem;

namespace cfgui {

struct CListViewColumn
{
    int defaultOrder = 0;
    int defaultWidth = 0;
    int defaultVisible = 0;
    UINT caption = 0;
    int width = 0;
    int format = 0; // 0 left, 1 right
    int visible = 0;
    int order = 0;
    std::vector<int> dataColumns; // by child table number: data-column index + 1, 0 = none
};

class CListViewColumns
{
public:
    // Takes in every child table of the table; the number of child tables.
    int Build(const CTablesDef& tables, const CDataAccessBase& table);
    void AddTableColumns(CDataAccessBase& child);
    // The data column of the caption in the table of that number, or -1.
    int GetDataColumn(UINT caption, int tableNumber) const;
    CListViewColumn* Find(UINT caption);

    std::string tableName;
    std::map<UINT, CListViewColumn> columns;
    std::vector<UINT> captions; // column order
    UINT defaultSortCaption = 0;
    UINT sortCaption = 0;
    int sortAscending = 1;
    UINT firstVisibleCaption = 0;
    int visibleCount = 0;
    bool built = false;
};

class CListViewColDefinition
{
public:
    CListViewColDefinition() = default;
    CListViewColDefinition(const CListViewColDefinition&) = delete;
    CListViewColDefinition& operator=(const CListViewColDefinition&) = delete;
    // Writes every set back.
    ~CListViewColDefinition();

    // Builds a set for every table with child tables and reads the stored layout; once.
    int LoadAll(const CTablesDef& tables);
    bool IsLoaded() const noexcept { return m_loaded; }
    // Writes every set: a value equal to its default is deleted.
    void SaveAll();
    // Forgets the sets (the database changed); they are written first.
    void Reset();

    CListViewColumns* GetColumnSet(std::string_view table);
    bool GetSortInfo(std::string_view table, bool& ascending, UINT& caption);
    bool SetSortInfo(std::string_view table, bool ascending, UINT caption);
    int GetColumnWidth(std::string_view table, UINT caption);
    bool SetColumnWidth(std::string_view table, UINT caption, int width);
    int GetColumnVisible(std::string_view table, UINT caption);
    bool SetColumnVisible(std::string_view table, UINT caption, bool visible);
    int GetColumnOrder(std::string_view table, UINT caption);
    bool SetColumnOrder(std::string_view table, UINT caption, int order);
    bool IsSameColumnSet(std::string_view a, std::string_view b);

private:
    std::string Key(std::string_view table) const;
    void Load(CListViewColumns& set);
    void Save(const CListViewColumns& set);

    const CTablesDef* m_tables = nullptr;
    std::map<CString, CListViewColumns, CNoCaseLess> m_sets;
    bool m_loaded = false;
};

// Compares two rows by object id for the list and tree sorts.
class CListSortSupport
{
public:
    CListSortSupport(COPCDocument& document, CListViewColDefinition& columns) : m_document(document), m_columns(columns)
    {}
    // caption 0: no sort column (rows of one table then compare column by column).
    void Set(bool descending, UINT caption, std::string setTable);
    int Compare(DWORD a, DWORD b);
    int CompareValues(CTagItem* a, CTagItem* b, int column);

private:
    COPCDocument& m_document;
    CListViewColDefinition& m_columns;
    bool m_descending = false;
    UINT m_caption = 0;
    std::string m_setTable;
};

} // namespace cfgui
