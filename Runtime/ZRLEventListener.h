// Receives the sensors' event messages on one event port and raises each as an OPC AE tracking
// event (category "Operator Process Change", source "ZRL Event Alarming") through the runtime
// engine. One listener per distinct event port; a pass about every second.
//
// Only the devices configured on the port may connect: a connection from any other address is
// closed at once, and each event names as actor the device that sent it. At most 100 clients
// are kept; further connections are closed. A message is what a client sent in one pass; more
// than 900 bytes are dropped whole (a read stops at 901).
#pragma once

#include "Runtime/ZRLNetworkIO.h"
#include "Runtime/ZRLWorkerThread.h"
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
    explicit ZRLEventListener(DWORD periodMs = 1000, DWORD stackSize = 1024,
                              int priority = THREAD_PRIORITY_NORMAL, bool pumpMessages = true,
                              HANDLE stopEvent = nullptr);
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
        DWORD idle = 0;
    };

    void AcceptPending();
    void StepEventSocket();
    std::optional<std::u16string> DeviceName(std::uint32_t address) const;

    zrl::net::Socket m_listener;
    WORD m_port = 0;
    DWORD m_readTimeoutMs = 0;
    zrl::ComPtr<IUnknown> m_runtime;
    zrl::ComPtr<IZRLNetworkIO> m_eventSocket; // set by the socket form of Init
    std::u16string m_deviceName;               // actor of the socket form
    mutable CRITICAL_SECTION m_devicesMutex; // guards m_devices only
    std::map<std::uint32_t, std::u16string> m_devices;
    std::vector<Client> m_clients; // worker thread only once started
    std::atomic<DWORD> m_clientCount{0};
};
