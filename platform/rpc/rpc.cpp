#include "platform/rpc/rpc.h"

#include "platform/com/activation.h"
#include "platform/com/guid.h"
#include "platform/com/module.h"
#include "platform/registry/registry.h"
#include "platform/rpc/core.h"
#include "platform/rpc/service_start.h"
#include "platform/rpc/tls.h"
#include "platform/service/systemd.h"

#include <kj/compat/tls.h>
#include <kj/debug.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

extern char** environ;

namespace zrl::rpc {

namespace {

CRITICAL_SECTION g_settingsLock;
Settings g_settings ZRL_GUARDED_BY(g_settingsLock);
std::shared_ptr<const AccessCheck> g_accessCheck ZRL_GUARDED_BY(g_settingsLock);
CRITICAL_SECTION g_refusalLock;
std::optional<EndpointHolder> g_refusal ZRL_GUARDED_BY(g_refusalLock);

bool AccessAllowed(const PeerCredentials& peer, const AccessList& list)
{
    std::shared_ptr<const AccessCheck> check;
    {
        CriticalSectionLock lock(g_settingsLock);
        check = g_accessCheck;
    }
    if (check)
        return (*check)(peer);
    return DefaultAccessCheck(peer) || list.Admits(peer);
}

std::string Narrow(const GUID& guid)
{
    OLECHAR wide[40]{};
    StringFromGUID2(guid, wide, 40);
    std::string out;
    for (const OLECHAR* p = wide; *p != 0; ++p)
        out.push_back(static_cast<char>(*p));
    return out;
}

bool RunningAsRoot()
{
    return ::geteuid() == 0;
}

// The registry in use as a folder name, so that the programs of one registry meet at the same
// endpoints and never at another registry's; empty for the machine's own registry. A hash of the
// resolved path keeps socket addresses short whatever the path is.
std::string RegistryFolder()
{
    const char* root = std::getenv("ZRL_REGISTRY_ROOT");
    if (root == nullptr || *root == 0)
        return {};
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(root, ec);
    std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
    if (ec)
        resolved = absolute.lexically_normal();
    std::string text = resolved.string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    std::uint64_t hash = 0xcbf29ce484222325u; // FNV-1a: the same in every program
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3u;
    }
    char name[32];
    std::snprintf(name, sizeof name, "reg-%016" PRIx64, hash);
    return name;
}

// The endpoint directory of a base directory: the registry's folder under it, if any.
std::string WithRegistry(const std::string& base)
{
    const std::string folder = RegistryFolder();
    return folder.empty() ? base : base + "/" + folder;
}

// ---- The endpoint's first capability ------------------------------------------------------

bool AnonymousAdmitted(const CLSID& clsid);
AccessList PublishedAccess(const CLSID& clsid);
bool UserCredentials(const std::string& name, PeerCredentials& peer);

// Who is calling. A local caller was checked once, by its socket's credentials; a remote caller is
// checked per class: as the local user its client certificate names, or, without a certificate,
// as an anonymous caller.
struct Caller
{
    bool remote = false;
    bool allowed = false;                       // a local caller
    std::optional<std::string> certificateUser; // a remote caller's certificate's common name
};

// A class object handed out while the server holds nothing (it has just started for this
// activation) holds the server as an object would, so that a server whose activation made no
// object ends once the client lets go. Handed out beside live objects, a class object holds
// nothing, so a client that keeps one never keeps an ending server.
class HeldClassObject final : public IClassFactory
{
public:
    explicit HeldClassObject(ComPtr<IClassFactory> inner) noexcept : m_inner(std::move(inner)) { GetModule().Lock(); }
    ~HeldClassObject() { GetModule().Unlock(); }
    HeldClassObject(const HeldClassObject&) = delete;
    HeldClassObject& operator=(const HeldClassObject&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (riid != IUnknown::kIID && riid != IClassFactory::kIID)
            return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return m_refs.fetch_add(1) + 1; }
    ULONG Release() override
    {
        const ULONG left = m_refs.fetch_sub(1) - 1;
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        return m_inner->CreateInstance(outer, riid, ppv);
    }
    HRESULT LockServer(BOOL lock) override { return m_inner->LockServer(lock); }

private:
    std::atomic<ULONG> m_refs{1};
    ComPtr<IClassFactory> m_inner;
};

class ActivatorStub final : public wire::Activator::Server
{
public:
    explicit ActivatorStub(Caller caller) : m_caller(std::move(caller)) {}
    void SetConnection(std::weak_ptr<Connection> connection) { m_connection = std::move(connection); }

protected:
    kj::Promise<void> getClassObject(GetClassObjectContext context) override
    {
        auto params = context.getParams();
        const CLSID clsid = ReadGuid(params.getClsid());
        const IID iid = ReadGuid(params.getIid());
        const bool anonymous = m_caller.remote && !m_caller.certificateUser;
        if ((!m_caller.remote && !m_caller.allowed) || (anonymous && !AnonymousAdmitted(clsid))) {
            context.getResults().setHr(E_ACCESSDENIED);
            return kj::READY_NOW;
        }
        // A certificate's user is looked up off the loop: the user database may be remote.
        std::optional<std::pair<std::string, AccessList>> checkUser;
        if (m_caller.remote && m_caller.certificateUser)
            checkUser.emplace(*m_caller.certificateUser, PublishedAccess(clsid));
        struct Result
        {
            HRESULT hr = S_OK;
            Exported exported;
        };
        auto paf = kj::newPromiseAndCrossThreadFulfiller<Result>();
        auto fulfiller = std::make_shared<kj::Own<kj::CrossThreadPromiseFulfiller<Result>>>(kj::mv(paf.fulfiller));
        // Activations hold workers as other calls do, and count against the same limit.
        kj::Own<void> ended = TrackCall(m_connection);
        Runtime::Get().Pool().Post([clsid, iid, fulfiller, checkUser = std::move(checkUser)] {
            Result result;
            PeerCredentials user;
            if (checkUser && (!UserCredentials(checkUser->first, user) || !AccessAllowed(user, checkUser->second))) {
                result.hr = E_ACCESSDENIED;
                (*fulfiller)->fulfill(std::move(result));
                return;
            }
            ComPtr<IUnknown> object;
            result.hr = GetRegisteredClassObject(clsid, CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, IUnknown::kIID,
                                                 object.ReleaseAndGetVoidAddress());
            ComPtr<IClassFactory> factory;
            if (SUCCEEDED(result.hr) && GetModule().GetLockCount() == 0 && !GetModule().Stopping() &&
                SUCCEEDED(object->QueryInterface(IClassFactory::kIID, factory.ReleaseAndGetVoidAddress())))
                object = ComPtr<IUnknown>::Adopt(new HeldClassObject(std::move(factory)));
            if (SUCCEEDED(result.hr))
                result.hr = PrepareExport(object.Get(), iid, result.exported);
            (*fulfiller)->fulfill(std::move(result));
        });
        return paf.promise
            .then([this, context](Result result) mutable {
                // The caller may have hung up while the worker ran: nobody to admit or answer.
                std::shared_ptr<Connection> connection = m_connection.lock();
                if (!connection || connection->Broken()) {
                    DestroyOnWorker(std::make_shared<Result>(std::move(result)));
                    return;
                }
                auto results = context.getResults();
                results.setHr(result.hr);
                if (SUCCEEDED(result.hr)) {
                    connection->Admit();
                    WriteRef(results.initRef(), std::move(result.exported), *connection);
                }
            })
            .attach(kj::mv(ended));
    }

    kj::Promise<void> ping(PingContext) override { return kj::READY_NOW; }

    // Asked by a server that is about to publish the same class: whether this one still serves it.
    kj::Promise<void> serves(ServesContext context) override
    {
        const CLSID clsid = ReadGuid(context.getParams().getClsid());
        context.getResults().setHr(m_caller.remote || !m_caller.allowed
                                       ? E_ACCESSDENIED
                                       : QueryRegisteredClassObject(clsid, CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER));
        return kj::READY_NOW;
    }

private:
    Caller m_caller;
    std::weak_ptr<Connection> m_connection; // set once the connection exists; it owns this stub
};

// A client's side offers nothing first.
class NoActivator final : public wire::Activator::Server
{
protected:
    kj::Promise<void> getClassObject(GetClassObjectContext context) override
    {
        context.getResults().setHr(REGDB_E_CLASSNOTREG);
        return kj::READY_NOW;
    }
    kj::Promise<void> ping(PingContext) override { return kj::READY_NOW; }
    kj::Promise<void> serves(ServesContext context) override
    {
        context.getResults().setHr(REGDB_E_CLASSNOTREG);
        return kj::READY_NOW;
    }
};

// ---- Server side: published classes ----------------------------------------------------------

struct Listener
{
    AccessList access;
    std::string path;
    ino_t inode = 0;
    kj::Own<kj::ConnectionReceiver> receiver;
    kj::Canceler canceler;
};

// Loop thread only. Never destroyed, as the loop that uses it runs on while the process exits.
std::map<std::string, kj::Own<Listener>>& Listeners()
{
    static auto* listeners = new std::map<std::string, kj::Own<Listener>>;
    return *listeners;
}

// Connections a listener accepted, oldest first. peer: the caller's uid, or a remote caller's
// address; listener: whose limit it counts against.
struct AcceptedConnection
{
    std::shared_ptr<Connection> connection;
    const void* listener = nullptr;
    std::string peer;
};

// Loop thread only. Never destroyed, as the loop that uses it runs on while the process exits.
std::vector<AcceptedConnection>& Accepted()
{
    static auto* accepted = new std::vector<AcceptedConnection>;
    return *accepted;
}

// How many connections one listener, and one peer on it, may hold; past that the oldest of them
// that was never admitted makes room, or the newcomer is turned away.
constexpr size_t kMaxConnectionsPerListener = 1024;
constexpr size_t kMaxConnectionsPerPeer = 256;
// TLS handshakes in progress at once, and of one peer (an address). Past the first, the peer with
// the most gives up its oldest to a newcomer with fewer; past the second, the newcomer is hung up on.
constexpr size_t kMaxHandshakes = 64;
constexpr size_t kMaxHandshakesPerPeer = 16;
// Out of descriptors: connections never admitted that go to make room, and the pause before the
// listener accepts again (the queue still holds whoever is waiting).
constexpr size_t kShedOnExhaustion = 16;
constexpr auto kAcceptBackoff = 100 * kj::MILLISECONDS;
// Descriptors callers may not take: a process with none free cannot open its registry, start a
// call's files or pipes, and the sanitizers' runtime reports sound objects as corrupt.
constexpr rlim_t kDescriptorReserve = 32;

// Loop thread: cuts up to count of the oldest connections never admitted that match; how many went.
template <class Match>
size_t ShedUnadmitted(size_t count, Match match)
{
    std::vector<std::shared_ptr<Connection>> shed;
    auto& accepted = Accepted();
    for (auto it = accepted.begin(); it != accepted.end() && shed.size() < count;) {
        if (!it->connection->Admitted() && match(*it)) {
            shed.push_back(std::move(it->connection));
            it = accepted.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& connection : shed)
        connection->Break();
    return shed.size();
}

// Loop thread: whether one more connection for peer on listener fits, after making room.
bool RoomFor(const void* listener, const std::string& peer)
{
    size_t onListener = 0, ofPeer = 0;
    for (const AcceptedConnection& entry : Accepted()) {
        if (entry.listener != listener)
            continue;
        ++onListener;
        if (entry.peer == peer)
            ++ofPeer;
    }
    if (ofPeer >= kMaxConnectionsPerPeer &&
        ShedUnadmitted(1, [&](const AcceptedConnection& e) { return e.listener == listener && e.peer == peer; }) == 0)
        return false;
    if (onListener >= kMaxConnectionsPerListener &&
        ShedUnadmitted(1, [&](const AcceptedConnection& e) { return e.listener == listener; }) == 0)
        return false;
    return true;
}

// Loop thread: whether a caller just accepted may keep its descriptor. Near the limit the oldest
// connections never admitted make room; with none to cut, the caller is turned away.
bool DescriptorToSpare(kj::AsyncIoStream& stream)
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return true;
    KJ_IF_MAYBE (fd, stream.getFd()) {
        // Descriptors are handed out lowest first: every one below this is taken.
        if (static_cast<rlim_t>(*fd) + kDescriptorReserve < files.rlim_cur)
            return true;
        return ShedUnadmitted(kShedOnExhaustion, [](const AcceptedConnection&) { return true; }) > 0;
    }
    return true;
}

// Loop thread: an accept failed (out of descriptors, most likely). Makes room and waits a little
// before the listener takes the next caller, so that the loop neither ends nor spins.
kj::Promise<void> AfterAcceptFailure()
{
    ShedUnadmitted(kShedOnExhaustion, [](const AcceptedConnection&) { return true; });
    return Runtime::Get().Timer().afterDelay(kAcceptBackoff);
}

PeerCredentials Credentials(int fd)
{
    PeerCredentials peer;
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0) {
        peer.pid = cred.pid;
        peer.uid = cred.uid;
        peer.gid = cred.gid;
    } else {
        peer.uid = static_cast<uid_t>(-1); // unknown: refused unless everyone may call
        peer.gid = static_cast<gid_t>(-1);
        return peer;
    }
    // The kernel's view of the peer's groups at connect time, not a lookup by name.
    std::vector<gid_t> groups(64);
    for (;;) {
        socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(gid_t));
            break;
        }
        if (errno != ERANGE || size / sizeof(gid_t) <= groups.size()) {
            groups.clear();
            break;
        }
        groups.resize(size / sizeof(gid_t));
    }
    peer.groups = std::move(groups);
    peer.groups.push_back(peer.gid);
    return peer;
}

// Loop thread: false once the time-out has passed. Time in which the server held off reading the
// peer for its own calls on workers does not count: the answer may lie unread behind them.
kj::Promise<bool> HeartbeatDeadline(std::weak_ptr<Connection> weak, kj::Duration timeout)
{
    return Runtime::Get().Timer().afterDelay(timeout).then([weak, timeout]() -> kj::Promise<bool> {
        std::shared_ptr<Connection> connection = weak.lock();
        if (connection && !connection->Broken() && connection->TakeHeldForCalls())
            return HeartbeatDeadline(weak, timeout);
        return false;
    });
}

// Loop thread: pings the peer every heartbeat interval and breaks the connection when an answer
// does not come within the heartbeat time-out (a dead machine, a stopped or hung process).
kj::Promise<void> Heartbeat(std::weak_ptr<Connection> weak)
{
    const Settings settings = GetSettings();
    return Runtime::Get()
        .Timer()
        .afterDelay(settings.heartbeatInterval.count() * kj::MILLISECONDS)
        .then([weak, settings] {
            std::shared_ptr<Connection> connection = weak.lock();
            if (!connection || connection->Broken())
                return kj::Promise<void>(kj::READY_NOW);
            auto ping = connection->PeerActivator().pingRequest().send().then([](auto&&) { return true; });
            return ping.exclusiveJoin(HeartbeatDeadline(weak, settings.heartbeatTimeout.count() * kj::MILLISECONDS))
                .then(
                    [weak](bool alive) -> kj::Promise<void> {
                        if (alive)
                            return Heartbeat(weak);
                        // Silent: whatever the peer held goes now, as if it had hung up.
                        if (auto gone = weak.lock())
                            gone->Break();
                        return kj::READY_NOW;
                    },
                    [weak](kj::Exception&&) -> kj::Promise<void> {
                        if (auto gone = weak.lock())
                            gone->Break();
                        return kj::READY_NOW;
                    });
        });
}

// Loop thread: whether a caller nobody vouches for may have the class: when the process's security
// or the class's access list admits everyone.
bool AnonymousAdmitted(const CLSID& clsid)
{
    const std::optional<ProcessSecurity> security = GetProcessSecurity();
    if (security && security->hasSecurityDescriptor)
        return true;
    auto it = Listeners().find(Narrow(clsid));
    return it != Listeners().end() && it->second->access.everyone;
}

// Loop thread: the access list the class was published with (none when it was not).
AccessList PublishedAccess(const CLSID& clsid)
{
    auto it = Listeners().find(Narrow(clsid));
    return it != Listeners().end() ? it->second->access : AccessList{};
}

// A local user by name, with all its groups, as the access check sees a local caller; false when
// there is no such user.
bool UserCredentials(const std::string& name, PeerCredentials& peer)
{
    if (name.empty())
        return false;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* user = nullptr;
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &user) != 0 || user == nullptr)
        return false;
    peer.pid = 0;
    peer.uid = user->pw_uid;
    peer.gid = user->pw_gid;
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(name.c_str(), user->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (::getgrouplist(name.c_str(), user->pw_gid, groups.data(), &count) < 0)
            count = 0;
    }
    groups.resize(static_cast<size_t>(count));
    peer.groups = std::move(groups);
    peer.groups.push_back(peer.gid);
    return true;
}

// access: the class endpoint's list, checked against the socket's credentials; none for the TLS
// listener, where the caller is the user its client certificate names (certificateUser) or,
// without one, anonymous.
void Serve(kj::Own<kj::AsyncIoStream> stream, const void* listener, std::string peer, const AccessList* access,
           std::optional<std::string> certificateUser = {})
{
    Caller caller;
    caller.remote = access == nullptr;
    caller.certificateUser = std::move(certificateUser);
    if (access != nullptr) {
        KJ_IF_MAYBE (fd, stream->getFd()) {
            const PeerCredentials credentials = Credentials(*fd);
            caller.allowed = AccessAllowed(credentials, *access);
            peer = std::to_string(credentials.uid);
        }
    }
    if (!RoomFor(listener, peer))
        return; // turned away: the stream closes here
    auto activator = kj::heap<ActivatorStub>(std::move(caller));
    ActivatorStub& bootstrap = *activator;
    std::shared_ptr<Connection> connection =
        MakeConnection(kj::mv(stream), capnp::rpc::twoparty::Side::SERVER, kj::mv(activator));
    bootstrap.SetConnection(connection);
    Accepted().push_back({connection, listener, std::move(peer)});
    Runtime::Get().Tasks().add(connection->OnDisconnect().then([weak = std::weak_ptr<Connection>(connection)] {
        return kj::evalLater([weak] {
            std::shared_ptr<Connection> gone = weak.lock();
            if (!gone)
                return;
            // Everything the client held goes now: its stubs release their objects.
            gone->Break();
            std::erase_if(Accepted(), [&gone](const AcceptedConnection& entry) { return entry.connection == gone; });
        });
    }));
    Runtime::Get().Tasks().add(Heartbeat(connection));
}

kj::Promise<void> AcceptLoop(Listener& listener)
{
    // accept() throws at once when the descriptors ran out as it was called.
    return kj::evalNow([&listener] { return listener.receiver->accept(); })
        .then([&listener](kj::Own<kj::AsyncIoStream> stream) -> kj::Promise<void> {
            if (!DescriptorToSpare(*stream))
                return Runtime::Get().Timer().afterDelay(kAcceptBackoff); // the stream closes here
            Serve(kj::mv(stream), &listener, {}, &listener.access);
            return kj::READY_NOW;
        })
        .then([&listener] { return AcceptLoop(listener); },
              [&listener](kj::Exception&&) {
                  return AfterAcceptFailure().then([&listener] { return AcceptLoop(listener); });
              });
}

// The endpoint directory, made when missing. Its last step is made here (mkdir fails on one that
// exists), and one that exists must be a directory of this user's; another user's, even one open
// to all, could take the class names and the clients with them. why: the reason for a refusal.
bool MakeDirectory(const std::string& directory, mode_t mode, std::string& why, bool keepSearch = false)
{
    const std::filesystem::path path(directory);
    std::error_code ec;
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path(), ec);
    if (::mkdir(directory.c_str(), mode) != 0 && errno != EEXIST) {
        why = std::strerror(errno);
        return false;
    }
    struct stat info
    {};
    if (::lstat(directory.c_str(), &info) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        why = "it is not a directory";
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        why = "the directory belongs to another user (uid " + std::to_string(info.st_uid) + ")";
        return false;
    }
    // Ours: whatever mode it had, it gets the one that admits only whom it should. A base that
    // holds registries' folders keeps letting others through to a shared one.
    if (keepSearch)
        mode |= info.st_mode & (S_IXGRP | S_IXOTH);
    if (::chmod(directory.c_str(), mode) != 0) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

// Whether a server answering at an endpoint in directory may be trusted: one of this user, root,
// or the owner of the directory ZRL_RPC_DIR names when nobody else may write in it (the server
// admits other users through an access list there).
bool TrustedServer(uid_t server, const std::string& directory)
{
    if (server == ::geteuid() || server == 0)
        return true;
    const char* configured = std::getenv("ZRL_RPC_DIR");
    if (configured == nullptr || directory != configured)
        return false;
    struct stat info
    {};
    return ::lstat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == server &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// ---- Remote clients: TCP with TLS --------------------------------------------------------------

constexpr DWORD kRpcServerUnavailable = 1722;
constexpr auto kHandshakeTimeout = 10 * kj::SECONDS;

std::string ReadRegistryText(HKEY key, const char* name)
{
    char buffer[4096]{};
    DWORD size = sizeof buffer - 1;
    DWORD type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return {};
    return buffer;
}

// Files are read on the caller's thread; the key's text goes straight into the TLS context and
// is never traced.
bool ReadFile(const std::string& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// A client's: its certificate and key (optional) and the authorities it trusts for servers.
struct TlsMaterial
{
    std::string certificate; // PEM chain, may be empty
    std::string key;         // PEM, may be empty
    std::string authorities; // PEM CA certificates, may be empty
};

// Loop thread: a client's TLS context from PEM texts. Throws kj::Exception on malformed material.
kj::Own<kj::TlsContext> MakeClientTlsContext(const TlsMaterial& material)
{
    struct Owned
    {
        kj::Maybe<kj::TlsKeypair> keypair;
        kj::Vector<kj::TlsCertificate> authorities;
    };
    auto owned = kj::heap<Owned>();
    if (!material.key.empty() && !material.certificate.empty())
        owned->keypair = kj::TlsKeypair{kj::TlsPrivateKey(material.key), kj::TlsCertificate(material.certificate)};
    if (!material.authorities.empty()) {
        // One certificate per PEM block.
        static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
        size_t begin = 0;
        for (size_t end; (end = material.authorities.find(kEnd, begin)) != std::string::npos;
             begin = end + kEnd.size()) {
            std::string block = material.authorities.substr(begin, end + kEnd.size() - begin);
            owned->authorities.add(kj::TlsCertificate(block));
        }
    }
    kj::TlsContext::Options options;
    KJ_IF_MAYBE (keypair, owned->keypair)
        options.defaultKeypair = *keypair;
    options.trustedCertificates = owned->authorities.asPtr();
    // Configured authorities replace the system's: a private deployment trusts its own CA only.
    if (!material.authorities.empty())
        options.useSystemTrustStore = false;
    options.minVersion = kj::TlsVersion::TLS_1_2; // as the server's side
    auto context = kj::heap<kj::TlsContext>(kj::mv(options));
    return context.attach(kj::mv(owned));
}

struct RemoteSettings
{
    DWORD port = 0;            // the listener's; 0: no listener
    std::string address = "*"; // where it listens
    TlsServerMaterial server;  // certificate, key, client authorities
    TlsMaterial client;        // client certificate and key (optional), server authorities
    std::string error;         // why the listener cannot start
};

// HKLM\SOFTWARE\ZRL\RPC: TcpPort, TcpAddress, CertificateFile, KeyFile, ClientCAFile (server);
// TrustedCAFile, ClientCertificateFile, ClientKeyFile (client).
RemoteSettings ReadRemoteSettings(bool server)
{
    RemoteSettings settings;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZRL\\RPC", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return settings;
    DWORD port = 0, size = sizeof port, type = 0;
    if (RegQueryValueExA(key, "TcpPort", nullptr, &type, reinterpret_cast<BYTE*>(&port), &size) == ERROR_SUCCESS &&
        type == REG_DWORD && port <= 65535)
        settings.port = port;
    if (std::string address = ReadRegistryText(key, "TcpAddress"); !address.empty())
        settings.address = address;
    auto load = [&](const char* name, std::string& out, bool required) {
        const std::string path = ReadRegistryText(key, name);
        if (path.empty()) {
            if (required && settings.error.empty())
                settings.error = std::string("no ") + name + " is set";
            return;
        }
        if (!ReadFile(path, out) && settings.error.empty())
            settings.error = std::string("cannot read ") + name + " " + path;
    };
    if (server && settings.port != 0) {
        load("CertificateFile", settings.server.certificate, true);
        load("KeyFile", settings.server.key, true);
        load("ClientCAFile", settings.server.authorities, false);
    } else if (!server) {
        load("TrustedCAFile", settings.client.authorities, false);
        load("ClientCertificateFile", settings.client.certificate, false);
        load("ClientKeyFile", settings.client.key, false);
    }
    RegCloseKey(key);
    return settings;
}

// Loop thread only: the TLS listener, while any class is published and the setting asks for it.
struct Handshake
{
    std::string peer;
    uint64_t serial = 0;
    kj::Own<kj::PromiseFulfiller<void>> cut;
};

struct RemoteListener
{
    // In progress, oldest first; outlives a withdrawn listener.
    std::shared_ptr<std::vector<Handshake>> handshakes = std::make_shared<std::vector<Handshake>>();
    uint64_t serial = 0;
    std::unique_ptr<TlsServer> tls;
    kj::Own<kj::ConnectionReceiver> receiver;
    kj::Canceler canceler;
};

// Loop thread only; never destroyed, like the listeners.
kj::Maybe<kj::Own<RemoteListener>>& Remote()
{
    static auto* remote = new kj::Maybe<kj::Own<RemoteListener>>;
    return *remote;
}

// A remote caller's address, without its port: one machine is one peer.
std::string RemoteAddress(kj::AsyncIoStream& stream)
{
    sockaddr_storage address{};
    kj::uint length = sizeof address;
    try {
        stream.getpeername(reinterpret_cast<sockaddr*>(&address), &length);
    } catch (const kj::Exception&) {
        return {};
    }
    char text[64]{};
    if (address.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
    else if (address.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
    return text;
}

// Loop thread: whether a handshake for peer may start, after cutting the oldest handshake of the
// peer that holds the most when all are taken. One address cannot fill the table, and a caller
// from another always gets a turn.
bool RoomForHandshake(std::vector<Handshake>& handshakes, const std::string& peer)
{
    std::map<std::string, size_t> counts;
    for (const Handshake& handshake : handshakes)
        ++counts[handshake.peer];
    const size_t mine = counts[peer];
    if (mine >= kMaxHandshakesPerPeer)
        return false;
    if (handshakes.size() < kMaxHandshakes)
        return true;
    auto most = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        if (it->second > most->second)
            most = it;
    }
    if (most->second <= mine + 1)
        return false; // nobody holds clearly more than the newcomer would
    auto oldest = std::find_if(handshakes.begin(), handshakes.end(),
                               [&](const Handshake& handshake) { return handshake.peer == most->first; });
    kj::Own<kj::PromiseFulfiller<void>> cut = kj::mv(oldest->cut);
    handshakes.erase(oldest);
    cut->fulfill();
    return true;
}

kj::Promise<void> RemoteAcceptLoop(RemoteListener& listener)
{
    return kj::evalNow([&listener] { return listener.receiver->accept(); })
        .then(
            [&listener](kj::Own<kj::AsyncIoStream> stream) {
                // Half-open handshakes would hold descriptors the local socket needs too.
                std::string peer = RemoteAddress(*stream);
                if (!RoomForHandshake(*listener.handshakes, peer))
                    return RemoteAcceptLoop(listener);
                if (!DescriptorToSpare(*stream))
                    return Runtime::Get().Timer().afterDelay(kAcceptBackoff).then([&listener] {
                        return RemoteAcceptLoop(listener);
                    });
                auto cut = kj::newPromiseAndFulfiller<void>();
                const uint64_t serial = ++listener.serial;
                listener.handshakes->push_back({peer, serial, kj::mv(cut.fulfiller)});
                auto done = kj::defer([handshakes = listener.handshakes, serial] {
                    std::erase_if(*handshakes,
                                  [serial](const Handshake& handshake) { return handshake.serial == serial; });
                });
                // Each handshake runs on its own, bounded, so that a slow or hostile peer holds up no other.
                Runtime::Get().Tasks().add(kj::evalNow([&] { return listener.tls->Accept(kj::mv(stream)); })
                                               .then([&listener, peer = std::move(peer)](TlsAccepted accepted) mutable {
                                                   Serve(kj::mv(accepted.stream), &listener, std::move(peer), nullptr,
                                                         std::move(accepted.user));
                                               })
                                               .exclusiveJoin(Runtime::Get().Timer().afterDelay(kHandshakeTimeout))
                                               .exclusiveJoin(kj::mv(cut.promise))
                                               .attach(kj::mv(done)));
                return RemoteAcceptLoop(listener);
            },
            [&listener](kj::Exception&&) {
                return AfterAcceptFailure().then([&listener] { return RemoteAcceptLoop(listener); });
            });
}

// Loop thread.
kj::Promise<void> StartRemote(RemoteSettings settings)
{
    if (Remote() != nullptr)
        return kj::READY_NOW;
    auto listener = kj::heap<RemoteListener>();
    listener->tls = std::make_unique<TlsServer>(settings.server);
    return Runtime::Get()
        .Io()
        .getNetwork()
        .parseAddress(settings.address, static_cast<uint>(settings.port))
        .then([listener = kj::mv(listener)](kj::Own<kj::NetworkAddress> address) mutable {
            listener->receiver = address->listen();
            RemoteListener& ref = *listener;
            Runtime::Get().Tasks().add(ref.canceler.wrap(RemoteAcceptLoop(ref)));
            Remote() = kj::mv(listener);
        });
}

void StopRemote()
{
    KJ_IF_MAYBE (listener, Remote())
        (*listener)->canceler.cancel("withdrawn");
    Remote() = nullptr;
}

bool RpcDirectorySet()
{
    const char* configured = std::getenv("ZRL_RPC_DIR");
    return configured != nullptr && *configured != 0;
}

// Others reach the socket when the service's directory or an access list admits them; their
// credentials decide then.
bool SharedEndpoint(const AccessList& access)
{
    return (RunningAsRoot() && !RpcDirectorySet()) || !access.Empty();
}

// The endpoint directory and, when it is a registry's folder, the base that holds it, both by the
// rules of MakeDirectory.
bool MakeEndpointDirectory(const std::string& directory, bool shared, std::string& why)
{
    const mode_t mode = shared ? 0711 : 0700;
    if (!RpcDirectorySet() && !RegistryFolder().empty() &&
        !MakeDirectory(std::filesystem::path(directory).parent_path().string(), mode, why, true))
        return false;
    return MakeDirectory(directory, mode, why);
}

// Clients would wait in vain for a class that is not published: say why, where it is seen.
void ReportUnpublished(const std::string& path, const char* why)
{
    std::fprintf(stderr, "cannot publish %s: %s\n", path.c_str(), why);
}

// Loop thread. The directory exists (MakeEndpointDirectory).
void Publish(const CLSID& clsid, AccessList access, bool shared)
{
    const std::string directory = PublishDirectory();
    const std::string path = EndpointPath(directory, clsid);
    auto fail = [&path](const char* why) { ReportUnpublished(path, why); };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return fail("the path is longer than a socket address");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return fail(std::strerror(errno));
    // The name is taken over from a server that is ending and from a socket left by one that
    // died (a live one was ruled out before). The temporary name is shorter than the class's, and
    // one at a time per process (publishing runs on the loop).
    const std::string temporary = directory + "/.new." + std::to_string(::getpid());
    std::memcpy(address.sun_path, temporary.c_str(), temporary.size() + 1);
    ::unlink(temporary.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(temporary.c_str(), shared ? 0666 : 0600) != 0 || ::listen(fd, 64) != 0 ||
        ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        ::close(fd);
        return fail(std::strerror(error));
    }
    struct stat info
    {};
    ::stat(path.c_str(), &info);
    auto listener = kj::heap<Listener>();
    listener->access = std::move(access);
    listener->path = path;
    listener->inode = info.st_ino;
    listener->receiver =
        Runtime::Get().LowLevelIo().wrapListenSocketFd(fd, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
    Listener& ref = *listener;
    Runtime::Get().Tasks().add(ref.canceler.wrap(AcceptLoop(ref)));
    Listeners()[Narrow(clsid)] = kj::mv(listener);
}

void Withdraw(const CLSID& clsid)
{
    auto& listeners = Listeners();
    auto it = listeners.find(Narrow(clsid));
    if (it == listeners.end())
        return;
    struct stat info
    {};
    if (::stat(it->second->path.c_str(), &info) == 0 && info.st_ino == it->second->inode)
        ::unlink(it->second->path.c_str());
    it->second->canceler.cancel("withdrawn");
    listeners.erase(it);
    if (listeners.empty())
        StopRemote();
}

bool HeldByLiveServer(const std::string& path, REFCLSID clsid, pid_t& holder);

// A descriptor closed with its scope.
struct ScopedDescriptor
{
    explicit ScopedDescriptor(int value) noexcept : fd(value) {}
    ~ScopedDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    ScopedDescriptor(const ScopedDescriptor&) = delete;
    ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;
    int fd;
};

// Publishes the class unless a live server serves it at its endpoint already: then nothing is
// taken over and the answer is CO_E_OBJISREG.
HRESULT PublishUnlessServed(const CLSID& clsid, AccessList access)
{
    const std::string directory = PublishDirectory();
    const std::string path = EndpointPath(directory, clsid);
    const bool shared = SharedEndpoint(access);
    if (std::string why; !MakeEndpointDirectory(directory, shared, why)) {
        ReportUnpublished(path, why.c_str());
        return S_OK;
    }
    // One process at a time checks and takes the endpoint, so that of two servers starting at
    // once the second sees the first. The lock goes with its holder, also when that dies.
    ScopedDescriptor claim(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (claim.fd >= 0) {
        while (::flock(claim.fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    if (pid_t holder = 0; HeldByLiveServer(path, clsid, holder)) {
        {
            CriticalSectionLock lock(g_refusalLock);
            g_refusal = EndpointHolder{path, holder};
        }
        ReportUnpublished(path, ("the server with process id " + std::to_string(holder) + " serves it").c_str());
        return CO_E_OBJISREG;
    }
    try {
        Runtime::Get().Sync([clsid, &access, shared] { Publish(clsid, std::move(access), shared); });
    } catch (const kj::Exception&) {
    }
    return S_OK;
}

HRESULT OnPublish(REFCLSID clsid, bool published)
{
    const CLSID id = clsid;
    if (!published) {
        try {
            Runtime::Get().Sync([id] { Withdraw(id); });
        } catch (const kj::Exception&) {
        }
        return S_OK;
    }
    if (const HRESULT hr = PublishUnlessServed(id, ReadAccessList(clsid)); FAILED(hr))
        return hr;
    RemoteSettings remote = ReadRemoteSettings(true);
    if (remote.port == 0)
        return S_OK;
    if (!remote.error.empty()) {
        std::fprintf(stderr, "remote clients: no TLS listener, %s\n", remote.error.c_str());
        return S_OK;
    }
    const DWORD port = remote.port;
    try {
        Runtime::Get().Sync([remote = std::move(remote)]() mutable { return StartRemote(std::move(remote)); });
    } catch (const kj::Exception& e) {
        // The description names a file or a socket fault, never key material.
        std::fprintf(stderr, "remote clients: no TLS listener on port %u: %s\n", static_cast<unsigned>(port),
                     e.getDescription().cStr());
    }
    return S_OK;
}

// ---- Client side: connections and activation --------------------------------------------------

CRITICAL_SECTION g_connectionsLock;
std::map<std::string, std::weak_ptr<Connection>> g_connections ZRL_GUARDED_BY(g_connectionsLock);

// Any thread but the loop: the connection to an endpoint, shared by the process; null when
// nothing listens there.
std::shared_ptr<Connection> Connect(const std::string& path)
{
    {
        CriticalSectionLock lock(g_connectionsLock);
        auto it = g_connections.find(path);
        if (it != g_connections.end()) {
            if (auto existing = it->second.lock(); existing && !existing->Broken())
                return existing;
        }
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return nullptr;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    // A server whose queue of callers is full makes connect() wait: no longer than a call may.
    const auto timeout = GetSettings().callTimeout;
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return nullptr;
    }
    // Whoever listens there must be the server this user may trust, not another user's process.
    ucred server{};
    socklen_t length = sizeof server;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &server, &length) != 0 ||
        !TrustedServer(server.uid, std::filesystem::path(path).parent_path().string())) {
        ::close(fd);
        return nullptr;
    }
    std::shared_ptr<Connection> connection;
    try {
        connection = Runtime::Get().Sync([fd] {
            auto stream = Runtime::Get().LowLevelIo().wrapSocketFd(fd, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
            auto made = MakeConnection(kj::mv(stream), capnp::rpc::twoparty::Side::CLIENT, kj::heap<NoActivator>());
            std::weak_ptr<Connection> weak = made;
            Runtime::Get().Tasks().add(made->OnDisconnect().then([weak] {
                return kj::evalLater([weak] {
                    if (auto gone = weak.lock())
                        gone->Break();
                });
            }));
            Runtime::Get().Tasks().add(Heartbeat(weak));
            return made;
        });
    } catch (const kj::Exception&) {
        return nullptr;
    }
    CriticalSectionLock lock(g_connectionsLock);
    g_connections[path] = connection;
    return connection;
}

// A connection whose server is ending or gone is not reused: the next activation connects anew,
// to the server that took the endpoint's name over.
void Forget(const std::string& path, const std::shared_ptr<Connection>& connection)
{
    CriticalSectionLock lock(g_connectionsLock);
    auto it = g_connections.find(path);
    if (it != g_connections.end() && it->second.lock() == connection)
        g_connections.erase(it);
}

// The class object through a connection; RPC_E_DISCONNECTED when the endpoint did not answer.
HRESULT AskClassObject(const std::shared_ptr<Connection>& connection, REFCLSID clsid, REFIID iid, void** ppv)
{
    const CLSID id = clsid;
    const IID wanted = iid;
    const auto timeout = GetSettings().callTimeout;
    try {
        return Runtime::Get().Sync([&]() -> kj::Promise<HRESULT> {
            auto request = connection->PeerActivator().getClassObjectRequest();
            WriteGuid(request.initClsid(), id);
            WriteGuid(request.initIid(), wanted);
            return request.send()
                .then([connection, wanted, ppv](auto&& response) -> HRESULT {
                    HRESULT hr = response.getHr();
                    if (FAILED(hr))
                        return hr;
                    const HRESULT read = ReadRef(*connection, response.getRef(), wanted, ppv);
                    return FAILED(read) ? read : hr;
                })
                .exclusiveJoin(
                    Runtime::Get().Timer().afterDelay(timeout.count() * kj::MILLISECONDS).then([]() -> HRESULT {
                        return RPC_E_TIMEOUT;
                    }));
        });
    } catch (const kj::Exception& e) {
        return ExceptionToHResult(e);
    }
}

// Whether the server at the endpoint has the class object to give now, asked without taking it:
// S_OK, CO_E_SERVER_STOPPING or REGDB_E_CLASSNOTREG; RPC_E_DISCONNECTED when it did not answer.
HRESULT AskServes(const std::shared_ptr<Connection>& connection, REFCLSID clsid)
{
    const CLSID id = clsid;
    const auto timeout = GetSettings().callTimeout;
    try {
        return Runtime::Get().Sync([&]() -> kj::Promise<HRESULT> {
            auto request = connection->PeerActivator().servesRequest();
            WriteGuid(request.initClsid(), id);
            auto late = Runtime::Get().Timer().afterDelay(timeout.count() * kj::MILLISECONDS);
            return request.send()
                .then([](auto&& response) -> HRESULT { return response.getHr(); })
                .exclusiveJoin(late.then([]() -> HRESULT { return RPC_E_TIMEOUT; }));
        });
    } catch (const kj::Exception& e) {
        return ExceptionToHResult(e);
    }
}

} // namespace

pid_t ListeningProcess(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return 0;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ScopedDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0 || ::connect(fd.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 0;
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(fd.fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 ? peer.pid : 0;
}

namespace {

// Any thread but the loop: whether a live server serves the class at the endpoint, one that would
// hand it to a client; a server on its way out, a socket left by a dead one or a server of another
// user (which no client trusts) do not count. holder: the live one's process.
bool HeldByLiveServer(const std::string& path, REFCLSID clsid, pid_t& holder)
{
    holder = ListeningProcess(path);
    if (holder == 0)
        return false;
    const std::shared_ptr<Connection> connection = Connect(path);
    if (!connection)
        return false;
    const HRESULT hr = AskServes(connection, clsid);
    // Whatever the answer, this process keeps no connection to that server.
    Forget(path, connection);
    return hr != CO_E_SERVER_STOPPING && hr != REGDB_E_CLASSNOTREG && hr != RPC_E_DISCONNECTED && hr != RPC_E_TIMEOUT;
}

std::string ReadLocalServer(REFCLSID clsid, HRESULT& hr)
{
    const std::string key = "CLSID\\" + Narrow(clsid) + "\\LocalServer32";
    HKEY handle = nullptr;
    hr = REGDB_E_CLASSNOTREG;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return {};
    char buffer[4096]{};
    DWORD size = sizeof buffer - 1;
    DWORD type = 0;
    const LSTATUS status = RegQueryValueExA(handle, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(handle);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || buffer[0] == 0)
        return {};
    hr = S_OK;
    return buffer;
}

// The command line as the registry holds it: a program path, quoted when it has blanks, and
// arguments.
std::vector<std::string> SplitCommand(const std::string& command)
{
    std::vector<std::string> out;
    std::string current;
    bool quoted = false, any = false;
    for (char c : command) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (any || !current.empty())
                out.push_back(current);
            current.clear();
            any = false;
        } else {
            current.push_back(c);
        }
    }
    if (any || !current.empty())
        out.push_back(current);
    return out;
}

// The live process, other than the one given, that listens at another endpoint of the directory
// (0 when none does).
pid_t OtherLiveServer(const std::string& directory, const std::string& path, pid_t besides)
{
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const std::string endpoint = it->path().string();
        std::error_code unreadable;
        if (endpoint == path || !it->is_socket(unreadable))
            continue;
        if (const pid_t listener = ListeningProcess(endpoint); listener != 0 && listener != besides)
            return listener;
    }
    return 0;
}

// Starts the server and waits, without polling on a timer, until its endpoint appears, it exits
// or the time runs out.
HRESULT Launch(const std::string& command, const std::string& directory, const std::string& path)
{
    std::vector<std::string> args = SplitCommand(command);
    if (args.empty())
        return CO_E_SERVER_EXEC_FAILURE;
    args.push_back("-Embedding");
    if (std::string why; !MakeDirectory(directory, 0700, why))
        return CO_E_SERVER_EXEC_FAILURE;
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0)
        return CO_E_SERVER_EXEC_FAILURE;
    ::inotify_add_watch(watch, directory.c_str(), IN_CREATE | IN_MOVED_TO);

    // A socket left by a server that died is no sign of the new one: only a socket other than
    // that one is (the server renames a fresh socket over the old name).
    struct stat stale
    {};
    const bool hadStale = ::stat(path.c_str(), &stale) == 0;
    const auto published = [&] {
        struct stat now
        {};
        return ::stat(path.c_str(), &now) == 0 &&
               (!hadStale || now.st_ino != stale.st_ino || now.st_dev != stale.st_dev);
    };

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        ::close(watch);
        return CO_E_SERVER_EXEC_FAILURE;
    }
    int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // The server outlives this wait; its exit status is collected whenever it comes.
    StartQuietThread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    });
    pid_t awaited = pid;

    const auto deadline = std::chrono::steady_clock::now() + GetSettings().activationTimeout;
    HRESULT hr = CO_E_SERVER_EXEC_FAILURE;
    for (;;) {
        if (published()) {
            hr = S_OK;
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd fds[2] = {{watch, POLLIN, 0}, {exited, POLLIN, 0}};
        const int ready = ::poll(fds, exited >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            break;
        if (exited >= 0 && (fds[1].revents & POLLIN) != 0) {
            if (published()) {
                hr = S_OK;
                break;
            }
            // A server refuses to start beside a live one of the same registry, which may still be
            // publishing its classes: the class is awaited from that one for as long as it lives.
            const pid_t other = OtherLiveServer(directory, path, awaited);
            if (other == 0)
                break;
            ::close(exited);
            exited = static_cast<int>(::syscall(SYS_pidfd_open, other, 0));
            awaited = other;
            continue;
        }
        char events[4096];
        while (::read(watch, events, sizeof events) > 0) {
        }
    }
    if (exited >= 0)
        ::close(exited);
    ::close(watch);
    return hr;
}

// The service that serves the class, from its AppID record's LocalService; empty for none.
std::string ReadLocalService(REFCLSID clsid)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, ("CLSID\\" + Narrow(clsid)).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    const std::string appId = ReadRegistryText(key, "AppID");
    RegCloseKey(key);
    if (appId.empty() ||
        RegOpenKeyExA(HKEY_CLASSES_ROOT, ("AppID\\" + appId).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    std::string service = ReadRegistryText(key, "LocalService");
    RegCloseKey(key);
    return service;
}

// The command that starts a service by its name; empty when the name makes no unit name.
std::vector<std::string> ServiceCommand(const std::string& service)
{
    const std::string unit = ServiceUnitName(service);
    if (unit.empty())
        return {};
    return {"systemctl", "start", unit};
}

// Waits for a child until the deadline; false when it did not end in time. A thread of its own
// reaps it, whenever it ends.
bool WaitForExit(pid_t pid, std::chrono::steady_clock::time_point deadline, int& status)
{
    auto exited = std::make_shared<std::promise<std::optional<int>>>();
    std::future<std::optional<int>> result = exited->get_future();
    StartQuietThread([pid, exited] {
        int code = 0;
        pid_t got = 0;
        while ((got = ::waitpid(pid, &code, 0)) < 0 && errno == EINTR) {
        }
        exited->set_value(got == pid ? std::optional<int>(code) : std::nullopt);
    });
    if (result.wait_until(deadline) != std::future_status::ready)
        return false;
    const std::optional<int> code = result.get();
    if (!code)
        return false;
    status = *code;
    return true;
}

// Asks the running servers' endpoints for the class object, forgetting those that are ending or
// gone; false when none serves the class. hr is the answer of the one that does (a refusal too).
bool AskRunningServers(REFCLSID clsid, REFIID iid, void** ppv, HRESULT& hr)
{
    for (const std::string& directory : LookupDirectories()) {
        const std::string path = EndpointPath(directory, clsid);
        if (auto connection = Connect(path)) {
            hr = AskClassObject(connection, clsid, iid, ppv);
            if (hr == CO_E_SERVER_STOPPING || hr == RPC_E_DISCONNECTED)
                Forget(path, connection);
            else if (hr != REGDB_E_CLASSNOTREG)
                return true;
        }
    }
    return false;
}

// Services live in systemd: it starts them when it runs this machine and the units are its own
// (no ZRL_SERVICE_DIR, as the service installer decides).
HRESULT StartService(const std::vector<std::string>& command, REFCLSID clsid, REFIID iid, void** ppv)
{
    constexpr DWORD kErrorFailedServiceControllerConnect = 1063;
    const char* units = std::getenv("ZRL_SERVICE_DIR");
    if ((units != nullptr && *units != 0) || ::access("/run/systemd/system", F_OK) != 0)
        return HRESULT_FROM_WIN32(kErrorFailedServiceControllerConnect);
    return StartServiceAndConnect(command, clsid, iid, ppv);
}

HRESULT Resolve(REFCLSID clsid, DWORD clsctx, REFIID iid, void** ppv)
{
    if ((clsctx & (CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)) == 0)
        return REGDB_E_CLASSNOTREG;
    if (Runtime::Get().OnLoopThread())
        return RPC_E_SYS_CALL_FAILED;
    if (HRESULT hr = S_OK; AskRunningServers(clsid, iid, ppv, hr))
        return hr;
    if (const std::string service = ReadLocalService(clsid); !service.empty()) {
        const std::vector<std::string> command = ServiceCommand(service);
        if (command.empty())
            return CO_E_SERVER_EXEC_FAILURE; // a service name that makes no unit name
        return StartService(command, clsid, iid, ppv);
    }
    HRESULT hr = S_OK;
    const std::string command = ReadLocalServer(clsid, hr);
    if (FAILED(hr))
        return hr;
    // The server publishes where the same rule puts it for the user that starts it.
    const std::string directory = PublishDirectory();
    const std::string path = EndpointPath(directory, clsid);
    hr = Launch(command, directory, path);
    if (FAILED(hr))
        return hr;
    auto connection = Connect(path);
    if (!connection)
        return CO_E_SERVER_EXEC_FAILURE;
    hr = AskClassObject(connection, clsid, iid, ppv);
    return hr == RPC_E_DISCONNECTED ? CO_E_SERVER_EXEC_FAILURE : hr;
}

// "host", "host:port" or "[v6 address]:port"; the port defaults to the local listener's setting.
bool SplitHost(const std::u16string& text, DWORD defaultPort, std::string& host, uint& port)
{
    std::string narrow;
    for (char16_t c : text) {
        if (c >= 0x80 || c <= 0x20)
            return false;
        narrow.push_back(static_cast<char>(c));
    }
    port = static_cast<uint>(defaultPort);
    std::string rest;
    if (!narrow.empty() && narrow.front() == '[') {
        const size_t close = narrow.find(']');
        if (close == std::string::npos)
            return false;
        host = narrow.substr(1, close - 1);
        rest = narrow.substr(close + 1);
    } else if (const size_t colon = narrow.find(':');
               colon != std::string::npos && narrow.find(':', colon + 1) == std::string::npos) {
        host = narrow.substr(0, colon);
        rest = narrow.substr(colon);
    } else {
        host = narrow;
    }
    if (!rest.empty()) {
        if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6)
            return false;
        port = 0;
        for (size_t i = 1; i < rest.size(); ++i) {
            if (rest[i] < '0' || rest[i] > '9')
                return false;
            port = port * 10 + static_cast<uint>(rest[i] - '0');
        }
    }
    return !host.empty() && port > 0 && port <= 65535;
}

constexpr DWORD kDefaultTcpPort = 7135;

HRESULT ResolveRemote(LPCWSTR name, REFCLSID clsid, REFIID iid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (Runtime::Get().OnLoopThread())
        return RPC_E_SYS_CALL_FAILED;
    RemoteSettings settings = ReadRemoteSettings(false);
    if (!settings.error.empty())
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    std::string host;
    uint port = 0;
    if (!SplitHost(name, settings.port != 0 ? settings.port : kDefaultTcpPort, host, port))
        return E_INVALIDARG;
    const std::string key = "tls:" + host + ":" + std::to_string(port);
    std::shared_ptr<Connection> connection;
    {
        CriticalSectionLock lock(g_connectionsLock);
        auto it = g_connections.find(key);
        if (it != g_connections.end())
            if (auto existing = it->second.lock(); existing && !existing->Broken())
                connection = existing;
    }
    if (!connection) {
        const auto timeout = GetSettings().callTimeout;
        try {
            connection = Runtime::Get().Sync([&]() -> kj::Promise<std::shared_ptr<Connection>> {
                auto tls = std::make_shared<kj::Own<kj::TlsContext>>(MakeClientTlsContext(settings.client));
                return Runtime::Get()
                    .Io()
                    .getNetwork()
                    .parseAddress(host, port)
                    .then(
                        [](kj::Own<kj::NetworkAddress> address) { return address->connect().attach(kj::mv(address)); })
                    .then([tls, host](kj::Own<kj::AsyncIoStream> stream) {
                        return (*tls)->wrapClient(kj::mv(stream), host);
                    })
                    .then([tls](kj::Own<kj::AsyncIoStream> secure) {
                        auto made = MakeConnection(kj::mv(secure).attach(std::shared_ptr<kj::Own<kj::TlsContext>>(tls)),
                                                   capnp::rpc::twoparty::Side::CLIENT, kj::heap<NoActivator>());
                        std::weak_ptr<Connection> weak = made;
                        Runtime::Get().Tasks().add(made->OnDisconnect().then([weak] {
                            return kj::evalLater([weak] {
                                if (auto gone = weak.lock())
                                    gone->Break();
                            });
                        }));
                        Runtime::Get().Tasks().add(Heartbeat(weak));
                        return made;
                    })
                    .exclusiveJoin(Runtime::Get().Timer().afterDelay(timeout.count() * kj::MILLISECONDS).then([] {
                        return std::shared_ptr<Connection>();
                    }));
            });
        } catch (const kj::Exception&) {
            // Refused, unreachable, or a server whose certificate this client does not trust.
            return HRESULT_FROM_WIN32(kRpcServerUnavailable);
        }
        if (!connection)
            return HRESULT_FROM_WIN32(kRpcServerUnavailable);
        CriticalSectionLock lock(g_connectionsLock);
        g_connections[key] = connection;
    }
    const HRESULT hr = AskClassObject(connection, clsid, iid, ppv);
    if (hr != RPC_E_DISCONNECTED)
        return hr;
    // Hung up after the handshake, as when the server refused this client's certificate.
    CriticalSectionLock lock(g_connectionsLock);
    g_connections.erase(key);
    return HRESULT_FROM_WIN32(kRpcServerUnavailable);
}
} // namespace

HRESULT StartServiceAndConnect(const std::vector<std::string>& command, REFCLSID clsid, REFIID iid, void** ppv)
{
    if (command.empty())
        return CO_E_SERVER_EXEC_FAILURE;
    std::vector<std::string> args = command;
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const auto deadline = std::chrono::steady_clock::now() + GetSettings().activationTimeout;
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return CO_E_SERVER_EXEC_FAILURE;
    // A notify service is started once it said it is ready, after publishing its class objects.
    int status = 0;
    if (!WaitForExit(pid, deadline, status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return CO_E_SERVER_EXEC_FAILURE;
    HRESULT hr = S_OK;
    return AskRunningServers(clsid, iid, ppv, hr) ? hr : CO_E_SERVER_EXEC_FAILURE;
}

void Install()
{
    ::signal(SIGPIPE, SIG_IGN); // a peer gone mid-write is a broken connection, not the end
    // Every caller holds a descriptor: take all the system grants before callers run short of them.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    SetClassPublishHook(&OnPublish);
    SetClassObjectResolver(&Resolve);
    SetRemoteClassObjectResolver(&ResolveRemote);
    SetDisconnectHook(&DisconnectExports);
}

void SetSettings(const Settings& settings)
{
    CriticalSectionLock lock(g_settingsLock);
    g_settings = settings;
}

Settings GetSettings()
{
    CriticalSectionLock lock(g_settingsLock);
    return g_settings;
}

std::string PublishDirectory()
{
    if (const char* dir = std::getenv("ZRL_RPC_DIR"); dir != nullptr && *dir != 0)
        return dir;
    if (RunningAsRoot())
        return WithRegistry("/run/zrl");
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != 0)
        return WithRegistry(std::string(runtime) + "/zrl");
    return WithRegistry("/tmp/zrl-" + std::to_string(::geteuid()));
}

std::vector<std::string> LookupDirectories()
{
    std::vector<std::string> out{PublishDirectory()};
    if (const std::string service = WithRegistry("/run/zrl"); !RpcDirectorySet() && out.front() != service)
        out.push_back(service);
    return out;
}

std::string RegistryDirectoryName()
{
    return RegistryFolder();
}

std::optional<EndpointHolder> RefusedEndpoint()
{
    CriticalSectionLock lock(g_refusalLock);
    return g_refusal;
}

std::string EndpointPath(const std::string& directory, REFCLSID clsid)
{
    return directory + "/" + Narrow(clsid);
}

std::vector<std::string> ServiceStartCommand(REFCLSID clsid)
{
    return ServiceCommand(ReadLocalService(clsid));
}

bool AccessList::Admits(const PeerCredentials& peer) const
{
    if (everyone || std::find(users.begin(), users.end(), peer.uid) != users.end())
        return true;
    for (gid_t group : peer.groups)
        if (std::find(groups.begin(), groups.end(), group) != groups.end())
            return true;
    return false;
}

AccessList ReadAccessList(REFCLSID clsid)
{
    AccessList list;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, ("CLSID\\" + Narrow(clsid)).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return list;
    const std::string appId = ReadRegistryText(key, "AppID");
    RegCloseKey(key);
    if (appId.empty() ||
        RegOpenKeyExA(HKEY_CLASSES_ROOT, ("AppID\\" + appId).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return list;
    auto each = [](const std::string& text, auto&& take) {
        std::string word;
        for (size_t i = 0; i <= text.size(); ++i) {
            const char c = i < text.size() ? text[i] : ',';
            if (c == ',' || c == ' ' || c == '\t') {
                if (!word.empty())
                    take(word);
                word.clear();
            } else {
                word.push_back(c);
            }
        }
    };
    auto number = [](const std::string& word, unsigned long& out) {
        if (word.find_first_not_of("0123456789") != std::string::npos || word.size() > 9)
            return false;
        out = std::stoul(word);
        return true;
    };
    std::vector<char> buffer(16384); // for the reentrant look-ups: publishing may run on any thread
    // A name that does not resolve admits nobody, rather than failing the whole list.
    each(ReadRegistryText(key, "AllowedUsers"), [&](const std::string& word) {
        unsigned long id = 0;
        if (word == "*")
            list.everyone = true;
        else if (number(word, id))
            list.users.push_back(static_cast<uid_t>(id));
        else if (passwd entry{}, *user = nullptr;
                 ::getpwnam_r(word.c_str(), &entry, buffer.data(), buffer.size(), &user) == 0 && user)
            list.users.push_back(user->pw_uid);
    });
    each(ReadRegistryText(key, "AllowedGroups"), [&](const std::string& word) {
        unsigned long id = 0;
        if (number(word, id))
            list.groups.push_back(static_cast<gid_t>(id));
        else if (group entry{}, *found = nullptr;
                 ::getgrnam_r(word.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
            list.groups.push_back(found->gr_gid);
    });
    RegCloseKey(key);
    return list;
}

bool DefaultAccessCheck(const PeerCredentials& peer)
{
    const std::optional<ProcessSecurity> security = GetProcessSecurity();
    if (security && security->hasSecurityDescriptor)
        return true;
    return peer.uid == ::geteuid() || peer.uid == 0;
}

void SetAccessCheck(AccessCheck check)
{
    std::shared_ptr<const AccessCheck> shared;
    if (check)
        shared = std::make_shared<const AccessCheck>(std::move(check));
    CriticalSectionLock lock(g_settingsLock);
    g_accessCheck.swap(shared);
}

} // namespace zrl::rpc
