// Test fixture: points ZRL_REGISTRY_ROOT at a fresh temporary directory for the life of the
// object and removes it afterwards, so each test has empty hives of its own.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>

namespace zrl::test {

class ScopedRegistryRoot
{
public:
    ScopedRegistryRoot()
    {
        static std::atomic<unsigned> counter{0};
        std::random_device rd;
        root_ = std::filesystem::temp_directory_path() / ("zrl-registry-" + std::to_string(::getpid()) + "-" +
                                                          std::to_string(counter++) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(root_);
        if (const char* old = std::getenv("ZRL_REGISTRY_ROOT"))
            previous_ = old;
        ::setenv("ZRL_REGISTRY_ROOT", root_.c_str(), 1);
    }

    ~ScopedRegistryRoot()
    {
        if (previous_)
            ::setenv("ZRL_REGISTRY_ROOT", previous_->c_str(), 1);
        else
            ::unsetenv("ZRL_REGISTRY_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    ScopedRegistryRoot(const ScopedRegistryRoot&) = delete;
    ScopedRegistryRoot& operator=(const ScopedRegistryRoot&) = delete;

    const std::filesystem::path& Path() const noexcept { return root_; }
    std::filesystem::path MachineFile() const { return root_ / "machine" / "machine.reg"; }
    std::filesystem::path UserFile() const { return root_ / "user" / "user.reg"; }

private:
    std::filesystem::path root_;
    std::optional<std::string> previous_;
};

} // namespace zrl::test
