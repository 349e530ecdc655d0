#include "configurator/data/Upgrade.h"

#include "configurator/data/DataHooks.h"
#include "configurator/data/Messages.h"
#include "configurator/data/OLEDBException.h"
#include "configurator/data/Utilities.h"
#include "platform/db/provider.h"
#include "platform/db/text.h"

#include <algorithm>
#include <filesystem>

BOOL ReadVersionRow(CSession& session, std::string_view databaseId, int& major, int& minor)
{
    major = minor = 0;
    std::vector<CColumnInfo> columns;
    if (FAILED(session.GetColumns("DBVersions", columns)))
    {
        CDBErrorInfo errors = session.GetErrorInfo();
        ThrowOLEDBException(E_FAIL, &errors, 50402);
    }
    if (columns.empty())
        return TRUE; // no version table: 0.0
    CCommand command;
    CParameters parameters{CDBValue::Text(CString(databaseId))};
    HRESULT hr = command.Open(session,
                              "SELECT MajorVerNumber, MinorVerNumber FROM DBVersions WHERE DatabaseID = ? AND "
                              "InfoOnly = 0 ORDER BY MajorVerNumber DESC, MinorVerNumber DESC",
                              &parameters);
    if (SUCCEEDED(hr))
        hr = command.MoveNext();
    if (FAILED(hr))
    {
        CDBErrorInfo errors = command.GetErrorInfo();
        ThrowOLEDBException(hr, &errors, 50402);
    }
    if (hr != S_OK)
        return FALSE;
    CDBValue ma = command.GetValue(1), mi = command.GetValue(2);
    if (!ma.IsInteger() || !mi.IsInteger())
        return FALSE;
    major = static_cast<int>(ma.AsInteger());
    minor = static_cast<int>(mi.AsInteger());
    return TRUE;
}

void ExecuteUpgradeStatement(CSession& session, std::string_view sql)
{
    HRESULT hr = session.Execute(sql);
    if (FAILED(hr))
    {
        CDBErrorInfo errors = session.GetErrorInfo();
        ThrowOLEDBException(hr, &errors, 50413);
    }
}

CUpgradeDBBase::CUpgradeDBBase(std::string_view name, std::string_view nextName, CUpgradeDBManager* manager)
    : m_name(name), m_nextName(nextName == "NULL" ? std::string_view() : nextName), m_manager(manager)
{
}

CUpgradeDBBase::~CUpgradeDBBase() = default;

BOOL CUpgradeDBBase::MatchesDatabase(CDataSource& dataSource, int& providerId)
{
    providerId = -1;
    const auto& files = GetProviderFiles();
    if (!files.empty())
    {
        CString providerFile = dataSource.GetProviderFileName();
        auto it = std::find_if(files.begin(), files.end(),
                               [&](const CProviderFile& f) { return zrl::db::EqualsNoCase(f.fileName, providerFile); });
        if (it == files.end())
            return FALSE;
        providerId = it->id;
    }
    CSession session;
    HRESULT hr = session.Open(dataSource);
    if (FAILED(hr))
    {
        CDBErrorInfo errors = session.GetErrorInfo();
        ThrowOLEDBException(hr, &errors, 50002, {dataSource.GetDataSourcePath().string()});
    }
    const CSchemaFingerprint& fingerprint = GetSchemaFingerprint();
    int major = 0, minor = 0;
    if (!ReadVersionRow(session, fingerprint.databaseId, major, minor))
        return FALSE;
    if (major != fingerprint.fromMajor || minor != fingerprint.fromMinor)
        return FALSE;
    for (const CFingerprintTable& table : fingerprint.tables)
    {
        std::vector<CColumnInfo> columns;
        if (FAILED(session.GetColumns(table.name, columns)) || columns.size() != table.columns.size())
            return FALSE;
        for (const CString& name : table.columns)
            if (std::none_of(columns.begin(), columns.end(),
                             [&](const CColumnInfo& c) { return zrl::db::EqualsNoCase(c.columnName, name); }))
                return FALSE;
    }
    return TRUE;
}

void CUpgradeDBBase::UpdateVersionTable(CSession& session, int, const CVersionRecord& version,
                                        std::string_view description)
{
    std::vector<CColumnInfo> columns;
    session.GetColumns("DBVersions", columns);
    if (columns.empty())
    {
        session.Execute("DROP TABLE IF EXISTS DBVersions");
        HRESULT hr = session.Execute(
            "CREATE TABLE DBVersions (DatabaseID VARCHAR(50) NOT NULL, MajorVerNumber INT NOT NULL, MinorVerNumber "
            "INT NOT NULL, Description VARCHAR(255), InfoOnly INT DEFAULT 0 NOT NULL, CONSTRAINT PrimaryKey PRIMARY "
            "KEY (DatabaseID, MajorVerNumber, MinorVerNumber))");
        if (FAILED(hr))
        {
            CDBErrorInfo errors = session.GetErrorInfo();
            ThrowOLEDBException(hr, &errors, 50411);
        }
    }
    // Values are bound: a product name with an apostrophe is a value like any other.
    CParameters row{CDBValue::Text(version.databaseId), CDBValue::Integer(version.major),
                    CDBValue::Integer(version.minor), CDBValue::Text(CString(description))};
    HRESULT hr = session.Execute("INSERT INTO DBVersions (DatabaseID, MajorVerNumber, MinorVerNumber, Description, "
                                 "InfoOnly) VALUES (?, ?, ?, ?, 0)",
                                 &row);
    if (SUCCEEDED(hr))
    {
        const CSchemaFingerprint& fingerprint = GetSchemaFingerprint();
        CParameters old{CDBValue::Text(fingerprint.databaseId), CDBValue::Integer(fingerprint.fromMajor),
                        CDBValue::Integer(fingerprint.fromMinor)};
        hr = session.Execute("UPDATE DBVersions SET InfoOnly = 1 WHERE (DatabaseID = ?) AND (MajorVerNumber = ?) "
                             "AND (MinorVerNumber = ?)",
                             &old);
    }
    if (FAILED(hr))
    {
        CDBErrorInfo errors = session.GetErrorInfo();
        ThrowOLEDBException(hr, &errors, 50412);
    }
}

void CUpgradeDBBase::GetUpgradeDescription(CString& out, CUpgradeDBManager*)
{
    const CProgramVersion version = GetProgramVersion();
    out = "Upgraded by " + version.productName + " version " + version.productVersion;
}

BOOL CUpgradeDBBase::Run(CDataSource& dataSource, int providerId, CUpgradeDBManager* manager)
{
    CSession session;
    HRESULT hr = session.Open(dataSource);
    if (FAILED(hr))
    {
        CDBErrorInfo errors = session.GetErrorInfo();
        ThrowOLEDBException(hr, &errors, 50002, {dataSource.GetDataSourcePath().string()});
    }
    // The step's DDL and its version row stand or fall together.
    hr = session.StartTransaction();
    if (FAILED(hr))
    {
        CDBErrorInfo errors = session.GetErrorInfo();
        ThrowOLEDBException(hr, &errors, 50413);
    }
    try
    {
        if (!Upgrade(session, providerId))
        {
            session.Abort();
            return FALSE;
        }
        CVersionRecord version;
        CUpgradeDBBase* next = m_nextName.empty() ? nullptr : manager->FindStep(m_nextName);
        if (next)
        {
            version.major = next->GetSchemaFingerprint().fromMajor;
            version.minor = next->GetSchemaFingerprint().fromMinor;
            version.databaseId = next->GetSchemaFingerprint().databaseId;
        }
        else
        {
            version.major = manager->m_requiredMajor;
            version.minor = manager->m_requiredMinor;
            version.databaseId = manager->m_databaseId;
        }
        CString description;
        GetUpgradeDescription(description, manager);
        UpdateVersionTable(session, providerId, version, description);
        hr = session.Commit();
        if (FAILED(hr))
        {
            CDBErrorInfo errors = session.GetErrorInfo();
            ThrowOLEDBException(hr, &errors, 50412);
        }
        return TRUE;
    }
    catch (...)
    {
        session.Abort();
        throw;
    }
}

CUpgradeDBManager::~CUpgradeDBManager()
{
    for (CUpgradeDBBase* step : m_steps)
        delete step;
}

int CUpgradeDBManager::ConfirmUpgrade(std::string_view dataSourceName, CDataSource&, CUpgradeDBBase*)
{
    return GetDataPrompts().ConfirmUpgrade(dataSourceName, FormatMessageText(50415, {dataSourceName}));
}

void CUpgradeDBManager::ReportUpgraded(std::string_view dataSourceName)
{
    DataMessageBox(50410, MB_OK | MB_ICONINFORMATION, {dataSourceName});
}

CUpgradeDBBase* CUpgradeDBManager::FindStep(std::string_view name) const
{
    for (CUpgradeDBBase* step : m_steps)
        if (step->GetName() == name)
            return step;
    return nullptr;
}

BOOL CUpgradeDBManager::UpgradeDatabase(std::string_view dataSourceName, CDataSource& dataSource)
{
    GetDataPrompts().BeginWait();
    CUpgradeDBBase* step = nullptr;
    int providerId = -1;
    try
    {
        for (CUpgradeDBBase* candidate : m_steps)
            if (candidate->MatchesDatabase(dataSource, providerId))
            {
                step = candidate;
                break;
            }
    }
    catch (...)
    {
        GetDataPrompts().EndWait();
        throw;
    }
    GetDataPrompts().EndWait();
    if (!step)
        return TRUE;
    if (!ConfirmUpgrade(dataSourceName, dataSource, step))
        return FALSE;
    // A backup beside the file first: the original stays recoverable whatever happens next.
    std::filesystem::path file = dataSource.GetDataSourcePath();
    std::filesystem::path backup = file;
    backup.replace_extension(".~db");
    std::error_code ec;
    std::filesystem::remove(backup, ec);
    if (FAILED(dataSource.BackupTo(backup)))
    {
        GetDataPrompts().MessageBox(FormatMessageText(50081, {file.string()}) + "\n" +
                                        dataSource.GetErrorInfo().Text(),
                                    MB_OK | MB_ICONSTOP);
        return FALSE;
    }
    if (!step->Run(dataSource, providerId, this))
        return FALSE;
    while (!step->GetNextName().empty())
    {
        CUpgradeDBBase* next = FindStep(step->GetNextName());
        if (!next || !next->MatchesDatabase(dataSource, providerId))
        {
            DataMessageBox(50413, MB_OK | MB_ICONSTOP);
            return FALSE;
        }
        if (!next->Run(dataSource, providerId, this))
            return FALSE;
        step = next;
    }
    ReportUpgraded(dataSourceName);
    return TRUE;
}
