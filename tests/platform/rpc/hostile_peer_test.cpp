// Peers that do not play by the rules, against the real server program and the test peer: raw
// frames written by hand at the endpoint, floods, hoarded descriptors and endpoint folders that
// another user could reach.
#include "platform/com/activation.h"
#include "platform/com/module.h"
#include "platform/opc/opc_da.h"
#include "platform/rpc/core.h"
#include "platform/rpc/opc.capnp.h"
#include "platform/rpc/rpc.h"
#include "tests/platform/rpc/cross_process.h"
#include "tests/platform/rpc/peer/test_class.h"

#include <capnp/any.h>
#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zrl::test::Activate;
using zrl::test::Child;
using zrl::test::ConfiguredServerTest;
using zrl::test::CrossProcessTest;
using zrl::test::kServerDA;

constexpr uint16_t kGetClassObject = 0;
constexpr uint16_t kPing = 1;

// A client that writes Cap'n Proto RPC frames by hand and reads what comes back.
class RawPeer
{
public:
    // wait: for room in the server's queue of callers, a while; else a full queue is a failure.
    explicit RawPeer(const std::string& path, bool wait = true)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
        timeval patience{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~RawPeer() { ::close(fd_); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool Connected() const { return connected_; }
    uid_t ServerUid() const
    {
        ucred server{};
        socklen_t length = sizeof server;
        return ::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &server, &length) == 0 ? server.uid : static_cast<uid_t>(-1);
    }

    // The endpoint's first capability is question 0.
    bool Bootstrap()
    {
        capnp::MallocMessageBuilder message;
        message.initRoot<capnp::rpc::Message>().initBootstrap().setQuestionId(0);
        return Send(message);
    }

    // A call of the first capability; shape fills its payload.
    bool Call(uint32_t question, uint16_t method, const std::function<void(capnp::rpc::Payload::Builder)>& shape = {})
    {
        capnp::MallocMessageBuilder message;
        auto call = message.initRoot<capnp::rpc::Message>().initCall();
        call.setQuestionId(question);
        call.initTarget().initPromisedAnswer().setQuestionId(0);
        call.setInterfaceId(capnp::typeId<zrl::rpc::wire::Activator>());
        call.setMethodId(method);
        auto payload = call.initParams();
        if (shape)
            shape(payload);
        return Send(message);
    }

    // A call of the class object that question's getClassObject answers, before the answer came.
    bool CallClassObject(uint32_t question, uint32_t activation, uint16_t method,
                         const std::function<void(capnp::rpc::Payload::Builder)>& shape)
    {
        capnp::MallocMessageBuilder message;
        auto call = message.initRoot<capnp::rpc::Message>().initCall();
        call.setQuestionId(question);
        auto promised = call.initTarget().initPromisedAnswer();
        promised.setQuestionId(activation);
        auto transform = promised.initTransform(2); // results.ref, then ref.object
        transform[0].setGetPointerField(0);
        transform[1].setGetPointerField(0);
        call.setInterfaceId(capnp::typeId<zrl::rpc::wire::ClassFactory>());
        call.setMethodId(method);
        shape(call.initParams());
        return Send(message);
    }

    // getClassObject(clsid, iid)'s parameters.
    static void ClassObject(capnp::rpc::Payload::Builder payload, const CLSID& clsid, const IID& iid = IUnknown::kIID)
    {
        auto params = payload.getContent().initAs<zrl::rpc::wire::Activator::GetClassObjectParams>();
        zrl::rpc::WriteGuid(params.initClsid(), clsid);
        zrl::rpc::WriteGuid(params.initIid(), iid);
    }

    // Writes bytes as they are (a frame's start, say).
    bool SendBytes(const void* bytes, size_t size)
    {
        return ::send(fd_, bytes, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    }

    // Whether the server hangs up within patience, whatever it sends before.
    bool HungUp(std::chrono::milliseconds patience = 30s)
    {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char chunk[65536];
            if (::recv(fd_, chunk, sizeof chunk, 0) <= 0)
                return true;
        }
    }

    // Ends what this side sends; the server sees the caller hang up.
    void HangUp() { ::shutdown(fd_, SHUT_WR); }

    // Reads until count answers came (to any question), the server hung up, or patience ran out;
    // how many came.
    size_t CountAnswers(size_t count, std::chrono::milliseconds patience = 60s)
    {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        size_t answers = 0;
        for (;;) {
            while (auto frame = NextFrame()) {
                capnp::FlatArrayMessageReader reader(*frame, capnp::ReaderOptions{size_t{1} << 30, 64});
                auto message = reader.getRoot<capnp::rpc::Message>();
                if (message.isReturn())
                    ++answers;
                else if (message.isCall())
                    AnswerEmpty(message.getCall().getQuestionId()); // the heartbeat's ping, pipelined
            }
            if (answers >= count || !Receive(deadline))
                return answers;
        }
    }

    // Writes a frame; false once the server stopped taking them for longer than patience (it does
    // not read) or hung up.
    bool Send(capnp::MessageBuilder& message, std::chrono::milliseconds patience = 20s)
    {
        const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
        const auto bytes = words.asBytes();
        std::lock_guard whole(sending_); // frames of two threads never interleave
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t sent = ::send(fd_, bytes.begin() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent > 0) {
                done += static_cast<size_t>(sent);
                continue;
            }
            if (sent < 0 && errno != EAGAIN)
                return false;
            pollfd ready{fd_, POLLOUT, 0};
            if (::poll(&ready, 1, static_cast<int>(patience.count())) <= 0 ||
                (ready.revents & (POLLERR | POLLHUP)) != 0)
                return false;
        }
        return true;
    }

    // Reads frames until the answer to question comes (its hr, or 0 for a call without one) or the
    // server hangs up (nullopt); bounded by patience.
    std::optional<int32_t> AnswerTo(uint32_t question, std::chrono::milliseconds patience = 30s)
    {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            while (auto frame = NextFrame()) {
                capnp::FlatArrayMessageReader reader(*frame);
                auto message = reader.getRoot<capnp::rpc::Message>();
                if (message.isReturn() && message.getReturn().getAnswerId() == question) {
                    auto ret = message.getReturn();
                    if (!ret.isResults() || !ret.getResults().hasContent())
                        return 0;
                    auto content = ret.getResults().getContent();
                    if (method_ == kGetClassObject)
                        return content.getAs<zrl::rpc::wire::Activator::GetClassObjectResults>().getHr();
                    return 0;
                }
            }
            if (!Receive(deadline))
                return std::nullopt;
        }
    }

    // What AnswerTo reads from the results of (getClassObject's hr, or nothing).
    void Expect(uint16_t method) { method_ = method; }

private:
    // Answers a call of the server with no results: the heartbeat goes on.
    void AnswerEmpty(uint32_t question)
    {
        capnp::MallocMessageBuilder message;
        auto ret = message.initRoot<capnp::rpc::Message>().initReturn();
        ret.setAnswerId(question);
        ret.initResults().getContent().initAsAnyStruct(0, 0);
        Send(message);
    }

    // Appends what arrives before the deadline; false when nothing did or the server hung up.
    bool Receive(std::chrono::steady_clock::time_point deadline)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char chunk[65536];
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0)
            return false; // hung up
        const size_t before = buffer_.size();
        buffer_.resize(before + static_cast<size_t>(got));
        std::memcpy(buffer_.data() + before, chunk, static_cast<size_t>(got));
        return true;
    }

    // The next whole frame of what arrived, aligned; consumed.
    std::optional<kj::Array<capnp::word>> NextFrame()
    {
        if (buffer_.size() < 8)
            return std::nullopt;
        uint32_t count = 0;
        std::memcpy(&count, buffer_.data(), 4);
        ++count;
        const size_t header = ((4 + 4 * count + 7) / 8) * 8;
        if (buffer_.size() < header)
            return std::nullopt;
        size_t words = 0;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t size = 0;
            std::memcpy(&size, buffer_.data() + 4 + 4 * i, 4);
            words += size;
        }
        const size_t total = header + words * 8;
        if (buffer_.size() < total)
            return std::nullopt;
        auto frame = kj::heapArray<capnp::word>(total / 8);
        std::memcpy(frame.begin(), buffer_.data(), total);
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(total));
        return frame;
    }

    int fd_ = -1;
    std::mutex sending_;
    bool connected_ = false;
    uint16_t method_ = kGetClassObject;
    std::vector<char> buffer_;
};

// The real server, started through the registry, and a client of it that the test keeps.
class RealServerTest : public CrossProcessTest
{
protected:
    void SetUp() override
    {
        CrossProcessTest::SetUp();
        RegisterServerProgram();
        HRESULT hr = E_FAIL;
        keeper_ = Activate<IOPCServer>(kServerDA, hr);
        ASSERT_EQ(hr, S_OK);
        pid_ = ServerPid(kServerDA);
        ASSERT_GT(pid_, 0);
    }

    // The same server process still serves its clients.
    void ExpectStillServing()
    {
        OPCSERVERSTATUS* status = nullptr;
        EXPECT_EQ(keeper_->GetStatus(&status), S_OK);
        if (status != nullptr) {
            CoTaskMemFree(status->szVendorInfo);
            CoTaskMemFree(status);
        }
        EXPECT_EQ(ServerPid(kServerDA), pid_);
    }

    zrl::ComPtr<IOPCServer> keeper_;
    pid_t pid_ = 0;
};

// A flood of pings whose answers are never read: the server stops reading the flooder instead of
// queueing every answer, cuts it off at the heartbeat, and lives on.
TEST_F(RealServerTest, UnreadAnswersStopTheFlooderInsteadOfFillingTheServer)
{
    constexpr uint32_t kFlood = 250000;
    RawPeer flooder(Endpoint(kServerDA));
    ASSERT_TRUE(flooder.Connected());
    ASSERT_TRUE(flooder.Bootstrap());
    uint32_t sent = 0;
    while (sent < kFlood && flooder.Call(sent + 1, kPing))
        ++sent;
    EXPECT_LT(sent, kFlood) << "the server read every call although no answer was read";
    // The heartbeat gets no answer either: the flooder is cut off.
    flooder.Expect(kPing);
    EXPECT_EQ(flooder.AnswerTo(kFlood + 1), std::nullopt);
    ExpectStillServing();
}

// The threads of a process, as its status shows them; 0 when it cannot be read.
size_t ThreadsOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0)
            return std::stoul(line.substr(8));
    }
    return 0;
}

// Waits, looking now and then, until the process runs at most count threads.
bool ThreadsFallTo(pid_t pid, size_t count, std::chrono::milliseconds patience)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const size_t threads = ThreadsOf(pid);
        if (threads != 0 && threads <= count)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(100ms); // /proc has nothing to wait on
    }
}

// Thousands of calls in flight on one connection to the real server: its threads stay within what
// one connection may hold on workers, every call is answered, and the threads retire afterwards.
TEST_F(RealServerTest, ThousandsOfCallsInFlightOnOneConnectionTakeABoundedNumberOfThreads)
{
    constexpr uint32_t kCalls = 5000;
    const size_t before = ThreadsOf(pid_);
    ASSERT_GT(before, 0u);
    RawPeer caller(Endpoint(kServerDA));
    ASSERT_TRUE(caller.Bootstrap());
    std::atomic<uint32_t> sent{0};
    std::atomic<size_t> most{before};
    std::thread sender([&] {
        while (sent < kCalls &&
               caller.Call(sent + 1, kGetClassObject, [](auto payload) { RawPeer::ClassObject(payload, kServerDA); })) {
            if (++sent % 100 == 0)
                most = std::max(most.load(), ThreadsOf(pid_));
        }
    });
    EXPECT_EQ(caller.CountAnswers(kCalls + 1), kCalls + 1); // and the bootstrap's
    sender.join();
    EXPECT_EQ(sent, kCalls);
    EXPECT_LE(most, before + zrl::rpc::PeerLimits::kMaxCallsInFlight + 8);
    // A burst's workers retire once idle for 10 s.
    EXPECT_TRUE(ThreadsFallTo(pid_, before, 60s)) << ThreadsOf(pid_) << " threads, " << before << " before";
    ExpectStillServing();
}

// A message that claims more than it carries, or more than its sender may send, ends the sender's
// connection unanswered, before anything is decoded; the server goes on serving.
TEST_F(CrossProcessTest, OversizedOrAmplifiedMessagesEndTheConnectionUnanswered)
{
    RegisterPeer(" refuse");
    Child refusing({ZRL_PEER_PATH, "server", "refuse"});
    ASSERT_EQ(refusing.ReadLine(20s), "ready");
    const CLSID clsid = zrl::test::kTestClsid;

    struct Case
    {
        const char* name;
        std::function<void(capnp::rpc::Payload::Builder)> shape;
    };
    const Case cases[] = {
        {"a capability table of 60 million empty entries",
         [&](capnp::rpc::Payload::Builder payload) {
             RawPeer::ClassObject(payload, clsid);
             capnp::AnyStruct::Builder(kj::cp(payload)).getPointerSection()[1].initAsListOfAnyStruct(0, 0, 60'000'000);
         }},
        {"a parameter list of 5 million empty entries",
         [&](capnp::rpc::Payload::Builder payload) {
             RawPeer::ClassObject(payload, clsid);
             auto params = capnp::AnyStruct::Builder(
                 payload.getContent().getAs<zrl::rpc::wire::Activator::GetClassObjectParams>());
             params.getPointerSection()[0].initAsListOfAnyStruct(0, 0, 5'000'000);
         }},
        {"64 KiB from a caller the server refuses",
         [&](capnp::rpc::Payload::Builder payload) {
             RawPeer::ClassObject(payload, clsid);
             capnp::AnyStruct::Builder(kj::cp(payload))
                 .getPointerSection()[1]
                 .initAsAnyList(capnp::ElementSize::EIGHT_BYTES, 8192);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer(Endpoint(clsid));
        ASSERT_TRUE(peer.Connected());
        ASSERT_TRUE(peer.Bootstrap());
        // A well-formed call first: the refusal the caller gets for it.
        ASSERT_TRUE(peer.Call(1, kGetClassObject, [&](auto payload) { RawPeer::ClassObject(payload, clsid); }));
        EXPECT_EQ(peer.AnswerTo(1), E_ACCESSDENIED);
        peer.Call(2, kGetClassObject, c.shape);
        EXPECT_EQ(peer.AnswerTo(2), std::nullopt);
    }
    // The refusing server still answers.
    RawPeer after(Endpoint(clsid));
    ASSERT_TRUE(after.Bootstrap());
    ASSERT_TRUE(after.Call(1, kGetClassObject, [&](auto payload) { RawPeer::ClassObject(payload, clsid); }));
    EXPECT_EQ(after.AnswerTo(1), E_ACCESSDENIED);
}

// The same from a caller the real server admitted: lists are bounded by what the message carries,
// whoever sends them.
TEST_F(RealServerTest, AdmittedCallersAmplifiedListsEndTheirConnectionOnly)
{
    const std::function<void(capnp::rpc::Payload::Builder)> shapes[] = {
        [](capnp::rpc::Payload::Builder payload) {
            RawPeer::ClassObject(payload, kServerDA);
            capnp::AnyStruct::Builder(kj::cp(payload)).getPointerSection()[1].initAsListOfAnyStruct(0, 0, 60'000'000);
        },
        [](capnp::rpc::Payload::Builder payload) {
            RawPeer::ClassObject(payload, kServerDA);
            auto params = capnp::AnyStruct::Builder(
                payload.getContent().getAs<zrl::rpc::wire::Activator::GetClassObjectParams>());
            params.getPointerSection()[1].initAsListOfAnyStruct(0, 0, 5'000'000);
        },
    };
    for (const auto& shape : shapes) {
        RawPeer peer(Endpoint(kServerDA));
        ASSERT_TRUE(peer.Bootstrap());
        ASSERT_TRUE(peer.Call(1, kGetClassObject, [](auto payload) { RawPeer::ClassObject(payload, kServerDA); }));
        EXPECT_EQ(peer.AnswerTo(1), S_OK);
        peer.Call(2, kGetClassObject, shape);
        EXPECT_EQ(peer.AnswerTo(2), std::nullopt);
    }
    ExpectStillServing();
}

// Admitted callers whose frames announce half a gigabyte each: each is refused by its segment
// table, before the server allocates the message, so callers cannot add such messages up.
TEST_F(RealServerTest, FramesAnnouncingHalfAGigabyteAreRefusedBeforeTheyAreRead)
{
    constexpr uint32_t kWords = (511u << 20) / 8;
    std::vector<std::unique_ptr<RawPeer>> callers;
    for (int i = 0; i < 2; ++i) {
        callers.push_back(std::make_unique<RawPeer>(Endpoint(kServerDA)));
        RawPeer& caller = *callers.back();
        ASSERT_TRUE(caller.Bootstrap());
        ASSERT_TRUE(caller.Call(1, kGetClassObject, [](auto payload) { RawPeer::ClassObject(payload, kServerDA); }));
        ASSERT_EQ(caller.AnswerTo(1), S_OK);
        const uint32_t table[2] = {0, kWords}; // one segment
        ASSERT_TRUE(caller.SendBytes(table, sizeof table));
        const std::vector<char> some(1 << 20, 0);
        caller.SendBytes(some.data(), some.size());
    }
    for (auto& caller : callers)
        EXPECT_TRUE(caller->HungUp());
    ExpectStillServing();
}

// A server out of descriptors goes on accepting: callers that never activated make room, and a new
// client is served.
TEST_F(RealServerTest, RunningOutOfDescriptorsDoesNotEndAccepting)
{
    constexpr rlim_t kServerFiles = 128;
    const rlimit few{kServerFiles, kServerFiles};
    ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &few, nullptr), 0);
    std::vector<std::unique_ptr<RawPeer>> hoard;
    for (rlim_t i = 0; i < 2 * kServerFiles; ++i) {
        auto peer = std::make_unique<RawPeer>(Endpoint(kServerDA));
        if (!peer->Connected())
            break; // the server took nobody for a while
        hoard.push_back(std::move(peer));
    }
    EXPECT_EQ(hoard.size(), 2 * kServerFiles) << "the server stopped accepting";
    RawPeer late(Endpoint(kServerDA));
    ASSERT_TRUE(late.Connected());
    ASSERT_TRUE(late.Bootstrap());
    ASSERT_TRUE(late.Call(1, kGetClassObject, [](auto payload) { RawPeer::ClassObject(payload, kServerDA); }));
    EXPECT_EQ(late.AnswerTo(1), S_OK);
    ExpectStillServing();
}

// A server whose queue of callers is full does not hold a client past its call deadline.
TEST_F(CrossProcessTest, ConnectingToAServerThatAcceptsNobodyEndsWithinTheDeadline)
{
    zrl::rpc::Settings settings = zrl::rpc::GetSettings();
    settings.callTimeout = 1s;
    zrl::rpc::SetSettings(settings);
    fs::create_directories(endpoints_);
    const std::string path = Endpoint(zrl::test::kTestClsid);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    // Fill its queue: connections it never accepts.
    std::vector<int> waiting;
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            break;
        }
        waiting.push_back(fd);
    }
    auto activation = std::async(std::launch::async, [] {
        HRESULT hr = S_OK;
        Activate<IOPCCommon>(zrl::test::kTestClsid, hr);
        return hr;
    });
    // A bound for a broken build, far above the deadline.
    ASSERT_EQ(activation.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(FAILED(activation.get()));
    for (int fd : waiting)
        ::close(fd);
    ::close(listener);
}

// Without a runtime folder of its own, a user's endpoints go to a folder another user could make
// first. A server does not publish into such a folder, and a client does not use a server of
// another user's that answers there.
TEST_F(CrossProcessTest, AnotherUsersEndpointFolderIsNeitherPublishedIntoNorTrusted)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "running processes as two other users needs root";
    const zrl::test::RunAs attacker{4246, 4246, {4246}};
    const zrl::test::RunAs victim{4247, 4247, {4247}};
    char made[] = "/tmp/zrl-imp.XXXXXX";
    ASSERT_NE(::mkdtemp(made), nullptr);
    const fs::path runtime = made;
    const fs::path folder = runtime / "zrl";
    fs::permissions(runtime, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(registry_.Path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    ::unsetenv("ZRL_RPC_DIR");
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const fs::path registryFolder = folder / zrl::rpc::RegistryDirectoryName();
    const std::string endpoint = zrl::rpc::EndpointPath(registryFolder.string(), zrl::test::kTestClsid);
    auto serverOf = [&endpoint] {
        RawPeer probe(endpoint);
        return probe.Connected() ? probe.ServerUid() : static_cast<uid_t>(-1);
    };

    // The attacker's folder and server, both left open to all.
    ASSERT_TRUE(fs::create_directory(folder));
    ASSERT_EQ(::chown(folder.c_str(), attacker.uid, attacker.gid), 0);
    Child impostor({ZRL_PEER_PATH, "server"}, attacker);
    ASSERT_EQ(impostor.ReadLine(20s), "ready");
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(registryFolder.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(endpoint.c_str(), 0666), 0);
    ASSERT_EQ(serverOf(), attacker.uid);

    Child server({ZRL_PEER_PATH, "server"}, victim);
    EXPECT_EQ(server.ReadLine(20s), "ready");
    EXPECT_EQ(serverOf(), attacker.uid) << "the victim's server took over the attacker's folder";

    // The attacker's server would refuse the victim (E_ACCESSDENIED): any other answer shows the
    // client never used it.
    Child client({ZRL_PEER_PATH, "client"}, victim);
    const std::string answer = client.ReadLine(30s);
    EXPECT_EQ(answer.rfind("failed ", 0), 0u) << answer;
    EXPECT_NE(answer, "failed 80070005");

    ::unsetenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    fs::remove_all(runtime, ignored);
}

} // namespace

namespace {

constexpr CLSID kGatedClsid{0x6D1C35AF, 0x3E52, 0x4F7B, {0x9A, 0x61, 0x0B, 0x2E, 0x4C, 0x77, 0x15, 0xD3}};
constexpr uint16_t kLockServer = 1;

// A class object published by the test's own process whose activations for IClassFactory, or
// whose LockServer, hold the worker that runs them until the test opens the gate.
class GatedClassObject final : public IClassFactory
{
public:
    enum Gate : unsigned
    {
        kActivation = 1,
        kLockServerCall = 2
    };

    HRESULT QueryInterface(REFIID iid, void** ppv) noexcept override
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (iid == IClassFactory::kIID)
            Pass(kActivation);
        else if (iid != IUnknown::kIID)
            return E_NOINTERFACE;
        AddRef();
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    ULONG AddRef() noexcept override { return ++refs_; }
    ULONG Release() noexcept override
    {
        const ULONG left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT CreateInstance(IUnknown*, REFIID, void**) noexcept override { return E_NOTIMPL; }
    HRESULT LockServer(BOOL) noexcept override
    {
        Pass(kLockServerCall);
        return S_OK;
    }

    void Close(unsigned gates)
    {
        std::lock_guard lock(mutex_);
        closed_ = gates;
        entered_ = 0;
    }
    void Open()
    {
        std::lock_guard lock(mutex_);
        closed_ = 0;
        changed_.notify_all();
    }
    // Waits until count calls have come to the gate since it closed.
    bool WaitEntered(size_t count, std::chrono::milliseconds patience = 60s)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return entered_ >= count; });
    }
    // Waits until no call waits at the gate or passes it any more.
    bool WaitEmpty(std::chrono::milliseconds patience = 60s)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return inside_ == 0; });
    }
    size_t Entered()
    {
        std::lock_guard lock(mutex_);
        return entered_;
    }

private:
    void Pass(unsigned gate)
    {
        std::unique_lock lock(mutex_);
        if ((closed_ & gate) == 0)
            return;
        ++entered_;
        ++inside_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return (closed_ & gate) == 0; });
        --inside_;
        changed_.notify_all();
    }

    std::atomic<ULONG> refs_{1};
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned closed_ = 0;
    size_t entered_ = 0;
    size_t inside_ = 0;
};

// The gated class published by this process, with the worker pool retiring idle threads at once
// and heartbeats far apart (the raw peers answer none).
class GatedServerTest : public CrossProcessTest
{
protected:
    void SetUp() override
    {
        CrossProcessTest::SetUp();
        zrl::rpc::Settings settings = zrl::rpc::GetSettings();
        settings.heartbeatInterval = 600s;
        zrl::rpc::SetSettings(settings);
        // A live object keeps class objects unwrapped, so an activation for IUnknown passes the gate.
        zrl::GetModule().Lock();
        Pool().SetIdleRetirement(50ms);
        gated_ = zrl::ComPtr<GatedClassObject>::Adopt(new GatedClassObject);
        ASSERT_EQ(CoRegisterClassObject(kGatedClsid, gated_.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie_),
                  S_OK);
        ASSERT_TRUE(zrl::test::EndpointAppears(endpoints_, Endpoint(kGatedClsid), 20s));
    }
    void TearDown() override
    {
        if (gated_)
            gated_->Open();
        CoRevokeClassObject(cookie_);
        Pool().SetMaxThreads(zrl::rpc::WorkerPool::kMaxThreads);
        EXPECT_TRUE(Pool().WaitForThreadsAtMost(0, std::chrono::steady_clock::now() + 60s)) << Pool().Threads();
        Pool().SetIdleRetirement(zrl::rpc::WorkerPool::kIdleRetirement);
        zrl::GetModule().Unlock();
        CrossProcessTest::TearDown();
    }

    static zrl::rpc::WorkerPool& Pool() { return zrl::rpc::Runtime::Get().Pool(); }

    // Activations whose class object waits at the gate.
    static void Gated(capnp::rpc::Payload::Builder payload)
    {
        RawPeer::ClassObject(payload, kGatedClsid, IClassFactory::kIID);
    }

    // A new caller is answered, which also shows that the server's loop went round.
    void ExpectAnotherCallerServed(const IID& iid)
    {
        RawPeer other(Endpoint(kGatedClsid));
        ASSERT_TRUE(other.Bootstrap());
        ASSERT_TRUE(
            other.Call(1, kGetClassObject, [&](auto payload) { RawPeer::ClassObject(payload, kGatedClsid, iid); }));
        EXPECT_EQ(other.AnswerTo(1), S_OK);
    }

    zrl::ComPtr<GatedClassObject> gated_;
    DWORD cookie_ = 0;
};

// One caller with thousands of calls that block holds no more workers than its share, and another
// caller is served meanwhile; every call is answered once they return, and the threads retire.
TEST_F(GatedServerTest, ACallersBlockedCallsHoldOnlyItsShareOfWorkers)
{
    constexpr uint32_t kCalls = 5000;
    ASSERT_TRUE(Pool().WaitForThreadsAtMost(0, std::chrono::steady_clock::now() + 60s)) << Pool().Threads();
    gated_->Close(GatedClassObject::kActivation);
    RawPeer hog(Endpoint(kGatedClsid));
    ASSERT_TRUE(hog.Bootstrap());
    // The server stops reading the caller: its calls wait in the socket until workers come back.
    std::atomic<uint32_t> sent{0};
    std::thread sender([&] {
        while (sent < kCalls && hog.Call(sent + 1, kGetClassObject, Gated))
            ++sent;
    });
    ASSERT_TRUE(gated_->WaitEntered(zrl::rpc::PeerLimits::kMaxCallsInFlight));
    ExpectAnotherCallerServed(IUnknown::kIID);
    EXPECT_EQ(gated_->Entered(), zrl::rpc::PeerLimits::kMaxCallsInFlight);
    EXPECT_LE(Pool().Threads(), zrl::rpc::PeerLimits::kMaxCallsInFlight + 4);

    gated_->Open();
    EXPECT_EQ(hog.CountAnswers(kCalls + 1), kCalls + 1); // and the bootstrap's
    sender.join();
    EXPECT_EQ(sent, kCalls);
    EXPECT_TRUE(Pool().WaitForThreadsAtMost(0, std::chrono::steady_clock::now() + 60s)) << Pool().Threads();
}

// A caller whose calls wait for workers answers the heartbeat at once, but its answer lies unread
// behind those calls for as long as the server holds off reading it: it is not taken for silent.
TEST_F(GatedServerTest, AHeartbeatAnswerHeldBehindWaitingCallsKeepsTheCaller)
{
    constexpr uint32_t kCalls = 2000;
    zrl::rpc::Settings settings = zrl::rpc::GetSettings();
    // Short enough to pass several times while the calls are held, long enough for a loaded machine
    // to let the caller's reader answer in time.
    settings.heartbeatInterval = 100ms;
    settings.heartbeatTimeout = 1s;
    zrl::rpc::SetSettings(settings);
    gated_->Close(GatedClassObject::kActivation);
    RawPeer caller(Endpoint(kGatedClsid));
    ASSERT_TRUE(caller.Bootstrap());
    std::atomic<uint32_t> sent{0};
    std::thread sender([&] {
        while (sent < kCalls && caller.Call(sent + 1, kGetClassObject, Gated))
            ++sent;
    });
    std::atomic<size_t> answers{0};
    std::thread reader([&] { answers = caller.CountAnswers(kCalls + 1); }); // answers the pings
    EXPECT_TRUE(gated_->WaitEntered(zrl::rpc::PeerLimits::kMaxCallsInFlight));
    // Three heartbeat time-outs pass with the caller's calls held at the gate and no more read.
    EXPECT_FALSE(gated_->WaitEntered(zrl::rpc::PeerLimits::kMaxCallsInFlight + 1, 3 * settings.heartbeatTimeout));
    gated_->Open();
    reader.join();
    sender.join();
    EXPECT_EQ(sent, kCalls);
    EXPECT_EQ(answers, kCalls + 1); // and the bootstrap's
}

// Many callers with blocked calls: the pool does not grow past its bound; the calls past it wait
// and are answered once threads come back.
TEST_F(GatedServerTest, ManyCallersBlockedCallsStayWithinThePoolsBound)
{
    constexpr size_t kBound = 64;
    constexpr size_t kCallers = 20;
    constexpr uint32_t kCallsEach = 8;
    Pool().SetMaxThreads(kBound);
    gated_->Close(GatedClassObject::kActivation);
    std::vector<std::unique_ptr<RawPeer>> callers;
    for (size_t i = 0; i < kCallers; ++i) {
        callers.push_back(std::make_unique<RawPeer>(Endpoint(kGatedClsid)));
        ASSERT_TRUE(callers.back()->Bootstrap());
        for (uint32_t q = 1; q <= kCallsEach; ++q)
            ASSERT_TRUE(callers.back()->Call(q, kGetClassObject, Gated));
    }
    ASSERT_TRUE(gated_->WaitEntered(kBound));
    // A ping goes through the loop after it has read what the callers sent.
    RawPeer probe(Endpoint(kGatedClsid));
    ASSERT_TRUE(probe.Bootstrap());
    ASSERT_TRUE(probe.Call(1, kPing));
    probe.Expect(kPing);
    EXPECT_EQ(probe.AnswerTo(1), 0);
    EXPECT_LE(Pool().Threads(), kBound);
    EXPECT_EQ(gated_->Entered(), kBound);

    gated_->Open();
    for (auto& caller : callers)
        EXPECT_EQ(caller->CountAnswers(kCallsEach + 1), kCallsEach + 1);
}

// A caller that hangs up while its call runs on a worker: the call ends on a connection that is
// gone, answers nobody and touches nothing of it (the sanitizer builds see a use after free).
TEST_F(GatedServerTest, ACallEndingAfterItsCallerHungUpAnswersNobody)
{
    struct Case
    {
        const char* what;
        unsigned gate;
        std::function<bool(RawPeer&)> call;
    };
    const Case cases[] = {
        {"an activation", GatedClassObject::kActivation,
         [](RawPeer& peer) { return peer.Call(1, kGetClassObject, Gated); }},
        {"a method of an object it was given", GatedClassObject::kLockServerCall,
         [](RawPeer& peer) {
             return peer.Call(1, kGetClassObject, Gated) &&
                    peer.CallClassObject(2, 1, kLockServer, [](capnp::rpc::Payload::Builder payload) {
                        payload.getContent().initAs<zrl::rpc::wire::ClassFactory::LockServerParams>().setFLock(TRUE);
                    });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gated_->Close(c.gate);
        {
            RawPeer caller(Endpoint(kGatedClsid));
            ASSERT_TRUE(caller.Bootstrap());
            ASSERT_TRUE(c.call(caller));
            ASSERT_TRUE(gated_->WaitEntered(1));
            // The server hangs up in turn once it has cut the connection.
            caller.HangUp();
            caller.CountAnswers(~size_t{0});
        }
        gated_->Open();
        ASSERT_TRUE(gated_->WaitEmpty());
        // The call's end went through the loop before this caller was answered.
        ExpectAnotherCallerServed(IUnknown::kIID);
    }
}

} // namespace
