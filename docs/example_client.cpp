// A small OPC DA client in another process: activates the server by its ProgID, adds a group with
// the items named on the command line, reads them once from the device, optionally writes one,
// then prints every change the server sends until Ctrl+C (or until --updates N changes came).
//
//   example_client [--updates N] [--write ITEM=NUMBER] ITEM...
//
// Build it against zrl_rpc (see tests/platform/rpc/CMakeLists.txt); scripts/run shows it working.
#include "platform/base/critical_section.h"
#include "platform/base/thread_safety.h"
#include "platform/com/activation.h"
#include "platform/com/alloc.h"
#include "platform/com/guid.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_da.h"
#include "platform/opc/opc_quality.h"
#include "platform/registry/registry.h"
#include "platform/rpc/rpc.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Narrow(const OLECHAR* text)
{
    std::string out;
    for (; text != nullptr && *text != 0; ++text)
        out.push_back(static_cast<char>(*text));
    return out;
}

std::u16string Wide(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

std::string Show(const VARIANT& value)
{
    VARIANT text;
    VariantInit(&text);
    if (FAILED(VariantChangeType(&text, const_cast<VARIANT*>(&value), 0, VT_BSTR)))
        return "(vt " + std::to_string(value.vt) + ")";
    std::string out = Narrow(text.bstrVal);
    VariantClear(&text);
    return out;
}

const char* QualityName(WORD quality)
{
    switch (quality & OPC_QUALITY_MASK) {
    case OPC_QUALITY_GOOD:
        return "good";
    case OPC_QUALITY_UNCERTAIN:
        return "uncertain";
    default:
        return "bad";
    }
}

// The server, for its texts of results: it knows the OPC results and the system's.
zrl::ComPtr<IOPCCommon> g_common;

// "0xC0040007 (The item ID is not defined in the server address space.)": the code and its
// text, from the server once there is one, before that for the few results of an activation.
std::string ErrorText(HRESULT hr)
{
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    std::string text;
    LPWSTR message = nullptr;
    if (g_common && SUCCEEDED(g_common->GetErrorString(hr, &message)) && message != nullptr) {
        text = Narrow(message);
        CoTaskMemFree(message);
    } else if (hr == REGDB_E_CLASSNOTREG) {
        text = "the server is not registered: run vessora -RegServer";
    } else if (hr == CO_E_SERVER_EXEC_FAILURE) {
        text = "the server program could not be started";
    } else if (hr == E_ACCESSDENIED) {
        text = "access denied";
    } else if (hr == RPC_E_DISCONNECTED) {
        text = "the server has gone";
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text.empty() ? code : std::string(code) + " (" + text + ")";
}

// Where Ctrl+C and the update count meet: the main thread waits here.
class Stop
{
public:
    void Note(size_t updates)
    {
        zrl::CriticalSectionLock lock(m_lock);
        m_updates += updates;
        m_changed.notify_all();
    }
    void Interrupt()
    {
        zrl::CriticalSectionLock lock(m_lock);
        m_interrupted = true;
        m_changed.notify_all();
    }
    // Until that many updates came (0: no limit) or Ctrl+C.
    void Wait(size_t updates)
    {
        zrl::CriticalSectionLock lock(m_lock);
        while (!m_interrupted && (updates == 0 || m_updates < updates))
            m_changed.wait(m_lock);
    }

private:
    CRITICAL_SECTION m_lock;
    std::condition_variable_any m_changed;
    size_t m_updates ZRL_GUARDED_BY(m_lock) = 0;
    bool m_interrupted ZRL_GUARDED_BY(m_lock) = false;
};

Stop g_stop;
std::vector<std::string> g_names; // by client handle; fixed before the subscription starts

// The subscription's sink: called by the server's process, on this process's worker threads.
class DataSink : public zrl::ComObjectRoot, public IOPCDataCallback
{
public:
    ZRL_BEGIN_INTERFACE_MAP(DataSink)
    ZRL_INTERFACE_ENTRY(IOPCDataCallback)
    ZRL_END_INTERFACE_MAP()

    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, OPCHANDLE* items, VARIANT* values,
                         WORD* qualities, FILETIME*, HRESULT* errors) noexcept override
    {
        std::string lines;
        for (DWORD i = 0; i < count; ++i) {
            const std::string& name = items[i] < g_names.size() ? g_names[items[i]] : std::string("?");
            if (FAILED(errors[i]))
                lines += "update " + name + " error " + ErrorText(errors[i]) + "\n";
            else
                lines += "update " + name + " = " + Show(values[i]) + " (" + QualityName(qualities[i]) + ")\n";
        }
        std::fputs(lines.c_str(), stdout);
        std::fflush(stdout);
        g_stop.Note(count);
        return S_OK;
    }
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                           HRESULT*) noexcept override
    {
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) noexcept override { return S_OK; }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) noexcept override { return S_OK; }
};

// What CLSIDFromProgID does: the class id under HKEY_CLASSES_ROOT\<ProgID>\CLSID.
HRESULT ClassOfProgId(const char* progId, CLSID& clsid)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, (std::string(progId) + "\\CLSID").c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return REGDB_E_CLASSNOTREG;
    char text[64]{};
    DWORD size = sizeof text - 1;
    const LSTATUS status = RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        return REGDB_E_CLASSNOTREG;
    return CLSIDFromString(Wide(text).c_str(), &clsid);
}

int Fail(const char* what, HRESULT hr)
{
    std::fprintf(stderr, "example_client: %s failed: %s\n", what, ErrorText(hr).c_str());
    return 1;
}

int Run(size_t updates, const std::string& writeItem, double writeValue)
{
    // Activation: the server program starts when it is not running yet.
    CLSID clsid{};
    HRESULT hr = ClassOfProgId("ZRL.OPCServerDA", clsid);
    if (FAILED(hr))
        return Fail("looking up ZRL.OPCServerDA", hr);
    MULTI_QI wanted{&IID_IOPCServer, nullptr, S_OK};
    hr = CoCreateInstanceEx(clsid, nullptr, CLSCTX_LOCAL_SERVER, nullptr, 1, &wanted);
    if (FAILED(hr))
        return Fail("activating the server", hr);
    zrl::ComPtr<IOPCServer> server;
    server.Attach(static_cast<IOPCServer*>(wanted.pItf));
    server->QueryInterface(IID_IOPCCommon, g_common.ReleaseAndGetVoidAddress());

    // A group updating every 500 ms, and its items; the client handle is the item's position.
    OPCHANDLE group = 0;
    DWORD rate = 0;
    zrl::ComPtr<IOPCItemMgt> items;
    hr = server->AddGroup(u"example", TRUE, 500, 0, nullptr, nullptr, 0x409, &group, &rate, IID_IOPCItemMgt,
                          reinterpret_cast<IUnknown**>(items.ReleaseAndGetVoidAddress()));
    if (FAILED(hr))
        return Fail("AddGroup", hr);
    std::vector<std::u16string> ids;
    for (const std::string& name : g_names)
        ids.push_back(Wide(name));
    std::vector<OPCITEMDEF> defs(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        defs[i].szAccessPath = const_cast<LPWSTR>(u"");
        defs[i].szItemID = ids[i].data();
        defs[i].bActive = TRUE;
        defs[i].hClient = static_cast<OPCHANDLE>(i);
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    hr = items->AddItems(static_cast<DWORD>(defs.size()), defs.data(), &results, &errors);
    if (FAILED(hr))
        return Fail("AddItems", hr);
    std::vector<OPCHANDLE> handles;
    OPCHANDLE writeHandle = 0;
    bool writable = false;
    for (size_t i = 0; i < defs.size(); ++i) {
        CoTaskMemFree(results[i].pBlob);
        if (FAILED(errors[i])) {
            std::printf("item %s: error %s\n", g_names[i].c_str(), ErrorText(errors[i]).c_str());
            continue;
        }
        handles.push_back(results[i].hServer);
        if (g_names[i] == writeItem) {
            writeHandle = results[i].hServer;
            writable = true;
        }
    }
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    if (handles.empty())
        return Fail("adding any item", E_INVALIDARG);

    // One read from the device.
    zrl::ComPtr<IOPCSyncIO> io;
    hr = items->QueryInterface(IID_IOPCSyncIO, io.ReleaseAndGetVoidAddress());
    if (FAILED(hr))
        return Fail("IOPCSyncIO", hr);
    OPCITEMSTATE* states = nullptr;
    hr = io->Read(OPC_DS_DEVICE, static_cast<DWORD>(handles.size()), handles.data(), &states, &errors);
    if (FAILED(hr))
        return Fail("Read", hr);
    for (size_t i = 0; i < handles.size(); ++i) {
        const std::string& name = g_names[states[i].hClient];
        if (SUCCEEDED(errors[i]))
            std::printf("read %s = %s (%s)\n", name.c_str(), Show(states[i].vDataValue).c_str(),
                        QualityName(states[i].wQuality));
        VariantClear(&states[i].vDataValue);
    }
    CoTaskMemFree(states);
    CoTaskMemFree(errors);

    // One write.
    if (writable) {
        VARIANT value;
        VariantInit(&value);
        value.vt = VT_R8;
        value.dblVal = writeValue;
        hr = io->Write(1, &writeHandle, &value, &errors);
        if (FAILED(hr))
            return Fail("Write", hr);
        std::printf("write %s = %g: %s\n", writeItem.c_str(), writeValue, ErrorText(errors[0]).c_str());
        CoTaskMemFree(errors);
    }
    std::fflush(stdout);

    // The subscription: the server calls the sink in this process.
    zrl::ComPtr<zrl::ComObject<DataSink>> sink;
    zrl::ComPtr<IConnectionPointContainer> container;
    zrl::ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    if (FAILED(hr = zrl::CreateObject(sink)) ||
        FAILED(hr = items->QueryInterface(IID_IConnectionPointContainer, container.ReleaseAndGetVoidAddress())) ||
        FAILED(hr = container->FindConnectionPoint(IID_IOPCDataCallback, &point)) ||
        FAILED(hr = point->Advise(sink->GetUnknown(), &cookie)))
        return Fail("subscribing", hr);

    g_stop.Wait(updates);

    point->Unadvise(cookie);
    point = nullptr;
    container = nullptr;
    io = nullptr;
    items = nullptr;
    server->RemoveGroup(group, FALSE);
    server = nullptr;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Ctrl+C and SIGTERM go to one thread that ends the wait; every other thread blocks them.
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGINT);
    sigaddset(&quit, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);
    std::thread([quit] {
        int signal = 0;
        sigwait(&quit, &signal);
        g_stop.Interrupt();
    }).detach();

    size_t updates = 0;
    std::string writeItem;
    double writeValue = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--updates" && i + 1 < argc) {
            updates = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--write" && i + 1 < argc) {
            const std::string assignment = argv[++i];
            const size_t at = assignment.find('=');
            if (at == std::string::npos) {
                std::fputs("example_client: --write wants ITEM=NUMBER\n", stderr);
                return 2;
            }
            writeItem = assignment.substr(0, at);
            writeValue = std::strtod(assignment.c_str() + at + 1, nullptr);
        } else if (!arg.empty() && arg[0] == '-') {
            std::fputs("usage: example_client [--updates N] [--write ITEM=NUMBER] ITEM...\n", stderr);
            return 2;
        } else {
            g_names.push_back(arg);
        }
    }
    if (g_names.empty()) {
        std::fputs("usage: example_client [--updates N] [--write ITEM=NUMBER] ITEM...\n", stderr);
        return 2;
    }

    zrl::rpc::Install();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const int result = Run(updates, writeItem, writeValue);
    g_common = nullptr;
    CoUninitialize();
    return result;
}
