// The configurator's main window: the tree on the left, the right pane (list and/or record
// form, with a cache of the views it replaced) and the monitor pane below both; the main menu
// with its run-time submenus, toolbar and status bar; the one command table every menu item,
// button and key goes through; placement and splitter sizes in the user options; the
// user-interface language.
#pragma once

#include "configurator/document/DocumentViews.h"
#include "configurator/ui/Commands.h"
#include "configurator/ui/DynaMenu.h"
#include "configurator/ui/ListColumns.h"
#include "configurator/ui/RecentFiles.h"

#include <QMainWindow>
#include <QSplitter>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class COPCDocument;
class CTagItem;
class QDialog;
class QLabel;
class QMenu;
class QShortcut;
class QToolBar;

namespace cfgui {

// "Plant.xml" / "PlantSchema.xml" for the database Plant.main.db; "XmlData.xml" / "Schema.xml"
// without one.
std::string DefaultXmlFileName(const std::string& pathName, bool schema);

class COPCListView;
class COPCTreeView;
class CRowTreeModel;
class CLanguageBroadcast;

// The right pane: at most two rows of views. A replaced view is hidden, not destroyed, and shown
// again when its class is asked for.
class CViewChanger : public QSplitter
{
public:
    using Factory = std::function<QWidget*(const std::string& viewClass, QWidget* parent)>;
    CViewChanger(Factory factory, QWidget* parent);

    // Shows a view of that class in the row (0 or 1); false when none can be made, and then
    // the row is empty.
    bool ReplaceView(const std::string& viewClass, int row);
    void DeleteRow(int row);
    int RowCount() const noexcept { return m_rowCount; }
    QWidget* GetPane(int row) const;
    static std::string ViewClass(const QWidget* view);
    // The first cached, hidden view of exactly that class.
    QWidget* FindHiddenView(const std::string& viewClass) const;
    int FindView(const QWidget* view) const;
    const std::vector<QWidget*>& Cache() const noexcept { return m_cache; }
    // Destroys the hidden views and recreates the visible ones (after a language change).
    void RefreshViews();
    // Called with every view the pane creates and before it destroys one.
    std::function<void(QWidget*)> onCreated;
    std::function<void(QWidget*)> onDestroying;

private:
    void Place();
    Factory m_factory;
    std::vector<QWidget*> m_cache;
    QWidget* m_rows[2] = {nullptr, nullptr};
    int m_rowCount = 1;
};

class COPCMainFrame : public QMainWindow, public IDocumentFrame, public ICommandTarget
{
public:
    explicit COPCMainFrame(COPCDocument& document, QWidget* parent = nullptr);
    ~COPCMainFrame() override;

    // Makes bars, menus and panes (the virtual operations are called from here, not from the
    // constructor). False when a pane could not be made.
    bool Create();

    // --- What a concrete frame supplies ------------------------------------------------------
    virtual COPCTreeView* CreateTreeView(QWidget* parent);
    virtual COPCListView* CreateListView(QWidget* parent);
    // The monitor pane's view; the default asks the registered factory.
    virtual QWidget* CreateMonitorView(QWidget* parent);
    virtual std::vector<UINT> GetStatusIndicators() const { return {0, kStatusSelectionCount}; }
    virtual int GetMinMonitorHeight() const { return 100; }
    virtual int GetMinLowerPaneHeight() const { return 100; }
    virtual std::string GetLanguageProfileName() const;
    virtual std::string GetLanguageSection() const { return "OEM Information"; }
    virtual std::string GetLanguageValueName() const { return "Default Locale ID"; }
    virtual DWORD GetDefaultLanguageID() const { return 1033; }
    virtual DWORD GetLanguageID() const;
    virtual void SetLanguageID(DWORD language);
    // Last word on a command's state after the routing filled it (a concrete frame's guards).
    virtual void AdjustCommandState(CCmdUI& /*ui*/) {}
    // A popup of the main menu or a context menu routed here is about to open; its commands
    // have their state (a concrete frame grays what its rows forbid).
    virtual void OnInitMenuPopup(QMenu* /*popup*/) {}
    virtual void OnRuntimeMenuCleared(CDynaMenuBase*) {}
    virtual void OnRuntimeMenuBuilt(CDynaMenuBase*) {}
    // The image numbers of a row (RowImages.h): its table's; a concrete frame knows the rest.
    virtual void GetItemImage(CTagItem* row, int& image, int& selectedImage);
    virtual BOOL ConnectMonitor();
    virtual void DisconnectMonitor();
    // Applies the stored language when it differs from the current one.
    virtual void OnLanguageSettingChange();
    virtual void ReloadLanguage();

    // --- IDocumentFrame (the posted messages) ------------------------------------------------
    void PostShowViews(const std::string& listClass, const std::string& formClass) override;
    void PostActivateForm() override;
    void PostLabelEdit(bool tree) override;
    void UpdateMainFrame() override;

    // --- Commands ----------------------------------------------------------------------------
    // Routes a command: busy check, run-time menus to the document, the active view, the frame.
    void ExecuteCommand(UINT id);
    void UpdateCommand(CCmdUI& ui);
    bool OnCommand(UINT id) override;
    bool OnUpdateCommand(CCmdUI& ui) override;
    // Runs the command after the current event (PostMessage WM_COMMAND).
    void PostCommand(UINT id);
    CCommandSink Sink();
    // Adds a handler the frame itself runs (a concrete frame's commands).
    void AddCommand(UINT id, std::function<void()> run, std::function<void(CCmdUI&)> update = {});
    // The context menu that opened last (tree or list), which decides where "New" inserts.
    void SetContextMenuSource(UINT menu) { m_contextMenu = menu; }
    void SetBusy(bool busy);
    // Dispatches the events waiting in the queue (for waitMs, when above 0); with busy, this window
    // is marked busy meanwhile.
    void ProcessPendingMessages(bool busy, int waitMs = 0);
    bool IsBusy() const noexcept { return m_busy; }

    // --- Panes ------------------------------------------------------------------------------
    COPCDocument& Document() { return m_document; }
    COPCTreeView* GetTreeView() const { return m_tree; }
    // The one model of the row tree that the views show (made when first asked for).
    CRowTreeModel* RowModel();
    COPCListView* GetListView() const;
    QWidget* GetFormView() const;
    QWidget* GetMonitorView() const { return m_monitor; }
    CViewChanger& RightPane() { return *m_right; }
    QWidget* ActiveView() const;
    // Makes the view active; a record form that loses or gains the place is told.
    void SetActiveView(QWidget* view);
    // Puts a keyboard table in force: kMenuMain (the main menu's keys) or kAccelFormView. False
    // for a table there is no such table of, and the current one stays.
    bool LoadKeyboardTable(UINT table);
    UINT KeyboardTable() const noexcept { return m_keyTable; }
    // F6 / Shift+F6: 0 tree, 1 upper right, 2 lower right, 3 monitor; panes that are not there are skipped.
    void ActivateNextPane(int current, bool previous);
    int CurrentPaneIndex() const;
    void ShowMonitorPane();
    void HideMonitorPane();
    bool IsMonitorPaneShown() const { return m_monitor != nullptr; }
    // Every view reads the document again (a database was opened or closed).
    void InitialUpdateFrame();
    void SetMenuObjectType(const std::string& table, bool rebuild);
    CListViewColDefinition& Columns() { return m_columns; }
    CListSortSupport& SortSupport() { return m_sort; }
    CDMInsert& InsertMenu() { return m_insert; }
    QLabel* SelectionCountPane() const { return m_countPane; }
    void UpdateStatus();
    // The toolbar buttons take their commands' state (the window does it while idle).
    void UpdateToolBars();

    // --- Edit operations the views share -----------------------------------------------------
    void RunMultiply(CTagItem* row);
    void CopyRows(const std::vector<DWORD>& ids, bool cut);
    void PasteRows(DWORD levelId);
    bool CanPasteUnder(CTagItem* row);

    // Opens a database (path empty: none) and lets every view read it; an opened file goes to the
    // top of the recent files.
    BOOL OpenDatabase(const std::string& path);
    CRecentFileList& RecentFiles() { return m_recent; }
    // How the frame's own dialogs run (tests answer them without a modal loop).
    void SetDialogRunner(std::function<int(QDialog&)> run) { m_runDialog = std::move(run); }

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

    void OnShowView(const std::string& first, const std::string& second);
    void OnViewStyle(UINT id, bool reposted);
    void RouteUpdate(CCmdUI& ui);
    void LinkRuntimeMenus();
    void BuildMenus();
    QWidget* MakeRightView(const std::string& viewClass, QWidget* parent);
    void OnSelectLanguage();
    // File Open: the connection's own dialog, again after a file that cannot be used when the
    // user wants (50004).
    void OnFileOpen();
    void OnOpenRecentFile(UINT id);
    // The recent files' lines above Exit in the File menu.
    void UpdateRecentFileMenu();
    // The file of an XML command: its title, the XML filter, the database's folder and, to save,
    // the name proposed from the database's and ".xml" when the name has no extension.
    bool PromptXmlFileName(UINT command, std::string& path);
    void SaveWindowPlacement();
    // Lets the keys of the table in force, and only those, reach their commands.
    void ApplyKeyboardTable();
    void OnUpdateFrameTitle();

    COPCDocument& m_document;
    QToolBar* m_toolBar = nullptr;
    std::function<int(QDialog&)> m_runDialog;

private:
    struct Handler
    {
        std::function<void()> run;
        std::function<void(CCmdUI&)> update;
    };
    std::map<UINT, Handler> m_handlers;
    QSplitter* m_monitorSplitter = nullptr;
    QSplitter* m_mainSplitter = nullptr;
    CViewChanger* m_right = nullptr;
    COPCTreeView* m_tree = nullptr;
    CRowTreeModel* m_rowModel = nullptr;
    QWidget* m_monitor = nullptr;
    QWidget* m_activeView = nullptr;
    QLabel* m_countPane = nullptr;
    CListViewColDefinition m_columns;
    CListSortSupport m_sort;
    CDMInsert m_insert{kMenuMain};
    CDynaMenuArrange m_arrangeColumns{kCmdShowHideColumn, kMenuMain};
    CDynaMenuArrange m_arrangeIcons{kCmdSortBy, kMenuMain};
    bool m_runtimeMenusReady = false;
    bool m_busy = false;
    UINT m_contextMenu = 0;
    UINT m_keyTable = kMenuMain;
    std::vector<QShortcut*> m_formKeys;
    DWORD m_languageId = 1033;
    std::unique_ptr<CLanguageBroadcast> m_broadcast;
    CRecentFileList m_recent;
    bool m_shownOnce = false;
};

} // namespace cfgui
