// The process-wide registries of server handles: one for the groups of every DA server object
// (server group handles) and one for the items of every group (server item handles). Handles are
// unique across the process while their object is registered; 0 is never issued.
//
// The registry lock is a leaf for the objects it holds: nothing is called on them under it
// except AddRef (a released reference is moved out and dropped after the lock is left).
#pragma once

#include "platform/com/comptr.h"
#include "platform/opc/opc_common.h"
#include "platform/service/sync.h"

#include <new>
#include <unordered_map>

struct IOPCInternalGroup;
struct IOPCInternalGroupItem;

template <class I>
class COPCHandleRegistry
{
public:
    COPCHandleRegistry() = default;
    COPCHandleRegistry(const COPCHandleRegistry&) = delete;
    COPCHandleRegistry& operator=(const COPCHandleRegistry&) = delete;

    // Enters the object (one reference) under the next free handle after the last issued one.
    HRESULT Issue(I* object, OPCHANDLE* handle) noexcept
    {
        if (object == nullptr || handle == nullptr)
            return E_INVALIDARG;
        zrl::CriticalSectionLock lock(m_cs);
        OPCHANDLE next = m_lastIssued;
        do {
            ++next;
            if (next == 0)
                next = 1;
        } while (m_map.count(next) != 0);
        try {
            m_map.emplace(next, zrl::ComPtr<I>(object));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        m_lastIssued = next;
        *handle = next;
        return S_OK;
    }

    // E_FAIL when the handle is not registered. The registry's reference moves to `removed`, so
    // that it is dropped outside the lock.
    HRESULT Remove(OPCHANDLE handle) noexcept
    {
        zrl::ComPtr<I> removed;
        return Remove(handle, removed);
    }
    HRESULT Remove(OPCHANDLE handle, zrl::ComPtr<I>& removed) noexcept
    {
        zrl::ComPtr<I> taken;
        {
            zrl::CriticalSectionLock lock(m_cs);
            auto it = m_map.find(handle);
            if (it == m_map.end())
                return E_FAIL;
            taken = std::move(it->second);
            m_map.erase(it);
        }
        removed = std::move(taken);
        return S_OK;
    }

    // The object with a reference; E_FAIL when the handle is not registered.
    HRESULT Lookup(OPCHANDLE handle, zrl::ComPtr<I>& object) noexcept
    {
        zrl::CriticalSectionLock lock(m_cs);
        auto it = m_map.find(handle);
        if (it == m_map.end())
            return E_FAIL;
        object = it->second;
        return S_OK;
    }

    bool Contains(OPCHANDLE handle) noexcept
    {
        zrl::CriticalSectionLock lock(m_cs);
        return m_map.count(handle) != 0;
    }

    // For diagnostics and tests.
    size_t GetCount() noexcept
    {
        zrl::CriticalSectionLock lock(m_cs);
        return m_map.size();
    }
    OPCHANDLE GetLastIssued() noexcept
    {
        zrl::CriticalSectionLock lock(m_cs);
        return m_lastIssued;
    }
    void SetLastIssued(OPCHANDLE handle) noexcept
    {
        zrl::CriticalSectionLock lock(m_cs);
        m_lastIssued = handle;
    }

private:
    CRITICAL_SECTION m_cs;
    OPCHANDLE m_lastIssued ZRL_GUARDED_BY(m_cs) = 0;
    // Hashed: a tree node per item cost half as much again, and nothing walks the handles in order.
    std::unordered_map<OPCHANDLE, zrl::ComPtr<I>> m_map ZRL_GUARDED_BY(m_cs);
};

// Never destroyed: groups and items that a client still holds at exit stay reachable.
COPCHandleRegistry<IOPCInternalGroup>& GetServerGroupRegistry() noexcept;
COPCHandleRegistry<IOPCInternalGroupItem>& GetItemHandleRegistry() noexcept;
