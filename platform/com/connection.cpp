/*
 * Keeps the client sinks registered for one sink interface and hands them out to enumerators and
 * callers. Advise stores a counted pointer under a cookie, and Unadvise or UnadviseAll takes it
 * out again. The list is guarded by m_mutex, but references are dropped after the lock is
 * released, because a sink's Release can run client code that calls back into the connection
 * point. Readers get their own counted copies, so they can use a sink after it has been
 * disconnected.
 */
#include "platform/com/connection.h"

#include "platform/base/critical_section.h"

#include <atomic>

namespace zrl {

DWORD NextConnectionCookie() noexcept
{
    // The counter holds the last number given, so the first cookie is 1. After 0xFFFFFFFF the sum
    // wraps to 0, which the loop skips, giving 1 again. Relaxed order is enough because callers
    // need only distinct numbers.
    static std::atomic<DWORD> s_last{0};
    DWORD cookie = s_last.fetch_add(1, std::memory_order_relaxed) + 1;
    while (cookie == 0)
        cookie = s_last.fetch_add(1, std::memory_order_relaxed) + 1;
    return cookie;
}

ConnectionPoint::~ConnectionPoint()
{
    // Takes no lock, so no other thread may still be using the connection point here.
    for (const Connection& connection : m_connections)
        connection.sink->Release();
}

HRESULT ConnectionPoint::QueryInterface(REFIID riid, void** ppv) noexcept
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    // IUnknown answers with the connection point itself, not its owner. The owner is reached
    // through GetConnectionPointContainer.
    if (riid != IUnknown::kIID && riid != IConnectionPoint::kIID)
        return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<IConnectionPoint*>(this);
    return S_OK;
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* pIID) noexcept
{
    if (pIID == nullptr)
        return E_POINTER;
    *pIID = m_sinkIid;
    return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) noexcept
{
    if (ppCPC == nullptr)
        return E_POINTER;
    m_container->AddRef();
    *ppCPC = m_container;
    return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) noexcept
{
    if (pdwCookie == nullptr)
        return E_POINTER;
    *pdwCookie = 0;
    if (pUnkSink == nullptr)
        return E_POINTER;

    // The sink is a client's object: ask it before taking the lock.
    void* queried = nullptr;
    if (FAILED(pUnkSink->QueryInterface(m_sinkIid, &queried)) || queried == nullptr)
        return CONNECT_E_CANNOTCONNECT;
    // Takes over the reference from QueryInterface. Being declared before the lock, it is released
    // after the lock on the early returns below.
    ComPtr<IUnknown> sink = ComPtr<IUnknown>::Adopt(static_cast<IUnknown*>(queried));

    if (!AllocationAllowed())
        return E_OUTOFMEMORY;
    {
        zrl::CriticalSectionLock lock(m_mutex);
        if (m_maxConnections != 0 && m_connections.size() >= m_maxConnections)
            return CONNECT_E_ADVISELIMIT; // the sink goes after the lock
        // Making room first means push_back cannot throw once Detach has given up the reference,
        // which would otherwise leak.
        try {
            m_connections.reserve(m_connections.size() + 1);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        const DWORD cookie = NextConnectionCookie();
        m_connections.push_back(Connection{cookie, sink.Detach()});
        *pdwCookie = cookie;
    }
    return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD dwCookie) noexcept
{
    ComPtr<IUnknown> released;
    {
        zrl::CriticalSectionLock lock(m_mutex);
        for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
            if (it->cookie == dwCookie && dwCookie != 0) {
                // Connection is a plain struct, so erase releases nothing. Its reference moves to
                // `released`, which drops it on return, outside the lock.
                released = ComPtr<IUnknown>::Adopt(it->sink);
                m_connections.erase(it);
                break;
            }
        }
    }
    return released ? S_OK : CONNECT_E_NOCONNECTION;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** ppEnum) noexcept
{
    if (ppEnum == nullptr)
        return E_POINTER;
    *ppEnum = nullptr;
    if (!AllocationAllowed())
        return E_OUTOFMEMORY;
    // Lives outside the try block, so after a failed allocation the copies already made are
    // released with the lock no longer held.
    std::vector<ConnectionData> items;
    try {
        zrl::CriticalSectionLock lock(m_mutex);
        items.reserve(m_connections.size());
        for (const Connection& connection : m_connections)
            items.push_back(ConnectionData{ComPtr<IUnknown>(connection.sink), connection.cookie});
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return CreateEnumConnections(std::move(items), ppEnum);
}

std::size_t ConnectionPoint::GetConnectionCount() const noexcept
{
    zrl::CriticalSectionLock lock(m_mutex);
    return m_connections.size();
}

HRESULT ConnectionPoint::GetSinkUnknowns(std::vector<ComPtr<IUnknown>>& sinks) const noexcept
{
    if (!AllocationAllowed())
        return E_OUTOFMEMORY;
    std::vector<ComPtr<IUnknown>> snapshot;
    try {
        zrl::CriticalSectionLock lock(m_mutex);
        snapshot.reserve(m_connections.size());
        for (const Connection& connection : m_connections)
            snapshot.emplace_back(connection.sink);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // The swap comes only after a complete copy, so a failure leaves the caller's vector as it
    // was.
    sinks.swap(snapshot); // what the caller's vector held goes after the lock
    return S_OK;
}

HRESULT ConnectionPoint::GetSinkUnknown(DWORD cookie, ComPtr<IUnknown>& sink) const noexcept
{
    ComPtr<IUnknown> found;
    {
        zrl::CriticalSectionLock lock(m_mutex);
        for (const Connection& connection : m_connections) {
            if (connection.cookie == cookie && cookie != 0) {
                found = connection.sink;
                break;
            }
        }
    }
    // Swaps even when nothing was found, so a miss leaves the caller's pointer null.
    sink.Swap(found);
    return sink ? S_OK : CONNECT_E_NOCONNECTION;
}

void ConnectionPoint::UnadviseAll() noexcept
{
    std::vector<Connection> connections;
    {
        zrl::CriticalSectionLock lock(m_mutex);
        // Empties the list in one step, so a sink that calls back during its Release finds no
        // connections.
        connections.swap(m_connections);
    }
    for (const Connection& connection : connections)
        connection.sink->Release();
}

} // namespace zrl
