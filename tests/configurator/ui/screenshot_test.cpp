// Not a test: scripts/screenshot runs it under Xvfb to picture the main window on the demo
// configuration (ZRL_DEMO_DATABASE) into the image ZRL_SCREENSHOT names, with the monitor pane
// showing the live values of the server the script started (its registry and endpoints are in
// the environment).
#include "tests/configurator/ui/ui_fixture.h"

#include "configurator/ui/CommandIds.h"
#include "configurator/ui/monitor/MonitorView.h"
#include "platform/rpc/rpc.h"

#include <QSplitter>
#include <QTreeWidget>

namespace {

using namespace cfguitest;

// Every monitored row of the pane shows a value of good quality.
bool AllGood(const COPCMonitorView& monitor)
{
    QTreeWidget* list = monitor.List();
    if (list->topLevelItemCount() == 0)
        return false;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (list->topLevelItem(i)->text(COPCMonitorView::kColQuality) != "Good")
            return false;
    return true;
}

TEST(Screenshot, DISABLED_MainWindow)
{
    const char* image = std::getenv("ZRL_SCREENSHOT");
    const char* database = std::getenv("ZRL_DEMO_DATABASE");
    if (image == nullptr || database == nullptr || std::getenv("ZRL_REGISTRY_ROOT") == nullptr)
        GTEST_SKIP() << "run by scripts/screenshot";
    // As the program starts: the monitor reaches the server across processes.
    zrl::rpc::Install();
    App();
    cfgsensor::RegisterTarnwickHooks();
    SetRegistryKey("ZRL");
    SetServerProfileName("ZRL OPC Server");
    SetProfileName("ZRL Tarnwick Configurator");
    LoadOptions();
    cfgtest::ScriptedPrompts prompts;
    CTarnwickDoc doc;
    cfgsensor::CMainFrame frame(doc);
    ASSERT_TRUE(frame.Create());
    ASSERT_TRUE(frame.OpenDatabase(database)) << prompts.All();
    frame.resize(1000, 700);
    frame.show();
    cfgui::COPCTreeView* tree = frame.GetTreeView();
    QAbstractItemModel* model = tree->model();
    tree->expand(model->index(0, 0));
    const QModelIndexList found =
        model->match(model->index(0, 0), Qt::DisplayRole, "Camera1", 1, Qt::MatchExactly | Qt::MatchRecursive);
    ASSERT_FALSE(found.isEmpty());
    tree->expand(found.front());
    tree->setCurrentIndex(found.front());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    ASSERT_TRUE(QTest::qWaitFor([&] { return frame.GetListView() != nullptr && frame.GetListView()->RowCount() > 0; }));

    frame.OnCommand(cfgui::kCmdMonitorView);
    auto* monitor = dynamic_cast<COPCMonitorView*>(frame.GetMonitorView());
    ASSERT_NE(monitor, nullptr) << prompts.All();
    if (auto* splitter = qobject_cast<QSplitter*>(monitor->parentWidget()))
        splitter->setSizes({520, 180});
    if (auto* panes = qobject_cast<QSplitter*>(frame.GetListView()->parentWidget()))
        panes->setSizes({190, 330});
    ASSERT_TRUE(QTest::qWaitFor([&] { return AllGood(*monitor); }, 60000)) << monitor->StatusText().toStdString();
    // The ramp has moved on from the first value received.
    const auto ramps = monitor->List()->findItems("Camera1.Ramp", Qt::MatchExactly, COPCMonitorView::kColItemID);
    ASSERT_FALSE(ramps.isEmpty());
    const QString first = ramps.front()->text(COPCMonitorView::kColValue);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ramps.front()->text(COPCMonitorView::kColValue) != first; }, 30000));
    monitor->List()->resizeColumnToContents(COPCMonitorView::kColTimestamp);
    ASSERT_TRUE(frame.grab().save(QString::fromLocal8Bit(image)));
    doc.DisconnectMonitor();
}

} // namespace
