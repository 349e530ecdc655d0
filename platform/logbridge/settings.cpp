/*
 * Keeps trace source settings in the registry, together with a list, per program, of the sources
 * that program registered. Reading starts from a full set of defaults and replaces only what the
 * registry supplies, so a caller gets usable settings even without a key. Registration fills in
 * the settings key first and then enters the source in the program's list. Unregistration works
 * from that list: it copies the names, deletes the list, and then removes the settings of sources
 * that no remaining program lists. Reading and registration reduce the path with the same helper,
 * so both address the same key.
 */
#include "platform/logbridge/settings.h"

#include "platform/registry/regkey.h"
#include "platform/registry/text.h"

#include <cstdlib>
#include <errno.h>
#include <vector>

namespace fs = std::filesystem;

namespace zrl::logbridge {

namespace {

constexpr char16_t kSettingsKey[] = u"Trace";
constexpr char16_t kModulesKey[] = u"SOFTWARE\\Brevane\\Logbridge\\Modules";
constexpr char16_t kLogFile[] = u"LogFile";
constexpr char16_t kMinimumLevel[] = u"MinimumLevel";
constexpr char16_t kMaxFileSize[] = u"MaxFileSize";
constexpr char16_t kEnabled[] = u"Enabled";
constexpr char16_t kApplicationName[] = u"ApplicationName";

std::u16string Widen(std::string_view text)
{
    std::u16string wide;
    registry::Utf8ToUtf16(text, wide);
    return wide;
}

std::string Narrow(std::u16string_view text)
{
    std::string narrow;
    registry::Utf16ToUtf8(text, narrow);
    return narrow;
}

// The path below HKEY_LOCAL_MACHINE, without the hive's name and without outer backslashes.
std::u16string KeyBelowMachine(std::u16string_view path)
{
    // At most one hive prefix is removed, then the outer backslashes: "HKLM\Software\A\" becomes
    // "Software\A". A path of nothing but backslashes ends up empty, and callers must test for
    // that before they build a key name from it.
    for (std::u16string_view prefix : {std::u16string_view(u"HKEY_LOCAL_MACHINE\\"), std::u16string_view(u"HKLM\\")})
    {
        if (path.size() >= prefix.size() && registry::EqualFolded(path.substr(0, prefix.size()), prefix))
        {
            path.remove_prefix(prefix.size());
            break;
        }
    }
    while (!path.empty() && path.front() == u'\\')
        path.remove_prefix(1);
    while (!path.empty() && path.back() == u'\\')
        path.remove_suffix(1);
    return std::u16string(path);
}

std::u16string SettingsKey(const std::u16string& source)
{
    return source + u"\\" + kSettingsKey;
}

std::u16string ModuleKey()
{
    return std::u16string(kModulesKey) + u"\\" + Widen(ProgramName());
}

HRESULT FromStatus(LONG status)
{
    // Win32 codes are wrapped as failure HRESULTs, for example 5 (access denied) as 0x80070005.
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<std::uint32_t>(status));
}

std::vector<std::u16string> ValueNames(HKEY key)
{
    std::vector<std::u16string> names;
    DWORD longest = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &longest, nullptr, nullptr,
                         nullptr) != ERROR_SUCCESS)
        return names;
    // The reported longest name does not count the terminator, hence the extra character.
    std::u16string buffer(longest + 1, u'\0');
    for (DWORD index = 0;; ++index)
    {
        // The length is both input and output: each call replaces the capacity with the length of
        // the name found, so it must be set again every round.
        DWORD length = static_cast<DWORD>(buffer.size());
        // The first status other than success ends the list, normally because there are no more
        // values.
        if (RegEnumValueW(key, index, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(buffer.data(), length);
    }
    return names;
}

std::vector<std::u16string> SubkeyNames(HKEY key)
{
    std::vector<std::u16string> names;
    std::u16string buffer(REG_MAX_KEY_NAME + 1, u'\0');
    for (DWORD index = 0;; ++index)
    {
        DWORD length = static_cast<DWORD>(buffer.size());
        if (RegEnumKeyExW(key, index, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.emplace_back(buffer.data(), length);
    }
    return names;
}

bool HasValue(HKEY key, const std::u16string& name)
{
    // With no buffers passed, this asks only whether the name exists; type and data do not matter.
    return RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// True when a program other than this one has registered the source.
bool RegisteredElsewhere(const std::u16string& source)
{
    // Looks through every program's list without skipping this program's own. The answer means
    // "elsewhere" only once the caller has deleted its own list, as UnregisterProgram does first.
    // If that deletion left the list in place, its sources still count as registered and their
    // settings stay.
    CRegKey modules;
    if (modules.Open(HKEY_LOCAL_MACHINE, kModulesKey, KEY_READ) != ERROR_SUCCESS)
        return false;
    for (const std::u16string& module : SubkeyNames(modules))
    {
        CRegKey other;
        if (other.Open(modules, module.c_str(), KEY_READ) == ERROR_SUCCESS && HasValue(other, source))
            return true;
    }
    return false;
}

} // namespace

std::string ProgramName()
{
    // The error_code overload reports a failed link read without throwing; the C library's short
    // name then serves instead.
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !self.filename().empty())
        return self.filename().string();
    return program_invocation_short_name;
}

fs::path DefaultLogDirectory()
{
    // An empty variable counts as unset, here and for the registry root below.
    if (const char* dir = std::getenv("ZRL_LOG_DIR"); dir != nullptr && *dir != '\0')
        return dir;
    if (const char* root = std::getenv("ZRL_REGISTRY_ROOT"); root != nullptr && *root != '\0')
        return fs::path(root) / "log";
    return "/var/log/zrl";
}

TraceSettings ReadSettings(std::u16string_view registrationPath)
{
    TraceSettings settings;
    // The defaults are complete before the registry is touched, so the early return below hands
    // back usable settings.
    settings.applicationName = ProgramName();
    settings.logFile = DefaultLogDirectory() / (settings.applicationName + ".xml");

    const std::u16string source = KeyBelowMachine(registrationPath);
    CRegKey key;
    if (source.empty() || key.Open(HKEY_LOCAL_MACHINE, SettingsKey(source).c_str(), KEY_READ) != ERROR_SUCCESS)
        return settings;

    DWORD number = 0;
    if (key.QueryDWORDValue(kEnabled, number) == ERROR_SUCCESS)
        settings.enabled = number != 0;
    if (key.QueryDWORDValue(kMinimumLevel, number) == ERROR_SUCCESS)
        settings.minimumLevel = number;
    // Zero is skipped, which leaves the default size in force.
    if (key.QueryDWORDValue(kMaxFileSize, number) == ERROR_SUCCESS && number != 0)
        settings.maxFileSize = number;
    std::u16string text;
    if (key.QueryStringValue(kLogFile, text) == ERROR_SUCCESS && !text.empty())
    {
        // A relative name is joined to the log directory: "a.xml" with ZRL_LOG_DIR set to
        // "/tmp/logs" gives "/tmp/logs/a.xml".
        const fs::path file(Narrow(text));
        settings.logFile = file.is_absolute() ? file : DefaultLogDirectory() / file;
    }
    // The default log path was built from the program's name above, so this value changes the
    // module name but not the file.
    if (key.QueryStringValue(kApplicationName, text) == ERROR_SUCCESS && !text.empty())
        settings.applicationName = Narrow(text);
    return settings;
}

HRESULT RegisterSource(std::u16string_view registrationPath, std::u16string_view applicationName)
{
    const std::u16string source = KeyBelowMachine(registrationPath);
    if (source.empty())
        return E_INVALIDARG;
    CRegKey key;
    if (LONG r = key.Create(HKEY_LOCAL_MACHINE, SettingsKey(source).c_str()); r != ERROR_SUCCESS)
        return FromStatus(r);

    // What an operator has set already stays.
    LONG status = ERROR_SUCCESS;
    // Holds on to the first failure. The argument is evaluated before the call, so later values
    // are still attempted after one has failed.
    auto keep = [&](LONG r) {
        if (status == ERROR_SUCCESS)
            status = r;
    };
    // A relative name is stored, so the directory is chosen when the settings are read, not when
    // the source is registered.
    if (!HasValue(key, kLogFile))
        keep(key.SetStringValue(kLogFile, Widen(ProgramName() + ".xml").c_str()));
    if (!HasValue(key, kMinimumLevel))
        keep(key.SetDWORDValue(kMinimumLevel, kDefaultMinimumLevel));
    if (!HasValue(key, kMaxFileSize))
        keep(key.SetDWORDValue(kMaxFileSize, kDefaultMaxFileSize));
    if (!HasValue(key, kEnabled))
        keep(key.SetDWORDValue(kEnabled, 1));
    // Unlike the values above, a name that is given replaces the stored one; an empty name leaves
    // it alone.
    const std::u16string application(applicationName);
    if (!application.empty())
        keep(key.SetStringValue(kApplicationName, application.c_str()));

    CRegKey module;
    keep(module.Create(HKEY_LOCAL_MACHINE, ModuleKey().c_str()));
    // The source is listed only if every step before succeeded. The value's name carries the
    // information that unregistration needs; its data may be empty.
    if (status == ERROR_SUCCESS)
        keep(module.SetStringValue(source.c_str(), application.c_str()));
    return FromStatus(status);
}

HRESULT UnregisterProgram()
{
    // The names are copied out, and the handle closed at the end of the block, before the key that
    // holds them is deleted.
    std::vector<std::u16string> sources;
    {
        CRegKey module;
        // No list means this program has nothing registered, which counts as success.
        if (LONG r = module.Open(HKEY_LOCAL_MACHINE, ModuleKey().c_str(), KEY_READ); r != ERROR_SUCCESS)
            return r == ERROR_FILE_NOT_FOUND ? S_OK : FromStatus(r);
        sources = ValueNames(module);
    }
    LONG status = ERROR_SUCCESS;
    {
        CRegKey modules;
        status = modules.Open(HKEY_LOCAL_MACHINE, kModulesKey);
        if (status == ERROR_SUCCESS)
        {
            // This program's list has to go before the loop below, or RegisteredElsewhere would
            // find the program's own entries and keep every settings key.
            status = modules.RecurseDeleteKey(Widen(ProgramName()).c_str());
            DWORD remaining = 0;
            if (status == ERROR_SUCCESS &&
                RegQueryInfoKeyW(modules, nullptr, nullptr, nullptr, &remaining, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
                remaining == 0)
            {
                // The shared parent key goes only when no program has a list below it. Its handle
                // is closed first, and a failed deletion does not affect the result.
                modules.Close();
                RegDeleteKeyW(HKEY_LOCAL_MACHINE, kModulesKey);
            }
        }
    }
    for (const std::u16string& source : sources)
    {
        // An empty name would address a key without a source path, so it is passed over.
        if (source.empty() || RegisteredElsewhere(source))
            continue;
        // A settings key that is already gone counts as removed. Other failures do not stop the
        // loop; the first one is returned.
        const LONG r = RegDeleteTreeW(HKEY_LOCAL_MACHINE, SettingsKey(source).c_str());
        if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND && status == ERROR_SUCCESS)
            status = r;
    }
    return FromStatus(status);
}

} // namespace zrl::logbridge
