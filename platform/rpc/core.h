// The machinery under the proxies and stubs: one event-loop thread per process that owns every
// Cap'n Proto object, a worker pool that runs the COM calls, connections, the export table
// (object identities handed to peers) and the proxy managers (identities received from peers).
//
// Threads: Cap'n Proto objects (capabilities, requests, connections) are touched on the loop
// thread only. A proxy call made on any other thread runs its request on the loop with
// executeSync and waits; a stub reads its parameters on the loop, runs the COM call on a worker
// and writes its results back on the loop. No COM method and no Release runs on the loop thread.
#pragma once

#include "platform/com/comptr.h"
#include "platform/com/types.h"
#include "platform/rpc/rpc.h"
#include "platform/service/sync.h"

#include "platform/rpc/com.capnp.h"

#include <capnp/rpc-twoparty.h>
#include <capnp/serialize-async.h>
#include <kj/async-io.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace zrl::rpc {

// ---- Limits ------------------------------------------------------------------------------------

// What one peer may make this process hold. A message past a size limit, or one whose lists or
// pointers claim more than it carries, ends its connection before anything is decoded; a peer
// past an in-flight limit is not read from until it is back under it.
struct PeerLimits
{
    // The largest legal call (100,000 items of a group at once) needs about a tenth of it.
    static constexpr size_t kMaxMessageWords = size_t{8} << 20;
    // A caller not (yet) admitted can only activate and ping: a few words each.
    static constexpr size_t kMaxUnadmittedMessageWords = 1024;
    // Calls of one peer on workers at once, and the words of calls not yet answered. While the
    // worker pool is scarce, a peer with kScarceCallsInFlight on workers waits.
    static constexpr size_t kMaxCallsInFlight = 64;
    static constexpr size_t kScarceCallsInFlight = 4;
    static constexpr size_t kMaxInFlightWords = size_t{8} << 20;
    // Answers waiting to be written to a peer that does not read them.
    static constexpr size_t kMaxQueuedMessages = 256;
    static constexpr size_t kMaxQueuedBytes = size_t{16} << 20;
};

// Throws a kj::Exception when a message's pointers claim more than the message carries (a list of
// empty elements standing for millions, pointers aliasing one another) or nest too deep. Reads
// only the message's own words, so it costs no more than the message's size.
void CheckMessageShape(capnp::MessageReader& message);

// ---- Threads ----------------------------------------------------------------------------------

// Starts a detached thread with every signal blocked: the process's signals (SIGTERM, SIGINT and
// what the program waits for) belong to the threads that asked for them.
void StartQuietThread(std::function<void()> body);

// Runs tasks on threads of its own; a new thread starts whenever none is idle (a blocked call
// holds up only itself) until kMaxThreads run; past that, tasks wait in order of arrival. What one
// peer may have running is bounded by its connection (PeerLimits::kMaxCallsInFlight, an eighth of
// the pool), and while the pool is Scarce() a connection that already holds
// PeerLimits::kScarceCallsInFlight is not read, so the peers that hold the most wait first. A
// thread idle for kIdleRetirement ends.
class WorkerPool
{
public:
    static constexpr std::chrono::milliseconds kIdleRetirement{10000};
    static constexpr size_t kMaxThreads = 512;

    void Post(std::function<void()> task);
    // Threads alive, busy or idle.
    size_t Threads();
    // Waits until at most count threads are alive; false when that did not happen by the deadline.
    bool WaitForThreadsAtMost(size_t count, std::chrono::steady_clock::time_point deadline);
    void SetIdleRetirement(std::chrono::milliseconds idle);
    void SetMaxThreads(size_t threads);
    // Fewer than an eighth of the threads are left for new tasks (those running or waiting count).
    bool Scarce() const noexcept;

private:
    void Work();

    CRITICAL_SECTION m_lock;
    std::condition_variable_any m_wake;
    std::condition_variable_any m_retired;
    std::deque<std::function<void()>> m_tasks ZRL_GUARDED_BY(m_lock);
    size_t m_idle ZRL_GUARDED_BY(m_lock) = 0;
    size_t m_threads ZRL_GUARDED_BY(m_lock) = 0;
    std::chrono::milliseconds m_retirement ZRL_GUARDED_BY(m_lock) = kIdleRetirement;
    std::atomic<size_t> m_maxThreads{kMaxThreads};
    std::atomic<size_t> m_unfinished{0}; // tasks posted and not yet done
};

class Connection;

class Runtime
{
public:
    static Runtime& Get();

    WorkerPool& Pool() noexcept { return m_pool; }
    bool OnLoopThread() const noexcept;

    // Runs f on the loop thread and waits for it (and for the promise it returns).
    template <class F>
    auto Sync(F&& f)
    {
        return m_executor->executeSync(std::forward<F>(f));
    }

    // Loop thread only.
    kj::AsyncIoProvider& Io() noexcept { return *m_io->provider; }
    kj::LowLevelAsyncIoProvider& LowLevelIo() noexcept { return *m_io->lowLevelProvider; }
    kj::Timer& Timer() noexcept { return m_io->provider->getTimer(); }
    kj::TaskSet& Tasks() noexcept { return *m_tasks; }

private:
    Runtime();
    void Loop();

    WorkerPool m_pool;
    kj::AsyncIoContext* m_io = nullptr; // the loop thread's, alive as long as the process
    kj::Own<const kj::Executor> m_executor;
    kj::Own<kj::TaskSet> m_tasks;
    std::atomic<bool> m_ready{false};
};

// ---- Errors ------------------------------------------------------------------------------------

HRESULT ExceptionToHResult(const kj::Exception& e) noexcept;

// ---- Wire helpers ------------------------------------------------------------------------------

void WriteGuid(wire::Guid::Builder out, const GUID& guid);
GUID ReadGuid(wire::Guid::Reader in);

// A UTF-16 text that may be null; code units travel as they are (embedded NULs, lone surrogates).
struct WideString
{
    bool null = true;
    std::u16string text;
    const OLECHAR* Get() const noexcept { return null ? nullptr : text.c_str(); }
};
WideString ToWide(const OLECHAR* text);
void WriteText(wire::WideText::Builder out, const OLECHAR* text);
WideString ReadText(wire::WideText::Reader in);

// ---- Export side ---------------------------------------------------------------------------------

// An interface of a local object on its way to a peer, prepared on a worker (the QueryInterface
// calls), turned into a capability on the loop.
struct Exported
{
    ComPtr<IUnknown> identity;
    ComPtr<IUnknown> object; // the interface asked for, as IUnknown
    IID iid{};
};

// On a worker: an interface pointer to hand out. E_NOINTERFACE when the object lacks the
// interface or no marshaller knows it.
HRESULT PrepareExport(IUnknown* object, REFIID iid, Exported& out) noexcept;
class Connection;
// On the loop: writes the capability (null for an empty Exported) for the peer of connection.
void WriteRef(wire::Ref::Builder out, Exported&& exported, Connection& connection);

// Destroys what a call returned on a worker: its interface pointers may be released only there.
template <class T>
void DestroyOnWorker(std::shared_ptr<T> owned);

// Loop thread: counts a call of the connection's peer as on a worker until the answer is dropped
// (Connection::CallStarted/CallEnded), without keeping the connection alive.
kj::Own<void> TrackCall(const std::weak_ptr<Connection>& connection);

// What every stub shares: its object, its identity and the forced disconnection.
using QueryInterfaceContext =
    capnp::CallContext<wire::Unknown::QueryInterfaceParams, wire::Unknown::QueryInterfaceResults>;

class StubCore
{
public:
    StubCore(Exported&& exported, Connection& connection);
    virtual ~StubCore();

    // Loop thread: the exported interface of the object with identity oid, AddRef'd, from a live
    // stub that connection's peer holds (what it was given, nothing another peer was); null when
    // there is none for iid.
    static IUnknown* FindExport(uint64_t oid, REFIID iid, const Connection& connection) noexcept;
    StubCore(const StubCore&) = delete;
    StubCore& operator=(const StubCore&) = delete;

    uint64_t Oid() const noexcept { return m_oid; }
    // Loop thread: drops the object; later calls answer RPC_E_DISCONNECTED.
    void Disconnect();

protected:
    // Runs work(object) on a worker, then write(result) on the loop. R owns what the call
    // returned, so a cancelled call frees it.
    template <class I, class R, class Work, class Write>
    kj::Promise<void> Dispatch(Work work, Write write);

    kj::Promise<void> QueryInterface(QueryInterfaceContext context);
    // The peer let go: out of the export table (the object may go, and its address be reused), its
    // references released on a worker; resolves once they are. Later calls answer RPC_E_DISCONNECTED.
    kj::Promise<void> ReleaseObject();

    // The connection the stub's calls come through: alive while a call is read, and while its
    // results are written (Dispatch writes none once the connection is gone).
    Connection& Peer() noexcept { return *m_connection; }

private:
    void Unexport() noexcept;
    bool ServedBy(const Connection& connection) const noexcept;

    Connection* m_connection;
    // A call may end on a worker after its connection was cut and destroyed.
    std::weak_ptr<Connection> m_alive;
    ComPtr<IUnknown> m_identity;
    ComPtr<IUnknown> m_object;
    IID m_iid{};
    uint64_t m_oid = 0;
};

// ---- Import side ---------------------------------------------------------------------------------

class ProxyManager;

// One interface of a remote object: a COM interface whose methods run requests on its capability.
class InterfaceProxy
{
public:
    InterfaceProxy(ProxyManager& manager, REFIID iid) : m_manager(manager), m_iid(iid) {}
    virtual ~InterfaceProxy() = default;
    InterfaceProxy(const InterfaceProxy&) = delete;
    InterfaceProxy& operator=(const InterfaceProxy&) = delete;

    REFIID Iid() const noexcept { return m_iid; }
    virtual IUnknown* Interface() noexcept = 0;

    // Loop thread only.
    kj::Maybe<capnp::Capability::Client>& Capability() noexcept { return m_capability; }

    // Runs request(client) on the loop within the call deadline; the promise's HRESULT is the
    // answer. Out-parameters written by the request's continuation are the caller's: the caller
    // waits meanwhile.
    template <class Wire, class Request>
    HRESULT Call(Request&& request) noexcept;

protected:
    HRESULT ForwardQueryInterface(REFIID iid, void** ppv) noexcept;
    ULONG ForwardAddRef() noexcept;
    ULONG ForwardRelease() noexcept;

    ProxyManager& m_manager;

private:
    IID m_iid;
    kj::Maybe<capnp::Capability::Client> m_capability;
};

// A COM interface implemented by a proxy: IUnknown goes to the object's identity.
template <class I>
class InterfaceProxyOf : public InterfaceProxy, public I
{
public:
    explicit InterfaceProxyOf(ProxyManager& manager) : InterfaceProxy(manager, I::kIID) {}
    IUnknown* Interface() noexcept override { return static_cast<I*>(this); }
    HRESULT QueryInterface(REFIID iid, void** ppv) noexcept override { return ForwardQueryInterface(iid, ppv); }
    ULONG AddRef() noexcept override { return ForwardAddRef(); }
    ULONG Release() noexcept override { return ForwardRelease(); }
};

// The identity of a remote object in this process: its IUnknown, and its interface proxies.
class ProxyManager final : public IUnknown
{
public:
    ProxyManager(std::shared_ptr<Connection> connection, uint64_t oid);
    ~ProxyManager();

    HRESULT QueryInterface(REFIID iid, void** ppv) noexcept override;
    ULONG AddRef() noexcept override;
    ULONG Release() noexcept override;

    // A new reference unless the count already reached 0 (the object is on its way out).
    bool TryAddRef() noexcept;

    Connection& Owner() noexcept { return *m_connection; }
    uint64_t Oid() const noexcept { return m_oid; }

    // Loop thread: the proxy for iid, made for the capability when new (AddRef'd), or null when no
    // marshaller knows iid.
    IUnknown* Adopt(REFIID iid, capnp::Capability::Client capability);
    // Loop thread: a capability of this proxy, for iid when it has one.
    kj::Maybe<capnp::Capability::Client> CapabilityFor(REFIID iid);

private:
    InterfaceProxy* Find(REFIID iid);

    std::atomic<ULONG> m_refs{1};
    std::shared_ptr<Connection> m_connection;
    uint64_t m_oid;
    CRITICAL_SECTION m_lock;
    std::vector<std::unique_ptr<InterfaceProxy>> m_interfaces ZRL_GUARDED_BY(m_lock);
};

// On the loop: the interface pointer a peer sent, as a proxy in this process (null for none).
// The answer holds a reference the caller owns.
HRESULT ReadRef(Connection& connection, wire::Ref::Reader in, REFIID iid, void** ppv);

// ---- Connections ------------------------------------------------------------------------------

class GuardedStream;

class Connection : public std::enable_shared_from_this<Connection>
{
public:
    // Loop thread. bootstrap is what this side offers the peer first.
    Connection(kj::Own<kj::AsyncIoStream> stream, capnp::rpc::twoparty::Side side, capnp::Capability::Client bootstrap);
    ~Connection();

    bool Broken() const noexcept { return m_broken.load(); }
    // Loop thread.
    wire::Activator::Client PeerActivator();
    kj::Promise<void> OnDisconnect();
    void Break();

    // Any thread: the proxy manager for a remote identity, under the import lock.
    ProxyManager* AcquireManager(uint64_t oid, bool& created);
    void ForgetManager(ProxyManager* manager);

    // Loop thread. A caller the server admitted (an activation succeeded) may send messages up to
    // PeerLimits::kMaxMessageWords; before that only small ones. The client's side is admitted.
    void Admit() noexcept { m_admitted = true; }
    bool Admitted() const noexcept { return m_admitted; }
    // Loop thread: a call of the peer's went to a worker / came back.
    void CallStarted() noexcept;
    void CallEnded() noexcept;
    // Loop thread: whether the peer must wait before its next message is read (too many calls in
    // flight, or answers it does not read piling up).
    bool Congested() noexcept;
    // Loop thread: whether reading the peer was held off for its calls on workers (not for answers
    // it leaves unread) since the last time this was asked, or is now.
    bool TakeHeldForCalls() noexcept;
    size_t MessageLimit() const noexcept;

private:
    bool BusyWithCalls() const noexcept;

    std::atomic<bool> m_broken{false};
    bool m_admitted = false;        // loop thread only
    size_t m_callsInFlight = 0;     // loop thread only
    bool m_holdingForCalls = false; // loop thread only: as Congested last found
    bool m_heldForCalls = false;    // loop thread only: since TakeHeldForCalls
    kj::Own<kj::AsyncIoStream> m_stream;
    kj::Own<GuardedStream> m_messages;
    kj::Own<capnp::TwoPartyVatNetwork> m_network;
    kj::Own<capnp::RpcSystem<capnp::rpc::twoparty::VatId>> m_rpc;
    kj::Maybe<wire::Activator::Client> m_peer;
    CRITICAL_SECTION m_importLock;
    std::unordered_map<uint64_t, ProxyManager*> m_imports ZRL_GUARDED_BY(m_importLock);
};

// Any thread: a connection whose last owner may let go of it anywhere (it is destroyed on the loop).
std::shared_ptr<Connection> MakeConnection(kj::Own<kj::AsyncIoStream> stream, capnp::rpc::twoparty::Side side,
                                           capnp::Capability::Client bootstrap);

// Cuts every stub of the object's identity (CoDisconnectObject).
HRESULT DisconnectExports(IUnknown* object) noexcept;

// ---- Marshallers ------------------------------------------------------------------------------

using ProxyFactory = std::unique_ptr<InterfaceProxy> (*)(ProxyManager& manager);
using StubFactory = capnp::Capability::Client (*)(Exported&& exported, Connection& connection);

struct Marshaller
{
    IID iid;
    ProxyFactory proxy;
    StubFactory stub;
};

const Marshaller* FindMarshaller(REFIID iid) noexcept;

// ---- Templates ------------------------------------------------------------------------------------

template <class T>
void DestroyOnWorker(std::shared_ptr<T> owned)
{
    Runtime::Get().Pool().Post([owned = std::move(owned)]() mutable { owned.reset(); });
}

template <class I, class R, class Work, class Write>
kj::Promise<void> StubCore::Dispatch(Work work, Write write)
{
    if (!m_object) {
        R result{};
        result.hr = RPC_E_DISCONNECTED;
        write(result);
        return kj::READY_NOW;
    }
    auto paf = kj::newPromiseAndCrossThreadFulfiller<R>();
    auto fulfiller = std::make_shared<kj::Own<kj::CrossThreadPromiseFulfiller<R>>>(kj::mv(paf.fulfiller));
    ComPtr<IUnknown> object = m_object;
    kj::Own<void> ended = TrackCall(m_alive);
    Runtime::Get().Pool().Post([object, work = std::move(work), fulfiller]() mutable {
        R result = work(static_cast<I*>(static_cast<void*>(object.Get())));
        object.Release();
        (*fulfiller)->fulfill(std::move(result));
    });
    return paf.promise
        .then([write = std::move(write), alive = m_alive](R result) mutable {
            // A call that outlived its connection answers nobody; what it returned is let go
            // off the loop.
            std::shared_ptr<Connection> connection = alive.lock();
            if (connection && !connection->Broken())
                write(result);
            else
                DestroyOnWorker(std::make_shared<R>(std::move(result)));
        })
        .attach(kj::mv(ended));
}

template <class Wire, class Request>
HRESULT InterfaceProxy::Call(Request&& request) noexcept
{
    if (m_manager.Owner().Broken())
        return RPC_E_DISCONNECTED;
    Runtime& runtime = Runtime::Get();
    if (runtime.OnLoopThread())
        return RPC_E_SYS_CALL_FAILED; // never block the loop
    try {
        const auto timeout = GetSettings().callTimeout;
        return runtime.Sync([&]() -> kj::Promise<HRESULT> {
            KJ_IF_MAYBE (capability, m_capability) {
                typename Wire::Client client = capability->template castAs<Wire>();
                return request(client).exclusiveJoin(
                    Runtime::Get().Timer().afterDelay(timeout.count() * kj::MILLISECONDS).then([]() -> HRESULT {
                        return RPC_E_TIMEOUT;
                    }));
            }
            return HRESULT{RPC_E_DISCONNECTED};
        });
    } catch (const kj::Exception& e) {
        return ExceptionToHResult(e);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

} // namespace zrl::rpc
