// The monitor pane against the real server program, started by activation on the database the
// document has open: a ramp and a manual value from simulation signals show with good quality;
// when the server is killed the rows turn bad and not connected and the pane says so; the
// connection comes back by itself with a new server.
#include "configurator/data/Messages.h"
#include "configurator/ui/monitor/MonitorView.h"
#include "configurator/ui/monitor/OPCServerConnect.h"
#include "platform/com/activation.h"
#include "platform/registry/registry.h"
#include "platform/rpc/rpc.h"
#include "tests/configurator/ui/monitor/monitor_fixture.h"
#include "tests/platform/registry/registry_fixture.h"

#include <QTest>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr CLSID kServerDA{0xC628E37B, 0x5FF0, 0x4B45, {0x94, 0xB0, 0x61, 0x1D, 0x76, 0x01, 0x00, 0xAC}};

const char* const kPlant = R"sql(
INSERT INTO SimulationSignals (ID, ParentID, Name, Sequence, Type, Position, Amplitude, Period)
    VALUES (20, 4, 'Ramp', 1, 3, 0, 100, 2);
INSERT INTO Devices (ID, ParentID, Name, Sequence, IPAddress, TCPPort, Address, Type)
    VALUES (10, 1, 'Device', 1, '127.0.0.1', 9, 1, 1);
INSERT INTO DataItems1 (ID, ParentID, Name, Sequence, LocationType, ModbusType, Simulate, SimulationType, ManualValue,
    Monitor) VALUES (41, 10, 'Manual', 1, 4, 3, -1, 1, '42', -1);
INSERT INTO DataItems1 (ID, ParentID, Name, Sequence, LocationType, ModbusType, Simulate, SimulationSignal, Monitor)
    VALUES (42, 10, 'Ramp', 2, 4, 3, -1, 20, -1);
)sql";

std::unique_ptr<IMonitorConnection> QuickConnection()
{
    CMonitorSettings settings;
    settings.commandTimeout = 20s;
    settings.keepAlive = 200ms;
    settings.retryInterval = 300ms;
    return std::make_unique<COPCServerConnect>(settings);
}

int RunToEnd(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

class MonitorServerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        monitortest::App();
        zrl::rpc::Install();
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        SetMonitorConnectionFactory(&QuickConnection);
    }

    void SetUp() override
    {
        endpoints_ = registry_.Path() / "rpc";
        ::setenv("ZRL_RPC_DIR", endpoints_.c_str(), 1);
        zrl::rpc::Settings settings;
        settings.callTimeout = 10s;
        settings.activationTimeout = 20s;
        zrl::rpc::SetSettings(settings);
        GetSettingsOptions().UpdateRate = 100;

        monitortest::Exec(db_, kPlant);
        RunToEnd({ZRL_VESSORA_PATH, "-RegServer"});
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZRL\\ZRL OPC Server\\Configuration", 0, nullptr, 0,
                                  KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const std::string file = db_.Path().string();
        ASSERT_EQ(RegSetValueExA(key, "FileName", 0, REG_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                                 static_cast<DWORD>(file.size() + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        ASSERT_TRUE(doc_.OpenDatabase(db_.Path().string())) << prompts_.All();
    }

    void TearDown() override
    {
        doc_.DisconnectMonitor();
        // A server that outlived the test is not left behind.
        if (const pid_t pid = ServerPid(); pid > 0)
            ::kill(pid, SIGKILL);
        ::unsetenv("ZRL_RPC_DIR");
    }

    // The server's trace log, beside this program's (the server inherits the log folder).
    static std::string ServerTrace()
    {
        const char* dir = std::getenv("ZRL_LOG_DIR");
        std::ifstream in(std::filesystem::path(dir != nullptr ? dir : "") / "vessora.xml");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The process serving the endpoint, from its socket's peer credentials.
    pid_t ServerPid() const
    {
        const std::string path = zrl::rpc::EndpointPath(endpoints_.string(), kServerDA);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        pid_t pid = 0;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            ucred cred{};
            socklen_t length = sizeof cred;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0)
                pid = cred.pid;
        }
        ::close(fd);
        return pid;
    }

    zrl::test::ScopedRegistryRoot registry_;
    std::filesystem::path endpoints_;
    zrl::test::ConfigurationDatabase db_;
    cfgtest::ScriptedPrompts prompts_;
    CTarnwickDoc doc_;
};

TEST_F(MonitorServerTest, ShowsChangingGoodValuesGoesBadWhenTheServerDiesAndRecoversWhenItIsBack)
{
    ASSERT_TRUE(doc_.ConnectMonitor()) << prompts_.All();
    CTagLevel* device = monitortest::FindDevice(doc_, "Device");
    ASSERT_NE(device, nullptr);
    COPCMonitorView view(&doc_);
    view.show();
    ASSERT_TRUE(doc_.SelectObject(device->GetObjectId()));
    view.OnUpdate(nullptr, UpdateHint::All, 0, nullptr); // as the main window does when it shows the pane
    ASSERT_EQ(view.RowCount(), 2);
    const DWORD ramp = monitortest::FindItem(doc_, device, "Ramp")->GetObjectId();
    const DWORD manual = monitortest::FindItem(doc_, device, "Manual")->GetObjectId();
    EXPECT_EQ(view.CellText(ramp, COPCMonitorView::kColItemID), "Device.Ramp");
    EXPECT_EQ(doc_.GetMonitorItemID(device), ""); // a level has none
    // Resolving the rows made the server fail no browse call (failures are what its trace
    // keeps), while a path the server does not have is a failure it traces.
    const std::string serverLog = ServerTrace();
    EXPECT_EQ(serverLog.find("ChangeBrowsePosition"), std::string::npos) << serverLog;
    CString unknown;
    EXPECT_FALSE(doc_.GetMonitorConnection()->GetItemIDFromPath({"NoSuchDevice", "Ramp"}, unknown));
    EXPECT_NE(ServerTrace().find("ChangeBrowsePosition"), std::string::npos);

    auto cell = [&](DWORD row, int column) { return view.CellText(row, column); };
    ASSERT_TRUE(QTest::qWaitFor([&] { return cell(manual, COPCMonitorView::kColQuality) == "Good"; }, 20000))
        << cell(manual, COPCMonitorView::kColQuality).toStdString();
    EXPECT_TRUE(cell(manual, COPCMonitorView::kColValue).startsWith("42 ("));
    EXPECT_EQ(view.StatusText(), "");
    // The ramp moves.
    ASSERT_TRUE(QTest::qWaitFor([&] { return cell(ramp, COPCMonitorView::kColQuality) == "Good"; }, 20000));
    const QString first = cell(ramp, COPCMonitorView::kColValue);
    ASSERT_TRUE(QTest::qWaitFor([&] { return cell(ramp, COPCMonitorView::kColValue) != first; }, 20000))
        << first.toStdString();

    const pid_t server = ServerPid();
    ASSERT_GT(server, 0);
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return cell(ramp, COPCMonitorView::kColQuality) == "Bad" &&
                   cell(ramp, COPCMonitorView::kColSubquality) == "Not Connected";
        },
        20000))
        << cell(ramp, COPCMonitorView::kColQuality).toStdString();
    EXPECT_EQ(cell(ramp, COPCMonitorView::kColValue), "???");
    EXPECT_EQ(view.StatusText().toStdString(), LoadMessage(50299));

    // The connection starts a new server by itself and the values come back.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return cell(ramp, COPCMonitorView::kColQuality) == "Good" &&
                   cell(manual, COPCMonitorView::kColQuality) == "Good";
        },
        30000))
        << cell(ramp, COPCMonitorView::kColQuality).toStdString();
    EXPECT_EQ(view.StatusText(), "");
    const pid_t again = ServerPid();
    EXPECT_GT(again, 0);
    EXPECT_NE(again, server);

    // A renamed row is resolved again: the running server does not know the new name.
    CTagItem* row = monitortest::FindItem(doc_, device, "Manual");
    ASSERT_TRUE(doc_.BeginEditItem(row));
    doc_.SetItemValueByName(row, "Name", COleVariant(std::string_view("Renamed")));
    ASSERT_TRUE(doc_.SaveItem(row, nullptr, FALSE)) << doc_.GetLastErrorText();
    EXPECT_EQ(cell(manual, COPCMonitorView::kColItemID), "Renamed (not available)");
    EXPECT_EQ(cell(manual, COPCMonitorView::kColValue), "NA");
}

} // namespace
