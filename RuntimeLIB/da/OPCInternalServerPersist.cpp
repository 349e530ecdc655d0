// The server object's persistence, forwarded to the configuration store, and its part in the
// shutdown: the notice to the clients' IOPCShutdown sinks and the disconnection of its groups.
#include "RuntimeLIB/da/OPCInternalServer.h"

#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "platform/com/activation.h"

#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

enum : DWORD
{
    kStatGetClassID = 18,
    kStatIsDirty = 19,
    kStatLoad = 20,
    kStatSave = 21,
    kStatSaveCompleted = 22,
    kStatGetCurFile = 23,
};

} // namespace

// ---- IPersistFile: the configuration store answers ---------------------------------------------------
// A store without IPersistFile answers nothing: E_FAIL.

HRESULT COPCInternalServer::_GetClassID(CLSID* pClassID)
{
    CountCall(kStatGetClassID);
    zrl::CriticalSectionLock lock(m_cs);
    return m_persist ? m_persist->GetClassID(pClassID) : E_FAIL;
}

HRESULT COPCInternalServer::_IsDirty()
{
    CountCall(kStatIsDirty);
    zrl::CriticalSectionLock lock(m_cs);
    return m_persist ? m_persist->IsDirty() : E_FAIL;
}

// Holds the object lock for the whole load; the store takes its own lock inside.
HRESULT COPCInternalServer::_Load(LPCOLESTR pszFileName, DWORD dwMode)
{
    CountCall(kStatLoad);
    zrl::CriticalSectionLock lock(m_cs);
    return m_persist ? m_persist->Load(pszFileName, dwMode) : E_FAIL;
}

HRESULT COPCInternalServer::_Save(LPCOLESTR pszFileName, BOOL fRemember)
{
    CountCall(kStatSave);
    zrl::CriticalSectionLock lock(m_cs);
    return m_persist ? m_persist->Save(pszFileName, fRemember) : E_FAIL;
}

HRESULT COPCInternalServer::_SaveCompleted(LPCOLESTR pszFileName)
{
    CountCall(kStatSaveCompleted);
    zrl::CriticalSectionLock lock(m_cs);
    return m_persist ? m_persist->SaveCompleted(pszFileName) : E_FAIL;
}

HRESULT COPCInternalServer::_GetCurFile(LPOLESTR* ppszFileName)
{
    CountCall(kStatGetCurFile);
    zrl::CriticalSectionLock lock(m_cs);
    if (!m_persist) {
        if (ppszFileName != nullptr)
            *ppszFileName = nullptr;
        return E_FAIL;
    }
    return m_persist->GetCurFile(ppszFileName);
}

// ---- Shutdown -----------------------------------------------------------------------------------------

// No lock of this object is held: the enumeration is a snapshot of the connections with a
// reference on each sink, and the server component calls the sinks from it.
HRESULT COPCInternalServer::ShutdownClients(LPCWSTR reason)
{
    zrl::ComPtr<IEnumConnections> connections;
    HRESULT hr = m_shutdown.EnumConnections(&connections);
    if (FAILED(hr))
        return hr;
    zrl::ComPtr<IOPCServerComponent> component;
    GetServerComponent(&component);
    if (!component)
        return E_FAIL;
    return component->BroadcastShutdown(connections.Get(), reason != nullptr ? reason : u"");
}

// Holds the group-list lock for the whole walk, so that the client's group calls wait for it.
HRESULT COPCInternalServer::DisconnectGroups()
{
    zrl::CriticalSectionLock lock(m_groupCs);
    std::vector<zrl::ComPtr<IOPCInternalGroup>> groups;
    try {
        groups.reserve(m_groups.size());
        for (const auto& entry : m_groups)
            groups.push_back(entry.second);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    HRESULT result = S_OK;
    for (const zrl::ComPtr<IOPCInternalGroup>& group : groups) {
        if (CoDisconnectObject(group.Get(), 0) != S_OK)
            result = S_FALSE;
        OPCHANDLE handle = 0;
        const HRESULT known = group->GetServerHandle(&handle);
        if (known != S_OK)
            result = S_FALSE;
        if (group->DisconnectClients() != S_OK)
            result = S_FALSE;
        if (SUCCEEDED(known) && _RemoveGroup(handle, TRUE) != S_OK)
            result = S_FALSE;
    }
    return result;
}
