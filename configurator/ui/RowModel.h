// The document's row tree as one Qt item model. It alone takes the document's hints about rows
// and turns them into model changes, so every view over it shows the rows as they are: a row
// added, removed, renamed or marked by any command shows everywhere without a view of its own
// keeping step. Levels are read when a view first opens them. Rows of one level are ordered by
// table number, then by name without case. Renaming in place is this model's one operation.
#pragma once

#include "configurator/document/DocumentViews.h"

#include <QAbstractItemModel>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

class COPCDocument;
class CTagItem;

namespace cfgui {

class COPCMainFrame;
class CListViewColDefinition;
class CListSortSupport;

class CRowTreeModel : public QAbstractItemModel, public IDocumentView
{
public:
    // The row's object id, on every index.
    static constexpr int kObjectRole = Qt::UserRole + 1;

    CRowTreeModel(COPCDocument& document, COPCMainFrame& frame, QObject* parent);
    ~CRowTreeModel() override;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    // Ends the rename in progress with the text (see EndRename).
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    void OnUpdate(IDocumentView* sender, UpdateHint hint, DWORD objectId, const CDAColVisChanged* column) override;

    // Shows the document's rows afresh from its root level.
    void Rebuild();
    QModelIndex IndexOf(DWORD objectId) const;
    DWORD ObjectOf(const QModelIndex& index) const;
    // Reads the level's children if not yet read; false when the level is not in the model or
    // cannot be read.
    bool LoadChildren(DWORD levelId);
    bool IsLoaded(DWORD levelId) const;
    // The index of the row, reading the levels above it on the way; invalid when it is not shown.
    QModelIndex Reveal(DWORD objectId);

    // Renaming in place: Begin puts the row in edit and makes it editable; End with accepted
    // text saves it as the name, else (or when the save is refused) the row keeps its name.
    bool BeginRename(DWORD objectId, IDocumentView* sender);
    bool EndRename(const QString& text, bool accepted);
    DWORD RenamingObject() const noexcept { return m_editing; }
    // The level whose children are the top rows (shown by no index).
    DWORD RootObject() const noexcept { return m_root; }

    // True while the model moves, inserts, removes or resets rows: a view's current row may
    // change then without the user having chosen another.
    bool IsChanging() const noexcept { return m_changing > 0; }

private:
    struct Node
    {
        DWORD parent = 0;
        std::vector<DWORD> children;
        bool loaded = false;
    };

    bool Shown(CTagItem* row) const;
    QString DisplayText(DWORD objectId) const;
    bool Before(DWORD a, DWORD b) const;
    std::size_t SortedPlace(const std::vector<DWORD>& children, DWORD objectId) const;
    QModelIndex ParentIndex(DWORD parentId) const;
    void Insert(CTagItem* row);
    void Remove(DWORD objectId);
    void RemoveChildren(DWORD levelId);
    void Forget(DWORD objectId);
    // Refreshes the row's cells and moves it to its sorted place.
    void Refresh(DWORD objectId);
    void Clear();

    COPCDocument& m_document;
    COPCMainFrame& m_frame;
    std::unordered_map<DWORD, Node> m_nodes;
    DWORD m_root = 0;
    DWORD m_editing = 0;
    IDocumentView* m_editSender = nullptr;
    // Levels being read again that had been read: read again at once afterwards.
    std::vector<DWORD> m_reloading;
    int m_changing = 0;
};

// The children of one row of the row model as the list shows them: a column per shown caption of a
// column set, in the list's sort order. It follows the row model alone, so a row added, removed,
// renamed or marked there shows here without a hint; renaming goes through the row model.
class CListRowModel : public QAbstractItemModel
{
public:
    CListRowModel(CRowTreeModel& rows, COPCDocument& document, COPCMainFrame& frame, QObject* parent);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Shows the children of the row (0: none); false when they cannot be read.
    bool SetLevel(DWORD objectId);
    DWORD Level() const noexcept { return m_level; }
    // The column set and its shown captions (the name first); the rows stay as they are.
    void SetColumns(const std::string& setName, const std::vector<UINT>& captions);
    // Sorts by the caption (0: by name, then column by column) and keeps that order.
    void SortBy(UINT caption, bool ascending);
    QModelIndex IndexOf(DWORD objectId, int column = 0) const;
    DWORD ObjectOf(const QModelIndex& index) const;
    const std::vector<DWORD>& Objects() const noexcept { return m_ids; }
    CRowTreeModel& Rows() const noexcept { return m_rows; }

    // Rows the list leaves out.
    void SetSkip(std::function<bool(CTagItem*)> skip) { m_skip = std::move(skip); }
    // Called when the shown row leaves the row model.
    void SetLevelGone(std::function<void()> gone) { m_levelGone = std::move(gone); }
    // Takes in the rows changed while a monitoring change was open: their names and places.
    void TakeDeferred();

private:
    bool Taken(DWORD objectId) const;
    // A monitoring change (an edit transaction of type 60) is open: changed rows keep their name
    // and place in the list until it closes.
    bool Deferring() const;
    void Changed(DWORD objectId);
    void Forget();
    bool IsLevelParent(const QModelIndex& sourceParent) const;
    bool Before(DWORD a, DWORD b) const;
    void PrepareSort() const;
    void Insert(DWORD objectId);
    void Remove(DWORD objectId);
    // Refreshes the row's cells and moves it to its sorted place.
    void Refresh(DWORD objectId);
    void Resort();
    void ReadLevel();
    void OnRowsAboutToBeRemoved(const QModelIndex& parent, int first, int last);

    CRowTreeModel& m_rows;
    COPCDocument& m_document;
    COPCMainFrame& m_frame;
    DWORD m_level = 0;
    std::vector<DWORD> m_ids;
    // The name each row shows, taken in when it comes and when it changes.
    std::unordered_map<DWORD, QString> m_names;
    std::vector<DWORD> m_deferred;
    std::string m_setName;
    std::vector<UINT> m_captions;
    UINT m_sortCaption = 0;
    bool m_ascending = true;
    std::function<bool(CTagItem*)> m_skip;
    std::function<void()> m_levelGone;
};

} // namespace cfgui
