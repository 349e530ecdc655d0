// The monitor pane inside the main window: once the user works in it, the main menu's Monitoring
// commands reach it rather than the list above it, and their state follows the pane that has the
// focus.
#include "configurator/data/Options.h"
#include "configurator/sensor/ui/SensorFrame.h"
#include "configurator/sensor/ui/TarnwickApp.h"
#include "configurator/ui/CommandIds.h"
#include "configurator/ui/Commands.h"
#include "configurator/ui/ListView.h"
#include "configurator/ui/monitor/MonitorView.h"
#include "configurator/ui/monitor/OPCServerConnect.h"
#include "tests/configurator/ui/monitor/fake_server.h"
#include "tests/configurator/ui/monitor/monitor_fixture.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QTreeWidget>

#include <cstdlib>
#include <memory>

namespace {

using monitortest::FakeServerDoc;
using monitortest::QuickConnection;

// All three rows start with Monitor 0, so a flag written by a command stands out: after enabling A
// and C the column reads -1,0,-1.
const char* const kDevice = R"sql(
INSERT INTO Devices (ID, ParentID, Name, Sequence, IPAddress, TCPPort, Address, Type)
    VALUES (10, 1, 'Device', 1, '127.0.0.1', 9, 1, 1);
INSERT INTO DataItems1 (ID, ParentID, Name, Sequence, LocationType, ModbusType, Monitor) VALUES (41, 10, 'A', 1, 4, 3, 0);
INSERT INTO DataItems1 (ID, ParentID, Name, Sequence, LocationType, ModbusType, Monitor) VALUES (42, 10, 'B', 2, 4, 3, 0);
INSERT INTO DataItems1 (ID, ParentID, Name, Sequence, LocationType, ModbusType, Monitor) VALUES (43, 10, 'C', 3, 4, 3, 0);
)sql";

// Each test starts with the main window open on a scratch database, the monitor connected to the
// fake server, the device selected and its three rows in the pane. The tests then move the focus
// and the selection, and read the result back from the menu actions and from the database file.
class MonitorFrameTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        monitortest::App();
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ::setenv("ZRL_REGISTRY_ROOT", (scratch_.Path() / "registry").c_str(), 1);
        ::setenv("ZRL_BROADCAST_DIR", (scratch_.Path() / "broadcast").c_str(), 1);
        SetRegistryKey("ZRL");
        SetServerProfileName("ZRL OPC Server");
        SetProfileName("ZRL Tarnwick Configurator");
        LoadOptions();
        cfgsensor::RegisterTarnwickHooks();
        // Has to be in place before the database is opened, since a monitor connection may be made
        // from then on.
        SetMonitorConnectionFactory(&QuickConnection);

        monitortest::Exec(db_, kDevice);
        frame_ = std::make_unique<cfgsensor::CMainFrame>(doc_);
        ASSERT_TRUE(frame_->Create());
        frame_->resize(900, 700);
        frame_->show();
        ASSERT_TRUE(frame_->OpenDatabase(db_.Path().string())) << prompts_.All();
        // Opening the database may already have connected the monitor, so it is connected here
        // only if that did not happen.
        if (!doc_.IsConnected())
            ASSERT_TRUE(doc_.ConnectMonitor());
        CTagLevel* device = monitortest::FindDevice(doc_, "Device");
        ASSERT_NE(device, nullptr);
        // The device is selected before the monitor command runs, so that the pane opens on its
        // three rows.
        ASSERT_TRUE(doc_.SelectObject(device->GetObjectId()));
        // The edited database becomes the one the server loads.
        prompts_.answers.push_back(IDYES);
        frame_->OnCommand(cfgui::kCmdMonitorView);
        monitor_ = dynamic_cast<COPCMonitorView*>(frame_->GetMonitorView());
        ASSERT_NE(monitor_, nullptr) << prompts_.All();
        ASSERT_EQ(monitor_->RowCount(), 3);
        // The tests move the keyboard focus, which needs a window that is really on the screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(frame_.get()));
    }

    void TearDown() override
    {
        // The connection ends while the window and its pane still exist; the window then goes
        // before the document it was built on.
        doc_.DisconnectMonitor();
        frame_.reset();
        ::unsetenv("ZRL_REGISTRY_ROOT");
        ::unsetenv("ZRL_BROADCAST_DIR");
    }

    // The main menu's entry, as the menu bar shows it.
    QAction* MainMenuAction(UINT id)
    {
        // Searches the popups from left to right and returns the first action with the id. The
        // result is null when no popup has it, so callers assert before they trigger it.
        for (QAction* popup : frame_->menuBar()->actions())
            if (QAction* found = cfgui::FindMenuAction(popup->menu(), id))
                return found;
        return nullptr;
    }

    bool Enabled(UINT id)
    {
        cfgui::CCmdUI ui;
        ui.id = id;
        frame_->UpdateCommand(ui);
        // Both flags count: a command that no handler took reads as disabled, whatever the enabled
        // flag holds.
        return ui.handled && ui.enabled;
    }

    std::string MonitorFlags()
    {
        // Asks the database file rather than the document, so a change that was never saved does
        // not show. The inner ORDER BY fixes the order: "-1,0,0" means A is monitored and B and C
        // are not.
        return cfgtest::QueryText(
            db_.Path(),
            "SELECT group_concat(Monitor) FROM (SELECT Monitor FROM DataItems1 WHERE ParentID = 10 ORDER BY ID)");
    }

    // Members are destroyed from the last to the first, so the document goes while the database,
    // the scratch folder and the server registration still exist.
    monitortest::FakeServerRegistration registration_;
    zrl::test::DatabaseScratchDir scratch_;
    zrl::test::ConfigurationDatabase db_;
    cfgtest::ScriptedPrompts prompts_;
    FakeServerDoc doc_;
    std::unique_ptr<cfgsensor::CMainFrame> frame_;
    // Borrowed from the window; not to be used once TearDown has reset frame_.
    COPCMonitorView* monitor_ = nullptr;
};

TEST_F(MonitorFrameTest, MainMenuMonitoringReachesThePaneWithTheFocus)
{
    // The user works in the list first, then selects rows in the monitor pane.
    ASSERT_NE(frame_->GetListView(), nullptr);
    frame_->activateWindow();
    frame_->GetListView()->setFocus();
    // Pins the starting point, so that the later check on the active view proves a real change of
    // focus.
    ASSERT_EQ(frame_->ActiveView(), frame_->GetListView());

    QTreeWidget* list = monitor_->List();
    // A and C are selected and B is left out, which tells a command that acts on the selection
    // from one that acts on every row.
    list->topLevelItem(0)->setSelected(true);
    list->topLevelItem(2)->setSelected(true);
    list->setFocus();
    EXPECT_EQ(frame_->ActiveView(), monitor_);

    EXPECT_TRUE(Enabled(cfgui::kCmdEnableMonitoring));
    EXPECT_TRUE(Enabled(cfgui::kCmdDisableMonitoring));
    QAction* enable = MainMenuAction(cfgui::kCmdEnableMonitoring);
    ASSERT_NE(enable, nullptr);
    enable->trigger();
    EXPECT_EQ(MonitorFlags(), "-1,0,-1");
    EXPECT_EQ(list->topLevelItem(0)->checkState(0), Qt::Checked);

    QAction* disable = MainMenuAction(cfgui::kCmdDisableMonitoring);
    ASSERT_NE(disable, nullptr);
    // Only C stays selected, so disabling turns -1,0,-1 into -1,0,0 and A keeps its flag.
    list->topLevelItem(0)->setSelected(false);
    disable->trigger();
    EXPECT_EQ(MonitorFlags(), "-1,0,0");

    // Select All and Invert Selection act on the pane's rows while it is active.
    frame_->ExecuteCommand(cfgui::kCmdSelectAll);
    EXPECT_EQ(list->selectedItems().size(), 3);
    frame_->ExecuteCommand(cfgui::kCmdInvertSelection);
    EXPECT_TRUE(list->selectedItems().isEmpty());
    // Inverting a full selection has left no row selected, and the command is off in that state.
    EXPECT_FALSE(Enabled(cfgui::kCmdInvertSelection));
}

TEST_F(MonitorFrameTest, TheMonitoringMenuFollowsTheActiveView)
{
    QAction* enable = MainMenuAction(cfgui::kCmdEnableMonitoring);
    QAction* disable = MainMenuAction(cfgui::kCmdDisableMonitoring);
    ASSERT_NE(enable, nullptr);
    ASSERT_NE(disable, nullptr);
    // The popup is reached through the action's parent, because its aboutToShow signal is what the
    // test needs.
    QMenu* popup = qobject_cast<QMenu*>(enable->parent());
    ASSERT_NE(popup, nullptr);
    // The pane keeps this selection for the whole test, so the last check means something: there
    // are rows the command could have changed, and their flags still read 0,0,0.
    monitor_->List()->selectAll();
    frame_->activateWindow();

    // The monitor pane handles both.
    monitor_->List()->setFocus();
    ASSERT_EQ(frame_->ActiveView(), monitor_);
    // Emitted by hand in place of opening the popup. The action states are refreshed on this
    // signal, so it has to come again after each change of focus or selection, before isEnabled is
    // read.
    emit popup->aboutToShow();
    EXPECT_TRUE(enable->isEnabled());
    EXPECT_TRUE(disable->isEnabled());

    // The list handles neither; its selected row opens the popup's first entry all the same.
    cfgui::COPCListView* rows = frame_->GetListView();
    rows->setFocus();
    ASSERT_EQ(frame_->ActiveView(), rows);
    rows->clearSelection();
    emit popup->aboutToShow();
    EXPECT_FALSE(enable->isEnabled());
    EXPECT_FALSE(disable->isEnabled());
    ASSERT_GT(rows->RowCount(), 0);
    // With a row selected only the first entry turns on. Disable stays off, which shows that the
    // list still handles neither command.
    rows->setCurrentIndex(rows->model()->index(0, 0));
    ASSERT_NE(rows->GetSelectedRow(), nullptr);
    emit popup->aboutToShow();
    EXPECT_TRUE(enable->isEnabled());
    EXPECT_FALSE(disable->isEnabled());
    // Nothing reaches the pane's selection from another view.
    frame_->ExecuteCommand(cfgui::kCmdEnableMonitoring);
    EXPECT_EQ(MonitorFlags(), "0,0,0");
}

} // namespace
