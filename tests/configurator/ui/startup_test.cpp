// The program's start: which database it opens, and what it writes back at exit.
#include "tests/configurator/ui/ui_fixture.h"

#include "platform/registry/regkey.h"

namespace {

using namespace cfguitest;

std::string ReadConfiguration(const char16_t* name)
{
    CRegKey key;
    std::u16string text;
    if (key.Open(HKEY_LOCAL_MACHINE, u"Software\\ZRL\\ZRL OPC Server\\Configuration", KEY_READ) != ERROR_SUCCESS ||
        key.QueryStringValue(name, text) != ERROR_SUCCESS)
        return "<none>";
    return ToUtf8(text);
}

// Create also serves when the key does not exist yet. A failed ASSERT leaves this helper alone;
// the calling test goes on with the failure recorded.
void WriteConfiguration(const char16_t* name, const std::string& value)
{
    CRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\ZRL\\ZRL OPC Server\\Configuration"), ERROR_SUCCESS);
    ASSERT_EQ(key.SetStringValue(name, ToUtf16(value).c_str()), ERROR_SUCCESS);
}

// Unlike FrameTest this makes no window or document, so each test can prepare the registry before
// it builds the application.
class StartUp : public ::testing::Test
{
protected:
    void SetUp() override
    {
        App();
        cfgsensor::RegisterTarnwickHooks();
    }
    ScratchEnvironment environment;
    cfgtest::ScriptedPrompts prompts;
};

TEST_F(StartUp, OpensTheCommandLinesFileElseTheActiveDatabase)
{
    zrl::test::ConfigurationDatabase active("active.mdb");
    zrl::test::ConfigurationDatabase other("other.mdb");
    zrl::test::ConfigurationDatabase named("named.mdb");
    const std::string missing = (environment.dir / "gone.mdb").string();
    struct Case
    {
        const char* name;
        std::string fileName;
        std::string dataLinkFile;
        std::string commandLine;
        std::string opened; // empty: no database
        bool errorShown;
    };
    // Where several sources are given, the expected file shows the precedence: with other in
    // FileName and active in DataLinkFile, active must open.
    const Case cases[] = {
        {"nothing registered", "", "", "", "", false},
        {"FileName only", other.Path().string(), "", "", other.Path().string(), false},
        {"DataLinkFile before FileName", other.Path().string(), active.Path().string(), "", active.Path().string(),
         false},
        {"command line first", "", active.Path().string(), named.Path().string(), named.Path().string(), false},
        {"active database gone", "", missing, "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Removes the values of the previous case, which would otherwise decide this one; the
            // block ends the key's life before the application starts.
            CRegKey key;
            key.Create(HKEY_LOCAL_MACHINE, u"Software\\ZRL\\ZRL OPC Server");
            key.RecurseDeleteKey(u"Configuration");
        }
        if (!c.fileName.empty())
            WriteConfiguration(u"FileName", c.fileName);
        if (!c.dataLinkFile.empty())
            WriteConfiguration(u"DataLinkFile", c.dataLinkFile);
        prompts.messages.clear();
        cfgsensor::CTarnwickApp app(&prompts);
        QStringList arguments{"tarnwick", "--no-splash"};
        if (!c.commandLine.empty())
            arguments << QString::fromStdString(c.commandLine);
        ASSERT_TRUE(app.InitInstance(cfgsensor::CTarnwickApp::ParseCommandLine(arguments)));
        EXPECT_TRUE(app.MainFrame()->isVisible());
        EXPECT_EQ(app.Document().IsConnected() != FALSE, !c.opened.empty());
        if (!c.opened.empty()) {
            // Both sides are made canonical, so a symbolic link in the scratch path does not make
            // equal files differ.
            EXPECT_EQ(std::filesystem::canonical(app.Document().GetPathName()), std::filesystem::canonical(c.opened));
        }
        EXPECT_EQ(!prompts.messages.empty(), c.errorShown) << prompts.All();
        // Nothing this run changed: the values stay as another program left them.
        WriteConfiguration(u"FileName", "/elsewhere/changed.mdb");
        app.ExitInstance();
        // The value was changed between start and exit, so an exit that wrote back what it had
        // read would show here.
        EXPECT_EQ(ReadConfiguration(u"FileName"), "/elsewhere/changed.mdb");
    }
}

TEST_F(StartUp, ExitWritesOptionsAndTheActiveDatabaseThisRunChose)
{
    zrl::test::ConfigurationDatabase db;
    {
        cfgsensor::CTarnwickApp app(&prompts);
        ASSERT_TRUE(app.InitInstance(cfgsensor::CTarnwickApp::ParseCommandLine(
            {"tarnwick", "--no-splash", QString::fromStdString(db.Path().string())})));
        ASSERT_TRUE(app.Document().MakeActive()) << prompts.All();
        // Changed in memory only; the value has to reach the registry by way of the exit.
        GetSettingsOptions().HoverTime = 750;
        app.MainFrame()->close();
        app.ExitInstance();
    }
    EXPECT_EQ(ReadConfiguration(u"FileName"), std::filesystem::canonical(db.Path()).string());
    // The chosen database is stored under FileName alone.
    EXPECT_EQ(ReadConfiguration(u"DataLinkFile"), "<none>");
    // The options are kept per user under the configurator's profile name, while the active
    // database is kept per machine under the server's.
    CRegKey key;
    ASSERT_EQ(key.Open(HKEY_CURRENT_USER, u"Software\\ZRL\\ZRL Tarnwick Configurator\\Settings", KEY_READ),
              ERROR_SUCCESS);
    DWORD hover = 0;
    EXPECT_EQ(key.QueryDWORDValue(u"HoverTime", hover), ERROR_SUCCESS);
    EXPECT_EQ(hover, 750u);
}

} // namespace
