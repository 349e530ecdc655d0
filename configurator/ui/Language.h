// The user-interface language. 1033 is built in; every other language is a pack file beside the
// program, "<program>_<LANG>.lng" (LANG: the three-letter abbreviation of the language id), whose
// texts replace the catalogue's while it is in force. A pack is accepted only when its resource
// version equals the program's. The user's choice is stored machine-wide and announced to every
// running configurator of the user by a broadcast of our own.
#pragma once

#include "platform/com/types.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QFileSystemWatcher;

namespace cfgui {

class COPCMainFrame;

// The resource version of the built-in texts.
inline constexpr const char* kResourceVersion = "1.0.0.11";

// Three-letter abbreviation of a language id ("ENU", "DEU"); empty for an unknown id.
std::string GetLanguageAbbreviation(DWORD language);
// The locale name of a language id ("de-DE"); empty for an unknown id.
std::string GetLanguageLocaleName(DWORD language);
// Every language id the program knows, in ascending order.
std::vector<DWORD> KnownLanguages();

// The program whose name the packs carry (the running program unless a test sets another).
void SetLanguagePackProgram(const std::filesystem::path& program);
std::filesystem::path GetLanguagePackProgram();
// The pack file a language would load; empty when none exists.
std::filesystem::path FindLanguagePack(DWORD language);
// True when a pack exists for the language, or the language is English.
bool HasResourcePack(DWORD language);
// Makes the language's texts the catalogue's. current (in/out) holds the language now in force.
// False when neither a pack nor English serves it (after a message for a pack of another version).
bool SwitchResourceLanguage(DWORD language, DWORD& current);
// The language id whose texts are in force (1033 when no pack is).
DWORD GetLanguageInForce();

// The stored choice (machine-wide, under the frame's language profile, section and value).
DWORD ReadStoredLanguage(const COPCMainFrame& frame);
bool StoreLanguage(const COPCMainFrame& frame, DWORD language);
// The user's configurators re-read the stored choice (WM_SETTINGCHANGE of our own). False when
// the announcement could not be written.
bool BroadcastSettingChange();
// The directory the broadcast goes through: ZRL_BROADCAST_DIR, else $XDG_RUNTIME_DIR/zrl, else
// /tmp/zrl-<uid>.
std::filesystem::path GetBroadcastDirectory();

// Calls onChange on the user-interface thread whenever a broadcast arrives.
class CLanguageBroadcast
{
public:
    explicit CLanguageBroadcast(std::function<void()> onChange);
    ~CLanguageBroadcast();
    CLanguageBroadcast(const CLanguageBroadcast&) = delete;
    CLanguageBroadcast& operator=(const CLanguageBroadcast&) = delete;

private:
    void Check();
    std::function<void()> m_onChange;
    std::unique_ptr<QFileSystemWatcher> m_watcher;
    std::string m_last;
};

// What OK of the language dialog does: switch, and with save store the choice and, only when it
// was stored, broadcast it. False (after a message) when the language cannot be used or the
// choice could not be stored; selected then holds the language in force.
bool ApplyLanguageChoice(const COPCMainFrame& frame, DWORD language, bool save, DWORD& selected);
// Runs the "Select Language" dialog; the chosen language, or 0 when cancelled.
DWORD RunLanguageDialog(COPCMainFrame& frame, DWORD current, bool save);

} // namespace cfgui
