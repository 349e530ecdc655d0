// Options in the registry: user sections, the machine section and the server's active database.
#include "configurator/data/Options.h"
#include "platform/registry/regkey.h"
#include "tests/support/database_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Round-trips option objects through a registry whose root is a scratch directory, so each test
// starts with no keys of its own. SetUp points the environment variable at that directory first
// and then sets the key and profile names that the sections are found under. User sections lie
// under HKEY_CURRENT_USER by profile name, the active database under HKEY_LOCAL_MACHINE by server
// profile name. The tests save through the option classes and read the raw values with CRegKey, or
// write raw values and load them.
class Options : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setenv("ZRL_REGISTRY_ROOT", dir.Path().c_str(), 1);
        SetRegistryKey("ZRL");
        SetProfileName("Tarnwick");
        SetServerProfileName("OPC Server");
    }
    void TearDown() override { unsetenv("ZRL_REGISTRY_ROOT"); }
    zrl::test::DatabaseScratchDir dir;
};

} // namespace

TEST_F(Options, DefaultsAreDeletedAndOtherValuesKept)
{
    CSettingsOpt settings;
    EXPECT_EQ(settings.HoverTime, 500);
    EXPECT_EQ(settings.CompactDatabaseUserName, "Admin");
    // 750 differs from the default of 500 and so must be stored, while UpdateRate keeps its
    // default and must leave no value in the key.
    settings.HoverTime = 750;
    settings.CompactDatabase = "/data/x.mdb";
    ASSERT_TRUE(settings.Save());
    CRegKey key;
    ASSERT_EQ(key.Open(HKEY_CURRENT_USER, u"Software\\ZRL\\Tarnwick\\Settings", KEY_READ), ERROR_SUCCESS);
    DWORD value = 0;
    EXPECT_EQ(key.QueryDWORDValue(u"HoverTime", value), ERROR_SUCCESS);
    EXPECT_EQ(value, 750u);
    EXPECT_NE(key.QueryDWORDValue(u"UpdateRate", value), ERROR_SUCCESS); // default: not written

    CSettingsOpt loaded;
    // Neither the default nor a stored value: Load has to turn this 1 back into 500, because a
    // missing value means the default, not "leave the field alone".
    loaded.UpdateRate = 1;
    ASSERT_TRUE(loaded.Load());
    EXPECT_EQ(loaded.HoverTime, 750);
    EXPECT_EQ(loaded.UpdateRate, 500);
    EXPECT_EQ(loaded.CompactDatabase, "/data/x.mdb");

    // Back at the default, Save must delete the 750 stored above, or the next Load would bring it
    // back.
    settings.HoverTime = 500;
    ASSERT_TRUE(settings.Save());
    CRegKey again;
    again.Open(HKEY_CURRENT_USER, u"Software\\ZRL\\Tarnwick\\Settings", KEY_READ);
    EXPECT_NE(again.QueryDWORDValue(u"HoverTime", value), ERROR_SUCCESS);
}

TEST_F(Options, ValuesOfTheWrongTypeReadAsTheirDefault)
{
    CRegKey key;
    ASSERT_EQ(key.Create(HKEY_CURRENT_USER, u"Software\\ZRL\\Tarnwick\\MultiplyDialogOptions"), ERROR_SUCCESS);
    // A text is not converted, so "12" gives the default 1 and not 12. The binary value falls back
    // the same way, and the valid 5 after them is still read.
    key.SetStringValue(u"FirstNumber", u"12");
    BYTE bytes[] = {1, 2, 3};
    key.SetBinaryValue(u"NumberOfItems", bytes, 3);
    key.SetDWORDValue(u"NumberOfDecPlaces", 5);
    CMultiplyDlgOpt options;
    options.Load();
    EXPECT_EQ(options.FirstNumber, 1);
    EXPECT_EQ(options.NumberOfItems, 1);
    EXPECT_EQ(options.NumberOfDecPlaces, 5);
}

TEST_F(Options, ActiveDatabaseIsWrittenWhereTheServerReadsIt)
{
    zrl::test::ConfigurationDatabase db;
    // A relative path goes in and the canonical one must be stored, since a relative one would
    // depend on the working directory of whoever reads it.
    auto relative = std::filesystem::relative(db.Path());
    ASSERT_TRUE(SetActiveDatabasePath(relative.string()));
    CRegKey key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, u"Software\\ZRL\\OPC Server\\Configuration", KEY_READ), ERROR_SUCCESS);
    std::u16string text;
    ASSERT_EQ(key.QueryStringValue(u"DataLinkFile", text), ERROR_SUCCESS);
    EXPECT_EQ(std::filesystem::path(std::string(text.begin(), text.end())), std::filesystem::canonical(db.Path()));
    // Changed in memory only. LoadOptions must replace it with what the registry holds, and the
    // database was stored as a data link, so FileName comes back empty.
    GetActiveDatabaseOptions().FileName = "stale";
    LoadOptions();
    EXPECT_EQ(GetActiveDatabasePath(), std::filesystem::canonical(db.Path()).string());
    EXPECT_EQ(GetActiveDatabaseOptions().FileName, "");
    EXPECT_EQ(GetUILanguage(), 1033u);

    // 7 is the fallback for an absent value. After 1 is written, the same call must give 1.
    EXPECT_EQ(GetHKLMProfileInt("Options", "ForceUseMDBTemplateFile", 7), 7u);
    EXPECT_TRUE(WriteHKLMProfileInt("Options", "ForceUseMDBTemplateFile", 1));
    EXPECT_EQ(GetHKLMProfileInt("Options", "ForceUseMDBTemplateFile", 7), 1u);
    SetServerProfileName("");
    EXPECT_FALSE(GetActiveDatabaseOptions().Save());
}

TEST_F(Options, SavingWritesBackOnlyTheActiveDatabaseValuesThisRunChanged)
{
    // Gives "-" for a missing key or value, so the table below can tell a deleted value from a
    // stored one.
    auto read = [](const char16_t* name) {
        CRegKey key;
        std::u16string text;
        if (key.Open(HKEY_LOCAL_MACHINE, u"Software\\ZRL\\OPC Server\\Configuration", KEY_READ) != ERROR_SUCCESS ||
            key.QueryStringValue(name, text) != ERROR_SUCCESS)
            return std::string("-");
        return std::string(text.begin(), text.end());
    };
    struct Case
    {
        const char* firstChangesBefore; // FileName the first sets and saves before the second's choice
        const char* firstChangesAfter;  // FileName the first sets, unsaved, after the second's choice
        const char* fileName;
        const char* dataLinkFile;
    } cases[] = {
        {nullptr, nullptr, "-", "/db/second.udl"},
        {"/db/first.db", nullptr, "-", "/db/second.udl"},
        {nullptr, "/db/first.db", "/db/first.db", "/db/second.udl"},
    };
    for (const Case& c : cases) {
        CActiveDatabaseOpt initial;
        // Each case starts from the same stored state, which both objects load before either
        // changes it.
        initial.SetFileName("/db/initial.db");
        initial.SetDataLinkFile("");
        ASSERT_TRUE(initial.Save());
        CActiveDatabaseOpt first, second;
        first.Load();
        second.Load();
        if (c.firstChangesBefore) {
            first.SetFileName(c.firstChangesBefore);
            ASSERT_TRUE(first.Save());
        }
        second.SetFileName("");
        second.SetDataLinkFile("/db/second.udl");
        ASSERT_TRUE(second.Save());
        if (c.firstChangesAfter)
            first.SetFileName(c.firstChangesAfter);
        // With nothing pending, this save must not bring back the "/db/initial.db" that the first
        // object loaded. In the second case its change was already saved, so it no longer counts
        // as pending. In the third, FileName is written but DataLinkFile, untouched here, keeps
        // the second object's choice.
        ASSERT_TRUE(first.Save()); // at exit
        EXPECT_EQ(read(u"FileName"), c.fileName);
        EXPECT_EQ(read(u"DataLinkFile"), c.dataLinkFile);
    }
}
