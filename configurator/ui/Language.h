// The user-interface language. 1033 is built in; every other language is a pack file beside the
// program, "<program>_<LANG>.lng" (LANG: the three-letter abbreviation of the language id), whose
// texts replace the catalogue's while it is in force. A pack is accepted only when its resource
// version equals the program's. The user's choice is stored machine-wide and announced to every
// running configurator of the user by a broadcast of our own.
#pragma once

#include "platform/com/types.h"

#include <QDialog>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QFileSystemWatcher;
class QListWidget;
class QRadioButton;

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
// Whether the system has the language's locale: the C library loads it (ll_CC.UTF-8 or ll_CC).
// The built-in language always counts as installed.
bool IsLocaleInstalled(DWORD language);

// How the language list names a locale: in English, in the language in force ("Localized"), or
// in its own language ("Native"). Localized names exist only for the locales of the language in
// force, which are named natively; every other locale keeps its English name.
enum class LocaleNameType
{
    English,
    Localized,
    Native,
};
// "<language> - <country>" in that naming; "<No entry>" when the locale has neither name.
QString LocaleEntryText(DWORD language, LocaleNameType type);

// The "Select Language" dialog: one entry per locale, named as the radio buttons choose, of the
// installed or of all supported locales, optionally only those with texts (a pack, or English).
class CLanguageListDlg : public QDialog
{
public:
    CLanguageListDlg(const COPCMainFrame& frame, DWORD current, bool save, QWidget* parent = nullptr);

    // Refills the list from the controls and selects the entry of the selected language.
    void FillList();
    // OK: the caret entry's language is switched to (and stored with save); the dialog stays
    // open when that fails.
    void OnOK();
    DWORD SelectedLanguage() const noexcept { return m_selected; }

    QListWidget* List() const noexcept { return m_list; }
    QRadioButton* NameButton(LocaleNameType type) const;
    QCheckBox* InstalledOnly() const noexcept { return m_installed; }
    QCheckBox* TranslationsOnly() const noexcept { return m_translations; }

private:
    const COPCMainFrame& m_frame;
    bool m_save;
    DWORD m_selected;
    LocaleNameType m_nameType = LocaleNameType::English;
    QListWidget* m_list = nullptr;
    QRadioButton* m_english = nullptr;
    QRadioButton* m_localized = nullptr;
    QRadioButton* m_native = nullptr;
    QCheckBox* m_installed = nullptr;
    QCheckBox* m_translations = nullptr;
};

// Runs the "Select Language" dialog; the chosen language, or 0 when cancelled.
DWORD RunLanguageDialog(COPCMainFrame& frame, DWORD current, bool save);

} // namespace cfgui
