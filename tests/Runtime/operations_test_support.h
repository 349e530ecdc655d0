// Pieces shared by the request-table and operation tests: a device record with settable limits,
// and a device runtime that gives each device a real socket and device state (pointed at a
// simulated sensor).
#pragma once

#include "Runtime/ZRLDeviceRuntime.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/object.h"
#include "platform/net/address.h"
#include "tests/support/sensor_sim/sensor_simulator.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

namespace opstest {

using zrl::test::SensorSimulator;

// Both limits start at 0, so an entry written without them allows no gap and a maximum of 0, which
// ZRLMergeAddresses turns into requests of one address each.
struct Limits
{
    WORD maximum = 0;
    WORD gap = 0;
};

// The fields are read anew at each call, so a test sets them before the step that asks for them.
// The request table takes the limits when addresses are added, and TestRuntime takes the address,
// ports and timeouts when it opens a socket; a later change does not reach a socket that is
// already open.
class TestDevice : public zrl::ComObjectRoot, public IZRLDevice
{
public:
    ZRL_BEGIN_INTERFACE_MAP(TestDevice)
    ZRL_INTERFACE_ENTRY(IZRLDevice)
    ZRL_END_INTERFACE_MAP()

    BYTE unit = 1;
    std::u16string ip = u"127.0.0.1";
    WORD port = 502;
    WORD textPort = 3246;
    LONG readTimeout = 2000;
    LONG writeTimeout = 2000;
    LONG timeoutsToSuspend = 0;
    LONG suspendPeriod = 0;
    LONG swapBits = 0;
    // Keyed by location type, as {maximum, gap}. The maxima are the Modbus ceilings for one read,
    // 2000 bits or 125 registers, and a gap of 0 joins only adjacent addresses.
    std::map<LONG, Limits> readLimits{{0, {2000, 0}}, {1, {2000, 0}}, {3, {125, 0}}, {4, {125, 0}}};
    // Only types 0 and 4 can be written in Modbus, at most 1968 coils or 123 registers at a time,
    // so the read-only types 1 and 3 have no entry and GetWriteLimit refuses them.
    std::map<LONG, Limits> writeLimits{{0, {1968, 0}}, {4, {123, 0}}};

    HRESULT GetAddress(BYTE* address) override
    {
        *address = unit;
        return S_OK;
    }
    HRESULT GetReadLimits(LONG type, USHORT* maximum, USHORT* gap) override
    {
        // A type without an entry is refused and the outputs stay untouched. Tests erase an entry
        // to play a device that does not serve that type.
        const auto it = readLimits.find(type);
        if (it == readLimits.end())
            return E_INVALIDARG;
        *maximum = it->second.maximum;
        *gap = it->second.gap;
        return S_OK;
    }
    HRESULT GetWriteLimit(LONG type, USHORT* maximum, USHORT* reserved) override
    {
        const auto it = writeLimits.find(type);
        if (it == writeLimits.end())
            return E_INVALIDARG;
        *maximum = it->second.maximum;
        *reserved = 0;
        return S_OK;
    }
    HRESULT GetReadTimeout(LONG* value) override
    {
        *value = readTimeout;
        return S_OK;
    }
    HRESULT GetWriteTimeout(LONG* value) override
    {
        *value = writeTimeout;
        return S_OK;
    }
    HRESULT GetWordSwap(LONG* value) override
    {
        *value = 0;
        return S_OK;
    }
    HRESULT GetSwapBits(LONG* value) override
    {
        *value = swapBits;
        return S_OK;
    }
    HRESULT GetTimeoutsToSuspend(LONG* value) override
    {
        *value = timeoutsToSuspend;
        return S_OK;
    }
    HRESULT GetSuspendPeriod(LONG* value) override
    {
        *value = suspendPeriod;
        return S_OK;
    }
    // The string is allocated for the caller, who by the COM rule for returned strings must free
    // it.
    HRESULT GetIPAddress(LPWSTR* address) override { return WStringToCoTaskMem(ip, address); }
    HRESULT GetTCPPort(USHORT* value) override
    {
        *value = port;
        return S_OK;
    }
    HRESULT GetSuspendPeriodBeforeRead(LONG* value) override
    {
        *value = 0;
        return S_OK;
    }
    HRESULT GetEventLoggingPort(USHORT* value) override
    {
        *value = 0;
        return S_OK;
    }
    HRESULT GetEventLoggingEnabled(LONG* value) override
    {
        *value = 0;
        return S_OK;
    }
    // Accepts the call but stores nothing: GetEventLoggingEnabled goes on answering 0.
    HRESULT SetEventLoggingEnabled(LONG) override { return S_OK; }
};

using DevicePtr = zrl::ComPtr<zrl::ComObject<TestDevice>>;

inline DevicePtr MakeDevice()
{
    DevicePtr device;
    // EXPECT_EQ rather than ASSERT_EQ, because the ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_EQ(zrl::CreateObject(device), S_OK);
    return device;
}

// A device that talks to the simulator.
inline DevicePtr MakeDevice(const SensorSimulator& sim)
{
    DevicePtr device = MakeDevice();
    const std::string ip = zrl::net::FormatIpv4(sim.AddressNumber());
    // Copying char by char widens the text correctly because a dotted IPv4 address is plain ASCII.
    device->ip = std::u16string(ip.begin(), ip.end());
    device->port = sim.ModbusPort();
    device->textPort = sim.TextPort();
    return device;
}

// Address maps, tables and TestRuntime all key a device by this interface pointer. It need not
// equal the address of the object itself, since IZRLDevice is the second base, so lookups must go
// through the same conversion.
inline IZRLDevice* AsDevice(const DevicePtr& device)
{
    return static_cast<IZRLDevice*>(device.Get());
}

inline SensorSimulator::Options SimOptions()
{
    SensorSimulator::Options options;
    options.address = "";
    // With port 0 the system picks a free port, so several simulators can run side by side.
    // MakeDevice(sim) reads the real ports back, and therefore comes after Start.
    options.modbus_port = 0;
    options.text_port = 0;
    return options;
}

// Per device: a device state and client sockets made on first use, as the device runtime
// makes them when the device side starts.
class TestRuntime : public zrl::ComObjectRoot, public IZRLRuntime
{
public:
    ZRL_BEGIN_INTERFACE_MAP(TestRuntime)
    ZRL_INTERFACE_ENTRY(IZRLRuntime)
    ZRL_END_INTERFACE_MAP()

    static zrl::ComPtr<zrl::ComObject<TestRuntime>> Make()
    {
        zrl::ComPtr<zrl::ComObject<TestRuntime>> runtime;
        EXPECT_EQ(zrl::CreateObject(runtime), S_OK);
        return runtime;
    }

    // Devices whose sockets cannot be had.
    void Refuse(IZRLDevice* device)
    {
        // The mark is tested before the cached socket, so it also withholds one that was opened
        // earlier. It does not affect GetDeviceState.
        std::lock_guard lock(m_mutex);
        m_refused[device] = true;
    }

    HRESULT GetDeviceState(IZRLDevice* device, IZRLDeviceState** state) override
    {
        // Held through creation and Init, so that two threads asking for the same device at once
        // get one state and not two.
        std::lock_guard lock(m_mutex);
        auto& entry = m_devices[device];
        if (!entry.state) {
            zrl::ComPtr<zrl::ComObject<ZRLDeviceState>> object;
            HRESULT hr = zrl::CreateObject(object);
            if (SUCCEEDED(hr))
                hr = object->Init(device);
            // The entry stays without a state here, so the next call tries again from the start.
            if (FAILED(hr))
                return hr;
            entry.state = object.Get();
        }
        return entry.state.CopyTo(state);
    }
    HRESULT GetNetworkIO(IZRLDevice* device, IZRLNetworkIO** socket) override { return Socket(device, false, socket); }
    HRESULT GetFixedPortNetworkIO(IZRLDevice* device, IZRLNetworkIO** socket) override
    {
        return Socket(device, true, socket);
    }
    HRESULT GetEventNetworkIO(IZRLDevice*, IZRLNetworkIO**) override { return E_FAIL; }

private:
    struct Entry
    {
        zrl::ComPtr<IZRLDeviceState> state;
        zrl::ComPtr<IZRLNetworkIO> modbus;
        zrl::ComPtr<IZRLNetworkIO> text;
    };

    // Opens the client socket for one of the device's two ports on first use and hands out the
    // same one afterwards. The steps form a chain: each runs only if the one before succeeded, and
    // address, port and timeouts are set before OpenClient connects with them.
    HRESULT Socket(IZRLDevice* device, bool text, IZRLNetworkIO** socket)
    {
        std::lock_guard lock(m_mutex);
        if (m_refused[device])
            return E_FAIL;
        auto& entry = m_devices[device];
        // A reference into the map entry, so that filling it below keeps the socket for later
        // calls.
        zrl::ComPtr<IZRLNetworkIO>& slot = text ? entry.text : entry.modbus;
        if (!slot) {
            // The downcast is valid only because the tests pass no device other than a TestDevice;
            // another IZRLDevice would be undefined behaviour here.
            auto* record = static_cast<TestDevice*>(device);
            zrl::ComPtr<zrl::ComObject<ZRLNetworkIO>> io;
            HRESULT hr = zrl::CreateObject(io);
            if (SUCCEEDED(hr))
                hr = io->Init();
            if (SUCCEEDED(hr))
                hr = io->SetAddress(record->ip.c_str());
            if (SUCCEEDED(hr))
                hr = io->SetPort(text ? record->textPort : record->port);
            if (SUCCEEDED(hr))
                hr = io->SetReadTimeout(static_cast<DWORD>(record->readTimeout));
            if (SUCCEEDED(hr))
                hr = io->SetWriteTimeout(static_cast<DWORD>(record->writeTimeout));
            if (SUCCEEDED(hr))
                hr = io->OpenClient();
            // A failed step leaves the slot empty, so nothing half set up is cached and the next
            // call starts over.
            if (FAILED(hr))
                return hr;
            slot = static_cast<IZRLNetworkIO*>(io.Get());
        }
        return slot.CopyTo(socket);
    }

    std::mutex m_mutex;
    // The keys are raw pointers and hold no reference. A device has to outlive its use here, or a
    // new one at the same address would meet the old entry.
    std::map<IZRLDevice*, Entry> m_devices;
    std::map<IZRLDevice*, bool> m_refused;
};

} // namespace opstest
