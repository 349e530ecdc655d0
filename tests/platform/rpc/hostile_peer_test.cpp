// Peers that do not play by the rules, against the real server program and the test peer: raw
// frames written by hand at the endpoint, floods, hoarded descriptors and endpoint folders that
// another user could reach.
#include "platform/com/activation.h"
#include "platform/opc/opc_da.h"
#include "platform/rpc/core.h"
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

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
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

    // getClassObject(clsid, IUnknown)'s parameters.
    static void ClassObject(capnp::rpc::Payload::Builder payload, const CLSID& clsid)
    {
        auto params = payload.getContent().initAs<zrl::rpc::wire::Activator::GetClassObjectParams>();
        zrl::rpc::WriteGuid(params.initClsid(), clsid);
        zrl::rpc::WriteGuid(params.initIid(), IUnknown::kIID);
    }

    // Writes a frame; false once the server stopped taking them for longer than patience (it does
    // not read) or hung up.
    bool Send(capnp::MessageBuilder& message, std::chrono::milliseconds patience = 20s)
    {
        const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
        const auto bytes = words.asBytes();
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
            if (::poll(&ready, 1, static_cast<int>(patience.count())) <= 0 || (ready.revents & (POLLERR | POLLHUP)) != 0)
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
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[65536];
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0)
                return std::nullopt; // hung up
            const size_t before = buffer_.size();
            buffer_.resize(before + static_cast<size_t>(got));
            std::memcpy(buffer_.data() + before, chunk, static_cast<size_t>(got));
        }
    }

    // What AnswerTo reads from the results of (getClassObject's hr, or nothing).
    void Expect(uint16_t method) { method_ = method; }

private:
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
             auto params = capnp::AnyStruct::Builder(payload.getContent().getAs<zrl::rpc::wire::Activator::GetClassObjectParams>());
             params.getPointerSection()[0].initAsListOfAnyStruct(0, 0, 5'000'000);
         }},
        {"64 KiB from a caller the server refuses",
         [&](capnp::rpc::Payload::Builder payload) {
             RawPeer::ClassObject(payload, clsid);
             capnp::AnyStruct::Builder(kj::cp(payload)).getPointerSection()[1].initAsAnyList(capnp::ElementSize::EIGHT_BYTES, 8192);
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
            auto params = capnp::AnyStruct::Builder(payload.getContent().getAs<zrl::rpc::wire::Activator::GetClassObjectParams>());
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
