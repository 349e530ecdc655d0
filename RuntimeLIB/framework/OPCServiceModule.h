// The server program's main routine and its service module: command-line switches,
// registration (registry scripts, OPC component categories, the service entry), the choice
// between service and local server, and the run loop with the class objects.
//
// Every step that concerns the server's own objects goes to the application object, a
// COPCComponentHost, through its hooks.
//
// On this platform the service control manager is systemd (platform/service/systemd.h): the
// service is a unit file, the program runs as a service when systemd started it, SIGTERM is the
// STOP control, the event log is syslog and message boxes go to standard error. A local-server
// run ends on WM_QUIT, which SIGTERM and SIGINT post after the clients had their shutdown notice
// (as STOP gives a service), as does the module's lock count falling to zero.
#pragma once

#include "platform/base/critical_section.h"
#include "platform/com/module.h"
#include "platform/com/types.h"
#include "platform/service/process.h"
#include "platform/service/systemd.h"

#include <atomic>
#include <memory>
#include <span>
#include <string_view>

class COPCComponentHost;

// One component category that the program registers; a table ends with a null category id.
struct COPCCategoryEntry
{
    const CATID* pcatid;
    LCID lcid;
    const OLECHAR* description; // at most 127 characters are registered
};

// The OPC server categories: DA 1.0, 2.0, 3.0 and AE 1.0 (locale 0x409).
extern const COPCCategoryEntry g_OPCServerCategories[];

namespace zrl {

enum class ServerSwitch
{
    None,
    UnregServer,
    RegServer,
    Service,
};

// The switch of a command line: a token starts after any '-' or '/' and is the whole rest of
// the line, compared without regard to case with "UnregServer", "RegServer" and "Service"; the
// first token that equals one of them decides. So a switch counts only at the end of the line.
ServerSwitch FindServerSwitch(std::string_view commandLine) noexcept;

} // namespace zrl

class COPCServiceModule
{
public:
    COPCServiceModule();
    ~COPCServiceModule();
    COPCServiceModule(const COPCServiceModule&) = delete;
    COPCServiceModule& operator=(const COPCServiceModule&) = delete;

    // The module's set-up by ServerMain: object map, instance and type-library id.
    HRESULT Init(std::span<const zrl::ObjectMapEntry> objectMap, HINSTANCE instance, const GUID* libId);
    void Term() noexcept;

    // The application object whose hooks the module calls; ServerMain uses the process's host
    // when none was set.
    void SetHost(COPCComponentHost* host) noexcept { m_pHost = host; }
    COPCComponentHost* GetHost() const noexcept { return m_pHost; }

    // Everything of ServerMain after the set-up, for the given command line; the exit code.
    int Main(std::string_view commandLine);

    // Registration. Each answers the first failure of its steps (S_OK when all succeeded); the
    // program carries no type library, and its absence is no failure. RegisterServer answers a
    // Win32 error as it is (a positive value) when the application-id keys cannot be opened.
    HRESULT RegisterServer(BOOL registerTypeLib, BOOL service);
    HRESULT UnregisterServer();
    HRESULT RegisterCategories();

    BOOL Install();
    BOOL Uninstall();
    BOOL IsInstalled();

    // Runs the program as a service or a local server and returns when it ends.
    void Start();
    void ServiceMain(DWORD argc, LPSTR* argv);
    void Run();
    void Handler(DWORD code);
    void LogEvent(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The process exit code of a run: the status block's Win32 exit code, or the failure that
    // ended the run.
    int RunResult() const noexcept;

    const char* ServiceName() const noexcept { return m_szServiceName; }
    BOOL IsService() const noexcept { return m_bService.load(); }
    SERVICE_STATUS GetStatus() const;
    DWORD RunThreadId() const noexcept { return m_dwThreadID.load(); }

    // Registry scripts come from the program's REGISTRY resources; %MODULE% is the program file.
    HRESULT UpdateRegistryFromResource(UINT scriptId, bool registering);

    // Set by ServerMain.
    const GUID* m_pAppId = nullptr;
    UINT m_scriptId = 0;
    const COPCCategoryEntry* m_pCategories = nullptr;
    char m_szServiceName[256] = {};

private:
    void SetServiceStatus(DWORD state);
    void SetRunFailure(HRESULT hr);
    HRESULT RegisterObjectMap(bool registering);
    void ShowMessage(const char* text);
    static void ServiceMainEntry(DWORD argc, LPSTR* argv);
    static void HandlerEntry(DWORD code);

    std::unique_ptr<zrl::ObjectMap> m_objectMap;
    HINSTANCE m_hInstance = nullptr;
    const GUID* m_pLibId = nullptr;
    COPCComponentHost* m_pHost = nullptr;

    mutable CRITICAL_SECTION m_statusMutex; // the status block is set from the run and the control thread
    SERVICE_STATUS m_status ZRL_GUARDED_BY(m_statusMutex){};
    SERVICE_STATUS_HANDLE m_hServiceStatus ZRL_GUARDED_BY(m_statusMutex) = nullptr;
    HRESULT m_runFailure ZRL_GUARDED_BY(m_statusMutex) = S_OK;
    std::atomic<DWORD> m_dwThreadID{0};
    std::atomic<BOOL> m_bService{FALSE};
    DWORD m_dwServiceError = 0; // why the last Install or Uninstall failed
};

// The program's main routine (the entry passes its inputs through): the process exit code, a
// Win32 error or an HRESULT. The switches come from the process's command line; the text given
// is not used.
int ServerMain(HINSTANCE instance, LPCSTR commandLine, COPCServiceModule* module,
               std::span<const zrl::ObjectMapEntry> objectMap, UINT scriptId, const GUID* appId, UINT serviceNameId,
               const GUID* libId, const COPCCategoryEntry* categories);
