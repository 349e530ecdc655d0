/*
 * Reads values from the server's registry key, fills the settings block from them and builds alarm
 * message texts. Value reads go through OpenServerKey, work on a local copy and write to the
 * caller's variable only on success. ReadServerSettings builds on that: it hands in variables that
 * already hold a usable value and ignores failures, since a failed read leaves them as they were.
 * Numbers and message formats outside their range are replaced by the defaults and traced. The
 * reader keeps just the two key names, so its methods can be called in any order.
 */
#include "RuntimeLIB/framework/OPCSettings.h"

#include "RuntimeLIB/framework/OPCStopwatch.h"
#include "RuntimeLIB/framework/OPCTrace.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Closes a key at the end of the scope.
class KeyCloser
{
public:
    // Takes over the key, which must not be closed elsewhere; null is accepted and ignored.
    explicit KeyCloser(HKEY key) noexcept : m_key(key) {}
    ~KeyCloser()
    {
        if (m_key != nullptr)
            RegCloseKey(m_key);
    }
    // A copy would close the same handle twice.
    KeyCloser(const KeyCloser&) = delete;
    KeyCloser& operator=(const KeyCloser&) = delete;

private:
    HKEY m_key;
};

// Serves both the server key and its Configuration subkey. A value that is absent, not a string or
// too long gives E_FAIL with *value untouched. The buffer can throw std::bad_alloc, which callers
// must catch.
HRESULT QueryString(HKEY key, LPCWSTR valueName, DWORD maxChars, std::u16string* value)
{
    DWORD type = 0;
    DWORD bytes = 0;
    if (RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS)
        return E_FAIL;
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return E_FAIL;
    // Room for the longest accepted text, its terminator and one character more, which tells a
    // text that is too long.
    std::vector<WCHAR> buffer(static_cast<std::size_t>(maxChars) + 2, u'\0');
    // In bytes, as the registry counts. With maxChars 259 the buffer has 261 characters, so 522
    // bytes; larger data makes the query below fail, which also rejects it.
    DWORD size = static_cast<DWORD>(buffer.size() * sizeof(WCHAR));
    if (RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &size) !=
        ERROR_SUCCESS)
        return E_FAIL;
    // Stored data may end with no terminator, one or several, so the length comes from the byte
    // count and trailing NULs are dropped.
    std::size_t length = size / sizeof(WCHAR);
    while (length > 0 && buffer[length - 1] == u'\0')
        --length;
    const std::u16string text(buffer.data(), length);
    // A text with a NUL inside ends there, as a C string would.
    const std::size_t end = text.find(u'\0');
    const std::u16string result = end == std::u16string::npos ? text : text.substr(0, end);
    // Checked after the cut at the first NUL, so only the part that is kept counts towards the
    // limit.
    if (result.size() > maxChars)
        return E_FAIL;
    *value = result;
    return S_OK;
}

std::u16string Widen(const char* text)
{
    std::u16string result;
    // The step through unsigned char keeps a byte above 0x7F from being sign-extended: 0xE9
    // becomes U+00E9, not U+FFE9.
    while (*text != '\0')
        result.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text++)));
    return result;
}

std::u16string DecimalText(DWORD value)
{
    return Widen(std::to_string(value).c_str());
}

} // namespace

// Descends one level at a time. The parent keys close on return, while the server key stays usable
// because an open registry handle does not depend on its parents.
HRESULT COPCSettingsReader::OpenServerKey(HKEY* key) const
{
    if (key == nullptr)
        return E_POINTER;
    *key = nullptr;
    HKEY software = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &software) != ERROR_SUCCESS)
        return E_FAIL;
    KeyCloser closeSoftware(software);
    HKEY maker = nullptr;
    if (RegOpenKeyExW(software, m_makerName.c_str(), 0, KEY_READ, &maker) != ERROR_SUCCESS)
        return E_FAIL;
    KeyCloser closeMaker(maker);
    HKEY server = nullptr;
    if (RegOpenKeyExW(maker, m_serverName.c_str(), 0, KEY_READ, &server) != ERROR_SUCCESS)
        return E_FAIL;
    *key = server;
    return S_OK;
}

HRESULT COPCSettingsReader::ReadDwordSetting(LPCWSTR valueName, DWORD* value) const
{
    if (value == nullptr)
        return E_POINTER;
    HKEY key = nullptr;
    if (FAILED(OpenServerKey(&key)))
        return E_FAIL;
    KeyCloser closeKey(key);
    // Starts from the caller's value and is written back only on success, so a failed query cannot
    // leave a partial result there.
    DWORD copy = *value;
    DWORD size = sizeof(copy);
    if (RegQueryValueExW(key, valueName, nullptr, nullptr, reinterpret_cast<LPBYTE>(&copy), &size) != ERROR_SUCCESS)
        return E_FAIL;
    *value = copy;
    return S_OK;
}

HRESULT COPCSettingsReader::ReadBoolSetting(LPCWSTR valueName, BOOL* value) const
{
    if (value == nullptr)
        return E_POINTER;
    DWORD copy = static_cast<DWORD>(*value);
    const HRESULT hr = ReadDwordSetting(valueName, &copy);
    // The number is passed on as stored, so 2 stays 2; test the result against zero, not against
    // TRUE.
    if (SUCCEEDED(hr))
        *value = static_cast<BOOL>(copy);
    return hr;
}

HRESULT COPCSettingsReader::ReadStringSetting(LPCWSTR valueName, std::u16string* value, DWORD maxChars) const
{
    if (value == nullptr)
        return E_POINTER;
    HKEY key = nullptr;
    if (FAILED(OpenServerKey(&key)))
        return E_FAIL;
    KeyCloser closeKey(key);
    // Turns a memory shortage into an HRESULT, so callers see a result code like any other
    // failure.
    try {
        return QueryString(key, valueName, maxChars, value);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT COPCSettingsReader::ReadConfigurationSetting(LPCWSTR valueName, std::u16string* value) const
{
    if (value == nullptr)
        return E_POINTER;
    HKEY key = nullptr;
    if (FAILED(OpenServerKey(&key)))
        return E_FAIL;
    KeyCloser closeKey(key);
    HKEY configuration = nullptr;
    if (RegOpenKeyExW(key, kConfigurationSubkey, 0, KEY_READ, &configuration) != ERROR_SUCCESS)
        return E_FAIL;
    KeyCloser closeConfiguration(configuration);
    try {
        return QueryString(configuration, valueName, kMaxConfigurationSetting, value);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT COPCSettingsReader::ReadDataLinkName(std::u16string* name) const
{
    if (name == nullptr)
        return E_POINTER;
    for (LPCWSTR valueName : {kDataLinkFileValue, kDataLinkNameValue}) {
        std::u16string text;
        const HRESULT hr = ReadConfigurationSetting(valueName, &text);
        // A memory shortage says nothing about whether the value exists, so it ends the search
        // instead of falling through to the other name.
        if (hr == E_OUTOFMEMORY)
            return hr;
        if (SUCCEEDED(hr) && !text.empty()) {
            *name = std::move(text);
            return S_OK;
        }
    }
    return E_FAIL;
}

std::u16string COPCSettingsReader::ReadConfigurationFileName(std::u16string_view defaultName) const
{
    std::u16string text;
    // A value that is not a string or is longer than 259 characters also leads to the default
    // name.
    if (SUCCEEDED(ReadConfigurationSetting(kFileNameValue, &text)) && !text.empty())
        return text;
    return std::u16string(defaultName);
}

bool IsValidAlarmMessageFormat(std::u16string_view format) noexcept
{
    std::size_t count = 0;
    // Goes on two characters after each match. Only the pair "%s" is looked for: "%d" is ignored,
    // and "%%s" counts as one placeholder.
    for (std::size_t at = format.find(u"%s"); at != std::u16string_view::npos; at = format.find(u"%s", at + 2))
        ++count;
    return count == 2;
}

std::u16string FormatAlarmMessage(std::u16string_view format, std::u16string_view first, std::u16string_view second)
{
    // Guarantees that both searches below succeed; substr would throw on a position that was not
    // found.
    if (!IsValidAlarmMessageFormat(format))
        format = kDefaultAlarmMessageFormat;
    std::u16string result;
    result.reserve(format.size() + first.size() + second.size());
    // Both positions are taken from the template before anything is inserted, so a "%s" inside the
    // first argument stays as text. For "%s: %s", a is 0 and b is 4, the middle part is the 2
    // characters ": ", and "Tank" with "High" gives "Tank: High".
    const std::size_t a = format.find(u"%s");
    const std::size_t b = format.find(u"%s", a + 2);
    result.append(format.substr(0, a));
    result.append(first);
    result.append(format.substr(a + 2, b - a - 2));
    result.append(second);
    result.append(format.substr(b + 2));
    return result;
}

HRESULT ReadServerSettings(const COPCSettingsReader& reader, COPCSettings& s, COPCStopwatch* stopwatch,
                           const SettingsTraceFunction& trace)
{
    // Fallbacks come from a fresh block, as the one passed in may already hold other values.
    const COPCSettings defaults;
    auto outOfRange = [&](const char16_t* name, const std::u16string& value, const std::u16string& fallback) {
        // Calling an empty std::function would throw, so tracing is optional.
        if (trace)
            trace(std::u16string(u"Setting ") + name + u" = " + value + u" is out of range; the default " + fallback +
                      u" is used.",
                  kTraceLevelFailure);
    };
    auto readBool = [&](const char16_t* name, BOOL& field) { reader.ReadBoolSetting(name, &field); };
    auto readDword = [&](const char16_t* name, DWORD& field) { reader.ReadDwordSetting(name, &field); };
    // A zero (and for worker counts an absurdly large) value falls back to the default.
    auto readPositive = [&](const char16_t* name, DWORD& field, DWORD fallback, DWORD maximum) {
        // A failed read returns before the range check, so a missing value is not traced and the
        // field keeps its content. A ComponentNumThreads of 300 exceeds 256, is traced and becomes
        // 5.
        DWORD value = field;
        if (FAILED(reader.ReadDwordSetting(name, &value)))
            return;
        if (value == 0 || value > maximum) {
            outOfRange(name, DecimalText(value), DecimalText(fallback));
            value = fallback;
        }
        field = value;
    };
    // No DWORD is greater than this, so with it only zero is rejected.
    constexpr DWORD kNoMaximum = 0xFFFFFFFFu;

    readBool(u"AlwaysForceUpdate", s.alwaysForceUpdate);
    readBool(u"AlwaysUpdateTimestamp", s.alwaysUpdateTimestamp);
    readBool(u"ShowPropertyNodes", s.showPropertyNodes);
    {
        std::u16string format = s.defaultAlarmMessageFormat;
        // A text over 1023 characters fails here and leaves the current format in place without a
        // trace; only a text that was read but lacks exactly two "%s" resets it to the default.
        if (SUCCEEDED(reader.ReadStringSetting(u"DefaultAlarmMessageFormat", &format))) {
            if (IsValidAlarmMessageFormat(format)) {
                s.defaultAlarmMessageFormat = std::move(format);
            } else {
                outOfRange(u"DefaultAlarmMessageFormat", u"\"" + format + u"\"",
                           u"\"" + std::u16string(kDefaultAlarmMessageFormat) + u"\"");
                s.defaultAlarmMessageFormat = kDefaultAlarmMessageFormat;
            }
        }
    }
    // Read without a range check, so zero is accepted here, unlike the settings read with
    // readPositive.
    readDword(u"DormantTime", s.dormantTime);
    readPositive(u"DormantCollectionRate", s.dormantCollectionRate, defaults.dormantCollectionRate, kNoMaximum);
    readDword(u"ScannerStopDelay", s.scannerStopDelay);
    readDword(u"MaxTags", s.maxTags);
    readPositive(u"ScanRate", s.scanRate, defaults.scanRate, kNoMaximum);
    readDword(u"BackgroundDelay", s.backgroundDelay);
    readDword(u"BackgroundMinIdle", s.backgroundMinIdle);
    {
        // The atomics cannot bind to the plain references the helpers take, so locals carry the
        // values. Other threads thus see only the final rate, never a rejected one.
        BOOL poll = s.backgroundPoll.load();
        readBool(u"BackgroundPoll", poll);
        s.backgroundPoll.store(poll);
        DWORD rate = s.backgroundPollRate.load();
        readPositive(u"BackgroundPollRate", rate, defaults.backgroundPollRate.load(), kNoMaximum);
        s.backgroundPollRate.store(rate);
    }
    readBool(u"PeriodicConfigurationUpdate", s.periodicConfigurationUpdate);
    readPositive(u"ConfigurationUpdateRate", s.configurationUpdateRate, defaults.configurationUpdateRate, kNoMaximum);
    readBool(u"NamesCaseSensitive", s.namesCaseSensitive);
    readDword(u"ConversionStrictness", s.conversionStrictness);
    readPositive(u"ComponentNumThreads", s.componentNumThreads, defaults.componentNumThreads, kMaxWorkerThreads);
    readPositive(u"DAComponentNumThreads", s.daComponentNumThreads, defaults.daComponentNumThreads, kMaxWorkerThreads);
    readPositive(u"AEComponentNumThreads", s.aeComponentNumThreads, defaults.aeComponentNumThreads, kMaxWorkerThreads);
    readPositive(u"ChannelMaxTags", s.channelMaxTags, defaults.channelMaxTags, kNoMaximum);
    readDword(u"SubscriptionUpdateMethod", s.subscriptionUpdateMethod);
    {
        // The initial TRUE is never applied by itself: without a readable value the stopwatch
        // keeps its state. Any nonzero number is normalised to TRUE.
        BOOL watch = TRUE;
        if (SUCCEEDED(reader.ReadBoolSetting(u"DebugWatchEnable", &watch)) && stopwatch != nullptr)
            stopwatch->SetEnabled(watch != 0 ? TRUE : FALSE);
    }
    readDword(u"TrackingWrites", s.trackingWrites);
    return S_OK;
}
