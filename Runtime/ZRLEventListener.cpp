/*
 * Runs the receiving side of the sensors' event messages, one Step per pass of the worker thread.
 * Depending on which Init was called, a pass serves either the listener's own port, with a table
 * of clients, or an event socket opened elsewhere. In the port form the bytes go from
 * AcceptPending and poll through ReadAvailable into each client's buffer, where TakeMessages cuts
 * them into messages. Both forms end in HandleMessage, which extracts the text and raises the
 * event. Init must come before the thread starts, while the device table has its own lock because
 * AddDevice may run beside a pass.
 */
#include "Runtime/ZRLEventListener.h"

#include "Runtime/ZRLStatistics.h"
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCRuntimeInterfaces.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/logbridge/logbridge.h"
#include "platform/net/address.h"
#include "platform/net/errors.h"

#include <algorithm>
#include <chrono>

#include <poll.h>

namespace {

constexpr std::string_view kMessageStart = "MESSAGE: Event";
constexpr std::string_view kParamMarker = "PARAM: ";

void TraceFailure(int line, const std::u16string& text)
{
    OTraceMsg message;
    if (message.BeginTrace(GetZAVARAOperationsTrace(), 800, __FILE__, line))
        message.TraceMsg(text.c_str());
}

// The first characters of the text, at most `count`, never splitting a surrogate pair.
std::u16string FirstCharacters(std::u16string text, size_t count)
{
    // Counts characters but advances in UTF-16 units, so a result of 255 characters may be up to
    // 510 units long. A high surrogate at the very end counts as one unit, which keeps units from
    // passing the text's size and resize from growing the text.
    size_t units = 0;
    for (size_t chars = 0; units < text.size() && chars < count; ++chars) {
        const bool pair = text[units] >= 0xD800 && text[units] <= 0xDBFF && units + 1 < text.size();
        units += pair ? 2 : 1;
    }
    text.resize(units);
    return text;
}

void TraceDropped(std::uint32_t peer, size_t count)
{
    OTraceMsg message;
    if (message.BeginTrace(GetZAVARAOperationsTrace(), 200, __FILE__, __LINE__))
        message.TraceMsg((u"Dropped " + AnsiToWString(std::to_string(count)) +
                          u" bytes of an over-long event message from " + AnsiToWString(zrl::net::FormatIpv4(peer)) +
                          u".")
                             .c_str());
}

} // namespace

ZRLEventListener::ZRLEventListener(DWORD periodMs, DWORD stackSize, int priority, bool pumpMessages, HANDLE stopEvent)
    : ZRLWorkerThread(periodMs, stackSize, priority, pumpMessages, stopEvent)
{
    // AcceptPending makes room before it adds a client, so the table stays within this reservation
    // and push_back does not reallocate it.
    m_clients.reserve(kZRLEventMaxClients);
}

ZRLEventListener::~ZRLEventListener()
{
    // The thread has to end here, while the members that Step uses still exist and the override of
    // Step is still in force.
    Stop();
}

HRESULT ZRLEventListener::Init(WORD port, DWORD readTimeoutMs, IUnknown* runtime)
{
    if (runtime == nullptr)
        return E_POINTER;
    m_runtime = runtime;
    m_readTimeoutMs = readTimeoutMs;
    const int error = m_listener.Listen(zrl::net::Endpoint{zrl::net::kAnyAddress, port});
    if (error != 0) {
        TraceFailure(__LINE__, u"Failed to open event port " + AnsiToWString(std::to_string(port)) + u": " +
                                   AnsiToWString(zrl::net::ErrorText(error)));
        m_listener.Close();
        return HRESULT_FROM_WIN32(static_cast<DWORD>(error));
    }
    // Read back from the socket, because with port 0 the system picks the number.
    m_port = m_listener.LocalEndpoint().port;
    return S_OK;
}

HRESULT ZRLEventListener::Init(IZRLNetworkIO* eventSocket, IUnknown* runtime, LPCWSTR deviceName)
{
    if (eventSocket == nullptr || runtime == nullptr)
        return E_POINTER;
    // Setting this pointer is what selects the form: Step tests it and then leaves m_listener and
    // the client table alone.
    m_eventSocket = eventSocket;
    m_runtime = runtime;
    m_deviceName = deviceName != nullptr ? deviceName : u"";
    return S_OK;
}

HRESULT ZRLEventListener::AddDevice(LPCWSTR ipAddress, LPCWSTR deviceName)
{
    if (ipAddress == nullptr)
        return E_INVALIDARG;
    std::string narrow;
    for (const char16_t* p = ipAddress; *p != 0; ++p) {
        if (*p > 0x7F || narrow.size() > 15)
            return E_INVALIDARG;
        narrow.push_back(static_cast<char>(*p));
    }
    const auto address = zrl::net::ParseIpv4(narrow);
    if (!address)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_devicesMutex);
    // emplace leaves an existing entry untouched, and the call returns S_OK in that case too.
    m_devices.emplace(*address, deviceName != nullptr ? std::u16string(deviceName) : std::u16string());
    return S_OK;
}

DWORD ZRLEventListener::GetClientCount() const noexcept
{
    // Reads the atomic copy of the count, because m_clients itself belongs to the worker thread.
    return m_clientCount.load();
}

// Returns a copy, so the caller uses the name without the lock. An unknown address gives nullopt,
// which differs from a known device with an empty name: AcceptPending refuses only the first.
std::optional<std::u16string> ZRLEventListener::DeviceName(std::uint32_t address) const
{
    zrl::CriticalSectionLock lock(m_devicesMutex);
    const auto it = m_devices.find(address);
    if (it == m_devices.end())
        return std::nullopt;
    return it->second;
}

// Takes connections with a zero wait until Accept returns an error, which is also how an empty
// queue ends the loop.
void ZRLEventListener::AcceptPending(COPCClock::SteadyTime now)
{
    if (!m_listener.IsOpen())
        return;
    for (;;) {
        zrl::net::Socket client;
        zrl::net::Endpoint peer{};
        if (m_listener.Accept(client, &peer, std::chrono::milliseconds(0)) != 0)
            return;
        // A stranger is closed at once (the socket goes out of scope).
        if (!DeviceName(peer.address))
            continue;
        if (m_clients.size() >= kZRLEventMaxClients) {
            // The client silent longest makes room, so idle connections cannot lock sensors out.
            const auto oldest =
                std::min_element(m_clients.begin(), m_clients.end(),
                                 [](const Client& a, const Client& b) { return a.lastData < b.lastData; });
            // The unfinished message of the replaced client goes with its entry and is not raised.
            m_clients.erase(oldest);
        }
        Client added;
        added.socket = std::move(client);
        added.peer = peer.address;
        // The connection counts as the last sign of life, so a client that has not sent yet gets
        // the full read time-out.
        added.lastData = now;
        m_clients.push_back(std::move(added));
    }
}

// Reads in pieces of up to 4096 bytes and lets TakeMessages work after each one. Since that leaves
// at most 900 bytes waiting, the buffer stays small however much the peer sends.
bool ZRLEventListener::ReadAvailable(Client& client, size_t& received)
{
    // Bounds one pass's work on a peer that never stops sending.
    constexpr std::size_t kPassBudget = 1 << 20;
    std::array<BYTE, 4096> buffer{};
    for (std::size_t total = 0; total < kPassBudget;) {
        const auto result = client.socket.ReceiveSome(buffer, std::chrono::milliseconds(0));
        // Bytes are taken before the closed and error flags are looked at, so data that arrives
        // together with the closing is still handled.
        if (result.bytes > 0) {
            total += result.bytes;
            received += result.bytes;
            client.spoke = true;
            client.pending.insert(client.pending.end(), buffer.begin(),
                                  buffer.begin() + static_cast<long>(result.bytes));
            TakeMessages(client);
        }
        // With a zero wait a time-out only means that nothing more is there; other errors end the
        // connection.
        if (result.closed || (result.error != 0 && result.error != WSAETIMEDOUT))
            return false;
        if (result.bytes == 0)
            break;
    }
    return true;
}

// Walks the buffer with start as the end of the consumed part and erases that part once at the
// end. The skipping flag and the dropped count live in the client, so a skip can continue over
// several reads.
void ZRLEventListener::TakeMessages(Client& client)
{
    std::vector<BYTE>& pending = client.pending;
    size_t start = 0;
    while (start < pending.size()) {
        const std::string_view rest(reinterpret_cast<const char*>(pending.data()) + start, pending.size() - start);
        if (client.skipping) {
            // Reading picks up only after the next line feed: a message start inside a line is
            // part of that line, or " MESSAGE: Event" would pass for a message.
            const size_t lineFeed = rest.find('\n');
            if (lineFeed == std::string_view::npos) {
                client.dropped += rest.size();
                start += rest.size();
                break;
            }
            const size_t skip = lineFeed + 1;
            client.dropped += skip;
            start += skip;
            client.skipping = false;
            // A short foreign line vanishes without a trace entry; only a skip of more than 900
            // bytes is reported.
            if (client.dropped > kZRLEventMaxMessage)
                TraceDropped(client.peer, client.dropped);
            client.dropped = 0;
            continue;
        }
        // Compares only as many bytes as have arrived. "MESS" agrees with the start and waits for
        // more, while "MEX" differs at its third byte and is skipped at once.
        const size_t head = std::min(rest.size(), kMessageStart.size());
        if (rest.substr(0, head) != kMessageStart.substr(0, head)) {
            client.skipping = true; // not the start of a message: drop its line
            continue;
        }
        // The message ends with the line feed after its marker; a line that starts another
        // message before any marker ends it early (it has none and is dropped).
        const size_t next = rest.find(std::string("\n").append(kMessageStart), 1);
        // In "MESSAGE: Event 7\nPARAM: Door\n" the marker is at 17 and its text at 24. The line
        // feed found from there is at 28, so end becomes 29 and the next message would start at
        // 29.
        const size_t marker = rest.find(kParamMarker);
        size_t end = std::string_view::npos;
        if (next != std::string_view::npos && (marker == std::string_view::npos || next < marker)) {
            // The piece handed on stops before the next message's first byte. ExtractEventText
            // finds no marker in it and refuses it.
            end = next + 1;
        } else if (marker != std::string_view::npos) {
            const size_t lineFeed = rest.find('\n', marker + kParamMarker.size());
            if (lineFeed != std::string_view::npos)
                end = lineFeed + 1;
        }
        if (end == std::string_view::npos) {
            if (rest.size() <= kZRLEventMaxMessage)
                break; // wait for the rest
            // start stays where it is, so the next round drops the bytes already buffered as well,
            // up to their first line feed.
            client.skipping = true;
            continue;
        }
        // A message that is complete but too long is dropped as a whole. Its end is known, so no
        // skip is needed and reading goes on right behind it.
        if (end > kZRLEventMaxMessage) {
            TraceDropped(client.peer, end);
            start += end;
            continue;
        }
        const auto actor = DeviceName(client.peer);
        HandleMessage(std::span(pending.data() + start, end), actor.value_or(std::u16string()));
        start += end;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(start));
}

// Reads at most one message per client in a pass, byte by byte until nothing more comes. No line
// feed is looked for here: what a client has sent by then is treated as one message.
void ZRLEventListener::StepEventSocket()
{
    IZRLNetworkIO* socket = m_eventSocket.Get();
    socket->Accept();
    // Held over the whole loop, because the clients are addressed by index and the count must fit
    // those indexes.
    socket->LockExclusive();
    DWORD count = 0;
    socket->GetClientCount(&count);
    std::vector<BYTE> message;
    message.reserve(kZRLEventMaxMessage + 1);
    for (DWORD i = 0; i < count;) {
        message.clear();
        // One more byte than a message may have tells an over-long one.
        while (message.size() <= kZRLEventMaxMessage) {
            BYTE b = 0;
            DWORD received = 0;
            socket->ReceiveFromClient(i, &b, 1, &received);
            if (received != 1)
                break;
            message.push_back(b);
        }
        if (message.empty()) {
            // A client without data is closed. The index is not advanced then, since the loop
            // counts on the following clients moving down by one; if closing does not return S_OK,
            // the loop moves on to the next.
            if (socket->CloseClient(i) == S_OK) {
                --count;
                continue;
            }
        } else {
            HandleMessage(message, m_deviceName);
        }
        ++i;
    }
    m_clientCount = count;
    socket->UnlockExclusive();
}

void ZRLEventListener::Step()
{
    if (m_eventSocket) {
        StepEventSocket();
        return;
    }
    const auto now = m_clock->SteadyNow();
    AcceptPending(now);
    // Built after AcceptPending, which may erase and add clients: entry i here must belong to
    // client i until the loop below ends.
    std::vector<pollfd> ready(m_clients.size());
    for (size_t i = 0; i < m_clients.size(); ++i)
        ready[i] = pollfd{m_clients[i].socket.Handle(), POLLIN, 0};
    if (!ready.empty() && ::poll(ready.data(), ready.size(), 0) < 0)
        for (auto& entry : ready)
            entry.revents = 0; // nothing is read in this pass; the next one tries again
    const auto timeout = std::chrono::milliseconds(m_readTimeoutMs);
    // The loop closes up the table in place: kept is the next slot for a client that stays, and it
    // never passes i, so no unvisited entry is overwritten.
    size_t kept = 0;
    for (size_t i = 0; i < m_clients.size(); ++i) {
        Client& client = m_clients[i];
        size_t received = 0;
        // Not only POLLIN but any returned flag leads to a read, so a hang-up or socket error is
        // noticed there as well.
        const bool open = ready[i].revents == 0 || ReadAvailable(client, received);
        const bool silent = now - client.lastData > timeout;
        if (received > 0) {
            client.lastData = now;
            client.idle = 0;
        } else {
            ++client.idle;
        }
        // A message left without its end is taken as it stands once its sender closes or pauses.
        if (!client.pending.empty() && !client.skipping && (!open || (received == 0 && silent))) {
            const auto actor = DeviceName(client.peer);
            HandleMessage(client.pending, actor.value_or(std::u16string()));
            // Keeps the same bytes from being raised again. If the client stays open, a late
            // remainder is judged as a new line and dropped unless it starts a message.
            client.pending.clear();
        }
        const bool close = !open || client.idle > kZRLEventIdleLimit || (!client.spoke && received == 0 && silent);
        if (close)
            continue; // the socket closes when the entry is overwritten or erased
        // An entry is not moved onto itself, which could lose its buffer or socket.
        if (kept != i)
            m_clients[kept] = std::move(client);
        ++kept;
    }
    m_clients.erase(m_clients.begin() + static_cast<long>(kept), m_clients.end());
    m_clientCount = static_cast<DWORD>(m_clients.size());
}

std::optional<std::u16string> ZRLEventListener::ExtractEventText(std::span<const BYTE> message)
{
    if (message.size() > kZRLEventMaxMessage || message.size() < kMessageStart.size())
        return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
    if (text.substr(0, kMessageStart.size()) != kMessageStart)
        return std::nullopt;
    // The first marker counts, wherever it stands after the message start. For "MESSAGE: Event
    // 7\nPARAM: Door open\n" it is at 17, the text runs from 24 up to the line feed at 33, and
    // "Door open" is returned.
    const size_t marker = text.find(kParamMarker);
    if (marker == std::string_view::npos)
        return std::nullopt;
    const size_t start = marker + kParamMarker.size();
    const size_t end = text.find('\n', start);
    const std::string_view eventText =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The text is converted before it is cut, so the limit counts characters and not received
    // bytes.
    return FirstCharacters(AnsiToWString(eventText), kZRLEventMaxText);
}

HRESULT ZRLEventListener::HandleMessage(std::span<const BYTE> message, const std::u16string& actor)
{
    const auto text = ExtractEventText(message);
    if (!text)
        return S_FALSE;
    zrl::ComPtr<IOPCRuntime> runtime;
    if (!m_runtime || FAILED(m_runtime.As(runtime)))
        return E_NOINTERFACE;
    OPCRUNTIMEEVENTARGS args{};
    args.source = kZRLEventSource;
    args.secondText = u"";
    args.time = GetCurrentFileTime();
    // args only points into text and actor, so both must live until RaiseEvent returns.
    args.message = text->c_str();
    args.categoryId = kZRLEventCategory;
    args.severity = kZRLEventSeverity;
    args.actorID = actor.c_str();
    runtime->RaiseEvent(kEventKindTracking, &args);
    return S_OK;
}
