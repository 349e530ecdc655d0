// An XML import that the database refuses as a whole (its commit fails) says that the import
// failed, besides the database's own errors, and leaves the database as it was.
#include "configurator/sensor/doc/TarnwickDoc.h"

#include "tests/configurator/data/data_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using cfgtest::QueryText;

constexpr int kDevice = 201;

TEST(XmlImportFailure, ADatabaseFailureAtTheEndSaysTheImportFailedAndKeepsNothing)
{
    zrl::test::ConfigurationDatabase source;
    zrl::test::ConfigurationDatabase target("target.mdb");
    cfgtest::ScriptedPrompts prompts;
    CRecordingViews views;
    const auto file = source.Dir() / "export.xml";
    {
        CTarnwickDoc doc;
        ASSERT_TRUE(doc.OpenDatabase(source.Path().string())) << prompts.All();
        doc.AddView(&views);
        doc.SetFrame(&views);
        CTagLevel* space = nullptr;
        for (CTagLevel* level : doc.GetRootLevel()->m_levels)
            if (level->GetTable()->m_tableName == "AddressSpaceRoot")
                space = level;
        ASSERT_NE(space, nullptr);
        CTagItem* device = doc.InsertNewItem(space, kDevice);
        ASSERT_NE(device, nullptr);
        doc.SetItemValueByName(device, "Name", COleVariant(std::string_view("Dev1")));
        ASSERT_TRUE(doc.SaveItem(device, nullptr, FALSE)) << doc.GetLastErrorText();
        ASSERT_EQ(doc.ExportXmlData(file), S_OK);
    }
    // Every row saves, but the commit finds a deferred reference to nothing.
    cfgtest::ExecSql(target.Path(),
                     "CREATE TABLE Nowhere (ID INTEGER PRIMARY KEY);"
                     "CREATE TABLE Guard (Ref INTEGER REFERENCES Nowhere (ID) DEFERRABLE INITIALLY DEFERRED);"
                     "CREATE TRIGGER GuardDevices AFTER INSERT ON Devices BEGIN INSERT INTO Guard VALUES (7); END;");

    CTarnwickDoc doc;
    ASSERT_TRUE(doc.OpenDatabase(target.Path().string())) << prompts.All();
    doc.AddView(&views);
    doc.SetFrame(&views);
    prompts.messages.clear();
    doc.OnXmlImport(file);

    // The errors dialog first, then the line that the import failed.
    ASSERT_EQ(prompts.messages.size(), 2u) << prompts.All();
    EXPECT_EQ(prompts.messages.back().rfind("Failed to load the specified XML file.\n\n", 0), 0u) << prompts.All();
    EXPECT_EQ(prompts.All().find("has been imported"), std::string::npos) << prompts.All();
    EXPECT_EQ(QueryText(target.Path(), "SELECT count(*) FROM Devices"), "0");
}

} // namespace
