// The data layer without a schema project: the program hands the table registry its schema
// through the installer it registers, and every registry (a connection's too) is filled by it.
#include "configurator/data/DBConnect.h"

#include <gtest/gtest.h>

namespace {

int g_installs = 0;

void InstallProbe(CTablesDef& tables)
{
    ++g_installs;
    tables.m_rootText = "probe";
}

} // namespace

TEST(SchemaTables, EachRegistryIsFilledByTheRegisteredInstaller)
{
    {
        CTablesDef none;
        EXPECT_TRUE(none.m_tables.empty());
        EXPECT_EQ(none.FindTable("Devices"), nullptr);
        EXPECT_EQ(none.m_tableTree, nullptr);
        EXPECT_EQ(none.m_rootText, "");
    }
    RegisterSchemaTables(&InstallProbe);
    CTablesDef tables;
    CDBConnect connection;
    EXPECT_EQ(g_installs, 2);
    EXPECT_EQ(tables.m_rootText, "probe");
    EXPECT_EQ(connection.GetTables().m_rootText, "probe");
    RegisterSchemaTables(nullptr);
}
