// The configurator's windows on a real configuration database, offscreen: a scratch registry, a
// database built from the schema script with a device, a folder and data items, and the main
// window of the sensor project over it.
#pragma once

#include "configurator/data/Options.h"
#include "configurator/sensor/ui/SensorFrame.h"
#include "configurator/sensor/ui/TarnwickApp.h"
#include "configurator/ui/RowModel.h"
#include "configurator/ui/ViewFactories.h"

#include "tests/configurator/data/data_fixture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <cstdlib>
#include <memory>

namespace cfguitest {

inline QApplication& App()
{
    static int argc = 1;
    static char name[] = "test_cfgui";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Never destroyed: tearing Qt down among the other static objects at exit is not safe.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

inline constexpr int kDevice = 201;
inline constexpr int kFolder = 40502;
inline constexpr int kDataItem = 203;

// A scratch registry and broadcast directory, and the program's registry layout.
class ScratchEnvironment
{
public:
    ScratchEnvironment()
    {
        ::setenv("ZRL_REGISTRY_ROOT", (dir / "registry").c_str(), 1);
        ::setenv("ZRL_BROADCAST_DIR", (dir / "broadcast").c_str(), 1);
        SetRegistryKey("ZRL");
        SetServerProfileName("ZRL OPC Server");
        SetProfileName("ZRL Tarnwick Configurator");
        LoadOptions();
        cfgui::ClearViewFactories();
    }
    ~ScratchEnvironment()
    {
        ::unsetenv("ZRL_REGISTRY_ROOT");
        ::unsetenv("ZRL_BROADCAST_DIR");
    }
    ScratchEnvironment(const ScratchEnvironment&) = delete;
    ScratchEnvironment& operator=(const ScratchEnvironment&) = delete;

    zrl::test::DatabaseScratchDir dir;
};

class FrameTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        App();
        cfgsensor::RegisterTarnwickHooks();
        doc = std::make_unique<CTarnwickDoc>();
        frame = std::make_unique<cfgsensor::CMainFrame>(*doc);
        ASSERT_TRUE(frame->Create());
        frame->resize(900, 600);
        frame->show();
        ASSERT_TRUE(frame->OpenDatabase(db.Path().string())) << prompts.All();
        // Dev1 { Folder F1 { Item I1 }, Item I2 }.
        CTagLevel* space = RootLevel("AddressSpaceRoot");
        ASSERT_NE(space, nullptr);
        auto* dev = dynamic_cast<CTagLevel*>(Add(space, kDevice, "Dev1"));
        ASSERT_NE(dev, nullptr);
        auto* folder = dynamic_cast<CTagLevel*>(Add(dev, kFolder, "F1"));
        ASSERT_NE(folder, nullptr);
        Add(folder, kDataItem, "I1");
        Add(dev, kDataItem, "I2");
        // Start from the database as another run would see it.
        ASSERT_TRUE(frame->OpenDatabase(db.Path().string()));
        Settle();
    }

    void TearDown() override
    {
        frame.reset();
        doc.reset();
    }

    CTagLevel* RootLevel(const char* table)
    {
        for (CTagLevel* level : doc->GetRootLevel()->m_levels)
            if (level->GetTable()->m_tableName == table)
                return level;
        return nullptr;
    }

    CTagItem* Add(CTagLevel* parent, int type, const std::string& name)
    {
        CTagItem* row = doc->InsertNewItem(parent, type);
        if (row == nullptr)
            return nullptr;
        doc->SetItemValueByName(row, "Name", COleVariant(std::string_view(name)));
        EXPECT_TRUE(doc->SaveItem(row, nullptr, FALSE)) << doc->GetLastErrorText();
        return row;
    }

    // The tree's item showing that name, anywhere among the levels read so far; invalid: none.
    QModelIndex TreeItem(const QString& name)
    {
        cfgui::CRowTreeModel* model = frame->RowModel();
        if (model->rowCount() == 0)
            return {};
        const QModelIndexList found = model->match(model->index(0, 0), Qt::DisplayRole, name, 1,
                                                   Qt::MatchExactly | Qt::MatchRecursive | Qt::MatchWrap);
        return found.isEmpty() ? QModelIndex() : found.front();
    }

    // Opens the levels down to the item named and selects it as a click would.
    QModelIndex SelectInTree(const QStringList& path)
    {
        cfgui::COPCTreeView* tree = frame->GetTreeView();
        QModelIndex item;
        for (const QString& name : path) {
            item = TreeItem(name);
            if (!item.isValid())
                return {};
            tree->expand(item);
        }
        tree->setCurrentIndex(item);
        Settle();
        return item;
    }

    // Lets the posted messages (the right pane's rearrangement) run.
    static void Settle()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    ScratchEnvironment environment;
    cfgtest::ScriptedPrompts prompts;
    zrl::test::ConfigurationDatabase db;
    std::unique_ptr<CTarnwickDoc> doc;
    std::unique_ptr<cfgsensor::CMainFrame> frame;
};

} // namespace cfguitest
