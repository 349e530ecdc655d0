#include "Runtime/ZRLEventListener.h"

#include "Runtime/ZRLStatistics.h"
#include "RuntimeLIB/framework/OPCRuntimeInterfaces.h"
#include "RuntimeLIB/framework/OPCSync.h"
#include "RuntimeLIB/framework/OPCUtils.h"
#include "platform/logbridge/logbridge.h"
#include "platform/net/address.h"
#include "platform/net/errors.h"

#include <algorithm>
#include <chrono>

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
    size_t units = 0;
    for (size_t chars = 0; units < text.size() && chars < count; ++chars) {
        const bool pair = text[units] >= 0xD800 && text[units] <= 0xDBFF && units + 1 < text.size();
        units += pair ? 2 : 1;
    }
    text.resize(units);
    return text;
}

} // namespace

ZRLEventListener::ZRLEventListener(DWORD periodMs, DWORD stackSize, int priority, bool pumpMessages,
                                   HANDLE stopEvent)
    : ZRLWorkerThread(periodMs, stackSize, priority, pumpMessages, stopEvent)
{
    m_clients.reserve(kZRLEventMaxClients);
}

ZRLEventListener::~ZRLEventListener()
{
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
        TraceFailure(__LINE__, u"Failed to open event port " + AnsiToWString(std::to_string(port)) +
                                   u": " + AnsiToWString(zrl::net::ErrorText(error)));
        m_listener.Close();
        return HRESULT_FROM_WIN32(static_cast<DWORD>(error));
    }
    m_port = m_listener.LocalEndpoint().port;
    return S_OK;
}

HRESULT ZRLEventListener::Init(IZRLNetworkIO* eventSocket, IUnknown* runtime, LPCWSTR deviceName)
{
    if (eventSocket == nullptr || runtime == nullptr)
        return E_POINTER;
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
    m_devices.emplace(*address, deviceName != nullptr ? std::u16string(deviceName) : std::u16string());
    return S_OK;
}

DWORD ZRLEventListener::GetClientCount() const noexcept
{
    return m_clientCount.load();
}

std::optional<std::u16string> ZRLEventListener::DeviceName(std::uint32_t address) const
{
    zrl::CriticalSectionLock lock(m_devicesMutex);
    const auto it = m_devices.find(address);
    if (it == m_devices.end())
        return std::nullopt;
    return it->second;
}

void ZRLEventListener::AcceptPending()
{
    if (!m_listener.IsOpen())
        return;
    for (;;) {
        zrl::net::Socket client;
        zrl::net::Endpoint peer{};
        if (m_listener.Accept(client, &peer, std::chrono::milliseconds(0)) != 0)
            return;
        // A stranger or one client too many is closed at once (the socket goes out of scope).
        if (m_clients.size() >= kZRLEventMaxClients || !DeviceName(peer.address))
            continue;
        m_clients.push_back(Client{std::move(client), peer.address, 0});
    }
}

void ZRLEventListener::StepEventSocket()
{
    IZRLNetworkIO* socket = m_eventSocket.Get();
    socket->Accept();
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
    AcceptPending();
    const auto timeout = std::chrono::milliseconds(m_readTimeoutMs);
    std::vector<BYTE> message;
    message.reserve(kZRLEventMaxMessage + 1);
    for (size_t i = 0; i < m_clients.size();) {
        Client& client = m_clients[i];
        message.clear();
        bool gone = false;
        // One more byte than a message may have tells an over-long one.
        while (message.size() <= kZRLEventMaxMessage) {
            std::array<BYTE, 256> buffer{};
            const size_t room = std::min(buffer.size(), kZRLEventMaxMessage + 1 - message.size());
            const auto result = client.socket.ReceiveSome(std::span(buffer.data(), room), timeout);
            message.insert(message.end(), buffer.begin(), buffer.begin() + static_cast<long>(result.bytes));
            if (result.closed || (result.error != 0 && result.error != WSAETIMEDOUT)) {
                gone = true;
                break;
            }
            if (result.bytes == 0)
                break;
        }
        if (!message.empty()) {
            client.idle = 0;
            const auto actor = DeviceName(client.peer);
            HandleMessage(message, actor.value_or(std::u16string()));
        } else {
            ++client.idle;
        }
        if (gone || client.idle > kZRLEventIdleLimit) {
            m_clients.erase(m_clients.begin() + static_cast<long>(i));
            continue;
        }
        ++i;
    }
    m_clientCount = static_cast<DWORD>(m_clients.size());
}

std::optional<std::u16string> ZRLEventListener::ExtractEventText(std::span<const BYTE> message)
{
    if (message.size() > kZRLEventMaxMessage || message.size() < kMessageStart.size())
        return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
    if (text.substr(0, kMessageStart.size()) != kMessageStart)
        return std::nullopt;
    const size_t marker = text.find(kParamMarker);
    if (marker == std::string_view::npos)
        return std::nullopt;
    const size_t start = marker + kParamMarker.size();
    const size_t end = text.find('\n', start);
    const std::string_view eventText =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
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
    args.message = text->c_str();
    args.categoryId = kZRLEventCategory;
    args.severity = kZRLEventSeverity;
    args.actorID = actor.c_str();
    runtime->RaiseEvent(kEventKindTracking, &args);
    return S_OK;
}
