/*
 * Turns trace calls into XML records and passes them to the log writer. A source condenses its
 * settings into one threshold at construction, and a message compares its level with that before
 * doing any other work. The message then grows in a fixed order: BeginTrace builds the start tag,
 * SetElement stores values, and TraceMsg adds text and elements, closes the record and appends it.
 * The message holds a plain pointer to its source, so the source must outlive the span from
 * BeginTrace to TraceMsg. Exceptions are caught here and become a false result, an HRESULT or a
 * silent source.
 */
#include "platform/logbridge/logbridge.h"

#include "platform/com/alloc.h"
#include "platform/logbridge/log_file.h"
#include "platform/logbridge/settings.h"
#include "platform/logbridge/xml_text.h"
#include "platform/registry/text.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <unistd.h>

using namespace zrl::logbridge;

namespace {

// Above every 32-bit level: nothing is written.
constexpr std::uint64_t kOff = std::uint64_t{1} << 32;

// Digits are collected from the lowest up, padded with zeros and then emitted backwards: 7 with
// width 3 gives "007". The do loop makes zero yield one digit. The buffer holds the 20 digits of
// the largest 64-bit value; width must not exceed 24.
void AppendNumber(std::string& out, std::uint64_t value, int width = 1)
{
    char digits[24];
    int count = 0;
    do
    {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count < width)
        digits[count++] = '0';
    while (count > 0)
        out.push_back(digits[--count]);
}

// UTC, ISO 8601 with milliseconds: 2024-05-01T12:34:56.789Z
void AppendTime(std::string& out, std::chrono::system_clock::time_point now)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Division truncates toward zero, so times before 1970 need one second less and a remainder
    // moved into 0 to 999. For -1 ms this gives second -1 and 999 ms, that is 23:59:59.999 on the
    // last day of 1969.
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    const auto millis = static_cast<std::uint64_t>((ms % 1000 + 1000) % 1000);
    std::tm utc{};
    // The reentrant form fills a local structure, so threads tracing at once do not share a
    // buffer.
    gmtime_r(&seconds, &utc);
    AppendNumber(out, static_cast<std::uint64_t>(utc.tm_year) + 1900, 4);
    out.push_back('-');
    AppendNumber(out, static_cast<std::uint64_t>(utc.tm_mon) + 1, 2);
    out.push_back('-');
    AppendNumber(out, static_cast<std::uint64_t>(utc.tm_mday), 2);
    out.push_back('T');
    AppendNumber(out, static_cast<std::uint64_t>(utc.tm_hour), 2);
    out.push_back(':');
    AppendNumber(out, static_cast<std::uint64_t>(utc.tm_min), 2);
    out.push_back(':');
    AppendNumber(out, static_cast<std::uint64_t>(utc.tm_sec), 2);
    out.push_back('.');
    AppendNumber(out, millis, 3);
    out.push_back('Z');
}

std::uint64_t ThreadId() noexcept
{
    // Cached per thread, so the system call is made once for each thread and not for each record.
    static thread_local const auto id = static_cast<std::uint64_t>(::gettid());
    return id;
}

} // namespace

// ---- ORelTrace ------------------------------------------------------------------------------

ORelTrace::ORelTrace(const char* registrationPath, int elementCount, const char* const* elementNames,
                     const char* sourceText) noexcept
    : m_threshold(kOff)
{
    try
    {
        for (int i = 0; elementNames != nullptr && i < elementCount; ++i)
        {
            const char* name = elementNames[i];
            // Accepted names are later written as tags without escaping, so they must pass
            // IsXmlName here. Invalid, null and repeated names are dropped; SetElement then
            // answers false for the invalid ones.
            if (name != nullptr && IsXmlName(name) &&
                std::find(m_elementNames.begin(), m_elementNames.end(), name) == m_elementNames.end())
                m_elementNames.emplace_back(name);
        }
        if (sourceText != nullptr)
            m_sourceText = sourceText;

        std::u16string path;
        // A null path leaves the string empty, for which ReadSettings returns the defaults.
        if (registrationPath != nullptr)
            zrl::registry::Utf8ToUtf16(registrationPath, path);
        const TraceSettings settings = ReadSettings(path);
        m_log =
            LogFile::ForPath({settings.logFile, settings.maxFileSize, settings.applicationName, ZRL_MODULE_VERSION});
        // Set last, when the writer is in place; until then the source is off. With a minimum of
        // 200, level 199 is dropped and 200 is written.
        m_threshold.store(settings.enabled ? settings.minimumLevel : kOff, std::memory_order_relaxed);
    }
    catch (...)
    {
        // Without its settings or its writer the source stays silent.
        m_log.reset();
        m_threshold.store(kOff, std::memory_order_relaxed);
    }
}

ORelTrace::~ORelTrace() = default;

void* ORelTrace::operator new(std::size_t size)
{
    if (void* p = CoTaskMemAlloc(size))
        return p;
    throw std::bad_alloc();
}

// Being noexcept, a null result makes the new expression yield null without running the
// constructor.
void* ORelTrace::operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return CoTaskMemAlloc(size);
}

void ORelTrace::operator delete(void* p) noexcept
{
    CoTaskMemFree(p);
}

void ORelTrace::operator delete(void* p, const std::nothrow_t&) noexcept
{
    CoTaskMemFree(p);
}

HRESULT ORelTrace::Register(LPCWSTR registrationPath, LPCWSTR applicationName, void* /*module*/)
{
    if (registrationPath == nullptr)
        return E_INVALIDARG;
    try
    {
        // A missing application name is passed as empty, which leaves a stored one unchanged.
        return RegisterSource(registrationPath, applicationName != nullptr ? applicationName : u"");
    }
    catch (...)
    {
        // Whatever was thrown is reported as this one code, so no exception reaches the caller.
        return E_OUTOFMEMORY;
    }
}

HRESULT ORelTrace::Unregister(void* /*module*/)
{
    try
    {
        return UnregisterProgram();
    }
    catch (...)
    {
        return E_OUTOFMEMORY;
    }
}

// ---- OTraceMsg ------------------------------------------------------------------------------

OTraceMsg::OTraceMsg() noexcept = default;
OTraceMsg::~OTraceMsg() = default;

bool OTraceMsg::BeginTrace(ORelTrace* source, DWORD level, const char* sourceFile, int line) noexcept
{
    // Any unfinished message is dropped first, so after a false answer SetElement and TraceMsg do
    // nothing.
    m_source = nullptr;
    if (source == nullptr || level < source->m_threshold.load(std::memory_order_relaxed))
        return false;
    try
    {
        m_record.clear();
        m_record += "<record level=\"";
        AppendNumber(m_record, level);
        m_record += "\" time=\"";
        AppendTime(m_record, std::chrono::system_clock::now());
        m_record += "\" file=\"";
        AppendXmlText(m_record, sourceFile != nullptr ? sourceFile : "", XmlContext::Attribute);
        m_record += "\" line=\"";
        if (line < 0)
            m_record.push_back('-');
        // The sign is written separately and the magnitude taken in unsigned 64-bit arithmetic: -5
        // gives 5, and even the smallest int works, where plain negation would overflow.
        AppendNumber(m_record, line < 0 ? 0u - static_cast<std::uint64_t>(line) : static_cast<std::uint64_t>(line));
        m_record += "\" thread=\"";
        AppendNumber(m_record, ThreadId());
        m_record += '"';
        if (!source->m_sourceText.empty())
        {
            m_record += " source=\"";
            AppendXmlText(m_record, source->m_sourceText, XmlContext::Attribute);
            m_record += '"';
        }
        m_record += '>';
        // Both lists run parallel to the source's element names, and assigning them clears what an
        // earlier message left behind.
        m_values.assign(source->m_elementNames.size(), std::string());
        m_set.assign(source->m_elementNames.size(), false);
    }
    catch (...)
    {
        return false;
    }
    // Set only once the whole start tag stands; a failure above leaves the message inactive.
    m_source = source;
    return true;
}

bool OTraceMsg::SetElement(const char* name, const char* value) noexcept
{
    if (m_source == nullptr || name == nullptr)
        return false;
    const auto& names = m_source->m_elementNames;
    const auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end())
        return false;
    const auto index = static_cast<std::size_t>(found - names.begin());
    try
    {
        // The value is copied, so the caller's string may go away; null is stored as empty.
        // Setting a name again replaces its value.
        m_values[index] = value != nullptr ? value : "";
    }
    catch (...)
    {
        return false;
    }
    // Marked after the copy, so a first value that could not be stored is left out of the record.
    m_set[index] = true;
    return true;
}

bool OTraceMsg::TraceMsg(LPCWSTR text) noexcept
{
    ORelTrace* source = m_source;
    // The message ends here whatever follows, so a second call cannot write the same record twice.
    m_source = nullptr;
    if (source == nullptr || !source->m_log)
        return false;
    try
    {
        m_record += "<message>";
        AppendXmlText(m_record, std::u16string_view(text != nullptr ? text : u""), XmlContext::Content);
        m_record += "</message>";
        for (std::size_t i = 0; i < m_values.size(); ++i)
        {
            // Elements never set are omitted, while one set to an empty string is written empty.
            // The order is that of the source's declaration, not of the SetElement calls.
            if (!m_set[i])
                continue;
            const std::string& name = source->m_elementNames[i];
            m_record += '<';
            m_record += name;
            m_record += '>';
            AppendXmlText(m_record, m_values[i], XmlContext::Content);
            m_record += "</";
            m_record += name;
            m_record += '>';
        }
        // A line break inside the end tag starts each record on a line of its own without putting
        // text between the elements.
        m_record += "</record\n>";
        return source->m_log->Append(m_record);
    }
    catch (...)
    {
        return false;
    }
}
