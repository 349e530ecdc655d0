// A plant on one PostgreSQL database: two server programs, each with a registry of its own, load the
// configuration through a data-link file, two configurator documents edit it, and an OPC client in
// this process reads from both servers. The database server is then stopped and started under them.
#include "configurator/sensor/doc/TarnwickDoc.h"
#include "platform/com/activation.h"
#include "platform/com/variant.h"
#include "platform/db/provider.h"
#include "platform/db/provider_names.h"
#include "platform/opc/opc_da.h"
#include "platform/opc/opc_quality.h"
#include "platform/rpc/rpc.h"
#include "tests/configurator/data/data_fixture.h"
#include "tests/platform/registry/registry_fixture.h"
#include "tests/support/postgres_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// POSIX leaves this declaration to the program. It has to stand outside the unnamed namespace,
// where it would declare a different variable.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both server programs are activated by this one class ID. Which of them a client reaches depends
// only on the endpoint directory set during Client::Connect.
constexpr CLSID kServerDA{0xC628E37B, 0x5FF0, 0x4B45, {0x94, 0xB0, 0x61, 0x1D, 0x76, 0x01, 0x00, 0xAC}};
constexpr auto kDeadline = 60s;
constexpr int kDataItem = 203;

// Two devices, one per machine; the items simulate a manual value so that they have one without a
// sensor on the wire. The series name the next ID and Sequence to issue, as the configurator keeps them.
const char* const kPlant = R"sql(
INSERT INTO Devices (ID, ParentID, Name, Sequence, IPAddress, TCPPort, Address, Type)
    VALUES (10, 1, 'DevA', 1, '127.0.0.1', 9, 1, 1);
INSERT INTO Devices (ID, ParentID, Name, Sequence, IPAddress, TCPPort, Address, Type)
    VALUES (11, 1, 'DevB', 2, '127.0.0.1', 9, 2, 1);
INSERT INTO DataItems1 (ID, ParentID, Name, Sequence, LocationType, ModbusType, Simulate, SimulationType, ManualValue)
    VALUES (41, 10, 'Level', 1, 4, 3, -1, 1, '42');
INSERT INTO DataItems1 (ID, ParentID, Name, Sequence, LocationType, ModbusType, Simulate, SimulationType, ManualValue)
    VALUES (51, 11, 'Flow', 2, 4, 3, -1, 1, '17');
INSERT INTO DataItems1 (ID, ParentID, Name, Sequence, LocationType, ModbusType, Simulate, SimulationType, ManualValue)
    VALUES (42, 10, 'Speed', 3, 4, 3, -1, 1, '8');
INSERT INTO IDSequences (SeqName, ID) VALUES ('Devices', 12), ('$Devices', 3), ('DataItems1', 52), ('$DataItems1', 4);
)sql";

// Checks `done` until it holds or the deadline passes, at a pace well below the servers' check rate.
bool Eventually(const std::function<bool()>& done, std::chrono::steady_clock::duration limit = kDeadline)
{
    // The steady clock is used so that a change of the system time cannot shorten or stretch the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The condition is tested before the deadline, so it runs at least once even with a limit
        // of zero. A call to it is not interrupted, so a slow one can go past the limit. The poll
        // without descriptors is a 50 ms sleep.
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        ::poll(nullptr, 0, 50);
    }
}

std::string Narrow(const OLECHAR* text)
{
    // Each character is cut to one byte, which is right for the ASCII names and numbers used here.
    // A null pointer gives an empty string.
    std::string out;
    for (; text != nullptr && *text != 0; ++text)
        out.push_back(static_cast<char>(*text));
    return out;
}

// One server program with its own registry, endpoints and log.
class ServerProgram
{
public:
    // The constructor only prepares the directories, the registry file and the environment; no
    // process runs until Start. m_root is set before the body because Endpoints() and LogDir()
    // build on it.
    ServerProgram(const fs::path& root, const fs::path& dataLink) : m_root(root)
    {
        fs::create_directories(root / "machine");
        fs::create_directories(Endpoints());
        fs::create_directories(LogDir());
        // The registry file must be complete before the program first runs. It sets the update
        // rate to hexadecimal c8, which is 200, and points the server to the data-link file that
        // the documents open too.
        std::ofstream(root / "machine" / "machine.reg")
            << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\ZRL\\ZRL OPC Server]\n"
            << "\"ConfigurationUpdateRate\"=dword:000000c8\n\n"
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ZRL\\ZRL OPC Server\\Configuration]\n"
            << "\"DataLinkName\"=\"" << dataLink.string() << "\"\n";
        // The three variables of this instance go in first, and inherited ones of the same name
        // are left out below. With a name present twice, it would be open which value the program
        // sees.
        m_environment = {"ZRL_REGISTRY_ROOT=" + root.string(), "ZRL_RPC_DIR=" + Endpoints().string(),
                         "ZRL_LOG_DIR=" + LogDir().string()};
        for (char** variable = environ; *variable != nullptr; ++variable) {
            const std::string text = *variable;
            // rfind with position 0 can only match at the start, so this is a prefix test that
            // does not search the whole string.
            if (text.rfind("ZRL_REGISTRY_ROOT=", 0) != 0 && text.rfind("ZRL_RPC_DIR=", 0) != 0 &&
                text.rfind("ZRL_LOG_DIR=", 0) != 0)
                m_environment.push_back(text);
        }
    }
    ~ServerProgram()
    {
        // The process is killed and then reaped, so no zombie is left. Until waitpid collects it,
        // its process ID cannot be given to another process, so the signal cannot hit a stranger
        // even if the server has already ended.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (m_stdout >= 0)
            ::close(m_stdout);
    }
    // A copy would kill the same process and close the same descriptor a second time.
    ServerProgram(const ServerProgram&) = delete;
    ServerProgram& operator=(const ServerProgram&) = delete;

    fs::path Endpoints() const { return m_root / "rpc"; }
    fs::path LogDir() const { return m_root / "log"; }

    // Registers the program in its registry, starts it and waits until it serves.
    bool Start(std::string& error)
    {
        // Registration runs as a separate process that must have ended before the server starts.
        // It is spawned without a pipe, so m_stdout stays unset.
        const pid_t registration = Spawn({ZRL_VESSORA_PATH, "-RegServer"}, false);
        int status = 0;
        // The order of the tests matters: after a failed spawn the ID is -1, and waitpid(-1) would
        // wait for any child, such as a server already running. WEXITSTATUS has a meaning only
        // once WIFEXITED holds.
        if (registration <= 0 || ::waitpid(registration, &status, 0) != registration || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            error = "registration failed: " + std::to_string(status);
            return false;
        }
        // The ID goes into the member at once, so the destructor ends the process also when the
        // wait below fails.
        m_pid = Spawn({ZRL_VESSORA_PATH}, true);
        if (m_pid <= 0) {
            error = "cannot start the server";
            return false;
        }
        // The output is collected over all reads because the awaited text can arrive split between
        // two of them.
        std::string seen;
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (seen.find("Service started") == std::string::npos) {
            // The remaining time is worked out anew in each round, so a server that keeps printing
            // other lines cannot extend the deadline.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd fd{m_stdout, POLLIN, 0};
            // The check for no time left comes first because poll takes a negative timeout as
            // waiting without end. A result of 0 is a timeout and -1 an error; both end the start.
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) != 1) {
                error = "the server did not start: " + seen;
                return false;
            }
            char buffer[512];
            const ssize_t n = ::read(m_stdout, buffer, sizeof buffer);
            // Zero bytes mean the end of the pipe: no process holds its write end any more. This
            // works because Spawn closes the copy of this process.
            if (n <= 0) {
                error = "the server ended: " + seen;
                return false;
            }
            seen.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    // Everything the server traced so far.
    std::string Log() const
    {
        std::string text;
        // The files are read from the beginning on each call, in whatever order the directory
        // lists them, so callers can search for a text but not rely on the order between files.
        for (const auto& entry : fs::directory_iterator(LogDir())) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream content;
            content << in.rdbuf();
            text += content.str();
        }
        return text;
    }

private:
    // Returns the process ID, or -1 on failure. With pipeOut the read end of the child's standard
    // output is kept in m_stdout, so that form is meant for one call per object.
    pid_t Spawn(const std::vector<std::string>& args, bool pipeOut)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int out[2] = {-1, -1};
        if (pipeOut) {
            // Close-on-exec keeps both ends out of programs spawned later. The duplicate made on
            // standard output does not carry the flag, so the child itself keeps its output.
            if (::pipe2(out, O_CLOEXEC) != 0)
                return -1;
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        }
        // Appending keeps what the registration run wrote when the server run opens the same file.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (m_root / "stderr.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        std::vector<char*> argv;
        // The array borrows the strings of args, which outlive the spawn. posix_spawn wants
        // pointers to non-const characters, hence the cast, and a null pointer at the end of both
        // arrays.
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& variable : m_environment)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        pid_t pid = 0;
        // posix_spawn returns an error number directly instead of setting errno, so anything but 0
        // is a failure. It does not search PATH, so argv[0] has to name the file itself.
        if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The write end is closed here in this process; otherwise Start would never see the end of
        // the pipe when the server dies. The read end is kept even after a failed spawn, and the
        // destructor closes it.
        if (pipeOut) {
            ::close(out[1]);
            m_stdout = out[0];
        }
        return pid;
    }

    fs::path m_root;
    std::vector<std::string> m_environment;
    pid_t m_pid = -1;
    int m_stdout = -1;
};

// The value and quality count only when hr is a success code. The start values make a reading that
// was never completed look failed.
struct Reading
{
    HRESULT hr = E_FAIL;
    std::string value;
    WORD quality = 0;
};

// An OPC client of one server: a group to which items are added by name and read from the device.
class Client
{
public:
    // The endpoint directory is where activation looks; this process publishes nothing.
    HRESULT Connect(const fs::path& endpoints)
    {
        ::setenv("ZRL_RPC_DIR", endpoints.c_str(), 1);
        MULTI_QI wanted{&IID_IOPCServer, nullptr, S_OK};
        // The environment belongs to the whole process, so the directory is set just around this
        // call and removed before the result is looked at, on failure too. Calls of Connect must
        // not overlap, or one client could end up at the server of the other.
        HRESULT hr = CoCreateInstanceEx(kServerDA, nullptr, CLSCTX_LOCAL_SERVER, nullptr, 1, &wanted);
        ::unsetenv("ZRL_RPC_DIR");
        if (FAILED(hr))
            return hr;
        // Attach takes over the reference that activation handed out; adding another would keep
        // the server object alive for good.
        m_server.Attach(static_cast<IOPCServer*>(wanted.pItf));
        OPCHANDLE group = 0;
        DWORD rate = 0;
        hr = m_server->AddGroup(u"plant", TRUE, 100, 0, nullptr, nullptr, 0x409, &group, &rate, IID_IOPCItemMgt,
                                reinterpret_cast<IUnknown**>(m_items.ReleaseAndGetVoidAddress()));
        if (FAILED(hr))
            return hr;
        // The read interface is asked of the group that AddGroup returned, so m_io reads the items
        // added through m_items.
        return m_items->QueryInterface(IID_IOPCSyncIO, m_io.ReleaseAndGetVoidAddress());
    }

    // Adds the item (once per name) and reads it from the device.
    Reading Read(const std::u16string& id)
    {
        Reading reading;
        auto found = m_handles.find(id);
        if (found == m_handles.end()) {
            // The OPC structure takes a pointer to non-const characters, so it gets a local copy
            // of the name.
            std::u16string name = id;
            OPCITEMDEF def{};
            def.szAccessPath = const_cast<LPWSTR>(u"");
            def.szItemID = name.data();
            def.bActive = TRUE;
            OPCITEMRESULT* results = nullptr;
            HRESULT* errors = nullptr;
            // There are two levels of result. AddItems returns S_FALSE, a success code, when the
            // item is rejected, and the reason is in errors[0]. Both have to be checked.
            reading.hr = m_items->AddItems(1, &def, &results, &errors);
            if (FAILED(reading.hr))
                return reading;
            reading.hr = errors[0];
            // The handle is copied before the arrays are freed. They belong to the client under
            // COM rules, and the blob goes first because its pointer sits inside the results
            // array.
            const OPCHANDLE handle = results[0].hServer;
            CoTaskMemFree(results[0].pBlob);
            CoTaskMemFree(results);
            CoTaskMemFree(errors);
            // A rejected item is not remembered, so the next call asks the server again. Waiting
            // for a new item through Knows depends on this.
            if (FAILED(reading.hr))
                return reading;
            found = m_handles.emplace(id, handle).first;
        }
        OPCITEMSTATE* states = nullptr;
        HRESULT* errors = nullptr;
        OPCHANDLE handle = found->second;
        reading.hr = m_io->Read(OPC_DS_DEVICE, 1, &handle, &states, &errors);
        if (FAILED(reading.hr))
            return reading;
        reading.hr = errors[0];
        if (SUCCEEDED(errors[0])) {
            // The value is turned into text so that the tests can compare different types in one
            // way: the number 42 becomes "42". If the conversion fails, the value stays empty
            // while hr still reports success.
            VARIANT text;
            VariantInit(&text);
            if (SUCCEEDED(VariantChangeType(&text, &states[0].vDataValue, 0, VT_BSTR)))
                reading.value = Narrow(text.bstrVal);
            VariantClear(&text);
            reading.quality = states[0].wQuality;
        }
        // The variant may own a string, so it is cleared before the array that contains it is
        // freed.
        VariantClear(&states[0].vDataValue);
        CoTaskMemFree(states);
        CoTaskMemFree(errors);
        return reading;
    }

    // Whether the server knows the item now; a known item stays added.
    bool Knows(const std::u16string& id)
    {
        // An item added earlier is reported as known without asking the server. The method can
        // therefore tell when an item appears, but not when it disappears.
        if (m_handles.count(id) != 0)
            return true;
        return SUCCEEDED(Read(id).hr);
    }

    // The names below the root as the server's browser lists them (flat).
    std::vector<std::string> Browse()
    {
        std::vector<std::string> names;
        zrl::ComPtr<IOPCBrowseServerAddressSpace> browser;
        if (FAILED(m_server->QueryInterface(IID_IOPCBrowseServerAddressSpace, browser.ReleaseAndGetVoidAddress())))
            return names;
        zrl::ComPtr<IEnumString> list;
        // Anything but S_OK, including the S_FALSE for an empty result, gives an empty list.
        if (browser->BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, list.GetAddressOf()) != S_OK)
            return names;
        LPOLESTR text = nullptr;
        ULONG fetched = 0;
        // Each name is allocated for the caller and freed after it is copied. Next returns S_FALSE
        // when fewer names than asked for are left, which ends the loop.
        while (list->Next(1, &text, &fetched) == S_OK && fetched == 1) {
            names.push_back(Narrow(text));
            CoTaskMemFree(text);
        }
        return names;
    }

private:
    zrl::ComPtr<IOPCServer> m_server;
    zrl::ComPtr<IOPCItemMgt> m_items;
    zrl::ComPtr<IOPCSyncIO> m_io;
    // Server handles by item name. They are valid only for the group of this client, so clients do
    // not share them.
    std::map<std::u16string, OPCHANDLE> m_handles;
};

class PlantTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        zrl::rpc::Install();
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        zrl::rpc::Settings settings;
        // Both limits are a third of kDeadline, so one call without an answer does not use up a
        // whole wait in Eventually.
        settings.callTimeout = 20s;
        settings.activationTimeout = 20s;
        zrl::rpc::SetSettings(settings);
    }

    void SetUp() override
    {
        m_database = std::make_unique<zrl::test::PostgresServer>();
        if (!m_database->Available())
            GTEST_SKIP() << m_database->SkipReason();
        m_database->CreateDatabase("plant");
        // The keys are set before Run, which builds its connection string from them.
        m_keys =
            "host=127.0.0.1;port=" + std::to_string(m_database->Port()) + ";dbname=plant;user=" + m_database->User();
        // The schema comes first because the plant's rows need its tables. A failed assertion in
        // Run returns only from Run, but GoogleTest counts it as a fatal failure and does not run
        // the test body.
        Run(zrl::test::ReadSchemaScript() + kPlant);
        m_link = m_dir / "plant.udl";
        std::ofstream(m_link) << "[oledb]\r\n; Everything after this line is an OLE DB initstring\r\nProvider="
                              << zrl::db::kPostgresProviderName << ";" << m_keys << "\r\n";
    }

    void TearDown() override { ::unsetenv("ZRL_RPC_DIR"); }

    void Run(const std::string& sql)
    {
        // The script runs on a connection of its own that ends with this method, apart from those
        // of the servers and documents.
        CDataSource ds;
        ASSERT_EQ(
            ds.OpenFromInitializationString(std::string("Provider=") + zrl::db::kPostgresProviderName + ";" + m_keys),
            S_OK)
            << ds.GetErrorInfo().Text();
        CSession session;
        ASSERT_EQ(session.Open(ds), S_OK);
        ASSERT_EQ(session.ExecuteScript(sql), S_OK) << session.GetErrorInfo().Text();
    }

    CTagLevel* Device(CTarnwickDoc& doc, const char* name)
    {
        for (CTagLevel* root : doc.GetRootLevel()->m_levels) {
            if (root->GetTable()->m_tableName != "AddressSpaceRoot")
                continue;
            // Children are loaded on demand: those of the root before its devices can be searched,
            // and those of the device found so that Item can see its rows.
            root->LoadChildren();
            for (CTagLevel* device : root->m_levels)
                if (doc.GetItemName(device) == name) {
                    device->LoadChildren();
                    return device;
                }
        }
        return nullptr;
    }

    static CTagItem* Item(CTarnwickDoc& doc, CTagLevel* level, const char* name)
    {
        // Only loaded rows are searched, so the level should come from Device. The result is null
        // when no row has the name.
        for (CTagItem* row : level->m_items)
            if (doc.GetItemName(row) == name)
                return row;
        return nullptr;
    }

    // A new data item of the device that simulates a manual value.
    static bool AddItem(CTarnwickDoc& doc, CTagLevel* device, const char* name, const char* value)
    {
        // The four values are set before the single save, so a server does not pick up the item
        // half filled in. Failure is returned and not asserted, which lets the caller add the
        // error text of its document.
        CTagItem* row = doc.InsertNewItem(device, kDataItem);
        if (row == nullptr)
            return false;
        doc.SetItemValueByName(row, "Name", COleVariant(std::string_view(name)));
        doc.SetItemValueByName(row, "Simulate", COleVariant::Bool(true));
        doc.SetItemValueByName(row, "SimulationType", COleVariant(static_cast<LONG>(1)));
        doc.SetItemValueByName(row, "ManualValue", COleVariant(std::string_view(value)));
        return doc.SaveItem(row, nullptr, FALSE) != FALSE;
    }

    zrl::test::ScopedRegistryRoot m_registry; // this process's own, with no server registered
    std::unique_ptr<zrl::test::PostgresServer> m_database;
    zrl::test::DatabaseScratchDir m_dir;
    std::string m_keys;
    fs::path m_link;
    cfgtest::ScriptedPrompts m_prompts;
};

TEST_F(PlantTest, EditsOfTwoConfiguratorsReachBothServersWhichOutliveARestartOfTheDatabaseServer)
{
    // The servers are declared before the clients, so the clients release their interfaces first,
    // while the server processes are still running.
    ServerProgram serverA(m_dir / "machineA", m_link);
    ServerProgram serverB(m_dir / "machineB", m_link);
    std::string error;
    ASSERT_TRUE(serverA.Start(error)) << error;
    ASSERT_TRUE(serverB.Start(error)) << error;
    Client clientA, clientB;
    ASSERT_EQ(clientA.Connect(serverA.Endpoints()), S_OK);
    ASSERT_EQ(clientB.Connect(serverB.Endpoints()), S_OK);
    Client* const clients[] = {&clientA, &clientB};
    // Items a client added before the edits: they keep their nodes through every reload.
    const std::pair<std::u16string, std::string> kept[] = {{u"DevA.Speed", "8"}, {u"DevB.Flow", "17"}};
    // The mask drops the substatus and limit bits, so any kind of good passes: a local override,
    // 0xD8, masked with 0xC0 gives 0xC0.
    const auto keptReadGood = [&](Client& client) {
        for (const auto& [id, value] : kept) {
            SCOPED_TRACE(Narrow(id.c_str()));
            const Reading reading = client.Read(id);
            EXPECT_EQ(reading.hr, S_OK);
            EXPECT_EQ(reading.value, value);
            EXPECT_EQ(reading.quality & OPC_QUALITY_MASK, OPC_QUALITY_GOOD);
        }
    };
    // Reading DevA.Level here also adds it to both clients under the name it has before the
    // rename.
    for (Client* client : clients) {
        const Reading level = client->Read(u"DevA.Level");
        ASSERT_EQ(level.hr, S_OK);
        EXPECT_EQ(level.value, "42");
        EXPECT_EQ(level.quality & OPC_QUALITY_MASK, OPC_QUALITY_GOOD);
        keptReadGood(*client);
    }

    // The configurator renames an item of server A's device and adds one.
    CTarnwickDoc doc;
    ASSERT_TRUE(doc.OpenDatabase(m_link.string())) << m_prompts.All();
    CTagLevel* devA = Device(doc, "DevA");
    ASSERT_NE(devA, nullptr);
    CTagItem* level = Item(doc, devA, "Level");
    ASSERT_NE(level, nullptr);
    // A stored row has to be opened for editing before its values change; the rows made by
    // InsertNewItem in AddItem go without this step.
    ASSERT_TRUE(doc.BeginEditItem(level));
    doc.SetItemValueByName(level, "Name", COleVariant(std::string_view("Height")));
    ASSERT_TRUE(doc.SaveItem(level, nullptr, FALSE)) << doc.GetLastErrorText();
    ASSERT_TRUE(AddItem(doc, devA, "Added", "5")) << doc.GetLastErrorText();
    // A second configurator on the same database at the same time adds to server B's device.
    CTarnwickDoc other;
    ASSERT_TRUE(other.OpenDatabase(m_link.string())) << m_prompts.All();
    CTagLevel* devB = Device(other, "DevB");
    ASSERT_NE(devB, nullptr);
    ASSERT_TRUE(AddItem(other, devB, "Pump", "3")) << other.GetLastErrorText();
    // The first document adds again after the second one has taken an ID. If it counted on from
    // its own last number instead of the shared series, Valve would get the ID of Pump.
    ASSERT_TRUE(AddItem(doc, devA, "Valve", "4")) << doc.GetLastErrorText();
    const LONG pumpId = other.GetItemID(Item(other, devB, "Pump"));
    EXPECT_NE(pumpId, doc.GetItemID(Item(doc, devA, "Added")));
    EXPECT_NE(pumpId, doc.GetItemID(Item(doc, devA, "Valve")));
    // Each server takes the edits in by incremental reloads, as many as the transactions reach it
    // by: the new and renamed items become known, and the items added before read on unchanged.
    for (Client* client : clients) {
        const std::u16string edited[] = {u"DevA.Height", u"DevA.Added", u"DevB.Pump", u"DevA.Valve"};
        // The check stops at the first unknown item, and items found earlier answer from the
        // client's own map, so a retry asks the server only about what is still missing.
        ASSERT_TRUE(Eventually([&] {
            return std::all_of(std::begin(edited), std::end(edited),
                               [&](const std::u16string& id) { return client->Knows(id); });
        }));
        EXPECT_EQ(client->Read(u"DevB.Pump").value, "3");
        // The renamed item keeps the manual value 42 it had as Level.
        EXPECT_EQ(client->Read(u"DevA.Height").value, "42");
        EXPECT_EQ(client->Read(u"DevA.Added").value, "5");
        EXPECT_EQ(client->Read(u"DevA.Valve").value, "4");
        keptReadGood(*client);
        const std::vector<std::string> names = client->Browse();
        EXPECT_NE(std::find(names.begin(), names.end(), "DevA.Added"), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), "DevA.Height"), names.end());
        // The old name is looked for by browsing because Knows would still say yes: the client
        // holds a handle for it from the first reads.
        EXPECT_EQ(std::find(names.begin(), names.end(), "DevA.Level"), names.end());
    }

    // The database server goes away: each server says so at its next check, and the items it
    // has keep their values and qualities.
    const Reading before = clientA.Read(u"DevA.Height");
    EXPECT_EQ(before.quality & OPC_QUALITY_MASK, OPC_QUALITY_GOOD);
    m_database->Stop();
    // Both servers must have noticed the outage before the reads below; otherwise these could
    // succeed just because no check had run yet.
    for (ServerProgram* server : {&serverA, &serverB})
        ASSERT_TRUE(Eventually([&] {
            return server->Log().find("COPCConfiguration::CheckForUpdate") != std::string::npos;
        })) << server->Log();
    for (Client* client : clients) {
        const Reading height = client->Read(u"DevA.Height");
        EXPECT_EQ(height.hr, S_OK);
        EXPECT_EQ(height.value, before.value);
        EXPECT_EQ(height.quality, before.quality);
        EXPECT_EQ(client->Read(u"DevA.Added").value, "5");
        keptReadGood(*client);
    }

    // Back: the configurator's connection is made again, and its next edit reaches both servers
    // by their next check, again without disturbing the items added before.
    m_database->Start();
    // The document is not opened again: this save is its first use of the database since the
    // restart and has to succeed on the object whose connection was cut.
    ASSERT_TRUE(AddItem(doc, devA, "Later", "9")) << doc.GetLastErrorText() << m_prompts.All();
    for (Client* client : clients) {
        // Later was saved after the restart, so a server can know it only by having reached the
        // database again.
        ASSERT_TRUE(Eventually([&] { return client->Knows(u"DevA.Later"); }));
        EXPECT_EQ(client->Read(u"DevA.Later").value, "9");
        const Reading height = client->Read(u"DevA.Height");
        // On a mismatch the result code is printed in hexadecimal, the usual form for an HRESULT.
        EXPECT_EQ(height.value, "42") << std::hex << height.hr;
        EXPECT_EQ(height.quality & OPC_QUALITY_MASK, OPC_QUALITY_GOOD);
        keptReadGood(*client);
    }
}

} // namespace
