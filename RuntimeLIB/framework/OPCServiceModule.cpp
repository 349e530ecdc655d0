/*
 * Registers, removes or runs a COM server program, either as a service or as a local server.
 * ServerMain fills in the module, and Main acts on the command line: a switch registers or
 * unregisters, no switch starts the server. Start hands control to the service dispatcher, which
 * comes back through g_activeModule to ServiceMain, or else calls Run directly. Either way Run
 * publishes the class objects, starts the host, waits in the message loop and withdraws the
 * classes. The status and the first run failure are shared between these steps under
 * m_statusMutex.
 */
#include "RuntimeLIB/framework/OPCServiceModule.h"

#include "RuntimeLIB/framework/OPCComponentHost.h"
#include "RuntimeLIB/framework/OPCServiceModuleSystem.h"
#include "platform/base/critical_section.h"
#include "platform/com/activation.h"
#include "platform/com/catregister.h"
#include "platform/com/comptr.h"
#include "platform/com/guid.h"
#include "platform/com/registrar.h"
#include "platform/opc/opc_categories.h"
#include "platform/registry/registry.h"
#include "platform/registry/text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

// RegisterCategories walks such a list until it meets a null pcatid, so the closing entry must
// stay last; without it the loop would run past the array.
const COPCCategoryEntry g_OPCServerCategories[] = {
    {&CATID_OPCDAServer10, 0x409, u"OPC Data Access Servers Version 1.0"},
    {&CATID_OPCDAServer20, 0x409, u"OPC Data Access Servers Version 2.0"},
    {&CATID_OPCDAServer30, 0x409, u"OPC Data Access Servers Version 3.0"},
    {&CATID_OPCAEServer10, 0x409, u"OPC Alarm & Event Server Version 1.0"},
    {nullptr, 0, nullptr},
};

namespace {

namespace sys = zrl::service_module;

// The module whose ServiceMain and Handler the service manager calls.
std::atomic<COPCServiceModule*> g_activeModule{nullptr};

constexpr DWORD kServiceControls = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
constexpr DWORD kErrorResourceNotFound = 1814;
constexpr std::size_t kLocalServiceBufferBytes = 260;
constexpr std::size_t kLogTextChars = 260;

bool EqualNoCase(std::string_view a, std::string_view b) noexcept
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Remembers the first failure of a sequence of steps that all run.
struct FirstFailure
{
    HRESULT hr = S_OK;
    void Note(HRESULT result) noexcept
    {
        if (FAILED(result) && SUCCEEDED(hr))
            hr = result;
    }
};

std::string ModuleFileName()
{
    char path[4096];
    // The empty string is the failure answer; both callers test for it before they use the path.
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    // A cut path would register a program that does not exist.
    if (length == 0 || length >= sizeof path)
        return {};
    return std::string(path, length);
}

// HKEY_CLASSES_ROOT\AppID\{application id}: the Win32 error of the first key that fails to open.
LONG OpenAppIdKey(const GUID& appId, REGSAM access, HKEY* key)
{
    *key = nullptr;
    HKEY appIdRoot = nullptr;
    LONG error = RegOpenKeyExW(HKEY_CLASSES_ROOT, u"AppID", 0, access, &appIdRoot);
    if (error != ERROR_SUCCESS)
        return error;
    // The key is opened, not created, so it has to exist by now. The root handle is closed whether
    // or not this succeeds.
    error = RegOpenKeyExW(appIdRoot, zrl::GuidToWString(appId).c_str(), 0, access, key);
    RegCloseKey(appIdRoot);
    return error;
}

HRESULT SetTextValue(HKEY key, const char* name, const char* text)
{
    // The size counts the closing zero byte, which REG_SZ data should include: "-Service" is
    // written as 9 bytes.
    const LONG error = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                      static_cast<DWORD>(std::strlen(text) + 1));
    return HRESULT_FROM_WIN32(static_cast<DWORD>(error));
}

HRESULT DeleteValue(HKEY key, const char* name)
{
    const LONG error = RegDeleteValueA(key, name);
    // A value that is not there is already in the wanted state, so registering for the first time
    // does not fail here.
    return error == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(error));
}

HRESULT CreateCategoryManager(zrl::ComPtr<ICatRegister>& manager)
{
    // The standard manager is a class of the COM runtime itself, made in-process.
    return zrl::CreateComponentCategoriesManager(nullptr, IID_ICatRegister, manager.ReleaseAndGetVoidAddress());
}

} // namespace

// ---- Switches -----------------------------------------------------------------------------

namespace zrl {

ServerSwitch FindServerSwitch(std::string_view commandLine) noexcept
{
    // '-' and '/' never occur inside a UTF-8 multibyte character, so a byte scan is exact.
    for (std::size_t i = 0; i < commandLine.size(); ++i) {
        if (commandLine[i] != '-' && commandLine[i] != '/')
            continue;
        // The token is the whole rest of the line, so a switch counts only when it ends the line.
        // In "/opt/srv -RegServer" both slashes give tokens that match nothing, and the dash then
        // gives "RegServer"; with a space after it the result would be None.
        const std::string_view token = commandLine.substr(i + 1);
        if (EqualNoCase(token, "UnregServer"))
            return ServerSwitch::UnregServer;
        if (EqualNoCase(token, "RegServer"))
            return ServerSwitch::RegServer;
        if (EqualNoCase(token, "Service"))
            return ServerSwitch::Service;
    }
    return ServerSwitch::None;
}

} // namespace zrl

// ---- Module -------------------------------------------------------------------------------

COPCServiceModule::COPCServiceModule() = default;

COPCServiceModule::~COPCServiceModule()
{
    Term();
}

HRESULT COPCServiceModule::Init(std::span<const zrl::ObjectMapEntry> objectMap, HINSTANCE instance, const GUID* libId)
{
    // This has to succeed before Main is called: without the object map, RegisterObjectMap and Run
    // report E_UNEXPECTED.
    try {
        m_objectMap = std::make_unique<zrl::ObjectMap>(objectMap);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    m_hInstance = instance;
    m_pLibId = libId;
    {
        zrl::CriticalSectionLock lock(m_statusMutex);
        m_status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, kServiceControls, 0, 0, 0, 0};
        m_hServiceStatus = nullptr;
        m_runFailure = S_OK;
    }
    m_dwThreadID = 0;
    m_bService = TRUE;
    // Published last, so that the static service callbacks find a module whose fields are set.
    g_activeModule.store(this);
    return S_OK;
}

void COPCServiceModule::Term() noexcept
{
    COPCServiceModule* self = this;
    // Clears the pointer only while it still names this module, so a module that took its place
    // stays active. A second call, from the destructor after the one in ServerMain, changes
    // nothing.
    g_activeModule.compare_exchange_strong(self, nullptr);
    m_objectMap.reset();
}

int COPCServiceModule::Main(std::string_view commandLine)
{
    const auto registrationResult = [](HRESULT hr) { return SUCCEEDED(hr) ? 0 : static_cast<int>(hr); };
    const zrl::ServerSwitch serverSwitch = zrl::FindServerSwitch(commandLine);
    switch (serverSwitch) {
    case zrl::ServerSwitch::UnregServer:
        return registrationResult(UnregisterServer());

    case zrl::ServerSwitch::RegServer:
    case zrl::ServerSwitch::Service: {
        const BOOL service = serverSwitch == zrl::ServerSwitch::Service;
        FirstFailure result;
        // COM is opened here for the categories alone and closed again before RegisterServer,
        // which has its own pair of calls.
        HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (FAILED(hr)) {
            if (m_pHost != nullptr)
                m_pHost->RegisterComponents();
            return static_cast<int>(hr);
        }
        // A category that cannot be registered does not stop the registration, but it fails it.
        result.Note(RegisterCategories());
        CoUninitialize();
        const HRESULT registered = RegisterServer(TRUE, service);
        // If the application-id key is missing, registered is 2: Note takes that for success, and
        // the check further down returns 2 as the exit code unless a real failure was noted.
        result.Note(registered);
        if (m_pHost != nullptr)
            result.Note(m_pHost->RegisterComponents());
        // RegisterServer answers the Win32 error of the application-id keys as it is, a positive
        // value that is still a failure.
        if (SUCCEEDED(result.hr) && registered != S_OK)
            return static_cast<int>(registered);
        return registrationResult(result.hr);
    }

    case zrl::ServerSwitch::None:
        break;
    }

    if (m_pAppId == nullptr)
        return static_cast<int>(E_UNEXPECTED);
    HKEY key = nullptr;
    const LONG error = OpenAppIdKey(*m_pAppId, KEY_READ, &key);
    if (error != ERROR_SUCCESS)
        return error;
    BYTE value[kLocalServiceBufferBytes];
    DWORD size = sizeof value;
    // What counts is that RegisterServer left a LocalService value behind; its text is not used.
    // Without the value the program runs as a local server.
    m_bService = RegQueryValueExA(key, "LocalService", nullptr, nullptr, value, &size) == ERROR_SUCCESS;
    RegCloseKey(key);
    // Start returns only when the server has ended, so the result read next is final.
    Start();
    return RunResult();
}

int COPCServiceModule::RunResult() const noexcept
{
    zrl::CriticalSectionLock lock(m_statusMutex);
    // The recorded failure goes first because SetRunFailure puts a general code into the status:
    // after E_FAIL the program returns 0x80004005 and not ERROR_SERVICE_SPECIFIC_ERROR.
    if (FAILED(m_runFailure))
        return static_cast<int>(m_runFailure);
    return static_cast<int>(m_status.dwWin32ExitCode);
}

SERVICE_STATUS COPCServiceModule::GetStatus() const
{
    zrl::CriticalSectionLock lock(m_statusMutex);
    return m_status;
}

// ---- Registration -------------------------------------------------------------------------

HRESULT COPCServiceModule::UpdateRegistryFromResource(UINT scriptId, bool registering)
{
    const auto script = zrl::FindResourceData(zrl::kRegistryResource, scriptId);
    if (!script)
        return HRESULT_FROM_WIN32(kErrorResourceNotFound);
    const std::string module = ModuleFileName();
    std::u16string wideModule;
    if (module.empty() || !zrl::registry::Utf8ToUtf16(module, wideModule))
        return E_FAIL;
    CRegistrar registrar;
    // The script can name the program through MODULE, so the registered path is that of the file
    // now running. The flag decides whether the same script adds or removes its entries.
    HRESULT hr = registrar.AddReplacement(u"MODULE", wideModule.c_str());
    if (FAILED(hr))
        return hr;
    return registrar.ResourceRegisterSz(*script, registering);
}

HRESULT COPCServiceModule::RegisterCategories()
{
    if (m_pCategories == nullptr)
        return S_OK;
    zrl::ComPtr<ICatRegister> manager;
    HRESULT hr = CreateCategoryManager(manager);
    if (FAILED(hr))
        return hr;
    for (const COPCCategoryEntry* entry = m_pCategories; entry->pcatid != nullptr; ++entry) {
        CATEGORYINFO info{};
        info.catid = *entry->pcatid;
        info.lcid = entry->lcid;
        // One unit is kept for the closing zero, so a longer description is cut: an array of 128
        // units takes 127. A null description gives an empty text.
        constexpr std::size_t maxChars = sizeof info.szDescription / sizeof info.szDescription[0] - 1;
        std::size_t length = 0;
        while (entry->description != nullptr && length < maxChars && entry->description[length] != u'\0') {
            info.szDescription[length] = entry->description[length];
            ++length;
        }
        info.szDescription[length] = u'\0';
        hr = manager->RegisterCategories(1, &info);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT COPCServiceModule::RegisterObjectMap(bool registering)
{
    if (!m_objectMap)
        return E_UNEXPECTED;
    zrl::ComPtr<ICatRegister> manager;
    HRESULT hr = CreateCategoryManager(manager);
    if (FAILED(hr))
        return hr;
    FirstFailure result;
    for (const zrl::ObjectMapEntry& entry : m_objectMap->Entries()) {
        if (registering) {
            // While registering, the script runs before the categories and the first failure ends
            // the loop; unregistering takes the two in the opposite order.
            if (entry.registryScriptId != 0) {
                hr = UpdateRegistryFromResource(entry.registryScriptId, true);
                if (FAILED(hr))
                    return hr;
            }
            hr = zrl::UpdateClassCategories(*manager.Get(), entry, true);
            if (FAILED(hr))
                return hr;
        } else {
            // Unregistering removes whatever it can and reports the first failure.
            result.Note(zrl::UpdateClassCategories(*manager.Get(), entry, false));
            if (entry.registryScriptId != 0)
                result.Note(UpdateRegistryFromResource(entry.registryScriptId, false));
        }
    }
    return result.hr;
}

HRESULT COPCServiceModule::RegisterServer(BOOL registerTypeLib, BOOL service)
{
    static_cast<void>(registerTypeLib); // the program carries no type library, so there is none to register
    if (m_pAppId == nullptr)
        return E_UNEXPECTED;
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr))
        return hr;
    FirstFailure result;
    // An older service entry goes first, so registering as a local server after having been a
    // service leaves none behind. Having none to remove counts as success.
    if (!Uninstall())
        result.Note(HRESULT_FROM_WIN32(m_dwServiceError));
    result.Note(UpdateRegistryFromResource(m_scriptId, true));

    HKEY key = nullptr;
    const LONG error = OpenAppIdKey(*m_pAppId, KEY_READ | KEY_WRITE, &key);
    if (error != ERROR_SUCCESS) {
        CoUninitialize();
        return SUCCEEDED(result.hr) ? static_cast<HRESULT>(error) : result.hr;
    }
    // Dropped in both cases, since Main takes its presence as the sign of a service; it is written
    // again only for a service.
    result.Note(DeleteValue(key, "LocalService"));
    if (service) {
        result.Note(SetTextValue(key, "LocalService", m_szServiceName));
        result.Note(SetTextValue(key, "ServiceParameters", "-Service"));
    }
    RegCloseKey(key);
    // The service is created after its registry values are written, and a failure here does not
    // keep the object map from being registered.
    if (service && !Install())
        result.Note(HRESULT_FROM_WIN32(m_dwServiceError));
    result.Note(RegisterObjectMap(true));
    CoUninitialize();
    return result.hr;
}

HRESULT COPCServiceModule::UnregisterServer()
{
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        if (m_pHost != nullptr)
            m_pHost->UnregisterComponents();
        return hr;
    }
    FirstFailure result;
    // The steps from here on run even if an earlier one failed, so as much as possible is removed;
    // the result is the first failure.
    result.Note(UpdateRegistryFromResource(m_scriptId, false));
    if (!Uninstall())
        result.Note(HRESULT_FROM_WIN32(m_dwServiceError));
    result.Note(RegisterObjectMap(false));
    CoUninitialize();
    if (m_pHost != nullptr)
        result.Note(m_pHost->UnregisterComponents());
    return result.hr;
}

// ---- Service entry ------------------------------------------------------------------------

void COPCServiceModule::ShowMessage(const char* text)
{
    std::fprintf(stderr, "%s: %s\n", m_szServiceName, text);
    std::fflush(stderr);
}

BOOL COPCServiceModule::IsInstalled()
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr)
        return FALSE;
    SC_HANDLE service = OpenServiceA(manager, m_szServiceName, SERVICE_QUERY_CONFIG);
    const BOOL installed = service != nullptr;
    if (service != nullptr)
        CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return installed;
}

BOOL COPCServiceModule::Install()
{
    if (IsInstalled())
        return TRUE;
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        m_dwServiceError = sys::LastError();
        ShowMessage("Couldn't open service manager");
        return FALSE;
    }
    const std::string path = ModuleFileName();
    SC_HANDLE service = nullptr;
    if (!path.empty() && m_pHost != nullptr) {
        // The dependency list has to end with an empty string: the zero written after RPCSS and
        // the literal's own zero make that end. Demand start means that the service runs when
        // asked for, not at boot.
        service = m_pHost->CreateService(manager, m_szServiceName, m_szServiceName, SERVICE_ALL_ACCESS,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                         path.c_str(), nullptr, nullptr, "RPCSS\0", nullptr, nullptr);
    }
    if (service == nullptr) {
        // If no creation was tried, the last error would belong to some other call, so a fixed
        // code is stored. It is read before the handle is closed, which could change it.
        m_dwServiceError =
            path.empty() || m_pHost == nullptr ? static_cast<DWORD>(ERROR_INVALID_PARAMETER) : sys::LastError();
        CloseServiceHandle(manager);
        ShowMessage("Couldn't create service");
        return FALSE;
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return TRUE;
}

BOOL COPCServiceModule::Uninstall()
{
    if (!IsInstalled())
        return TRUE;
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        m_dwServiceError = sys::LastError();
        ShowMessage("Couldn't open service manager");
        return FALSE;
    }
    SC_HANDLE service = OpenServiceA(manager, m_szServiceName, SERVICE_STOP | SERVICE_DELETE);
    if (service == nullptr) {
        m_dwServiceError = sys::LastError();
        CloseServiceHandle(manager);
        ShowMessage("Couldn't open service");
        return FALSE;
    }
    SERVICE_STATUS status{};
    // The answer is not checked: a service that is not running refuses the stop, and it is to be
    // deleted all the same.
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    const BOOL deleted = DeleteService(service);
    if (!deleted)
        m_dwServiceError = sys::LastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    if (!deleted) {
        ShowMessage("Service could not be deleted");
        return FALSE;
    }
    return TRUE;
}

// ---- Running ------------------------------------------------------------------------------

void COPCServiceModule::ServiceMainEntry(DWORD argc, LPSTR* argv)
{
    // The service table has no room for an object pointer, so the active module supplies it. After
    // Term there is none and the call is ignored.
    if (COPCServiceModule* module = g_activeModule.load())
        module->ServiceMain(argc, argv);
}

void COPCServiceModule::HandlerEntry(DWORD code)
{
    if (COPCServiceModule* module = g_activeModule.load())
        module->Handler(code);
}

void COPCServiceModule::Start()
{
    if (m_bService) {
        SERVICE_TABLE_ENTRYA table[] = {{m_szServiceName, &COPCServiceModule::ServiceMainEntry}, {nullptr, nullptr}};
        // The dispatcher returns when the service has ended. If it fails, as when the program was
        // not started by the service manager, the module goes on as a local server; after success
        // Run is not called a second time.
        if (!StartServiceCtrlDispatcherA(table))
            m_bService = FALSE;
    }
    if (!m_bService)
        Run();
}

void COPCServiceModule::ServiceMain(DWORD /*argc*/, LPSTR* /*argv*/)
{
    // Run executes on this thread. Its id and queue exist before the handler can be called, so
    // a STOP that comes before the message loop is kept for it instead of being lost.
    m_dwThreadID = sys::CurrentThreadId();
    sys::EnsureQueue();
    {
        zrl::CriticalSectionLock lock(m_statusMutex);
        m_status.dwCurrentState = SERVICE_START_PENDING;
    }
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerA(m_szServiceName, &COPCServiceModule::HandlerEntry);
    if (handle == nullptr) {
        // Without a handle no status can be sent, so the failure travels to the caller of Main
        // through RunResult.
        SetRunFailure(HRESULT_FROM_WIN32(sys::LastError()));
        LogEvent("Handler not installed");
        return;
    }
    {
        zrl::CriticalSectionLock lock(m_statusMutex);
        m_hServiceStatus = handle;
    }
    SetServiceStatus(SERVICE_START_PENDING);
    {
        zrl::CriticalSectionLock lock(m_statusMutex);
        // Reset before Run, not after it: a failure that Run records has to be still in the status
        // when STOPPED is sent.
        m_status.dwWin32ExitCode = S_OK;
        m_status.dwCheckPoint = 0;
        m_status.dwWaitHint = 0;
    }
    Run();
    SetServiceStatus(SERVICE_STOPPED);
    LogEvent("Service stopped");
}

void COPCServiceModule::SetRunFailure(HRESULT hr)
{
    zrl::CriticalSectionLock lock(m_statusMutex);
    if (SUCCEEDED(m_runFailure))
        m_runFailure = hr;
    // The service manager learns why the service stopped.
    m_status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    m_status.dwServiceSpecificExitCode = static_cast<DWORD>(hr);
}

void COPCServiceModule::SetServiceStatus(DWORD state)
{
    SERVICE_STATUS status;
    SERVICE_STATUS_HANDLE handle;
    {
        zrl::CriticalSectionLock lock(m_statusMutex);
        m_status.dwCurrentState = state;
        status = m_status;
        handle = m_hServiceStatus;
    }
    // The copy is sent after the lock is released, so other threads do not wait for the system
    // call. A local server has no handle and just records its state.
    if (handle != nullptr)
        ::SetServiceStatus(handle, &status);
}

void COPCServiceModule::Run()
{
    const BOOL service = m_bService;
    m_dwThreadID = sys::CurrentThreadId();
    sys::EnsureQueue();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);

    // Who may call in is decided by the transport (its socket admits the machine's local users);
    // the levels are recorded for it.
    CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                         EOAC_NONE, nullptr);

    const DWORD runThread = m_dwThreadID.load();
    if (!service) {
        // SIGTERM is this platform's stop and shutdown, for a local server too: the clients are
        // told before the server goes. Both are in place before the first class is published: a
        // client may take a class object and let it go while the others are still registering.
        sys::InstallQuitSignals([this, runThread] {
            // The host hears of the stop before the quit message is posted, so it can act before
            // the message loop is told to end.
            if (m_pHost != nullptr)
                m_pHost->OnServiceControl(SERVICE_CONTROL_STOP);
            sys::PostQuit(runThread);
        });
        // This is how a local server ends once its last client has let go. A service gets no such
        // hook and stays up without clients.
        zrl::GetModule().SetLastUnlockHook([runThread] { sys::PostQuit(runThread); });
    }

    const HRESULT registered =
        m_objectMap ? m_objectMap->RegisterClassObjects(CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, REGCLS_MULTIPLEUSE)
                    : E_UNEXPECTED;
    // A success code other than S_OK is treated as a failure too, and becomes E_FAIL because
    // RunResult tests the recorded value with FAILED.
    if (registered != S_OK) {
        // A server that cannot offer all its classes does not run half-way.
        SetRunFailure(FAILED(registered) ? registered : E_FAIL);
        if (m_objectMap)
            m_objectMap->RevokeClassObjects();
        if (!service) {
            zrl::GetModule().SetLastUnlockHook({});
            sys::RemoveQuitSignals();
        }
        CoUninitialize();
        return;
    }

    LogEvent("Service started");
    if (service)
        SetServiceStatus(SERVICE_RUNNING);

    // A module without a host counts as started and just serves its classes until it is told to
    // quit.
    const HRESULT started = m_pHost != nullptr ? m_pHost->Start(service) : S_OK;
    if (SUCCEEDED(started)) {
        if (service) {
            if (m_pHost != nullptr)
                m_pHost->OnServiceStarted(0);
        } else {
            // A local server that systemd started (a unit of its own) tells it too.
            zrl::NotifyServiceManager("READY=1\nSTATUS=Running");
        }
        // Waits here until a quit is posted: by Handler for a service, by a signal or the last
        // unlock for a local server.
        sys::RunMessageLoop();
        if (!service)
            zrl::NotifyServiceManager("STOPPING=1\nSTATUS=Stopping");
        if (m_pHost != nullptr)
            m_pHost->Stop();
    } else {
        // A host that failed to start is not stopped; the clean-up below runs for both outcomes.
        SetRunFailure(started);
    }

    // Withdrawn while the hook is still set, so that no client is served by a server that ends.
    m_objectMap->RevokeClassObjects();
    if (!service) {
        zrl::GetModule().SetLastUnlockHook({});
        // The signal callback holds this module, so it must not outlive the run.
        sys::RemoveQuitSignals();
    }
    CoUninitialize();
}

void COPCServiceModule::Handler(DWORD code)
{
    // The host hears of each code before the module acts on it, even of one that the switch below
    // does not know.
    if (m_pHost != nullptr)
        m_pHost->OnServiceControl(code);
    switch (code) {
    case SERVICE_CONTROL_STOP:
        // The state goes first: once the quit is posted, ServiceMain may report STOPPED, and a
        // later STOP_PENDING would overwrite it.
        SetServiceStatus(SERVICE_STOP_PENDING);
        sys::PostQuit(m_dwThreadID.load());
        break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_SHUTDOWN:
        break;
    default:
        LogEvent("Bad service request");
        break;
    }
}

void COPCServiceModule::LogEvent(const char* format, ...)
{
    char text[kLogTextChars];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 259 bytes and a closing zero.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Start clears the flag when the dispatcher fails, so the lines then go to standard output.
    if (m_bService) {
        sys::WriteEventLog(m_szServiceName, text);
    } else {
        std::fputs(text, stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
}

// ---- Main routine -------------------------------------------------------------------------

int ServerMain(HINSTANCE instance, LPCSTR /*commandLine*/, COPCServiceModule* module,
               std::span<const zrl::ObjectMapEntry> objectMap, UINT scriptId, const GUID* appId, UINT serviceNameId,
               const GUID* libId, const COPCCategoryEntry* categories)
{
    if (module == nullptr || appId == nullptr)
        return static_cast<int>(E_INVALIDARG);
    HRESULT hr = module->Init(objectMap, instance, libId);
    if (FAILED(hr))
        return static_cast<int>(hr);
    module->m_pAppId = appId;
    module->m_scriptId = scriptId;
    module->m_pCategories = categories;
    LoadStringA(instance, serviceNameId, module->m_szServiceName, sizeof module->m_szServiceName);
    // A host that the caller set earlier is kept. The module tests for null before it uses the
    // host, so it can run without one, though Install then fails when it has to create the
    // service.
    if (module->GetHost() == nullptr)
        module->SetHost(COPCComponentHost::GetInstance());
    const int result = module->Main(GetCommandLineA());
    module->Term();
    return result;
}
