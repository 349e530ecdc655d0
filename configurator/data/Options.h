// Options kept in the registry: the user's sections under HKEY_CURRENT_USER and the machine
// section and the server's active database under HKEY_LOCAL_MACHINE. A value equal to its
// default is deleted when saved; a missing value, or one of the wrong type, reads as its default.
#pragma once

#include "configurator/data/DataTypes.h"

#include <string_view>
#include <vector>

enum class CRegValueKind
{
    Int = 0,
    Bool = 1,
    DWord = 2,
    String = 3,
};

struct CRegValueEntry
{
    CRegValueKind kind;
    void* member;
    const void* defaultValue;
    const char* name;
};

// The registry key and profile name of the application (Software\<key>\<profile>).
void SetRegistryKey(std::string_view key);
void SetProfileName(std::string_view profile);
const CString& GetRegistryKey();
const CString& GetProfileName();
// The server's profile name, under which the active database is kept ("OPC Server" by default).
void SetServerProfileName(std::string_view name);
const CString& GetServerProfileName();

class CRegSection
{
public:
    explicit CRegSection(const char* section) : m_section(section) {}
    CRegSection(const CRegSection&) = delete;
    CRegSection& operator=(const CRegSection&) = delete;
    // Virtual operations, in this order.
    virtual int GetValueTable(CRegValueEntry* table) = 0;
    virtual ~CRegSection() = default;
    virtual void Reset();
    virtual BOOL LoadSection() { return Load(); }
    virtual BOOL SaveSection() { return Save(); }

    BOOL Load();
    BOOL Save();
    const char* GetSectionName() const noexcept { return m_section; }

protected:
    std::vector<CRegValueEntry> Table();
    const char* m_section;
};

class CPositionOpt : public CRegSection
{
public:
    CPositionOpt();
    int GetValueTable(CRegValueEntry* table) override;
    int XPos, YPos, XSize, YSize, Maximized, Minimized, SpltXSize, SpltYSize, RghtSpltYSize, NameWidth, ItemIDWidth,
        ValueWidth, QualityWidth, TimestampWidth, SubQualityWidth, LimitBFWidth;
};

class CCommonSettingsOpt : public CRegSection
{
public:
    using CRegSection::CRegSection;
};

class CSettingsOpt : public CCommonSettingsOpt
{
public:
    CSettingsOpt();
    int GetValueTable(CRegValueEntry* table) override;
    int ListViewStyle, ListView, DetailsView, DispDetailsErr, SaveRegSettings, EnableHoverSelection, HoverTime,
        AutoApplyChanges, UpdateRate, DBUpdateRate, ItemHashTableSize, ColumnHashTableSize, CompactingMode;
    CString CompactDatabase, CompactDatabaseUserName;
    int CompactDatabaseUseBlankPwd, CompactOriginalDB;
};

class CCSVImportExportOpt : public CRegSection
{
public:
    CCSVImportExportOpt();
    int GetValueTable(CRegValueEntry* table) override;
    int InsertNewItems, InsertMissingParentItems, UpdateExistingItems, DisplayErrors, InsertInvalidRecords;
    CString ErrorFileName;
    int DelimiterType;
    CString Delimiter;
};

class CMultiplyDlgOpt : public CRegSection
{
public:
    CMultiplyDlgOpt();
    int GetValueTable(CRegValueEntry* table) override;
    int FirstNumber, NumberOfDecPlaces, NumberOfItems;
};

class CHKLMCommonOpt : public CRegSection
{
public:
    CHKLMCommonOpt();
    int GetValueTable(CRegValueEntry* table) override;
    BOOL LoadSection() override;
    BOOL SaveSection() override;
    int ForceUseMDBTemplateFile;
};

// Another configurator may choose the active database while this one runs, so Save writes back
// only the values changed through the setters since they were last loaded or saved.
class CActiveDatabaseOpt
{
public:
    void Load();
    BOOL Save();
    void SetFileName(std::string_view value);
    void SetDataLinkFile(std::string_view value);
    CString FileName;
    CString DataLinkFile;

private:
    bool m_fileNameChanged = false;
    bool m_dataLinkFileChanged = false;
};

CPositionOpt& GetPositionOptions();
CSettingsOpt& GetSettingsOptions();
CCSVImportExportOpt& GetCSVOptions();
CMultiplyDlgOpt& GetMultiplyOptions();
CHKLMCommonOpt& GetHKLMOptions();
CActiveDatabaseOpt& GetActiveDatabaseOptions();
// The active database: DataLinkFile, else FileName; empty when neither is set.
CString GetActiveDatabasePath();
// Sets the active database as an absolute canonical path (".udl" files go to DataLinkFile).
BOOL SetActiveDatabasePath(std::string_view path);

void LoadOptions();
BOOL SaveOptions();
DWORD GetUILanguage() noexcept;
void SetUILanguage(DWORD language) noexcept;

DWORD GetHKLMProfileInt(std::string_view section, std::string_view name, DWORD defaultValue);
BOOL WriteHKLMProfileInt(std::string_view section, std::string_view name, DWORD value);
CString GetHKLMProfileString(std::string_view section, std::string_view name, std::string_view defaultValue);
BOOL WriteHKLMProfileString(std::string_view section, std::string_view name, std::string_view value);
