// The other process of the cross-process tests.
//   rpc_test_peer server [refuse] [quick-heartbeat] [linger] [detach] [-Embedding]
//       serves the test class until its last object is released (and its class object is
//       withdrawn); "refuse" turns every caller away; "quick-heartbeat" cuts off a client that has
//       not answered a ping for 0.5 s; "linger" prints "stopping" once the last object went and
//       withdraws its class object only when SIGUSR1 comes, so that the test can call a server
//       on its way out; "detach" serves in a process of its own and ends the started one once it
//       serves (exit status 0), as a service manager's start command does. Prints "released"
//       when an object goes.
//   rpc_test_peer staged MARKER [-Embedding]
//       a server of two classes that publishes them apart: the echo class, then, when SIGUSR2
//       comes, the test class (printing "half" and "ready"), serving until its last object goes.
//       When another server holds the echo class it writes its process id to MARKER and ends with
//       status 3, as a second server of one registry does.
//   rpc_test_peer echo [-Embedding]
//       serves echo objects of every marshalled interface until the last one is released.
//   rpc_test_peer client
//       activates the test class, prints "holding" and waits to be killed.
//   rpc_test_peer subscriber {DA-CLSID} ITEM [{AE-CLSID} [events]]
//       a client of a data-access server: an active group (100 ms) and an inactive one with ITEM,
//       and an event subscription of the alarms-and-events class when given (its sink prints
//       "event" at each call with events when "events" follows); prints "holding", then advises
//       a sink to the active group that prints "update" at each data change, and waits to be
//       killed.
//   rpc_test_peer blocked-subscriber {DA-CLSID} ITEM N
//       as subscriber without events, with N more active groups of ITEM whose one sink prints
//       "update" at its first data change and then never returns.
//   rpc_test_peer diagnostics {CLSID}
//       activates the class for IOPCServerDiagnostics and prints what it reads (the report line,
//       then "guards <LockGuardsTaken>", then "reset <ResetStatistics' result>").
#include "platform/com/activation.h"
#include "platform/com/alloc.h"
#include "platform/com/guid.h"
#include "platform/com/module.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_ae.h"
#include "platform/opc/opc_common.h"
#include "platform/opc/opc_da.h"
#include "platform/opc/opc_errors.h"
#include "platform/rpc/rpc.h"
#include "tests/platform/rpc/data_change_sink.h"
#include "tests/platform/rpc/echo_generated.h"
#include "tests/platform/rpc/peer/diagnostics_report.h"
#include "tests/platform/rpc/peer/test_class.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::atomic<int> g_live{0};

// Answers with values the test can check: GetLocaleID gives the number of live objects in this
// process; SetClientName("disconnect") cuts this object off from its clients; IOPCSyncIO keeps
// what Write gets (handle = position) and Read gives it back with a timestamp made from the handle.
class TestObject : public zrl::ComObjectRoot, public IOPCCommon, public IOPCSyncIO
{
public:
    ZRL_BEGIN_INTERFACE_MAP(TestObject)
    ZRL_INTERFACE_ENTRY(IOPCCommon)
    ZRL_INTERFACE_ENTRY(IOPCSyncIO)
    ZRL_END_INTERFACE_MAP()

    HRESULT Write(DWORD count, OPCHANDLE*, VARIANT* values, HRESULT** errors) noexcept override
    {
        auto* out = static_cast<HRESULT*>(CoTaskMemAlloc(count * sizeof(HRESULT)));
        for (DWORD i = 0; i < count; ++i) {
            VARIANT copy;
            VariantInit(&copy);
            out[i] = VariantCopy(&copy, &values[i]);
            m_values.push_back(copy);
        }
        *errors = out;
        return S_OK;
    }
    HRESULT Read(OPCDATASOURCE, DWORD count, OPCHANDLE* handles, OPCITEMSTATE** states,
                 HRESULT** errors) noexcept override
    {
        auto* out = static_cast<OPCITEMSTATE*>(CoTaskMemAlloc(count * sizeof(OPCITEMSTATE)));
        auto* codes = static_cast<HRESULT*>(CoTaskMemAlloc(count * sizeof(HRESULT)));
        HRESULT hr = S_OK;
        for (DWORD i = 0; i < count; ++i) {
            out[i] = OPCITEMSTATE{};
            out[i].hClient = handles[i];
            out[i].ftTimeStamp = FILETIME{0x89ABCDEFu + handles[i], 0x01D9ABCDu};
            out[i].wQuality = 0xC0;
            VariantInit(&out[i].vDataValue);
            codes[i] = handles[i] < m_values.size() ? VariantCopy(&out[i].vDataValue, &m_values[handles[i]])
                                                    : OPC_E_INVALIDHANDLE;
            if (FAILED(codes[i]))
                hr = S_FALSE;
        }
        *states = out;
        *errors = codes;
        return hr;
    }

    HRESULT FinalConstruct()
    {
        ++g_live;
        return S_OK;
    }
    void FinalRelease()
    {
        for (VARIANT& value : m_values)
            VariantClear(&value);
        --g_live;
        std::fputs("released\n", stdout);
        std::fflush(stdout);
    }

    HRESULT SetLocaleID(LCID lcid) noexcept override { return lcid == 0x409 ? S_OK : E_INVALIDARG; }
    HRESULT GetLocaleID(LCID* lcid) noexcept override
    {
        if (lcid == nullptr)
            return E_INVALIDARG;
        *lcid = static_cast<LCID>(g_live.load());
        return S_OK;
    }
    HRESULT QueryAvailableLocaleIDs(DWORD* count, LCID** lcids) noexcept override
    {
        auto* out = static_cast<LCID*>(CoTaskMemAlloc(3 * sizeof(LCID)));
        if (out == nullptr)
            return E_OUTOFMEMORY;
        out[0] = 0x409;
        out[1] = 0x407;
        out[2] = 0xFFFFFFFF;
        *count = 3;
        *lcids = out;
        return S_OK;
    }
    HRESULT GetErrorString(HRESULT error, LPWSTR* text) noexcept override
    {
        if (error == E_FAIL) {
            *text = nullptr; // a null string, not an empty one
            return S_FALSE;
        }
        static const char16_t value[] = u"a\xD800z\U0001F600"; // a lone surrogate and a pair
        const size_t units = sizeof value / sizeof value[0];
        *text = static_cast<LPWSTR>(CoTaskMemAlloc(units * sizeof(char16_t)));
        std::memcpy(*text, value, units * sizeof(char16_t));
        return S_OK;
    }
    HRESULT SetClientName(LPCWSTR name) noexcept override
    {
        if (name == nullptr)
            return E_POINTER;
        if (std::u16string_view(name) == u"disconnect")
            return CoDisconnectObject(GetUnknown(), 0);
        return std::u16string_view(name).empty() ? S_FALSE : S_OK;
    }

private:
    std::vector<VARIANT> m_values;
};

std::mutex g_mutex;
std::condition_variable g_done;
bool g_finished = false;

HRESULT CreateEchoInstance(IUnknown* outer, REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if (outer != nullptr)
        return CLASS_E_NOAGGREGATION;
    return zrl::test::echo::CreateEcho(iid, 0, object);
}

// The module's last unlock (its last object released) ends the serving.
void NoteLastRelease()
{
    zrl::GetModule().SetLastUnlockHook([] {
        std::lock_guard lock(g_mutex);
        g_finished = true;
        g_done.notify_all();
    });
}

void WaitForLastRelease()
{
    std::unique_lock lock(g_mutex);
    g_done.wait(lock, [] { return g_finished; });
}

std::mutex g_printLock;

void PrintLine(const char* line)
{
    std::lock_guard lock(g_printLock);
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int ServeStaged(const char* marker)
{
    zrl::rpc::Install();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    NoteLastRelease();
    zrl::ComPtr<IClassFactory> echoes;
    zrl::ComPtr<IClassFactory> tests;
    if (FAILED(zrl::CreateClassFactory(&CreateEchoInstance, IID_IClassFactory, echoes.ReleaseAndGetVoidAddress())) ||
        FAILED(zrl::CreateClassFactory(&zrl::CreateComInstance<TestObject>, IID_IClassFactory,
                                       tests.ReleaseAndGetVoidAddress())))
        return 1;
    DWORD echoCookie = 0;
    const HRESULT hr = CoRegisterClassObject(zrl::test::kEchoClsid, echoes.Get(), CLSCTX_LOCAL_SERVER,
                                             REGCLS_MULTIPLEUSE, &echoCookie);
    if (hr == CO_E_OBJISREG) {
        // Whole or not at all: the test reads it as soon as the name appears.
        const std::string part = std::string(marker) + ".part";
        if (std::FILE* file = std::fopen(part.c_str(), "w")) {
            std::fprintf(file, "%d\n", static_cast<int>(::getpid()));
            std::fclose(file);
            std::rename(part.c_str(), marker);
        }
        return 3;
    }
    if (hr != S_OK)
        return 1;
    PrintLine("half");
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, SIGUSR2);
    int signal = 0;
    sigwait(&wake, &signal);
    DWORD testCookie = 0;
    if (CoRegisterClassObject(zrl::test::kTestClsid, tests.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                              &testCookie) != S_OK)
        return 1;
    PrintLine("ready");
    WaitForLastRelease();
    CoRevokeClassObject(testCookie);
    CoRevokeClassObject(echoCookie);
    CoUninitialize();
    return 0;
}

int Serve(bool refuse, bool quickHeartbeat, bool linger, bool echoes)
{
    zrl::rpc::Install();
    if (quickHeartbeat) {
        zrl::rpc::Settings settings = zrl::rpc::GetSettings();
        settings.heartbeatInterval = std::chrono::milliseconds(200);
        settings.heartbeatTimeout = std::chrono::milliseconds(500);
        zrl::rpc::SetSettings(settings);
    }
    if (refuse)
        zrl::rpc::SetAccessCheck([](const zrl::rpc::PeerCredentials&) { return false; });
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    NoteLastRelease();
    zrl::ComPtr<IClassFactory> factory;
    if (FAILED(zrl::CreateClassFactory(echoes ? &CreateEchoInstance : &zrl::CreateComInstance<TestObject>,
                                       IID_IClassFactory, factory.ReleaseAndGetVoidAddress())))
        return 1;
    DWORD cookie = 0;
    if (CoRegisterClassObject(echoes ? zrl::test::kEchoClsid : zrl::test::kTestClsid, factory.Get(),
                              CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie) != S_OK)
        return 1;
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    WaitForLastRelease();
    if (linger) {
        std::fputs("stopping\n", stdout);
        std::fflush(stdout);
        sigset_t wake;
        sigemptyset(&wake);
        sigaddset(&wake, SIGUSR1);
        int signal = 0;
        sigwait(&wake, &signal);
    }
    CoRevokeClassObject(cookie);
    CoUninitialize();
    return 0;
}

int Hold()
{
    zrl::rpc::Install();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IOPCCommon* common = nullptr;
    const HRESULT hr = CoCreateInstance(zrl::test::kTestClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCCommon,
                                        reinterpret_cast<void**>(&common));
    if (FAILED(hr)) {
        std::printf("failed %08X\n", static_cast<unsigned>(hr));
        return 1;
    }
    std::fputs("holding\n", stdout);
    std::fflush(stdout);
    ::pause(); // until killed
    return 0;
}

std::u16string Widen(const char* text)
{
    std::u16string wide;
    for (const char* p = text; *p != 0; ++p)
        wide.push_back(static_cast<char16_t>(*p));
    return wide;
}

class PrintingSink : public zrl::ComObjectRoot, public zrl::test::DataChangeSink
{
public:
    ZRL_BEGIN_INTERFACE_MAP(PrintingSink)
    ZRL_INTERFACE_ENTRY(IOPCDataCallback)
    ZRL_END_INTERFACE_MAP()

    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                         HRESULT*) noexcept override
    {
        PrintLine("update");
        return S_OK;
    }
};

// Prints "update" at its first data change; every call then waits until the process is killed.
class BlockedSink : public zrl::ComObjectRoot, public zrl::test::DataChangeSink
{
public:
    ZRL_BEGIN_INTERFACE_MAP(BlockedSink)
    ZRL_INTERFACE_ENTRY(IOPCDataCallback)
    ZRL_END_INTERFACE_MAP()

    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                         HRESULT*) noexcept override
    {
        if (!m_printed.exchange(true))
            PrintLine("update");
        std::unique_lock lock(m_mutex);
        m_never.wait(lock, [] { return false; });
        return S_OK;
    }

private:
    std::atomic<bool> m_printed{false};
    std::mutex m_mutex;
    std::condition_variable m_never;
};

// Prints "event" at each call that brings events, when asked to.
class EventSink : public zrl::ComObjectRoot, public IOPCEventSink
{
public:
    ZRL_BEGIN_INTERFACE_MAP(EventSink)
    ZRL_INTERFACE_ENTRY(IOPCEventSink)
    ZRL_END_INTERFACE_MAP()

    HRESULT OnEvent(OPCHANDLE, BOOL, BOOL, DWORD count, ONEVENTSTRUCT*) noexcept override
    {
        if (print && count != 0)
            PrintLine("event");
        return S_OK;
    }

    bool print = false;
};

// A sink to a connection point of a remote object; the reference lives until the process dies.
HRESULT AdviseTo(IUnknown* source, REFIID iid, IUnknown* sink)
{
    zrl::ComPtr<IConnectionPointContainer> container;
    HRESULT hr = source->QueryInterface(IID_IConnectionPointContainer, container.ReleaseAndGetVoidAddress());
    zrl::ComPtr<IConnectionPoint> point;
    if (SUCCEEDED(hr))
        hr = container->FindConnectionPoint(iid, &point);
    DWORD cookie = 0;
    return SUCCEEDED(hr) ? point->Advise(sink, &cookie) : hr;
}

int Subscribe(const char* daText, const char* item, const char* aeText, bool printEvents, unsigned blockedGroups)
{
    zrl::rpc::Install();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CLSID da{}, ae{};
    if (FAILED(CLSIDFromString(Widen(daText).c_str(), &da)) ||
        (aeText != nullptr && FAILED(CLSIDFromString(Widen(aeText).c_str(), &ae))))
        return 2;
    const auto fail = [](const char* step, HRESULT hr) {
        std::printf("failed %s %08X\n", step, static_cast<unsigned>(hr));
        std::fflush(stdout);
        return 1;
    };
    // Held until the process is killed: what the server must free.
    auto* server = static_cast<IOPCServer*>(nullptr);
    HRESULT hr = CoCreateInstance(da, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer, reinterpret_cast<void**>(&server));
    if (FAILED(hr))
        return fail("activation", hr);
    const std::u16string itemId = Widen(item);
    IOPCItemMgt* groups[2] = {};
    for (int i = 0; i < 2; ++i) {
        OPCHANDLE handle = 0;
        DWORD revised = 0;
        hr = server->AddGroup(i == 0 ? u"active" : u"idle", i == 0 ? TRUE : FALSE, 100, static_cast<OPCHANDLE>(i + 1),
                              nullptr, nullptr, 0x409, &handle, &revised, IID_IOPCItemMgt,
                              reinterpret_cast<IUnknown**>(&groups[i]));
        if (FAILED(hr))
            return fail("AddGroup", hr);
        OPCITEMDEF def{};
        def.szAccessPath = const_cast<LPWSTR>(u"");
        def.szItemID = const_cast<LPWSTR>(itemId.c_str());
        def.bActive = TRUE;
        def.hClient = 1;
        OPCITEMRESULT* results = nullptr;
        HRESULT* errors = nullptr;
        hr = groups[i]->AddItems(1, &def, &results, &errors);
        if (hr != S_OK)
            return fail("AddItems", hr);
        CoTaskMemFree(results[0].pBlob);
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
    }
    if (aeText != nullptr) {
        IOPCEventServer* events = nullptr;
        hr = CoCreateInstance(ae, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCEventServer, reinterpret_cast<void**>(&events));
        if (FAILED(hr))
            return fail("activation", hr);
        IUnknown* subscription = nullptr;
        DWORD revisedTime = 0, revisedSize = 0;
        hr = events->CreateEventSubscription(TRUE, 1000, 100, 1, IID_IOPCEventSubscriptionMgt, &subscription,
                                             &revisedTime, &revisedSize);
        if (FAILED(hr))
            return fail("CreateEventSubscription", hr);
        zrl::ComPtr<zrl::ComObject<EventSink>> eventSink;
        hr = zrl::CreateObject(eventSink);
        if (SUCCEEDED(hr))
            eventSink->print = printEvents;
        if (SUCCEEDED(hr))
            hr = AdviseTo(subscription, IID_IOPCEventSink, eventSink->GetUnknown());
        if (FAILED(hr))
            return fail("event sink", hr);
    }
    PrintLine("holding");
    zrl::ComPtr<zrl::ComObject<BlockedSink>> blockedSink;
    if (blockedGroups != 0 && FAILED(hr = zrl::CreateObject(blockedSink)))
        return fail("blocked sink", hr);
    for (unsigned i = 0; i < blockedGroups; ++i) {
        IOPCItemMgt* group = nullptr; // held until the process is killed
        OPCHANDLE handle = 0;
        DWORD revised = 0;
        hr = server->AddGroup(u"", TRUE, 100, 10 + i, nullptr, nullptr, 0x409, &handle, &revised, IID_IOPCItemMgt,
                              reinterpret_cast<IUnknown**>(&group));
        if (FAILED(hr))
            return fail("AddGroup", hr);
        OPCITEMDEF def{};
        def.szAccessPath = const_cast<LPWSTR>(u"");
        def.szItemID = const_cast<LPWSTR>(itemId.c_str());
        def.bActive = TRUE;
        OPCITEMRESULT* results = nullptr;
        HRESULT* errors = nullptr;
        hr = group->AddItems(1, &def, &results, &errors);
        if (hr != S_OK)
            return fail("AddItems", hr);
        CoTaskMemFree(results[0].pBlob);
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
        hr = AdviseTo(group, IID_IOPCDataCallback, blockedSink->GetUnknown());
        if (FAILED(hr))
            return fail("blocked sink", hr);
    }
    zrl::ComPtr<zrl::ComObject<PrintingSink>> sink;
    hr = zrl::CreateObject(sink);
    if (SUCCEEDED(hr))
        hr = AdviseTo(groups[0], IID_IOPCDataCallback, sink->GetUnknown());
    if (FAILED(hr))
        return fail("data sink", hr);
    ::pause(); // until killed
    return 0;
}

int ReadDiagnostics(const char* clsidText)
{
    zrl::rpc::Install();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CLSID clsid{};
    if (FAILED(CLSIDFromString(Widen(clsidText).c_str(), &clsid)))
        return 2;
    int status = 0;
    {
        zrl::ComPtr<IOPCServerDiagnostics> diagnostics;
        const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IOPCServerDiagnostics::kIID,
                                            diagnostics.ReleaseAndGetVoidAddress());
        if (FAILED(hr)) {
            std::printf("failed %08X\n", static_cast<unsigned>(hr));
            status = 1;
        } else {
            std::printf("%s\n", zrl::test::DiagnosticsReport(diagnostics.Get()).c_str());
            LONG guards = -1;
            diagnostics->get_LockGuardsTaken(&guards);
            std::printf("guards %ld\n", static_cast<long>(guards));
            std::printf("reset %08X\n", static_cast<unsigned>(diagnostics->ResetStatistics()));
        }
    }
    std::fflush(stdout);
    CoUninitialize();
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    bool refuse = false, quickHeartbeat = false, linger = false, detach = false;
    for (int i = 2; i < argc; ++i) {
        refuse = refuse || std::strcmp(argv[i], "refuse") == 0;
        quickHeartbeat = quickHeartbeat || std::strcmp(argv[i], "quick-heartbeat") == 0;
        linger = linger || std::strcmp(argv[i], "linger") == 0;
        detach = detach || std::strcmp(argv[i], "detach") == 0;
    }
    if (detach && mode == "server") {
        // Before any thread starts. The server's "ready" line, through a pipe, ends the starter.
        int ready[2];
        if (::pipe(ready) != 0)
            return 1;
        const pid_t server = ::fork();
        if (server < 0)
            return 1;
        if (server > 0) {
            ::close(ready[1]);
            char line[16]{};
            const ssize_t got = ::read(ready[0], line, sizeof line - 1);
            return got > 0 && std::strcmp(line, "ready\n") == 0 ? 0 : 1;
        }
        ::setsid();
        ::close(ready[0]);
        ::dup2(ready[1], STDOUT_FILENO); // later lines find no reader: SIGPIPE is ignored
        ::close(ready[1]);
    }
    if (linger) {
        // Blocked before any thread starts, so that only sigwait takes it.
        sigset_t wake;
        sigemptyset(&wake);
        sigaddset(&wake, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &wake, nullptr);
    }
    if (mode == "staged" && argc > 2) {
        // Blocked before any thread starts, so that only sigwait takes it.
        sigset_t wake;
        sigemptyset(&wake);
        sigaddset(&wake, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &wake, nullptr);
        return ServeStaged(argv[2]);
    }
    if (mode == "server")
        return Serve(refuse, quickHeartbeat, linger, false);
    if (mode == "echo")
        return Serve(false, false, false, true);
    if (mode == "client")
        return Hold();
    if (mode == "subscriber" && argc > 3)
        return Subscribe(argv[2], argv[3], argc > 4 ? argv[4] : nullptr,
                         argc > 5 && std::strcmp(argv[5], "events") == 0, 0);
    if (mode == "blocked-subscriber" && argc > 4)
        return Subscribe(argv[2], argv[3], nullptr, false, static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
    if (mode == "diagnostics" && argc > 2)
        return ReadDiagnostics(argv[2]);
    std::fputs("usage: rpc_test_peer server [refuse] [quick-heartbeat] | staged MARKER | echo | client | subscriber | "
               "diagnostics {CLSID}\n",
               stderr);
    return 2;
}
