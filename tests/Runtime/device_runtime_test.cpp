/*
 * Checks the device side of the runtime against simulated sensors: what a start creates for each
 * device, what a stop takes away, and how event listeners, failures and silent devices are
 * handled. Each test puts devices into an address space, makes a runtime over it, starts it, and
 * then compares the runtime's look-ups with the traffic the simulator recorded. Small subclasses
 * of the runtime override single steps to record events, make a socket fail or probe the locking.
 * Settings, clocks and failure switches have to be in place before the start, because that is when
 * the per-device objects are made.
 */
#include "Runtime/ZRLConfiguration.h"
#include "Runtime/ZRLItemNode.h"
#include "Runtime/ZRLRequestTable.h"
#include "Runtime/ZRLRuntime.h"
#include "platform/net/errors.h"
#include "tests/Runtime/device_test_support.h"
#include "tests/support/sensor_sim/sensor_simulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <random>

using namespace std::chrono_literals;
using devtest::AsDevice;
using devtest::DevicePtr;
using devtest::DeviceSettings;
using devtest::DeviceSpace;
using zrl::test::Fault;
using zrl::test::SensorSimulator;

namespace {

// A simulated sensor on its own loopback address with the text-command port 3246.
SensorSimulator::Options SimOptions()
{
    SensorSimulator::Options options;
    options.address = "";
    return options;
}

// The read time-out is short because a test with a silent sensor waits it out in full on every
// exchange.
DeviceSettings SettingsFor(const SensorSimulator& sim)
{
    DeviceSettings settings;
    settings.ip = sim.Address();
    settings.tcpPort = sim.ModbusPort();
    settings.readTimeout = 150;
    settings.writeTimeout = 500;
    return settings;
}

// A port free now, below the kernel's ephemeral range (32768 and up), so that no connection made
// meanwhile by another process on the machine is given it before the runtime listens there.
WORD FreePort()
{
    // Seeded once and kept between calls, so one test asking for several ports goes on through the
    // same random series.
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto port = static_cast<WORD>(pick(random));
        // The probe ends with each pass of the loop, so the port it found is given up again before
        // the runtime listens on it. After 100 occupied picks the test is marked as failed and 0
        // is returned.
        zrl::net::Socket probe;
        if (probe.Listen({zrl::net::kLoopbackAddress, port}) == 0)
            return port;
    }
    ADD_FAILURE() << "no free port below the ephemeral range";
    return 0;
}

// Compares the whole text, so callers must include the closing carriage return.
bool HasCommand(const SensorSimulator& sim, const std::string& text)
{
    const auto commands = sim.TextCommands();
    return std::any_of(commands.begin(), commands.end(), [&](const auto& c) { return c.text == text; });
}

// Returns a borrowed pointer without adding a reference; it is good only as long as the caller
// holds the runtime.
template <class Runtime>
IZRLRuntime* Private(const zrl::ComPtr<zrl::ComObject<Runtime>>& runtime)
{
    return static_cast<IZRLRuntime*>(runtime.Get());
}

// Keeps the events that the listeners raise (actor -> message) instead of handing them on.
class EventRecordingRuntime : public ZRLRuntime
{
public:
    // Can be called from a listener while the test thread is waiting, so the map is changed under
    // the lock. The strings are copied, and the arguments need not outlive the call. An event
    // without an actor is filed under an empty name.
    HRESULT RaiseEvent(DWORD, const OPCRUNTIMEEVENTARGS* args) override
    {
        std::lock_guard lock(m_mutex);
        m_events.emplace(args->actorID != nullptr ? args->actorID : u"", args->message);
        m_changed.notify_all();
        return S_OK;
    }
    // Returns a copy made under the lock once count events are there, or after five seconds with
    // whatever has arrived. A shortage then shows in the caller's comparison; a count of 0 returns
    // at once.
    std::multimap<std::u16string, std::u16string> WaitForEvents(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, 5s, [&] { return m_events.size() >= count; });
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::multimap<std::u16string, std::u16string> m_events;
};

TEST(DeviceRuntime, AddressSpaceWithoutDevicesStartsAndStopsEmpty)
{
    DeviceSpace space;
    space.AddFolder(u"NotADevice");
    auto runtime = devtest::MakeRuntime(space);
    EXPECT_EQ(runtime->StartDevices(), S_OK);
    EXPECT_EQ(runtime->GetListenerCount(), 0);
    EXPECT_EQ(runtime->StopDevices(), S_OK);

    // A runtime that was never attached to a component has no address space to walk; starting and
    // stopping it still succeeds.
    zrl::ComPtr<zrl::ComObject<ZRLRuntime>> detached;
    ASSERT_EQ(zrl::CreateObject(detached), S_OK);
    EXPECT_EQ(detached->StartDevices(), S_OK);
    EXPECT_EQ(detached->StopDevices(), S_OK);
}

TEST(DeviceRuntime, SensorComponentMakesTheDeviceRuntime)
{
    // The factory needs nothing of the component's start (sub-components, registry).
    zrl::ComPtr<zrl::ComObject<ZRLServerComponent>> component(new zrl::ComObject<ZRLServerComponent>());
    zrl::ComPtr<IOPCRuntime> runtime;
    ASSERT_EQ(component->CreateRuntime(&runtime), S_OK);
    zrl::ComPtr<IZRLRuntime> device;
    EXPECT_EQ(runtime.As(device), S_OK);
    EXPECT_EQ(component->CreateRuntime(nullptr), E_POINTER);
}

// The engine's pools of readers and writers hold the sensor operations.
TEST(DeviceRuntime, OperationFactoriesMakeSensorOperations)
{
    DeviceSpace space;
    auto runtime = devtest::MakeRuntime(space);
    zrl::ComPtr<IOPCReadOperation> reader;
    ASSERT_EQ(runtime->NewReader(&reader), S_OK);
    // The engine hands out the general interface. Asking the object for the sensor interface shows
    // which kind of operation is really behind it.
    zrl::ComPtr<IZRLItemReadOperation> sensorReader;
    EXPECT_EQ(reader.As(sensorReader), S_OK);
    zrl::ComPtr<IOPCWriteOperation> writer;
    ASSERT_EQ(runtime->NewWriter(&writer), S_OK);
    zrl::ComPtr<IZRLItemWriteOperation> sensorWriter;
    EXPECT_EQ(writer.As(sensorWriter), S_OK);
}

TEST(DeviceRuntime, StartMakesPerDeviceObjectsAndStopClosesSockets)
{
    SensorSimulator sim(SimOptions());
    sim.Start();
    DeviceSpace space;
    DevicePtr device = space.AddDevice(u"Dev1", SettingsFor(sim));
    // A real device object that was never added to the address space. It separates "unknown
    // device" (E_FAIL) from "no device given" in the look-ups below.
    DevicePtr stranger;
    ASSERT_EQ(zrl::CreateObject(stranger), S_OK);
    auto runtime = devtest::MakeRuntime(space);
    IZRLRuntime* lookups = Private(runtime);

    // The runtime answers its private interface through QueryInterface.
    zrl::ComPtr<IZRLRuntime> queried;
    ASSERT_EQ(runtime->QueryInterface(IZRLRuntime::kIID, reinterpret_cast<void**>(&queried)), S_OK);

    ASSERT_EQ(runtime->StartDevices(), S_OK);
    zrl::ComPtr<IZRLDeviceState> firstState;
    zrl::ComPtr<IZRLNetworkIO> modbus;
    zrl::ComPtr<IZRLNetworkIO> command;
    zrl::ComPtr<IZRLNetworkIO> events;
    EXPECT_EQ(lookups->GetDeviceState(AsDevice(device), &firstState), S_OK);
    EXPECT_EQ(lookups->GetNetworkIO(AsDevice(device), &modbus), S_OK);
    EXPECT_EQ(lookups->GetFixedPortNetworkIO(AsDevice(device), &command), S_OK);
    EXPECT_EQ(lookups->GetEventNetworkIO(AsDevice(device), &events), E_FAIL); // event logging off
    EXPECT_EQ(runtime->GetListenerCount(), 0);

    // Look-up errors.
    zrl::ComPtr<IZRLDeviceState> none;
    EXPECT_EQ(lookups->GetDeviceState(AsDevice(stranger), &none), E_FAIL);
    EXPECT_EQ(lookups->GetDeviceState(nullptr, &none), E_POINTER);
    EXPECT_EQ(lookups->GetDeviceState(AsDevice(device), nullptr), E_POINTER);
    zrl::ComPtr<IZRLNetworkIO> noSocket;
    // The look-ups differ here: a null device gives E_FAIL for the socket but E_POINTER for the
    // state. Callers of GetNetworkIO cannot tell a null device from an unknown one.
    EXPECT_EQ(lookups->GetNetworkIO(nullptr, &noSocket), E_FAIL);
    EXPECT_EQ(lookups->GetFixedPortNetworkIO(AsDevice(device), nullptr), E_POINTER);

    // The sockets point at the device's ports.
    auto* modbusObject = static_cast<ZRLNetworkIO*>(modbus.Get());
    auto* commandObject = static_cast<ZRLNetworkIO*>(command.Get());
    EXPECT_EQ(modbusObject->GetAddressText(), sim.Address());
    EXPECT_EQ(modbusObject->GetPort(), sim.ModbusPort());
    // The Modbus socket takes the port from the device's settings, while the command socket goes
    // to one fixed port for all devices.
    EXPECT_EQ(commandObject->GetPort(), ZRLRuntime::kCommandPort);

    // Stop: the device is told to stop sending events even though logging was off.
    EXPECT_EQ(runtime->StopDevices(), S_OK);
    EXPECT_TRUE(sim.WaitForTextCommands(1, 5s));
    EXPECT_TRUE(HasCommand(sim, "#FSS0\r"));
    // Stopping removes the sockets from the look-ups but keeps the state, and it is the same
    // object as before. Only the next start replaces it.
    zrl::ComPtr<IZRLDeviceState> keptState;
    EXPECT_EQ(lookups->GetDeviceState(AsDevice(device), &keptState), S_OK);
    EXPECT_EQ(keptState.Get(), firstState.Get());
    zrl::ComPtr<IZRLNetworkIO> gone;
    EXPECT_EQ(lookups->GetNetworkIO(AsDevice(device), &gone), E_FAIL);
    EXPECT_EQ(lookups->GetFixedPortNetworkIO(AsDevice(device), &gone), E_FAIL);

    // A second start makes everything anew.
    ASSERT_EQ(runtime->StartDevices(), S_OK);
    zrl::ComPtr<IZRLDeviceState> secondState;
    zrl::ComPtr<IZRLNetworkIO> secondModbus;
    EXPECT_EQ(lookups->GetDeviceState(AsDevice(device), &secondState), S_OK);
    EXPECT_EQ(lookups->GetNetworkIO(AsDevice(device), &secondModbus), S_OK);
    // The first state and the first Modbus socket are still held here, so the new objects cannot
    // have received their addresses by reuse.
    EXPECT_NE(secondState.Get(), firstState.Get());
    EXPECT_NE(secondModbus.Get(), modbus.Get());
    EXPECT_EQ(runtime->StopDevices(), S_OK);
}

TEST(DeviceRuntime, DeviceWithInvalidSuspensionSettingsGetsNoState)
{
    SensorSimulator sim(SimOptions());
    sim.Start();
    DeviceSpace space;
    DeviceSettings settings = SettingsFor(sim);
    // A negative suspend period costs the device its state object only. The start as a whole
    // succeeds and the Modbus socket is still made, so users must cope with a device that has a
    // socket but no state.
    settings.suspendPeriod = -5000;
    DevicePtr device = space.AddDevice(u"Dev1", settings);
    auto runtime = devtest::MakeRuntime(space);
    ASSERT_EQ(runtime->StartDevices(), S_OK);
    zrl::ComPtr<IZRLDeviceState> state;
    zrl::ComPtr<IZRLNetworkIO> modbus;
    EXPECT_EQ(Private(runtime)->GetDeviceState(AsDevice(device), &state), E_FAIL);
    EXPECT_EQ(Private(runtime)->GetNetworkIO(AsDevice(device), &modbus), S_OK);
    EXPECT_EQ(runtime->StopDevices(), S_OK);
}

// A negative time-out would make every wait on a silent device last weeks: the device gets no
// socket at all, and its neighbour is unaffected.
TEST(DeviceRuntime, DeviceWithNegativeTimeoutsGetsNoSocket)
{
    // Each time-out is made negative on its own, with the other one valid, so a check that looked
    // at just one of them would be noticed.
    for (const auto& [read, write] : {std::pair{-1L, 200L}, std::pair{200L, -1L}}) {
        SensorSimulator sim(SimOptions());
        sim.Start();
        DeviceSpace space;
        DeviceSettings bad = SettingsFor(sim);
        bad.readTimeout = read;
        bad.writeTimeout = write;
        DevicePtr device = space.AddDevice(u"Dev1", bad);
        // Points at the same sensor with valid settings. It shows that the start goes on to the
        // next device after refusing one.
        DevicePtr good = space.AddDevice(u"Dev2", SettingsFor(sim));
        auto runtime = devtest::MakeRuntime(space);
        ASSERT_EQ(runtime->StartDevices(), S_OK);
        zrl::ComPtr<IZRLNetworkIO> modbus;
        EXPECT_EQ(Private(runtime)->GetNetworkIO(AsDevice(device), &modbus), E_FAIL) << read << " " << write;
        EXPECT_EQ(Private(runtime)->GetNetworkIO(AsDevice(good), &modbus), S_OK);
        EXPECT_EQ(runtime->StopDevices(), S_OK);
    }
}

TEST(DeviceRuntime, DevicesSharingAnEventPortGetOneListener)
{
    SensorSimulator first(SimOptions());
    first.Start();
    SensorSimulator second(SimOptions());
    second.Start();
    // Both devices are given this port, so the runtime has to serve two sensors from one listening
    // socket.
    const WORD port = FreePort();
    DeviceSpace space;
    DeviceSettings settings = SettingsFor(first);
    settings.eventLoggingEnabled = -1;
    settings.eventPort = port;
    DevicePtr one = space.AddDevice(u"One", settings);
    settings = SettingsFor(second);
    settings.eventLoggingEnabled = -1;
    settings.eventPort = port;
    DevicePtr two = space.AddDevice(u"Two", settings);
    auto runtime = devtest::MakeRuntime<EventRecordingRuntime>(space);

    ASSERT_EQ(runtime->StartDevices(), S_OK);
    EXPECT_EQ(runtime->GetListenerCount(), 1);
    EXPECT_EQ(runtime->GetEventPorts(), std::vector<WORD>{port});
    zrl::ComPtr<IZRLNetworkIO> noSocket; // the listener owns the port's socket
    EXPECT_EQ(Private(runtime)->GetEventNetworkIO(AsDevice(one), &noSocket), E_FAIL);
    for (SensorSimulator* sim : {&first, &second}) {
        // Two commands are expected per sensor, in this order: the first ends with the event port,
        // the second switches sending on. rfind with position 0 serves as a test for the beginning
        // of the text.
        ASSERT_TRUE(sim->WaitForTextCommands(2, 5s));
        const auto commands = sim->TextCommands();
        EXPECT_EQ(commands[0].text.rfind("#FSA ", 0), 0u);
        EXPECT_TRUE(commands[0].text.ends_with(" " + std::to_string(port) + "\r")) << commands[0].text;
        EXPECT_EQ(commands[1].text, "#FSS1\r");
        EXPECT_TRUE(sim->EventSendingEnabled());
    }

    // A connection from an address not configured on the port is closed without an event.
    SensorSimulator stranger(SimOptions());
    stranger.Start();
    zrl::net::Socket intruder;
    ASSERT_EQ(intruder.Open(), 0);
    // Binding to the other simulator's loopback address makes the connection arrive from an
    // address that no device on this port has. Port 0 lets the system pick the local port.
    ASSERT_EQ(intruder.Bind({*zrl::net::ParseIpv4(stranger.Address()), 0}), 0);
    ASSERT_EQ(intruder.Connect({zrl::net::kLoopbackAddress, port}, 2s), 0);
    // The result is ignored because the listener may already have closed the connection. For the
    // same reason the receive below accepts either an orderly close or a reset, which TCP sends
    // when data was left unread.
    intruder.Send(SensorSimulator::EventMessage("from a stranger"), 2s);
    std::array<std::uint8_t, 16> buffer{};
    const auto result = intruder.ReceiveSome(buffer, 5s);
    EXPECT_TRUE(result.closed || result.error == WSAECONNRESET);

    // Each configured device's events name that device, whichever started the listener.
    ASSERT_EQ(first.SendEvent(SensorSimulator::EventMessage("from one")), 0);
    ASSERT_EQ(second.SendEvent(SensorSimulator::EventMessage("from two")), 0);
    // Waits for both events before stopping, since a stop could otherwise close the listener while
    // one is still on its way.
    runtime->WaitForEvents(2);

    EXPECT_EQ(runtime->StopDevices(), S_OK);
    // The map sorts by device name, so the order of arrival does not matter. An event from the
    // stranger would be a third entry and break the equality.
    const std::multimap<std::u16string, std::u16string> expected{{u"One", u"from one"}, {u"Two", u"from two"}};
    EXPECT_EQ(runtime->WaitForEvents(0), expected);
    EXPECT_EQ(runtime->GetListenerCount(), 0);
    EXPECT_TRUE(runtime->GetEventPorts().empty());
    for (SensorSimulator* sim : {&first, &second}) {
        // The third command is the switch-off sent by the stop, after the port and the switch-on.
        ASSERT_TRUE(sim->WaitForTextCommands(3, 5s));
        EXPECT_FALSE(sim->EventSendingEnabled());
    }
    // The port is free again for the next start.
    ASSERT_EQ(runtime->StartDevices(), S_OK);
    EXPECT_EQ(runtime->GetListenerCount(), 1);
    EXPECT_EQ(runtime->StopDevices(), S_OK);
}

// A runtime whose command sockets cannot be made when a test says so.
class CommandSocketFailingRuntime : public ZRLRuntime
{
public:
    // Reached while the runtime starts a device. Clearing the out pointer on failure leaves the
    // caller nothing to use by mistake.
    HRESULT CreateFixedPortNetworkIO(IZRLDevice* device, IZRLNetworkIO** socket) override
    {
        if (!failCommandSocket)
            return ZRLRuntime::CreateFixedPortNetworkIO(device, socket);
        *socket = nullptr;
        return E_FAIL;
    }

    // Has to be set before StartDevices, since the command sockets are made there.
    bool failCommandSocket = false;
};

// Each failure of a device's event set-up is traced through the component and leaves no
// listener; the port stays out of the set. Only without a command socket is the device's event
// logging not attempted at all.
TEST(DeviceRuntime, EventSetUpFailuresAreTracedAndLeaveNoListener)
{
    enum class Failure
    {
        NoCommandSocket,
        EventPortTaken
    };
    struct Case
    {
        Failure failure;
        const char16_t* trace;
    };
    const Case cases[] = {
        {Failure::NoCommandSocket, u"Failed to create ZRLNetworkIO."},
        {Failure::EventPortTaken, u"Failed to create ZRLEventNetworkIO."},
    };
    for (const Case& c : cases) {
        // Narrows the text unit by unit, which works because the trace texts are plain ASCII.
        SCOPED_TRACE(std::string(c.trace, c.trace + std::char_traits<char16_t>::length(c.trace)));
        SensorSimulator sim(SimOptions());
        sim.Start();
        // Occupies a port chosen by the system on all local addresses. It exists in both cases,
        // but only EventPortTaken gives its number to the device.
        zrl::net::Socket occupant;
        ASSERT_EQ(occupant.Listen({zrl::net::kAnyAddress, 0}), 0);

        DeviceSpace space;
        DeviceSettings settings = SettingsFor(sim);
        settings.eventLoggingEnabled = -1;
        settings.eventPort = c.failure == Failure::EventPortTaken ? occupant.LocalEndpoint().port : FreePort();
        DevicePtr device = space.AddDevice(u"Dev1", settings);
        zrl::ComPtr<zrl::ComObject<CommandSocketFailingRuntime>> runtime;
        ASSERT_EQ(zrl::CreateObject(runtime), S_OK);
        runtime->failCommandSocket = c.failure == Failure::NoCommandSocket;
        // The component is kept in a local so that its traces can be read later. It is declared
        // after the runtime and goes first, which is why the runtime is detached from it at the
        // end of each pass.
        const auto component = devtest::AttachComponent(runtime, space);

        ASSERT_EQ(runtime->StartDevices(), S_OK);
        EXPECT_TRUE(component->HasTrace(800, c.trace));
        EXPECT_EQ(runtime->GetListenerCount(), 0);
        EXPECT_TRUE(runtime->GetEventPorts().empty());
        // The Modbus socket and the state are there whatever happened to the event set-up.
        zrl::ComPtr<IZRLNetworkIO> modbus;
        zrl::ComPtr<IZRLDeviceState> state;
        EXPECT_EQ(Private(runtime)->GetNetworkIO(AsDevice(device), &modbus), S_OK);
        EXPECT_EQ(Private(runtime)->GetDeviceState(AsDevice(device), &state), S_OK);
        if (c.failure == Failure::EventPortTaken) {
            // The switch-on is still attempted.
            ASSERT_TRUE(sim.WaitForTextCommands(2, 5s));
            EXPECT_EQ(sim.TextCommands()[1].text, "#FSS1\r");
        }
        EXPECT_EQ(runtime->StopDevices(), S_OK);
        // Without a command socket even the switch-off at stop cannot be sent, so the sensor must
        // not have seen a single command.
        if (c.failure == Failure::NoCommandSocket) {
            EXPECT_TRUE(sim.TextCommands().empty());
        }
        runtime->Attach(nullptr);
    }
}

// A socket is closed only once the exchange that uses it has given it back.
TEST(DeviceRuntime, StopClosesASocketOnlyAfterTheRunningExchange)
{
    SensorSimulator sim(SimOptions());
    sim.Start();
    DeviceSpace space;
    DevicePtr device = space.AddDevice(u"Dev1", SettingsFor(sim));
    auto runtime = devtest::MakeRuntime(space);
    ASSERT_EQ(runtime->StartDevices(), S_OK);
    zrl::ComPtr<IZRLNetworkIO> socket;
    ASSERT_EQ(Private(runtime)->GetNetworkIO(AsDevice(device), &socket), S_OK);

    // An exchange in progress: it holds the socket and is connected.
    ASSERT_EQ(socket->LockExclusive(), S_OK);
    ASSERT_EQ(socket->Connect(), S_OK);
    // Stop runs on a second thread because it is expected to block on the lock held here. Still
    // waiting after 100 ms shows that it did not close the socket under the exchange.
    auto stop = std::async(std::launch::async, [&] { return runtime->StopDevices(); });
    EXPECT_EQ(stop.wait_for(100ms), std::future_status::timeout);
    // The exchange still talks over its open descriptor.
    const BYTE request[] = {0, 7, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
    DWORD sent = 0;
    EXPECT_EQ(socket->Send(sizeof request, request, &sent), S_OK);
    BYTE reply[11] = {};
    DWORD received = 0;
    // All 11 bytes must arrive, which takes a connection that is still open in both directions
    // after the stop has begun.
    EXPECT_EQ(socket->ReceiveAll(reply, sizeof reply, &received), S_OK);
    EXPECT_EQ(received, sizeof reply);
    // Giving the socket back is what lets the stop continue. Readiness is checked before get(),
    // which would wait without limit.
    ASSERT_EQ(socket->UnlockExclusive(), S_OK);
    ASSERT_EQ(stop.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(stop.get(), S_OK);
}

// The device side is started under the engine's stop lock only: look-ups through the runtime
// lock and the device tables go on meanwhile.
class ProbingRuntime : public ZRLRuntime
{
public:
    // The start calls this for the device, and the probe then reads the configuration and the
    // device table from another thread. If the start held one of those locks, the probe could not
    // finish in time. A probe on the same thread might slip through a recursive lock and show
    // nothing.
    HRESULT CreateDeviceState(IZRLDevice* device, IZRLDeviceState** state) override
    {
        auto probe = std::async(std::launch::async, [this, device] {
            zrl::ComPtr<IOPCConfiguration> store;
            GetConfiguration(&store);
            zrl::ComPtr<IZRLNetworkIO> socket;
            return GetNetworkIO(device, &socket);
        });
        probeReady = probe.wait_for(10s) == std::future_status::ready;
        if (probeReady)
            probeResult = probe.get();
        return ZRLRuntime::CreateDeviceState(device, state);
    }

    // Both start with failing values, so the test also fails if the start never calls the
    // override.
    bool probeReady = false;
    HRESULT probeResult = E_UNEXPECTED;
};

TEST(DeviceRuntime, DeviceStartRunsOutsideTheRuntimeLocks)
{
    SensorSimulator sim(SimOptions());
    sim.Start();
    DeviceSpace space;
    DevicePtr device = space.AddDevice(u"Dev1", SettingsFor(sim));
    auto runtime = devtest::MakeRuntime<ProbingRuntime>(space);
    // Goes through AddUser instead of StartDevices because the locking of the engine's own start
    // path is under test. The last RemoveUser stops the device side again.
    ASSERT_EQ(runtime->AddUser(), S_OK); // the first user starts the device side
    EXPECT_TRUE(runtime->IsDeviceSideRunning());
    EXPECT_TRUE(runtime->probeReady);
    EXPECT_EQ(runtime->probeResult, S_OK); // the Modbus socket was entered before the state
    ASSERT_EQ(runtime->RemoveUser(), S_OK);
    EXPECT_FALSE(runtime->IsDeviceSideRunning());
}

// A silent device is suspended after three time-outs, left alone for the suspend period and
// then served again.
TEST(DeviceRuntime, SilentDeviceIsSuspendedAndRecovers)
{
    SensorSimulator sim(SimOptions());
    sim.SetHoldingRegister(0, 1234);
    sim.Start();
    // Drives the suspend period by hand, so five seconds pass without waiting. It is declared
    // before the runtime and outlives it, since the runtime goes on using the clock it was given.
    COPCManualClock clock;
    DeviceSpace space;
    DeviceSettings settings = SettingsFor(sim);
    settings.timeoutsToSuspend = 3;
    settings.suspendPeriod = 5000;
    settings.readTimeout = 100;
    DevicePtr device = space.AddDevice(u"Dev1", settings);
    auto runtime = devtest::MakeRuntime(space);
    runtime->SetClock(clock);
    ASSERT_EQ(runtime->StartDevices(), S_OK);

    ZRLDeviceRequests requests(AsDevice(device), kZRLReadRequest);
    ASSERT_EQ(requests.AddAddresses(kZRLHoldingRegisters, {1}, 0, 10), S_OK);
    // Performs one exchange and returns its quality. The link result stays S_OK even for a silent
    // or suspended device, so trouble shows only in the quality. 0xFFFF marks a missing response
    // and equals neither 192 nor 24.
    auto readOnce = [&] {
        ZRLDeviceResponses responses;
        requests.Perform(*Private(runtime), responses);
        EXPECT_EQ(responses.linkResult, S_OK);
        EXPECT_EQ(responses.entries.size(), 1u);
        if (responses.entries.empty() || !responses.entries[0].response)
            return WORD{0xFFFF};
        return responses.entries[0].response->GetQuality();
    };

    EXPECT_EQ(readOnce(), 192);
    // Three faults for timeoutsToSuspend = 3: each of the next three exchanges runs into its
    // time-out, and the third one triggers the suspension.
    for (int i = 0; i < 3; ++i)
        sim.QueueModbusFault(Fault::Silence());
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(readOnce(), 192) << "silent exchange " << i;
    // Counted after the silent exchanges, whose requests did reach the sensor. Any growth from
    // here on is traffic during the suspension.
    const std::size_t requestsSoFar = sim.ModbusRequests().size();
    EXPECT_EQ(readOnce(), 24);
    // The limits are tested to the millisecond: at 4999 of 5000 ms the device is still left alone,
    // and one more millisecond brings it back into service.
    clock.Advance(4999ms);
    EXPECT_EQ(readOnce(), 24);
    EXPECT_EQ(sim.ModbusRequests().size(), requestsSoFar); // no traffic while suspended
    clock.Advance(1ms);
    EXPECT_EQ(readOnce(), 192);
    // Exactly one more request: the first exchange after the suspension goes straight to the
    // sensor, with no separate probe before it.
    EXPECT_EQ(sim.ModbusRequests().size(), requestsSoFar + 1);
    EXPECT_EQ(runtime->StopDevices(), S_OK);
}

} // namespace
