// The other process of the cross-process tests.
//   rpc_test_peer server [refuse] [quick-heartbeat] [linger] [-Embedding]
//       serves the test class until its last object is released (and its class object is
//       withdrawn); "refuse" turns every caller away; "quick-heartbeat" cuts off a client that has
//       not answered a ping for 0.5 s; "linger" prints "stopping" once the last object went and
//       withdraws its class object only when SIGUSR1 comes, so that the test can call a server
//       on its way out. Prints "released" when an object goes.
//   rpc_test_peer echo [-Embedding]
//       serves echo objects of every marshalled interface until the last one is released.
//   rpc_test_peer client
//       activates the test class, prints "holding" and waits to be killed.
//   rpc_test_peer diagnostics {CLSID}
//       activates the class for IOPCServerDiagnostics and prints what it reads (the report line,
//       then "guards <LockGuardsTaken>", then "reset <ResetStatistics' result>").
#include "platform/com/activation.h"
#include "platform/com/alloc.h"
#include "platform/com/module.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_common.h"
#include "platform/opc/opc_da.h"
#include "platform/opc/opc_errors.h"
#include "platform/com/guid.h"
#include "platform/rpc/rpc.h"
#include "tests/platform/rpc/echo_generated.h"
#include "tests/platform/rpc/peer/diagnostics_report.h"
#include "tests/platform/rpc/peer/test_class.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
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
    HRESULT Read(OPCDATASOURCE, DWORD count, OPCHANDLE* handles, OPCITEMSTATE** states, HRESULT** errors) noexcept override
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
    zrl::GetModule().SetLastUnlockHook([] {
        std::lock_guard lock(g_mutex);
        g_finished = true;
        g_done.notify_all();
    });
    zrl::ComPtr<IClassFactory> factory;
    if (FAILED(zrl::CreateClassFactory(echoes ? &CreateEchoInstance : &zrl::CreateComInstance<TestObject>,
                                       IID_IClassFactory, factory.ReleaseAndGetVoidAddress())))
        return 1;
    DWORD cookie = 0;
    if (CoRegisterClassObject(echoes ? zrl::test::kEchoClsid : zrl::test::kTestClsid, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                              &cookie) != S_OK)
        return 1;
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    {
        std::unique_lock lock(g_mutex);
        g_done.wait(lock, [] { return g_finished; });
    }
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

int ReadDiagnostics(const char* clsidText)
{
    zrl::rpc::Install();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::u16string wide;
    for (const char* p = clsidText; *p != 0; ++p)
        wide.push_back(static_cast<char16_t>(*p));
    CLSID clsid{};
    if (FAILED(CLSIDFromString(wide.c_str(), &clsid)))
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
    bool refuse = false, quickHeartbeat = false, linger = false;
    for (int i = 2; i < argc; ++i) {
        refuse = refuse || std::strcmp(argv[i], "refuse") == 0;
        quickHeartbeat = quickHeartbeat || std::strcmp(argv[i], "quick-heartbeat") == 0;
        linger = linger || std::strcmp(argv[i], "linger") == 0;
    }
    if (linger) {
        // Blocked before any thread starts, so that only sigwait takes it.
        sigset_t wake;
        sigemptyset(&wake);
        sigaddset(&wake, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &wake, nullptr);
    }
    if (mode == "server")
        return Serve(refuse, quickHeartbeat, linger, false);
    if (mode == "echo")
        return Serve(false, false, false, true);
    if (mode == "client")
        return Hold();
    if (mode == "diagnostics" && argc > 2)
        return ReadDiagnostics(argv[2]);
    std::fputs("usage: rpc_test_peer server [refuse] [quick-heartbeat] | echo | client | diagnostics {CLSID}\n", stderr);
    return 2;
}
