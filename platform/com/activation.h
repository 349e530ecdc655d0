// Apartments, process security, class objects and activation inside the process.
//
// The class table holds the class objects registered with CoRegisterClassObject;
// CoGetClassObject and CoCreateInstance look there first. What the table does not have goes to
// the class-object resolver that the cross-process layer installs (activation of other
// programs); without one the class is not registered.
#pragma once

#include "platform/com/interfaces.h"
#include "platform/com/module.h"
#include "platform/com/object.h"
#include "platform/com/types.h"

#include <functional>
#include <optional>

using PSECURITY_DESCRIPTOR = void*;
using LPDWORD = DWORD*;

enum CLSCTX : DWORD
{
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
};
inline constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
inline constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
inline constexpr DWORD CLSCTX_ALL = CLSCTX_SERVER | CLSCTX_INPROC_HANDLER;

// The class object is registered already: here, another live server serves it at its endpoint.
inline constexpr HRESULT CO_E_OBJISREG = MakeHResult(0x800401FCu);

enum REGCLS : DWORD
{
    REGCLS_SINGLEUSE = 0,
    REGCLS_MULTIPLEUSE = 1,
    REGCLS_MULTI_SEPARATE = 2,
    REGCLS_SUSPENDED = 4,
    REGCLS_SURROGATE = 8,
};

enum COINIT : DWORD
{
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
};

inline constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_NONE = 1;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CONNECT = 2;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT = 4;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_INTEGRITY = 5;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;

inline constexpr DWORD RPC_C_IMP_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_IMP_LEVEL_ANONYMOUS = 1;
inline constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;
inline constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr DWORD RPC_C_IMP_LEVEL_DELEGATE = 4;

inline constexpr DWORD EOAC_NONE = 0;

struct SOLE_AUTHENTICATION_SERVICE
{
    DWORD dwAuthnSvc;
    DWORD dwAuthzSvc;
    OLECHAR* pPrincipalName;
    HRESULT hr;
};

// ---- Apartments -------------------------------------------------------------------------------

// Counts per thread: the first call answers S_OK, further ones S_FALSE; a call asking for the
// other apartment kind than the thread's answers RPC_E_CHANGED_MODE and counts nothing.
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) noexcept;
HRESULT CoInitialize(LPVOID pvReserved) noexcept;
void CoUninitialize() noexcept;
HRESULT OleInitialize(LPVOID pvReserved) noexcept;
void OleUninitialize() noexcept;

// Records its arguments for the cross-process layer (GetProcessSecurity); S_OK.
HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR pSecDesc, LONG cAuthSvc, SOLE_AUTHENTICATION_SERVICE* asAuthSvc,
                             void* pReserved1, DWORD dwAuthnLevel, DWORD dwImpLevel, void* pAuthList,
                             DWORD dwCapabilities, void* pReserved3) noexcept;

// ---- Class objects --------------------------------------------------------------------------

// Holds a reference to the class object until it is revoked. Cookies are never 0.
HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags,
                              LPDWORD lpdwRegister) noexcept;
// E_INVALIDARG for a cookie that names no registration.
HRESULT CoRevokeClassObject(DWORD dwRegister) noexcept;
HRESULT CoSuspendClassObjects() noexcept;
HRESULT CoResumeClassObjects() noexcept;

// REGDB_E_CLASSNOTREG when neither the class table (for a context in dwClsContext) nor the
// resolver has the class.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv) noexcept;
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) noexcept;

struct COSERVERINFO
{
    DWORD dwReserved1;
    LPWSTR pwszName;
    void* pAuthInfo;
    DWORD dwReserved2;
};

struct MULTI_QI
{
    const IID* pIID;
    IUnknown* pItf;
    HRESULT hr;
};

inline constexpr HRESULT CO_S_NOTALLINTERFACES = MakeHResult(0x00080012u);

// One object and several of its interfaces: S_OK when every one was found,
// CO_S_NOTALLINTERFACES when some were, E_NOINTERFACE when none. A server named in pServerInfo
// other than this machine cannot be reached yet: HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE).
HRESULT CoCreateInstanceEx(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsCtx, COSERVERINFO* pServerInfo,
                           DWORD dwCount, MULTI_QI* pResults) noexcept;

// Lock and unlock the module; the release that brings the count to zero also suspends the
// class objects, so that no activation slips in while the server shuts down.
ULONG CoAddRefServerProcess() noexcept;
ULONG CoReleaseServerProcess() noexcept;

// Cuts the object's connections to other processes: the disconnect hook's answer, S_OK when
// none is installed.
HRESULT CoDisconnectObject(IUnknown* pUnk, DWORD dwReserved) noexcept;

namespace zrl {

// A class object for a creator function. It does not lock the module; LockServer does.
class ClassFactory : public ComObjectRoot, public IClassFactory
{
public:
    explicit ClassFactory(CreatorFunction creator) noexcept : m_creator(creator) {}

    ZRL_BEGIN_INTERFACE_MAP(ClassFactory)
    ZRL_INTERFACE_ENTRY(IClassFactory)
    ZRL_END_INTERFACE_MAP()

    // Refuses aggregation with CLASS_E_NOAGGREGATION.
    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) noexcept override;
    HRESULT LockServer(BOOL fLock) noexcept override;

private:
    CreatorFunction m_creator;
};

HRESULT CreateClassFactory(CreatorFunction creator, REFIID riid, void** ppv) noexcept;

// Apartment initialisations of the calling thread still in force.
ULONG ApartmentInitCount() noexcept;

struct ProcessSecurity
{
    bool hasSecurityDescriptor = false;
    LONG authenticationServices = -1;
    DWORD authenticationLevel = RPC_C_AUTHN_LEVEL_DEFAULT;
    DWORD impersonationLevel = RPC_C_IMP_LEVEL_DEFAULT;
    DWORD capabilities = EOAC_NONE;
};

// What the last CoInitializeSecurity recorded; nullopt before the first call.
std::optional<ProcessSecurity> GetProcessSecurity() noexcept;

// Asked for classes that the class table does not have; answers like CoGetClassObject.
using ClassObjectResolver = std::function<HRESULT(REFCLSID clsid, DWORD clsctx, REFIID riid, void** ppv)>;
void SetClassObjectResolver(ClassObjectResolver resolver);

// Asked for a class object on another machine (COSERVERINFO naming a host other than this one);
// answers like CoGetClassObject. Without it such requests fail with RPC_S_SERVER_UNAVAILABLE.
using RemoteClassObjectResolver = std::function<HRESULT(LPCWSTR host, REFCLSID clsid, REFIID riid, void** ppv)>;
void SetRemoteClassObjectResolver(RemoteClassObjectResolver resolver);

using DisconnectHook = std::function<HRESULT(IUnknown* object)>;
void SetDisconnectHook(DisconnectHook hook);

// Told, with no lock held, when a class object registered for a local or remote server context
// comes (true) or goes (false), so that the cross-process layer can publish or withdraw it. A
// failure to publish (CO_E_OBJISREG: another live server serves the class there) undoes the
// registration, and CoRegisterClassObject answers it; what a withdrawal answers is ignored.
using ClassPublishHook = std::function<HRESULT(REFCLSID clsid, bool published)>;
void SetClassPublishHook(ClassPublishHook hook);

// A class object for another process: the class table only, for a local or remote context.
// CO_E_SERVER_STOPPING when the class is registered but suspended, its single use is spent or the
// module is stopping (GetModule().Stopping()).
HRESULT GetRegisteredClassObject(REFCLSID clsid, DWORD clsctx, REFIID riid, void** ppv) noexcept;
// What GetRegisteredClassObject would answer now, without handing out (or spending) anything:
// S_OK, CO_E_SERVER_STOPPING or REGDB_E_CLASSNOTREG.
HRESULT QueryRegisteredClassObject(REFCLSID clsid, DWORD clsctx) noexcept;

} // namespace zrl
