// A server the monitor cannot reach: the message says where the server is looked up and how to
// make it reachable.
#include "configurator/ui/monitor/OPCServerConnect.h"
#include "platform/com/activation.h"
#include "platform/registry/registry.h"
#include "tests/configurator/ui/monitor/monitor_fixture.h"
#include "tests/platform/registry/registry_fixture.h"

#include <cstdlib>
#include <memory>

namespace {

// A class no registry names.
class UnknownServerDoc : public CTarnwickDoc
{
public:
    // Reports success with a fixed class, so ConnectMonitor gets past the choice of a server and
    // fails only when it tries to reach it.
    BOOL GetDAServerClass(CLSID& clsid, CString& name) override
    {
        clsid = CLSID{0x1D2C3B4A, 0x5E6F, 0x4A7B, {0x9C, 0x8D, 0x7E, 0x6F, 0x50, 0x41, 0x32, 0x23}};
        name = "unknown";
        return TRUE;
    }
};

TEST(MonitorUnreachableTest, TheFailureNamesTheRegistryAndWhatToDo)
{
    monitortest::App();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    SetMonitorConnectionFactory(&monitortest::QuickConnection);
    // Declared before the document, so the scratch registry is still in force when the document is
    // destroyed.
    zrl::test::ScopedRegistryRoot registry;
    zrl::test::ConfigurationDatabase db;
    cfgtest::ScriptedPrompts prompts;
    UnknownServerDoc doc;
    ASSERT_TRUE(doc.OpenDatabase(db.Path().string())) << prompts.All();
    // Drops whatever opening the database reported; the text searched below comes from the failed
    // connection alone.
    prompts.messages.clear();
    EXPECT_FALSE(doc.ConnectMonitor());
    const std::string text = prompts.All();
    // The parts are looked for one by one, so the wording between them is free to change. The hive
    // path is asked for at run time because it is not a fixed text.
    for (const std::string& part : {std::string("Can't connect to OPC server."), zrl::MachineHivePath().string(),
                                    std::string("vessora -RegServer"), std::string("ZRL_REGISTRY_ROOT")})
        EXPECT_NE(text.find(part), std::string::npos) << part << " in:\n" << text;
}

} // namespace
