// Reading and choosing the list's rows through its model, as the tests need them.
#pragma once

#include "configurator/ui/ListView.h"

#include <QAbstractItemModel>
#include <QItemSelectionModel>
#include <QStringList>

namespace cfguitest {

// The text of the list's row in that column.
inline QString ListText(const cfgui::COPCListView* list, int row, int column = 0)
{
    return list->model()->index(row, column).data().toString();
}

// The names the list shows, top to bottom.
inline QStringList ListNames(const cfgui::COPCListView* list)
{
    QStringList names;
    for (int i = 0; i < list->model()->rowCount(); ++i)
        names << ListText(list, i);
    return names;
}

// The rows of the list with exactly that name.
inline QModelIndexList ListRowsNamed(const cfgui::COPCListView* list, const QString& name)
{
    QModelIndexList rows;
    for (int i = 0; i < list->model()->rowCount(); ++i)
        if (ListText(list, i) == name)
            rows << list->model()->index(i, 0);
    return rows;
}

inline QModelIndex ListRow(const cfgui::COPCListView* list, const QString& name)
{
    return ListRowsNamed(list, name).value(0);
}

inline QString ListHeader(const cfgui::COPCListView* list, int column)
{
    return list->model()->headerData(column, Qt::Horizontal).toString();
}

// Adds the row to the list's selection, as a click with Ctrl would.
inline void SelectListRow(cfgui::COPCListView* list, const QModelIndex& row)
{
    list->selectionModel()->select(row, QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

inline bool IsListRowSelected(const cfgui::COPCListView* list, const QModelIndex& row)
{
    return row.isValid() && list->selectionModel()->isSelected(row.siblingAtColumn(0));
}

} // namespace cfguitest
