// What the cross-process tests share: child processes whose output the test reads, fixtures
// with a private registry and endpoint directory, with and without the server program on a
// configuration with items, and a client's shutdown sink.
#pragma once

#include "platform/com/activation.h"
#include "platform/com/comptr.h"
#include "platform/com/guid.h"
#include "platform/com/interfaces.h"
#include "platform/com/object.h"
#include "platform/com/types.h"
#include "platform/opc/opc_common.h"
#include "platform/registry/registry.h"
#include "tests/platform/registry/registry_fixture.h"
#include "tests/support/database_builder.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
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
    // The server program's configuration database, as its registry setting names it.
    static void SetConfigurationFile(const std::string& file);
    static std::string Name(const GUID& guid) { return GuidToString(guid); }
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

// Sets a text value of the registry (name null: the key's default value); an empty text deletes it.
void SetText(HKEY root, const std::string& path, const char* name, const std::string& text);

// Waits until the endpoint exists (the server published its class object).
bool EndpointAppears(const std::filesystem::path& directory, const std::string& path,
                     std::chrono::milliseconds timeout);

// A client's sink for the server's shutdown notice.
class ShutdownSink : public ComObjectRoot, public IOPCShutdown
{
public:
    ZRL_BEGIN_INTERFACE_MAP(ShutdownSink)
    ZRL_INTERFACE_ENTRY(IOPCShutdown)
    ZRL_END_INTERFACE_MAP()

    HRESULT ShutdownRequest(LPCWSTR reason) noexcept override;
    // The notice's reason ("(null)" when it gave none); nullopt when none came in time.
    std::optional<std::u16string> Wait(std::chrono::milliseconds timeout);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<std::u16string> m_reason;
};

// A new shutdown sink advised to the server's connection point; null, with the failure
// recorded in the test, when that fails.
ComPtr<ComObject<ShutdownSink>> AdviseShutdownSink(IUnknown* server);

} // namespace zrl::test
