// The main window over a real configuration database: tree and list follow the selection, the
// right pane keeps replaced views, the menus carry the program's command ids, and rows are
// inserted and deleted through them.
#include "tests/configurator/ui/list_rows.h"
#include "tests/configurator/ui/ui_fixture.h"

#include "configurator/ui/CommandIds.h"
#include "configurator/ui/DynaMenu.h"
#include "configurator/ui/Splash.h"

#include <QAction>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>

#include <algorithm>
#include <set>

// Qt's font set-up keeps a fontconfig pattern for the life of the process; the leak checker of
// the sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

namespace {

using namespace cfguitest;
using cfgtest::QueryText;

std::vector<UINT> Ids(QMenu* menu)
{
    std::vector<UINT> ids;
    for (QAction* action : menu->actions())
        if (!action->isSeparator())
            ids.push_back(cfgui::ActionCommandId(action));
    return ids;
}

QStringList Texts(QMenu* menu)
{
    QStringList texts;
    for (QAction* action : menu->actions())
        if (!action->isSeparator())
            texts << action->text();
    return texts;
}

QMenu* MainPopup(QMenuBar* bar, const QString& title)
{
    for (QAction* action : bar->actions())
        if (action->menu() != nullptr && action->text() == title)
            return action->menu();
    return nullptr;
}

// A record form that counts how often it was made.
class CountingForm : public QWidget, public IDocumentView
{
public:
    explicit CountingForm(QWidget* parent) : QWidget(parent) { ++made; }
    void OnUpdate(IDocumentView*, UpdateHint hint, DWORD objectId, const CDAColVisChanged*) override
    {
        if (hint == UpdateHint::SubtreeReloaded)
            shownRow = objectId;
    }
    static inline int made = 0;
    DWORD shownRow = 0;
};

TEST_F(FrameTest, SelectingInTheTreeShowsTheLevelInTheList)
{
    cfgui::COPCTreeView* tree = frame->GetTreeView();
    QStringList tops;
    for (int i = 0; i < tree->model()->rowCount(); ++i)
        tops << tree->model()->index(i, 0).data().toString();
    EXPECT_EQ(tops, (QStringList{"Address Space", "Conversions", "Device Parameters", "Simulation Signals",
                                 "Alarm Definitions"}));

    ASSERT_TRUE(SelectInTree({"Address Space"}).isValid());
    cfgui::COPCListView* list = frame->GetListView();
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->isVisible());
    EXPECT_EQ(ListNames(list), QStringList{"Dev1"});
    ASSERT_FALSE(list->ColumnCaptions().empty());
    EXPECT_EQ(list->ColumnCaptions().front(), 300u); // the name is always the first column
    EXPECT_EQ(ListHeader(list, 0), "Name");

    // A device level: its folder and items, grouped by table.
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1"}).isValid());
    EXPECT_EQ(doc->GetItemName(doc->GetSelectedRow()), "Dev1");
    list = frame->GetListView();
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(ListNames(list).contains("F1"));
    EXPECT_TRUE(ListNames(list).contains("I2"));
    EXPECT_FALSE(ListNames(list).contains("I1"));
    frame->UpdateStatus();
    EXPECT_EQ(frame->SelectionCountPane()->text(), QString("%1 Object(s)").arg(list->RowCount()));

    // A double click in the list selects that row, and the tree follows without calling back.
    const QModelIndex folderRow = ListRow(list, "F1");
    ASSERT_TRUE(folderRow.isValid());
    emit list->doubleClicked(folderRow);
    Settle();
    EXPECT_EQ(doc->GetItemName(doc->GetSelectedRow()), "F1");
    ASSERT_TRUE(tree->currentIndex().isValid());
    EXPECT_EQ(tree->currentIndex().data().toString(), "F1");
    EXPECT_EQ(ListNames(frame->GetListView()), QStringList{"I1"});
}

TEST_F(FrameTest, InsertFromTheMainMenuUsesTheRecordTypeAsCommandId)
{
    ASSERT_TRUE(SelectInTree({"Address Space"}).isValid());
    QMenu* edit = MainPopup(frame->menuBar(), "&Edit");
    ASSERT_NE(edit, nullptr);
    QAction* newItem = cfgui::FindMenuAction(edit, cfgui::kCmdInsertNew);
    ASSERT_NE(newItem, nullptr);
    ASSERT_NE(newItem->menu(), nullptr);
    EXPECT_EQ(Ids(newItem->menu()), std::vector<UINT>{201});
    EXPECT_EQ(newItem->menu()->actions().front()->shortcut(), QKeySequence("Ctrl+D"));

    // The status prompt of the item is the placeholder's text with the record type.
    std::string prompt;
    ASSERT_NE(cfgui::CDynaMenuBase::FindOwner(201), nullptr);
    cfgui::CDynaMenuBase::FindOwner(201)->GetPrompt(201, prompt);
    EXPECT_EQ(prompt.substr(0, prompt.find('\n')), "Insert New 'Device'.");

    const std::size_t before = RootLevel("AddressSpaceRoot")->m_levels.size();
    frame->ExecuteCommand(201); // what Ctrl+D, the menu item and the toolbar button send
    Settle();
    CTagLevel* space = RootLevel("AddressSpaceRoot");
    ASSERT_EQ(space->m_levels.size(), before + 1);
    CTagItem* created = space->m_levels.back();
    EXPECT_EQ(created->GetTable()->m_recordType, 201);
    EXPECT_EQ(created->GetEditState(), kEditStateNew);
    EXPECT_TRUE(frame->GetTreeView()->FindItem(created->GetObjectId()).isValid());
    // A device has a record form: the new row becomes the selection.
    EXPECT_EQ(doc->GetSelectedObject(), created->GetObjectId());

    // Under a new, never saved row nothing can be inserted.
    frame->SetMenuObjectType("Devices", true);
    cfgui::CCmdUI ui;
    ui.id = 40502;
    frame->UpdateCommand(ui);
    EXPECT_TRUE(ui.handled);
    EXPECT_FALSE(ui.enabled);
}

TEST_F(FrameTest, DeletingADeviceTakesItsRowsAlong)
{
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1"}).isValid());
    const std::string devId = std::to_string(doc->GetItemID(doc->GetSelectedRow()));
    ASSERT_NE(QueryText(db.Path(), "SELECT count(*) FROM Folders1 WHERE ParentID = " + devId), "0");

    // No: nothing changes.
    prompts.answers = {IDNO};
    frame->ExecuteCommand(cfgui::kCmdDelete);
    Settle();
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_EQ(prompts.messages[0],
              "Device '\\\\Address Space\\Dev1' is not empty.\n\nAre you sure you want to delete it ?");
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM Devices"), "1");

    prompts.answers = {IDYES};
    frame->ExecuteCommand(cfgui::kCmdDelete);
    Settle();
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM Devices"), "0");
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM Folders1"), "0");
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DataItems1"), "0");
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DataItems2"), "0");
    EXPECT_FALSE(TreeItem("Dev1").isValid());
    EXPECT_FALSE(TreeItem("F1").isValid());
    // The selection moved to a row that still exists.
    EXPECT_NE(doc->GetSelectedRow(), nullptr);
}

TEST_F(FrameTest, ContextMenusCarryTheirItems)
{
    const QPersistentModelIndex device = SelectInTree({"Address Space", "Dev1"});
    ASSERT_TRUE(device.isValid());
    cfgui::COPCTreeView* tree = frame->GetTreeView();

    QMenu* treeMenu = tree->ShowContextMenu(device, QPoint(), false);
    ASSERT_NE(treeMenu, nullptr);
    EXPECT_EQ(Ids(treeMenu), (std::vector<UINT>{cfgui::kCmdInsertNew, cfgui::kCmdTreeDelete, cfgui::kCmdTreeRename,
                                                cfgui::kCmdTreeMultiply, cfgui::kCmdTreeCut, cfgui::kCmdTreeCopy,
                                                cfgui::kCmdTreePaste}));
    QMenu* insert = cfgui::FindMenuAction(treeMenu, cfgui::kCmdInsertNew)->menu();
    ASSERT_NE(insert, nullptr);
    // A device's children in table-number order, with ids from the run-time range.
    EXPECT_EQ(Texts(insert), (QStringList{"&Folder", "Data &Item"}));
    for (UINT id : Ids(insert))
        EXPECT_TRUE(id >= cfgui::kRuntimeFirstId && id <= cfgui::kRuntimeLastId) << id;
    EXPECT_EQ(doc->GetContextObject(), tree->GetItemObject(device));
    EXPECT_TRUE(cfgui::FindMenuAction(treeMenu, cfgui::kCmdTreeDelete)->isEnabled());

    // "New" from the tree's menu inserts under the context row.
    const UINT folderCommand = Ids(insert).front();
    frame->ExecuteCommand(folderCommand);
    Settle();
    auto* dev = dynamic_cast<CTagLevel*>(doc->FindObject(tree->GetItemObject(device)));
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(std::any_of(dev->m_levels.begin(), dev->m_levels.end(),
                            [](CTagLevel* l) { return l->GetEditState() == kEditStateNew; }));
    doc->DiscardItemChanges(doc->GetSelectedRow(), nullptr);
    Settle();

    // The address-space root offers devices; a data item has nothing below it.
    QMenu* rootMenu = tree->ShowContextMenu(TreeItem("Address Space"), QPoint(), false);
    ASSERT_NE(rootMenu, nullptr);
    EXPECT_EQ(Texts(cfgui::FindMenuAction(rootMenu, cfgui::kCmdInsertNew)->menu()), QStringList{"&Device"});
    tree->expand(TreeItem("F1"));
    QMenu* itemMenu = tree->ShowContextMenu(TreeItem("I1"), QPoint(), false);
    ASSERT_NE(itemMenu, nullptr);
    QMenu* nothing = cfgui::FindMenuAction(itemMenu, cfgui::kCmdInsertNew)->menu();
    EXPECT_EQ(Ids(nothing), std::vector<UINT>{cfgui::kCmdNothing});
    EXPECT_EQ(Texts(nothing), QStringList{"(nothing)"});
    EXPECT_FALSE(nothing->actions().front()->isEnabled());
    EXPECT_FALSE(cfgui::FindMenuAction(rootMenu, cfgui::kCmdTreeDelete)->isEnabled()); // fixed row

    // The list: on a row, on empty space, on the header.
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1"}).isValid());
    cfgui::COPCListView* list = frame->GetListView();
    ASSERT_NE(list, nullptr);
    const QModelIndex row = ListRow(list, "I2");
    ASSERT_TRUE(row.isValid());
    QMenu* rowMenu = list->ShowContextMenu(list->visualRect(row).center(), false, false);
    ASSERT_NE(rowMenu, nullptr);
    EXPECT_EQ(Ids(rowMenu), (std::vector<UINT>{cfgui::kCmdDelete, cfgui::kCmdRenameContext, cfgui::kCmdMultiply,
                                               cfgui::kCmdCut, cfgui::kCmdCopy, cfgui::kCmdPasteOnRow}));
    QMenu* emptyMenu = list->ShowContextMenu(QPoint(5, list->viewport()->height() - 2), false, false);
    ASSERT_NE(emptyMenu, nullptr);
    EXPECT_EQ(Ids(emptyMenu), (std::vector<UINT>{cfgui::kCmdInsertNew, cfgui::kCmdPaste, cfgui::kCmdSelectAll,
                                                 cfgui::kCmdInvertSelection}));
    QMenu* headerMenu = list->ShowContextMenu(QPoint(), true, false);
    ASSERT_NE(headerMenu, nullptr);
    const QStringList columns = Texts(headerMenu);
    EXPECT_FALSE(columns.contains("Name")); // the first column cannot be hidden
    EXPECT_TRUE(columns.contains("Simulate"));
}

TEST_F(FrameTest, ShowHideColumnAndSortThroughTheViewMenu)
{
    ASSERT_TRUE(SelectInTree({"Address Space"}).isValid());
    cfgui::COPCListView* list = frame->GetListView();
    ASSERT_NE(list, nullptr);
    QMenu* view = MainPopup(frame->menuBar(), "&View");
    ASSERT_NE(view, nullptr);
    QMenu* columns = cfgui::FindMenuAction(view, cfgui::kCmdShowHideColumn)->menu();
    QMenu* sortBy = cfgui::FindMenuAction(view, cfgui::kCmdSortBy)->menu();
    ASSERT_NE(columns, nullptr);
    ASSERT_NE(sortBy, nullptr);
    EXPECT_EQ(Texts(sortBy).front(), "Name");
    EXPECT_FALSE(Texts(columns).contains("Name"));

    const std::size_t shown = list->ColumnCaptions().size();
    QAction* simulate = nullptr;
    for (QAction* a : columns->actions())
        if (a->text() == "Simulate")
            simulate = a;
    ASSERT_NE(simulate, nullptr);
    simulate->trigger();
    Settle();
    EXPECT_EQ(list->ColumnCaptions().size(), shown - 1);
    simulate = nullptr;
    for (QAction* a : columns->actions())
        if (a->text() == "Simulate")
            simulate = a;
    ASSERT_NE(simulate, nullptr);
    simulate->trigger();
    Settle();
    EXPECT_EQ(list->ColumnCaptions().size(), shown);

    // Header clicks: ascending, then the other way round.
    cfgui::CListViewColDefinition& defs = frame->Columns();
    bool ascending = false;
    UINT caption = 0;
    emit list->header()->sectionClicked(0);
    ASSERT_TRUE(defs.GetSortInfo("AddressSpaceRoot", ascending, caption));
    EXPECT_EQ(caption, 300u);
    EXPECT_FALSE(ascending); // Name was already the sort column
    emit list->header()->sectionClicked(0);
    defs.GetSortInfo("AddressSpaceRoot", ascending, caption);
    EXPECT_TRUE(ascending);
}

TEST_F(FrameTest, TheRightPaneShowsAHiddenViewAgain)
{
    cfgui::RegisterFormViewFactory("CDeviceView",
                                   [](COPCDocument&, QWidget* parent) { return new CountingForm(parent); });
    CountingForm::made = 0;
    ASSERT_TRUE(SelectInTree({"Address Space"}).isValid());
    cfgui::COPCListView* list = frame->GetListView();
    ASSERT_NE(list, nullptr);

    // A device with details on: list above, form below.
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1"}).isValid());
    ASSERT_EQ(frame->RightPane().RowCount(), 2);
    auto* form = dynamic_cast<CountingForm*>(frame->GetFormView());
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->shownRow, doc->GetSelectedObject());
    EXPECT_EQ(frame->GetListView(), list);

    // A data item: only its form (none registered: an empty pane), the list hidden and kept.
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1", "I2"}).isValid());
    EXPECT_EQ(frame->GetListView(), nullptr);
    EXPECT_FALSE(list->isVisible());
    EXPECT_GE(frame->RightPane().FindView(list), 0);

    // Back to the device: the same list and the same form, nothing made anew.
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1"}).isValid());
    EXPECT_EQ(frame->GetListView(), list);
    EXPECT_EQ(frame->GetFormView(), form);
    EXPECT_EQ(CountingForm::made, 1);
    EXPECT_TRUE(list->isVisible());
    EXPECT_TRUE(form->isVisible());

    // The Dialog view command turns the form off: the list alone.
    frame->ExecuteCommand(cfgui::kCmdDialogView);
    Settle();
    EXPECT_EQ(frame->RightPane().RowCount(), 1);
    EXPECT_EQ(frame->GetListView(), list);
    EXPECT_FALSE(form->isVisible());
}

// A frame whose list view cannot be made.
class NoListFrame : public cfgsensor::CMainFrame
{
public:
    using CMainFrame::CMainFrame;
    cfgui::COPCListView* CreateListView(QWidget* parent) override
    {
        ++attempts;
        return allowList ? CMainFrame::CreateListView(parent) : nullptr;
    }
    bool allowList = false;
    int attempts = 0;
};

TEST_F(FrameTest, AViewModeCommandStopsWhenTheListCannotBeMade)
{
    frame.reset();
    auto noList = std::make_unique<NoListFrame>(*doc);
    NoListFrame* raw = noList.get();
    frame = std::move(noList);
    ASSERT_TRUE(frame->Create());
    frame->show();
    ASSERT_TRUE(frame->OpenDatabase(db.Path().string()));
    Settle();
    ASSERT_EQ(frame->GetListView(), nullptr);
    // A device: its record form could bring the list back, so the command is enabled.
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1"}).isValid());
    prompts.messages.clear();
    const int before = raw->attempts;

    frame->ExecuteCommand(cfgui::kCmdViewDetails);
    // Enough turns of the event loop for a command that re-posts itself to show it.
    for (int i = 0; i < 50; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(prompts.messages, std::vector<std::string>{"The list view cannot be shown in the right pane."});
    EXPECT_EQ(raw->attempts, before + 1);
    EXPECT_EQ(GetSettingsOptions().ListView, 1);
}

TEST_F(FrameTest, ViewModeCommandsSwitchTheListAndBringTheFormBack)
{
    cfgui::RegisterFormViewFactory("CDeviceView",
                                   [](COPCDocument&, QWidget* parent) { return new CountingForm(parent); });
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1"}).isValid());
    cfgui::COPCListView* list = frame->GetListView();
    ASSERT_NE(list, nullptr);
    frame->ExecuteCommand(cfgui::kCmdViewList);
    Settle();
    EXPECT_EQ(list->GetMode(), cfgui::COPCListView::kList);
    EXPECT_EQ(GetSettingsOptions().ListViewStyle, cfgui::COPCListView::kList);
    cfgui::CCmdUI lineUp;
    lineUp.id = cfgui::kCmdViewLineUp;
    frame->UpdateCommand(lineUp);
    EXPECT_FALSE(lineUp.enabled); // only in the icon modes

    // The current mode again: the right pane goes back to the record form alone.
    frame->ExecuteCommand(cfgui::kCmdViewList);
    Settle();
    EXPECT_EQ(GetSettingsOptions().ListView, 0);
    EXPECT_EQ(frame->GetListView(), nullptr);
    ASSERT_NE(frame->GetFormView(), nullptr);

    // From the form, Details brings the list back in that mode.
    frame->ExecuteCommand(cfgui::kCmdViewDetails);
    Settle();
    ASSERT_EQ(frame->GetListView(), list);
    EXPECT_EQ(list->GetMode(), cfgui::COPCListView::kReport);
    EXPECT_EQ(GetSettingsOptions().ListView, 1);
}

TEST(RuntimeMenuIds, AllocationWrapsAndSkipsOwnedIds)
{
    std::set<UINT> seen;
    for (int i = 0; i < 1001; ++i) {
        const UINT id = cfgui::CDynaMenuBase::AllocateId();
        EXPECT_GE(id, cfgui::kRuntimeFirstId);
        EXPECT_LE(id, cfgui::kRuntimeLastId);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1001u); // every id of the range once before the counter starts over
}

TEST(Splash, ShownOnceAndOnlyWhenEnabled)
{
    App();
    cfgui::CSplashWnd::EnableSplashScreen(false);
    cfgui::CSplashWnd::ShowSplashScreen(nullptr, true);
    EXPECT_EQ(cfgui::CSplashWnd::Current(), nullptr);

    cfgui::CSplashWnd::EnableSplashScreen(true);
    cfgui::CSplashWnd::ShowSplashScreen(nullptr, true);
    cfgui::CSplashWnd* splash = cfgui::CSplashWnd::Current();
    ASSERT_NE(splash, nullptr);
    EXPECT_EQ(splash->size(), QSize(520, 320));
    EXPECT_TRUE(splash->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    cfgui::CSplashWnd::ShowSplashScreen(nullptr, true);
    EXPECT_EQ(cfgui::CSplashWnd::Current(), splash);
    // It closes itself once it has been up for the minimum time.
    EXPECT_TRUE(QTest::qWaitFor([] { return cfgui::CSplashWnd::Current() == nullptr; }, 10000));
    cfgui::CSplashWnd::EnableSplashScreen(false);
}

} // namespace

namespace {

bool Enabled(cfgui::COPCMainFrame& frame, UINT id)
{
    cfgui::CCmdUI ui;
    ui.id = id;
    frame.UpdateCommand(ui);
    return ui.handled && ui.enabled;
}

TEST_F(FrameTest, ProtectedRowsGrayTheEditCommandsAndIgnoreTheDeleteKey)
{
    // A NoConfig folder of the device's defaults, an inspection-statistics folder, a plain folder.
    struct Case
    {
        const char* row;
        bool editable;
        bool deleteKeyWorks;
    };
    const Case cases[] = {
        {"ReservedRegistersBits", false, false},
        {"InspectionStatistics", false, true},
        {"F1", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        ASSERT_TRUE(SelectInTree({"Address Space", "Dev1", c.row}).isValid());
        frame->SetActiveView(frame->GetTreeView());
        for (UINT id : {cfgui::kCmdDelete, cfgui::kCmdRename, cfgui::kCmdMultiply, cfgui::kCmdCut, cfgui::kCmdCopy})
            EXPECT_EQ(Enabled(*frame, id), c.editable) << id;

        // The Delete key reaches the frame's Delete command only where the guard lets it through.
        prompts.messages.clear();
        prompts.answers = {IDNO};
        QTest::keyClick(frame->GetTreeView(), Qt::Key_Delete);
        Settle();
        const bool asked = !prompts.messages.empty();
        EXPECT_EQ(asked, c.deleteKeyWorks && c.editable) << prompts.All();
    }
}

TEST_F(FrameTest, F6CyclesThroughThePanesThatAreThere)
{
    ASSERT_TRUE(SelectInTree({"Address Space"}).isValid());
    ASSERT_EQ(frame->RightPane().RowCount(), 1);
    frame->SetActiveView(frame->GetTreeView());
    frame->ActivateNextPane(frame->CurrentPaneIndex(), false);
    EXPECT_EQ(frame->ActiveView(), frame->GetListView());
    frame->ActivateNextPane(frame->CurrentPaneIndex(), false);
    EXPECT_EQ(frame->ActiveView(), frame->GetTreeView());
    frame->ActivateNextPane(frame->CurrentPaneIndex(), true);
    EXPECT_EQ(frame->ActiveView(), frame->GetListView());
}

} // namespace
