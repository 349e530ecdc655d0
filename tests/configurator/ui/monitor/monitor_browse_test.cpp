// Resolving item IDs against a server that counts its browse calls: the rows of one level cost
// the server no browse call after the first, no call that is bound to fail, and what does fail
// is written to the program's trace log.
#include "configurator/ui/monitor/OPCServerConnect.h"
#include "tests/configurator/ui/monitor/fake_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using monitortest::State;

// The trace log goes to a scratch folder, set before any test can write to it.
class LogDirectory : public ::testing::Environment
{
public:
    void SetUp() override
    {
        char pattern[] = "/tmp/cfgmonitor-log-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        path = pattern;
        ::setenv("ZRL_LOG_DIR", pattern, 1);
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    static inline std::filesystem::path path;
};
[[maybe_unused]] const auto* const kLogDirectory = ::testing::AddGlobalTestEnvironment(new LogDirectory);

std::string TraceLog()
{
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(LogDirectory::path)) {
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    return all;
}

class MonitorBrowseTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }

    monitortest::FakeServerRegistration registration_;
};

TEST_F(MonitorBrowseTest, TheRowsOfOneLevelMoveTheBrowsePositionOnlyWhereItMustAndRealFailuresAreTraced)
{
    CMonitorSettings settings;
    settings.commandTimeout = 10s;
    COPCServerConnect connection(settings);
    ASSERT_TRUE(connection.Connect(monitortest::kFakeServerClass));

    CString id;
    for (int i = 0; i < 100; ++i) {
        const CString name = "Item" + std::to_string(i);
        ASSERT_TRUE(connection.GetItemIDFromPath({"Dev", "F1", name}, id));
        ASSERT_EQ(id, "Dev.F1." + name);
    }
    EXPECT_EQ(State().browseCalls, 2);
    struct Step
    {
        std::vector<CString> names;
        const char* id;
        int calls; // browse calls it may cost
    };
    const Step steps[] = {
        {{"Dev", "F2", "Temp"}, "Dev.F2.Temp", 2}, // up one, down one
        {{"Dev", "Temp"}, "Dev.Temp", 1},
        {{"Top"}, "Top", 1},
        {{"Other", "Dev", "F1", "X"}, "Other.Dev.F1.X", 3},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.id);
        const int before = State().browseCalls;
        ASSERT_TRUE(connection.GetItemIDFromPath(step.names, id));
        EXPECT_EQ(id, step.id);
        EXPECT_EQ(State().browseCalls - before, step.calls);
    }
    EXPECT_EQ(State().failedBrowseCalls, 0);

    // A name that is no branch is a real failure: traced, and the next row still resolves.
    EXPECT_FALSE(connection.GetItemIDFromPath({"Dev", "LeafNotABranch", "X"}, id));
    EXPECT_EQ(State().failedBrowseCalls, 1);
    ASSERT_TRUE(connection.GetItemIDFromPath({"Dev", "F1", "Item1"}, id));
    EXPECT_EQ(id, "Dev.F1.Item1");
    EXPECT_EQ(State().failedBrowseCalls, 1);

    // An item the server refuses is traced with its item ID.
    EXPECT_FALSE(connection.AddItems({{1, "Dev.F1.Item1"}, {2, "BadItem"}}));
    connection.Disconnect();
    const std::string log = TraceLog();
    EXPECT_NE(log.find("LeafNotABranch"), std::string::npos) << log;
    EXPECT_NE(log.find("Dev/LeafNotABranch/X"), std::string::npos) << log;
    EXPECT_NE(log.find("AddItems failed"), std::string::npos) << log;
    EXPECT_NE(log.find("BadItem"), std::string::npos) << log;
    EXPECT_EQ(log.find("Item1<"), std::string::npos) << log; // the accepted item is not traced
}

} // namespace
