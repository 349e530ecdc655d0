// Connection points: IConnectionPoint for one sink interface, embedded in its owner, and the
// IConnectionPointContainer mixin that lists an object's connection points.
//
//     class Server : public zrl::ComObjectRoot,
//                    public zrl::ConnectionPointContainerImpl<Server>,
//                    public IOPCServer
//     {
//     public:
//         ZRL_BEGIN_INTERFACE_MAP(Server)
//             ZRL_INTERFACE_ENTRY(IOPCServer)
//             ZRL_INTERFACE_ENTRY(IConnectionPointContainer)
//         ZRL_END_INTERFACE_MAP()
//         auto ConnectionPoints() noexcept { return std::array<zrl::ConnectionPoint*, 1>{&m_shutdown}; }
//     private:
//         zrl::ConnectionPointFor<IOPCShutdown> m_shutdown{this};
//     };
//     ...
//     m_shutdown.ForEachSink([&](IOPCShutdown& sink) { sink.ShutdownRequest(reason); });
//
// A connection point shares its owner's lifetime (AddRef and Release go to the owner) but is an
// object of its own for QueryInterface, as COM wants of connection points. Sinks are called
// only from a snapshot taken under the lock and used after it is released, so a sink may
// advise or unadvise from inside its callback.
#pragma once

#include "platform/base/critical_section.h"
#include "platform/com/comptr.h"
#include "platform/com/enumerators.h"
#include "platform/com/interfaces.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace zrl {

// Cookies of connection points and connection numbers of advise holders: from one process-wide
// counter, never 0, not reused before the 32-bit counter wraps.
DWORD NextConnectionCookie() noexcept;

class ConnectionPoint : public IConnectionPoint
{
public:
    // `container` is the owner's container interface (not counted). maxConnections 0 means no
    // limit; beyond the limit Advise answers CONNECT_E_ADVISELIMIT.
    ConnectionPoint(IConnectionPointContainer* container, REFIID sinkIid, std::size_t maxConnections = 0) noexcept
        : m_container(container), m_sinkIid(sinkIid), m_maxConnections(maxConnections)
    {}
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;
    // Releases the sinks still connected.
    virtual ~ConnectionPoint();

    HRESULT QueryInterface(REFIID riid, void** ppv) noexcept override;
    ULONG AddRef() noexcept override { return m_container->AddRef(); }
    ULONG Release() noexcept override { return m_container->Release(); }

    HRESULT GetConnectionInterface(IID* pIID) noexcept override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) noexcept override;
    // Asks the sink for the sink interface (CONNECT_E_CANNOTCONNECT when it has none) and keeps
    // that pointer.
    HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) noexcept override;
    // CONNECT_E_NOCONNECTION for a cookie that names no connection of this point.
    HRESULT Unadvise(DWORD dwCookie) noexcept override;
    HRESULT EnumConnections(IEnumConnections** ppEnum) noexcept override;

    const IID& SinkIid() const noexcept { return m_sinkIid; }
    std::size_t GetConnectionCount() const noexcept;

    // The connected sinks (pointers to the sink interface), each with a reference, in the order
    // of their Advise.
    HRESULT GetSinkUnknowns(std::vector<ComPtr<IUnknown>>& sinks) const noexcept;
    // The sink of one connection; CONNECT_E_NOCONNECTION when there is none.
    HRESULT GetSinkUnknown(DWORD cookie, ComPtr<IUnknown>& sink) const noexcept;

    // Drops every connection.
    void UnadviseAll() noexcept;

private:
    struct Connection
    {
        DWORD cookie;
        IUnknown* sink; // one reference
    };

    IConnectionPointContainer* const m_container;
    const IID m_sinkIid;
    const std::size_t m_maxConnections;
    mutable CRITICAL_SECTION m_mutex;
    std::vector<Connection> m_connections ZRL_GUARDED_BY(m_mutex);
};

// A connection point for the sink interface Sink.
template <class Sink>
class ConnectionPointFor : public ConnectionPoint
{
public:
    explicit ConnectionPointFor(IConnectionPointContainer* container, std::size_t maxConnections = 0) noexcept
        : ConnectionPoint(container, Sink::kIID, maxConnections)
    {}

    HRESULT GetSinks(std::vector<ComPtr<Sink>>& sinks) const noexcept
    {
        std::vector<ComPtr<IUnknown>> unknowns;
        const HRESULT hr = GetSinkUnknowns(unknowns);
        if (FAILED(hr))
            return hr;
        try {
            sinks.clear();
            sinks.reserve(unknowns.size());
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        for (ComPtr<IUnknown>& unknown : unknowns)
            sinks.push_back(ComPtr<Sink>::Adopt(static_cast<Sink*>(unknown.Detach())));
        return S_OK;
    }

    // Calls `call(Sink&)` for every connected sink, with no lock held. E_OUTOFMEMORY when the
    // snapshot could not be taken (then nothing is called).
    template <class F>
    HRESULT ForEachSink(F&& call) const
    {
        std::vector<ComPtr<Sink>> sinks;
        const HRESULT hr = GetSinks(sinks);
        if (FAILED(hr))
            return hr;
        for (const ComPtr<Sink>& sink : sinks)
            call(*sink);
        return S_OK;
    }
};

// IConnectionPointContainer for T, which lists its connection points with a member function
// `ConnectionPoints()` answering a range of ConnectionPoint* (a std::array, say).
template <class T>
class ConnectionPointContainerImpl : public IConnectionPointContainer
{
public:
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) noexcept override
    {
        if (ppEnum == nullptr)
            return E_POINTER;
        *ppEnum = nullptr;
        if (!AllocationAllowed())
            return E_OUTOFMEMORY;
        std::vector<ComPtr<IConnectionPoint>> points;
        try {
            for (ConnectionPoint* point : static_cast<T*>(this)->ConnectionPoints())
                points.emplace_back(point);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return CreateEnumConnectionPoints(std::move(points), ppEnum);
    }

    // CONNECT_E_NOCONNECTION when the object has no connection point for that sink IID.
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) noexcept override
    {
        if (ppCP == nullptr)
            return E_POINTER;
        *ppCP = nullptr;
        for (ConnectionPoint* point : static_cast<T*>(this)->ConnectionPoints()) {
            if (point->SinkIid() == riid) {
                point->AddRef();
                *ppCP = point;
                return S_OK;
            }
        }
        return CONNECT_E_NOCONNECTION;
    }

protected:
    ~ConnectionPointContainerImpl() = default;
};

} // namespace zrl
