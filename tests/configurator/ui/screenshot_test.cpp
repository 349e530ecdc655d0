// Not a test: scripts/screenshot runs it under Xvfb to picture the main window on the demo
// configuration (ZRL_SCREENSHOT names the image, ZRL_DEMO_DATABASE keeps the database).
#include "tests/configurator/ui/ui_fixture.h"

#include <QTreeWidget>

namespace {

using namespace cfguitest;

TEST(Screenshot, DISABLED_MainWindow)
{
    const char* image = std::getenv("ZRL_SCREENSHOT");
    if (image == nullptr)
        GTEST_SKIP() << "run by scripts/screenshot";
    App();
    cfgsensor::RegisterTarnwickHooks();
    ScratchEnvironment environment;
    cfgtest::ScriptedPrompts prompts;
    zrl::test::ConfigurationDatabase db("demo.mdb");
    CTarnwickDoc doc;
    cfgsensor::CMainFrame frame(doc);
    ASSERT_TRUE(frame.Create());
    ASSERT_TRUE(frame.OpenDatabase(db.Path().string()));

    auto add = [&](CTagLevel* parent, int type, const std::string& name,
                   std::initializer_list<std::pair<const char*, COleVariant>> values = {}) {
        CTagItem* row = doc.InsertNewItem(parent, type);
        EXPECT_NE(row, nullptr);
        doc.SetItemValueByName(row, "Name", COleVariant(std::string_view(name)));
        for (const auto& [column, value] : values)
            doc.SetItemValueByName(row, column, value);
        EXPECT_TRUE(doc.SaveItem(row, nullptr, FALSE)) << doc.GetLastErrorText();
        return dynamic_cast<CTagLevel*>(row);
    };
    CTagLevel* space = nullptr;
    for (CTagLevel* level : doc.GetRootLevel()->m_levels)
        if (level->GetTable()->m_tableName == "AddressSpaceRoot")
            space = level;
    ASSERT_NE(space, nullptr);
    const char* cameras[] = {"LineCamera", "LabelReader", "FillLevel"};
    for (int i = 0; i < 3; ++i) {
        CTagLevel* device = add(space, kDevice, cameras[i],
                                {{"IPAddress", COleVariant(std::string_view("127.0.0." + std::to_string(10 + i)))},
                                 {"Simulate", COleVariant::Bool(true)}});
        ASSERT_NE(device, nullptr);
        CTagLevel* results = add(device, kFolder, "Results");
        add(results, kDataItem, "PartCount");
        add(results, kDataItem, "RejectCount");
        add(results, kDataItem, "LastScore");
        add(device, kDataItem, "Online");
    }
    ASSERT_TRUE(frame.OpenDatabase(db.Path().string()));
    frame.resize(1100, 640);
    frame.show();
    QTreeWidget* tree = frame.GetTreeView();
    tree->expandItem(tree->topLevelItem(0));
    const auto found = tree->findItems("LineCamera", Qt::MatchExactly | Qt::MatchRecursive);
    ASSERT_FALSE(found.isEmpty());
    tree->expandItem(found.front());
    tree->setCurrentItem(found.front());
    tree->scrollToItem(found.front(), QAbstractItemView::PositionAtTop);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    ASSERT_TRUE(QTest::qWaitFor([&] { return frame.GetListView() != nullptr && frame.GetListView()->topLevelItemCount() > 0; }));
    QCoreApplication::processEvents();
    ASSERT_TRUE(frame.grab().save(QString::fromLocal8Bit(image)));
    if (const char* keep = std::getenv("ZRL_DEMO_DATABASE"))
        std::filesystem::copy_file(db.Path(), keep, std::filesystem::copy_options::overwrite_existing);
}

} // namespace
