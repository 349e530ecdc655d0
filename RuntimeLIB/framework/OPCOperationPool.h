// A fixed pool of device operations (the runtime engine keeps one of readers, one of writers):
// a semaphore counts the free ones, so a caller waits for one without holding a lock.
#pragma once

#include "RuntimeLIB/framework/OPCHandle.h"
#include "RuntimeLIB/framework/OPCRuntimeInterfaces.h"
#include "platform/base/critical_section.h"
#include "platform/com/comptr.h"

#include <new>
#include <utility>
#include <vector>

template <class Operation>
class COPCOperationPool
{
public:
    COPCOperationPool() = default;
    COPCOperationPool(const COPCOperationPool&) = delete;
    COPCOperationPool& operator=(const COPCOperationPool&) = delete;

    // Room for `size` operations, all counted free; Fill then adds them one by one. E_FAIL when
    // the semaphore cannot be had, E_OUTOFMEMORY when the room cannot.
    HRESULT Create(LONG size) noexcept
    {
        if (!m_free.Create(size, size))
            return E_FAIL;
        try {
            zrl::CriticalSectionLock lock(m_cs);
            m_operations.reserve(static_cast<std::size_t>(size));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    void Fill(zrl::ComPtr<Operation> operation)
    {
        zrl::CriticalSectionLock lock(m_cs);
        m_operations.push_back(std::move(operation)); // capacity reserved by Create
    }
    void Clear() noexcept
    {
        zrl::CriticalSectionLock lock(m_cs);
        m_operations.clear();
    }

    // Waits up to timeoutMs for a free operation: kRuntimeWaitTimeout, E_FAIL, or S_OK with the
    // operation (empty only when the pool was never filled). Every S_OK needs its Return.
    HRESULT Take(DWORD timeoutMs, zrl::ComPtr<Operation>& operation)
    {
        const DWORD wait = m_free.Wait(timeoutMs);
        if (wait == WAIT_TIMEOUT)
            return kRuntimeWaitTimeout;
        if (wait != WAIT_OBJECT_0)
            return E_FAIL;
        zrl::CriticalSectionLock lock(m_cs);
        if (!m_operations.empty()) {
            operation = std::move(m_operations.back());
            m_operations.pop_back();
        }
        return S_OK;
    }
    void Return(zrl::ComPtr<Operation> operation) noexcept
    {
        if (operation) {
            zrl::CriticalSectionLock lock(m_cs);
            m_operations.push_back(std::move(operation)); // never beyond the reserved capacity
        }
        m_free.Release();
    }

private:
    COPCSemaphore m_free;
    CRITICAL_SECTION m_cs;
    std::vector<zrl::ComPtr<Operation>> m_operations ZRL_GUARDED_BY(m_cs);
};
