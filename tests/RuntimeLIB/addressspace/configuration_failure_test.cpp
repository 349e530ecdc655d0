// A configuration that cannot be loaded says why: in the trace, and on the console when the
// program echoes there (a server run in a terminal).
#include "RuntimeLIB/addressspace/OPCConfiguration.h"
#include "RuntimeLIB/addressspace/OPCConfigurationRows.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "RuntimeLIB/framework/OPCTrace.h"
#include "tests/RuntimeLIB/addressspace/configuration_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::u16string Wide(const fs::path& path)
{
    return OPCUtf8ToWide(path.string());
}

// Makes trace text printable for the comparison. Each UTF-16 unit from 0x80 up becomes a question
// mark, so a character made of two units gives two.
std::string Narrow(const std::u16string& text)
{
    std::string out;
    for (char16_t c : text)
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// Binary mode keeps the line ends as passed in. The temporary stream closes at the end of the
// statement, so the file is complete before anything loads it.
void WriteFile(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Builds a data link in its three-line form: section, comment line, then the initialisation string
// with provider and source, each ended by CR LF.
std::string DataLinkTo(const std::string& source)
{
    return "[oledb]\r\n; Everything after this line is an OLE DB initstring\r\nProvider=ZRL.SQLite.1;Data Source=" +
           source + "\r\n";
}

// For each kind of bad file, loads it and compares what reached the trace with what reached
// standard error. The cause has to appear in both; the console text also has its own expected
// part.
TEST(ConfigurationFailure, TheCauseIsTracedAndEchoedToTheConsole)
{
    struct Case
    {
        const char* what;
        const char* file; // what the server is given
        // Puts the file into the scratch directory before the load. An empty function leaves it
        // missing, which is the fault wanted in those cases.
        std::function<void(const fs::path& dir)> make;
        const char* traced;  // in the trace
        const char* console; // on the console
    };
    const Case cases[] = {
        {"file missing", "missing.mdb", [](const fs::path&) {}, "does not exist", "cannot be loaded: Database file '"},
        {"not a database", "text.mdb",
         [](const fs::path& dir) { WriteFile(dir / "text.mdb", "plain text, no tables\n"); }, "file is not a database",
         "cannot be loaded: "},
        {"wrong structure", "other.mdb",
         [](const fs::path& dir) { cfgtest::RunSqlite(dir / "other.mdb", "CREATE TABLE Other (ID INTEGER);"); },
         "no readable table \"IDSequences\"", "no such table"},
        {"data link to a missing file", "link.udl",
         [](const fs::path& dir) { WriteFile(dir / "link.udl", DataLinkTo("absent.mdb")); }, "does not exist",
         "cannot be loaded: Database file '"},
        {"data-link file missing", "nolink.udl", [](const fs::path&) {}, "cannot be read", "cannot be loaded: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cfgtest::ScratchDir dir;
        c.make(dir.Path());
        zrl::ComPtr<zrl::ComObject<COPCConfiguration>> store;
        zrl::ComPtr<zrl::ComObject<cfgtest::FakeServerComponent>> component;
        ASSERT_TRUE(SUCCEEDED(zrl::CreateObject(store)));
        ASSERT_TRUE(SUCCEEDED(zrl::CreateObject(component)));
        // The component collects the traces, so it has to be attached before the load.
        ASSERT_EQ(store->SetServerComponent(component.Get()), S_OK);
        const std::u16string name = Wide(dir / c.file);

        // This setting outlives the round, so it is switched off again below; the last part of the
        // test depends on that.
        SetConsoleEcho(true);
        testing::internal::CaptureStderr();
        // A data link is loaded through its own interface, a database directly through the store.
        // The results are not examined, because the test is about what gets reported.
        if (fs::path(c.file).extension() == ".udl") {
            zrl::ComPtr<IOPCPersistDataLink> dataLink;
            ASSERT_EQ(store->QueryInterface(IOPCPersistDataLink::kIID, reinterpret_cast<void**>(&dataLink)), S_OK);
            dataLink->Load(name.c_str(), 0);
        } else {
            store->Load(name.c_str(), 0);
        }
        // Also ends the capture, which must happen before the next round can begin a new one.
        const std::string console = testing::internal::GetCapturedStderr();
        SetConsoleEcho(false);
        store->SetServerComponent(nullptr);

        // Joins just the entries of level 800, so a cause traced at a different level makes the
        // test fail.
        std::string traced;
        for (const auto& [level, text] : component->Traces())
            if (level == 800)
                traced += Narrow(text) + "\n";
        EXPECT_THAT(traced, HasSubstr(c.traced));
        EXPECT_THAT(console, HasSubstr(c.console));
        // The same words must be on the console as in the trace, so someone at the terminal learns
        // the cause and not merely that loading failed.
        EXPECT_THAT(console, HasSubstr(c.traced));
    }

    // Without the echo the console hears nothing.
    cfgtest::ScratchDir dir;
    // This store has no component attached; the missing file is the same as in the first case, so
    // the silence can be put down to the echo being off.
    zrl::ComPtr<zrl::ComObject<COPCConfiguration>> store;
    ASSERT_TRUE(SUCCEEDED(zrl::CreateObject(store)));
    testing::internal::CaptureStderr();
    store->Load(Wide(dir / "missing.mdb").c_str(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
