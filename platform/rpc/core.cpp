/*
 * Carries COM-style interface calls between processes over Cap'n Proto RPC. One loop thread owns
 * the connections' streams, the capabilities and the export table, while the releases of exported
 * objects are posted to a worker pool, since they may run foreign code. An outgoing interface
 * pointer becomes a stub with an object id; on the other side the id leads to one ProxyManager,
 * whose proxies forward calls. An id that returns to its home process is resolved to the original
 * object. Each connection also checks the size and shape of incoming messages, and its server side
 * stops reading while the peer has too much in progress.
 */
#include "platform/rpc/core.h"

#include <kj/debug.h>

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace zrl::rpc {

// A new thread inherits its creator's signal mask, so everything is blocked just around the
// creation and the caller's own mask is put back afterwards. The thread is detached, so nobody can
// join it and body must keep alive whatever it uses.
void StartQuietThread(std::function<void()> body)
{
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread(std::move(body)).detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// ---- Worker pool --------------------------------------------------------------------------------

void WorkerPool::Post(std::function<void()> task)
{
    bool start = false;
    // Counted before the task can run and taken off only after it has finished, so Scarce sees
    // queued and running tasks alike.
    m_unfinished.fetch_add(1, std::memory_order_relaxed);
    {
        CriticalSectionLock lock(m_lock);
        m_tasks.push_back(std::move(task));
        // A notified worker still counts as idle until it wakes, which is why the queue length is
        // compared: with 1 idle and 2 queued tasks another thread is started. At the limit the
        // task waits for a worker to come free.
        start = m_idle < m_tasks.size() && m_threads < m_maxThreads.load(std::memory_order_relaxed);
        // The thread is counted under the lock, before it exists, so that concurrent posts cannot
        // pass the limit together.
        if (start)
            ++m_threads;
    }
    // Woken after the lock is let go, so the worker does not wake only to wait for it.
    if (start)
        StartQuietThread([this] { Work(); });
    else
        m_wake.notify_one();
}

size_t WorkerPool::Threads()
{
    CriticalSectionLock lock(m_lock);
    return m_threads;
}

// Answers whether the count fell far enough before the deadline. Workers signal m_retired as they
// leave, which they do only after idling for m_retirement.
bool WorkerPool::WaitForThreadsAtMost(size_t count, std::chrono::steady_clock::time_point deadline)
{
    CriticalSectionLock lock(m_lock);
    return lock.WaitUntil(m_retired, deadline, [this, count]() ZRL_REQUIRES(m_lock) { return m_threads <= count; });
}

void WorkerPool::SetIdleRetirement(std::chrono::milliseconds idle)
{
    CriticalSectionLock lock(m_lock);
    m_retirement = idle;
}

void WorkerPool::SetMaxThreads(size_t threads)
{
    // At least one thread is allowed, as with none a posted task would not run. Lowering the limit
    // stops no running thread; the surplus leaves when idle.
    m_maxThreads.store(threads < 1 ? 1 : threads);
}

bool WorkerPool::Scarce() const noexcept
{
    const size_t most = m_maxThreads.load(std::memory_order_relaxed);
    // An eighth of the limit is kept as reserve: with 64 threads the pool is scarce from 56
    // unfinished tasks on. Below 8 threads the reserve rounds down to nothing.
    return m_unfinished.load(std::memory_order_relaxed) + most / 8 >= most;
}

void WorkerPool::Work()
{
    CriticalSectionLock lock(m_lock);
    for (;;) {
        while (m_tasks.empty()) {
            ++m_idle;
            // False when m_retirement passed with the queue still empty. The predicate absorbs
            // wake-ups whose task another worker has already taken.
            const bool woken =
                lock.WaitFor(m_wake, m_retirement, [this]() ZRL_REQUIRES(m_lock) { return !m_tasks.empty(); });
            --m_idle;
            if (!woken) {
                // A burst's threads go once it is over.
                --m_threads;
                m_retired.notify_all();
                return;
            }
        }
        std::function<void()> task = std::move(m_tasks.front());
        m_tasks.pop_front();
        // The task runs without the lock, so it may itself post more work while other workers go
        // on.
        lock.Unlock();
        task();
        // Destroys what the task captured before the lock is taken again, as a captured reference
        // may run a destructor that posts work.
        task = nullptr;
        m_unfinished.fetch_sub(1, std::memory_order_relaxed);
        lock.Lock();
    }
}

// ---- Runtime ------------------------------------------------------------------------------------

namespace {

// Set by Loop alone, so every other thread reads false.
thread_local bool t_loopThread = false;

class TaskErrors final : public kj::TaskSet::ErrorHandler
{
public:
    void taskFailed(kj::Exception&&) override {}
};

TaskErrors g_taskErrors;

} // namespace

Runtime& Runtime::Get()
{
    // Never destroyed: the loop and the workers serve until the process ends.
    static Runtime* runtime = new Runtime;
    return *runtime;
}

Runtime::Runtime()
{
    // The constructor returns only after Loop has set up the members. Loop must not call Get
    // before that: the static is still being initialised, and the two threads would wait for each
    // other.
    StartQuietThread([this] { Loop(); });
    m_ready.wait(false);
}

void Runtime::Loop()
{
    t_loopThread = true;
    // This thread's, for the process's life: never destroyed, as it must die on its own thread.
    auto* io = new kj::AsyncIoContext(kj::setupAsyncIo());
    m_io = io;
    m_executor = kj::getCurrentThreadExecutor().addRef();
    m_tasks = kj::heap<kj::TaskSet>(g_taskErrors);
    // Published last: the constructor's wait ends here, and the members assigned above must be
    // visible by then.
    m_ready.store(true);
    m_ready.notify_all();
    // Runs the event loop on this thread; the promise does not resolve, so the function does not
    // return.
    kj::NEVER_DONE.wait(io->waitScope);
}

bool Runtime::OnLoopThread() const noexcept
{
    return t_loopThread;
}

// ---- Errors ------------------------------------------------------------------------------------

HRESULT ExceptionToHResult(const kj::Exception& e) noexcept
{
    switch (e.getType()) {
    case kj::Exception::Type::DISCONNECTED:
        return RPC_E_DISCONNECTED;
    case kj::Exception::Type::OVERLOADED:
        return RPC_E_SERVERFAULT;
    case kj::Exception::Type::UNIMPLEMENTED:
        return RPC_E_INVALIDMETHOD;
    // Kinds without a code of their own, plain failures included, end up here.
    default:
        return RPC_E_SERVERFAULT;
    }
}

// ---- Wire helpers ------------------------------------------------------------------------------

void WriteGuid(wire::Guid::Builder out, const GUID& guid)
{
    out.setData1(guid.Data1);
    out.setData2(guid.Data2);
    out.setData3(guid.Data3);
    uint64_t data4 = 0;
    // Data4[0] goes to the lowest byte: 01 02 03 04 05 06 07 08 is sent as 0x0807060504030201,
    // whatever the machine's byte order. ReadGuid takes the bytes off again from the low end.
    for (int i = 7; i >= 0; --i)
        data4 = (data4 << 8) | guid.Data4[i];
    out.setData4(data4);
}

GUID ReadGuid(wire::Guid::Reader in)
{
    GUID guid{};
    guid.Data1 = in.getData1();
    guid.Data2 = in.getData2();
    guid.Data3 = in.getData3();
    uint64_t data4 = in.getData4();
    for (int i = 0; i < 8; ++i, data4 >>= 8)
        guid.Data4[i] = static_cast<BYTE>(data4 & 0xFF);
    return guid;
}

// Keeps null apart from empty: a null pointer gives the default WideString, while an empty text
// has null set to false.
WideString ToWide(const OLECHAR* text)
{
    WideString out;
    if (text != nullptr) {
        out.null = false;
        out.text = text;
    }
    return out;
}

void WriteText(wire::WideText::Builder out, const OLECHAR* text)
{
    if (text == nullptr) {
        out.setNull();
        return;
    }
    // The view ends at the first NUL, which is not sent; the receiver takes the length from the
    // list.
    const std::u16string_view view(text);
    auto units = out.initUnits(static_cast<unsigned>(view.size()));
    for (unsigned i = 0; i < view.size(); ++i)
        units.set(i, static_cast<uint16_t>(view[i]));
}

WideString ReadText(wire::WideText::Reader in)
{
    WideString out;
    if (!in.isUnits())
        return out;
    out.null = false;
    auto units = in.getUnits();
    out.text.resize(units.size());
    for (unsigned i = 0; i < units.size(); ++i)
        out.text[i] = static_cast<char16_t>(units[i]);
    return out;
}

// ---- Export table ------------------------------------------------------------------------------

namespace {

// Loop thread only: the identities handed out, with their live stubs. The tables are never
// destroyed, as the loop that uses them runs on while the process exits.
struct ExportEntry
{
    // 0 until the first stub of the identity has assigned a number.
    uint64_t oid = 0;
    std::vector<StubCore*> stubs;
};

// Keyed by the IUnknown pointer, which is the same for each interface of an object. The map holds
// no reference: the stubs do, and the entry goes with the last of them.
std::unordered_map<IUnknown*, ExportEntry>& Exports()
{
    static auto* exports = new std::unordered_map<IUnknown*, ExportEntry>;
    return *exports;
}

// Loop thread only: identities by object id, for references that come home.
std::unordered_map<uint64_t, IUnknown*>& ExportsByOid()
{
    static auto* exports = new std::unordered_map<uint64_t, IUnknown*>;
    return *exports;
}

uint64_t g_lastOid = 0; // loop thread only

// Releases a reference away from the loop thread: a final Release may run a destructor that
// calls out.
void ReleaseOnWorker(ComPtr<IUnknown> object)
{
    if (!object)
        return;
    Runtime::Get().Pool().Post([object = std::move(object)]() mutable { object.Release(); });
}

} // namespace

// Does the part of an export that calls into the object and leaves the table work to WriteRef. A
// null object is a success with an empty Exported, for which WriteRef leaves the ref empty.
HRESULT PrepareExport(IUnknown* object, REFIID iid, Exported& out) noexcept
{
    out = Exported{};
    if (object == nullptr)
        return S_OK;
    if (FindMarshaller(iid) == nullptr)
        return E_NOINTERFACE;
    HRESULT hr = object->QueryInterface(IUnknown::kIID, out.identity.ReleaseAndGetVoidAddress());
    if (FAILED(hr))
        return hr;
    hr = object->QueryInterface(iid, out.object.ReleaseAndGetVoidAddress());
    if (FAILED(hr)) {
        out = Exported{};
        return hr;
    }
    out.iid = iid;
    return S_OK;
}

// Must run on the loop thread, since it uses the export table. An object that is a proxy for some
// other connection gets a stub here like a local one.
void WriteRef(wire::Ref::Builder out, Exported&& exported, Connection& connection)
{
    if (!exported.object)
        return;
    const Marshaller* marshaller = FindMarshaller(exported.iid);
    if (marshaller == nullptr) {
        ReleaseOnWorker(std::move(exported.object));
        ReleaseOnWorker(std::move(exported.identity));
        return;
    }
    // A proxy going back to the process it came from is that process's own object there.
    if (auto* manager = dynamic_cast<ProxyManager*>(exported.identity.Get());
        manager != nullptr && &manager->Owner() == &connection) {
        KJ_IF_MAYBE (capability, manager->CapabilityFor(exported.iid))
            out.setObject(capability->castAs<wire::Unknown>()); // keeps the stub alive in transit
        // The home flag tells ReadRef at the other end to look the oid up among its own exports
        // instead of making a proxy.
        out.setOid(manager->Oid());
        out.setHome(true);
        ReleaseOnWorker(std::move(exported.object));
        ReleaseOnWorker(std::move(exported.identity));
        return;
    }
    // Read before the move empties exported. The stub's constructor enters this identity in the
    // table, so the lookup below finds its oid.
    IUnknown* identity = exported.identity.Get();
    capnp::Capability::Client client = marshaller->stub(std::move(exported), connection);
    out.setObject(client.castAs<wire::Unknown>());
    out.setOid(Exports()[identity].oid);
}

// Counts a call for as long as the returned object lives. The weak pointer keeps a running call
// from prolonging the connection; once that is gone there is nothing left to count down.
kj::Own<void> TrackCall(const std::weak_ptr<Connection>& connection)
{
    if (auto live = connection.lock())
        live->CallStarted();
    return kj::heap(kj::defer([connection] {
        if (auto live = connection.lock())
            live->CallEnded();
    }));
}

StubCore::StubCore(Exported&& exported, Connection& connection)
    : m_connection(&connection), m_alive(connection.weak_from_this()), m_identity(std::move(exported.identity)),
      m_object(std::move(exported.object)), m_iid(exported.iid)
{
    ExportEntry& entry = Exports()[m_identity.Get()];
    // Stubs for other interfaces of the same object share its number, by which the peer gathers
    // them under one ProxyManager. Numbers start at 1, so 0 can mark a fresh entry.
    if (entry.oid == 0) {
        entry.oid = ++g_lastOid;
        ExportsByOid()[entry.oid] = m_identity.Get();
    }
    entry.stubs.push_back(this);
    m_oid = entry.oid;
}

StubCore::~StubCore()
{
    // Comes first because it needs m_identity as the key, and the tables must drop the bare
    // pointer before the reference goes.
    Unexport();
    ReleaseOnWorker(std::move(m_object));
    ReleaseOnWorker(std::move(m_identity));
}

void StubCore::Unexport() noexcept
{
    // Nothing to do when ReleaseObject has already moved the references away.
    if (!m_identity)
        return;
    auto& exports = Exports();
    auto it = exports.find(m_identity.Get());
    if (it != exports.end()) {
        std::erase(it->second.stubs, this);
        // The number is retired with the last stub; an object exported again later gets a new one.
        if (it->second.stubs.empty()) {
            ExportsByOid().erase(it->second.oid);
            exports.erase(it);
        }
    }
}

kj::Promise<void> StubCore::ReleaseObject()
{
    Unexport();
    if (!m_object && !m_identity)
        return kj::READY_NOW;
    // The promise resolves after both references are gone, so a peer waiting in ~ProxyManager also
    // waits for a destructor they trigger. The fulfiller sits in a shared_ptr because
    // std::function needs a copyable target.
    auto paf = kj::newPromiseAndCrossThreadFulfiller<void>();
    Runtime::Get().Pool().Post([object = std::move(m_object), identity = std::move(m_identity),
                                fulfiller = std::make_shared<kj::Own<kj::CrossThreadPromiseFulfiller<void>>>(
                                    kj::mv(paf.fulfiller))]() mutable {
        object.Release();
        identity.Release();
        (*fulfiller)->fulfill();
    });
    return kj::mv(paf.promise);
}

// Looks the oid up, then picks a stub of exactly this interface that serves this connection; for
// IUnknown any live stub of the connection will do. The pointer carries a reference added for the
// caller and is null when nothing fits.
IUnknown* StubCore::FindExport(uint64_t oid, REFIID iid, const Connection& connection) noexcept
{
    auto identity = ExportsByOid().find(oid);
    if (identity == ExportsByOid().end())
        return nullptr;
    auto entry = Exports().find(identity->second);
    if (entry == Exports().end())
        return nullptr;
    // Only what a stub already holds: a QueryInterface here could wait on the object's lock.
    for (StubCore* stub : entry->second.stubs) {
        if (!stub->m_object || !stub->ServedBy(connection))
            continue; // disconnected, or another peer's
        if (iid == IUnknown::kIID) {
            stub->m_identity->AddRef();
            return stub->m_identity.Get();
        }
        if (stub->m_iid == iid) {
            stub->m_object->AddRef();
            return stub->m_object.Get();
        }
    }
    return nullptr;
}

bool StubCore::ServedBy(const Connection& connection) const noexcept
{
    // By owner, not address: a connection made where a destroyed one was is another peer.
    const std::weak_ptr<const Connection> other = connection.weak_from_this();
    // Two pointers of which neither orders before the other share one owner. The expired test also
    // rules out a pair of empty pointers.
    return !m_alive.owner_before(other) && !other.owner_before(m_alive) && !m_alive.expired();
}

void StubCore::Disconnect()
{
    // m_identity stays, so that Unexport can still find the entry; FindExport passes over a stub
    // without m_object.
    ReleaseOnWorker(std::move(m_object));
}

kj::Promise<void> StubCore::QueryInterface(QueryInterfaceContext context)
{
    struct Result
    {
        HRESULT hr = S_OK;
        Exported exported;
    };
    const IID iid = ReadGuid(context.getParams().getIid());
    // The work is split in two: the first function calls into the object, while the second uses
    // the export table through WriteRef and so has to run on the loop thread.
    return Dispatch<IUnknown, Result>(
        [iid](IUnknown* object) {
            Result result;
            result.hr = PrepareExport(object, iid, result.exported);
            return result;
        },
        [this, context](Result& result) mutable {
            auto results = context.getResults();
            results.setHr(result.hr);
            if (SUCCEEDED(result.hr))
                WriteRef(results.initRef(), std::move(result.exported), Peer());
        });
}

HRESULT DisconnectExports(IUnknown* object) noexcept
{
    ComPtr<IUnknown> identity;
    if (object == nullptr || FAILED(object->QueryInterface(IUnknown::kIID, identity.ReleaseAndGetVoidAddress())))
        return E_INVALIDARG;
    Runtime& runtime = Runtime::Get();
    // The table is keyed by identity, and the ComPtr above keeps the object alive, and so the key
    // valid, until the end.
    IUnknown* key = identity.Get();
    auto disconnect = [key] {
        auto& exports = Exports();
        auto it = exports.find(key);
        if (it == exports.end())
            return;
        for (StubCore* stub : it->second.stubs)
            stub->Disconnect();
    };
    try {
        // On the loop thread the work is done directly, as waiting there for the loop would not
        // end.
        if (runtime.OnLoopThread())
            disconnect();
        else
            runtime.Sync(disconnect);
    } catch (const kj::Exception& e) {
        return ExceptionToHResult(e);
    }
    // An object without exports gets this answer too.
    return S_OK;
}

// ---- Proxies ------------------------------------------------------------------------------------

HRESULT InterfaceProxy::ForwardQueryInterface(REFIID iid, void** ppv) noexcept
{
    // Proxies have no count of their own: all interfaces of one remote object share the manager's
    // references and its QueryInterface, as COM identity asks.
    return m_manager.QueryInterface(iid, ppv);
}

ULONG InterfaceProxy::ForwardAddRef() noexcept
{
    return m_manager.AddRef();
}

ULONG InterfaceProxy::ForwardRelease() noexcept
{
    return m_manager.Release();
}

ProxyManager::ProxyManager(std::shared_ptr<Connection> connection, uint64_t oid)
    : m_connection(std::move(connection)), m_oid(oid)
{}

ProxyManager::~ProxyManager()
{
    // Nobody else reaches the manager any more; the proxies leave it so that the loop can drop them.
    std::vector<std::unique_ptr<InterfaceProxy>> interfaces = std::move(m_interfaces);
    // The capabilities belong to the loop: dropping them there tells the peer to release.
    Runtime& runtime = Runtime::Get();
    // The loop cannot wait for an answer that it must itself receive. interfaces is destroyed on
    // return, which here is already the right thread.
    if (runtime.OnLoopThread())
        return;
    // A final Release returns once the peer has released, as the caller's next call may count on
    // it (RemoveGroup after releasing the group).
    auto release = [this, &interfaces]() -> kj::Promise<void> {
        // No peer is left to answer, so the capabilities are just dropped on the loop.
        if (m_connection->Broken()) {
            interfaces.clear();
            return kj::READY_NOW;
        }
        kj::Vector<kj::Promise<void>> answers;
        for (auto& proxy : interfaces) {
            // A failed release counts as done. Otherwise its exception would skip the final clear,
            // and the capabilities would not be dropped on the loop.
            KJ_IF_MAYBE (capability, proxy->Capability())
                answers.add(capability->castAs<wire::Unknown>().releaseRequest().send().ignoreResult().catch_(
                    [](kj::Exception&&) {}));
        }
        const auto timeout = GetSettings().callTimeout;
        // Waits for all the answers, but no longer than callTimeout. The capabilities are dropped
        // in either case.
        return kj::joinPromises(answers.releaseAsArray())
            .exclusiveJoin(Runtime::Get().Timer().afterDelay(timeout.count() * kj::MILLISECONDS))
            .then([&interfaces] { interfaces.clear(); });
    };
    try {
        runtime.Sync(release);
    } catch (const kj::Exception&) {
    }
}

// Adds a reference only while one still exists. A count of 0 means that Release is already on its
// way to deleting the manager, so AcquireManager must make another.
bool ProxyManager::TryAddRef() noexcept
{
    ULONG count = m_refs.load();
    while (count != 0) {
        if (m_refs.compare_exchange_weak(count, count + 1))
            return true;
    }
    return false;
}

ULONG ProxyManager::AddRef() noexcept
{
    return ++m_refs;
}

ULONG ProxyManager::Release() noexcept
{
    const ULONG count = --m_refs;
    if (count == 0) {
        // Taken off the import table before the delete, because AcquireManager reads the count of
        // a listed manager under that table's lock.
        m_connection->ForgetManager(this);
        delete this;
    }
    return count;
}

InterfaceProxy* ProxyManager::Find(REFIID iid)
{
    // The pointer outlasts the lock: proxies live on the heap and stay in the list until the
    // destructor.
    CriticalSectionLock lock(m_lock);
    for (auto& proxy : m_interfaces) {
        if (proxy->Iid() == iid)
            return proxy.get();
    }
    return nullptr;
}

// Gives the capability a proxy, or drops it when the interface already has one, and returns the
// interface with a reference for the caller. IUnknown is the manager itself, so the identity
// pointer is the same each time. Null means that iid has no marshaller.
IUnknown* ProxyManager::Adopt(REFIID iid, capnp::Capability::Client capability)
{
    if (iid == IUnknown::kIID) {
        // The identity needs a capability of its own for later QueryInterface calls.
        CriticalSectionLock lock(m_lock);
        // Any proxy already here can carry later queries, so the capability is kept only when
        // there is none.
        if (m_interfaces.empty()) {
            const Marshaller* unknown = FindMarshaller(IUnknown::kIID);
            auto proxy = unknown->proxy(*this);
            proxy->Capability() = kj::mv(capability);
            m_interfaces.push_back(std::move(proxy));
        }
        AddRef();
        return this;
    }
    if (InterfaceProxy* existing = Find(iid)) {
        IUnknown* out = existing->Interface();
        out->AddRef();
        return out;
    }
    const Marshaller* marshaller = FindMarshaller(iid);
    if (marshaller == nullptr)
        return nullptr;
    auto proxy = marshaller->proxy(*this);
    proxy->Capability() = kj::mv(capability);
    // Fetched before the move below, after which proxy is empty.
    IUnknown* out = proxy->Interface();
    {
        CriticalSectionLock lock(m_lock);
        m_interfaces.push_back(std::move(proxy));
    }
    out->AddRef();
    return out;
}

kj::Maybe<capnp::Capability::Client> ProxyManager::CapabilityFor(REFIID iid)
{
    CriticalSectionLock lock(m_lock);
    InterfaceProxy* chosen = nullptr;
    for (auto& proxy : m_interfaces) {
        // The first proxy is the fallback and a matching one replaces it: with IUnknown and one
        // other held, asking for the other gives its own capability, and asking for a third gives
        // IUnknown's.
        if (chosen == nullptr || proxy->Iid() == iid)
            chosen = proxy.get();
    }
    if (chosen == nullptr)
        return nullptr;
    return chosen->Capability();
}

HRESULT ProxyManager::QueryInterface(REFIID iid, void** ppv) noexcept
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (iid == IUnknown::kIID) {
        AddRef();
        *ppv = static_cast<IUnknown*>(this);
        return S_OK;
    }
    if (InterfaceProxy* existing = Find(iid)) {
        existing->Interface()->AddRef();
        *ppv = existing->Interface();
        return S_OK;
    }
    // Without a marshaller no proxy could be built, so the peer is not asked.
    if (FindMarshaller(iid) == nullptr)
        return E_NOINTERFACE;
    InterfaceProxy* any = nullptr;
    {
        CriticalSectionLock lock(m_lock);
        if (!m_interfaces.empty())
            any = m_interfaces.front().get();
    }
    if (any == nullptr)
        return E_NOINTERFACE;
    // Asked of the remote object through any interface it already gave: all extend Unknown.
    return any->Call<wire::Unknown>([this, iid, ppv](wire::Unknown::Client& client) {
        auto request = client.queryInterfaceRequest();
        WriteGuid(request.initIid(), iid);
        return request.send().then([this, iid, ppv](auto&& response) -> HRESULT {
            const HRESULT hr = response.getHr();
            if (FAILED(hr))
                return hr;
            // A success without a capability leaves nothing to build a proxy on.
            if (!response.getRef().hasObject())
                return E_NOINTERFACE;
            IUnknown* out = Adopt(iid, response.getRef().getObject());
            if (out == nullptr)
                return E_NOINTERFACE;
            *ppv = out;
            return hr;
        });
    });
}

// Turns a received ref into an interface pointer that owns one reference. A ref that is not home
// and has no object stands for a null pointer and is answered with S_OK.
HRESULT ReadRef(Connection& connection, wire::Ref::Reader in, REFIID iid, void** ppv)
{
    *ppv = nullptr;
    if (in.getHome()) {
        IUnknown* own = StubCore::FindExport(in.getOid(), iid, connection);
        if (own == nullptr)
            return RPC_E_DISCONNECTED; // its stub is gone or cut off
        *ppv = own;
        return S_OK;
    }
    if (!in.hasObject())
        return S_OK;
    bool created = false;
    ProxyManager* manager = connection.AcquireManager(in.getOid(), created);
    if (manager == nullptr)
        return E_OUTOFMEMORY;
    if (created && iid != IUnknown::kIID) {
        // A new identity keeps an IUnknown capability too, for its later QueryInterface calls.
        manager->Adopt(IUnknown::kIID, in.getObject())->Release();
    }
    // For a new manager the count goes from 1 to 2 and back with the IUnknown step, then to 2 here
    // and to 1 below, which is the caller's. If this Adopt fails, the Release below reaches 0 and
    // deletes the manager.
    IUnknown* out = manager->Adopt(iid, in.getObject());
    manager->Release(); // the acquisition's reference; Adopt took the caller's
    if (out == nullptr)
        return E_NOINTERFACE;
    *ppv = out;
    return S_OK;
}

// ---- Message limits ------------------------------------------------------------------------------

namespace {

// Bounds how deep a reader follows nested pointers, and with it the recursion of the shape check.
constexpr int kNestingLimit = 64;
// What the decoding of a message that passed CheckMessageShape may read: generous, since the
// stubs may read a list more than once.
constexpr size_t kReadBudgetWords = size_t{64} << 20;

void CheckPointer(capnp::AnyPointer::Reader pointer);

void CheckStruct(capnp::AnyStruct::Reader record)
{
    for (capnp::AnyPointer::Reader pointer : record.getPointerSection())
        CheckPointer(pointer);
}

void CheckPointer(capnp::AnyPointer::Reader pointer)
{
    switch (pointer.getPointerType()) {
    case capnp::PointerType::STRUCT:
        CheckStruct(pointer.getAs<capnp::AnyStruct>());
        break;
    case capnp::PointerType::LIST: {
        // Reading the list charges its elements, empty ones too, against the reader's budget.
        capnp::AnyList::Reader list = pointer.getAs<capnp::AnyList>();
        if (list.getElementSize() == capnp::ElementSize::INLINE_COMPOSITE) {
            for (capnp::AnyStruct::Reader element : list.as<capnp::List<capnp::AnyStruct>>())
                CheckStruct(element);
        } else if (list.getElementSize() == capnp::ElementSize::POINTER) {
            for (capnp::AnyPointer::Reader element : list.as<capnp::List<capnp::AnyPointer>>())
                CheckPointer(element);
        }
        break;
    }
    default:
        break;
    }
}

} // namespace

// Walks the message from its root and reports trouble through the reader's exceptions, as there is
// no return value. Only views of the segments are collected, so message must stay alive during the
// walk.
void CheckMessageShape(capnp::MessageReader& message)
{
    kj::Vector<kj::ArrayPtr<const capnp::word>> segments;
    size_t words = 0;
    for (uint i = 0;; ++i) {
        kj::ArrayPtr<const capnp::word> segment = message.getSegment(i);
        if (segment == nullptr)
            break;
        segments.add(segment);
        words += segment.size();
    }
    // Each word read once, with room for far pointers' landing pads: what needs more claims
    // elements the message does not carry.
    capnp::ReaderOptions options;
    // A message of 100 words may be read for 264.
    options.traversalLimitInWords = 2 * words + 64;
    options.nestingLimit = kNestingLimit;
    capnp::SegmentArrayMessageReader shape(segments.asPtr(), options);
    CheckPointer(shape.getRoot<capnp::AnyPointer>());
}

// The messages of one connection: each read checked (size, then shape) before the RPC system
// decodes it, and the server's side not read while its peer is congested.
class GuardedStream final : public capnp::MessageStream
{
public:
    GuardedStream(kj::AsyncIoStream& stream, Connection& owner, bool server)
        : m_inner(stream), m_owner(owner), m_server(server)
    {}

    kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> tryReadMessage(kj::ArrayPtr<kj::AutoCloseFd> fdSpace,
                                                                      capnp::ReaderOptions options,
                                                                      kj::ArrayPtr<capnp::word> scratchSpace) override
    {
        // Waits first, so that the limit set below is the one in force when the message is read
        // and not when the read was requested.
        return Readable().then([this, fdSpace, options, scratchSpace]() mutable {
            // The size is checked against the frame's segment table, before anything is allocated.
            options.traversalLimitInWords = m_owner.MessageLimit();
            options.nestingLimit = kNestingLimit;
            return m_inner.tryReadMessage(fdSpace, options, scratchSpace)
                .then([](kj::Maybe<capnp::MessageReaderAndFds> read) -> kj::Maybe<capnp::MessageReaderAndFds> {
                    KJ_IF_MAYBE (message, read) {
                        CheckMessageShape(*message->reader);
                        return capnp::MessageReaderAndFds{Rebudget(kj::mv(message->reader)), message->fds};
                    }
                    return nullptr;
                });
        });
    }

    kj::Promise<void> writeMessage(kj::ArrayPtr<const int> fds,
                                   kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) override
    {
        // A finished write shortens the outgoing queue that Congested measures, so a held read may
        // go on.
        return m_inner.writeMessage(fds, segments).then([this] { Wake(); });
    }

    kj::Promise<void> writeMessages(kj::ArrayPtr<kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>> messages) override
    {
        return m_inner.writeMessages(messages).then([this] { Wake(); });
    }

    kj::Maybe<int> getSendBufferSize() override { return m_inner.getSendBufferSize(); }
    kj::Promise<void> end() override { return m_inner.end(); }

    // Something that may end the congestion happened (an answer written, a call back).
    void Wake()
    {
        KJ_IF_MAYBE (waiting, m_waiting) {
            (*waiting)->fulfill();
            m_waiting = nullptr;
        }
    }

private:
    kj::Promise<void> Readable()
    {
        // The client's side is not held back, so answers to its calls keep coming in.
        if (!m_server || !m_owner.Congested())
            return kj::READY_NOW;
        auto paf = kj::newPromiseAndFulfiller<void>();
        // There is room for one waiter: a second read started meanwhile would replace the
        // fulfiller of the first.
        m_waiting = kj::mv(paf.fulfiller);
        // Looked at again once the RPC system has counted what was just written.
        return paf.promise.then([this] { return kj::evalLater([this] { return Readable(); }); });
    }

    // The same words with the decoding budget: the shape check has bounded what they hold.
    static kj::Own<capnp::MessageReader> Rebudget(kj::Own<capnp::MessageReader> read)
    {
        kj::Vector<kj::ArrayPtr<const capnp::word>> segments;
        for (uint i = 0;; ++i) {
            kj::ArrayPtr<const capnp::word> segment = read->getSegment(i);
            if (segment == nullptr)
                break;
            segments.add(segment);
        }
        // The new reader only points at this table and at the old reader's words, so both are
        // attached to it and live as long as it does. Moving the table leaves its elements where
        // they are.
        auto table = segments.releaseAsArray();
        capnp::ReaderOptions options;
        // 64 << 20 words of 8 bytes allow 512 MiB of reading, a part that is read twice counting
        // twice.
        options.traversalLimitInWords = kReadBudgetWords;
        options.nestingLimit = kNestingLimit;
        auto out = kj::heap<capnp::SegmentArrayMessageReader>(table.asPtr(), options);
        return out.attach(kj::mv(table), kj::mv(read));
    }

    capnp::AsyncIoMessageStream m_inner;
    Connection& m_owner;
    bool m_server;
    // Belongs to the read that is being held back; null when none waits.
    kj::Maybe<kj::Own<kj::PromiseFulfiller<void>>> m_waiting;
};

// ---- Connections ------------------------------------------------------------------------------

Connection::Connection(kj::Own<kj::AsyncIoStream> stream, capnp::rpc::twoparty::Side side,
                       capnp::Capability::Client bootstrap)
    : m_admitted(side == capnp::rpc::twoparty::Side::CLIENT), m_stream(kj::mv(stream))
{
    const bool server = side == capnp::rpc::twoparty::Side::SERVER;
    // Each layer refers to the one made before it: stream, messages, network, RPC system.
    m_messages = kj::heap<GuardedStream>(*m_stream, *this, server);
    // The receive options bound what this side sends too: nothing the peer would refuse.
    capnp::ReaderOptions options;
    options.traversalLimitInWords = PeerLimits::kMaxMessageWords;
    options.nestingLimit = kNestingLimit;
    m_network = kj::heap<capnp::TwoPartyVatNetwork>(*m_messages, side, options);
    m_rpc =
        kj::heap<capnp::RpcSystem<capnp::rpc::twoparty::VatId>>(capnp::makeRpcServer(*m_network, kj::mv(bootstrap)));
    if (server)
        m_rpc->setFlowLimit(PeerLimits::kMaxInFlightWords);
    // Each side reaches the other's first capability: the client activates through it, and both
    // ping it to notice a peer that went silent.
    capnp::word scratch[4]{};
    // The builder requires its first segment to be zeroed, which the empty braces above ensure.
    capnp::MallocMessageBuilder message(scratch);
    auto vatId = message.getRoot<capnp::rpc::twoparty::VatId>();
    // The id names the side to be reached, hence the opposite of this one.
    vatId.setSide(side == capnp::rpc::twoparty::Side::CLIENT ? capnp::rpc::twoparty::Side::SERVER
                                                             : capnp::rpc::twoparty::Side::CLIENT);
    m_peer = m_rpc->bootstrap(vatId).castAs<wire::Activator>();
}

Connection::~Connection()
{
    // Taken down in the reverse order of the constructor, as each layer still uses the one below
    // it.
    m_peer = nullptr;
    m_rpc = nullptr;
    m_network = nullptr;
    m_messages = nullptr;
    m_stream = nullptr;
}

void Connection::CallStarted() noexcept
{
    ++m_callsInFlight;
}

void Connection::CallEnded() noexcept
{
    --m_callsInFlight;
    if (m_messages)
        m_messages->Wake();
}

bool Connection::Congested() noexcept
{
    // More than a question: a hold caused by calls is also noted for TakeHeldForCalls, while one
    // caused by the outgoing queue is not.
    m_holdingForCalls = BusyWithCalls();
    if (m_holdingForCalls) {
        m_heldForCalls = true;
        return true;
    }
    // Otherwise the messages still waiting to be sent decide, by their number or by their bytes.
    return m_network && (m_network->getCurrentQueueCount() > PeerLimits::kMaxQueuedMessages ||
                         m_network->getCurrentQueueSize() > PeerLimits::kMaxQueuedBytes);
}

bool Connection::BusyWithCalls() const noexcept
{
    // This ceiling applies however idle the pool is; the lower one below needs a scarce pool as
    // well.
    if (m_callsInFlight >= PeerLimits::kMaxCallsInFlight)
        return true;
    // Few workers left: those holding the most wait, so that a peer with few gets its turn.
    return m_callsInFlight >= PeerLimits::kScarceCallsInFlight && Runtime::Get().Pool().Scarce();
}

bool Connection::TakeHeldForCalls() noexcept
{
    // True if reading was held for calls since the last time this was asked, or was at the latest
    // check. Only the first part is cleared, so a hold that goes on is reported again.
    const bool held = m_heldForCalls || m_holdingForCalls;
    m_heldForCalls = false;
    return held;
}

size_t Connection::MessageLimit() const noexcept
{
    // A client starts out admitted and takes full-sized messages at once, while a server keeps to
    // the unadmitted limit until m_admitted is set.
    return m_admitted ? PeerLimits::kMaxMessageWords : PeerLimits::kMaxUnadmittedMessageWords;
}

wire::Activator::Client Connection::PeerActivator()
{
    KJ_IF_MAYBE (peer, m_peer)
        return *peer;
    // A client made from an exception fails its calls with DISCONNECTED, so callers need no null
    // check.
    return KJ_EXCEPTION(DISCONNECTED, "no peer activator");
}

kj::Promise<void> Connection::OnDisconnect()
{
    return m_network->onDisconnect();
}

void Connection::Break()
{
    // Set first, so that a manager destroyed from now on does not wait for the peer's answer.
    m_broken.store(true);
    m_peer = nullptr;
    m_rpc = nullptr; // fails the calls in flight
    if (m_stream)
        m_stream->shutdownWrite();
}

std::shared_ptr<Connection> MakeConnection(kj::Own<kj::AsyncIoStream> stream, capnp::rpc::twoparty::Side side,
                                           capnp::Capability::Client bootstrap)
{
    // The last reference may go on any thread, for instance with a ProxyManager, but the members
    // belong to the loop. The deleter therefore moves the delete there.
    auto destroy = [](Connection* connection) {
        Runtime& runtime = Runtime::Get();
        if (runtime.OnLoopThread()) {
            delete connection;
            return;
        }
        try {
            runtime.Sync([connection] { delete connection; });
        } catch (const kj::Exception&) {
        }
    };
    return std::shared_ptr<Connection>(new Connection(kj::mv(stream), side, kj::mv(bootstrap)), destroy);
}

ProxyManager* Connection::AcquireManager(uint64_t oid, bool& created)
{
    created = false;
    CriticalSectionLock lock(m_importLock);
    auto it = m_imports.find(oid);
    // A listed manager whose count has reached 0 is not revived; a new one takes over its entry.
    if (it != m_imports.end() && it->second->TryAddRef())
        return it->second;
    // The manager shares ownership of the connection, which therefore lives at least as long as
    // its proxies.
    auto* manager = new (std::nothrow) ProxyManager(shared_from_this(), oid);
    if (manager == nullptr)
        return nullptr;
    m_imports[oid] = manager;
    created = true;
    return manager;
}

void Connection::ForgetManager(ProxyManager* manager)
{
    CriticalSectionLock lock(m_importLock);
    auto it = m_imports.find(manager->Oid());
    // The entry may already belong to a newer manager of the same oid, made while this one was on
    // its way out, and that one must stay listed.
    if (it != m_imports.end() && it->second == manager)
        m_imports.erase(it);
}

} // namespace zrl::rpc
