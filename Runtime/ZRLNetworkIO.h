// The TCP endpoint of one sensor connection: a client connection to a device's Modbus or
// text-command port, or a listener on which a device delivers its event messages. Every wait is
// bounded by the read or write time-out; the last socket error tells a time-out (1121) from a
// Windows Sockets error.
#pragma once

#include "platform/base/critical_section.h"
#include "platform/com/object.h"
#include "platform/com/types.h"
#include "platform/net/socket.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <string>

// {4f300d0b-6f53-48cd-adf0-c4dce100f365}
struct IZRLNetworkIO : IUnknown
{
    static constexpr IID kIID{0x4f300d0b, 0x6f53, 0x48cd, {0xad, 0xf0, 0xc4, 0xdc, 0xe1, 0x00, 0xf3, 0x65}};

    virtual HRESULT OpenClient() = 0;
    virtual HRESULT OpenListener() = 0;
    virtual HRESULT SetPort(WORD port) = 0;
    virtual HRESULT SetAddress(LPCWSTR address) = 0;
    virtual HRESULT SetWriteTimeout(DWORD milliseconds) = 0;
    virtual HRESULT SetReadTimeout(DWORD milliseconds) = 0;
    // S_OK (0) when connected or already connected, S_FALSE (1) when the attempt failed.
    virtual HRESULT Connect() = 0;
    virtual HRESULT Close() = 0;
    virtual HRESULT Send(DWORD length, const BYTE* buffer, DWORD* sent) = 0;
    virtual HRESULT Receive(BYTE* buffer, DWORD length, DWORD* received) = 0;
    virtual HRESULT ReceiveBlock(BYTE* buffer, DWORD length, DWORD* received) = 0;
    virtual HRESULT ReceiveFromClient(DWORD index, BYTE* buffer, DWORD length, DWORD* received) = 0;
    virtual HRESULT GetLastError(DWORD* error) = 0;
    virtual HRESULT LockExclusive() = 0;
    virtual HRESULT UnlockExclusive() = 0;
    virtual HRESULT ClearConnected() = 0;
    virtual HRESULT GetLocalAddress(DWORD* address) = 0;
    virtual HRESULT GetLocalAddressText(char** text) = 0;
    virtual HRESULT Accept() = 0;
    virtual HRESULT GetClientCount(DWORD* count) = 0;
    virtual HRESULT CloseClient(DWORD index) = 0;
    virtual HRESULT IsConnected(BYTE* connected) = 0;

    // Receives exactly `length` bytes unless the read time-out (for the whole reception) ends,
    // the peer closes or an error occurs; S_OK only when all arrived. A time-out or failure
    // marks the connection as lost, so no late byte is taken as part of the next reply.
    virtual HRESULT ReceiveAll(BYTE* buffer, DWORD length, DWORD* received) = 0;
    // The next Modbus/TCP transaction identifier of this connection (never the same twice in a row).
    virtual WORD NextTransactionId() = 0;

protected:
    ~IZRLNetworkIO() = default;
};

// The listener's table of accepted clients.
inline constexpr DWORD kZRLMaxClients = 100;
// Clients that deliver nothing for this many CloseClient calls in a row are closed by the next.
inline constexpr DWORD kZRLClientIdleLimit = 21;

class ZRLNetworkIO : public zrl::ComObjectRoot, public IZRLNetworkIO
{
public:
    ZRL_BEGIN_INTERFACE_MAP(ZRLNetworkIO)
    ZRL_INTERFACE_ENTRY(IZRLNetworkIO)
    ZRL_END_INTERFACE_MAP()

    using TraceSink = std::function<void(WORD level, const std::u16string& text)>;

    ZRLNetworkIO();
    ~ZRLNetworkIO() override;

    // Time-outs 0, not connected, no clients.
    HRESULT Init();
    // Where failures worth an operator's attention are traced (e.g. a listener that cannot bind).
    void SetTraceSink(TraceSink sink);
    // A client binds to this local address before it connects ("" or 0: any).
    void SetLocalBindAddress(std::uint32_t address) noexcept { m_bindAddress = address; }

    HRESULT OpenClient() override;
    // Fails (and traces) when the port cannot be bound or listened on.
    HRESULT OpenListener() override;
    HRESULT SetPort(WORD port) override;
    // E_INVALIDARG for a null, over-long (more than 15 characters) or not dotted-quad address.
    HRESULT SetAddress(LPCWSTR address) override;
    HRESULT SetWriteTimeout(DWORD milliseconds) override;
    HRESULT SetReadTimeout(DWORD milliseconds) override;
    HRESULT Connect() override;
    HRESULT Close() override;
    HRESULT Send(DWORD length, const BYTE* buffer, DWORD* sent) override;
    HRESULT Receive(BYTE* buffer, DWORD length, DWORD* received) override;
    HRESULT ReceiveBlock(BYTE* buffer, DWORD length, DWORD* received) override;
    HRESULT ReceiveFromClient(DWORD index, BYTE* buffer, DWORD length, DWORD* received) override;
    HRESULT GetLastError(DWORD* error) override;
    HRESULT LockExclusive() override;
    HRESULT UnlockExclusive() override;
    HRESULT ClearConnected() override;
    HRESULT GetLocalAddress(DWORD* address) override;
    HRESULT GetLocalAddressText(char** text) override;
    HRESULT Accept() override;
    HRESULT GetClientCount(DWORD* count) override;
    HRESULT CloseClient(DWORD index) override;
    HRESULT IsConnected(BYTE* connected) override;
    HRESULT ReceiveAll(BYTE* buffer, DWORD length, DWORD* received) override;
    WORD NextTransactionId() override;

    // The address text and port as stored (tests, traces).
    std::string GetAddressText() const { return m_address.data(); }
    WORD GetPort() const noexcept { return m_port; }
    // The bound local port (a listener opened on port 0 gets a free one).
    WORD GetLocalPort() const noexcept { return m_socket.LocalEndpoint().port; }

private:
    struct Client
    {
        zrl::net::Socket socket;
        zrl::net::Endpoint peer;
        DWORD idle = 0;
    };

    HRESULT OpenSocket(bool listener);
    // One receive (exact: until the count is complete); keepOnTimeout leaves the connection up
    // when only the wait ended.
    HRESULT ReceiveOnce(BYTE* buffer, DWORD length, DWORD* received, bool keepOnTimeout, bool exact);
    HRESULT FinishConnect();
    void Trace(WORD level, const std::u16string& text);

    std::array<char, 16> m_address{};
    WORD m_port = 0;
    DWORD m_readTimeout = 0;
    DWORD m_writeTimeout = 0;
    zrl::net::Socket m_socket;
    std::array<Client, kZRLMaxClients> m_clients;
    DWORD m_clientCount = 0;
    std::atomic<DWORD> m_lastError{0};
    std::atomic<bool> m_connected{false};
    bool m_connectPending = false;
    std::uint32_t m_bindAddress = 0;
    WORD m_transactionId = 0;
    CRITICAL_SECTION m_exclusiveMutex;
    std::condition_variable_any m_exclusiveFree;
    bool m_exclusiveHeld ZRL_GUARDED_BY(m_exclusiveMutex) = false;
    TraceSink m_trace;
};
