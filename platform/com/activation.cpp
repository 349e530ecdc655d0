/*
 * Keeps the process's table of registered class objects and creates COM objects from it.
 * Registering appends an entry under the table lock and announces out-of-process classes through
 * the publish hook. Creating looks the class up in the table, falls back to a resolver when
 * nothing there matches, or goes to the remote resolver for another machine's name, and then calls
 * the class factory. Hooks, QueryInterface and factories are called with the table lock released,
 * so they may come back into these functions. Apartment counts are per thread, while the table,
 * its hooks and the security settings are shared by the process and guarded by locks.
 */
#include "platform/com/activation.h"

#include "platform/base/critical_section.h"
#include "platform/com/module.h"

#include <unistd.h>

#include <cctype>
#include <memory>
#include <string_view>
#include <vector>

namespace {

// ---- Apartments -------------------------------------------------------------------------------

struct Apartment
{
    // Initialisations of this thread not yet undone; kind means something only while this is above
    // zero.
    ULONG count = 0;
    DWORD kind = COINIT_MULTITHREADED;
};

thread_local Apartment t_apartment;

// Only this part of the flags decides the apartment kind, so calls that differ in other bits do
// not conflict.
constexpr DWORD kApartmentKindMask = COINIT_APARTMENTTHREADED;

// ---- Process security -----------------------------------------------------------------------

CRITICAL_SECTION g_securityMutex;
// Empty until CoInitializeSecurity has run; a later call replaces the earlier settings.
std::optional<zrl::ProcessSecurity> g_security ZRL_GUARDED_BY(g_securityMutex);

// ---- Class table ----------------------------------------------------------------------------

struct Registration
{
    DWORD cookie = 0;
    CLSID clsid{};
    zrl::ComPtr<IUnknown> object;
    DWORD clsctx = 0;
    DWORD flags = 0;
    bool suspended = false;
    bool used = false; // a single-use class object after its first connection
};

// The hooks and the registrations share one mutex. A hook is held by shared_ptr, so one copied out
// for a call stays alive even if it is replaced meanwhile.
struct ClassTable
{
    CRITICAL_SECTION mutex;
    std::vector<Registration> registrations ZRL_GUARDED_BY(mutex);
    DWORD lastCookie ZRL_GUARDED_BY(mutex) = 0;
    std::shared_ptr<const zrl::ClassObjectResolver> resolver ZRL_GUARDED_BY(mutex);
    std::shared_ptr<const zrl::RemoteClassObjectResolver> remoteResolver ZRL_GUARDED_BY(mutex);
    std::shared_ptr<const zrl::DisconnectHook> disconnectHook ZRL_GUARDED_BY(mutex);
    std::shared_ptr<const zrl::ClassPublishHook> publishHook ZRL_GUARDED_BY(mutex);
};

constexpr DWORD kOutOfProcess = CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

HRESULT Publish(const std::shared_ptr<const zrl::ClassPublishHook>& hook, REFCLSID clsid, bool published)
{
    return hook ? (*hook)(clsid, published) : S_OK;
}

ClassTable& Table()
{
    // Built on first use, so static initialisers in other source files can already register or
    // install hooks.
    static ClassTable table;
    return table;
}

DWORD NextCookie(ClassTable& table) ZRL_REQUIRES(table.mutex)
{
    // Zero is skipped when the counter wraps: after 0xFFFFFFFF comes 0, then 1 is returned.
    do
        ++table.lastCookie;
    while (table.lastCookie == 0);
    return table.lastCookie;
}

// Hooks are shared so that a caller can copy one under the lock and call it after.
template <class Hook>
void ReplaceHook(std::shared_ptr<const Hook> ClassTable::*slot, Hook hook)
{
    // An empty hook leaves this null, which clears the slot. It must stay declared before the
    // lock, or the old hook would be destroyed under the mutex.
    std::shared_ptr<const Hook> shared;
    if (hook)
        shared = std::make_shared<const Hook>(std::move(hook));
    ClassTable& table = Table();
    zrl::CriticalSectionLock lock(table.mutex);
    (table.*slot).swap(shared); // the old one goes after the lock
}

void SetSuspended(bool suspended)
{
    ClassTable& table = Table();
    zrl::CriticalSectionLock lock(table.mutex);
    for (Registration& registration : table.registrations)
        registration.suspended = suspended;
}

} // namespace

HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit) noexcept
{
    const DWORD kind = dwCoInit & kApartmentKindMask;
    // First call: S_OK, count 1. Second call with the same kind: S_FALSE, count 2. A call with the
    // other kind then gives RPC_E_CHANGED_MODE and leaves the count at 2, so it must not be paired
    // with CoUninitialize, while the S_FALSE call must be.
    if (t_apartment.count > 0) {
        if (t_apartment.kind != kind)
            return RPC_E_CHANGED_MODE;
        ++t_apartment.count;
        return S_FALSE;
    }
    t_apartment.kind = kind;
    t_apartment.count = 1;
    return S_OK;
}

HRESULT CoInitialize(LPVOID pvReserved) noexcept
{
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

void CoUninitialize() noexcept
{
    // A surplus call is ignored instead of wrapping the unsigned count.
    if (t_apartment.count > 0)
        --t_apartment.count;
}

HRESULT OleInitialize(LPVOID pvReserved) noexcept
{
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

void OleUninitialize() noexcept
{
    CoUninitialize();
}

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR pSecDesc, LONG cAuthSvc, SOLE_AUTHENTICATION_SERVICE*, void*,
                             DWORD dwAuthnLevel, DWORD dwImpLevel, void*, DWORD dwCapabilities, void*) noexcept
{
    zrl::ProcessSecurity security;
    security.hasSecurityDescriptor = pSecDesc != nullptr;
    security.authenticationServices = cAuthSvc;
    security.authenticationLevel = dwAuthnLevel;
    security.impersonationLevel = dwImpLevel;
    security.capabilities = dwCapabilities;
    zrl::CriticalSectionLock lock(g_securityMutex);
    g_security = security;
    return S_OK;
}

HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags,
                              LPDWORD lpdwRegister) noexcept
{
    if (lpdwRegister == nullptr)
        return E_INVALIDARG;
    *lpdwRegister = 0;
    if (pUnk == nullptr)
        return E_INVALIDARG;
    if (!zrl::AllocationAllowed())
        return E_OUTOFMEMORY;

    Registration registration;
    registration.clsid = rclsid;
    registration.object = pUnk;
    registration.clsctx = dwClsContext;
    // A multiple-use local server's class object serves its own process too.
    if ((flags & REGCLS_MULTIPLEUSE) != 0 && (dwClsContext & CLSCTX_LOCAL_SERVER) != 0)
        registration.clsctx |= CLSCTX_INPROC_SERVER;
    registration.flags = flags;
    registration.suspended = (flags & REGCLS_SUSPENDED) != 0;

    ClassTable& table = Table();
    zrl::CriticalSectionLock lock(table.mutex);
    try {
        // Room is made before a cookie is taken, so a failed allocation leaves the table unchanged
        // and push_back does not have to reallocate.
        table.registrations.reserve(table.registrations.size() + 1);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    registration.cookie = NextCookie(table);
    *lpdwRegister = registration.cookie;
    const bool outOfProcess = (dwClsContext & kOutOfProcess) != 0;
    const DWORD cookie = registration.cookie;
    table.registrations.push_back(std::move(registration));
    std::shared_ptr<const zrl::ClassPublishHook> hook = outOfProcess ? table.publishHook : nullptr;
    // The hook runs unlocked, so that it can call back into the table. From here other threads can
    // already find the class, before publishing has finished.
    lock.Unlock();
    const HRESULT published = Publish(hook, rclsid, true);
    if (SUCCEEDED(published))
        return S_OK;
    // Not reachable from outside: the registration goes again, and the caller learns why.
    zrl::ComPtr<IUnknown> released; // released after the lock
    lock.Lock();
    // Searched by cookie, because the table may have changed while unlocked; if the entry has been
    // revoked meanwhile, nothing is erased.
    std::erase_if(table.registrations, [&](Registration& entry) {
        if (entry.cookie != cookie)
            return false;
        released = std::move(entry.object);
        return true;
    });
    lock.Unlock();
    *lpdwRegister = 0;
    return published;
}

HRESULT CoRevokeClassObject(DWORD dwRegister) noexcept
{
    zrl::ComPtr<IUnknown> released; // released after the lock
    ClassTable& table = Table();
    zrl::CriticalSectionLock lock(table.mutex);
    for (auto it = table.registrations.begin(); it != table.registrations.end(); ++it) {
        // A cookie of zero is refused outright, so a caller that passes the zero left by a failed
        // registration gets E_INVALIDARG.
        if (it->cookie == dwRegister && dwRegister != 0) {
            released = std::move(it->object);
            const CLSID clsid = it->clsid;
            std::shared_ptr<const zrl::ClassPublishHook> hook =
                (it->clsctx & kOutOfProcess) != 0 ? table.publishHook : nullptr;
            table.registrations.erase(it);
            lock.Unlock();
            (void)Publish(hook, clsid, false);
            return S_OK;
        }
    }
    return E_INVALIDARG;
}

HRESULT CoSuspendClassObjects() noexcept
{
    SetSuspended(true);
    return S_OK;
}

HRESULT CoResumeClassObjects() noexcept
{
    SetSuspended(false);
    return S_OK;
}

namespace {

// resolved: the class object came from another process.
HRESULT GetClassObject(REFCLSID rclsid, DWORD dwClsContext, REFIID riid, LPVOID* ppv, bool& resolved) noexcept
{
    resolved = false;
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;

    zrl::ComPtr<IUnknown> object;
    std::shared_ptr<const zrl::ClassObjectResolver> resolver;
    {
        ClassTable& table = Table();
        zrl::CriticalSectionLock lock(table.mutex);
        for (Registration& registration : table.registrations) {
            // The contexts need to share one bit, and the first usable entry in registration order
            // wins.
            if (registration.clsid != rclsid || (registration.clsctx & dwClsContext) == 0 || registration.suspended ||
                registration.used)
                continue;
            // A single-use entry is marked under the lock, so two threads cannot both receive it.
            if ((registration.flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == 0)
                registration.used = true;
            object = registration.object;
            break;
        }
        // The resolver is fetched only as a fallback: a suspended or used-up entry counts as no
        // match here and leads to it.
        if (!object)
            resolver = table.resolver;
    }
    if (object)
        return object->QueryInterface(riid, ppv);
    if (!resolver)
        return REGDB_E_CLASSNOTREG;
    resolved = true;
    return (*resolver)(rclsid, dwClsContext, riid, ppv);
}

} // namespace

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID* ppv) noexcept
{
    bool resolved = false;
    return GetClassObject(rclsid, dwClsContext, riid, ppv, resolved);
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) noexcept
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    // A server whose last client left between handing out its class object and the creation
    // answers CO_E_SERVER_STOPPING, or is gone: the class is activated again, which starts a new
    // server. Each activation waits a bounded time, and so do these few attempts together.
    constexpr int kAttempts = 3;
    HRESULT hr = S_OK;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Declared inside the loop, so the factory of a stopped server is released before the next
        // attempt.
        zrl::ComPtr<IClassFactory> factory;
        bool resolved = false;
        hr = GetClassObject(rclsid, dwClsContext, IClassFactory::kIID, factory.ReleaseAndGetVoidAddress(), resolved);
        if (FAILED(hr))
            return hr;
        hr = factory->CreateInstance(pUnkOuter, riid, ppv);
        // Only a class object from the resolver is worth asking for again. If three attempts in a
        // row end in CO_E_SERVER_STOPPING or RPC_E_DISCONNECTED, the loop runs out and
        // CO_E_SERVER_EXEC_FAILURE is returned; another result ends it at once.
        if (!resolved || (hr != CO_E_SERVER_STOPPING && hr != RPC_E_DISCONNECTED))
            return hr;
    }
    return CO_E_SERVER_EXEC_FAILURE;
}

namespace {

bool NamesThisMachine(LPCWSTR name)
{
    if (name == nullptr || *name == 0)
        return true;
    std::u16string_view wanted(name);
    if (wanted == u"localhost" || wanted == u"127.0.0.1" || wanted == u"::1" || wanted == u".")
        return true;
    char host[256]{};
    if (::gethostname(host, sizeof host - 1) != 0)
        return false;
    const std::string_view own(host);
    // Lengths must agree, so a short name does not match a qualified one: "box" is not "box.lan".
    if (own.size() != wanted.size())
        return false;
    for (size_t i = 0; i < own.size(); ++i) {
        // Units from 0x80 up are compared as they are, since tolower is undefined for values that
        // do not fit an unsigned char.
        const char16_t a =
            wanted[i] < 0x80 ? static_cast<char16_t>(std::tolower(static_cast<int>(wanted[i]))) : wanted[i];
        if (a != static_cast<char16_t>(std::tolower(static_cast<unsigned char>(own[i]))))
            return false;
    }
    return true;
}

} // namespace

HRESULT CoCreateInstanceEx(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsCtx, COSERVERINFO* pServerInfo,
                           DWORD dwCount, MULTI_QI* pResults) noexcept
{
    if (dwCount == 0 || pResults == nullptr)
        return E_INVALIDARG;
    // Results get a defined state before creation starts, so later failure paths that return early
    // leave null pointers behind.
    for (DWORD i = 0; i < dwCount; ++i) {
        if (pResults[i].pIID == nullptr)
            return E_INVALIDARG;
        pResults[i].pItf = nullptr;
        pResults[i].hr = E_NOINTERFACE;
    }
    constexpr DWORD kRpcServerUnavailable = 1722;
    zrl::ComPtr<IUnknown> object;
    HRESULT hr = S_OK;
    if (pServerInfo != nullptr && !NamesThisMachine(pServerInfo->pwszName)) {
        std::shared_ptr<const zrl::RemoteClassObjectResolver> remote;
        {
            ClassTable& table = Table();
            zrl::CriticalSectionLock lock(table.mutex);
            remote = table.remoteResolver;
        }
        // 1722 converts to 0x800706BA. It is returned both when no remote resolver is set and when
        // the caller did not allow a remote server.
        if (!remote || (dwClsCtx & CLSCTX_REMOTE_SERVER) == 0)
            return HRESULT_FROM_WIN32(kRpcServerUnavailable);
        if (pUnkOuter != nullptr)
            return CLASS_E_NOAGGREGATION;
        zrl::ComPtr<IClassFactory> factory;
        hr = (*remote)(pServerInfo->pwszName, rclsid, IClassFactory::kIID, factory.ReleaseAndGetVoidAddress());
        if (SUCCEEDED(hr))
            hr = factory->CreateInstance(nullptr, IUnknown::kIID, object.ReleaseAndGetVoidAddress());
    } else {
        // The object is created once as IUnknown, and the requested interfaces are then queried
        // from it, so they come from one creation.
        hr = CoCreateInstance(rclsid, pUnkOuter, dwClsCtx, IUnknown::kIID, object.ReleaseAndGetVoidAddress());
    }
    if (FAILED(hr)) {
        for (DWORD i = 0; i < dwCount; ++i)
            pResults[i].hr = hr;
        return hr;
    }
    DWORD found = 0;
    for (DWORD i = 0; i < dwCount; ++i) {
        pResults[i].hr = object->QueryInterface(*pResults[i].pIID, reinterpret_cast<void**>(&pResults[i].pItf));
        if (SUCCEEDED(pResults[i].hr))
            ++found;
    }
    // With three interfaces requested, three found gives S_OK, one or two CO_S_NOTALLINTERFACES,
    // and none E_NOINTERFACE; the single results tell which failed.
    if (found == dwCount)
        return S_OK;
    return found == 0 ? E_NOINTERFACE : CO_S_NOTALLINTERFACES;
}

ULONG CoAddRefServerProcess() noexcept
{
    return static_cast<ULONG>(zrl::GetModule().Lock());
}

ULONG CoReleaseServerProcess() noexcept
{
    const LONG count = zrl::GetModule().Unlock();
    // At zero the class objects are suspended at once, so no new client is handed one from the
    // table while the server winds down.
    if (count == 0)
        CoSuspendClassObjects();
    return static_cast<ULONG>(count);
}

HRESULT CoDisconnectObject(IUnknown* pUnk, DWORD) noexcept
{
    if (pUnk == nullptr)
        return E_INVALIDARG;
    std::shared_ptr<const zrl::DisconnectHook> hook;
    {
        ClassTable& table = Table();
        zrl::CriticalSectionLock lock(table.mutex);
        hook = table.disconnectHook;
    }
    return hook ? (*hook)(pUnk) : S_OK;
}

namespace zrl {

HRESULT ClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) noexcept
{
    if (ppvObject == nullptr)
        return E_POINTER;
    *ppvObject = nullptr;
    if (pUnkOuter != nullptr)
        return CLASS_E_NOAGGREGATION;
    // Held across the creation, so that the module cannot reach zero and end the server between
    // the check and the new object's own lock.
    bool wasIdle = false;
    if (!GetModule().BeginActivation(wasIdle))
        return CO_E_SERVER_STOPPING;
    const HRESULT hr = m_creator(nullptr, riid, ppvObject);
    // Runs whether or not the creator succeeded, and passes back the flag BeginActivation was
    // given; a return added between the two would leave the activation open.
    GetModule().EndActivation(wasIdle);
    return hr;
}

HRESULT ClassFactory::LockServer(BOOL fLock) noexcept
{
    if (fLock)
        GetModule().Lock();
    else
        GetModule().Unlock();
    return S_OK;
}

HRESULT CreateClassFactory(CreatorFunction creator, REFIID riid, void** ppv) noexcept
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (creator == nullptr)
        return E_INVALIDARG;
    ComObjectNoLock<ClassFactory>* factory = nullptr;
    HRESULT hr = CreateObject(&factory, creator);
    if (FAILED(hr))
        return hr;
    hr = factory->QueryInterface(riid, ppv);
    // Gives up this function's own reference: after a successful QueryInterface the caller's
    // remains, after a failed one the factory goes away.
    factory->Release();
    return hr;
}

ULONG ApartmentInitCount() noexcept
{
    return t_apartment.count;
}

std::optional<ProcessSecurity> GetProcessSecurity() noexcept
{
    zrl::CriticalSectionLock lock(g_securityMutex);
    return g_security;
}

void SetClassObjectResolver(ClassObjectResolver resolver)
{
    ReplaceHook(&ClassTable::resolver, std::move(resolver));
}

void SetRemoteClassObjectResolver(RemoteClassObjectResolver resolver)
{
    ReplaceHook(&ClassTable::remoteResolver, std::move(resolver));
}

void SetDisconnectHook(DisconnectHook hook)
{
    ReplaceHook(&ClassTable::disconnectHook, std::move(hook));
}

void SetClassPublishHook(ClassPublishHook hook)
{
    ReplaceHook(&ClassTable::publishHook, std::move(hook));
}

HRESULT GetRegisteredClassObject(REFCLSID clsid, DWORD clsctx, REFIID riid, void** ppv) noexcept
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    ComPtr<IUnknown> object;
    bool registered = false;
    // Its last client has left and the process is ending: the caller starts a new server.
    const bool stopping = GetModule().Stopping();
    {
        ClassTable& table = Table();
        zrl::CriticalSectionLock lock(table.mutex);
        for (Registration& registration : table.registrations) {
            // All three must share a bit, so an entry registered just for in-process use stays
            // hidden from callers of this function.
            if (registration.clsid != clsid || (registration.clsctx & clsctx & kOutOfProcess) == 0)
                continue;
            // Remembered apart from finding a usable object: a class whose entries are suspended
            // or used, or whose server is stopping, yields CO_E_SERVER_STOPPING, whereas an
            // unknown class yields REGDB_E_CLASSNOTREG.
            registered = true;
            if (registration.suspended || registration.used || stopping)
                continue;
            if ((registration.flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == 0)
                registration.used = true;
            object = registration.object;
            break;
        }
    }
    if (object)
        return object->QueryInterface(riid, ppv);
    return registered ? CO_E_SERVER_STOPPING : REGDB_E_CLASSNOTREG;
}

// Reports availability by the same rules as GetRegisteredClassObject, but takes no object and does
// not use up a single-use entry.
HRESULT QueryRegisteredClassObject(REFCLSID clsid, DWORD clsctx) noexcept
{
    const bool stopping = GetModule().Stopping();
    ClassTable& table = Table();
    zrl::CriticalSectionLock lock(table.mutex);
    HRESULT hr = REGDB_E_CLASSNOTREG;
    for (const Registration& registration : table.registrations) {
        if (registration.clsid != clsid || (registration.clsctx & clsctx & kOutOfProcess) == 0)
            continue;
        if (!registration.suspended && !registration.used && !stopping)
            return S_OK;
        // The search goes on, since a later entry for the same class may still be usable.
        hr = CO_E_SERVER_STOPPING;
    }
    return hr;
}

} // namespace zrl
