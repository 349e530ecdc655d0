/*
 * Turns Windows event log calls into syslog lines. Registering stores the source name as UTF-8 in
 * an object behind a handle; reporting looks that object up, builds a record from its name and the
 * caller's arguments, and passes the record to the installed sink or, without one, to syslog. The
 * W and A entry points share one template for registering and one for reporting. The sink and the
 * syslog idents have a lock each, and the sink's is released before an entry is delivered.
 */
#include "platform/service/event_log.h"

#include "platform/base/critical_section.h"
#include "platform/service/kernel.h"

#include <memory>
#include <set>
#include <syslog.h>

namespace {

class EventSource final : public zrl::detail::KernelObject
{
public:
    explicit EventSource(std::string name) : name_(std::move(name)) {}
    const std::string& Name() const { return name_; }

private:
    const std::string name_;
};

// Unpaired surrogates become U+FFFD.
std::string ToUtf8(const char16_t* text)
{
    std::string out;
    for (const char16_t* p = text; *p != 0; ++p) {
        char32_t c = *p;
        // At the last character p[1] is the terminator, which fails the range test, so a lone high
        // surrogate at the end is not read past.
        if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which the last
            // branch below writes as F0 9F 98 80.
            c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string ToUtf8(const char* text)
{
    return text;
}

// The type must equal one of the constants: a combination such as error and warning (0x0003) gives
// false and leaves priority untouched.
bool PriorityOf(WORD type, int& priority)
{
    switch (type) {
    case EVENTLOG_ERROR_TYPE:
        priority = LOG_ERR;
        return true;
    case EVENTLOG_WARNING_TYPE:
        priority = LOG_WARNING;
        return true;
    case EVENTLOG_INFORMATION_TYPE:
    case EVENTLOG_SUCCESS:
        priority = LOG_INFO;
        return true;
    case EVENTLOG_AUDIT_SUCCESS:
        priority = LOG_NOTICE;
        return true;
    case EVENTLOG_AUDIT_FAILURE:
        priority = LOG_WARNING;
        return true;
    default:
        return false;
    }
}

// Event 7, category 0 and the strings "disk" and "full\n" give "event 7, category 0: disk full ".
// Only the returned text is cleaned; record.strings keeps the newline.
std::string ComposeText(const zrl::EventLogRecord& record)
{
    std::string text;
    if (record.eventId != 0 || record.category != 0)
        text = "event " + std::to_string(record.eventId) + ", category " + std::to_string(record.category) + ": ";
    for (std::size_t i = 0; i < record.strings.size(); ++i) {
        if (i > 0)
            text += ' ';
        text += record.strings[i];
    }
    // The cast spares UTF-8 bytes from 0x80 up: where char is signed they are negative and would
    // count as below 0x20.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    return text;
}

struct SinkState
{
    CRITICAL_SECTION lock;
    // Shared so that a reporting thread can copy the pointer under the lock and call the sink
    // after releasing it, even if the sink is replaced meanwhile.
    std::shared_ptr<const zrl::EventLogSink> sink ZRL_GUARDED_BY(lock);
};

SinkState& Sink()
{
    static auto* state = new SinkState;
    return *state;
}

struct SyslogState
{
    CRITICAL_SECTION lock;
    std::set<std::string> idents ZRL_GUARDED_BY(lock); // syslog keeps the ident pointer, so idents are never freed
};

SyslogState& Syslog()
{
    static auto* state = new SyslogState;
    return *state;
}

void WriteToSyslog(const zrl::EventLogRecord& record)
{
    auto& state = Syslog();
    // openlog sets state for the whole process, so the lock covers both calls; otherwise another
    // source's openlog could come in between and put the wrong name on this entry.
    zrl::CriticalSectionLock lock(state.lock);
    // A name seen before yields its existing node, and set nodes do not move on later inserts, so
    // the pointer given to openlog stays valid.
    const auto ident = state.idents.insert(record.source).first;
    ::openlog(ident->c_str(), LOG_PID, LOG_DAEMON);
    ::syslog(record.priority, "%s", record.text.c_str());
}

template <class Char>
HANDLE Register(const Char* serverName, const Char* sourceName) noexcept
{
    if (serverName != nullptr && *serverName != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (sourceName == nullptr || *sourceName == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        HANDLE handle = zrl::detail::InsertHandle(std::make_shared<EventSource>(ToUtf8(sourceName)));
        if (handle == nullptr)
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return handle;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

template <class Char>
BOOL Report(HANDLE eventLog, WORD type, WORD category, DWORD eventId, WORD numStrings,
            const Char* const* strings) noexcept
{
    // The shared pointer keeps the source alive to the end of the report, even if another thread
    // deregisters the handle meanwhile.
    auto source = zrl::detail::LookupHandleAs<EventSource>(eventLog);
    if (!source) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    zrl::EventLogRecord record;
    if (!PriorityOf(type, record.priority) || (numStrings > 0 && strings == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (WORD i = 0; i < numStrings; ++i) {
        if (strings[i] == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    try {
        record.source = source->Name();
        record.type = type;
        record.category = category;
        record.eventId = eventId;
        for (WORD i = 0; i < numStrings; ++i)
            record.strings.push_back(ToUtf8(strings[i]));
        record.text = ComposeText(record);

        std::shared_ptr<const zrl::EventLogSink> sink;
        {
            auto& state = Sink();
            zrl::CriticalSectionLock lock(state.lock);
            sink = state.sink;
        }
        if (sink)
            (*sink)(record);
        else
            WriteToSyslog(record);
        return TRUE;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

} // namespace

HANDLE RegisterEventSourceW(LPCWSTR serverName, LPCWSTR sourceName) noexcept
{
    return Register(serverName, sourceName);
}

HANDLE RegisterEventSourceA(LPCSTR serverName, LPCSTR sourceName) noexcept
{
    return Register(serverName, sourceName);
}

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID, WORD numStrings, DWORD,
                  LPCWSTR* strings, LPVOID) noexcept
{
    return Report(eventLog, type, category, eventId, numStrings, strings);
}

BOOL ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID, WORD numStrings, DWORD,
                  LPCSTR* strings, LPVOID) noexcept
{
    return Report(eventLog, type, category, eventId, numStrings, strings);
}

BOOL DeregisterEventSource(HANDLE eventLog) noexcept
{
    // Refuses a handle that names another kind of object, such as a mutex, which then stays in the
    // handle table.
    auto isSource = [](const zrl::detail::KernelObject& object) {
        return dynamic_cast<const EventSource*>(&object) != nullptr;
    };
    if (!zrl::detail::RemoveHandle(eventLog, isSource)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

namespace zrl {

EventLogSink SetEventLogSink(EventLogSink sink)
{
    auto replacement = sink ? std::make_shared<const EventLogSink>(std::move(sink)) : nullptr;
    std::shared_ptr<const EventLogSink> previous;
    {
        auto& state = Sink();
        zrl::CriticalSectionLock lock(state.lock);
        // A report that copied the old sink before this exchange may still be running it after the
        // function returns, so whatever the old sink uses must outlive such reports.
        previous = std::exchange(state.sink, std::move(replacement));
    }
    return previous ? *previous : EventLogSink{};
}

} // namespace zrl
