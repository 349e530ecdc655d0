// A full Modbus poll of four simulated devices (500 holding registers each, split by the
// protocol's request limit) with the server's request path, against a libmodbus client reading
// the same registers from the same simulators in the same run. The figure that matters is the
// counter "ratio" of BM_PollRatio: our time over libmodbus's.
#include "Runtime/ZRLModbus.h"

#include "platform/net/address.h"
#include "tests/support/sensor_sim/sensor_simulator.h"

#include <benchmark/benchmark.h>
#include <modbus/modbus.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kDevices = 4;
// With a request limit of 125 registers, the 500 split into reads starting at 1, 126, 251 and 376,
// so a device takes four round trips.
constexpr WORD kRegisters = 500;
constexpr BYTE kUnit = 1;

// Grants access at once and keeps no state, so the timed path carries no waiting for a device
// lock. IsAvailable answers 1, a success code distinct from S_OK.
class OpenGate final : public IZRLModbusDeviceGate
{
public:
    HRESULT AcquireExclusive() override { return S_OK; }
    HRESULT IsAvailable() override { return 1; }
    HRESULT ReportTimeout(BOOL) override { return S_OK; }
    HRESULT ReleaseExclusive() override { return S_OK; }
};

// One simulator with two clients connected to the same Modbus port. The request list serves both
// sides, which keeps their register ranges and number of exchanges equal.
struct Device
{
    std::unique_ptr<zrl::test::SensorSimulator> sim;
    zrl::ComPtr<zrl::ComObject<ZRLNetworkIO>> io;
    std::vector<std::unique_ptr<ZRLModbusRequest>> requests;
    // A raw pointer that ~Poll closes and frees. Moving a Device merely copies it, and the local
    // left behind in the constructor frees nothing.
    modbus_t* baseline = nullptr;
};

class Poll
{
public:
    // Starts the simulators, opens both connections and builds the requests before any timing, so
    // the measured loop holds exchanges and decoding but no connecting.
    Poll()
    {
        settings.unit = kUnit;
        settings.readTimeout = 2000;
        settings.writeTimeout = 2000;
        settings.suspendBeforeRead = 0;
        for (int d = 0; d < kDevices; ++d) {
            Device device;
            zrl::test::SensorSimulator::Options options;
            options.address = "";
            options.text = false;
            device.sim = std::make_unique<zrl::test::SensorSimulator>(options);
            device.sim->Start();
            std::vector<std::uint16_t> values(kRegisters);
            // Values differ between devices: register index 5 of device 2 holds 2005. The largest,
            // 3499, fits in 16 bits.
            for (WORD i = 0; i < kRegisters; ++i)
                values[i] = static_cast<std::uint16_t>(d * 1000 + i);
            device.sim->SetHoldingRegisters(0, values);
            const std::string address = zrl::net::FormatIpv4(device.sim->AddressNumber());
            zrl::CreateObject(device.io);
            device.io->Init();
            // A dotted IPv4 address is plain ASCII, so widening it character by character gives
            // correct UTF-16.
            device.io->SetAddress(std::u16string(address.begin(), address.end()).c_str());
            device.io->SetPort(device.sim->ModbusPort());
            device.io->OpenClient();
            // Starts count from 1, while the simulator's block was set from 0. The last request
            // takes what remains: at start 376, 500 - 376 + 1 = 125, and the next start, 501, ends
            // the loop.
            for (WORD start = 1; start <= kRegisters; start = static_cast<WORD>(start + kZRLMaxReadRegisters)) {
                const WORD count = std::min<WORD>(kZRLMaxReadRegisters, static_cast<WORD>(kRegisters - start + 1));
                auto request = std::make_unique<ZRLModbusRequest>(kZRLReadRequest, kZRLHoldingRegisters, start, count);
                request->BuildReadRequest(kUnit);
                device.requests.push_back(std::move(request));
            }
            device.baseline = modbus_new_tcp(address.c_str(), device.sim->ModbusPort());
            if (device.baseline == nullptr || modbus_connect(device.baseline) != 0)
                throw std::runtime_error("libmodbus cannot connect");
            modbus_set_slave(device.baseline, kUnit);
            devices.push_back(std::move(device));
        }
    }
    ~Poll()
    {
        // Both clients hang up before their simulator stops, so neither connection is cut from the
        // far end.
        for (Device& device : devices) {
            modbus_close(device.baseline);
            modbus_free(device.baseline);
            device.io->Close();
            device.sim->Stop();
        }
    }

    // Our path: every request exchanged and every register decoded.
    bool Ours()
    {
        // One buffer serves all requests, since none asks for more than the limit; each decode
        // overwrites the one before.
        std::vector<WORD> values(kZRLMaxReadRegisters);
        for (Device& device : devices) {
            for (auto& request : device.requests) {
                std::unique_ptr<ZRLModbusResponse> response;
                request->Perform(settings, &gate, device.io.Get(), &response);
                FILETIME ts{};
                WORD quality = 0;
                // Success is judged by the response and its decoding, not by what Perform returns.
                // The null test must come first because the next condition dereferences the
                // response. A quality other than 192 fails the whole poll, so a quick answer
                // without usable data is not counted as speed.
                if (!response ||
                    FAILED(response->DecodeRegisters(request->GetStart(), request->GetCount(), FALSE, &ts, &quality,
                                                     values.data())) ||
                    quality != 192)
                    return false;
                benchmark::DoNotOptimize(values.data());
            }
        }
        return true;
    }

    // Sends the same ranges through libmodbus, whose addresses start at 0, hence the minus 1. The
    // call returns the number of registers read or -1, so comparing with the count catches errors
    // and short reads alike.
    bool Baseline()
    {
        std::vector<std::uint16_t> values(kZRLMaxReadRegisters);
        for (Device& device : devices) {
            for (auto& request : device.requests) {
                if (modbus_read_registers(device.baseline, request->GetStart() - 1, request->GetCount(),
                                          values.data()) != request->GetCount())
                    return false;
                benchmark::DoNotOptimize(values.data());
            }
        }
        return true;
    }

    std::vector<Device> devices;
    ZRLModbusDeviceSettings settings;
    OpenGate gate;
};

void BM_PollRatio(benchmark::State& state)
{
    Poll poll;
    double ours = 0;
    double baseline = 0;
    using Clock = std::chrono::steady_clock;
    // Both sides run back to back in each iteration and share t1 as their boundary. The ratio
    // comes from the summed times, not from an average of ratios: 300 us against 200 us gives 1.5,
    // and above 1 means ours is slower.
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!poll.Ours())
            state.SkipWithError("our poll failed");
        const auto t1 = Clock::now();
        if (!poll.Baseline())
            state.SkipWithError("libmodbus poll failed");
        const auto t2 = Clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        baseline += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.counters["ratio"] = baseline > 0 ? ours / baseline : 0;
    state.counters["ours_us"] = ours / static_cast<double>(state.iterations()) * 1e6;
    state.counters["libmodbus_us"] = baseline / static_cast<double>(state.iterations()) * 1e6;
}
// Manual time covers our side alone, so the two-second minimum counts only that; with libmodbus
// equally fast, the run lasts about four seconds.
BENCHMARK(BM_PollRatio)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
