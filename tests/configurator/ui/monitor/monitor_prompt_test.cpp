// The monitor starts only on the active database: the user who keeps the edited database
// inactive is told why nothing happens.
#include "configurator/data/Messages.h"
#include "configurator/data/Options.h"
#include "configurator/document/MonitorLink.h"
#include "tests/configurator/ui/monitor/monitor_fixture.h"
#include "tests/platform/registry/registry_fixture.h"

namespace {

TEST(MonitorPromptTest, KeepingTheEditedDatabaseInactiveSaysWhyMonitoringDoesNotStart)
{
    zrl::test::ScopedRegistryRoot registry;
    zrl::test::ConfigurationDatabase db;
    cfgtest::ScriptedPrompts prompts;
    CTarnwickDoc doc;
    ASSERT_TRUE(doc.OpenDatabase(db.Path().string())) << prompts.All();
    CActiveDatabaseOpt& active = GetActiveDatabaseOptions();
    const CActiveDatabaseOpt saved = active;

    active.FileName = "/elsewhere/other.mdb";
    prompts.messages.clear();
    prompts.answers = {IDNO};
    EXPECT_FALSE(PromptMonitorActive(doc));
    ASSERT_EQ(prompts.messages.size(), 2u) << prompts.All();
    EXPECT_NE(prompts.messages[0].find("Do you want to set edited database as active database ?"), std::string::npos);
    EXPECT_EQ(prompts.messages[1], LoadMessage(50371));
    EXPECT_EQ(active.FileName, "/elsewhere/other.mdb");

    // The active database itself starts without a word.
    active.FileName = doc.GetActivePathName();
    prompts.messages.clear();
    EXPECT_TRUE(PromptMonitorActive(doc));
    EXPECT_EQ(prompts.All(), "");
    active = saved;
}

} // namespace
