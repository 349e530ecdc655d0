// Receives the sensors' event messages on one event port and raises each as an OPC AE tracking
// event (category "Operator Process Change", source "ZRL Event Alarming") through the runtime
// engine. One listener per distinct event port; a pass about every second.
//
// Only the devices configured on the port may connect: a connection from any other address is
// closed at once, and each event names as actor the device that sent it. A pass never waits on a
// client: it reads only the connections that have something to read, into a buffer per client,
// so one slow or silent peer cannot hold up the others or the listener's stop.
//
// A message runs from "MESSAGE: Event" to the line feed that ends its "PARAM: " line, so several
// messages in one send are each raised. A message that has not ended when its client closes, or
// stays silent for the read time-out, is taken as it stands. More than 900 bytes without an end
// are dropped up to the next line feed (traced with their count), where reading picks up again;
// a line that cannot start a message is dropped through its line feed.
//
// At most 100 clients are kept; a newcomer to a full table replaces the client that has been
// silent longest. A client that has sent nothing within the read time-out of connecting is
// closed; one that has spoken is closed after more than 21 silent passes.
#pragma once

#include "Runtime/ZRLNetworkIO.h"
#include "Runtime/ZRLWorkerThread.h"
#include "RuntimeLIB/framework/OPCClock.h"
#include "platform/base/critical_section.h"
#include "platform/com/comptr.h"
#include "platform/com/interfaces.h"
#include "platform/net/socket.h"

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

inline constexpr DWORD kZRLEventMaxClients = 100;
inline constexpr DWORD kZRLEventMaxMessage = 900;
inline constexpr DWORD kZRLEventMaxText = 255;
// A client silent in this many passes in a row is closed in the next one.
inline constexpr DWORD kZRLEventIdleLimit = 21;
inline constexpr DWORD kZRLEventCategory = 0xEC000008; // "Operator Process Change"
inline constexpr DWORD kZRLEventSeverity = 500;
inline constexpr const char16_t* kZRLEventSource = u"ZRL Event Alarming";

class ZRLEventListener : public ZRLWorkerThread
{
public:
    // The device runtime makes it with period 1000 ms, stack 1024, normal priority, pumping on.
    explicit ZRLEventListener(DWORD periodMs = 1000, DWORD stackSize = 1024, int priority = THREAD_PRIORITY_NORMAL,
                              bool pumpMessages = true, HANDLE stopEvent = nullptr);
    ~ZRLEventListener() override;

    // Listens on the port on every local address (port 0: a free port, see GetPort) and keeps
    // the runtime, through which events are raised (queried for IOPCRuntime). readTimeoutMs
    // bounds each read from a client. A port that cannot be bound is traced and returned.
    // Call once, before Start.
    HRESULT Init(WORD port, DWORD readTimeoutMs, IUnknown* runtime);
    // Serves an event socket that the runtime opened (ZRLNetworkIO listener): every connection
    // is taken, and every event names deviceName as actor. Prefer the port form above with
    // AddDevice, which checks the senders' addresses.
    HRESULT Init(IZRLNetworkIO* eventSocket, IUnknown* runtime, LPCWSTR deviceName);
    // A device configured on this port: connections from its address are taken, and their events
    // carry its name. E_INVALIDARG for an address that is not a dotted IPv4 address. May be called
    // while the thread runs; a second device with the same address does not change the first.
    HRESULT AddDevice(LPCWSTR ipAddress, LPCWSTR deviceName);
    // The clock of the read time-out (the system clock unless set). Call before Start.
    void SetClock(COPCClock& clock) noexcept { m_clock = &clock; }

    WORD GetPort() const noexcept { return m_port; }
    DWORD GetClientCount() const noexcept;

    // One pass: accept what waits, read every client, handle what came.
    void Step() override;
    // Raises the event of one message (actor: the sending device's name). S_FALSE when the
    // message was dropped.
    HRESULT HandleMessage(std::span<const BYTE> message, const std::u16string& actor);

    // The event text of a message, or nullopt when it is to be dropped: over 900 bytes, not
    // starting with "MESSAGE: Event", or without "PARAM: ". The text runs to the first line feed
    // after the marker (to the message's end without one), at most 255 characters.
    static std::optional<std::u16string> ExtractEventText(std::span<const BYTE> message);

private:
    struct Client
    {
        zrl::net::Socket socket;
        std::uint32_t peer = 0;
        DWORD idle = 0;                 // passes in a row without a byte
        COPCClock::SteadyTime lastData; // the last byte, or the connection
        bool spoke = false;             // has sent a byte since it connected
        bool skipping = false;          // dropping an over-long message up to a line feed
        std::size_t dropped = 0;        // bytes dropped by the current skip
        std::vector<BYTE> pending;      // the start of a message not yet ended
    };

    void AcceptPending(COPCClock::SteadyTime now);
    // Reads what the client has without waiting, adding the count to received; false when it
    // closed or failed.
    bool ReadAvailable(Client& client, size_t& received);
    // Raises the ended messages at the start of the client's buffer and keeps the rest.
    void TakeMessages(Client& client);
    void StepEventSocket();
    std::optional<std::u16string> DeviceName(std::uint32_t address) const;

    zrl::net::Socket m_listener;
    WORD m_port = 0;
    DWORD m_readTimeoutMs = 0;
    COPCClock* m_clock = &GetSystemClock();
    zrl::ComPtr<IUnknown> m_runtime;
    zrl::ComPtr<IZRLNetworkIO> m_eventSocket; // set by the socket form of Init
    std::u16string m_deviceName;              // actor of the socket form
    mutable CRITICAL_SECTION m_devicesMutex;
    std::map<std::uint32_t, std::u16string> m_devices ZRL_GUARDED_BY(m_devicesMutex);
    std::vector<Client> m_clients; // worker thread only once started
    std::atomic<DWORD> m_clientCount{0};
};
