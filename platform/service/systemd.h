// The service control manager on systemd.
//
// A service is a systemd unit file in the service directory: $ZRL_SERVICE_DIR when set, else
// /etc/systemd/system. Its name is zrl::ServiceUnitName(service name), e.g. "ZAVARADA and
// ZAVARAAE" -> "zavarada-and-zavaraae.service". A service is installed while its unit file exists.
// CreateService writes the unit (Type=notify, ExecStart = the binary path; a demand-start service
// has no [Install] section, an auto-start one is wanted by multi-user.target); DeleteService
// removes it. When the directory is systemd's own (no ZRL_SERVICE_DIR) and systemd is running,
// both are followed by "systemctl daemon-reload", and a STOP control runs "systemctl stop".
//
// A program counts as started by the service manager when systemd started it (NOTIFY_SOCKET or
// INVOCATION_ID in its environment); otherwise StartServiceCtrlDispatcher fails with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, as for a program started from a command prompt.
// The dispatcher runs the service's main routine on a thread of its own and turns SIGTERM into
// SERVICE_CONTROL_STOP, calling the control handler on the dispatcher's thread; SetServiceStatus
// reports to systemd with the sd_notify protocol (RUNNING: READY=1, STOP_PENDING: STOPPING=1,
// always a STATUS= text).
//
// Only platform/com/types.h is included, so that this header goes together with the registry's.
#pragma once

#include "platform/com/types.h"

#include <string>
#include <string_view>

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

struct SERVICE_STATUS
{
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;
using LPDWORD = DWORD*;

using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD argc, LPSTR* argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);

struct SERVICE_TABLE_ENTRYA
{
    LPSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};

// Service types and states.
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

// Controls and the controls a service accepts.
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;

// Start types and error control.
inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;

// Access rights.
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0x000F003F;
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0x000F01FF;
inline constexpr DWORD SERVICE_DELETE = 0x00010000; // the standard DELETE right

// Win32 errors of the service calls (GetLastError).
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_INVALID_SERVICE_ACCOUNT = 1057;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr DWORD ERROR_DATABASE_DOES_NOT_EXIST = 1065;
inline constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr DWORD ERROR_SERVICE_EXISTS = 1073;

// Only the local machine (machineName null or empty) and the active database (null or
// "ServicesActive"). Fails with ERROR_DATABASE_DOES_NOT_EXIST when the service directory does
// not exist, ERROR_ACCESS_DENIED when a right to create services is asked for and it is not
// writable.
SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD desiredAccess) noexcept;

// Writes the unit file. Service type SERVICE_WIN32_OWN_PROCESS only; start type auto, demand or
// disabled. The binary path is the program file (no arguments) and must not hold control
// characters. Dependencies (texts ended by an empty one) become After= lines of their units,
// except "RPCSS", which nothing here stands for. No account (or LocalSystem) runs as root, any
// other account name as that user; the password is not used. When ZRL_REGISTRY_ROOT is set, the
// service gets the same value, so that it runs against the registry it was registered in.
SC_HANDLE CreateServiceA(SC_HANDLE scManager, LPCSTR serviceName, LPCSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCSTR binaryPathName,
                         LPCSTR loadOrderGroup, LPDWORD tagId, LPCSTR dependencies, LPCSTR serviceStartName,
                         LPCSTR password) noexcept;

// ERROR_SERVICE_DOES_NOT_EXIST when the unit file does not exist.
SC_HANDLE OpenServiceA(SC_HANDLE scManager, LPCSTR serviceName, DWORD desiredAccess) noexcept;

// SERVICE_CONTROL_STOP only; needs SERVICE_STOP. ERROR_SERVICE_NOT_ACTIVE when no systemd
// manages the directory or the stop did not succeed.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) noexcept;

// Removes the unit file; needs the DELETE right.
BOOL DeleteService(SC_HANDLE service) noexcept;

BOOL CloseServiceHandle(SC_HANDLE handle) noexcept;

// Runs the first entry's service (one service per process) and returns when its main routine
// has returned. See above for when it fails.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* serviceTable) noexcept;

// Only inside the dispatcher's service and for its name (without regard to case).
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR serviceName, LPHANDLER_FUNCTION handler) noexcept;

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS status) noexcept;

namespace zrl {

// "<name in lower case, every run of other characters than ASCII letters and digits one '-',
// none at either end>.service"; empty when nothing of the name is left.
std::string ServiceUnitName(std::string_view serviceName);

// The directory the unit files go to (see above).
std::string ServiceDirectory();

// True when systemd started this process.
bool StartedByServiceManager() noexcept;

// Sends one sd_notify datagram ("READY=1", "STOPPING=1\nSTATUS=...") to $NOTIFY_SOCKET (a path,
// or an abstract address after '@'). False when there is no socket or the send failed.
bool NotifyServiceManager(std::string_view state) noexcept;

} // namespace zrl
