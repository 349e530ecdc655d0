// The monitor pane: the data items of the level selected in the tree with their live values.
// Checked rows are subscribed in the server group; a 100 ms timer takes the queued values at the
// update rate and retries unresolved item IDs at the database update rate. All of it runs on the
// user-interface thread and reaches the server only through the document.
#pragma once

#include "configurator/document/OPCDocument.h"
#include "configurator/ui/Commands.h"

#include <QWidget>

#include <functional>
#include <memory>

#include <set>
#include <unordered_map>
#include <vector>

class QLabel;
class QMenu;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class IProgress;

namespace cfgui {
class CHoverSelection;
}

// The frame routes its menu commands here while the pane is the active view.
class COPCMonitorView : public QWidget, public IDocumentView, public cfgui::ICommandTarget
{
public:
    enum Column
    {
        kColItemID = 0,
        kColValue,
        kColTimestamp,
        kColQuality,
        kColSubquality,
        kColLimit,
        kColumnCount
    };
    static constexpr UINT kCmdEnableMonitoring = 40103;
    static constexpr UINT kCmdDisableMonitoring = 40104;
    static constexpr UINT kCmdSelectAll = 40105;
    static constexpr UINT kCmdInvertSelection = 40106;

    explicit COPCMonitorView(COPCDocument* document, QWidget* parent = nullptr);
    ~COPCMonitorView() override;

    void OnUpdate(IDocumentView* sender, UpdateHint hint, DWORD objectId, const CDAColVisChanged* column) override;

    // Shows the data items of a level (0: none).
    void ShowLevel(DWORD levelId, bool forced = false);
    DWORD ShownLevel() const { return m_level; }
    // Takes every queued value now (the timer does it at the update rate).
    void RefreshValues();
    void RetryUnresolvedItems();
    BOOL ApplyMonitorState(DWORD objectId, bool flag);
    void EnableMonitoring(bool flag);
    bool OnCommand(UINT command) override;
    bool OnUpdateCommand(cfgui::CCmdUI& ui) override;
    // The Monitoring menu (resource 24625) in the current language, its commands routed to this
    // pane; the caller owns it.
    QMenu* MakeContextMenu(QWidget* parent);

    QTreeWidget* List() const { return m_list; }
    cfgui::CHoverSelection* HoverSelection() const noexcept { return m_hover; }
    // Makes the progress shown while monitoring is switched for the selected rows (tests record
    // it); by default the delayed progress dialog over this window.
    using ProgressFactory = std::function<std::unique_ptr<IProgress>()>;
    void SetProgressFactory(ProgressFactory factory) { m_progressFactory = std::move(factory); }
    // The status line: empty while the server answers.
    QString StatusText() const;
    QString CellText(DWORD objectId, int column) const;
    int RowCount() const;

    // Identifies the pane to the frame's factory.
    static constexpr const char* kClassName = "COPCMonitorView";

    virtual bool IsValueShownFor(WORD quality) const;
    virtual const char* GetMonitorColumnName() const { return "Monitor"; }
    virtual void OnMonitorStateChanged(CTagItem* /*row*/) {}
    virtual void OnAddRow(CTagItem* /*row*/) {}

private:
    void OnTimer();
    void UpdateState();
    void SetHeaderTexts();
    void RemoveAllRows();
    void DropQueuedUpdates();
    bool FillFromLevel(CTagLevel* level);
    bool IsInAddressSpace(CTagItem* row);
    QTreeWidgetItem* AddRow(CTagItem* row);
    void DeleteRow(DWORD objectId);
    void UpdateRowTexts(QTreeWidgetItem* item, CTagItem* row);
    void OnItemInserted(DWORD objectId);
    void OnItemDeleted(DWORD objectId);
    void OnCheckChanged(QTreeWidgetItem* item);
    bool GetMonitorFlag(CTagItem* row);
    bool SetMonitorFlag(CTagItem* row, bool flag);
    bool HasKnownItemID(CTagItem* row) const { return row->m_itemIdValid && !row->m_itemId.empty(); }
    void AddToGroup(const std::vector<DWORD>& ids);
    void ShowContextMenu(const QPoint& at);
    void ShowError(const CString& text);

    COPCDocument* m_document;
    QLabel* m_status = nullptr;
    QTreeWidget* m_list = nullptr;
    QTimer* m_timer = nullptr;
    cfgui::CHoverSelection* m_hover = nullptr;
    ProgressFactory m_progressFactory;
    DWORD m_level = 0;
    DWORD m_selection = 0; // the document's selection last followed
    std::unordered_map<DWORD, QTreeWidgetItem*> m_rows;
    bool m_busy = false;
    bool m_filling = false;
    DWORD m_lastRefresh = 0;
    DWORD m_lastRetry = 0;
    // Between the batch hints.
    bool m_batch = false;
    bool m_retryPending = false;
    std::vector<DWORD> m_batchInserted;
    std::vector<DWORD> m_batchRemoved;
    std::vector<DWORD> m_batchGroupRemovals;
};
