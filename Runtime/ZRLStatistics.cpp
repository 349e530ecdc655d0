/*
 * Turns requested letters into text commands for a sensor and the replies into checked entries.
 * PerformDevice finds the socket and picks a path: a read of two or more letters shares one "#Ii"
 * reply, anything else goes letter by letter with a command of its own. Both paths go through
 * ZRLTransmitAndReceive, which connects, sends, collects a frame and has ZRLParseTextReply cut out
 * the payload. The device state's exclusive use is taken before the socket's and given back after
 * it. Failures are recorded in the entries, so the returned HRESULT alone does not tell which
 * figures are usable.
 */
#include "Runtime/ZRLStatistics.h"

#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCHandle.h"
#include "platform/com/comptr.h"
#include "platform/logbridge/logbridge.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

namespace {

// Used only when the device's own setting cannot be read; a setting of 0 is respected and means no
// extra wait.
constexpr DWORD kSuspendBeforeReadDefaultMs = 10;
// A pause before reading longer than this is a configuration error, not a request.
constexpr DWORD kSuspendBeforeReadMaxMs = 10000;
// Bounds the discarding of stale input so that a babbling device cannot hold an exchange.
constexpr DWORD kDiscardMaxBytes = 64 * 1024;
// Must equal the length of kStatisticLetters: ZRLSplitStatistics rejects an eleventh field by this
// count, while StatisticField indexes the fields by letter position.
constexpr DWORD kStatisticCount = 10;

// Does nothing when the trace source could not be allocated or BeginTrace declines the message, so
// callers need no check before tracing.
void Trace(DWORD level, int line, const char16_t* text)
{
    ORelTrace* source = GetZAVARAOperationsTrace();
    OTraceMsg message;
    if (source != nullptr && message.BeginTrace(source, level, __FILE__, line))
        message.TraceMsg(text);
}
#define ZRL_TEXT_TRACE(level, text) Trace(level, __LINE__, text)

// Releases the completion semaphore on every way out of a run.
class CompletionSignal
{
public:
    explicit CompletionSignal(COPCSemaphore* semaphore) noexcept : m_semaphore(semaphore) {}
    // The semaphore is borrowed, not owned: it is released once if it is there and open, and must
    // outlive this object.
    ~CompletionSignal()
    {
        if (m_semaphore != nullptr && m_semaphore->IsOpen())
            m_semaphore->Release();
    }
    // A copy would release the semaphore a second time for the same run.
    CompletionSignal(const CompletionSignal&) = delete;
    CompletionSignal& operator=(const CompletionSignal&) = delete;

private:
    COPCSemaphore* m_semaphore;
};

// Statistic letters in the order of the "#Ii" reply's fields.
constexpr std::string_view kStatisticLetters = "tmcfqinxab";

// Gives the letter's position in the "#Ii" reply, or -1 for a letter without a field: 't' gives 0,
// 'q' gives 4, 'b' gives 9, and 'k' or 'p' gives -1.
int StatisticField(WORD letter) noexcept
{
    // Checked before the cast to char, which would drop the high byte: 0x0174 would otherwise pass
    // for 't' (0x74).
    if (letter > 0x7F)
        return -1;
    const auto pos = kStatisticLetters.find(static_cast<char>(letter));
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// Copies the list up to the end letter. Duplicates are kept, and each of them later gets an entry
// of its own.
std::vector<WORD> TakeLetters(const WORD* letters)
{
    std::vector<WORD> result;
    if (letters == nullptr)
        return result;
    // The bound is tested before the element is read, so a list of 12 letters needs no end letter.
    for (DWORD i = 0; i < kZRLMaxRequestLetters && letters[i] != kZRLLetterEnd; ++i)
        result.push_back(letters[i]);
    return result;
}

FILETIME Now()
{
    return GetCurrentFileTime();
}

// A value taken into an entry: checked to be a whole number, else the entry failed.
void SetValue(ZRLInspectionEntry& entry, std::string value)
{
    const auto number = ZRLParseStatistic(value);
    if (!number) {
        entry.status = kZRLEntryFailed;
        entry.value = "0";
        entry.number = 0;
        return;
    }
    entry.value = std::move(value);
    entry.number = *number;
}

void SetFailed(ZRLInspectionEntry& entry, DWORD status)
{
    entry.status = status;
    entry.value = "0";
    entry.number = 0;
}

// Builds the command with its closing CR. For 't' a read gives "#Iit" and a write "#Iizt"; for 'p'
// a read gives "#PQ" and a write of 1205 gives "#PI 1205"; a write of 'k' gives "#Iiz". Only the
// letter's low byte is used, so the caller must have limited it to printable ASCII.
std::string CommandFor(bool write, WORD letter, LONG writeValue)
{
    const char low = static_cast<char>(letter & 0xFF);
    if (!write)
        return letter == u'p' ? std::string("#PQ\r") : std::string("#Ii") + low + '\r';
    if (letter == u'p')
        return "#PI " + std::to_string(writeValue) + '\r';
    if (letter == u'k')
        return "#Iiz\r";
    return std::string("#Iiz") + low + '\r';
}

// Runs one exchange under the socket's exclusive use.
HRESULT LockedExchange(IZRLNetworkIO* socket, IZRLDevice* device, std::string_view command, std::string& payload,
                       DWORD& error)
{
    socket->LockExclusive();
    const HRESULT hr = ZRLTransmitAndReceive(socket, device, command, payload, error);
    socket->UnlockExclusive();
    return hr;
}

} // namespace

ORelTrace* GetZAVARAOperationsTrace()
{
    // Initialised once even when threads race to the first call, as the language guarantees for
    // local statics. The nothrow allocation can leave it null for good, which Trace allows for.
    static ORelTrace* const source = new (std::nothrow) ORelTrace("SOFTWARE\\ZRL\\ZRL OPC Server", 0, nullptr, nullptr);
    return source;
}

WORD ZRLEntryQuality(DWORD status) noexcept
{
    switch (status) {
    case kZRLEntryGood:
        return 192;
    case kZRLEntryUnavailable:
    case kZRLEntryFailed:
        return 24;
    default:
        return 0;
    }
}

// The pointer leads into the vector, so it holds only until entries are added or cleared. With a
// repeated letter the later entries are not reached.
const ZRLInspectionEntry* OperationResponse::Find(WORD letter) const noexcept
{
    for (const auto& entry : m_entries)
        if (entry.letter == letter)
            return &entry;
    return nullptr;
}

std::optional<LONG> ZRLParseStatistic(std::string_view text) noexcept
{
    // Eleven characters fit the longest valid text, "-2147483648".
    if (text.empty() || text.size() > 11)
        return std::nullopt;
    const bool negative = text.front() == '-';
    const std::string_view digits = negative ? text.substr(1) : text;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    LONG value = 0;
    // The digits were checked above, so what can still fail here is the range: "2147483648" is one
    // past the largest LONG and gives nullopt.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Scans once up to the CR that closes the "$" frame. For "$A1205x" and a CR the "$" is at 0 and
// the CR at 7, so the payload starts at 2 and takes 7 - 1 - 2 = 4 bytes, "1205". A reply without a
// complete frame still returns S_OK with an empty payload, so callers must test the payload too.
HRESULT ZRLParseTextReply(std::span<const BYTE> reply, std::string& payload, DWORD& error)
{
    payload.clear();
    size_t start = 0;
    bool started = false;
    size_t end = 0;
    bool ended = false;
    for (size_t i = 0; i < reply.size() && !ended; ++i) {
        const BYTE b = reply[i];
        // Only the first "$" opens the frame, and a CR ahead of it is skipped as noise.
        if (b == '$' && !started) {
            started = true;
            start = i + 2;
        } else if (b == '\r' && started) {
            ended = true;
            end = i;
        } else if (b == '%') {
            if (i + 2 >= reply.size()) {
                // The status character was cut off: the reply cannot be trusted.
                if (error == 0)
                    error = kZRLTimeoutError;
                return E_INVALIDARG;
            }
            const BYTE status = reply[i + 2];
            if (status == '0') {
                error = 0;
            } else {
                // An error already held by the caller is kept, so the status byte is seen only if
                // `error` came in as 0.
                if (error == 0)
                    error = status;
                return E_INVALIDARG;
            }
        }
    }
    // The payload stops before the byte in front of the CR.
    if (started && ended && end >= 1 && end - 1 > start)
        payload.assign(reinterpret_cast<const char*>(reply.data()) + start, end - 1 - start);
    return S_OK;
}

// Runs of blanks count as one separator, so "PQ  1205 x" also gives "1205". The token is not
// checked to be a number here.
std::optional<std::string> ZRLProductToken(std::string_view payload)
{
    const size_t firstEnd = payload.find(' ');
    if (firstEnd == std::string_view::npos)
        return std::nullopt;
    const size_t start = payload.find_first_not_of(' ', firstEnd);
    if (start == std::string_view::npos)
        return std::nullopt;
    const size_t stop = payload.find(' ', start);
    return std::string(payload.substr(start, stop == std::string_view::npos ? stop : stop - start));
}

std::optional<std::vector<std::string>> ZRLSplitStatistics(std::string_view payload)
{
    std::vector<std::string> fields;
    size_t i = 0;
    // A leading blank means the first figure is missing. The empty field keeps the others in
    // place: " 5 6" gives "", "5", "6", so 'm' still reads 5 and 't' fails as empty.
    if (!payload.empty() && payload.front() == ' ')
        fields.emplace_back();
    while (i < payload.size()) {
        const size_t start = payload.find_first_not_of(' ', i);
        if (start == std::string_view::npos)
            break;
        size_t stop = payload.find(' ', start);
        if (stop == std::string_view::npos)
            stop = payload.size();
        // Tested before adding, so ten fields pass and an eleventh rejects the whole payload.
        // Fewer than ten are accepted, and the caller checks the index.
        if (fields.size() == kStatisticCount)
            return std::nullopt;
        fields.emplace_back(payload.substr(start, stop - start));
        i = stop;
    }
    return fields;
}

// Reads in blocks until one brings nothing; the byte count decides, not the result of
// ReceiveBlock. With 256-byte blocks the limit is reached after 256 full ones.
HRESULT ZRLDiscardStaleInput(IZRLNetworkIO* socket, DWORD readTimeoutMs)
{
    HRESULT hr = socket->SetReadTimeout(0);
    if (FAILED(hr))
        return hr;
    std::array<BYTE, 256> buffer{};
    DWORD total = 0;
    for (;;) {
        DWORD received = 0;
        socket->ReceiveBlock(buffer.data(), static_cast<DWORD>(buffer.size()), &received);
        if (received == 0)
            break;
        total += received;
        if (total >= kDiscardMaxBytes) {
            // Still sending: start over on a fresh connection.
            socket->ClearConnected();
            break;
        }
    }
    // Must come after the loop: the reply would otherwise be awaited with the timeout of 0 set for
    // discarding.
    hr = socket->SetReadTimeout(readTimeoutMs);
    if (FAILED(hr))
        return hr;
    // A peer that had closed is reconnected (Connect does nothing while connected).
    return socket->Connect();
}

HRESULT ZRLTransmitAndReceive(IZRLNetworkIO* socket, IZRLDevice* device, std::string_view command, std::string& payload,
                              DWORD& error)
{
    // Cleared first so that every early return leaves an empty payload, which callers treat as a
    // failed exchange.
    payload.clear();
    LONG readTimeout = 0;
    LONG writeTimeout = 0;
    HRESULT hr = device->GetReadTimeout(&readTimeout);
    if (SUCCEEDED(hr))
        hr = device->GetWriteTimeout(&writeTimeout);
    if (FAILED(hr))
        return hr;
    // A negative setting becomes 0. Cast directly, -1 would turn into 4294967295 ms.
    const DWORD readMs = static_cast<DWORD>(std::max<LONG>(readTimeout, 0));
    const DWORD writeMs = static_cast<DWORD>(std::max<LONG>(writeTimeout, 0));
    if (FAILED(socket->SetReadTimeout(readMs)) || FAILED(socket->SetWriteTimeout(writeMs)))
        return E_FAIL;
    hr = socket->Connect();
    if (hr == S_OK)
        hr = ZRLDiscardStaleInput(socket, readMs);
    // Any result but S_OK, a failure code included, is turned into S_FALSE, which callers report
    // to the device state as a timeout. The socket's own error goes out through `error`.
    if (hr != S_OK) {
        socket->GetLastError(&error);
        return S_FALSE;
    }

    DWORD sent = 0;
    hr = socket->Send(static_cast<DWORD>(command.size()), reinterpret_cast<const BYTE*>(command.data()), &sent);
    socket->GetLastError(&error);
    if (sent == 0) {
        ZRL_TEXT_TRACE(700, u"Failed to transmit message via TCPIP.");
        return S_FALSE;
    }
    // Some bytes went out but the socket reports an error: no reply is awaited, and the result may
    // still be a success code. Callers must therefore look at `error` as well.
    if (error != 0)
        return hr;

    LONG pause = 0;
    // The setting is limited to 0 through 10000 ms. With a read timeout of 500 and a setting of
    // 20000, the first byte is awaited for 10500 ms. The sum is formed in 64 bits, since
    // 0xFFFFFFFF + 10 would wrap to 9 in a DWORD.
    const DWORD pauseMs = FAILED(device->GetSuspendPeriodBeforeRead(&pause))
                              ? kSuspendBeforeReadDefaultMs
                              : std::min(static_cast<DWORD>(std::max<LONG>(pause, 0)), kSuspendBeforeReadMaxMs);
    // The sensor's own pace between a command and its reply lengthens the wait for the reply's
    // first byte rather than idling the thread, so an early reply costs nothing.
    if (pauseMs > 0)
        socket->SetReadTimeout(
            static_cast<DWORD>(std::min<std::uint64_t>(std::uint64_t{readMs} + pauseMs, 0xFFFFFFFFu)));

    std::vector<BYTE> reply;
    reply.reserve(kZRLTextReplyCapacity);
    bool dollar = false;
    // Reading single bytes lets the loop stop exactly at the closing CR, without waiting for a
    // full buffer. A read that brings nothing also ends it, and what has arrived by then is still
    // parsed.
    while (reply.size() < kZRLTextReplyCapacity) {
        BYTE b = 0;
        DWORD received = 0;
        socket->ReceiveBlock(&b, 1, &received);
        // True only after the first read, whether or not it brought a byte, so the longer wait
        // never applies to the rest of the reply.
        if (pauseMs > 0 && reply.empty())
            socket->SetReadTimeout(readMs);
        if (received != 1)
            break;
        reply.push_back(b);
        if (b == '$')
            dollar = true;
        else if (b == '\r' && dollar)
            break; // the whole frame is here
    }
    HRESULT reception = S_OK;
    // With no bytes at all the connection is dropped, so the next exchange connects anew. Parsing
    // an empty reply then succeeds without touching `error`, and S_FALSE is returned.
    if (reply.empty()) {
        socket->GetLastError(&error);
        socket->ClearConnected();
        ZRL_TEXT_TRACE(700, u"Failed to receive message from socket.");
        reception = S_FALSE;
    } else {
        // ZRLParseTextReply stores a failure status only over 0, so an older error must not remain
        // here.
        error = 0;
    }
    if (FAILED(ZRLParseTextReply(reply, payload, error))) {
        ZRL_TEXT_TRACE(100, u"Failed to read Inspection Statistic.");
        return E_INVALIDARG;
    }
    return reception;
}

namespace {

// The batch path: "#Ii" once (and "#PQ" for 'p') under one holding of the device.
HRESULT PerformBatch(IZRLRuntime* runtime, OperationResponse& response, IZRLDevice* device, IZRLNetworkIO* socket,
                     const std::vector<WORD>& letters)
{
    zrl::ComPtr<IZRLDeviceState> state;
    if (FAILED(runtime->GetDeviceState(device, &state)) || !state) {
        ZRL_TEXT_TRACE(100, u"PerformDevice - device state not found.");
        return E_FAIL;
    }
    if (FAILED(state->AcquireExclusive())) {
        ZRL_TEXT_TRACE(100, u"PerformDevice - could not request exclusive use of device.");
        return E_FAIL;
    }
    // Read while the exclusive use is held and kept for the entries, which are built after its
    // release.
    const bool available = state->IsAvailable() != 0;
    HRESULT last = S_OK;
    DWORD error = 0;
    bool runFailed = false;
    std::optional<std::vector<std::string>> fields;
    std::optional<std::string> product;
    bool productFailed = false;

    if (available) {
        const bool wantsProduct = std::find(letters.begin(), letters.end(), u'p') != letters.end();
        // One holding of the socket for both commands, so no other exchange comes between.
        socket->LockExclusive();
        std::string payload;
        last = ZRLTransmitAndReceive(socket, device, "#Ii\r", payload, error);
        // S_FALSE passes FAILED, but it leaves the payload empty and is caught by that test.
        if (FAILED(last) || error != 0 || payload.empty()) {
            if (SUCCEEDED(last) && error == 0)
                error = kZRLTimeoutError;
            runFailed = true;
        } else {
            fields = ZRLSplitStatistics(payload);
            if (!fields)
                runFailed = true; // more fields than the format has
        }
        // The product query goes out even when the statistics failed: its outcome is the one
        // the device state hears of.
        if (wantsProduct) {
            std::string productPayload;
            DWORD productError = 0;
            const HRESULT hr = ZRLTransmitAndReceive(socket, device, "#PQ\r", productPayload, productError);
            if (FAILED(hr)) {
                ZRL_TEXT_TRACE(100, u"PerformDevice - Failed message transmission.");
                productFailed = true;
            } else if (productPayload.empty() || productError != 0) {
                ZRL_TEXT_TRACE(100, u"PerformDevice - system error.");
                productFailed = true;
            } else {
                product = ZRLProductToken(productPayload);
                productFailed = !product.has_value();
            }
            // A failed product query fails 'p' only; the statistics stand.
            last = hr;
        }
        socket->UnlockExclusive();
        // Must precede ReleaseExclusive, so the report belongs to this holding. Only S_FALSE
        // counts as a timeout; a failure status sent by the sensor shows that it answered.
        state->ReportTimeout(last == S_FALSE ? TRUE : FALSE);
    }
    state->ReleaseExclusive();

    // Entries follow the order of the request, one per letter. A failed "#Ii" fails all of them,
    // 'k' and 'p' included, even if "#PQ" brought a number.
    for (WORD letter : letters) {
        ZRLInspectionEntry entry;
        entry.letter = letter;
        entry.timestamp = Now();
        if (!available) {
            SetFailed(entry, kZRLEntryUnavailable);
            ZRL_TEXT_TRACE(100, u"PerformDevice - Device suspended.");
        } else if (runFailed) {
            SetFailed(entry, kZRLEntryFailed);
            ZRL_TEXT_TRACE(100, u"PerformDevice - system error.");
        } else if (letter == u'k') {
            entry.value = "0";
        } else if (letter == u'p') {
            if (productFailed || !product)
                SetFailed(entry, kZRLEntryFailed);
            else
                SetValue(entry, *product);
        } else if (const int field = StatisticField(letter); field >= 0) {
            if (static_cast<size_t>(field) < fields->size())
                SetValue(entry, (*fields)[static_cast<size_t>(field)]);
            else
                SetFailed(entry, kZRLEntryFailed);
        } else {
            entry.value = "0";
        }
        response.Entries().push_back(std::move(entry));
    }
    return last;
}

// Handles each letter separately, taking and releasing the device every time, so one letter's
// failure does not stop the next. The result is that of the last exchange or refused product
// number; other skipped letters leave it unchanged.
HRESULT PerformSingle(const ZRLTextQuery& query, IZRLRuntime* runtime, OperationResponse& response, IZRLDevice* device,
                      IZRLNetworkIO* socket, const std::vector<WORD>& letters)
{
    HRESULT last = S_OK;
    for (WORD letter : letters) {
        ZRLInspectionEntry entry;
        entry.letter = letter;
        entry.timestamp = Now();
        // Reading 'k' has no command: the entry keeps its defaults, value "0" and status good, and
        // the device is not contacted.
        if (!query.write && letter == u'k') {
            response.Entries().push_back(std::move(entry));
            continue;
        }
        if (query.write && letter == u'p' && query.writeValue <= 0) {
            // "#PI " without digits is no product number.
            SetFailed(entry, kZRLEntryFailed);
            response.Entries().push_back(std::move(entry));
            last = E_INVALIDARG;
            continue;
        }
        if (letter < 0x21 || letter > 0x7E || (!query.write && letter == u'z')) {
            // "#Iiz" resets the statistics, and a control byte would cut the command short (a
            // write of CR would send "#Iiz" CR, the reset of all): neither reads nor writes send
            // them; only the letter 'k' writes the reset of all.
            SetFailed(entry, kZRLEntryFailed);
            response.Entries().push_back(std::move(entry));
            continue;
        }
        const std::string command = CommandFor(query.write, letter, query.writeValue);

        zrl::ComPtr<IZRLDeviceState> state;
        if (FAILED(runtime->GetDeviceState(device, &state)) || !state) {
            SetFailed(entry, kZRLEntryUnavailable);
            ZRL_TEXT_TRACE(100, u"PerformDevice - device state not found.");
            response.Entries().push_back(std::move(entry));
            continue;
        }
        if (FAILED(state->AcquireExclusive())) {
            SetFailed(entry, kZRLEntryUnavailable);
            ZRL_TEXT_TRACE(100, u"PerformDevice - could not request exclusive use of device.");
            response.Entries().push_back(std::move(entry));
            continue;
        }
        // The exclusive use must be given back before moving on, or the next letter would ask for
        // it while it is still held.
        if (state->IsAvailable() == 0) {
            state->ReleaseExclusive();
            SetFailed(entry, kZRLEntryUnavailable);
            ZRL_TEXT_TRACE(100, u"PerformDevice - Device suspended.");
            response.Entries().push_back(std::move(entry));
            continue;
        }
        std::string payload;
        DWORD error = 0;
        last = LockedExchange(socket, device, command, payload, error);
        // On a failure code the device is released without a timeout report, so its state hears
        // only of exchanges that ended in S_OK or S_FALSE.
        if (FAILED(last)) {
            state->ReleaseExclusive();
            ZRL_TEXT_TRACE(100, u"PerformDevice - Failed message transmission.");
        } else {
            state->ReportTimeout(last == S_FALSE ? TRUE : FALSE);
            state->ReleaseExclusive();
        }
        if (FAILED(last) || last == S_FALSE || error != 0 || payload.empty()) {
            SetFailed(entry, kZRLEntryFailed);
            ZRL_TEXT_TRACE(100, u"PerformDevice - system error.");
        } else if (query.write) {
            // A write's reply carries no statistic: the write went through whatever its text.
            std::string value = payload;
            if (letter == u'p') {
                if (auto token = ZRLProductToken(payload))
                    value = std::move(*token);
            }
            // Text that is not a number is kept as the value with number 0, and the status stays
            // good. For 'p' the second token is used if there is one, otherwise the whole payload.
            entry.number = ZRLParseStatistic(value).value_or(0);
            entry.value = std::move(value);
        } else if (letter == u'p') {
            const auto token = ZRLProductToken(payload);
            if (token)
                SetValue(entry, *token);
            else
                SetFailed(entry, kZRLEntryFailed);
        } else {
            // The whole payload must be the number, as nothing is split here: "7" is good, while
            // "7 8" gives a failed entry.
            SetValue(entry, payload);
        }
        response.Entries().push_back(std::move(entry));
    }
    return last;
}

} // namespace

HRESULT PerformDevice(const ZRLTextQuery& query, IZRLRuntime* runtime, OperationResponse& response, IZRLDevice* device,
                      const WORD* letters)
{
    // Declared first and so destroyed last: a waiter wakes only after the entries are filled and
    // the socket reference is dropped. The early returns below release it too.
    CompletionSignal signal(query.completion);
    response.Clear();
    if (runtime == nullptr || device == nullptr)
        return E_POINTER;
    zrl::ComPtr<IZRLNetworkIO> socket;
    HRESULT hr = runtime->GetFixedPortNetworkIO(device, &socket);
    if (FAILED(hr))
        return hr;
    if (!socket)
        return E_FAIL;
    const std::vector<WORD> wanted = TakeLetters(letters);
    // The count includes duplicates and 'k' or 'p', so "kp" also takes the batch path and sends
    // "#Ii". An empty list goes to PerformSingle, which returns S_OK without entries.
    if (!query.write && wanted.size() >= 2)
        return PerformBatch(runtime, response, device, socket.Get(), wanted);
    return PerformSingle(query, runtime, response, device, socket.Get(), wanted);
}

// Uses the table that the batch path indexes, so an accepted letter other than 'k' and 'p' has a
// field in the "#Ii" reply.
bool ZRLIsRequestLetter(WORD letter) noexcept
{
    return letter == u'k' || letter == u'p' || StatisticField(letter) >= 0;
}
