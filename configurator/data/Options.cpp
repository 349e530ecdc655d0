/*
 * Moves the program's options between plain members and the registry by means of tables that pair
 * a member with its default and its value name. A section's GetValueTable builds the table, and
 * Reset, ReadValues and WriteValues walk it. The machine section replaces the load and save steps
 * to reach HKEY_LOCAL_MACHINE, and the active database uses no table but a changed flag for each
 * of its two values. The key and profile names are shared state read at every open, so they have
 * to be set before LoadOptions.
 */
#include "configurator/data/Options.h"

#include "platform/registry/regkey.h"

#include <filesystem>

namespace {

CString g_registryKey = "ZRL";
CString g_profileName = "Tarnwick";
CString g_serverProfileName = "OPC Server";
DWORD g_uiLanguage = 1033;

std::u16string Wide(std::string_view text)
{
    return ToUtf16(text);
}

// Opens (creating when asked) root\Software\<key>\<profile>\<section>.
LONG OpenSection(CRegKey& key, HKEY root, std::string_view profile, std::string_view section, bool create)
{
    // The path is built afresh from the current names, so a later SetRegistryKey or SetProfileName
    // redirects the next load or save. Opening without create asks for read access only and fails
    // when the key is missing; callers answer that with defaults or empty values.
    std::u16string path = u"Software\\" + Wide(g_registryKey) + u"\\" + Wide(profile) + u"\\" + Wide(section);
    return create ? key.Create(root, path.c_str()) : key.Open(root, path.c_str(), KEY_READ);
}

// The members are reached through void pointers, so the entry's kind alone decides the cast:
// String means a CString member with a CString default, and any other kind means an int pair. A
// table entry with the wrong kind would corrupt the member.
void ReadValues(CRegKey& key, const std::vector<CRegValueEntry>& table)
{
    for (const CRegValueEntry& entry : table) {
        std::u16string name = Wide(entry.name);
        if (entry.kind == CRegValueKind::String) {
            std::u16string text;
            // A value of another type reads as the default.
            *static_cast<CString*>(entry.member) = key.QueryStringValue(name.c_str(), text) == ERROR_SUCCESS
                                                       ? ToUtf8(text)
                                                       : *static_cast<const CString*>(entry.defaultValue);
        } else {
            // The registry holds unsigned 32-bit numbers while the members are signed: -1 is saved
            // as 0xFFFFFFFF and the cast here turns it back into -1.
            DWORD value = 0;
            *static_cast<int*>(entry.member) = key.QueryDWORDValue(name.c_str(), value) == ERROR_SUCCESS
                                                   ? static_cast<int>(value)
                                                   : *static_cast<const int*>(entry.defaultValue);
        }
    }
}

// One failed value does not stop the loop, so the remaining values are still written; the result
// is FALSE when at least one write failed.
BOOL WriteValues(CRegKey& key, const std::vector<CRegValueEntry>& table)
{
    BOOL ok = TRUE;
    for (const CRegValueEntry& entry : table) {
        std::u16string name = Wide(entry.name);
        bool isDefault = entry.kind == CRegValueKind::String
                             ? *static_cast<CString*>(entry.member) == *static_cast<const CString*>(entry.defaultValue)
                             : *static_cast<int*>(entry.member) == *static_cast<const int*>(entry.defaultValue);
        // With a default of 500, a HoverTime of 500 is removed from the registry and 750 is
        // stored. ReadValues gives the default for the removed value, so both survive a save and
        // load. The deletion's result does not count, because a value that was never stored cannot
        // be deleted.
        if (isDefault) {
            key.DeleteValue(name.c_str());
            continue;
        }
        LONG rc = entry.kind == CRegValueKind::String
                      ? key.SetStringValue(name.c_str(), Wide(*static_cast<CString*>(entry.member)).c_str())
                      : key.SetDWORDValue(name.c_str(), static_cast<DWORD>(*static_cast<int*>(entry.member)));
        if (rc != ERROR_SUCCESS)
            ok = FALSE;
    }
    return ok;
}

} // namespace

void SetRegistryKey(std::string_view key)
{
    g_registryKey = CString(key);
}
void SetProfileName(std::string_view profile)
{
    g_profileName = CString(profile);
}
const CString& GetRegistryKey()
{
    return g_registryKey;
}
const CString& GetProfileName()
{
    return g_profileName;
}
void SetServerProfileName(std::string_view name)
{
    g_serverProfileName = CString(name);
}
const CString& GetServerProfileName()
{
    return g_serverProfileName;
}
DWORD GetUILanguage() noexcept
{
    return g_uiLanguage;
}
void SetUILanguage(DWORD language) noexcept
{
    g_uiLanguage = language;
}

// Asks GetValueTable twice: with null for the number of entries, then with a buffer of that size
// to fill. An override must therefore return the same count both times and write no more entries
// than it reports.
std::vector<CRegValueEntry> CRegSection::Table()
{
    std::vector<CRegValueEntry> table(static_cast<std::size_t>(GetValueTable(nullptr)));
    GetValueTable(table.data());
    return table;
}

// Changes the members only. The registry follows at the next save, where each value now equals its
// default and is deleted.
void CRegSection::Reset()
{
    for (const CRegValueEntry& entry : Table())
        if (entry.kind == CRegValueKind::String)
            *static_cast<CString*>(entry.member) = *static_cast<const CString*>(entry.defaultValue);
        else
            *static_cast<int*>(entry.member) = *static_cast<const int*>(entry.defaultValue);
}

// Reads the user's section under HKEY_CURRENT_USER. It is not virtual, so code that handles
// sections in general should call LoadSection, which a section kept elsewhere overrides.
BOOL CRegSection::Load()
{
    auto table = Table();
    CRegKey key;
    // A section that was never saved is no failure: the members take their defaults and the result
    // is still TRUE.
    if (OpenSection(key, HKEY_CURRENT_USER, g_profileName, m_section, false) != ERROR_SUCCESS) {
        Reset();
        return TRUE;
    }
    ReadValues(key, table);
    return TRUE;
}

BOOL CRegSection::Save()
{
    auto table = Table();
    CRegKey key;
    // The section is created on the first save, even when every value equals its default and
    // nothing is stored in it.
    if (OpenSection(key, HKEY_CURRENT_USER, g_profileName, m_section, true) != ERROR_SUCCESS)
        return FALSE;
    return WriteValues(key, table);
}

namespace {

// Fills a table of integer values, with the defaults kept beside the section.
template <std::size_t N>
int FillInts(CRegValueEntry* table, int* const (&members)[N], const int (&defaults)[N], const char* const (&names)[N],
             bool reset)
{
    // A null table is the counting call from Table(): nothing is filled and only N is returned.
    if (table)
        for (std::size_t i = 0; i < N; ++i) {
            // The entry keeps the address of the default, not its value, so the array passed in
            // must outlive the table. That is why the callers declare their defaults static.
            table[i] = {CRegValueKind::Int, members[i], &defaults[i], names[i]};
            if (reset)
                *members[i] = defaults[i];
        }
    return static_cast<int>(N);
}

} // namespace

// Reset reaches GetValueTable through a virtual call, which finds this class's table only once the
// base class is built. So each section's own constructor does it, and the base constructor cannot.
// It also gives the int members their first values.
CPositionOpt::CPositionOpt() : CRegSection("AppSizeAndPosition")
{
    CPositionOpt::Reset();
}

int CPositionOpt::GetValueTable(CRegValueEntry* table)
{
    // The three arrays belong together by position: index 2 is XSize with default 640, index 10 is
    // ItemIDWidth with 245. FillInts takes one N for all of them, so an entry missing from one
    // array fails to compile, but two entries swapped in one array would go unnoticed.
    static const int defaults[] = {50, 50, 640, 480, 0, 0, 140, 0, 0, 140, 245, 140, 70, 140, 105, 105};
    static const char* const names[] = {"XPos",          "YPos",           "XSize",           "YSize",
                                        "Maximized",     "Minimized",      "SpltXSize",       "SpltYSize",
                                        "RghtSpltYSize", "NameWidth",      "ItemIDWidth",     "ValueWidth",
                                        "QualityWidth",  "TimestampWidth", "SubQualityWidth", "LimitBFWidth"};
    // Not static, unlike the defaults, because these addresses belong to this particular object.
    int* const members[] = {&XPos,         &YPos,           &XSize,           &YSize,       &Maximized,   &Minimized,
                            &SpltXSize,    &SpltYSize,      &RghtSpltYSize,   &NameWidth,   &ItemIDWidth, &ValueWidth,
                            &QualityWidth, &TimestampWidth, &SubQualityWidth, &LimitBFWidth};
    return FillInts(table, members, defaults, names, false);
}

CSettingsOpt::CSettingsOpt() : CCommonSettingsOpt("Settings")
{
    CSettingsOpt::Reset();
}

int CSettingsOpt::GetValueTable(CRegValueEntry* table)
{
    static const int defaults[] = {1, 1, 1, 0, 1, 1, 500, 0, 500, 10000, 2111, 97, 0, 1, 1};
    static const char* const names[] = {"ListViewStyle",     "ListView",
                                        "DetailsView",       "DispDetailsErr",
                                        "SaveRegSettings",   "EnableHoverSelection",
                                        "HoverTime",         "AutoApplyChanges",
                                        "UpdateRate",        "DBUpdateRate",
                                        "ItemHashTableSize", "ColumnHashTableSize",
                                        "CompactingMode",    "CompactDatabaseUseBlankPwd",
                                        "CompactOriginalDB"};
    // The order follows the names above and not the declaration in the class, where the two
    // strings stand before the last two integers.
    int* const members[] = {&ListViewStyle,     &ListView,
                            &DetailsView,       &DispDetailsErr,
                            &SaveRegSettings,   &EnableHoverSelection,
                            &HoverTime,         &AutoApplyChanges,
                            &UpdateRate,        &DBUpdateRate,
                            &ItemHashTableSize, &ColumnHashTableSize,
                            &CompactingMode,    &CompactDatabaseUseBlankPwd,
                            &CompactOriginalDB};
    static const CString stringDefaults[] = {"", "Admin"};
    // The 15 integers fill indexes 0 to 14, so n is 15, the two strings go to 15 and 16, and the
    // count returned is 17. A further string needs both a new entry and a higher return value, or
    // it would be written past the end of the buffer.
    const int n = FillInts(table, members, defaults, names, false);
    if (table) {
        table[n] = {CRegValueKind::String, &CompactDatabase, &stringDefaults[0], "CompactDatabase"};
        table[n + 1] = {CRegValueKind::String, &CompactDatabaseUserName, &stringDefaults[1], "CompactDatabaseUserName"};
    }
    return n + 2;
}

CCSVImportExportOpt::CCSVImportExportOpt() : CRegSection("CSVImportExportOptions")
{
    CCSVImportExportOpt::Reset();
}

int CCSVImportExportOpt::GetValueTable(CRegValueEntry* table)
{
    static const int defaults[] = {1, 1, 0, 0, 0, 1};
    static const char* const names[] = {"InsertNewItems", "InsertMissingParentItems", "UpdateExistingItems",
                                        "DisplayErrors",  "InsertInvalidRecords",     "DelimiterType"};
    int* const members[] = {&InsertNewItems, &InsertMissingParentItems, &UpdateExistingItems,
                            &DisplayErrors,  &InsertInvalidRecords,     &DelimiterType};
    static const CString empty;
    // Six integers come first, so the strings take indexes 6 and 7 of 8 entries.
    const int n = FillInts(table, members, defaults, names, false);
    if (table) {
        table[n] = {CRegValueKind::String, &ErrorFileName, &empty, "ErrorFileName"};
        table[n + 1] = {CRegValueKind::String, &Delimiter, &empty, "Delimiter"};
    }
    return n + 2;
}

CMultiplyDlgOpt::CMultiplyDlgOpt() : CRegSection("MultiplyDialogOptions")
{
    CMultiplyDlgOpt::Reset();
}

int CMultiplyDlgOpt::GetValueTable(CRegValueEntry* table)
{
    static const int defaults[] = {1, 3, 1};
    static const char* const names[] = {"FirstNumber", "NumberOfDecPlaces", "NumberOfItems"};
    int* const members[] = {&FirstNumber, &NumberOfDecPlaces, &NumberOfItems};
    return FillInts(table, members, defaults, names, false);
}

CHKLMCommonOpt::CHKLMCommonOpt() : CRegSection("Options")
{
    CHKLMCommonOpt::Reset();
}

int CHKLMCommonOpt::GetValueTable(CRegValueEntry* table)
{
    static const int defaults[] = {0};
    static const char* const names[] = {"ForceUseMDBTemplateFile"};
    int* const members[] = {&ForceUseMDBTemplateFile};
    return FillInts(table, members, defaults, names, false);
}

// Load would read the user's hive, so the value is fetched by name from the machine's. A new entry
// in GetValueTable would be saved by SaveSection but must also be read here. The default 0 has to
// match the one in the table.
BOOL CHKLMCommonOpt::LoadSection()
{
    ForceUseMDBTemplateFile = static_cast<int>(GetHKLMProfileInt(m_section, "ForceUseMDBTemplateFile", 0));
    return TRUE;
}

// Same steps as Save with the other root key, so values equal to their default are deleted here
// too.
BOOL CHKLMCommonOpt::SaveSection()
{
    CRegKey key;
    if (OpenSection(key, HKEY_LOCAL_MACHINE, g_profileName, m_section, true) != ERROR_SUCCESS)
        return FALSE;
    return WriteValues(key, Table());
}

DWORD GetHKLMProfileInt(std::string_view section, std::string_view name, DWORD defaultValue)
{
    CRegKey key;
    if (OpenSection(key, HKEY_LOCAL_MACHINE, g_profileName, section, true) != ERROR_SUCCESS)
        return defaultValue;
    DWORD value = 0;
    return key.QueryDWORDValue(Wide(name).c_str(), value) == ERROR_SUCCESS ? value : defaultValue;
}

// Stores the value as given. There is no table and so no default to compare with, and nothing is
// deleted.
BOOL WriteHKLMProfileInt(std::string_view section, std::string_view name, DWORD value)
{
    CRegKey key;
    if (OpenSection(key, HKEY_LOCAL_MACHINE, g_profileName, section, true) != ERROR_SUCCESS)
        return FALSE;
    return key.SetDWORDValue(Wide(name).c_str(), value) == ERROR_SUCCESS;
}

// A missing section and a value that cannot be read as a string both give the caller's default;
// the section is not created by asking.
CString GetHKLMProfileString(std::string_view section, std::string_view name, std::string_view defaultValue)
{
    CRegKey key;
    if (OpenSection(key, HKEY_LOCAL_MACHINE, g_profileName, section, false) != ERROR_SUCCESS)
        return CString(defaultValue);
    std::u16string text;
    return key.QueryStringValue(Wide(name).c_str(), text) == ERROR_SUCCESS ? ToUtf8(text) : CString(defaultValue);
}

BOOL WriteHKLMProfileString(std::string_view section, std::string_view name, std::string_view value)
{
    CRegKey key;
    if (OpenSection(key, HKEY_LOCAL_MACHINE, g_profileName, section, true) != ERROR_SUCCESS)
        return FALSE;
    return key.SetStringValue(Wide(name).c_str(), Wide(value).c_str()) == ERROR_SUCCESS;
}

// Only the setters raise the changed flag. A direct assignment to the public FileName member is
// seen by readers of the object but is not written by Save.
void CActiveDatabaseOpt::SetFileName(std::string_view value)
{
    FileName = CString(value);
    m_fileNameChanged = true;
}

void CActiveDatabaseOpt::SetDataLinkFile(std::string_view value)
{
    DataLinkFile = CString(value);
    m_dataLinkFileChanged = true;
}

// Drops unsaved changes: both values and both flags are cleared before the registry is read, so on
// every early return the object is empty and unchanged.
void CActiveDatabaseOpt::Load()
{
    FileName.clear();
    DataLinkFile.clear();
    m_fileNameChanged = m_dataLinkFileChanged = false;
    if (g_serverProfileName.empty())
        return;
    CRegKey key;
    if (OpenSection(key, HKEY_LOCAL_MACHINE, g_serverProfileName, "Configuration", false) != ERROR_SUCCESS)
        return;
    std::u16string text;
    // A value that cannot be read stays empty, as cleared above.
    if (key.QueryStringValue(u"FileName", text) == ERROR_SUCCESS)
        FileName = ToUtf8(text);
    if (key.QueryStringValue(u"DataLinkFile", text) == ERROR_SUCCESS)
        DataLinkFile = ToUtf8(text);
}

BOOL CActiveDatabaseOpt::Save()
{
    if (g_serverProfileName.empty())
        return FALSE;
    CRegKey key;
    if (OpenSection(key, HKEY_LOCAL_MACHINE, g_serverProfileName, "Configuration", true) != ERROR_SUCCESS)
        return FALSE;
    // An empty value is stored as no value at all. Finding nothing to delete counts as success,
    // since the registry is then already in the wanted state.
    auto write = [&](const char16_t* name, const CString& value) {
        if (value.empty()) {
            LONG rc = key.DeleteValue(name);
            return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
        }
        return key.SetStringValue(name, Wide(value).c_str()) == ERROR_SUCCESS;
    };
    // Each flag is lowered only after its own write has succeeded. When DataLinkFile fails after
    // FileName was written, the next Save writes DataLinkFile alone and leaves FileName as another
    // program may have set it since.
    if (m_fileNameChanged) {
        if (!write(u"FileName", FileName))
            return FALSE;
        m_fileNameChanged = false;
    }
    if (m_dataLinkFileChanged) {
        if (!write(u"DataLinkFile", DataLinkFile))
            return FALSE;
        m_dataLinkFileChanged = false;
    }
    return TRUE;
}

// Built on first use and shared from then on. The object starts with its defaults and holds stored
// values only after LoadOptions or its own LoadSection. The accessors below work the same way.
CPositionOpt& GetPositionOptions()
{
    static CPositionOpt options;
    return options;
}

CSettingsOpt& GetSettingsOptions()
{
    static CSettingsOpt options;
    return options;
}

CCSVImportExportOpt& GetCSVOptions()
{
    static CCSVImportExportOpt options;
    return options;
}

CMultiplyDlgOpt& GetMultiplyOptions()
{
    static CMultiplyDlgOpt options;
    return options;
}

CHKLMCommonOpt& GetHKLMOptions()
{
    static CHKLMCommonOpt options;
    return options;
}

CActiveDatabaseOpt& GetActiveDatabaseOptions()
{
    static CActiveDatabaseOpt options;
    return options;
}

// Reads the values in memory, not the registry, so a choice made by another program shows only
// after the next Load.
CString GetActiveDatabasePath()
{
    const CActiveDatabaseOpt& options = GetActiveDatabaseOptions();
    if (!options.DataLinkFile.empty())
        return options.DataLinkFile;
    return options.FileName;
}

// Turns a relative path into an absolute one, so that the stored value does not depend on the
// current directory of whoever reads it. The file itself need not exist.
BOOL SetActiveDatabasePath(std::string_view path)
{
    std::error_code ec;
    std::filesystem::path canonical =
        std::filesystem::weakly_canonical(std::filesystem::absolute(std::string(path)), ec);
    // Leaves the current choice untouched when the path cannot be resolved.
    if (ec)
        return FALSE;
    // Both setters run, so Save deletes the old FileName along with writing DataLinkFile. If Save
    // fails, the new path stays in memory with its flag raised, and a later Save tries it again.
    CActiveDatabaseOpt& options = GetActiveDatabaseOptions();
    // The server opens what DataLinkFile names: a data-link file or the database file itself.
    options.SetDataLinkFile(canonical.string());
    options.SetFileName("");
    return options.Save();
}

void LoadOptions()
{
    GetPositionOptions().LoadSection();
    GetSettingsOptions().LoadSection();
    GetCSVOptions().LoadSection();
    GetMultiplyOptions().LoadSection();
    GetHKLMOptions().LoadSection();
    GetActiveDatabaseOptions().Load();
    // The language is not kept in the registry. Every load puts it back to its initial value, so
    // SetUILanguage has to be called after LoadOptions.
    g_uiLanguage = 1033;
}

// A section that fails to save does not keep the later ones from being saved. The result is that
// of the active database alone.
BOOL SaveOptions()
{
    GetPositionOptions().SaveSection();
    GetSettingsOptions().SaveSection();
    GetCSVOptions().SaveSection();
    GetMultiplyOptions().SaveSection();
    GetHKLMOptions().SaveSection();
    return GetActiveDatabaseOptions().Save();
}
