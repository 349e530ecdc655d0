/*
 * Switches the program's texts to another language at run time and announces a stored choice to
 * other processes. A language id gives a list of candidate pack files beside the program; the
 * first readable one, if its version matches, is registered over the built-in string resources,
 * whose earlier values are kept for the way back. This state is shared by the whole process, so a
 * pack in force is undone before the next is applied. The dialog filters and lists the languages,
 * applies and perhaps stores the pick, and a small file rewritten in a common directory tells the
 * watchers.
 */
#include "configurator/ui/Language.h"

#include "configurator/data/DataHooks.h"
#include "configurator/data/Messages.h"
#include "configurator/data/Options.h"
#include "configurator/ui/MainFrame.h"
#include "platform/service/process.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileSystemWatcher>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QRadioButton>
#include <QVBoxLayout>

#include <locale.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>

namespace cfgui {
namespace {

const CMessageEntry kLanguageMessages[] = {
    {24597, "Select Language"},
    {24702, "The language choice could not be stored: '%1'.\nOther configurators keep their language."},
    {40300, "The selected language translation is not available."},
    {40301, "The selected language resource is too old.\nPlease obtain an updated version of the file:\n%1"},
};
const CMessageTable kLanguageMessageTable(kLanguageMessages);

struct CLanguageInfo
{
    DWORD id;
    const char* abbreviation;
    const char* locale;
};

// The low ten bits of an id are its primary language. Pack lookup builds on the abbreviations:
// related languages share the first two letters, as DEU, DES and DEA do.
const CLanguageInfo kLanguages[] = {
    {1028, "CHT", "zh-TW"}, {1029, "CSY", "cs-CZ"}, {1030, "DAN", "da-DK"}, {1031, "DEU", "de-DE"},
    {1032, "ELL", "el-GR"}, {1033, "ENU", "en-US"}, {1034, "ESP", "es-ES"}, {1035, "FIN", "fi-FI"},
    {1036, "FRA", "fr-FR"}, {1038, "HUN", "hu-HU"}, {1040, "ITA", "it-IT"}, {1041, "JPN", "ja-JP"},
    {1042, "KOR", "ko-KR"}, {1043, "NLD", "nl-NL"}, {1044, "NOR", "nb-NO"}, {1045, "PLK", "pl-PL"},
    {1046, "PTB", "pt-BR"}, {1049, "RUS", "ru-RU"}, {1053, "SVE", "sv-SE"}, {1055, "TRK", "tr-TR"},
    {2052, "CHS", "zh-CN"}, {2055, "DES", "de-CH"}, {2057, "ENG", "en-GB"}, {2060, "FRB", "fr-BE"},
    {2067, "NLB", "nl-BE"}, {2070, "PTG", "pt-PT"}, {3079, "DEA", "de-AT"}, {3081, "ENA", "en-AU"},
    {3082, "ESN", "es-ES"}, {3084, "FRC", "fr-CA"}, {4105, "ENC", "en-CA"},
};

const CLanguageInfo* FindInfo(DWORD id)
{
    for (const CLanguageInfo& info : kLanguages)
        if (info.id == id)
            return &info;
    return nullptr;
}

DWORD PrimaryDefault(DWORD id)
{
    // Keeps the primary language and sets the default sublanguage: 2055 (0x807, DES) becomes
    // 0x407, which is 1031 (DEU).
    return (id & 0x3FF) | 0x400;
}
bool IsEnglish(DWORD id)
{
    return (id & 0x3FF) == 9;
}

std::filesystem::path& PackProgram()
{
    static std::filesystem::path program;
    return program;
}

// The texts of the pack in force outlive every catalogue entry that points to them.
std::deque<std::string>& TextPool()
{
    // A deque leaves its elements in place on push_back, so views into them stay valid; a vector
    // would move them. The pool is never deleted or emptied, so texts of earlier packs remain
    // readable too, even while static objects are destroyed at exit.
    static auto* pool = new std::deque<std::string>();
    return *pool;
}

struct CPackState
{
    DWORD language = 1033;
    std::filesystem::path file;
    std::map<UINT, std::optional<std::string_view>> originals; // what the pack replaced
};

CPackState& PackState()
{
    static CPackState state;
    return state;
}

std::string Unescape(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash before a character other than n or t yields that character, so two
        // backslashes give one. A single backslash at the very end is kept.
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char c = text[++i];
            out += c == 'n' ? '\n' : (c == 't' ? '\t' : c);
        } else {
            out += text[i];
        }
    }
    return out;
}

struct CPack
{
    std::string version;
    std::vector<std::pair<UINT, std::string>> texts;
};

// The pack's format: a first line "TARNWICK-LANGUAGE 1", then "ResourceVersion=<text>" and
// "<id>=<text>" lines (\n, \t and \\ escaped). False for a file that is not a pack.
bool ReadPack(const std::filesystem::path& file, CPack& pack)
{
    std::ifstream in(file, std::ios::binary);
    std::string line;
    // Only the start of the line is compared, so a carriage return at its end does no harm.
    if (!in || !std::getline(in, line) || line.rfind("TARNWICK-LANGUAGE 1", 0) != 0)
        return false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq);
        if (key == "ResourceVersion") {
            pack.version = line.substr(eq + 1);
            continue;
        }
        char* end = nullptr;
        const unsigned long id = std::strtoul(key.c_str(), &end, 10);
        // The whole key must be a decimal number from 1 to 0xFFFFFFFF. A line such as "12a=text"
        // is skipped and the rest of the pack still counts.
        if (end == key.c_str() || *end != '\0' || id == 0 || id > 0xFFFFFFFFul)
            continue;
        pack.texts.emplace_back(static_cast<UINT>(id), Unescape(std::string_view(line).substr(eq + 1)));
    }
    return true;
}

void RestoreBuiltIn()
{
    CPackState& state = PackState();
    // An id that had no text before the pack gets an empty one back.
    for (const auto& [id, original] : state.originals)
        zrl::RegisterResource(zrl::kStringResource, id, original.value_or(std::string_view()));
    state.originals.clear();
    state.file.clear();
    state.language = 1033;
}

void Apply(const CPack& pack, const std::filesystem::path& file, DWORD language)
{
    CPackState& state = PackState();
    for (const auto& [id, text] : pack.texts) {
        // Saved only the first time an id is met. If a pack lists an id twice, the second round
        // would otherwise save the pack's own text as the original.
        if (state.originals.count(id) == 0)
            state.originals[id] = zrl::FindResourceData(zrl::kStringResource, id);
        TextPool().push_back(text);
        zrl::RegisterResource(zrl::kStringResource, id, TextPool().back());
    }
    state.file = file;
    state.language = language;
}

std::filesystem::path Candidate(const std::string& abbreviation)
{
    std::filesystem::path program = GetLanguagePackProgram();
    // A program /opt/app/config and the abbreviation DEU give /opt/app/config_DEU.lng.
    return program.parent_path() / (program.stem().string() + "_" + abbreviation + ".lng");
}

// Lists the files to try, best match first: for 2055 the DES pack, then the DEU pack, then
// whatever DE packs the directory holds. Existence is left to the callers, and repeated entries do
// no harm because the first usable one ends the search.
std::vector<std::filesystem::path> Candidates(DWORD language)
{
    std::vector<std::filesystem::path> out;
    const std::string own = GetLanguageAbbreviation(language);
    if (own.empty())
        return out;
    out.push_back(Candidate(own));
    const std::string primary = GetLanguageAbbreviation(PrimaryDefault(language));
    if (primary.empty())
        return out;
    out.push_back(Candidate(primary));
    // Any pack that differs from the primary language's abbreviation only in the third letter.
    const std::filesystem::path program = GetLanguagePackProgram();
    const std::string prefix = program.stem().string() + "_" + primary.substr(0, 2);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(program.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        // After the prefix exactly five characters may follow, one letter and ".lng". With the
        // prefix "config_DE" this takes config_DEA.lng but not config_DE.lng.
        if (name.size() == prefix.size() + 5 && name.rfind(prefix, 0) == 0 && name.substr(prefix.size() + 1) == ".lng")
            out.push_back(entry.path());
    }
    return out;
}

} // namespace

std::string GetLanguageAbbreviation(DWORD language)
{
    const CLanguageInfo* info = FindInfo(language);
    return info == nullptr ? std::string() : info->abbreviation;
}

std::string GetLanguageLocaleName(DWORD language)
{
    const CLanguageInfo* info = FindInfo(language);
    return info == nullptr ? std::string() : info->locale;
}

std::vector<DWORD> KnownLanguages()
{
    std::vector<DWORD> out;
    for (const CLanguageInfo& info : kLanguages)
        out.push_back(info.id);
    return out;
}

void SetLanguagePackProgram(const std::filesystem::path& program)
{
    PackProgram() = program;
}

std::filesystem::path GetLanguagePackProgram()
{
    if (!PackProgram().empty())
        return PackProgram();
    std::error_code ec;
    // Without a program set by SetLanguagePackProgram, the link names the running executable on
    // Linux. On failure the path is empty.
    return std::filesystem::read_symlink("/proc/self/exe", ec);
}

std::filesystem::path FindLanguagePack(DWORD language)
{
    std::error_code ec;
    // Only the presence of a file is checked. Header and version are read by
    // SwitchResourceLanguage, which may still refuse a language found here.
    for (const std::filesystem::path& candidate : Candidates(language))
        if (std::filesystem::is_regular_file(candidate, ec))
            return candidate;
    return {};
}

bool HasResourcePack(DWORD language)
{
    if (GetLanguageAbbreviation(language).empty())
        return false;
    return !FindLanguagePack(language).empty() || IsEnglish(language);
}

DWORD GetLanguageInForce()
{
    return PackState().language;
}

bool SwitchResourceLanguage(DWORD language, DWORD& current)
{
    // Compared with the caller's value, not with the shared state, so a caller must pass the
    // language it really shows.
    if (language == current)
        return true;
    // Undone before the new language is known to work, so that originals never mix two packs. If
    // the switch then fails, the built-in texts remain and current says 1033.
    if (!PackState().file.empty()) {
        RestoreBuiltIn();
        current = 1033;
    }
    if (language == 1033) {
        current = 1033;
        return true;
    }
    if (GetLanguageAbbreviation(language).empty())
        return false;
    std::error_code ec;
    for (const std::filesystem::path& candidate : Candidates(language)) {
        if (!std::filesystem::is_regular_file(candidate, ec))
            continue;
        CPack pack;
        // An unreadable candidate is passed over for the next one, but a readable pack of another
        // version ends the search below with a message.
        if (!ReadPack(candidate, pack))
            continue;
        if (pack.version != kResourceVersion) {
            GetDataPrompts().MessageBox(FormatMessageText(40301, {std::filesystem::absolute(candidate).string()}),
                                        MB_OK | MB_ICONEXCLAMATION);
            current = 1033;
            return false;
        }
        Apply(pack, candidate, language);
        current = language;
        return true;
    }
    if (IsEnglish(language)) {
        // The built-in texts serve every English language.
        PackState().language = language;
        current = language;
        return true;
    }
    return false;
}

// --- Stored choice and broadcast ----------------------------------------------------------------

namespace {

// Puts another profile name in force for the length of a scope. The old name is saved before the
// new one is set and comes back on every way out; a return expression is still evaluated under the
// new one.
class CProfileSwitch
{
public:
    explicit CProfileSwitch(const std::string& profile) : m_saved(GetProfileName()) { SetProfileName(profile); }
    ~CProfileSwitch() { SetProfileName(m_saved); }
    CProfileSwitch(const CProfileSwitch&) = delete;
    CProfileSwitch& operator=(const CProfileSwitch&) = delete;

private:
    std::string m_saved;
};

constexpr const char* kBroadcastFile = "setting-change";

// A file that is missing or can't be opened gives an empty string, which Check takes as no
// announcement.
std::string ReadAll(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

DWORD ReadStoredLanguage(const COPCMainFrame& frame)
{
    CProfileSwitch profile(frame.GetLanguageProfileName());
    return GetHKLMProfileInt(frame.GetLanguageSection(), frame.GetLanguageValueName(), frame.GetDefaultLanguageID());
}

bool StoreLanguage(const COPCMainFrame& frame, DWORD language)
{
    CProfileSwitch profile(frame.GetLanguageProfileName());
    return WriteHKLMProfileInt(frame.GetLanguageSection(), frame.GetLanguageValueName(), language) != FALSE;
}

std::filesystem::path GetBroadcastDirectory()
{
    // An empty variable counts as unset. Sender and watcher each work the directory out for
    // themselves, so they meet only if their environments agree.
    if (const char* dir = std::getenv("ZRL_BROADCAST_DIR"); dir != nullptr && *dir != '\0')
        return dir;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0')
        return std::filesystem::path(runtime) / "zrl";
    return std::filesystem::path("/tmp") / ("zrl-" + std::to_string(::getuid()));
}

bool BroadcastSettingChange()
{
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path dir = GetBroadcastDirectory();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Written in the target directory itself, because a rename is atomic only within one file
    // system. The process id keeps two senders from sharing a temporary file.
    const std::filesystem::path temporary = dir / (std::string(kBroadcastFile) + "." + std::to_string(::getpid()));
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        // Check compares contents, so each announcement must differ from the last: the counter
        // separates those of one process, the clock those of a reused process id.
        out << ::getpid() << ' ' << ++counter << ' ' << std::chrono::steady_clock::now().time_since_epoch().count()
            << '\n';
        // A directory that could not be created or a file that could not be opened shows up here
        // as a failed stream. The block then closes the file before it is renamed.
        if (!out.flush())
            return false;
    }
    // The rename makes the announcement appear whole to every watcher.
    std::filesystem::rename(temporary, dir / kBroadcastFile, ec);
    return !ec;
}

CLanguageBroadcast::CLanguageBroadcast(std::function<void()> onChange) : m_onChange(std::move(onChange))
{
    const std::filesystem::path dir = GetBroadcastDirectory();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // What is already there becomes the baseline, so an announcement made before this object
    // existed doesn't trigger the callback.
    m_last = ReadAll(dir / kBroadcastFile);
    m_watcher = std::make_unique<QFileSystemWatcher>();
    // The directory is watched, not the file: each broadcast replaces the file by a rename, after
    // which a watch on the old one would end.
    m_watcher->addPath(QString::fromStdString(dir.string()));
    QObject::connect(m_watcher.get(), &QFileSystemWatcher::directoryChanged, m_watcher.get(), [this] { Check(); });
}

CLanguageBroadcast::~CLanguageBroadcast() = default;

void CLanguageBroadcast::Check()
{
    // The directory also reports the sender's temporary file, and comparing contents filters that
    // out. The process id is not examined, so a sender that watches hears its own announcement
    // too.
    const std::string now = ReadAll(GetBroadcastDirectory() / kBroadcastFile);
    if (now.empty() || now == m_last)
        return;
    // Stored before the callback runs, so a nested Check doesn't report the same change again.
    m_last = now;
    if (m_onChange)
        m_onChange();
}

// --- Dialog -------------------------------------------------------------------------------------

bool ApplyLanguageChoice(const COPCMainFrame& frame, DWORD language, bool save, DWORD& selected)
{
    // Copied first because SwitchResourceLanguage overwrites selected, and the way back below
    // needs the old value.
    const DWORD previous = selected;
    if (!SwitchResourceLanguage(language, selected)) {
        GetDataPrompts().MessageBox(LoadMessage(40300), MB_OK | MB_ICONEXCLAMATION);
        return false;
    }
    if (!save)
        return true;
    if (!StoreLanguage(frame, language)) {
        // Nobody is told of a choice that is not stored (they would read the old one), and this
        // window keeps the language it shows.
        GetDataPrompts().MessageBox(FormatMessageText(24702, {frame.GetLanguageSection()}), MB_OK | MB_ICONERROR);
        SwitchResourceLanguage(previous, selected);
        return false;
    }
    // The result is not used: once stored, the choice counts as made even if nobody could be told.
    BroadcastSettingChange();
    return true;
}

bool IsLocaleInstalled(DWORD language)
{
    if (language == 1033)
        return true;
    std::string name = GetLanguageLocaleName(language);
    if (name.empty())
        return false;
    std::replace(name.begin(), name.end(), '-', '_');
    // For 1031 the names tried are "de_DE.UTF-8", "de_DE.utf8" and "de_DE". newlocale only loads a
    // locale and leaves the one of the process alone, and what it returns must be freed.
    for (const std::string& candidate : {name + ".UTF-8", name + ".utf8", name}) {
        if (locale_t loaded = newlocale(LC_ALL_MASK, candidate.c_str(), locale_t(nullptr))) {
            freelocale(loaded);
            return true;
        }
    }
    return false;
}

QString LocaleEntryText(DWORD language, LocaleNameType type)
{
    const QLocale locale(QString::fromStdString(GetLanguageLocaleName(language)));
    // "Localized" falls back on the two other forms. With German in force, de-AT is shown by its
    // native name and fr-FR by its English one.
    if (type == LocaleNameType::Localized) {
        const QLocale inForce(QString::fromStdString(GetLanguageLocaleName(GetLanguageInForce())));
        type = locale.language() == inForce.language() ? LocaleNameType::Native : LocaleNameType::English;
    }
    QString name;
    QString country;
    if (locale.language() != QLocale::C) {
        if (type == LocaleNameType::Native) {
            name = locale.nativeLanguageName();
            country = locale.nativeTerritoryName();
        } else {
            name = QLocale::languageToString(locale.language());
            country = QLocale::territoryToString(locale.territory());
        }
    }
    if (name.isEmpty() && country.isEmpty())
        return QStringLiteral("<No entry>");
    return name + " - " + country;
}

CLanguageListDlg::CLanguageListDlg(const COPCMainFrame& frame, DWORD current, bool save, QWidget* parent)
    : QDialog(parent), m_frame(frame), m_save(save), m_selected(current)
{
    setObjectName("SelectLanguage");
    setWindowTitle(QString::fromStdString(LoadMessage(24597)));
    auto* layout = new QHBoxLayout(this);
    m_list = new QListWidget(this);
    m_list->setObjectName("1010");
    m_list->setSortingEnabled(true);
    layout->addWidget(m_list, 1);

    auto* side = new QVBoxLayout;
    auto* group = new QGroupBox(QStringLiteral("List"), this);
    auto* inGroup = new QVBoxLayout(group);
    m_english = new QRadioButton(QStringLiteral("English"), group);
    m_english->setObjectName("1011");
    m_localized = new QRadioButton(QStringLiteral("Localized"), group);
    m_localized->setObjectName("1012");
    m_native = new QRadioButton(QStringLiteral("Native"), group);
    m_native->setObjectName("1013");
    m_english->setChecked(true);
    auto* line = new QFrame(group);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    m_installed = new QCheckBox(QStringLiteral("Installed Locales Only"), group);
    m_installed->setObjectName("1014");
    m_installed->setChecked(true);
    m_translations = new QCheckBox(QStringLiteral("Available Language"), group);
    m_translations->setObjectName("1015");
    m_translations->setChecked(true);
    for (QWidget* control :
         std::initializer_list<QWidget*>{m_english, m_localized, m_native, line, m_installed, m_translations})
        inGroup->addWidget(control);
    inGroup->addWidget(new QLabel(QStringLiteral("Translations Only"), group));
    side->addWidget(group);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Vertical, this);
    side->addWidget(buttons);
    side->addStretch();
    layout->addLayout(side);

    const std::pair<QRadioButton*, LocaleNameType> names[] = {{m_english, LocaleNameType::English},
                                                              {m_localized, LocaleNameType::Localized},
                                                              {m_native, LocaleNameType::Native}};
    for (const auto& [button, type] : names) {
        // clicked reports the user's action only, so setting a button from code doesn't refill the
        // list.
        connect(button, &QRadioButton::clicked, this, [this, t = type] {
            m_nameType = t;
            FillList();
        });
    }
    connect(m_installed, &QCheckBox::clicked, this, [this] { FillList(); });
    connect(m_translations, &QCheckBox::clicked, this, [this] { FillList(); });
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { OnOK(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_list, &QListWidget::itemDoubleClicked, this, [this] { OnOK(); });
    FillList();
}

QRadioButton* CLanguageListDlg::NameButton(LocaleNameType type) const
{
    return type == LocaleNameType::English ? m_english : type == LocaleNameType::Localized ? m_localized : m_native;
}

void CLanguageListDlg::FillList()
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_list->clear();
    for (DWORD id : KnownLanguages()) {
        if (m_installed->isChecked() && !IsLocaleInstalled(id))
            continue;
        if (m_translations->isChecked() && !HasResourcePack(id))
            continue;
        auto* item = new QListWidgetItem(LocaleEntryText(id, m_nameType), m_list);
        // The list sorts itself, so a row number says nothing about the table; the id has to
        // travel with the item.
        item->setData(Qt::UserRole, static_cast<uint>(id));
    }
    // The current choice is found again by its text in the name form now shown. If a filter has
    // removed it, no row is current and OnOK does nothing.
    const QList<QListWidgetItem*> same = m_list->findItems(LocaleEntryText(m_selected, m_nameType), Qt::MatchExactly);
    m_list->setCurrentItem(same.isEmpty() ? nullptr : same.front());
    QApplication::restoreOverrideCursor();
}

void CLanguageListDlg::OnOK()
{
    QListWidgetItem* item = m_list->currentItem();
    if (item == nullptr)
        return;
    // On failure the user has already seen a message, and the dialog stays open for another pick.
    if (ApplyLanguageChoice(m_frame, item->data(Qt::UserRole).toUInt(), m_save, m_selected))
        accept();
}

DWORD RunLanguageDialog(COPCMainFrame& frame, DWORD current, bool save)
{
    CLanguageListDlg dialog(frame, current, save, &frame);
    // 0 stands for no choice and is not the id of a known language.
    return dialog.exec() == QDialog::Accepted ? dialog.SelectedLanguage() : 0;
}

} // namespace cfgui
