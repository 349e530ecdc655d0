// Settings of a trace source, kept in the registry below the source's registration path:
//
//   HKEY_LOCAL_MACHINE\<registration path>\Trace
//     "LogFile"          REG_SZ     the log; a relative name lies in the log directory
//                                   (default "<program>.xml")
//     "MinimumLevel"     REG_DWORD  messages below this level are not written (default 200)
//     "MaxFileSize"      REG_DWORD  bytes; beyond it the log moves to "<name>.old.xml"
//                                   (default 5242880; 0 means the default; at least 1024)
//     "Enabled"          REG_DWORD  0 turns the source off (default 1)
//     "ApplicationName"  REG_SZ     "ModuleName" of the log (written by registration;
//                                   default the program's file name)
//
// Registration also records the source under
//   HKEY_LOCAL_MACHINE\SOFTWARE\Brevane\Logbridge\Modules\<program>
// (value name = registration path, data = application name), which is what unregistration,
// given only a module, goes by.
//
// The log directory is $ZRL_LOG_DIR; without it $ZRL_REGISTRY_ROOT/log when the registry is
// relocated (tests, unprivileged runs); otherwise /var/log/zrl.
#pragma once

#include "platform/com/types.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zrl::logbridge {

inline constexpr DWORD kDefaultMinimumLevel = 200;
inline constexpr DWORD kDefaultMaxFileSize = 5u * 1024u * 1024u;

struct TraceSettings
{
    bool enabled = true;
    DWORD minimumLevel = kDefaultMinimumLevel;
    std::uint64_t maxFileSize = kDefaultMaxFileSize;
    std::filesystem::path logFile;
    std::string applicationName;
};

// The file name of the running program.
std::string ProgramName();
std::filesystem::path DefaultLogDirectory();

// The settings of the source registered at registrationPath (below HKEY_LOCAL_MACHINE; a leading
// "HKEY_LOCAL_MACHINE\" is accepted); defaults for whatever is missing.
TraceSettings ReadSettings(std::u16string_view registrationPath);

HRESULT RegisterSource(std::u16string_view registrationPath, std::u16string_view applicationName);
HRESULT UnregisterProgram();

} // namespace zrl::logbridge
