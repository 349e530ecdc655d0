/*
 * Follows a sensor's event from the network to the alarm side: a simulated sensor connects to the
 * listener and sends text, the listener cuts it into messages and names the sending device, and
 * the engine raises the event through a fake AE component that writes it to a log. The commands
 * that switch a sensor's sending on and off are checked too. Tests either call Step() and look at
 * the log directly, or Start() the listener's thread, Trigger() it and wait on the log. The log is
 * therefore shared between threads, and the fixture connects log, AE component and engine in that
 * order.
 */
#include "Runtime/ZRLEventListener.h"
#include "Runtime/ZRLEventLogging.h"
#include "Runtime/ZRLNetworkIO.h"
#include "Runtime/ZRLStatistics.h"
#include "RuntimeLIB/framework/OPCComponentBase.h"
#include "RuntimeLIB/framework/OPCRuntime.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/net/errors.h"
#include "tests/Runtime/device_test_support.h"
#include "tests/RuntimeLIB/framework/runtime_test_component.h"
#include "tests/support/sensor_sim/sensor_simulator.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using zrl::test::SensorSimulator;

// ---- The AE side, as far as the runtime engine reaches it ---------------------------------

struct RaisedEvent
{
    std::u16string source;
    std::u16string message;
    std::u16string actor;
    DWORD category = 0;
    DWORD severity = 0;
    // Starts at zero, so a non-zero value in the log shows that the time was really set.
    FILETIME time{};
};

// Hands events from the thread that raises them to the test's thread.
class EventLog
{
public:
    void Add(RaisedEvent event)
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
        m_changed.notify_all();
    }
    // Counts all events since the start of the test, not new ones: after one event, WaitFor(2)
    // waits for one more. Events that came before the call count, so none is missed. Returns false
    // if they are not there within 5 s.
    bool WaitFor(size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 5s, [&] { return m_events.size() >= count; });
    }
    // A copy, so the test can look through it while further events come in.
    std::vector<RaisedEvent> Events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<RaisedEvent> m_events;
};

// Carries the id it was asked for, which RecordedEvent reads back when the category is set on an
// event.
class TrackingCategory : public zrl::ComObjectRoot, public IOPCEventCategoryInfo
{
public:
    ZRL_BEGIN_INTERFACE_MAP(TrackingCategory)
    ZRL_INTERFACE_ENTRY(IOPCEventCategoryInfo)
    ZRL_END_INTERFACE_MAP()
    DWORD id = 0;
    HRESULT GetEventKind(DWORD* kind) override
    {
        *kind = kEventKindTracking;
        return S_OK;
    }
};

// Keeps what the setters are given. Texts are copied, so the caller's pointers need to be valid
// only during the call.
class RecordedEvent : public zrl::ComObjectRoot, public IOPCRaisedEvent
{
public:
    ZRL_BEGIN_INTERFACE_MAP(RecordedEvent)
    ZRL_INTERFACE_ENTRY(IOPCRaisedEvent)
    ZRL_END_INTERFACE_MAP()
    RaisedEvent fields;
    HRESULT SetSource(LPCWSTR text) override
    {
        fields.source = text;
        return S_OK;
    }
    HRESULT SetSecondText(LPCWSTR) override { return S_OK; }
    HRESULT SetTime(const FILETIME& time) override
    {
        fields.time = time;
        return S_OK;
    }
    HRESULT SetMessage(LPCWSTR text) override
    {
        fields.message = text;
        return S_OK;
    }
    HRESULT SetCategory(IOPCEventCategoryInfo* category) override
    {
        // The downcast holds because FakeAE::GetEventCategory, the source of the categories here,
        // creates nothing but TrackingCategory objects.
        fields.category = static_cast<TrackingCategory*>(category)->id;
        return S_OK;
    }
    HRESULT SetSeverity(DWORD severity) override
    {
        fields.severity = severity;
        return S_OK;
    }
    // These events are expected to carry no attributes, so an attempt to add one gets an error.
    HRESULT AddAttribute(DWORD, const VARIANT*) override { return E_UNEXPECTED; }
    HRESULT SetActorID(LPCWSTR text) override
    {
        fields.actor = text;
        return S_OK;
    }
};

class FakeAE : public COPCComponent, public IOPCEventRaiser
{
public:
    ZRL_BEGIN_INTERFACE_MAP(FakeAE)
    ZRL_INTERFACE_ENTRY(IOPCComponent)
    ZRL_INTERFACE_ENTRY(IOPCEventRaiser)
    ZRL_END_INTERFACE_MAP()

    EventLog* log = nullptr;

    HRESULT NotifyShutdown(LPCWSTR) override { return S_OK; }
    HRESULT DisconnectClients() override { return S_OK; }

    // Knows a single category. An event raised under another id gets E_INVALIDARG at this point
    // and no category object.
    HRESULT GetEventCategory(DWORD id, IOPCEventCategoryInfo** out) override
    {
        if (id != kZRLEventCategory)
            return E_INVALIDARG;
        zrl::ComPtr<zrl::ComObject<TrackingCategory>> category;
        zrl::CreateObject(category);
        // The id is filled in before Detach, which hands the one reference over to the caller.
        category->id = id;
        *out = category.Detach();
        return S_OK;
    }
    HRESULT CreateEventNotification(DWORD, IOPCRaisedEvent** out) override
    {
        return zrl::CreateComInstance<RecordedEvent>(nullptr, IOPCRaisedEvent::kIID, reinterpret_cast<void**>(out));
    }
    // Copies the fields into the log, so they outlast the event object. The cast relies on the
    // event having come from CreateEventNotification, and the log pointer must be set before the
    // first event.
    HRESULT FireEvent(IOPCRaisedEvent* event) override
    {
        log->Add(static_cast<RecordedEvent*>(event)->fields);
        return S_OK;
    }
};

class AEComponent : public zrl::ComObjectRoot, public rt_test::StubServerComponent
{
public:
// The map's GetUnknown is also IOPCServerComponent's, which the macro cannot mark override.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Winconsistent-missing-override"
#endif
    ZRL_BEGIN_INTERFACE_MAP(AEComponent)
    ZRL_INTERFACE_ENTRY(IOPCServerComponent)
    ZRL_END_INTERFACE_MAP()
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    zrl::ComPtr<IOPCComponent> ae;
    // Answers for the AE part alone. Any other kind fails, and so does AE itself once TearDown has
    // released it.
    HRESULT GetSubComponent(DWORD kind, IOPCComponent** out) override
    {
        return kind == kUserKindAE && ae ? ae.CopyTo(out) : E_FAIL;
    }
};

// The device runtime's look-ups for the event set-up of one device.
class EventRuntime : public zrl::ComObjectRoot, public IZRLRuntime
{
public:
    ZRL_BEGIN_INTERFACE_MAP(EventRuntime)
    ZRL_INTERFACE_ENTRY(IZRLRuntime)
    ZRL_END_INTERFACE_MAP()
    zrl::ComPtr<IZRLDeviceState> state;
    // Returns the same state whichever device is asked about. With no state set the look-up fails,
    // which one test uses to switch on without one.
    HRESULT GetDeviceState(IZRLDevice*, IZRLDeviceState** out) override { return state ? state.CopyTo(out) : E_FAIL; }
    // The network look-ups fail because the tests pass their command connection in directly.
    HRESULT GetNetworkIO(IZRLDevice*, IZRLNetworkIO**) override { return E_FAIL; }
    HRESULT GetFixedPortNetworkIO(IZRLDevice*, IZRLNetworkIO**) override { return E_FAIL; }
    HRESULT GetEventNetworkIO(IZRLDevice*, IZRLNetworkIO**) override { return E_FAIL; }
};

// Keeps just the texts, in the order received, so that a whole command sequence can be compared at
// once.
std::vector<std::string> Texts(const SensorSimulator& sim)
{
    std::vector<std::string> texts;
    for (const auto& command : sim.TextCommands())
        texts.push_back(command.text);
    return texts;
}

// A view, not a copy: the string must live as long as the span is used. A temporary will do when
// the span is used up within the same expression, as with the long text below.
std::span<const BYTE> Bytes(const std::string& text)
{
    return {reinterpret_cast<const BYTE*>(text.data()), text.size()};
}

// Trace records of the test go to a directory of its own, never to the system's log.
class TempLogDir
{
public:
    // The process id keeps test programs running side by side apart, the counter the fixtures
    // within one program: in process 4711 the third fixture gets "zrl-evt-log-4711-2".
    TempLogDir()
        : m_dir(std::filesystem::temp_directory_path() /
                ("zrl-evt-log-" + std::to_string(::getpid()) + "-" + std::to_string(s_count++)))
    {
        // The directory exists before the variable points to it. The variable belongs to the whole
        // process and stays set after this object is gone; the next fixture overwrites it.
        std::filesystem::create_directories(m_dir);
        ::setenv("ZRL_LOG_DIR", m_dir.c_str(), 1);
    }
    ~TempLogDir()
    {
        // With an error code a failed removal is ignored; an exception leaving the destructor
        // would end the test program.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    // A copy would remove the directory while the other object still uses it.
    TempLogDir(const TempLogDir&) = delete;
    TempLogDir& operator=(const TempLogDir&) = delete;

private:
    static inline int s_count = 0;
    std::filesystem::path m_dir;
};

// A connection from a given local address, as a sensor makes it.
zrl::net::Socket ConnectFrom(std::uint32_t address, const zrl::net::Endpoint& target)
{
    // Bound before connecting, because the listener tells devices apart by the address they come
    // from. Port 0 leaves the choice of the local port to the system.
    zrl::net::Socket socket;
    EXPECT_EQ(socket.Open(), 0);
    EXPECT_EQ(socket.Bind({address, 0}), 0);
    EXPECT_EQ(socket.Connect(target, 2s), 0);
    return socket;
}

// A TCP connection closed while sent bytes are still unread may end in a reset instead of an
// orderly close, so both count as closed. Waits up to 2 s for either.
bool IsClosedByPeer(zrl::net::Socket& socket)
{
    std::array<std::uint8_t, 16> buffer{};
    const auto result = socket.ReceiveSome(buffer, 2s);
    return result.closed || result.error == WSAECONNRESET;
}

class EventListenerTest : public ::testing::Test
{
protected:
    // The Modbus side of the simulator is off; these tests use its text commands and its event
    // sending.
    static SensorSimulator::Options SimOptions()
    {
        SensorSimulator::Options options;
        options.address = "";
        options.modbus = false;
        return options;
    }

    // Each part is complete before the next one gets it: the AE has its log and the component its
    // AE when the engine is attached.
    void SetUp() override
    {
        ASSERT_EQ(zrl::CreateObject(ae), S_OK);
        ae->log = &events;
        ASSERT_EQ(zrl::CreateObject(component), S_OK);
        component->ae = static_cast<IOPCComponent*>(ae.Get());
        ASSERT_EQ(zrl::CreateObject(engine), S_OK);
        engine->Attach(static_cast<IOPCServerComponent*>(component.Get())); // no store: the owner is kept
    }
    // Runs after the test body, whose listeners are already destroyed, so nothing raises events
    // any more. The engine lets go of the component first, then the component of the AE.
    void TearDown() override
    {
        engine->Attach(nullptr);
        component->ae.Release();
    }

    // Goes by way of IOPCRuntime to pick one definite IUnknown base, and adds no reference.
    IUnknown* Engine() const { return static_cast<IOPCRuntime*>(engine.Get()); }

    // A listener on a free port, for the devices at these addresses.
    std::unique_ptr<ZRLEventListener> MakeListener(std::vector<std::pair<std::string, std::u16string>> devices,
                                                   DWORD readTimeoutMs = 100)
    {
        // Tests that start this listener's thread call Trigger() when they want their messages
        // served, so they do not depend on its own timing.
        auto listener = std::make_unique<ZRLEventListener>(60000);
        // Port 0 lets the system choose, so tests do not collide over a fixed number; GetPort()
        // tells the result.
        EXPECT_EQ(listener->Init(0, readTimeoutMs, Engine()), S_OK);
        for (const auto& [address, name] : devices)
            EXPECT_EQ(listener->AddDevice(AnsiToWString(address).c_str(), name.c_str()), S_OK);
        return listener;
    }
    // Reads the port from the listener, so Init must have succeeded before. All senders connect to
    // the same loopback address and differ only in their source address.
    zrl::net::Endpoint Target(const ZRLEventListener& listener) const
    {
        return {zrl::net::kLoopbackAddress, listener.GetPort()};
    }

    // Comes first, so the log directory is set before the other members exist and removed after
    // they are gone.
    TempLogDir logDir;
    // The fake AE holds a plain pointer to this log. Members are destroyed in reverse order, so
    // the log outlives the fixture's own reference to the AE.
    EventLog events;
    zrl::ComPtr<zrl::ComObject<FakeAE>> ae;
    zrl::ComPtr<zrl::ComObject<AEComponent>> component;
    zrl::ComPtr<zrl::ComObject<COPCRuntime>> engine;
};

TEST_F(EventListenerTest, SensorSwitchedOnSendsOneEventAndIsSwitchedOffAtStop)
{
    SensorSimulator sim(SimOptions());
    sim.Start();
    auto listener = MakeListener({{sim.Address(), u"Line 1"}});

    devtest::DevicePtr device;
    ASSERT_EQ(zrl::CreateObject(device), S_OK);
    devtest::DeviceSettings settings;
    settings.ip = sim.Address();
    // The port the sensor will be told to send its events to; the commands themselves travel over
    // another connection, opened below.
    settings.eventPort = listener->GetPort();
    settings.eventLoggingEnabled = -1;
    device->Set(settings);
    IZRLDevice* dev = static_cast<IZRLDevice*>(device.Get());
    zrl::ComPtr<zrl::ComObject<ZRLNetworkIO>> command;
    ASSERT_EQ(zrl::CreateObject(command), S_OK);
    ASSERT_EQ(command->Init(), S_OK);
    ASSERT_EQ(command->SetAddress(AnsiToWString(sim.Address()).c_str()), S_OK);
    ASSERT_EQ(command->SetPort(kZRLTextCommandPort), S_OK);
    ASSERT_EQ(command->OpenClient(), S_OK);
    zrl::ComPtr<zrl::ComObject<ZRLDeviceState>> state;
    ASSERT_EQ(zrl::CreateObject(state), S_OK);
    ASSERT_EQ(state->Init(dev), S_OK);
    zrl::ComPtr<zrl::ComObject<EventRuntime>> runtime;
    ASSERT_EQ(zrl::CreateObject(runtime), S_OK);
    runtime->state = static_cast<IZRLDeviceState*>(state.Get());

    listener->Start();
    // Puts the count at 1, below the default threshold of 3, so that the 0 checked below can come
    // only from the clearing.
    state->ReportTimeout(TRUE);
    EXPECT_EQ(ZRLEnableEventLogging(runtime.Get(), dev, command.Get()), S_OK);
    EXPECT_EQ(state->GetTimeoutCount(), 0); // a delivered "#FSS1" clears the count
    ASSERT_TRUE(sim.WaitForTextCommands(2, 5s));
    DWORD local = 0;
    // The sensor must send to the address this connection has at our end, which is known only once
    // it is connected.
    ASSERT_EQ(command->GetLocalAddress(&local), S_OK);
    const std::string address = std::to_string(zrl::net::FromNetworkOrder(local));
    // The order matters: the sensor learns where to send before it is switched on.
    EXPECT_EQ(Texts(sim), (std::vector<std::string>{
                              "#FSA " + address + " " + std::to_string(listener->GetPort()) + "\r", "#FSS1\r"}));
    EXPECT_TRUE(sim.EventSendingEnabled());

    ASSERT_EQ(sim.SendEvent(SensorSimulator::EventMessage("Twelve chars")), 0);
    listener->Trigger();
    ASSERT_TRUE(events.WaitFor(1));
    const RaisedEvent event = events.Events().at(0);
    EXPECT_EQ(event.source, u"ZRL Event Alarming");
    EXPECT_EQ(event.message, u"Twelve chars");
    // Written out as numbers, so a change of the constants shows up here.
    EXPECT_EQ(event.category, 0xEC000008u);
    EXPECT_EQ(event.severity, 500u);
    EXPECT_EQ(event.actor, u"Line 1");
    EXPECT_NE(event.time.dwHighDateTime, 0u);

    // Over 900 bytes: dropped; 900 bytes: raised.
    ASSERT_EQ(sim.SendEvent(SensorSimulator::EventMessageOfSize("too long", 901)), 0);
    // The message that fits goes out after the one that is too long, so the log reaches two
    // without the dropped one having to be waited for.
    ASSERT_EQ(sim.SendEvent(SensorSimulator::EventMessageOfSize("just fits", 900)), 0);
    listener->Trigger();
    ASSERT_TRUE(events.WaitFor(2));
    // Stopped before the events are counted, so no later pass can add a third one unnoticed.
    listener->Stop();
    const auto all = events.Events();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].message, u"just fits");

    // Forgets the two switch-on commands, so that the wait and the comparison below see only the
    // one that switches off.
    sim.ClearTextCommands();
    EXPECT_EQ(ZRLDisableEventLogging(dev, command.Get()), S_OK);
    ASSERT_TRUE(sim.WaitForTextCommands(1, 5s));
    EXPECT_EQ(Texts(sim), std::vector<std::string>{"#FSS0\r"});
    EXPECT_FALSE(sim.EventSendingEnabled());
    command->Close();
}

TEST_F(EventListenerTest, FailedSwitchOnKeepsEventLoggingEnabledForTheNextStart)
{
    devtest::DevicePtr device;
    ASSERT_EQ(zrl::CreateObject(device), S_OK);
    devtest::DeviceSettings settings;
    settings.ip = "127.0.0.1";
    settings.eventLoggingEnabled = -1;
    settings.readTimeout = 100;
    settings.writeTimeout = 100;
    device->Set(settings);
    IZRLDevice* dev = static_cast<IZRLDevice*>(device.Get());
    // A port nobody listens on refuses the connection.
    zrl::net::Socket probe;
    // The system picks a free port, which is closed again at once and so is known by number but
    // not served.
    ASSERT_EQ(probe.Listen({zrl::net::kLoopbackAddress, 0}), 0);
    const WORD port = probe.LocalEndpoint().port;
    probe.Close();
    zrl::ComPtr<zrl::ComObject<ZRLNetworkIO>> command;
    ASSERT_EQ(zrl::CreateObject(command), S_OK);
    ASSERT_EQ(command->Init(), S_OK);
    ASSERT_EQ(command->SetAddress(u"127.0.0.1"), S_OK);
    ASSERT_EQ(command->SetPort(port), S_OK);
    // Succeeds although nobody listens: the connection is made only when it is needed, so the
    // refusal appears in the commands below.
    ASSERT_EQ(command->OpenClient(), S_OK);
    zrl::ComPtr<zrl::ComObject<EventRuntime>> runtime;
    // Left without a device state, so the look-up of the state fails as well.
    ASSERT_EQ(zrl::CreateObject(runtime), S_OK);

    EXPECT_TRUE(FAILED(ZRLEnableEventLogging(runtime.Get(), dev, command.Get())));
    EXPECT_TRUE(FAILED(ZRLDisableEventLogging(dev, command.Get())));
    // Neither failed command has written 0 to the setting, so the wish to have events outlives
    // this run.
    EXPECT_EQ(device->Get().eventLoggingEnabled, -1);
}

TEST_F(EventListenerTest, AddressCommandThatFailsIsNotCountedAsATimeout)
{
    devtest::DevicePtr device;
    ASSERT_EQ(zrl::CreateObject(device), S_OK);
    devtest::DeviceSettings settings;
    settings.eventLoggingEnabled = -1;
    settings.readTimeout = 100;
    settings.writeTimeout = 100;
    // With a threshold of 1 a single counted time-out would suspend the device for 60 s, and the
    // two checks at the end would fail.
    settings.timeoutsToSuspend = 1;
    settings.suspendPeriod = 60000;
    device->Set(settings);
    IZRLDevice* dev = static_cast<IZRLDevice*>(device.Get());
    zrl::ComPtr<zrl::ComObject<ZRLDeviceState>> state;
    ASSERT_EQ(zrl::CreateObject(state), S_OK);
    ASSERT_EQ(state->Init(dev), S_OK);
    zrl::ComPtr<zrl::ComObject<EventRuntime>> runtime;
    ASSERT_EQ(zrl::CreateObject(runtime), S_OK);
    runtime->state = static_cast<IZRLDeviceState*>(state.Get());

    // The command port takes the connection and then goes away for good, so "#FSA" cannot go out.
    zrl::net::Socket port;
    ASSERT_EQ(port.Listen({zrl::net::kLoopbackAddress, 0}), 0);
    zrl::ComPtr<zrl::ComObject<ZRLNetworkIO>> command;
    ASSERT_EQ(zrl::CreateObject(command), S_OK);
    ASSERT_EQ(command->Init(), S_OK);
    ASSERT_EQ(command->SetAddress(u"127.0.0.1"), S_OK);
    ASSERT_EQ(command->SetPort(port.LocalEndpoint().port), S_OK);
    ASSERT_EQ(command->OpenClient(), S_OK);
    // Connects now instead of with the first command, so that there is a connection to lose.
    ASSERT_EQ(command->Connect(), S_OK);
    zrl::net::Socket accepted;
    ASSERT_EQ(port.Accept(accepted, nullptr, 2s), 0);
    // Closing the accepted socket breaks the present connection; closing the port as well makes a
    // second attempt fail.
    accepted.Close();
    port.Close();

    EXPECT_TRUE(FAILED(ZRLEnableEventLogging(runtime.Get(), dev, command.Get())));
    EXPECT_EQ(state->GetTimeoutCount(), 0);
    EXPECT_EQ(state->IsAvailable(), 1);
    command->Close();
}

TEST_F(EventListenerTest, MessagesAreTakenApartWithinTheirBytes)
{
    struct Case
    {
        std::string message;
        std::optional<std::u16string> text;
    };
    // A message must begin with exactly "MESSAGE: Event", in that case. Its text runs from behind
    // the first "PARAM: " to the next line feed, or to the end if there is none, and is read as
    // UTF-8. An empty text is still an event; no value means that there is none. In the case with
    // two markers the line feed after "a" ends the text before the second is reached.
    const Case cases[] = {
        {SensorSimulator::EventMessage("Twelve chars"), u"Twelve chars"},
        {"MESSAGE: Event PARAM: \nrest", u""},
        {"MESSAGE: Event\r\nPARAM: no line feed", u"no line feed"},
        {"message: event PARAM: x\n", std::nullopt},
        {"MESSAGE: Event without marker\n", std::nullopt},
        {"MESSAGE: Even", std::nullopt},
        {"MESSAGE: Event PARAM: a\nPARAM: b\n", u"a"},
        {SensorSimulator::EventMessageOfSize("x", 901), std::nullopt},
        {SensorSimulator::EventMessageOfSize("x", 900), u"x"},
        {"MESSAGE: Event PARAM: gr\xC3\xBC\xC3\x9F\n", u"gr\u00FC\u00DF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZRLEventListener::ExtractEventText(Bytes(c.message)), c.text) << c.message;

    // The event text holds at most 255 characters.
    const auto longText =
        ZRLEventListener::ExtractEventText(Bytes(SensorSimulator::EventMessage(std::string(400, 'a'))));
    // The size can be read only if there is a value, so the test stops here without one.
    ASSERT_TRUE(longText.has_value());
    EXPECT_EQ(longText->size(), kZRLEventMaxText);
}

TEST_F(EventListenerTest, ActorIsTheSendingDeviceAndStrangersAreClosed)
{
    SensorSimulator first(SimOptions());
    first.Start();
    SensorSimulator second(SimOptions());
    second.Start();
    SensorSimulator stranger(SimOptions());
    stranger.Start();
    auto listener = MakeListener({{first.Address(), u"First"}, {second.Address(), u"Second"}});
    // An address that is too long or no address at all is refused, not cut down to something that
    // would fit.
    EXPECT_EQ(listener->AddDevice(u"127.0.0.1234567", u"x"), E_INVALIDARG);
    EXPECT_EQ(listener->AddDevice(u"not an address", u"x"), E_INVALIDARG);

    ASSERT_EQ(second.SendEvent(Target(*listener), SensorSimulator::EventMessage("from second")), 0);
    ASSERT_EQ(first.SendEvent(Target(*listener), SensorSimulator::EventMessage("from first")), 0);
    // Comes from an address that was not added to the listener. Connecting and sending work before
    // any Step(), because the system completes the connection and buffers the bytes.
    zrl::net::Socket intruder = ConnectFrom(stranger.AddressNumber(), Target(*listener));
    ASSERT_EQ(intruder.Send(SensorSimulator::EventMessage("intruder"), 2s).error, 0);
    // One pass takes in all three waiting connections, reads them and closes the stranger.
    listener->Step();
    EXPECT_TRUE(IsClosedByPeer(intruder));
    const auto raised = events.Events();
    // Two, not three: the intruder's message was well formed and still raised nothing.
    ASSERT_EQ(raised.size(), 2u);
    // Sorted by actor, because the order in which separate connections are served is not part of
    // the check.
    std::map<std::u16string, std::u16string> byActor;
    for (const auto& e : raised)
        byActor[e.actor] = e.message;
    EXPECT_EQ(byActor[u"First"], u"from first");
    EXPECT_EQ(byActor[u"Second"], u"from second");
    EXPECT_EQ(listener->GetClientCount(), 0u); // both senders closed after sending
}

TEST_F(EventListenerTest, FullTableMakesRoomAndSilentClientsAreClosed)
{
    SensorSimulator sim(SimOptions());
    sim.Start();
    COPCManualClock clock;
    auto listener = MakeListener({{sim.Address(), u"Dev"}}, 500);
    // Set before the first client connects, so that all its times come from the manual clock.
    listener->SetClock(clock);
    std::vector<zrl::net::Socket> idle;
    for (DWORD i = 0; i < kZRLEventMaxClients; ++i)
        idle.push_back(ConnectFrom(sim.AddressNumber(), Target(*listener)));
    // Takes in all idle clients at time 0. The clock then moves by 1 ms, so that the newcomer
    // below is younger than every one of them.
    listener->Step();
    clock.Advance(1ms);
    EXPECT_EQ(listener->GetClientCount(), kZRLEventMaxClients);
    // A newcomer to the full table is taken; the client silent longest makes room.
    SensorSimulator::EventConnection sensor;
    ASSERT_EQ(sim.OpenEventConnection(Target(*listener), sensor), 0);
    ASSERT_EQ(sensor.Send(SensorSimulator::EventMessage("made room"), 2s), 0);
    listener->Step();
    ASSERT_EQ(events.Events().size(), 1u);
    EXPECT_EQ(events.Events()[0].message, u"made room");
    EXPECT_EQ(listener->GetClientCount(), kZRLEventMaxClients);
    // All idle clients have been silent equally long; the one that connected first had to go.
    EXPECT_TRUE(IsClosedByPeer(idle.front()));

    // Silent since connecting for longer than the read time-out: closed. The sensor that spoke
    // stays connected and may send again, until its 22nd silent pass.
    clock.Advance(501ms);
    // The clock is at 502 ms. The idle clients have been silent since 0, which is over the 500 ms
    // limit. The sensor last spoke at 1 ms, also over it, but having sent a message it is judged
    // by silent passes instead.
    listener->Step();
    EXPECT_EQ(listener->GetClientCount(), 1u);
    EXPECT_TRUE(IsClosedByPeer(idle.back()));
    ASSERT_EQ(sensor.Send(SensorSimulator::EventMessage("again"), 2s), 0);
    // Reading this message starts the sensor's count of silent passes again; the pass above, in
    // which it said nothing, no longer counts.
    listener->Step();
    ASSERT_EQ(events.Events().size(), 2u);
    // As many silent passes as the limit allows leave the sensor connected; the one after the loop
    // closes it.
    for (DWORD pass = 1; pass <= kZRLEventIdleLimit; ++pass)
        listener->Step();
    EXPECT_EQ(listener->GetClientCount(), 1u);
    listener->Step();
    EXPECT_EQ(listener->GetClientCount(), 0u);
}

// Silent connections and a peer that sends a byte now and then: before, each was read in turn,
// waiting out the read time-out, and held every other sensor and the stop back.
TEST_F(EventListenerTest, SilentAndSlowPeersHoldNoOneUp)
{
    SensorSimulator sim(SimOptions());
    sim.Start();
    // A read time-out of 60 s is far beyond the 5 s that WaitFor allows, so waiting out even one
    // silent client would fail the test.
    auto listener = MakeListener({{sim.Address(), u"Dev"}}, 60000);
    std::vector<zrl::net::Socket> silent;
    for (int i = 0; i < 20; ++i)
        silent.push_back(ConnectFrom(sim.AddressNumber(), Target(*listener)));
    zrl::net::Socket slow = ConnectFrom(sim.AddressNumber(), Target(*listener));
    // Stops in the middle of the fixed beginning, so the listener has to keep the part until more
    // arrives. This and the silent connections are made before the thread starts and are ahead of
    // the sender that is on time.
    ASSERT_EQ(slow.Send(std::string_view("MESSAGE: Ev"), 2s).error, 0);
    listener->Start();
    ASSERT_EQ(sim.SendEvent(Target(*listener), SensorSimulator::EventMessage("on time")), 0);
    ASSERT_EQ(slow.Send(std::string_view("ent PARAM: slow"), 2s).error, 0);
    listener->Trigger();
    ASSERT_TRUE(events.WaitFor(1));
    // The slow peer has by now sent everything but its line feed, so its message is not complete
    // and does not come first.
    EXPECT_EQ(events.Events()[0].message, u"on time");
    // The slow peer's message ends with its line feed, whenever that comes.
    ASSERT_EQ(slow.Send(std::string_view("\n"), 2s).error, 0);
    listener->Trigger();
    ASSERT_TRUE(events.WaitFor(2));
    EXPECT_EQ(events.Events()[1].message, u"slow");
    listener->Stop();
}

TEST_F(EventListenerTest, MessagesAreFramedWithinOneConnection)
{
    SensorSimulator sim(SimOptions());
    sim.Start();
    COPCManualClock clock;
    auto listener = MakeListener({{sim.Address(), u"Dev"}}, 500);
    listener->SetClock(clock);
    SensorSimulator::EventConnection sensor;
    ASSERT_EQ(sim.OpenEventConnection(Target(*listener), sensor), 0);
    // Collects the messages so far in the order they were raised, over the whole test.
    auto raised = [&] {
        std::vector<std::u16string> texts;
        for (const auto& e : events.Events())
            texts.push_back(e.message);
        return texts;
    };
    // Two messages in one send: both.
    ASSERT_EQ(sensor.Send(SensorSimulator::EventMessage("one") + SensorSimulator::EventMessage("two", "\r\n"), 2s), 0);
    // The second message ended in "\r\n", and the carriage return is not part of its text.
    listener->Step();
    EXPECT_EQ(raised(), (std::vector<std::u16string>{u"one", u"two"}));
    // 64 KiB of junk, with and without a line feed, then well-formed messages: reading picks up
    // again after a line feed, never at a message start inside a line, so a message run on to
    // junk and one that begins with a blank are junk too. A junk line and a message without a
    // marker raise nothing.
    ASSERT_EQ(sensor.Send(std::string(64 * 1024, 'j') + "\n" + SensorSimulator::EventMessage("after junk"), 2s), 0);
    // The run of "k" has no line feed of its own, so the message behind it belongs to the same
    // line and is lost with it.
    ASSERT_EQ(sensor.Send(std::string(64 * 1024, 'k') + SensorSimulator::EventMessage("after run-on"), 2s), 0);
    ASSERT_EQ(sensor.Send(std::string_view(" MESSAGE: Event\r\nPARAM: x2\n"), 2s), 0);
    // Each part ends with a line feed, so each of them is judged alone: a noise line, a message
    // without marker and one of 901 bytes are dropped, and the last one still gets through.
    ASSERT_EQ(sensor.Send("noise\nMESSAGE: Event no marker\n" + SensorSimulator::EventMessageOfSize("big", 901) +
                              SensorSimulator::EventMessage("last"),
                          2s),
              0);
    listener->Step();
    EXPECT_EQ(raised(), (std::vector<std::u16string>{u"one", u"two", u"after junk", u"last"}));
    // A message split over two sends is one; one without its line feed is taken once its
    // sender pauses for the read time-out.
    ASSERT_EQ(sensor.Send(std::string_view("MESSAGE: Event PA"), 2s), 0);
    // The first pass finds an unfinished message and keeps it. The cut lies inside the marker, so
    // the parts must be joined before the marker is looked for.
    listener->Step();
    ASSERT_EQ(sensor.Send(std::string_view("RAM: joined\nMESSAGE: Event PARAM: open"), 2s), 0);
    listener->Step();
    // "joined" is the fifth. "open" has arrived too, but has no line feed and no pause behind it
    // yet.
    EXPECT_EQ(raised().size(), 5u);
    // 501 ms of silence exceed the read time-out of 500, which ends the open message. The
    // connection stays, as its sender has already delivered messages.
    clock.Advance(501ms);
    listener->Step();
    EXPECT_EQ(raised(), (std::vector<std::u16string>{u"one", u"two", u"after junk", u"last", u"joined", u"open"}));
    EXPECT_EQ(listener->GetClientCount(), 1u);
}

TEST_F(EventListenerTest, PortInUseIsAFailure)
{
    zrl::net::Socket taken;
    // Holds the port on all addresses for the whole test, so the listener cannot get it.
    ASSERT_EQ(taken.Listen({zrl::net::kAnyAddress, 0}), 0);
    ZRLEventListener listener(60000);
    EXPECT_TRUE(FAILED(listener.Init(taken.LocalEndpoint().port, 10, Engine())));
    listener.Step(); // nothing to serve, nothing breaks
    EXPECT_EQ(listener.GetClientCount(), 0u);
}

TEST_F(EventListenerTest, EventSocketFormServesTheRuntimesListener)
{
    SensorSimulator sim(SimOptions());
    sim.Start();
    zrl::ComPtr<zrl::ComObject<ZRLNetworkIO>> socket;
    ASSERT_EQ(zrl::CreateObject(socket), S_OK);
    ASSERT_EQ(socket->Init(), S_OK);
    zrl::net::Socket probe; // a free port
    ASSERT_EQ(probe.Listen({zrl::net::kAnyAddress, 0}), 0);
    // The number is read before the probe is closed, which frees the port for the socket under
    // test.
    const WORD port = probe.LocalEndpoint().port;
    probe.Close();
    ASSERT_EQ(socket->SetPort(port), S_OK);
    ASSERT_EQ(socket->SetReadTimeout(50), S_OK);
    ASSERT_EQ(socket->OpenListener(), S_OK);
    ZRLEventListener listener(60000);
    // This form takes a socket that is already listening and one name for the actor. No device is
    // added, and the sender's events carry that name.
    ASSERT_EQ(listener.Init(socket.Get(), Engine(), u"Device A"), S_OK);
    ASSERT_EQ(sim.SendEvent({zrl::net::kLoopbackAddress, port}, SensorSimulator::EventMessageOfSize("big", 901)), 0);
    ASSERT_EQ(sim.SendEvent({zrl::net::kLoopbackAddress, port}, SensorSimulator::EventMessage("small")), 0);
    // Two passes, so the check does not depend on both connections being served in the first.
    listener.Step();
    listener.Step();
    const auto raised = events.Events();
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].message, u"small");
    EXPECT_EQ(raised[0].actor, u"Device A");
    socket->Close();
}

} // namespace

namespace {

// Senders on two devices while the listener's thread runs and devices are added.
TEST_F(EventListenerTest, StressSendersWhileTheThreadRuns)
{
    constexpr int kEach = 20;
    SensorSimulator first(SimOptions());
    first.Start();
    SensorSimulator second(SimOptions());
    second.Start();
    // This test never calls Trigger(): the thread has to find the senders by its own timing while
    // they are at work.
    auto listener = std::make_unique<ZRLEventListener>(5);
    ASSERT_EQ(listener->Init(0, 20, Engine()), S_OK);
    ASSERT_EQ(listener->AddDevice(AnsiToWString(first.Address()).c_str(), u"First"), S_OK);
    listener->Start();
    // Added while the thread is running, but before the second simulator sends anything; its first
    // connection would otherwise be that of a stranger.
    ASSERT_EQ(listener->AddDevice(AnsiToWString(second.Address()).c_str(), u"Second"), S_OK);
    auto send = [&](SensorSimulator& sim, const std::string& prefix) {
        for (int i = 0; i < kEach; ++i) {
            EXPECT_EQ(sim.SendEvent(Target(*listener), SensorSimulator::EventMessage(prefix + std::to_string(i))), 0);
            // The result does not matter; the call reads the client table from the sending threads
            // while the listener's thread changes it.
            listener->GetClientCount();
        }
    };
    std::thread a([&] { send(first, "a"); });
    std::thread b([&] { send(second, "b"); });
    // Both senders use locals of this test by reference and must be finished before it goes on.
    a.join();
    b.join();
    // 2 * 20 = 40 events. The senders being finished does not mean that the listener has read
    // everything, hence the wait.
    ASSERT_TRUE(events.WaitFor(2 * kEach));
    listener->Stop();
    int fromFirst = 0;
    // 20 of 40 from the first device leave 20 for the second, so no event was lost, doubled or
    // given to the wrong actor.
    for (const auto& e : events.Events())
        fromFirst += e.actor == u"First" ? 1 : 0;
    EXPECT_EQ(fromFirst, kEach);
    EXPECT_EQ(events.Events().size(), 2u * kEach);
}

} // namespace
