/*
 * Checks where a trace source gets its settings and how registering and unregistering change them
 * in the registry. Each test sets up registry or environment state through the fixture, creates a
 * source in an inner block so that it is destroyed first, then reads the log or the registry back.
 * The expected default file and module names depend on the name of the test program.
 */
#include "tests/platform/logbridge/log_fixture.h"

#include "platform/com/alloc.h"

namespace zrl::logbridge::test {
namespace {

using TraceSettingsTest = LogTest;

// Must match the name of the test executable, from which the default log name and the module name
// are expected to come; renaming the target breaks these tests.
constexpr char kProgram[] = "test_platform_logbridge";

TEST_F(TraceSettingsTest, AnUnregisteredSourceTracesFailuresBesideTheRegistry)
{
    // The fixture puts the registry root at Dir()/registry, and with ZRL_LOG_DIR unset the log is
    // expected in a log directory inside it.
    const fs::path log = Dir() / "registry" / "log" / (std::string(kProgram) + ".xml");
    {
        ORelTrace source(kSource, 0, nullptr, nullptr);
        // With no settings stored, 150 is dropped and 200 is written, so the single record below
        // must be the failure.
        EXPECT_FALSE(Trace(source, 150, u"other success"));
        EXPECT_TRUE(Trace(source, 200, u"failure"));
    }
    const Log written = ReadLog(log);
    ASSERT_EQ(written.records.size(), 1u);
    EXPECT_EQ(written.info.at("ModuleName"), kProgram);

    // The log directory of the environment; a relative log name lies in it.
    ::setenv("ZRL_LOG_DIR", (Dir() / "logs").c_str(), 1);
    {
        ORelTrace source(kSource, 0, nullptr, nullptr);
        EXPECT_TRUE(Trace(source, 800, u"serious"));
    }
    EXPECT_EQ(ReadLog(Dir() / "logs" / (std::string(kProgram) + ".xml")).records.size(), 1u);
    // Lowers the minimum to 100, so the level 100 message below passes. The sub directory does not
    // exist beforehand and has to be created by the logger.
    Configure(100, 0, u"sub/named.xml");
    {
        ORelTrace source(kSource, 0, nullptr, nullptr);
        EXPECT_TRUE(Trace(source, 100, u"entry"));
    }
    EXPECT_EQ(ReadLog(Dir() / "logs" / "sub" / "named.xml").records.size(), 1u);
}

DWORD QueryDword(HKEY key, LPCWSTR name)
{
    DWORD value = 0;
    DWORD type = 0;
    // Holds the buffer size on the way in and the stored size on the way out. If the query fails,
    // the test is marked failed and execution goes on.
    DWORD size = sizeof value;
    EXPECT_EQ(RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    return value;
}

TEST_F(TraceSettingsTest, RegistrationWritesDefaultsAndUnregistrationRemovesThem)
{
    {
        // Gives the parent key a value of its own, to show later that unregistration removes the
        // Trace subkey and nothing above it.
        CRegKey server;
        ASSERT_EQ(server.Create(HKEY_LOCAL_MACHINE, kSourceWide), ERROR_SUCCESS);
        ASSERT_EQ(server.SetDWORDValue(u"ServerSetting", 7), ERROR_SUCCESS);
    }
    EXPECT_EQ(ORelTrace::Register(kSourceWide, u"Logbridge Test Server", nullptr), S_OK);

    CRegKey settings;
    // Write access is needed because the same handle changes MinimumLevel further down.
    ASSERT_EQ(settings.Open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_READ | KEY_WRITE), ERROR_SUCCESS);
    std::u16string text;
    ASSERT_EQ(settings.QueryStringValue(u"LogFile", text), ERROR_SUCCESS);
    EXPECT_EQ(text, Wide(std::string(kProgram) + ".xml"));
    ASSERT_EQ(settings.QueryStringValue(u"ApplicationName", text), ERROR_SUCCESS);
    EXPECT_EQ(text, u"Logbridge Test Server");
    DWORD value = 0;
    ASSERT_EQ(settings.QueryDWORDValue(u"MinimumLevel", value), ERROR_SUCCESS);
    EXPECT_EQ(value, 200u);
    ASSERT_EQ(settings.QueryDWORDValue(u"MaxFileSize", value), ERROR_SUCCESS);
    EXPECT_EQ(value, 5u * 1024u * 1024u);
    ASSERT_EQ(settings.QueryDWORDValue(u"Enabled", value), ERROR_SUCCESS);
    EXPECT_EQ(value, 1u);

    // Registering again keeps what the operator changed.
    ASSERT_EQ(settings.SetDWORDValue(u"MinimumLevel", 100), ERROR_SUCCESS);
    settings.Close();
    // The key is now spelled with its root name in front and must lead to the same settings as the
    // short form.
    EXPECT_EQ(
        ORelTrace::Register(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\ZRL\\Logbridge Test", u"Logbridge Test Server", nullptr),
        S_OK);
    {
        ORelTrace source(kSource, 0, nullptr, nullptr);
        // Gets through only if the changed minimum of 100 survived; a reset to the default 200
        // would drop it.
        EXPECT_TRUE(Trace(source, 100, u"entry"));
    }
    const Log log = ReadLog(Dir() / "registry" / "log" / (std::string(kProgram) + ".xml"));
    ASSERT_EQ(log.records.size(), 1u);
    // Once registered, the application name takes the place of the program name seen for an
    // unregistered source.
    EXPECT_EQ(log.info.at("ModuleName"), "Logbridge Test Server");

    // No source is named, yet the settings registered above must go.
    EXPECT_EQ(ORelTrace::Unregister(nullptr), S_OK);
    CRegKey gone;
    EXPECT_EQ(gone.Open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_READ), ERROR_FILE_NOT_FOUND);
    CRegKey server;
    ASSERT_EQ(server.Open(HKEY_LOCAL_MACHINE, kSourceWide, KEY_READ), ERROR_SUCCESS) << "the server's own key stays";
    ASSERT_EQ(server.QueryDWORDValue(u"ServerSetting", value), ERROR_SUCCESS);
    // The list of registering programs must disappear as well once its last entry is gone.
    EXPECT_EQ(CRegKey().Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Brevane\\Logbridge\\Modules", KEY_READ),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ORelTrace::Unregister(nullptr), S_OK) << "nothing left to remove";
}

TEST_F(TraceSettingsTest, ASourceRegisteredByAnotherProgramSurvivesUnregistration)
{
    EXPECT_EQ(ORelTrace::Register(kSourceWide, u"Logbridge Test Server", nullptr), S_OK);
    {
        CRegKey other;
        // Imitates a registration by a second program: a subkey per program, holding a value named
        // after the source key. While that entry exists, the shared settings must stay.
        ASSERT_EQ(other.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Brevane\\Logbridge\\Modules\\other-program"),
                  ERROR_SUCCESS);
        ASSERT_EQ(other.SetStringValue(kSourceWide, u"Other"), ERROR_SUCCESS);
    }
    EXPECT_EQ(ORelTrace::Unregister(nullptr), S_OK);
    CRegKey settings;
    ASSERT_EQ(settings.Open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(QueryDword(settings, u"MinimumLevel"), 200u);
}

TEST_F(TraceSettingsTest, FailedAllocationOfASourceAnswersNull)
{
    {
        // Makes the allocation fail within this block only. The nothrow form must then give null
        // without running the constructor; the same expression after the block succeeds.
        zrl::ScopedAllocationFailure failure(1);
        EXPECT_EQ(new (std::nothrow) ORelTrace(kSource, 1, kHresultElement, nullptr), nullptr);
    }
    ORelTrace* source = new (std::nothrow) ORelTrace(kSource, 1, kHresultElement, nullptr);
    ASSERT_NE(source, nullptr);
    delete source;
}

} // namespace
} // namespace zrl::logbridge::test
