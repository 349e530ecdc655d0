// The server's registry settings: the settings block of the server component, read once when the
// component initialises, and the Configuration subkey that names the configuration database,
// read at every load and configuration check. The server never writes these values.
#pragma once

#include "platform/com/types.h"
#include "platform/registry/registry.h"

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

class COPCStopwatch;

// Names of the Configuration values. The configurator writes the data link as "DataLinkFile";
// older configurations carry "DataLinkName".
inline constexpr char16_t kConfigurationSubkey[] = u"Configuration";
inline constexpr char16_t kDataLinkFileValue[] = u"DataLinkFile";
inline constexpr char16_t kDataLinkNameValue[] = u"DataLinkName";
inline constexpr char16_t kFileNameValue[] = u"FileName";

inline constexpr char16_t kDefaultAlarmMessageFormat[] = u"%s %s";
// Longest text a string setting may hold, and a Configuration value, in characters.
inline constexpr DWORD kMaxStringSetting = 1023;
inline constexpr DWORD kMaxConfigurationSetting = 259;
// More workers than this per scheduler is taken as a typing error.
inline constexpr DWORD kMaxWorkerThreads = 256;

struct COPCSettings
{
    BOOL alwaysForceUpdate = FALSE;
    BOOL alwaysUpdateTimestamp = TRUE;
    BOOL showPropertyNodes = FALSE;
    std::u16string defaultAlarmMessageFormat = kDefaultAlarmMessageFormat;
    DWORD dormantTime = 600000;
    DWORD dormantCollectionRate = 10000;
    DWORD scannerStopDelay = 15000;
    DWORD maxTags = 0x7FFFFFFF;
    DWORD scanRate = 50;
    DWORD backgroundDelay = 1000;
    DWORD backgroundMinIdle = 200;
    std::atomic<BOOL> backgroundPoll{FALSE}; // set by clients while others read
    std::atomic<DWORD> backgroundPollRate{500};
    BOOL periodicConfigurationUpdate = TRUE;
    DWORD configurationUpdateRate = 10000;
    BOOL namesCaseSensitive = TRUE;
    DWORD conversionStrictness = 5;
    DWORD componentNumThreads = 5;
    DWORD daComponentNumThreads = 13;
    DWORD aeComponentNumThreads = 3;
    DWORD channelMaxTags = 1000;
    DWORD subscriptionUpdateMethod = 1;
    DWORD trackingWrites = 0;
};

// Reads values of the server key HKEY_LOCAL_MACHINE\SOFTWARE\<maker>\<server>. Each read opens the
// key afresh; nothing is cached.
class COPCSettingsReader
{
public:
    COPCSettingsReader(std::u16string makerName, std::u16string serverName)
        : m_makerName(std::move(makerName)), m_serverName(std::move(serverName))
    {}

    // S_OK with an open key the caller closes, or E_FAIL.
    HRESULT OpenServerKey(HKEY* key) const;
    // Raw bytes of the value when they fit in 4 bytes (the type is not checked); E_FAIL
    // otherwise, with *value unchanged.
    HRESULT ReadDwordSetting(LPCWSTR valueName, DWORD* value) const;
    HRESULT ReadBoolSetting(LPCWSTR valueName, BOOL* value) const;
    // A string value of at most maxChars characters; E_FAIL with *value unchanged otherwise.
    HRESULT ReadStringSetting(LPCWSTR valueName, std::u16string* value, DWORD maxChars = kMaxStringSetting) const;
    // A string value of the Configuration subkey (at most kMaxConfigurationSetting characters).
    HRESULT ReadConfigurationSetting(LPCWSTR valueName, std::u16string* value) const;

    // "DataLinkFile", else "DataLinkName": the first that is present and not empty; E_FAIL when
    // neither is.
    HRESULT ReadDataLinkName(std::u16string* name) const;
    // "FileName" when present and not empty, else the default name. Never fails.
    std::u16string ReadConfigurationFileName(std::u16string_view defaultName) const;

private:
    std::u16string m_makerName;
    std::u16string m_serverName;
};

using SettingsTraceFunction = std::function<void(const std::u16string& text, WORD level)>;

// Reads the 24 settings in their order into the block; a value that cannot be read keeps the
// block's value. Values out of range go back to their defaults with a trace at level 200.
// DebugWatchEnable switches the stopwatch (when given) and is not kept. Always S_OK.
HRESULT ReadServerSettings(const COPCSettingsReader& reader, COPCSettings& settings, COPCStopwatch* stopwatch,
                           const SettingsTraceFunction& trace);

// True when the text is usable as an alarm message template: exactly two "%s" in it.
bool IsValidAlarmMessageFormat(std::u16string_view format) noexcept;
// The template with its first "%s" replaced by `first` and its second by `second`; nothing else
// in the template or the arguments is interpreted. A template that is not valid is replaced by
// the default "%s %s".
std::u16string FormatAlarmMessage(std::u16string_view format, std::u16string_view first, std::u16string_view second);
