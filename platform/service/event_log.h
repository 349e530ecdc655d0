// The event log on syslog: an event source writes its entries with the source name as the
// syslog ident (facility daemon) and a priority that matches the entry type. Tests redirect
// the entries to a sink of their own with zrl::SetEventLogSink.
#pragma once

#include "platform/service/sync.h"

#include <functional>
#include <string>
#include <vector>

using PSID = void*;

inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// Only the local machine's log: serverName must be null or empty (else ERROR_NOT_SUPPORTED).
HANDLE RegisterEventSourceW(LPCWSTR serverName, LPCWSTR sourceName) noexcept;
HANDLE RegisterEventSourceA(LPCSTR serverName, LPCSTR sourceName) noexcept;
inline HANDLE RegisterEventSource(LPCWSTR serverName, LPCWSTR sourceName) noexcept
{
    return RegisterEventSourceW(serverName, sourceName);
}

// One entry whose text is the strings joined by blanks, after "event <id>, category <n>: " when
// either is non-zero; control characters become blanks so an entry stays one line. The user id
// and the raw data are not logged.
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid, WORD numStrings,
                  DWORD dataSize, LPCWSTR* strings, LPVOID rawData) noexcept;
BOOL ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid, WORD numStrings,
                  DWORD dataSize, LPCSTR* strings, LPVOID rawData) noexcept;
inline BOOL ReportEvent(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid, WORD numStrings,
                        DWORD dataSize, LPCWSTR* strings, LPVOID rawData) noexcept
{
    return ReportEventW(eventLog, type, category, eventId, userSid, numStrings, dataSize, strings, rawData);
}

BOOL DeregisterEventSource(HANDLE eventLog) noexcept;

namespace zrl {

struct EventLogRecord
{
    std::string source; // UTF-8
    WORD type = 0;
    WORD category = 0;
    DWORD eventId = 0;
    std::vector<std::string> strings; // UTF-8, as given
    int priority = 0;                 // the syslog priority (LOG_ERR, LOG_WARNING, ...)
    std::string text;                 // the line written to syslog
};

using EventLogSink = std::function<void(const EventLogRecord&)>;

// Sends every entry to `sink` instead of syslog (an empty sink restores syslog); returns the
// previous sink. The sink is called with no lock held, on the reporting thread.
EventLogSink SetEventLogSink(EventLogSink sink);

} // namespace zrl
