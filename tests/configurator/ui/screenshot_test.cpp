// Not a test: scripts/screenshot runs it under Xvfb to picture the main window on the demo
// configuration (ZRL_DEMO_DATABASE) into the image ZRL_SCREENSHOT names.
#include "tests/configurator/ui/ui_fixture.h"

#include <QTreeWidget>

namespace {

using namespace cfguitest;

TEST(Screenshot, DISABLED_MainWindow)
{
    const char* image = std::getenv("ZRL_SCREENSHOT");
    const char* database = std::getenv("ZRL_DEMO_DATABASE");
    if (image == nullptr || database == nullptr)
        GTEST_SKIP() << "run by scripts/screenshot";
    App();
    cfgsensor::RegisterTarnwickHooks();
    ScratchEnvironment environment;
    cfgtest::ScriptedPrompts prompts;
    CTarnwickDoc doc;
    cfgsensor::CMainFrame frame(doc);
    ASSERT_TRUE(frame.Create());
    ASSERT_TRUE(frame.OpenDatabase(database)) << prompts.All();
    frame.resize(1000, 560);
    frame.show();
    QTreeWidget* tree = frame.GetTreeView();
    tree->expandItem(tree->topLevelItem(0));
    const auto found = tree->findItems("Camera1", Qt::MatchExactly | Qt::MatchRecursive);
    ASSERT_FALSE(found.isEmpty());
    tree->expandItem(found.front());
    tree->setCurrentItem(found.front());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    ASSERT_TRUE(QTest::qWaitFor([&] { return frame.GetListView() != nullptr && frame.GetListView()->topLevelItemCount() > 0; }));
    QCoreApplication::processEvents();
    ASSERT_TRUE(frame.grab().save(QString::fromLocal8Bit(image)));
}

} // namespace
