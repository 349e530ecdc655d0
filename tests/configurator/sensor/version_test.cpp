// The program's name and version come from one place, its version resource, and reach what the
// program writes: the upgrade record in DBVersions says which program did it.
#include "configurator/data/DBConnect.h"
#include "configurator/data/Upgrade.h"
#include "configurator/data/Utilities.h"
#include "configurator/sensor/TarnwickTables.h"

#include <gtest/gtest.h>

TEST(ProgramVersion, TheRegisteredResourceNamesTheProgramEverywhere)
{
    RegisterTarnwickTables();
    RegisterTarnwickVersion();
    const CProgramVersion version = GetProgramVersion();
    EXPECT_EQ(version.companyName, "ZRL");
    EXPECT_EQ(version.productName, "ZRL Tarnwick Configurator");
    EXPECT_EQ(version.productVersion, "1.0.0.11");
    EXPECT_EQ(version.fileVersion, "1.0.0.11");

    CDBConnect connection;
    CUpgradeDBManager* manager = connection.GetTables().m_upgradeManager;
    ASSERT_NE(manager, nullptr);
    ASSERT_FALSE(manager->m_steps.empty());
    CString description;
    manager->m_steps.front()->GetUpgradeDescription(description, manager);
    EXPECT_EQ(description, "Upgraded by ZRL Tarnwick Configurator version 1.0.0.11");
}
