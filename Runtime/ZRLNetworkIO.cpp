/*
 * Wraps one TCP socket, used either as a client connection or as a listener with a table of
 * accepted clients, and turns its results into HRESULTs plus a stored last error. On the client
 * side Connect only starts the connection, Send waits for it to complete, and the three receive
 * methods share ReceiveOnce. A failed send lowers m_connected, as do most failed receives, and
 * that flag decides whether the next Connect opens a fresh socket. On the listener side Accept
 * fills the table, ReceiveFromClient reads by index and CloseClient counts idle passes before it
 * removes an entry. The exclusive lock is a flag for callers to hold around a whole exchange; the
 * transfer methods do not check it.
 */
#include "Runtime/ZRLNetworkIO.h"

#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/base/critical_section.h"
#include "platform/com/alloc.h"
#include "platform/net/address.h"
#include "platform/net/errors.h"
#include "platform/registry/winerror.h"

#include <chrono>
#include <cstring>
#include <span>

namespace {

using Milliseconds = std::chrono::milliseconds;

Milliseconds ToDuration(DWORD ms)
{
    return Milliseconds(ms);
}

// The last error of a wait or transfer that ended with the Winsock number `error`.
DWORD LastErrorOf(int error) noexcept
{
    // Code that reads GetLastError must compare a time-out with ERROR_SEM_TIMEOUT, not
    // WSAETIMEDOUT; other numbers pass through unchanged.
    return error == WSAETIMEDOUT ? static_cast<DWORD>(ERROR_SEM_TIMEOUT) : static_cast<DWORD>(error);
}

} // namespace

ZRLNetworkIO::ZRLNetworkIO() = default;

ZRLNetworkIO::~ZRLNetworkIO()
{
    Close();
}

HRESULT ZRLNetworkIO::Init()
{
    m_readTimeout = 0;
    m_writeTimeout = 0;
    m_connected = false;
    m_lastError = 0;
    m_clientCount = 0;
    return S_OK;
}

void ZRLNetworkIO::SetTraceSink(TraceSink sink)
{
    m_trace = std::move(sink);
}

void ZRLNetworkIO::Trace(WORD level, const std::u16string& text)
{
    if (m_trace)
        m_trace(level, text);
}

// Both roles use m_socket, so one object is a client or a listener at a time. A listener failure
// comes back as an HRESULT, a client failure only through m_lastError.
HRESULT ZRLNetworkIO::OpenSocket(bool listener)
{
    m_connectPending = false;
    if (listener) {
        const int error = m_socket.Listen(zrl::net::Endpoint{zrl::net::kAnyAddress, m_port});
        if (error != 0) {
            m_socket.Close();
            m_lastError = static_cast<DWORD>(error);
            Trace(200, u"ZRLNetworkIO::OpenListener - cannot listen on port " + AnsiToWString(std::to_string(m_port)) +
                           u": " + AnsiToWString(zrl::net::ErrorText(error)));
            return HRESULT_FROM_WIN32(static_cast<std::uint32_t>(error));
        }
        return S_OK;
    }
    int error = m_socket.Open();
    // Port 0 leaves the choice of local port to the system; a bind address of 0 skips the bind
    // altogether.
    if (error == 0 && m_bindAddress != 0)
        error = m_socket.Bind(zrl::net::Endpoint{m_bindAddress, 0});
    if (error != 0) {
        // The following transfers fail and report it.
        m_lastError = static_cast<DWORD>(error);
        return S_OK;
    }
    return S_OK;
}

HRESULT ZRLNetworkIO::OpenClient()
{
    return OpenSocket(false);
}

HRESULT ZRLNetworkIO::OpenListener()
{
    return OpenSocket(true);
}

HRESULT ZRLNetworkIO::SetPort(WORD port)
{
    m_port = port;
    return S_OK;
}

HRESULT ZRLNetworkIO::SetAddress(LPCWSTR address)
{
    if (address == nullptr)
        return E_INVALIDARG;
    // Twelve digits and three dots make 15 characters, so the longest dotted address just fits and
    // the zeroed array supplies the terminator.
    std::array<char, 16> text{};
    std::size_t length = 0;
    for (const WCHAR* p = address; *p != 0; ++p) {
        // The field holds 15 characters and a terminator; a longer text would run past it.
        if (length >= text.size() - 1 || *p > 0x7F)
            return E_INVALIDARG;
        text[length++] = static_cast<char>(*p);
    }
    // The text is parsed before it is stored, so a rejected address leaves the previous one in
    // force.
    if (!zrl::net::ParseIpv4(std::string_view(text.data(), length)))
        return E_INVALIDARG;
    m_address = text;
    return S_OK;
}

HRESULT ZRLNetworkIO::SetWriteTimeout(DWORD milliseconds)
{
    m_writeTimeout = milliseconds;
    return S_OK;
}

HRESULT ZRLNetworkIO::SetReadTimeout(DWORD milliseconds)
{
    m_readTimeout = milliseconds;
    return S_OK;
}

// Failures come back as S_FALSE, which FAILED() does not catch; callers have to compare with S_OK.
// A new address or port takes effect only once m_connected is false, because a connected object
// returns at once.
HRESULT ZRLNetworkIO::Connect()
{
    if (m_connected)
        return S_OK;
    Close();
    OpenClient();
    const auto address = zrl::net::ParseIpv4(m_address.data());
    if (!address) {
        m_lastError = static_cast<DWORD>(WSAEADDRNOTAVAIL);
        return S_FALSE;
    }
    const int error = m_socket.StartConnect(zrl::net::Endpoint{*address, m_port});
    if (error != 0 && error != WSAEWOULDBLOCK) {
        m_lastError = static_cast<DWORD>(error);
        return S_FALSE;
    }
    // A pending connection is awaited by the first Send.
    m_connectPending = error == WSAEWOULDBLOCK;
    m_lastError = 0;
    // Set even while the connection is still pending, so IsConnected can answer 1 before the peer
    // has accepted. FinishConnect takes it back if the wait fails.
    m_connected = true;
    return S_OK;
}

// Leaves m_connected as it is; ClearConnected lowers it, and Connect opens a new socket only when
// it is down.
HRESULT ZRLNetworkIO::Close()
{
    while (m_clientCount > 0) {
        // Lifts the idle count past the limit so that CloseClient removes the entry on this call
        // instead of counting one more idle pass.
        m_clients[0].idle = kZRLClientIdleLimit + 4;
        CloseClient(0);
    }
    m_socket.Close();
    m_connectPending = false;
    return S_OK;
}

// Called from Send alone, so a receive does not wait for a pending connection. The write time-out
// bounds this wait as well as the transfer that follows, so one Send can take up to about twice
// that time.
HRESULT ZRLNetworkIO::FinishConnect()
{
    if (!m_connectPending)
        return S_OK;
    const int error = m_socket.WaitConnected(ToDuration(m_writeTimeout));
    if (error != 0) {
        m_lastError = LastErrorOf(error);
        m_connected = false;
        return E_FAIL;
    }
    m_connectPending = false;
    return S_OK;
}

HRESULT ZRLNetworkIO::Send(DWORD length, const BYTE* buffer, DWORD* sent)
{
    if (sent != nullptr)
        *sent = 0;
    if (length > 0 && buffer == nullptr)
        return E_INVALIDARG;
    if (FAILED(FinishConnect()))
        return E_FAIL;
    zrl::net::IoResult result;
    if (length == 0)
        // Nothing to send, but the wait for a writable socket and its time-out hold all the same.
        result.error = m_socket.WaitWritable(ToDuration(m_writeTimeout));
    else
        result = m_socket.Send(std::span<const std::uint8_t>(buffer, length), ToDuration(m_writeTimeout));
    if (sent != nullptr)
        *sent = static_cast<DWORD>(result.bytes);
    if (result.error != 0) {
        m_lastError = LastErrorOf(result.error);
        m_connected = false;
        return E_FAIL;
    }
    m_lastError = 0;
    return S_OK;
}

// With `exact` the socket is asked for the whole length, otherwise for what one receive delivers.
// With `keepOnTimeout` a wait that merely ended leaves the connection marked as up, so the caller
// can simply try again.
HRESULT ZRLNetworkIO::ReceiveOnce(BYTE* buffer, DWORD length, DWORD* received, bool keepOnTimeout, bool exact)
{
    if (received != nullptr)
        *received = 0;
    if (length > 0 && buffer == nullptr)
        return E_INVALIDARG;
    zrl::net::IoResult result;
    const std::span<std::uint8_t> data(buffer, length);
    if (exact)
        result = m_socket.ReceiveExact(data, ToDuration(m_readTimeout));
    else if (length == 0)
        // Nothing to take, but the wait and its time-out hold as for any receive.
        result.error = m_socket.WaitReadable(ToDuration(m_readTimeout));
    else
        result = m_socket.ReceiveSome(data, ToDuration(m_readTimeout));
    if (received != nullptr)
        *received = static_cast<DWORD>(result.bytes);
    if (result.closed) {
        // Error 0 together with E_FAIL and a lowered m_connected tells a close by the peer from a
        // time-out or a socket error.
        m_lastError = 0;
        m_connected = false;
        return E_FAIL;
    }
    if (result.error != 0) {
        m_lastError = LastErrorOf(result.error);
        const bool waitEnded = result.error == WSAETIMEDOUT || result.error == WSAEINTR;
        if (!(keepOnTimeout && waitEnded))
            m_connected = false;
        return E_FAIL;
    }
    m_lastError = 0;
    // A short receive is E_FAIL although the data is valid and the connection stays up. Asking for
    // 260 bytes and getting 12 gives *received = 12, E_FAIL and last error 0, so callers must look
    // at the count too.
    return result.bytes == length ? S_OK : E_FAIL;
}

HRESULT ZRLNetworkIO::Receive(BYTE* buffer, DWORD length, DWORD* received)
{
    return ReceiveOnce(buffer, length, received, false, false);
}

HRESULT ZRLNetworkIO::ReceiveBlock(BYTE* buffer, DWORD length, DWORD* received)
{
    return ReceiveOnce(buffer, length, received, true, false);
}

HRESULT ZRLNetworkIO::ReceiveAll(BYTE* buffer, DWORD length, DWORD* received)
{
    return ReceiveOnce(buffer, length, received, false, true);
}

HRESULT ZRLNetworkIO::ReceiveFromClient(DWORD index, BYTE* buffer, DWORD length, DWORD* received)
{
    if (received != nullptr)
        *received = 0;
    if (index >= m_clientCount || (length > 0 && buffer == nullptr))
        return E_INVALIDARG;
    Client& client = m_clients[index];
    zrl::net::IoResult result;
    if (length == 0)
        result.error = client.socket.WaitReadable(ToDuration(m_readTimeout));
    else
        result = client.socket.ReceiveSome(std::span<std::uint8_t>(buffer, length), ToDuration(m_readTimeout));
    // Bytes that arrived count first, even if the same result also reports a close or an error.
    // They reset the idle count, which puts off removal by CloseClient.
    if (result.bytes > 0) {
        m_lastError = 0;
        client.idle = 0;
        if (received != nullptr)
            *received = static_cast<DWORD>(result.bytes);
        return result.bytes == length ? S_OK : E_FAIL;
    }
    m_lastError = result.closed ? 0 : LastErrorOf(result.error);
    return length == 0 && result.error == 0 ? S_OK : E_FAIL;
}

HRESULT ZRLNetworkIO::GetLastError(DWORD* error)
{
    if (error == nullptr)
        return E_POINTER;
    *error = m_lastError;
    return S_OK;
}

// Waits without a time-out and records no owner: a thread that already holds the lock and asks
// again blocks until some other thread releases it.
HRESULT ZRLNetworkIO::LockExclusive()
{
    zrl::CriticalSectionLock lock(m_exclusiveMutex);
    lock.Wait(m_exclusiveFree, [this]() ZRL_REQUIRES(m_exclusiveMutex) { return !m_exclusiveHeld; });
    m_exclusiveHeld = true;
    return S_OK;
}

HRESULT ZRLNetworkIO::UnlockExclusive()
{
    {
        // One permit at most: a surplus release must not let two users in at once.
        zrl::CriticalSectionLock lock(m_exclusiveMutex);
        if (!m_exclusiveHeld)
            return S_OK;
        m_exclusiveHeld = false;
    }
    // Notified after the mutex is released, so the woken thread does not run straight into it.
    m_exclusiveFree.notify_one();
    return S_OK;
}

HRESULT ZRLNetworkIO::ClearConnected()
{
    m_connected = false;
    return S_OK;
}

HRESULT ZRLNetworkIO::GetLocalAddress(DWORD* address)
{
    if (address == nullptr)
        return E_POINTER;
    int error = 0;
    const zrl::net::Endpoint local = m_socket.LocalEndpoint(&error);
    *address = error == 0 ? zrl::net::ToNetworkOrder(local.address) : 0;
    return error == 0 ? S_OK : E_FAIL;
}

// The text comes from CoTaskMemAlloc and belongs to the caller, who frees it with CoTaskMemFree.
// If the local endpoint cannot be read, the result is the text of address 0 with S_OK.
HRESULT ZRLNetworkIO::GetLocalAddressText(char** text)
{
    if (text == nullptr)
        return E_POINTER;
    *text = nullptr;
    int error = 0;
    const zrl::net::Endpoint local = m_socket.LocalEndpoint(&error);
    const std::string formatted = zrl::net::FormatIpv4(error == 0 ? local.address : 0);
    auto* copy = static_cast<char*>(CoTaskMemAlloc(formatted.size() + 1));
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    std::memcpy(copy, formatted.c_str(), formatted.size() + 1);
    *text = copy;
    return S_OK;
}

HRESULT ZRLNetworkIO::Accept()
{
    if (!m_socket.IsOpen())
        return S_OK;
    // A wait of 0 ms takes the connections already queued and ends the loop at the first attempt
    // that yields none, so the call does not block.
    for (;;) {
        zrl::net::Socket client;
        zrl::net::Endpoint peer;
        if (m_socket.Accept(client, &peer, Milliseconds(0)) != 0)
            break;
        // A full table refuses the surplus: closing it at once keeps the table intact.
        if (m_clientCount >= kZRLMaxClients) {
            Trace(200, u"ZRLNetworkIO::Accept - client table full, connection from " +
                           AnsiToWString(zrl::net::FormatIpv4(peer.address)) + u" closed");
            continue;
        }
        Client& slot = m_clients[m_clientCount++];
        slot.socket = std::move(client);
        slot.peer = peer;
        slot.idle = 0;
    }
    return S_OK;
}

HRESULT ZRLNetworkIO::GetClientCount(DWORD* count)
{
    if (count == nullptr)
        return E_POINTER;
    *count = m_clientCount;
    return S_OK;
}

// Refuses with E_FAIL and counts up until the idle count reaches the limit. With a limit of N, a
// client that sends nothing is refused N times and closed by call N + 1.
HRESULT ZRLNetworkIO::CloseClient(DWORD index)
{
    if (index >= m_clientCount)
        return E_INVALIDARG;
    if (m_clients[index].idle < kZRLClientIdleLimit) {
        ++m_clients[index].idle;
        return E_FAIL;
    }
    m_clients[index].socket.Close();
    // Moves later entries down to keep the table dense, so their indexes change. Closing index 1
    // of 4 moves 2 to 1 and 3 to 2; a caller walking upwards must visit the same index again.
    for (DWORD i = index; i + 1 < m_clientCount; ++i) {
        m_clients[i].socket = std::move(m_clients[i + 1].socket);
        m_clients[i].peer = m_clients[i + 1].peer;
        m_clients[i].idle = m_clients[i + 1].idle;
    }
    --m_clientCount;
    return S_OK;
}

HRESULT ZRLNetworkIO::IsConnected(BYTE* connected)
{
    if (connected == nullptr)
        return E_POINTER;
    *connected = m_connected ? 1 : 0;
    return S_OK;
}

WORD ZRLNetworkIO::NextTransactionId()
{
    // Increments before returning; after 65535 the WORD starts again at 0.
    return ++m_transactionId;
}
