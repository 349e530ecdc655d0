/*
 * Runs the configurator's main window: a row tree beside one or two right-hand panes, with an
 * optional monitor pane below, all views of one document. Create builds the menus, splitters and
 * views and gives the document its callbacks, which the destructor takes back. A command from a
 * menu, button or key passes through ExecuteCommand to the runtime menus, then the active view,
 * then the frame's own OnCommand; UpdateCommand asks for its state along the same path. Right-hand
 * views are cached by class name and reused. While the busy flag is set, commands and closing are
 * refused.
 */
#include "configurator/ui/MainFrame.h"

#include "configurator/data/Clipboard.h"
#include "configurator/data/DBConnect.h"
#include "configurator/data/Messages.h"
#include "configurator/data/Options.h"
#include "configurator/data/Utilities.h"
#include "configurator/document/OPCDocument.h"
#include "configurator/document/widgets/CsvDialogs.h"
#include "configurator/document/widgets/ProgressDlg.h"
#include "configurator/document/widgets/TransferMime.h"
#include "configurator/ui/Language.h"
#include "configurator/ui/ListView.h"
#include "configurator/ui/RowImages.h"
#include "configurator/ui/RowModel.h"
#include "configurator/ui/TreeView.h"
#include "configurator/ui/ViewFactories.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QScreen>
#include <QShortcut>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>

#include <algorithm>
#include <filesystem>
#include <optional>

namespace cfgui {
namespace {

// Texts by message number. A command's entry holds its prompt, a newline and its tooltip, which
// BuildMenus splits; message 128 starts with the program name, which FirstLine cuts out for the
// title and the About box. %1 is filled in by FormatMessageText, so a translation has to keep it.
const CMessageEntry kFrameMessages[] = {
    {128, "ZRL Tarnwick Configurator\n\nZRL Tarnwick Configurator\n\n\nTarnwick.Document\nTarnwick Document"},
    {50237, "%1 Object(s)"},
    {50238, "%1 Object(s) selected"},
    {50241, "Document data is being edited and language support requests reloading them. Do you want to load new "
            "language and lose the changes?"},
    {50242, "Document data is being edited and you have requested to reload them. Do you want to proceed with "
            "reloading and lose the changes?"},
    {50243, "Document data in the subtree is being edited and you have requested to reload them. Do you want to "
            "proceed with reloading and lose the changes?"},
    {50244, "READ ONLY"},
    {61443, "Untitled"},
    {24701, "The list view cannot be shown in the right pane."},
    {57664, "Display program information, version number and copyright\nAbout"},
    {57600, "Create a new configuration database\nNew"},
    {57601, "Open an existing configuration database\nOpen"},
    {40045, "Make the edited database the one the server loads when it starts\nMake Active"},
    {50004, "Can't use file '%1'.\nDo you want to select different one ?"},
    {40058, "Validate XML File"},
    {40060, "Export XML File"},
    {40061, "Export XML Schema"},
    {24703, "XML Files"},
    {24704, "All Files"},
};
const CMessageTable kFrameMessageTable(kFrameMessages);

// The toolbar's buttons in order (0: a separator).
const UINT kToolbar[] = {kCmdFileNew,
                         kCmdFileOpen,
                         0,
                         kCmdUpOneLevel,
                         0,
                         kCmdCut,
                         kCmdCopy,
                         kCmdPaste,
                         0,
                         kCmdViewLargeIcons,
                         kCmdViewSmallIcons,
                         kCmdViewList,
                         kCmdViewDetails,
                         kCmdDialogView,
                         0,
                         kCmdMonitorView,
                         0,
                         kCmdAppAbout};

// Commands without a case of their own come out as kReport, which is right for kCmdViewDetails
// alone. Callers therefore sort out kCmdViewLineUp and kCmdViewByName before they use the result.
int ModeOfCommand(UINT id)
{
    switch (id) {
    case kCmdViewSmallIcons:
        return COPCListView::kSmallIcons;
    case kCmdViewLargeIcons:
        return COPCListView::kLargeIcons;
    case kCmdViewList:
        return COPCListView::kList;
    default:
        return COPCListView::kReport;
    }
}

std::string FirstLine(const std::string& text)
{
    // Without a newline, find gives npos and substr returns the whole text.
    return text.substr(0, text.find('\n'));
}

// The folder of the open database, where its file dialogs start (empty: none open).
std::filesystem::path DatabaseFolder(const std::string& pathName)
{
    if (pathName.empty())
        return {};
    // This overload reports a failure by returning an empty path instead of throwing, so the
    // caller then gets the same empty folder as when no database is open.
    std::error_code ec;
    return std::filesystem::absolute(pathName, ec).parent_path();
}

} // namespace

// Proposes a name for an XML export from the database's file name. "plant.v2.mdb" gives
// "plant.xml" for data and "plantSchema.xml" for the schema; with no database open the results are
// "XmlData.xml" and "Schema.xml".
std::string DefaultXmlFileName(const std::string& pathName, bool schema)
{
    std::string name = std::filesystem::path(pathName).filename().string();
    // Cuts at the first dot, not the last, so every extension goes. A name that starts with a dot
    // becomes empty and takes the default below.
    name = name.substr(0, name.find('.'));
    if (name.empty())
        name = schema ? "Schema" : "XmlData";
    else if (schema)
        name += "Schema";
    return name + ".xml";
}

namespace {} // namespace

// --- Right pane ---------------------------------------------------------------------------------

CViewChanger::CViewChanger(Factory factory, QWidget* parent)
    : QSplitter(Qt::Vertical, parent), m_factory(std::move(factory))
{
    setObjectName("RightPane");
    // Keeps the user from dragging a pane down to nothing, which would look as if the view had
    // gone.
    setChildrenCollapsible(false);
}

// The class name is a dynamic property that ReplaceView and RefreshViews put on the views they
// make. A null view, or a widget without the property, gives an empty string.
std::string CViewChanger::ViewClass(const QWidget* view)
{
    return view == nullptr ? std::string() : view->property("viewClass").toString().toStdString();
}

QWidget* CViewChanger::GetPane(int row) const
{
    // Null has two meanings here: the row does not exist, or it exists but its view could not be
    // made. Callers have to test the result even for a row below RowCount.
    return row >= 0 && row < m_rowCount ? m_rows[row] : nullptr;
}

// Compares pointers without touching the widget, so any widget may be passed; the frame's focus
// handler tries each ancestor of the focused one. Views that are cached but hidden are found too.
int CViewChanger::FindView(const QWidget* view) const
{
    auto it = std::find(m_cache.begin(), m_cache.end(), view);
    return it == m_cache.end() ? -1 : static_cast<int>(it - m_cache.begin());
}

// Views standing in a pane are passed over, because one widget cannot fill both rows. If the other
// row already shows this class, the result is null and ReplaceView makes a second view of it.
QWidget* CViewChanger::FindHiddenView(const std::string& viewClass) const
{
    for (QWidget* view : m_cache)
        if (ViewClass(view) == viewClass && view != m_rows[0] && view != m_rows[1])
            return view;
    return nullptr;
}

// Puts a view of the class into row 0 (upper) or 1 (lower), reusing a hidden one before asking the
// factory. True means the row now shows that class. False means bad arguments, which change
// nothing, or a factory that made no view, which leaves the row empty.
bool CViewChanger::ReplaceView(const std::string& viewClass, int row)
{
    if (viewClass.empty() || row < 0 || row > 1)
        return false;
    // The row counts from here on, even if no view can be made for it below; GetPane then returns
    // null for it.
    if (row >= m_rowCount)
        m_rowCount = row + 1;
    if (m_rows[row] != nullptr && ViewClass(m_rows[row]) == viewClass)
        return true;
    // Taken before anything moves. They are put back by position, not by view, so the incoming
    // view takes over the height of the one it replaces.
    const QList<int> sizes = this->sizes();
    if (m_rows[row] != nullptr)
        m_rows[row]->hide();
    // Emptied before the factory runs, so that Place on the failure path does not bring the old
    // view back.
    m_rows[row] = nullptr;
    QWidget* view = FindHiddenView(viewClass);
    if (view == nullptr) {
        view = m_factory ? m_factory(viewClass, this) : nullptr;
        if (view == nullptr) {
            Place();
            return false;
        }
        // Without this mark ViewClass could not recognise the view, and the next request for the
        // class would make another one instead of reusing it.
        view->setProperty("viewClass", QString::fromStdString(viewClass));
        m_cache.push_back(view);
        addWidget(view);
        // Runs while the row is still empty, so code called from here does not find the new view
        // through GetPane yet.
        if (onCreated)
            onCreated(view);
    }
    m_rows[row] = view;
    Place();
    // A newly made view adds an entry to the splitter, and the saved sizes no longer match its
    // widgets. They are restored only when a cached view was reused.
    if (sizes.size() == count())
        setSizes(sizes);
    return true;
}

// Takes a row out of the pane. The view is hidden and stays in the cache for a later ReplaceView.
// Removing row 0 moves the lower view up; if there was no lower view, one empty row remains, since
// the count does not fall below 1 here.
void CViewChanger::DeleteRow(int row)
{
    if (row < 0 || row >= m_rowCount)
        return;
    if (m_rows[row] != nullptr)
        m_rows[row]->hide();
    if (row == 0)
        m_rows[0] = m_rows[1];
    m_rows[1] = nullptr;
    m_rowCount = 1;
    Place();
}

// Brings the splitter in line with m_rows; it has to run after each change to the rows.
void CViewChanger::Place()
{
    // The shown views first, in row order; every other cached view hidden behind them.
    int index = 0;
    for (int row = 0; row < m_rowCount; ++row)
        if (m_rows[row] != nullptr) {
            // For a widget already in the splitter this is a move, not a second insertion. With A
            // and B in the rows and C cached, the order becomes A, B, C whatever it was before.
            insertWidget(index++, m_rows[row]);
            m_rows[row]->show();
        }
    for (QWidget* view : m_cache)
        if (view != m_rows[0] && view != m_rows[1])
            view->hide();
}

// Makes the record forms anew, so that they are built with the texts of the language now in force.
// Lists are kept. A form in a pane is replaced at once; a hidden one is just deleted, and
// ReplaceView makes it again when it is next wanted.
void CViewChanger::RefreshViews()
{
    std::vector<QWidget*> kept;
    for (QWidget* view : m_cache) {
        const bool shown = view == m_rows[0] || view == m_rows[1];
        // Read before the delete, because the class name is stored on the view itself and is
        // needed to make its successor.
        const std::string cls = ViewClass(view);
        const bool isForm = cls != COPCDocument::kListViewClass;
        if (!isForm) {
            kept.push_back(view);
            continue;
        }
        // Must come before the delete: the frame uses it to take the view off the document and to
        // drop it as the active view.
        if (onDestroying)
            onDestroying(view);
        // Found while the old pointer can still be matched to its row. It is -1 for a hidden view,
        // which the test after the delete skips before the value is used as an index.
        const int row = view == m_rows[0] ? 0 : (view == m_rows[1] ? 1 : -1);
        delete view;
        if (!shown)
            continue;
        QWidget* fresh = m_factory ? m_factory(cls, this) : nullptr;
        // Stored even when null, so the row does not keep pointing at the deleted view.
        m_rows[row] = fresh;
        if (fresh != nullptr) {
            fresh->setProperty("viewClass", QString::fromStdString(cls));
            addWidget(fresh);
            kept.push_back(fresh);
            if (onCreated)
                onCreated(fresh);
        }
    }
    // The fresh views were appended at the end of the splitter; Place then moves the shown ones
    // back to the front in row order.
    m_cache = std::move(kept);
    Place();
}

// --- Frame --------------------------------------------------------------------------------------

COPCMainFrame::COPCMainFrame(COPCDocument& document, QWidget* parent)
    : QMainWindow(parent), m_document(document), m_sort(document, m_columns)
{
    setObjectName("MainFrame");
    m_languageId = GetUILanguage();
}

CRowTreeModel* COPCMainFrame::RowModel()
{
    // Made on first use and owned by the frame as its Qt parent. Later calls return the same
    // model, so an index from one call can be used with the next.
    if (m_rowModel == nullptr)
        m_rowModel = new CRowTreeModel(m_document, *this, this);
    return m_rowModel;
}

COPCMainFrame::~COPCMainFrame()
{
    // The views go with the window: focus moving among them tells nobody of activation any more.
    QObject::disconnect(qApp, nullptr, this, nullptr);
    // Set directly instead of through SetActiveView, so no form is told of a change of activation
    // while the window is being taken down.
    m_activeView = nullptr;
    // The document is only referenced here and may live on, while the callbacks it was given in
    // Create capture this frame. They are cleared before the frame goes.
    m_document.SetFrame(nullptr);
    m_document.SetFormApplier({});
    m_document.SetProgressFactory({});
    // Null when Create was not run or stopped at the tree.
    if (m_right != nullptr)
        for (QWidget* view : m_right->Cache()) {
            if (auto* docView = dynamic_cast<IDocumentView*>(view))
                m_document.RemoveView(docView);
            // A list's cells are read from the column sets, which go before the child windows.
            if (auto* list = dynamic_cast<COPCListView*>(view))
                list->Clear();
        }
    if (auto* docView = dynamic_cast<IDocumentView*>(m_monitor))
        m_document.RemoveView(docView);
}

COPCTreeView* COPCMainFrame::CreateTreeView(QWidget* parent)
{
    return new COPCTreeView(m_document, *this, parent);
}

COPCListView* COPCMainFrame::CreateListView(QWidget* parent)
{
    return new COPCListView(m_document, *this, parent);
}

QWidget* COPCMainFrame::CreateMonitorView(QWidget* parent)
{
    ViewFactory factory = GetMonitorViewFactory();
    // Null when no monitor view factory is registered; ShowMonitorPane then opens no pane.
    return factory ? factory(m_document, parent) : nullptr;
}

std::string COPCMainFrame::GetLanguageProfileName() const
{
    return GetProfileName();
}

DWORD COPCMainFrame::GetLanguageID() const
{
    return m_languageId;
}

// Changes the language for texts loaded from now on. Menus, title and forms already built keep
// their old texts until ReloadLanguage, so callers run that next.
void COPCMainFrame::SetLanguageID(DWORD language)
{
    m_languageId = language;
    SetUILanguage(language);
}

QWidget* COPCMainFrame::MakeRightView(const std::string& viewClass, QWidget* parent)
{
    if (viewClass == COPCDocument::kListViewClass)
        return CreateListView(parent);
    ViewFactory factory = FindFormViewFactory(viewClass);
    // A class without a registered factory gives null, which CViewChanger::ReplaceView treats as a
    // failed switch.
    return factory ? factory(m_document, parent) : nullptr;
}

// Second stage of construction, to be run once before the window is used. It fails only when the
// tree cannot be made; the panes that come after it may stay empty.
bool COPCMainFrame::Create()
{
    m_recent.Load();
    BuildMenus();
    statusBar()->setObjectName("StatusBar");
    m_countPane = new QLabel(this);
    m_countPane->setObjectName("SelectionCount");
    // Room for a six-digit count, so the pane keeps its width as the number changes.
    m_countPane->setMinimumWidth(m_countPane->fontMetrics().horizontalAdvance("999999 Object(s) selected "));
    statusBar()->addPermanentWidget(m_countPane);

    const CPositionOpt& position = GetPositionOptions();
    m_monitorSplitter = new QSplitter(Qt::Vertical, this);
    m_monitorSplitter->setObjectName("MonitorSplitter");
    m_mainSplitter = new QSplitter(Qt::Horizontal, m_monitorSplitter);
    m_mainSplitter->setObjectName("MainSplitter");
    m_tree = CreateTreeView(m_mainSplitter);
    if (m_tree == nullptr)
        return false;
    m_right = new CViewChanger([this](const std::string& cls, QWidget* parent) { return MakeRightView(cls, parent); },
                               m_mainSplitter);
    // Both callbacks have to be in place before the first ReplaceView below; otherwise the first
    // list would not be added to the document and would miss its updates. A new view gets an All
    // update at once, since it was not there for the earlier ones.
    m_right->onCreated = [this](QWidget* view) {
        if (auto* docView = dynamic_cast<IDocumentView*>(view)) {
            m_document.AddView(docView);
            docView->OnUpdate(nullptr, UpdateHint::All, 0, nullptr);
        }
    };
    m_right->onDestroying = [this](QWidget* view) {
        if (auto* docView = dynamic_cast<IDocumentView*>(view))
            m_document.RemoveView(docView);
        // The view is about to be deleted, so it must not stay behind as the target of commands.
        if (m_activeView == view)
            SetActiveView(nullptr);
    };
    // A list that cannot be made leaves the pane empty; the window still opens.
    m_right->ReplaceView(COPCDocument::kListViewClass, 0);
    // A window 1000 wide with a stored split of 250 gives 250 and 750. With a stored split of 950
    // the remainder would be 50, and the right side asks for 100 instead.
    m_mainSplitter->setSizes({position.SpltXSize, std::max(100, position.XSize - position.SpltXSize)});
    // The tree keeps its width when the window grows (maximised at start): otherwise the splitter
    // shares the growth out and the stored width grows with every start.
    m_mainSplitter->setStretchFactor(0, 0);
    m_mainSplitter->setStretchFactor(1, 1);
    setCentralWidget(m_monitorSplitter);
    // The position is the height of the upper part, which ShowMonitorPane reads back. It is kept
    // only while the monitor pane is open, since there is no split to remember otherwise.
    connect(m_monitorSplitter, &QSplitter::splitterMoved, this, [this](int pos, int) {
        if (IsMonitorPaneShown())
            GetPositionOptions().SpltYSize = pos;
    });
    // The height of the upper right pane; OnShowView reads it when it opens a second pane.
    connect(m_right, &QSplitter::splitterMoved, this, [](int pos, int) { GetPositionOptions().RghtSpltYSize = pos; });

    // Set before the maximised state, so that restoring the window brings back the stored
    // rectangle.
    setGeometry(position.XPos, position.YPos, position.XSize, position.YSize);
    if (position.Maximized != 0)
        setWindowState(Qt::WindowMaximized);

    // Focus usually lands on a field deep inside a view, so the walk goes up through the parents
    // to the first widget that is one of the frame's views. When focus goes nowhere or outside
    // them, the active view stays, and commands still reach it.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        for (QWidget* w = now; w != nullptr; w = w->parentWidget())
            if (w == m_tree || w == m_monitor || (m_right != nullptr && m_right->FindView(w) >= 0)) {
                SetActiveView(w);
                return;
            }
    });
    // Toolbar buttons follow the command state as menus do when they open.
    auto* idle = new QTimer(this);
    // The update handlers run four times a second through this timer, even when the user does
    // nothing. They have to be quick and must not show messages or change the document.
    connect(idle, &QTimer::timeout, this, [this] {
        UpdateToolBars();
        UpdateStatus();
    });
    idle->start(250);

    auto* next = new QShortcut(QKeySequence(Qt::Key_F6), this);
    // The pane is worked out when the key is pressed, not when the shortcut is made.
    connect(next, &QShortcut::activated, this, [this] { ActivateNextPane(CurrentPaneIndex(), false); });
    auto* previous = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F6), this);
    connect(previous, &QShortcut::activated, this, [this] { ActivateNextPane(CurrentPaneIndex(), true); });

    m_document.SetFrame(this);
    // Long operations show the delayed progress dialog, which lets events through with this
    // window marked busy, so that no command of ours runs in the middle of the operation.
    m_document.SetProgressFactory([this]() -> std::unique_ptr<IProgress> {
        return std::make_unique<CProgressDlg>(this, CProgressDlg::Clock{},
                                              [this](int waitMs) { ProcessPendingMessages(true, waitMs); });
    });
    m_document.SetFormApplier([this]() -> BOOL {
        // The document calls this to have the open form's edits written back. With no form shown
        // there is nothing to apply, and TRUE lets the caller go on.
        auto* form = dynamic_cast<IRecordFormView*>(GetFormView());
        return form == nullptr ? TRUE : form->ApplyEdits();
    });
    m_broadcast = std::make_unique<CLanguageBroadcast>([this] { OnLanguageSettingChange(); });
    OnUpdateFrameTitle();
    return true;
}

// Builds the menus and toolbar from the current language's texts. It runs in Create and again in
// ReloadLanguage, so each step has to work when the menus already exist.
void COPCMainFrame::BuildMenus()
{
    menuBar()->clear();
    LoadMainMenu(menuBar(), Sink());
    // The runtime menus outlive the menu bar's contents. Each lets go of its old popup and gets a
    // new one before it is attached to the menus just loaded.
    for (CDynaMenuBase* menu : std::initializer_list<CDynaMenuBase*>{&m_insert, &m_arrangeColumns, &m_arrangeIcons}) {
        menu->Detach();
        menu->DestroyPopup();
        menu->CreatePopup();
        menu->SetSink(Sink());
        menu->Attach(menuBar());
    }
    // The bar itself is made once and then only emptied and refilled, so a language change does
    // not add a second one.
    if (m_toolBar == nullptr) {
        m_toolBar = addToolBar("Standard");
        m_toolBar->setObjectName("ToolBar128");
    }
    m_toolBar->clear();
    for (UINT id : kToolbar) {
        if (id == 0) {
            m_toolBar->addSeparator();
            continue;
        }
        // A menu text carries an access key mark and, after a tab, its shortcut; a button shows
        // neither. "Cu&t\tCtrl+X" becomes "Cut".
        std::string text = MenuText(id);
        text.erase(std::remove(text.begin(), text.end(), '&'), text.end());
        QAction* action = m_toolBar->addAction(QString::fromStdString(text.substr(0, text.find('\t'))));
        action->setData(id);
        // Every id from kCmdViewSmallIcons to kCmdViewDetails counts as a view mode here, so a
        // command numbered into that range would get a checkable button too.
        action->setCheckable(id == kCmdMonitorView || (id >= kCmdViewSmallIcons && id <= kCmdViewDetails));
        const std::string prompt = LoadMessage(id);
        // The part after the newline is the tooltip. Without one, Qt shows the action's text.
        if (prompt.find('\n') != std::string::npos)
            action->setToolTip(QString::fromStdString(prompt.substr(prompt.find('\n') + 1)));
        connect(action, &QAction::triggered, this, [this, id] { ExecuteCommand(id); });
    }
    // The new popups are still empty. Clearing the flag makes the next LinkRuntimeMenus fill them,
    // at the latest when the idle timer asks for a command's state.
    m_runtimeMenusReady = false;
    UpdateRecentFileMenu();
    ApplyKeyboardTable();
}

// Rewrites the recent files in the first menu, just above Exit. It relies on Exit being in that
// menu and does nothing otherwise.
void COPCMainFrame::UpdateRecentFileMenu()
{
    QMenu* file = menuBar()->actions().isEmpty() ? nullptr : menuBar()->actions().front()->menu();
    QAction* exit = FindMenuAction(file, kCmdAppExit);
    if (file == nullptr || exit == nullptr)
        return;
    // The "recentFile" mark tells the entries and the line made here from the menu's own items.
    // actions() returns a copy of the list, so deleting during the loop does not disturb it.
    for (QAction* action : file->actions())
        if (action->property("recentFile").toBool())
            delete action;
    const std::vector<std::string> files = m_recent.Files();
    for (int i = 0; i < static_cast<int>(files.size()); ++i) {
        // OnOpenRecentFile turns the id back into the list position by subtracting kCmdMruFirst,
        // so the numbering has to follow the order of Files().
        const UINT id = kCmdMruFirst + static_cast<UINT>(i);
        auto* action = new QAction(QString::fromStdString(m_recent.MenuText(i)), file);
        action->setData(id);
        action->setStatusTip(QString::fromStdString(files[static_cast<std::size_t>(i)]));
        action->setProperty("recentFile", true);
        connect(action, &QAction::triggered, this, [this, id] { ExecuteCommand(id); });
        // Each entry goes in directly before Exit and so after the previous one, which keeps the
        // order of the list.
        file->insertAction(exit, action);
    }
    // The line separates the files from Exit; with an empty list it would stand there for nothing.
    if (!files.empty()) {
        QAction* line = file->insertSeparator(exit);
        line->setProperty("recentFile", true);
    }
}

void COPCMainFrame::OnOpenRecentFile(UINT id)
{
    // Held as a copy, because path below refers into it while OpenDatabase and Remove change the
    // recent list itself.
    const std::vector<std::string> files = m_recent.Files();
    const std::size_t index = id - kCmdMruFirst;
    // The index is tested first, so an entry that no longer exists does not make the user answer a
    // save prompt.
    if (index >= files.size() || !m_document.SaveModified())
        return;
    const std::string& path = files[index];
    if (!OpenDatabase(path)) {
        // A file that cannot be opened any more leaves the list (its error was shown).
        m_recent.Remove(path);
        m_recent.Save();
        UpdateRecentFileMenu();
    }
}

// Composes the title from the file name without its folder, a read-only mark and the program name,
// as in "plant.mdb (READ ONLY) - " followed by the first line of message 128. Without an open
// database the first part is message 61443.
void COPCMainFrame::OnUpdateFrameTitle()
{
    const std::string app = FirstLine(LoadMessage(128));
    std::string title = m_document.GetPathName();
    if (title.empty())
        title = LoadMessage(61443);
    else
        title = std::filesystem::path(title).filename().string();
    if (m_document.IsReadOnly())
        title += " (" + LoadMessage(50244) + ")";
    setWindowTitle(QString::fromStdString(title + " - " + app));
}

// Loads the column sets and fills the three runtime menus once per connection. ExecuteCommand and
// UpdateCommand call it each time, so whoever drops the column sets or the popups only has to
// clear m_runtimeMenusReady.
void COPCMainFrame::LinkRuntimeMenus()
{
    if (m_runtimeMenusReady || !m_document.IsConnected())
        return;
    // Set before the work starts, so a call that comes back in here meanwhile returns at once.
    m_runtimeMenusReady = true;
    // Comes before the menus are built, since the two arrange menus take their items from
    // m_columns.
    m_columns.LoadAll(m_document.Connection().GetTables());
    m_insert.SetSource(&m_document.Connection().GetTables());
    m_insert.RegisterItemIDs();
    m_arrangeColumns.SetSource(&m_columns);
    m_arrangeIcons.SetSource(&m_columns);
    m_insert.Build();
    m_arrangeColumns.Build();
    m_arrangeIcons.Build();
    // The items just built carry Qt's default shortcut context and need the one that fits the
    // table in force.
    ApplyKeyboardTable();
}

// Points the runtime menus at the table of the selected row; an empty name stands for no table.
// Without rebuild only the key and the item ids change, and the popups keep their entries.
void COPCMainFrame::SetMenuObjectType(const std::string& table, bool rebuild)
{
    LinkRuntimeMenus();
    for (CDynaMenuBase* menu : std::initializer_list<CDynaMenuBase*>{&m_arrangeColumns, &m_arrangeIcons, &m_insert}) {
        menu->SetKey(table);
        menu->RegisterItemIDs();
        if (rebuild) {
            menu->Clear();
            OnRuntimeMenuCleared(menu);
            menu->Build();
            OnRuntimeMenuBuilt(menu);
        }
    }
    ApplyKeyboardTable();
}

// Opens the database, or closes the current one when path is empty, which counts as success. The
// column sets go first because they belong to the connection being left.
BOOL COPCMainFrame::OpenDatabase(const std::string& path)
{
    m_columns.Reset();
    m_runtimeMenusReady = false;
    BOOL ok = path.empty() ? TRUE : m_document.OpenDatabase(path);
    if (path.empty())
        m_document.CloseDatabase();
    // Runs after a failed open too, so the views show whatever the document holds now.
    InitialUpdateFrame();
    // Closing and failed opens are kept out of the recent list.
    if (ok && !path.empty()) {
        m_recent.Add(path);
        m_recent.Save();
        UpdateRecentFileMenu();
    }
    return ok;
}

// Brings the whole window in line with the document after a database was opened, closed or read
// again. The views are updated before the selection is set, because the tree needs its rows to
// have a caret.
void COPCMainFrame::InitialUpdateFrame()
{
    if (m_document.IsConnected())
        LinkRuntimeMenus();
    m_document.UpdateAllViews(nullptr, UpdateHint::All);
    CTagItem* selected = m_document.GetSelectedRow();
    SetMenuObjectType(selected != nullptr && selected->GetTable() != nullptr ? selected->GetTable()->m_tableName : "",
                      true);
    OnUpdateFrameTitle();
    // The tree kept its caret when the same database was read again; else it is on the first row.
    if (m_tree != nullptr && RowModel()->rowCount() > 0)
        m_document.SelectObject(
            m_tree->GetItemObject(m_tree->currentIndex().isValid() ? m_tree->currentIndex() : RowModel()->index(0, 0)),
            nullptr);
}

// --- Posted messages ----------------------------------------------------------------------------

void COPCMainFrame::PostShowViews(const std::string& listClass, const std::string& formClass)
{
    // Queued, so the caller's code finishes before the panes change under it. The names are
    // captured by value, and Qt drops the call if the frame goes first.
    QMetaObject::invokeMethod(
        this, [this, listClass, formClass] { OnShowView(listClass, formClass); }, Qt::QueuedConnection);
}

void COPCMainFrame::PostActivateForm()
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            // The form is looked up when the call runs. If PostShowViews was called earlier, its
            // queued switch has been carried out by then and the new form is found.
            if (QWidget* form = GetFormView()) {
                SetActiveView(form);
                form->setFocus();
            }
        },
        Qt::QueuedConnection);
}

void COPCMainFrame::PostLabelEdit(bool tree)
{
    // Taken now, because the context object may be another one by the time the queued call opens
    // the editor.
    const DWORD id = m_document.GetContextObject();
    QMetaObject::invokeMethod(
        this,
        [this, tree, id] {
            if (tree && m_tree != nullptr)
                m_tree->RenameRow(id);
            else if (COPCListView* list = GetListView())
                list->RenameRow(id);
        },
        Qt::QueuedConnection);
}

// Arranges the right side: firstClass above, secondClass below. A single name, in either place,
// means one pane. With both empty the panes stay as they are, but the menus and views are still
// refreshed.
void COPCMainFrame::OnShowView(const std::string& firstClass, const std::string& secondClass)
{
    std::string first = firstClass;
    std::string second = secondClass;
    if (first.empty()) {
        first = second;
        second.clear();
    }
    if (!first.empty() && second.empty()) {
        // The wanted view is already on top, so dropping the lower row is enough.
        if (m_right->RowCount() == 2 && CViewChanger::ViewClass(m_right->GetPane(0)) == first) {
            m_right->DeleteRow(1);
        } else {
            // The upper view is not the wanted one, so it goes and the lower one moves up. With a
            // list above a form and only the form wanted, the form is then already in place and
            // ReplaceView leaves it alone.
            if (m_right->RowCount() == 2)
                m_right->DeleteRow(0);
            // Read after the row was removed, so it concerns the view about to be replaced. Its
            // successor inherits the activation; otherwise commands would go on aiming at a hidden
            // view.
            const bool wasActive = m_activeView != nullptr && m_activeView == m_right->GetPane(0);
            m_right->ReplaceView(first, 0);
            if (wasActive)
                SetActiveView(m_right->GetPane(0));
        }
    } else if (!first.empty()) {
        if (m_right->RowCount() == 1) {
            int height = GetPositionOptions().RghtSpltYSize;
            const int current = m_right->height();
            // Take a pane 600 high and a lower minimum of 150. A stored height of 200 is used and
            // leaves 400 below. A stored 500 would leave less than the minimum, so the upper pane
            // gets 150 and the lower one 450.
            if (current - GetMinLowerPaneHeight() < height || height <= 0)
                height = GetMinLowerPaneHeight();
            m_right->ReplaceView(second, 1);
            m_right->ReplaceView(first, 0);
            m_right->setSizes({height, std::max(GetMinLowerPaneHeight(), current - height)});
        } else {
            m_right->ReplaceView(second, 1);
            m_right->ReplaceView(first, 0);
        }
    }
    CTagItem* selected = m_document.GetSelectedRow();
    SetMenuObjectType(selected != nullptr && selected->GetTable() != nullptr ? selected->GetTable()->m_tableName : "",
                      true);
    // The views may be new or may have been hidden, so all of them are told to read the selected
    // subtree again; 0 is passed when nothing is selected.
    m_document.UpdateAllViews(nullptr, UpdateHint::SubtreeReloaded, selected != nullptr ? selected->GetObjectId() : 0);
    UpdateStatus();
}

// --- Panes --------------------------------------------------------------------------------------

COPCListView* COPCMainFrame::GetListView() const
{
    if (m_right == nullptr)
        return nullptr;
    // Looks at the panes only. A list that is cached but hidden does not count, so null means that
    // no list is shown.
    for (int row = 0; row < m_right->RowCount(); ++row)
        if (auto* list = dynamic_cast<COPCListView*>(m_right->GetPane(row)))
            return list;
    return nullptr;
}

QWidget* COPCMainFrame::GetFormView() const
{
    if (m_right == nullptr)
        return nullptr;
    // Whatever view is not a list counts as the form, whether or not it implements
    // IRecordFormView; callers that need the interface cast for it.
    for (int row = 0; row < m_right->RowCount(); ++row)
        if (QWidget* pane = m_right->GetPane(row); pane != nullptr && dynamic_cast<COPCListView*>(pane) == nullptr)
            return pane;
    return nullptr;
}

QWidget* COPCMainFrame::ActiveView() const
{
    return m_activeView;
}

void COPCMainFrame::SetActiveView(QWidget* view)
{
    // Focus moving between the fields of one form ends here, so the form is not deactivated and
    // activated at every step.
    if (view == m_activeView)
        return;
    QWidget* previous = m_activeView;
    // Changed before the forms are told, so ActiveView already gives the new view inside their
    // handlers.
    m_activeView = view;
    if (auto* form = dynamic_cast<IRecordFormView*>(previous))
        form->OnActivateView(false);
    if (auto* form = dynamic_cast<IRecordFormView*>(view))
        form->OnActivateView(true);
}

// Accepts the main menu's table and the record form's; another value is refused and the table in
// force stays.
bool COPCMainFrame::LoadKeyboardTable(UINT table)
{
    if (table != kMenuMain && table != kAccelFormView)
        return false;
    m_keyTable = table;
    ApplyKeyboardTable();
    return true;
}

// Switches between the menu's shortcuts and the form's. It has to run again whenever menu items
// are created, because new actions start with the window-wide context.
void COPCMainFrame::ApplyKeyboardTable()
{
    // The keys of a record form: the main menu's Del, Ctrl+X, Ctrl+C and Ctrl+V are not among
    // them, so those reach the form's fields. Esc (the form's own Reset) and F6 / Shift+F6 (the
    // panes) are bound in every table.
    struct Key
    {
        QKeyCombination keys;
        UINT command;
    };
    static const Key kFormKeys[] = {
        {Qt::CTRL | Qt::Key_A, kCmdSelectAll},
        {Qt::CTRL | Qt::Key_D, 201},
        {Qt::CTRL | Qt::Key_E, 40503},
        {Qt::CTRL | Qt::Key_F, 40502},
        {Qt::CTRL | Qt::Key_I, 203},
        {Qt::CTRL | Qt::Key_L, 40504},
        {Qt::CTRL | Qt::Key_P, 207},
        {Qt::CTRL | Qt::Key_M, kCmdMultiply},
        {Qt::CTRL | Qt::Key_N, kCmdFileNew},
        {Qt::CTRL | Qt::Key_O, kCmdFileOpen},
        {Qt::CTRL | Qt::Key_S, kCmdFileSave},
        {Qt::CTRL | Qt::Key_R, kCmdRename},
        {Qt::CTRL | Qt::Key_Delete, kCmdDelete},
        {QKeyCombination(Qt::Key_F5), kCmdGlobalRefresh},
        {Qt::CTRL | Qt::Key_F5, kCmdSubtreeRefresh},
        {QKeyCombination(Qt::Key_F7), kCmdViewLargeIcons},
        {QKeyCombination(Qt::Key_F8), kCmdViewSmallIcons},
        {QKeyCombination(Qt::Key_F9), kCmdViewList},
        {QKeyCombination(Qt::Key_F10), kCmdViewDetails},
        {QKeyCombination(Qt::Key_F11), kCmdDialogView},
        {QKeyCombination(Qt::Key_F12), kCmdMonitorView},
        {Qt::ALT | Qt::Key_Up, kCmdPrevItem},
        {Qt::ALT | Qt::Key_Down, kCmdNextItem},
        {Qt::ALT | Qt::Key_Home, kCmdHome},
        {Qt::ALT | Qt::Key_End, kCmdEnd},
        {Qt::ALT | Qt::Key_PageUp, kCmdPageUp},
        {Qt::ALT | Qt::Key_PageDown, kCmdPageDown},
        {Qt::ALT | Qt::Key_Right, kCmdExpand},
        {Qt::ALT | Qt::Key_Left, kCmdCollapse},
    };
    // The form's shortcuts are made on the first call and belong to the frame, not to a menu, so
    // rebuilding the menus leaves them alone. After that they are just switched on and off.
    if (m_formKeys.empty())
        for (const Key& key : kFormKeys) {
            auto* shortcut = new QShortcut(QKeySequence(key.keys), this);
            shortcut->setObjectName(QString("FormKey%1").arg(key.command));
            const UINT command = key.command;
            connect(shortcut, &QShortcut::activated, this, [this, command] { ExecuteCommand(command); });
            m_formKeys.push_back(shortcut);
        }
    const bool form = m_keyTable == kAccelFormView;
    for (QShortcut* shortcut : m_formKeys)
        shortcut->setEnabled(form);
    // The main menu's keys work only while it is the table in force.
    std::function<void(QMenu*)> apply = [&](QMenu* menu) {
        for (QAction* action : menu->actions()) {
            // Narrowing the context silences the key but leaves the menu item usable with the
            // mouse, which disabling the action would not. If a key were live in both tables at
            // once, Qt would find it ambiguous and run neither command.
            action->setShortcutContext(form ? Qt::WidgetShortcut : Qt::WindowShortcut);
            if (action->menu() != nullptr)
                apply(action->menu());
        }
    };
    for (QAction* action : menuBar()->actions())
        if (action->menu() != nullptr)
            apply(action->menu());
}

// Numbers the panes in F6 order: 0 tree, 1 upper right, 2 lower right, 3 monitor. No active view
// counts as the tree, and a view found nowhere else counts as 1.
int COPCMainFrame::CurrentPaneIndex() const
{
    if (m_activeView == nullptr || m_activeView == m_tree)
        return 0;
    if (m_activeView == m_monitor)
        return 3;
    return m_right != nullptr && m_right->RowCount() == 2 && m_right->GetPane(1) == m_activeView ? 2 : 1;
}

void COPCMainFrame::ActivateNextPane(int current, bool previous)
{
    int index = current;
    for (int step = 0; step < 4; ++step) {
        // Adding 3 modulo 4 is one step back: from 0 it gives 3. Panes that are absent are
        // skipped, so with one right pane and no monitor, F6 from pane 1 passes 2 and 3 and lands
        // on the tree. The fourth step is back at the start.
        index = (index + (previous ? 3 : 1)) % 4;
        QWidget* pane = index == 0   ? static_cast<QWidget*>(m_tree)
                        : index == 3 ? m_monitor
                                     : (m_right != nullptr ? m_right->GetPane(index - 1) : nullptr);
        if (pane != nullptr) {
            SetActiveView(pane);
            pane->setFocus();
            return;
        }
    }
}

// Opens the monitor pane below the others; with the pane already open, or without a view to show,
// nothing happens. Connecting is up to the caller, as in the kCmdMonitorView case.
void COPCMainFrame::ShowMonitorPane()
{
    if (m_monitor != nullptr)
        return;
    m_monitor = CreateMonitorView(m_monitorSplitter);
    if (m_monitor == nullptr)
        return;
    m_monitor->setObjectName(m_monitor->objectName().isEmpty() ? QString("MonitorView") : m_monitor->objectName());
    m_monitorSplitter->addWidget(m_monitor);
    const int current = m_monitorSplitter->height();
    int upper = GetPositionOptions().SpltYSize;
    // With a height of 800 and a monitor minimum of 200, a stored 500 is used as it is. A stored
    // 700 would leave only 100, so the upper part gets 600. Nothing stored also gives 600.
    if (upper <= 0 || current - GetMinMonitorHeight() < upper)
        upper = std::max(0, current - GetMinMonitorHeight());
    m_monitorSplitter->setSizes({upper, std::max(GetMinMonitorHeight(), current - upper)});
    // Joins the document after it has its place, and gets an All update because it missed the
    // earlier ones.
    if (auto* docView = dynamic_cast<IDocumentView*>(m_monitor)) {
        m_document.AddView(docView);
        docView->OnUpdate(nullptr, UpdateHint::All, 0, nullptr);
    }
}

void COPCMainFrame::HideMonitorPane()
{
    if (m_monitor == nullptr)
        return;
    // Moved to the tree before the delete, so m_activeView does not keep pointing at a view that
    // is gone.
    if (m_activeView == m_monitor)
        SetActiveView(m_tree);
    // The document has to forget the view before it is deleted, or the next update would call into
    // it.
    if (auto* docView = dynamic_cast<IDocumentView*>(m_monitor))
        m_document.RemoveView(docView);
    delete m_monitor;
    m_monitor = nullptr;
}

void COPCMainFrame::GetItemImage(CTagItem* row, int& image, int& selectedImage)
{
    const CDataAccessBase* table = row != nullptr ? row->GetTable() : nullptr;
    image = table != nullptr ? table->m_image : -1;
    selectedImage = table != nullptr ? table->m_selectedImage : -1;
    // A table without an image of its own shows the list's plain item.
    if (image < 0)
        image = kDefaultRowImage;
    // Runs after the plain image was settled, so a table with no images at all shows the default
    // one in both states.
    if (selectedImage < 0)
        selectedImage = image;
}

BOOL COPCMainFrame::ConnectMonitor()
{
    // The connection is tried only after PromptMonitorActive agreed; a refusal leaves the document
    // as it was.
    return PromptMonitorActive(m_document) && m_document.ConnectMonitor();
}

void COPCMainFrame::DisconnectMonitor()
{
    m_document.DisconnectMonitor();
}

void COPCMainFrame::UpdateToolBars()
{
    // Every bar, the concrete frame's too: a button must not offer what its menu item refuses.
    for (QToolBar* bar : findChildren<QToolBar*>())
        for (QAction* action : bar->actions())
            if (UINT id = ActionCommandId(action)) {
                CCmdUI ui;
                ui.id = id;
                UpdateCommand(ui);
                // A command that nobody answers for is greyed as well. Setting the state here does
                // not run the command, because the buttons are connected to triggered, which
                // setEnabled and setChecked do not emit.
                action->setEnabled(ui.handled && ui.enabled);
                action->setChecked(ui.checked);
            }
}

// With 3 of 20 rows selected the pane says 3 selected; with none selected it says 20. When no list
// is shown, the selected level's items and sublevels are counted, and a selected row that is not a
// level leaves the pane empty.
void COPCMainFrame::UpdateStatus()
{
    if (m_countPane == nullptr)
        return;
    std::string text;
    if (COPCListView* list = GetListView()) {
        const std::size_t selected = list->GetSelectedObjects().size();
        text = selected != 0 ? FormatMessageText(50238, {std::to_string(selected)})
                             : FormatMessageText(50237, {std::to_string(list->RowCount())});
    } else if (auto* level = dynamic_cast<CTagLevel*>(m_document.GetSelectedRow())) {
        text = FormatMessageText(50237, {std::to_string(level->m_items.size() + level->m_levels.size())});
    }
    m_countPane->setText(QString::fromStdString(text));
}

// --- Commands -----------------------------------------------------------------------------------

CCommandSink COPCMainFrame::Sink()
{
    // The three ways menus talk to the frame: run a command, ask for its state, and prepare a
    // popup about to open. While busy, a popup is left as it is, in line with the commands being
    // refused.
    return {[this](UINT id) { ExecuteCommand(id); }, [this](CCmdUI& ui) { UpdateCommand(ui); },
            [this](QMenu* popup) {
                if (!m_busy)
                    OnInitMenuPopup(popup);
            }};
}

// Registers a handler that takes precedence over the built-in cases in OnCommand and
// OnUpdateCommand, though the active view is still asked before it. A second call for the same id
// replaces the first. Without update the command counts as enabled.
void COPCMainFrame::AddCommand(UINT id, std::function<void()> run, std::function<void(CCmdUI&)> update)
{
    m_handlers[id] = {std::move(run), std::move(update)};
}

// Runs the command from the event loop, after the current handler has returned. Whether it is
// allowed is checked then, not now.
void COPCMainFrame::PostCommand(UINT id)
{
    QMetaObject::invokeMethod(
        this, [this, id] { ExecuteCommand(id); }, Qt::QueuedConnection);
}

// Keeps the document's flag in step with the frame's, so the two should be changed only through
// here.
void COPCMainFrame::SetBusy(bool busy)
{
    m_busy = busy;
    m_document.SetFrameBusy(busy ? TRUE : FALSE);
}

void COPCMainFrame::ProcessPendingMessages(bool busy, int waitMs)
{
    // Remembered and put back, so a nested call does not end the busy state of the operation
    // around it.
    const bool wasBusy = m_busy;
    if (busy)
        SetBusy(true);
    DispatchPendingEvents(waitMs);
    if (busy)
        SetBusy(wasBusy);
}

// Reads the column sets and menus afresh for the database that is already open, without opening it
// again.
void COPCMainFrame::UpdateMainFrame()
{
    m_columns.Reset();
    m_runtimeMenusReady = false;
    InitialUpdateFrame();
}

// The way in for menus, buttons, shortcuts and posted commands. The first taker wins: a runtime
// menu that owns the id, then the active view, then the frame.
void COPCMainFrame::ExecuteCommand(UINT id)
{
    LinkRuntimeMenus();
    if (m_busy)
        return;
    // A key or button reaches only what its menu item would allow.
    CCmdUI state;
    state.id = id;
    UpdateCommand(state);
    // Only a command that is known and disabled stops here. An unhandled one goes on, since
    // OnCommand may still know it.
    if (state.handled && !state.enabled)
        return;
    if (CDynaMenuBase* owner = CDynaMenuBase::FindOwner(id)) {
        UINT value = 0;
        const void* object = nullptr;
        if (owner->Lookup(id, value, object)) {
            const UINT placeholder = owner->GetPlaceholderID();
            const UINT menu = owner->GetMenuResourceID();
            // Both of these act on the columns of the selected row's table and are dealt with
            // here; other runtime items go to the document.
            if (placeholder == kCmdShowHideColumn || placeholder == kCmdSortBy) {
                CTagItem* selected = m_document.GetSelectedRow();
                const std::string table = selected != nullptr && selected->GetTable() != nullptr
                                              ? selected->GetTable()->m_tableName
                                              : std::string();
                if (placeholder == kCmdShowHideColumn) {
                    CDAColVisChanged change;
                    change.caption = value;
                    // Toggles the column: 1 means shown and so leads to hiding, while any other
                    // answer leads to showing. The views hear of it only if the column set took
                    // the change.
                    change.visible = m_columns.GetColumnVisible(table, value) == 1 ? FALSE : TRUE;
                    if (m_columns.SetColumnVisible(table, value, change.visible != FALSE))
                        m_document.UpdateAllViews(nullptr, UpdateHint::ColumnVisibility, 0, &change);
                } else if (m_columns.SetSortInfo(table, true, value)) {
                    m_document.UpdateAllViews(nullptr, UpdateHint::SortChanged);
                }
            } else {
                // The document gets 0 for an item of the main menu and the menu's own id for other
                // menus; RouteUpdate passes the same values when it asks for the state.
                m_document.OnRuntimeMenuCommand(placeholder, value, menu == kMenuMain ? 0 : menu);
            }
            return;
        }
    }
    // A view switched out of the right pane can still be the active one. The visibility test keeps
    // it from taking commands the user cannot see the effect of.
    if (auto* target = dynamic_cast<ICommandTarget*>(m_activeView);
        target != nullptr && m_activeView != nullptr && m_activeView->isVisible() && target->OnCommand(id))
        return;
    OnCommand(id);
}

void COPCMainFrame::UpdateCommand(CCmdUI& ui)
{
    // Runs first, so a runtime item is not asked about before its menu exists.
    LinkRuntimeMenus();
    if (m_busy) {
        ui.Enable(false);
        return;
    }
    // AdjustCommandState gets its turn after the routing and has the last word, but only on
    // commands that somebody answered for.
    RouteUpdate(ui);
    if (ui.handled)
        AdjustCommandState(ui);
}

// Has to ask in the same order as ExecuteCommand runs: runtime menus, active view, frame.
// Otherwise an item would show the state of one handler and run another.
void COPCMainFrame::RouteUpdate(CCmdUI& ui)
{
    if (CDynaMenuBase* owner = CDynaMenuBase::FindOwner(ui.id)) {
        UINT value = 0;
        const void* object = nullptr;
        if (owner->Lookup(ui.id, value, object)) {
            const UINT placeholder = owner->GetPlaceholderID();
            CTagItem* selected = m_document.GetSelectedRow();
            const std::string table = selected != nullptr && selected->GetTable() != nullptr
                                          ? selected->GetTable()->m_tableName
                                          : std::string();
            if (placeholder == kCmdShowHideColumn) {
                ui.Enable(true);
                ui.SetCheck(m_columns.GetColumnVisible(table, value) == 1);
            } else if (placeholder == kCmdSortBy) {
                bool ascending = true;
                UINT caption = 0;
                m_columns.GetSortInfo(table, ascending, caption);
                // Sorting is offered by shown columns. The column in force stays enabled even when
                // hidden, so its radio mark is not on a greyed item.
                ui.Enable(m_columns.GetColumnVisible(table, value) == 1 || value == caption);
                ui.SetRadio(value == caption);
            } else {
                const UINT menu = owner->GetMenuResourceID();
                // No answer from the document counts as disabled.
                ui.Enable(m_document.OnUpdateRuntimeMenuCommand(placeholder, value, menu == kMenuMain ? 0 : menu)
                              .value_or(false));
            }
            return;
        }
    }
    if (auto* target = dynamic_cast<ICommandTarget*>(m_activeView);
        target != nullptr && m_activeView->isVisible() && target->OnUpdateCommand(ui))
        return;
    OnUpdateCommand(ui);
}

// The frame's own commands, reached when neither a runtime menu nor the active view took the id.
// True means the command was dealt with, even if the user cancelled it or there was nothing to do.
bool COPCMainFrame::OnCommand(UINT id)
{
    if (auto it = m_handlers.find(id); it != m_handlers.end() && it->second.run) {
        it->second.run();
        return true;
    }
    CTagItem* selected = m_document.GetSelectedRow();
    switch (id) {
    case kCmdViewSmallIcons:
    case kCmdViewLargeIcons:
    case kCmdViewList:
    case kCmdViewDetails:
    case kCmdViewLineUp:
    case kCmdViewByName:
        OnViewStyle(id, false);
        return true;
    case kCmdDeleteKey:
        // Posted rather than run here, so the delete starts after the key has been processed and
        // goes through the state check of kCmdDelete.
        PostCommand(kCmdDelete);
        return true;
    case kCmdDelete:
    case kCmdMultiply:
    case kCmdRename:
    case kCmdCut:
    case kCmdCopy:
    case kCmdPaste:
        // The tree applies them to the document's selection.
        if (m_tree != nullptr)
            m_tree->OnCommand(id);
        return true;
    case kCmdSelectAll:
    case kCmdInvertSelection:
        if (COPCListView* list = GetListView())
            list->OnCommand(id);
        return true;
    case kCmdMonitorView:
        // The pane closes before the monitor is disconnected, and opens only once the connection
        // stands, so it is not shown without one.
        if (IsMonitorPaneShown()) {
            HideMonitorPane();
            DisconnectMonitor();
        } else if (ConnectMonitor()) {
            ShowMonitorPane();
        }
        return true;
    case kCmdDialogView:
        GetSettingsOptions().DetailsView = GetSettingsOptions().DetailsView != 0 ? 0 : 1;
        m_document.UpdateRightPane();
        return true;
    case kCmdGlobalRefresh:
        if (m_document.IsModified()) {
            // No is the default button, so pressing Enter by habit keeps the edits.
            if (GetDataPrompts().MessageBox(LoadMessage(50242), MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2) != IDYES)
                return true;
            // The user has given the edits up. With the flag cleared, no later step asks about
            // them again.
            m_document.SetModifiedFlag(FALSE);
        }
        m_document.ReloadAfterAbort();
        InitialUpdateFrame();
        SetActiveView(m_tree);
        return true;
    case kCmdSubtreeRefresh:
        // Null when the selected object is not a level, and then nothing is reloaded.
        if (auto* level = m_document.GetDocDatabase()->FindLevel(m_document.GetSelectedObject())) {
            if (level->IsBeingEdited()) {
                if (GetDataPrompts().MessageBox(LoadMessage(50243), MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2) !=
                    IDYES)
                    return true;
                m_document.SetModifiedFlag(FALSE);
            }
            // The two notices form a pair around the reload: views let go of the rows before they
            // are replaced and read them again afterwards. The exception is caught in between so
            // that the second notice goes out after a failure too.
            m_document.UpdateAllViews(nullptr, UpdateHint::SubtreeReloading, level->GetObjectId());
            try {
                level->Reload();
            } catch (const std::exception& e) {
                GetDataPrompts().MessageBox(e.what(), MB_OK | MB_ICONERROR);
            }
            m_document.UpdateAllViews(nullptr, UpdateHint::SubtreeReloaded, level->GetObjectId());
        }
        return true;
    case kCmdSelectLanguage:
        OnSelectLanguage();
        return true;
    case kCmdFileOpen:
        OnFileOpen();
        return true;
    case kCmdMakeActive:
        m_document.PromptMakeActive();
        return true;
    case kCmdMruFirst:
    case kCmdMruFirst + 1:
    case kCmdMruFirst + 2:
    case kCmdMruLast:
        OnOpenRecentFile(id);
        return true;
    case kCmdFileNew:
    case kCmdFileSaveAs: {
        // Asked before a file is created or copied, because opening the result below drops the
        // current document.
        if (!m_document.SaveModified())
            return true;
        CString path;
        try {
            CDBConnect& connection = m_document.Connection();
            if (!(id == kCmdFileNew ? m_document.SafeCreateNew() : connection.SaveAs()))
                return true;
            // The name is known only to the connection, since the user chose it inside the call
            // above; it is needed to open the new file.
            connection.GetDataSourceName(path);
        } catch (const std::exception& e) {
            GetDataPrompts().MessageBox(e.what(), MB_OK | MB_ICONERROR);
            return true;
        }
        // The new file is opened the way every database is, so the document starts afresh.
        OpenDatabase(path);
        return true;
    }
    case kCmdXmlImport: {
        const std::unique_ptr<IProgress> progress = m_document.CreateProgress();
        // "..." asks through the frame's file prompt: its title, the XML filter, the database's folder.
        RunXmlImportCommand(m_document, this, m_runDialog ? m_runDialog : DialogRunner(RunModal), progress.get(),
                            nullptr, [this](const std::string&) {
                                std::string path;
                                return PromptXmlFileName(kCmdXmlImport, path) ? path : std::string();
                            });
        // Runs whatever the import dialog came to, because rows may have changed before it was
        // closed.
        InitialUpdateFrame();
        return true;
    }
    case kCmdXmlValidate:
    case kCmdXmlExportData:
    case kCmdXmlExportSchema: {
        std::string path;
        if (PromptXmlFileName(id, path)) {
            const std::unique_ptr<IProgress> progress = m_document.CreateProgress();
            m_document.OnXmlCommand(id, path, progress.get());
        }
        return true;
    }
    case kCmdAppExit:
        close();
        return true;
    case kCmdAppAbout:
        QMessageBox::about(
            this, "About Tarnwick",
            QString::fromStdString(FirstLine(LoadMessage(128)) + "\nVersion " + GetProgramVersion().fileVersion));
        return true;
    case kCmdNextItem:
    case kCmdPrevItem:
    case kCmdUpOneLevel:
    case kCmdDownOneLevel: {
        const QModelIndex caret = m_tree != nullptr ? m_tree->currentIndex() : QModelIndex();
        if (!caret.isValid())
            return true;
        // For one level down, the caret's row is expanded first and its first child is the target.
        // At either end of the tree, or on a row without a parent or child, the target is invalid
        // and the caret stays.
        const QModelIndex target = id == kCmdNextItem     ? m_tree->indexBelow(caret)
                                   : id == kCmdPrevItem   ? m_tree->indexAbove(caret)
                                   : id == kCmdUpOneLevel ? caret.parent()
                                                          : (m_tree->expand(caret), RowModel()->index(0, 0, caret));
        if (target.isValid())
            m_tree->setCurrentIndex(target);
        return true;
    }
    case kCmdPageUp:
    case kCmdPageDown:
    case kCmdHome:
    case kCmdEnd:
    case kCmdExpand:
    case kCmdCollapse: {
        if (m_tree == nullptr)
            return true;
        const int key = id == kCmdPageUp     ? Qt::Key_PageUp
                        : id == kCmdPageDown ? Qt::Key_PageDown
                        : id == kCmdHome     ? Qt::Key_Home
                        : id == kCmdEnd      ? Qt::Key_End
                        : id == kCmdExpand   ? Qt::Key_Right
                                             : Qt::Key_Left;
        // The tree gets the matching keystroke, so its own navigation does the work, whichever
        // view has the focus. sendEvent delivers at once, so the events can live on the stack.
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
        QApplication::sendEvent(m_tree, &press);
        QApplication::sendEvent(m_tree, &release);
        return true;
    }
    default:
        (void)selected;
        // What is left is offered to the document; its answer decides whether the command counts
        // as handled.
        return m_document.OnUpkeepCommand(id) != FALSE;
    }
}

// Gives the state of the frame's own commands and has to keep up with the cases in OnCommand.
// False means the id is unknown here, and UpdateToolBars greys such a button.
bool COPCMainFrame::OnUpdateCommand(CCmdUI& ui)
{
    if (auto it = m_handlers.find(ui.id); it != m_handlers.end()) {
        if (it->second.update)
            it->second.update(ui);
        else
            ui.Enable(true);
        return true;
    }
    CTagItem* selected = m_document.GetSelectedRow();
    COPCListView* list = GetListView();
    switch (ui.id) {
    case kCmdViewSmallIcons:
    case kCmdViewLargeIcons:
    case kCmdViewList:
    case kCmdViewDetails:
    case kCmdViewLineUp:
    case kCmdViewByName:
        if (list == nullptr) {
            // Without a list the view commands stay available where there is a form, because
            // OnViewStyle can bring the list back.
            ui.Enable(m_document.HasFormView() != FALSE);
        } else if (ui.id == kCmdViewLineUp) {
            ui.Enable(list->GetMode() == COPCListView::kLargeIcons || list->GetMode() == COPCListView::kSmallIcons);
        } else {
            ui.Enable(true);
            // Sorting by name is not a mode and so gets no radio mark. It also must not reach
            // ModeOfCommand, which would take it for the report mode.
            if (ui.id != kCmdViewByName)
                ui.SetRadio(list->GetMode() == ModeOfCommand(ui.id));
        }
        return true;
    case kCmdDelete:
        ui.Enable(!m_document.IsFixedItem(selected));
        return true;
    case kCmdMultiply:
        ui.Enable(!m_document.IsFixedItem(selected) && m_document.CanModifyItem(selected));
        return true;
    case kCmdRename:
        ui.Enable(m_document.CanRenameItem(selected));
        return true;
    case kCmdCut:
    case kCmdCopy:
        ui.Enable(m_document.CanCopyItem(selected));
        return true;
    case kCmdPaste:
        ui.Enable(CanPasteUnder(selected));
        return true;
    case kCmdSelectAll:
        ui.Enable(list != nullptr && list->RowCount() > 0);
        return true;
    case kCmdInvertSelection:
        ui.Enable(list != nullptr && !list->GetSelectedObjects().empty());
        return true;
    case kCmdMonitorView:
        // An open pane can be closed even if there is no factory to make another.
        ui.Enable(m_document.IsConnected() != FALSE && (IsMonitorPaneShown() || GetMonitorViewFactory()));
        ui.SetCheck(IsMonitorPaneShown());
        return true;
    case kCmdDialogView:
        ui.Enable(m_document.IsConnected() != FALSE);
        ui.SetCheck(GetSettingsOptions().DetailsView != 0);
        return true;
    case kCmdGlobalRefresh:
        ui.Enable(m_document.IsConnected() != FALSE);
        return true;
    case kCmdSubtreeRefresh:
        ui.Enable(m_document.IsLevel(selected) != FALSE);
        return true;
    case kCmdSelectLanguage:
        // Changing the language reloads the data, so it is not offered while there are unsaved
        // edits. ReloadLanguage counts on this when it clears the modified flag.
        ui.Enable(!m_document.IsModified());
        return true;
    case kCmdXmlImport:
    case kCmdXmlValidate:
    case kCmdXmlExportData:
    case kCmdXmlExportSchema:
        ui.Enable(m_document.IsXmlCommandEnabled(ui.id) != FALSE);
        return true;
    case kCmdFileSaveAs:
        // A database opened through a data-link file is not copied under another name.
        ui.Enable(m_document.IsConnected() &&
                  QString::fromStdString(m_document.GetPathName()).endsWith(".udl", Qt::CaseInsensitive) == false);
        return true;
    case kCmdMakeActive:
        ui.Enable(m_document.IsConnected() && !m_document.IsActiveDatabase());
        return true;
    case kCmdMruFirst:
    case kCmdMruFirst + 1:
    case kCmdMruFirst + 2:
    case kCmdMruLast:
        // An id beyond the end of the recent list has no file behind it and is greyed.
        ui.Enable(ui.id - kCmdMruFirst < m_recent.Files().size());
        return true;
    case kCmdFileNew:
    case kCmdFileOpen:
    case kCmdAppExit:
    case kCmdAppAbout:
        ui.Enable(true);
        return true;
    case kCmdNextItem:
    case kCmdPrevItem:
    case kCmdUpOneLevel:
    case kCmdDownOneLevel:
    case kCmdPageUp:
    case kCmdPageDown:
    case kCmdHome:
    case kCmdEnd:
    case kCmdExpand:
    case kCmdCollapse:
        // Ids up to kCmdDownOneLevel need just a caret. Paging, Home, End, expand and collapse
        // also need somewhere to go: a second top row, or children under the first. The test
        // depends on how the command ids are ordered.
        ui.Enable(m_tree != nullptr && m_document.HasRowTree() && m_tree->currentIndex().isValid() &&
                  (ui.id <= kCmdDownOneLevel || RowModel()->rowCount() > 1 ||
                   RowModel()->rowCount(RowModel()->index(0, 0)) > 0));
        return true;
    default:
        if (const std::optional<bool> enabled = m_document.IsUpkeepCommandEnabled(ui.id)) {
            ui.Enable(*enabled);
            return true;
        }
        return false;
    }
}

void COPCMainFrame::OnFileOpen()
{
    if (!m_document.SaveModified() || m_document.GetDBConnect() == nullptr)
        return;
    CString start = DatabaseFolder(m_document.GetPathName()).string();
    // Makes the start path end as a folder. Later rounds start from the refused file instead, so
    // the user is back where the choice was made.
    if (!start.empty())
        start += '/';
    // Each refused file asks whether to choose another; the user ends it with Cancel or No.
    for (;;) {
        CString chosen = start;
        if (m_document.Connection().AskOpenFileName(chosen) != IDOK || chosen.empty())
            return;
        if (OpenDatabase(chosen))
            return;
        if (GetDataPrompts().MessageBox(FormatMessageText(50004, {chosen}), MessageBoxStyle(50004)) != IDYES)
            return;
        start = chosen;
    }
}

// Asks for the file of an XML command: an existing one for import and validation, a new one for
// the exports. path is written only when the result is true.
bool COPCMainFrame::PromptXmlFileName(UINT command, std::string& path)
{
    const bool open = command == kCmdXmlImport || command == kCmdXmlValidate;
    const UINT title = command == kCmdXmlImport       ? 40053
                       : command == kCmdXmlValidate   ? 40058
                       : command == kCmdXmlExportData ? 40060
                                                      : 40061;
    CFileDialogRequest request;
    request.open = open ? TRUE : FALSE;
    request.title = LoadMessage(title);
    request.filters = {{"xml", LoadMessage(24703)}, {"*", LoadMessage(24704)}};
    const std::filesystem::path folder = DatabaseFolder(m_document.GetPathName());
    if (open)
        request.initialPath = folder.empty() ? CString() : folder.string() + "/";
    else
        request.initialPath =
            (folder / DefaultXmlFileName(m_document.GetPathName(), command == kCmdXmlExportSchema)).string();
    CString chosen;
    if (GetDataPrompts().ChooseFile(request, chosen) != IDOK || chosen.empty())
        return false;
    // The extension is added only when the name has no dot: "plant" becomes "plant.xml" and
    // "plant.v2" stays. Just the file name is looked at, so a dot in a folder name does not count.
    if (!open && std::filesystem::path(chosen).filename().string().find('.') == std::string::npos)
        chosen += ".xml";
    path = chosen;
    return true;
}

// Applies a view command to the list. If no list is shown, it is requested and the command posts
// itself once more with reposted set, since the pane switch may itself be queued and has to come
// first.
void COPCMainFrame::OnViewStyle(UINT id, bool reposted)
{
    COPCListView* list = GetListView();
    if (list == nullptr) {
        if (reposted) {
            // The list could not be made: one attempt, then say so instead of trying forever.
            GetDataPrompts().MessageBox(LoadMessage(24701), MB_OK | MB_ICONEXCLAMATION);
            return;
        }
        GetSettingsOptions().ListView = 1;
        m_document.UpdateRightPane();
        QMetaObject::invokeMethod(
            this, [this, id] { OnViewStyle(id, true); }, Qt::QueuedConnection);
        return;
    }
    // These two go no further than making sure that a list is shown.
    if (id == kCmdViewLineUp || id == kCmdViewByName)
        return;
    const int mode = ModeOfCommand(id);
    const bool changed = list->GetMode() != mode;
    if (changed) {
        list->SetMode(mode);
        GetSettingsOptions().ListViewStyle = mode;
    }
    // Choosing the current mode again brings the record form back.
    GetSettingsOptions().ListView = !changed && !reposted ? 0 : 1;
    m_document.UpdateRightPane();
}

// --- Edit operations ----------------------------------------------------------------------------

void COPCMainFrame::RunMultiply(CTagItem* row)
{
    if (row == nullptr || m_document.IsFixedItem(row))
        return;
    // With no runner registered the command does nothing.
    if (MultiplyRunner runner = GetMultiplyRunner())
        runner(m_document, row, this);
}

void COPCMainFrame::CopyRows(const std::vector<DWORD>& ids, bool cut)
{
    // The document's formats: a paste of cut rows asks this program for the completion format,
    // and only then are the cut rows deleted.
    auto* rows = new CTransferMimeData(&m_document, ids, cut);
    // No formats means that none of the rows can be transferred. The clipboard keeps its contents,
    // and the object is deleted here because nobody has taken it over.
    if (rows->formats().isEmpty()) {
        delete rows;
        return;
    }
    // The clipboard owns the object from here on and deletes it when the contents are replaced.
    QApplication::clipboard()->setMimeData(rows);
}

void COPCMainFrame::PasteRows(DWORD levelId)
{
    const QMimeData* clip = QApplication::clipboard()->mimeData();
    if (clip == nullptr)
        return;
    // Reads from data that belongs to the clipboard, so it is used within this call and not kept.
    CMimeTransferData transfer(clip);
    m_document.DoPasteItems(transfer, levelId);
}

// Tells whether the clipboard's rows may go under this row, which has to be a level. The Paste
// button makes the idle timer ask this several times a second, so it has to stay quick.
bool COPCMainFrame::CanPasteUnder(CTagItem* row)
{
    const QMimeData* clip = QApplication::clipboard()->mimeData();
    CTagLevel* level = row != nullptr ? m_document.GetDBConnect()->FindLevel(row->GetObjectId()) : nullptr;
    if (clip == nullptr || level == nullptr || !m_document.CanPaste(row))
        return false;
    CMimeTransferData transfer(clip);
    return m_document.CanDrop(transfer, level) != FALSE;
}

// --- Language -----------------------------------------------------------------------------------

void COPCMainFrame::OnSelectLanguage()
{
    const DWORD chosen = RunLanguageDialog(*this, GetLanguageID(), GetSettingsOptions().SaveRegSettings != 0);
    // 0 and the language already in use both mean that there is nothing to change.
    if (chosen != 0 && chosen != GetLanguageID()) {
        SetLanguageID(chosen);
        ReloadLanguage();
    }
}

void COPCMainFrame::OnLanguageSettingChange()
{
    // The stored setting may have changed for another reason than the language, so the two are
    // compared before the user is asked anything.
    const DWORD stored = ReadStoredLanguage(*this);
    if (stored == GetLanguageID())
        return;
    if (m_document.IsModified() &&
        GetDataPrompts().MessageBox(LoadMessage(50241), MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2) != IDYES)
        return;
    // Handed to SwitchResourceLanguage, which may change it. Afterwards it holds the language
    // really in force, which on failure can be neither the stored one nor the previous one.
    DWORD current = GetLanguageID();
    if (SwitchResourceLanguage(stored, current)) {
        SetLanguageID(current);
        ReloadLanguage();
        return;
    }
    // The chosen language has no pack beside the program: the window keeps its language, and says so.
    if (current != GetLanguageID()) {
        SetLanguageID(current);
        ReloadLanguage();
    }
    GetDataPrompts().MessageBox(LoadMessage(40300), MB_OK | MB_ICONEXCLAMATION);
}

// Renews whatever was built with texts of the old language: menus, title, forms and, for an open
// database, the data. Unsaved edits are lost, so callers settle that with the user beforehand.
void COPCMainFrame::ReloadLanguage()
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    BuildMenus();
    OnUpdateFrameTitle();
    if (m_right != nullptr)
        m_right->RefreshViews();
    // Cleared before the refresh, which would otherwise ask about the edits a second time.
    m_document.SetModifiedFlag(FALSE);
    if (m_document.IsConnected())
        ExecuteCommand(kCmdGlobalRefresh);
    m_document.UpdateAllViews(nullptr, UpdateHint::LanguageReloaded);
    UpdateStatus();
    QApplication::restoreOverrideCursor();
}

// --- Placement ----------------------------------------------------------------------------------

void COPCMainFrame::SaveWindowPlacement()
{
    CPositionOpt& position = GetPositionOptions();
    // While the window is maximised this is the rectangle it returns to. Storing the current one
    // instead would make the restored window as large as the screen at the next start.
    const QRect normal = normalGeometry().isValid() ? normalGeometry() : geometry();
    position.XPos = normal.x();
    position.YPos = normal.y();
    position.XSize = normal.width();
    position.YSize = normal.height();
    position.Maximized = isMaximized() ? 1 : 0;
    position.Minimized = isMinimized() ? 1 : 0;
    if (m_mainSplitter != nullptr && !m_mainSplitter->sizes().isEmpty())
        position.SpltXSize = m_mainSplitter->sizes().front();
}

void COPCMainFrame::closeEvent(QCloseEvent* event)
{
    // Not in the middle of an operation that lets events through.
    if (m_busy) {
        event->ignore();
        return;
    }
    // A refusal, such as Cancel in the save prompt, keeps the window open.
    if (!m_document.SaveModified()) {
        event->ignore();
        return;
    }
    // Closing the database: the last chance to make it the one the server loads.
    m_document.PromptMakeActive();
    SaveWindowPlacement();
    // The shown list hands over its column layout before SaveAll writes the column sets; in the
    // other order the latest widths would miss the save.
    if (COPCListView* list = GetListView())
        list->SaveColumnLayout();
    m_columns.SaveAll();
    event->accept();
}

void COPCMainFrame::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (m_shownOnce)
        return;
    // Set before the tests below, so a window first shown maximised is not widened at some later
    // show either.
    m_shownOnce = true;
    // The restored window is at least as wide as its toolbars, so no button hides behind the edge.
    if (isMaximized() || isMinimized())
        return;
    int bars = 0;
    for (QToolBar* bar : findChildren<QToolBar*>())
        if (bar->isVisible() && toolBarArea(bar) == Qt::TopToolBarArea)
            bars += bar->sizeHint().width();
    // Not beyond the screen, though: there the bars' own overflow buttons take the rest.
    const int screenWidth = screen() != nullptr ? screen()->availableGeometry().width() - x() : bars + 16;
    // Bars 900 wide ask for 916. On a screen 1280 wide with the window starting at 500, only 780
    // are left, so 780 is wanted. The window is widened to that but not narrowed.
    const int wanted = std::min(bars + 16, screenWidth);
    if (wanted > width())
        resize(wanted, height());
}

void COPCMainFrame::moveEvent(QMoveEvent* event)
{
    QMainWindow::moveEvent(event);
    // The position of a maximised or minimised window is not one to come back to, so the stored
    // values stay at the last normal ones. resizeEvent does the same for the size.
    if (!isMinimized() && !isMaximized()) {
        GetPositionOptions().XPos = geometry().x();
        GetPositionOptions().YPos = geometry().y();
    }
}

void COPCMainFrame::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    if (!isMinimized() && !isMaximized()) {
        GetPositionOptions().XSize = width();
        GetPositionOptions().YSize = height();
    }
}

void COPCMainFrame::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    // Moves and resizes skip these two states, so the flags are recorded here when the state
    // itself changes.
    if (event->type() == QEvent::WindowStateChange) {
        GetPositionOptions().Maximized = isMaximized() ? 1 : 0;
        GetPositionOptions().Minimized = isMinimized() ? 1 : 0;
    }
}

} // namespace cfgui
