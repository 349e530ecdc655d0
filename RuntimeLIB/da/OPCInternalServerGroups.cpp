// The server object's groups: adding, naming, finding, removing and enumerating them, the status
// record, and the process-wide server group handles.
#include "RuntimeLIB/da/OPCInternalServer.h"

#include "RuntimeLIB/da/OPCEnumGroup.h"
#include "RuntimeLIB/da/OPCEnumInterfaces.h"
#include "RuntimeLIB/da/OPCGroup.h"
#include "RuntimeLIB/da/OPCHandleRegistry.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/alloc.h"
#include "platform/com/taskmem.h"
#include "platform/opc/opc_errors.h"
#include "platform/opc/opc_taskmem.h"

#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

namespace {

// These indexes are handed to CountCall at the top of the matching entry points, before their
// arguments are checked, so rejected calls are counted too.
enum : DWORD
{
    kStatGetGroupByName = 2,
    kStatGetStatus = 3,
    kStatRemoveGroup = 4,
    kStatCreateGroupEnumerator = 5,
};

const IID kIIDEnumUnknown = IEnumUnknown::kIID;
const IID kIIDEnumString = IEnumString::kIID;

} // namespace

// ---- Adding -------------------------------------------------------------------------------------

HRESULT COPCInternalServer::_AddGroup(LPCWSTR szName, BOOL bActive, BOOL bEnable, DWORD dwRequestedUpdateRate,
                                      OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID,
                                      OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate, REFIID riid,
                                      IUnknown** ppUnk)
{
    // The lock is held to the end, so the duplicate check, the handle registration and the
    // insertion into m_groups happen as one step. It must be reentrant, because GenerateGroupName
    // takes it again further down.
    zrl::CriticalSectionLock lock(m_groupCs);
    if (ppUnk == nullptr)
        return E_INVALIDARG;
    *ppUnk = nullptr;
    if (phServerGroup != nullptr)
        *phServerGroup = 0;
    if (pRevisedUpdateRate != nullptr)
        *pRevisedUpdateRate = 0;
    // NaN needs its own test because both range comparisons are false for it. The bounds
    // themselves are accepted: 0 and 100 pass, 100.5 is refused.
    if (pPercentDeadband != nullptr &&
        (std::isnan(*pPercentDeadband) || *pPercentDeadband < 0.0f || *pPercentDeadband > 100.0f))
        return E_INVALIDARG;

    std::u16string name;
    try {
        // A null and an empty name are treated alike: both get a generated "$Group_" name, which
        // has already been checked against m_groups.
        if (szName != nullptr && szName[0] != 0) {
            name = szName;
            if (m_groups.count(name) != 0)
                return OPC_E_DUPLICATENAME;
        } else {
            const HRESULT hr = GenerateGroupName(&name, FALSE);
            if (FAILED(hr))
                return hr;
        }
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }

    LONG timeBias = 0;
    // A null pointer means the client leaves the bias to the server, so it comes from the DA
    // component. Without that component the call can succeed only if the client supplies a bias.
    if (pTimeBias != nullptr) {
        timeBias = *pTimeBias;
    } else {
        if (!m_daComponent)
            return E_FAIL;
        const HRESULT hr = m_daComponent->GetTimeBias(&timeBias);
        if (FAILED(hr))
            return hr;
    }
    const FLOAT deadband = pPercentDeadband != nullptr ? *pPercentDeadband : 0.0f;

    zrl::ComPtr<IOPCInternalGroup> group;
    HRESULT hr = CreateGroupObject(&group);
    if (FAILED(hr))
        return hr;
    // RegisterGroup withdraws the handle and detaches the group itself when a step fails, so
    // nothing has to be undone here. From the next line on, each failure has to go through
    // UnregisterGroup.
    hr = RegisterGroup(group.Get(), name.c_str(), bActive, bEnable, dwRequestedUpdateRate, hClientGroup, timeBias,
                       deadband, dwLCID);
    if (FAILED(hr))
        return hr;
    OPCHANDLE handle = 0;
    hr = group->GetServerHandle(&handle);
    if (FAILED(hr)) {
        // The empty name tells UnregisterGroup that the group is not in m_groups yet, and the zero
        // handle makes it ask the group for its handle.
        UnregisterGroup(group.Get(), std::u16string(), 0);
        return hr;
    }
    if (phServerGroup != nullptr)
        *phServerGroup = handle;
    try {
        // The map keeps its own reference, so the group outlives the local pointer and stays on
        // the server even if the client releases its interface.
        m_groups.emplace(name, group);
    } catch (const std::bad_alloc&) {
        UnregisterGroup(group.Get(), std::u16string(), handle);
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    DWORD revised = 0;
    // The rate is read back because the group may settle on another one than was requested. If 10
    // was requested and the group reports 100, the client gets 100 and the call ends with
    // OPC_S_UNSUPPORTEDRATE, which is still a success code.
    hr = group->GetUpdateRate(&revised);
    if (FAILED(hr)) {
        UnregisterGroup(group.Get(), name, handle);
        return hr;
    }
    if (pRevisedUpdateRate != nullptr)
        *pRevisedUpdateRate = revised;
    // This gives the client its own reference. It comes last, so a client never receives an
    // interface to a group that is then withdrawn.
    hr = group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
    if (FAILED(hr)) {
        *ppUnk = nullptr;
        UnregisterGroup(group.Get(), name, handle);
        return hr;
    }
    return revised != dwRequestedUpdateRate ? OPC_S_UNSUPPORTEDRATE : S_OK;
}

// Undoes a registration that AddGroup cannot complete; under the group-list lock.
HRESULT COPCInternalServer::UnregisterGroup(IOPCInternalGroup* group, const std::u16string& name,
                                            OPCHANDLE handle) noexcept
{
    // Removing the group from the registry and from m_groups may drop the last other references,
    // so this one keeps the object alive until the function ends.
    zrl::ComPtr<IOPCInternalGroup> keep(group);
    if (handle == 0)
        group->GetServerHandle(&handle);
    zrl::ComPtr<IOPCInternalGroup> registered;
    GetServerGroupRegistry().Remove(handle, registered);
    DetachGroup(group);
    if (!name.empty()) {
        auto it = m_groups.find(name);
        // The pointer is compared as well as the name, so that a different group stored under the
        // same name is not erased.
        if (it != m_groups.end() && it->second.Get() == group)
            m_groups.erase(it);
    }
    return S_OK;
}

HRESULT COPCInternalServer::CreateGroupObject(IOPCInternalGroup** group)
{
    return CountOutOfMemory(CreateGroupInstance(group));
}

// Issues a handle, then links and configures the group in a chain where each step runs only if
// those before it succeeded, so hr holds the first failure. On failure the handle is withdrawn and
// the group detached, but m_groups is left to the caller.
HRESULT COPCInternalServer::RegisterGroup(IOPCInternalGroup* group, LPCWSTR name, BOOL bActive, BOOL bEnable,
                                          DWORD updateRate, OPCHANDLE clientGroup, LONG timeBias, FLOAT percentDeadband,
                                          LCID locale)
{
    OPCHANDLE handle = 0;
    HRESULT hr = GetServerGroupRegistry().Issue(group, &handle);
    if (FAILED(hr))
        return CountOutOfMemory(hr);
    zrl::ComPtr<IOPCRuntime> runtime;
    {
        // The runtime pointer is copied under its own lock, and the lock is dropped before any
        // group method is called. The local reference keeps the runtime alive through the setup
        // even if m_runtime is replaced meanwhile.
        zrl::CriticalSectionLock linkLock(m_linkCs);
        runtime = m_runtime;
    }
    hr = group->SetServerComponent(m_serverComponent.Get());
    if (SUCCEEDED(hr))
        hr = group->SetDAComponent(m_daComponent.Get());
    if (SUCCEEDED(hr))
        hr = group->SetRuntimeEngine(runtime.Get());
    // This gives the group its link back to this server, which LookupGroup relies on to tell whose
    // group it is. DetachGroup cuts it again by passing null.
    if (SUCCEEDED(hr))
        hr = group->Initialize(this);
    if (SUCCEEDED(hr))
        hr = group->SetServerHandle(handle);
    if (SUCCEEDED(hr))
        hr = group->SetName(name != nullptr ? name : u"");
    if (SUCCEEDED(hr))
        hr = group->SetUpdateRate(updateRate);
    if (SUCCEEDED(hr))
        hr = group->SetClientGroupHandle(clientGroup);
    if (SUCCEEDED(hr))
        hr = group->SetTimeBias(timeBias);
    if (SUCCEEDED(hr))
        hr = group->SetPercentDeadband(percentDeadband);
    if (SUCCEEDED(hr))
        hr = group->SetLocaleID(locale);
    // Activation and enabling come after all the settings, so the group does not start working
    // with a missing name, rate, deadband or locale.
    if (SUCCEEDED(hr))
        hr = group->SetActive(bActive);
    if (SUCCEEDED(hr)) {
        hr = group->SetEnable(bEnable);
        if (FAILED(hr) && bActive)
            group->SetActive(FALSE);
    }
    if (FAILED(hr)) {
        // A group that cannot be set up must not stay reachable by its handle.
        zrl::ComPtr<IOPCInternalGroup> registered;
        GetServerGroupRegistry().Remove(handle, registered);
        DetachGroup(group);
    }
    return hr;
}

// Every step runs even when one before it failed: a group that stayed linked could reach this
// server object after it is gone. The first failure is answered.
HRESULT COPCInternalServer::DetachGroup(IOPCInternalGroup* group)
{
    if (group == nullptr)
        return E_INVALIDARG;
    HRESULT result = S_OK;
    // Keeps only the first failure: if SetEnable fails and Initialize fails after it, the code
    // from SetEnable is returned.
    auto step = [&](HRESULT hr) {
        if (FAILED(hr) && SUCCEEDED(result))
            result = hr;
    };
    // The group is stopped and marked as removed before its links are cut, so it is already
    // inactive when the server and runtime pointers go away.
    step(group->SetActive(FALSE));
    step(group->SetEnable(FALSE));
    step(group->SetRemoved(TRUE));
    step(group->Initialize(nullptr));
    step(group->SetRuntimeEngine(nullptr));
    return result;
}

// Tries numbers from the counter upwards until the name is free. With the counter at 1 and
// "$Group_1" taken, it returns "$Group_2" and leaves the counter at 2, so the next call probes
// from there. The name is not reserved: a caller must keep holding m_groupCs until it has inserted
// it.
HRESULT COPCInternalServer::GenerateGroupName(std::u16string* name, BOOL internal)
{
    if (name == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_groupCs);
    DWORD n = m_groupNameCounter;
    try {
        for (;;) {
            char text[32];
            // The buffer is ample: "$Group_" takes 7 characters, a 32-bit number at most 11 with
            // its sign, and the terminator 1, which makes 19 of 32.
            std::snprintf(text, sizeof text, internal ? "$$%d" : "$Group_%d", static_cast<int>(n));
            *name = AnsiToWString(text);
            if (m_groups.count(*name) == 0)
                break;
            ++n;
        }
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    // Reached only on success, so running out of memory leaves the counter where it was.
    ++m_groupNameCounter;
    return S_OK;
}

// ---- Finding, renaming, removing ------------------------------------------------------------------

HRESULT COPCInternalServer::_GetGroupByName(LPCWSTR szName, REFIID riid, IUnknown** ppUnk)
{
    CountCall(kStatGetGroupByName);
    if (ppUnk == nullptr || szName == nullptr)
        return E_INVALIDARG;
    *ppUnk = nullptr;
    zrl::CriticalSectionLock lock(m_groupCs);
    auto it = m_groups.find(szName);
    // An unknown name is answered with the same code as a null argument.
    if (it == m_groups.end())
        return E_INVALIDARG;
    // The interface is requested while the lock is held, so the group cannot be taken out of the
    // map between the search and the new reference.
    return it->second->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
}

// Resolves a handle to a group of this server and hands the caller a reference, which it must
// release. On failure the output is null.
HRESULT COPCInternalServer::LookupGroup(OPCHANDLE serverGroup, IOPCInternalGroup** group)
{
    if (group == nullptr)
        return E_INVALIDARG;
    *group = nullptr;
    zrl::CriticalSectionLock lock(m_groupCs);
    zrl::ComPtr<IOPCInternalGroup> found;
    if (FAILED(GetServerGroupRegistry().Lookup(serverGroup, found)))
        return OPC_E_INVALIDHANDLE;
    zrl::ComPtr<IOPCInternalServer> owner;
    const HRESULT hr = found->GetServer(&owner);
    if (FAILED(hr))
        return hr;
    // The registry is shared by all server objects in the process, so a valid handle may belong to
    // another server's group. Such a handle is reported as invalid, just like an unknown one.
    if (owner.Get() != static_cast<IOPCInternalServer*>(this))
        return OPC_E_INVALIDHANDLE;
    *group = found.Detach();
    return S_OK;
}

HRESULT COPCInternalServer::RenameGroup(LPCWSTR oldName, LPCWSTR newName)
{
    const std::u16string from = oldName != nullptr ? oldName : u"";
    const std::u16string to = newName != nullptr ? newName : u"";
    zrl::CriticalSectionLock lock(m_groupCs);
    // Equal names succeed at once, without checking that such a group exists. Without this exit,
    // the duplicate test below would refuse a group its own name.
    if (from == to)
        return S_OK;
    auto it = m_groups.find(from);
    if (it == m_groups.end())
        return E_INVALIDARG;
    if (m_groups.count(to) != 0)
        return OPC_E_DUPLICATENAME;
    // The reference is moved out before the entry is erased, because erasing it could otherwise
    // destroy the group. The key cannot be changed in place, hence the erase and the new
    // insertion.
    zrl::ComPtr<IOPCInternalGroup> group = std::move(it->second);
    m_groups.erase(it);
    const HRESULT hr = group->SetName(to.c_str());
    try {
        m_groups.emplace(to, group);
    } catch (const std::bad_alloc&) {
        // The group keeps its place under its old name.
        group->SetName(from.c_str());
        m_groups.emplace(from, group);
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return hr;
}

HRESULT COPCInternalServer::_RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce)
{
    CountCall(kStatRemoveGroup);
    zrl::CriticalSectionLock lock(m_groupCs);
    zrl::ComPtr<IOPCInternalGroup> group;
    // LookupGroup also checks ownership, so a client cannot remove another server's group by its
    // handle. It takes m_groupCs a second time on this thread.
    HRESULT hr = LookupGroup(hServerGroup, &group);
    if (FAILED(hr))
        return hr;
    zrl::ComPtr<IOPCInternalGroup> registered;
    if (FAILED(GetServerGroupRegistry().Remove(hServerGroup, registered)))
        return E_FAIL;
    // Released now so that this reference is not counted as one of the client's when the remaining
    // references are worked out below.
    registered.Release();
    LPWSTR rawName = nullptr;
    hr = group->GetName(&rawName);
    if (FAILED(hr))
        return hr;
    const std::u16string name = rawName != nullptr ? CoTaskMemToWString(rawName) : std::u16string();
    auto it = m_groups.find(name);
    // The entry must hold this very group, not merely one of the same name.
    if (it == m_groups.end() || it->second.Get() != group.Get())
        return E_INVALIDARG;
    hr = DetachGroup(group.Get());
    if (FAILED(hr))
        return hr;
    m_groups.erase(it);
    // What is left are the local reference and the client's.
    IOPCInternalGroup* raw = group.Detach();
    // COM offers no way to read a reference count except through the result of AddRef or Release,
    // so the pair is used as a probe. If the client holds one interface, Release returns 2 (client
    // and local), and remaining is 1. The final Release then gives up the local reference and may
    // destroy the group.
    raw->AddRef();
    const ULONG remaining = raw->Release() - 1;
    raw->Release();
    // Forced or not, the group has been detached and unlisted by now; the flag only suppresses the
    // in-use answer.
    if (bForce)
        return S_OK;
    return remaining > 0 ? OPC_S_INUSE : S_OK;
}

// ---- Enumerating and status ---------------------------------------------------------------------

HRESULT COPCInternalServer::CreateGroupEnumeratorObject(IUnknown** enumerator)
{
    if (enumerator == nullptr)
        return E_INVALIDARG;
    *enumerator = nullptr;
    // The object is asked for its IOPCEnumGroupInit interface, since the caller must fill it
    // before a client may use it.
    return COPCEnumGroup::Create(IOPCEnumGroupInit::kIID, reinterpret_cast<void**>(enumerator));
}

HRESULT COPCInternalServer::_CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, IUnknown** ppUnk)
{
    CountCall(kStatCreateGroupEnumerator);
    zrl::CriticalSectionLock lock(m_groupCs);
    if (ppUnk == nullptr)
        return E_INVALIDARG;
    *ppUnk = nullptr;
    if (dwScope < OPC_ENUM_PRIVATE_CONNECTIONS || dwScope > OPC_ENUM_ALL)
        return E_INVALIDARG;
    // The two purely public scopes select nothing here, so they end in S_FALSE with a null
    // enumerator. The remaining scopes all list the whole of m_groups, with no split between them.
    const bool selectsGroups = dwScope != OPC_ENUM_PUBLIC_CONNECTIONS && dwScope != OPC_ENUM_PUBLIC;
    // This check precedes the one for an empty list, so an unsupported interface gives
    // E_NOINTERFACE even when there are no groups.
    if (riid != kIIDEnumUnknown && riid != kIIDEnumString)
        return E_NOINTERFACE;
    if (!selectsGroups || m_groups.empty())
        return S_FALSE;

    zrl::ComPtr<IUnknown> created;
    HRESULT hr = CreateGroupEnumeratorObject(&created);
    if (FAILED(hr))
        return hr;
    zrl::ComPtr<IOPCEnumGroupInit> enumerator;
    hr = created.As(enumerator);
    if (FAILED(hr))
        return hr;
    hr = enumerator->SetScope(dwScope);
    if (FAILED(hr))
        return hr;
    const auto count = static_cast<LONG>(m_groups.size());
    // The enumerator takes its own references: the list holds borrowed pointers only.
    zrl::TaskMemPtr<IOPCInternalGroup*> groups;
    if (!groups.allocate(m_groups.size()))
        return CountOutOfMemory(E_OUTOFMEMORY);
    LONG index = 0;
    for (auto& [name, group] : m_groups)
        groups[index++] = group.Get();
    // The borrowed pointers stay valid during this call because m_groupCs is still held and the
    // map keeps its references.
    hr = enumerator->SetGroups(count, groups.get());
    if (FAILED(hr))
        return hr;
    hr = enumerator->SetServer(this);
    if (FAILED(hr))
        return hr;
    return enumerator->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
}

DWORD COPCInternalServer::GetGroupCount()
{
    zrl::CriticalSectionLock lock(m_groupCs);
    return static_cast<DWORD>(m_groups.size());
}

// Builds the record in local storage and hands it over only when every query has succeeded, so the
// client gets either a complete record or null.
HRESULT COPCInternalServer::_GetStatus(OPCSERVERSTATUS** ppServerStatus)
{
    CountCall(kStatGetStatus);
    // This lock is held while GetGroupCount takes m_groupCs. Code that holds m_groupCs must
    // therefore not go on to take m_cs, or two threads could block each other.
    zrl::CriticalSectionLock lock(m_cs);
    if (ppServerStatus == nullptr)
        return E_INVALIDARG;
    *ppServerStatus = nullptr;
    zrl::TaskMemArray<OPCSERVERSTATUS> status;
    if (!status.allocate(1))
        return CountOutOfMemory(E_OUTOFMEMORY);
    OPCSERVERSTATUS& out = status[0];
    if (!m_serverComponent || !m_daComponent)
        return E_FAIL;
    HRESULT hr = m_serverComponent->GetStartTime(&out.ftStartTime);
    if (FAILED(hr))
        return hr;
    hr = m_serverComponent->GetCurrentTime(&out.ftCurrentTime);
    if (FAILED(hr))
        return hr;
    GetLastUpdateTime(&out.ftLastUpdateTime);
    OPCSERVERSTATE state = OPC_STATUS_FAILED;
    hr = m_daComponent->GetServerState(&state);
    if (FAILED(hr))
        return hr;
    out.dwServerState = state;
    out.dwGroupCount = GetGroupCount();
    hr = m_daComponent->GetBandwidth(&out.dwBandWidth);
    if (FAILED(hr))
        return hr;
    hr = m_serverComponent->GetVersion(&out.wMajorVersion, &out.wMinorVersion, &out.wBuildNumber);
    if (FAILED(hr))
        return hr;
    out.wReserved = 0;
    hr = m_serverComponent->GetVendorInfo(&out.szVendorInfo);
    if (FAILED(hr))
        return hr;
    *ppServerStatus = status.release();
    return S_OK;
}
