/*
 * Starts and stops the device side of a runtime over and over while four threads run read
 * exchanges and look-ups against three devices of one simulated sensor. The workers share the
 * runtime and the devices, and each builds its own requests. Failed exchanges are normal while the
 * devices are down, so only good answers are counted, and the count is judged after the final
 * start.
 */
#include "Runtime/ZRLRequestTable.h"
#include "Runtime/ZRLRuntime.h"
#include "tests/Runtime/device_test_support.h"
#include "tests/support/sensor_sim/sensor_simulator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using devtest::AsDevice;
using devtest::DevicePtr;
using devtest::DeviceSettings;
using devtest::DeviceSpace;
using zrl::test::SensorSimulator;

namespace {

// Devices started and stopped again and again while exchanges run against them: every exchange
// either finds no objects or completes on a socket nobody closes under it.
TEST(DeviceRuntimeStress, StartAndStopWhileExchangesRun)
{
    SensorSimulator::Options options;
    options.address = "";
    SensorSimulator sim(options);
    sim.Start();
    DeviceSpace space;
    std::vector<DevicePtr> devices;
    for (int i = 0; i < 3; ++i) {
        DeviceSettings settings;
        settings.ip = sim.Address();
        settings.tcpPort = sim.ModbusPort();
        settings.readTimeout = 500;
        settings.writeTimeout = 500;
        devices.push_back(space.AddDevice(u"Dev" + std::u16string(1, static_cast<char16_t>(u'1' + i)), settings));
    }
    auto runtime = devtest::MakeRuntime(space);
    IZRLRuntime* lookups = static_cast<IZRLRuntime*>(runtime.Get());

    std::atomic<bool> done{false};
    std::atomic<int> good{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            // Four workers share three devices (0, 1, 2, 0), so the first device also sees two
            // exchanges competing for its sockets.
            IZRLDevice* device = AsDevice(devices[static_cast<std::size_t>(w) % devices.size()]);
            ZRLDeviceRequests requests(device, kZRLReadRequest);
            requests.AddAddresses(kZRLHoldingRegisters, {1, 2}, 0, 10);
            while (!done.load()) {
                ZRLDeviceResponses responses;
                requests.Perform(*lookups, responses);
                if (responses.linkResult == S_OK && !responses.entries.empty() && responses.entries[0].response &&
                    responses.entries[0].response->GetQuality() == 192)
                    ++good;
                // Also the plain look-ups the other users make.
                zrl::ComPtr<IZRLNetworkIO> command;
                lookups->GetFixedPortNetworkIO(device, &command);
            }
        });
    }
    // Going from no user to one starts the devices, and dropping the user stops them. The yield
    // waits for nothing, so a stop may hit an exchange at any point.
    for (int round = 0; round < 30; ++round) {
        EXPECT_EQ(runtime->AddUser(), S_OK);
        std::this_thread::yield();
        EXPECT_EQ(runtime->RemoveUser(), S_OK);
    }
    EXPECT_EQ(runtime->AddUser(), S_OK);
    // With the devices up, the exchanges go through.
    const auto until = std::chrono::steady_clock::now() + 10s;
    // Taken after the last start, so successes from the earlier rounds do not count towards the
    // ten required.
    const int before = good.load();
    while (good.load() < before + 10 && std::chrono::steady_clock::now() < until)
        sim.WaitForModbusRequests(sim.ModbusRequests().size() + 1, 1s);
    done = true;
    for (auto& worker : workers)
        worker.join();
    EXPECT_GE(good.load(), before + 10);
    EXPECT_EQ(runtime->RemoveUser(), S_OK);
}

} // namespace
