// What the cross-process tests share: child processes whose output the test reads, and fixtures
// with a private registry and endpoint directory, with and without the server program on a
// configuration with items.
#pragma once

#include "platform/com/activation.h"
#include "platform/com/comptr.h"
#include "platform/com/types.h"
#include "tests/platform/registry/registry_fixture.h"
#include "tests/support/database_builder.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zrl::test {

inline constexpr CLSID kServerDA{0xC628E37B, 0x5FF0, 0x4B45, {0x94, 0xB0, 0x61, 0x1D, 0x76, 0x01, 0x00, 0xAC}};
inline constexpr CLSID kServerAE{0x4F4BFD29, 0xEDF5, 0x43C1, {0x92, 0x40, 0x01, 0x89, 0x5C, 0xC0, 0xE2, 0x5F}};

// Who a child runs as, when not as the test.
struct RunAs
{
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

// A child process whose standard output the test reads line by line, with a deadline.
class Child
{
public:
    // Started as another user with fork: only system calls between fork and exec.
    Child(std::vector<std::string> args, const RunAs& as);
    explicit Child(std::vector<std::string> args);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line, or "" when none came in time.
    std::string ReadLine(std::chrono::milliseconds timeout);
    pid_t Pid() const noexcept { return pid_; }
    void Stop();
    void Kill();

private:
    pid_t pid_ = 0;
    int out_ = -1;
    std::string buffer_;
};

class CrossProcessTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // LocalServer32 of the test class: the peer in server mode.
    void RegisterPeer(const std::string& extra = {});
    void RegisterServerProgram();
    static std::string Name(const GUID& guid);
    std::string Endpoint(const GUID& clsid) const;
    // The process serving an endpoint, from its socket's peer credentials.
    pid_t ServerPid(const GUID& clsid) const;
    // Waits for the endpoint to be withdrawn (the server revoked its class object).
    bool EndpointGone(const GUID& clsid, std::chrono::milliseconds timeout) const;

    ScopedRegistryRoot registry_;
    std::filesystem::path endpoints_;
};

// The server program registered, on a configuration whose items need no sensor: "Device.Manual"
// (42) and "Device.Ramp" (0..100 every 2 s, with a limit alarm above 50 that wants acknowledging).
class ConfiguredServerTest : public CrossProcessTest
{
protected:
    void SetUp() override;

    std::unique_ptr<ConfigurationDatabase> database_;
};

template <class I>
ComPtr<I> Activate(const CLSID& clsid, HRESULT& hr)
{
    ComPtr<I> out;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, I::kIID, out.ReleaseAndGetVoidAddress());
    return out;
}

uint64_t FileTimeBits(const FILETIME& time);

// Waits until the endpoint exists (the server published its class object).
bool EndpointAppears(const std::filesystem::path& directory, const std::string& path,
                     std::chrono::milliseconds timeout);
// The process listening at a Unix socket, from its peer credentials; 0 for none.
pid_t ListeningPid(const std::string& path);

} // namespace zrl::test
