/*
 * Recognises an older database by its version row and table columns, then brings it forward
 * through a chain of upgrade steps. UpgradeDatabase asks the registered steps in order, gets a
 * confirmation, makes a backup and runs the first match; each following step is found by name and
 * must itself match before it runs. Run puts a step's DDL and its version row in one transaction
 * and records the version the next step expects, which is what links the steps.
 */
#include "configurator/data/Upgrade.h"

#include "configurator/data/DataHooks.h"
#include "configurator/data/Messages.h"
#include "configurator/data/OLEDBException.h"
#include "configurator/data/Utilities.h"
#include "platform/db/backend.h"
#include "platform/db/provider.h"
#include "platform/db/text.h"

#include <algorithm>
#include <filesystem>

namespace {

// A version number as the reader binds it: one unsigned byte. Anything that does not convert to
// one (NULL, a fraction, a word, 256) cannot be read.
bool ToVersionByte(const CDBValue& value, int& out)
{
    LONGLONG v = 0;
    if (value.IsInteger())
        v = value.AsInteger();
    else if (value.IsReal()) {
        const double r = value.AsReal();
        // The range is tested before the cast, because converting a double that does not fit a
        // LONGLONG is undefined; the negated form also rejects NaN. 2.0 passes as 2, while 2.5
        // differs from its truncated 2 and fails.
        if (!(r >= 0 && r <= 255) || r != static_cast<double>(static_cast<LONGLONG>(r)))
            return false;
        v = static_cast<LONGLONG>(r);
    } else if (value.IsText()) {
        const std::string& text = value.AsText();
        // The limit of three digits keeps stoll from overflowing. Signs and spaces are refused,
        // "007" reads as 7, and "256" gets through here but fails the range check below.
        if (text.empty() || text.size() > 3 ||
            !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        v = std::stoll(text);
    } else
        return false;
    if (v < 0 || v > 255)
        return false;
    out = static_cast<int>(v);
    return true;
}

} // namespace

BOOL CheckVersionTable(CSession& session)
{
    std::vector<CColumnInfo> columns;
    if (FAILED(session.GetColumns("DBVersions", columns))) {
        CDBErrorInfo errors = session.GetErrorInfo();
        ThrowOLEDBException(E_FAIL, &errors, 50402);
    }
    static constexpr std::string_view kNames[] = {"DatabaseID", "MajorVerNumber", "MinorVerNumber", "Description",
                                                  "InfoOnly"};
    // The five names are distinct, so an equal count together with finding each name proves there
    // is no extra column. A table reported with no columns returns FALSE here instead of throwing.
    if (columns.size() != std::size(kNames))
        return FALSE;
    // PostgreSQL folds unquoted names to lower case, so there the spelling cannot be compared.
    const bool foldsCase = session.GetBackendKind() == zrl::db::BackendKind::PostgreSQL;
    for (std::string_view name : kNames)
        if (std::none_of(columns.begin(), columns.end(), [&](const CColumnInfo& c) {
                return foldsCase ? zrl::db::EqualsNoCase(c.columnName, name) : c.columnName == name;
            }))
            return FALSE;
    return TRUE;
}

BOOL ReadVersionRow(CSession& session, std::string_view databaseId, int& major, int& minor)
{
    major = minor = 0;
    // TRUE with 0.0 lets a step whose fingerprint starts from 0.0 match a database without a
    // version table; FALSE would make MatchesDatabase reject it.
    if (!CheckVersionTable(session))
        return TRUE; // no usable version table: 0.0
    CCommand command;
    CParameters parameters{CDBValue::Text(CString(databaseId))};
    HRESULT hr = command.Open(session,
                              " SELECT DatabaseID, MajorVerNumber, MinorVerNumber, Description FROM DBVersions "
                              "WHERE (DatabaseID = ?) AND (InfoOnly = 0) ",
                              &parameters);
    if (FAILED(hr)) {
        CDBErrorInfo errors = command.GetErrorInfo();
        ThrowOLEDBException(hr, &errors, 50402);
    }
    bool found = false;
    while ((hr = command.MoveNext()) == S_OK) {
        int rowMajor = 0, rowMinor = 0;
        // Columns count from 1, so 2 and 3 are the major and minor numbers. One unreadable row
        // fails the whole read, even if another row holds a valid version.
        if (!ToVersionByte(command.GetValue(2), rowMajor) || !ToVersionByte(command.GetValue(3), rowMinor)) {
            CDBErrorInfo errors;
            errors.Add({DB_E_ERRORSOCCURRED, "", "DBVersions",
                        "DBVersions holds a version number that is not a whole number from 0 to 255.", 0});
            ThrowOLEDBException(DB_E_ERRORSOCCURRED, &errors, 50402);
        }
        // Major decides before minor: rows 2.9, 3.1 and 3.0 leave 3.1. The first row is taken
        // whatever its version.
        if (!found || rowMajor > major || (rowMajor == major && rowMinor > minor)) {
            major = rowMajor;
            minor = rowMinor;
        }
        found = true;
    }
    // The loop also stops on an error, which has to be told apart from the end of the rows;
    // otherwise a partial read could pass for the highest version.
    if (FAILED(hr)) {
        CDBErrorInfo errors = command.GetErrorInfo();
        ThrowOLEDBException(hr, &errors, 50402);
    }
    if (!found)
        major = minor = 0;
    return found ? TRUE : FALSE;
}

// Meant for use inside Upgrade: the exception reaches the catch in Run, which rolls the whole step
// back.
void ExecuteUpgradeStatement(CSession& session, std::string_view sql)
{
    HRESULT hr = session.Execute(sql);
    if (FAILED(hr)) {
        CDBErrorInfo errors = session.GetErrorInfo();
        ThrowOLEDBException(hr, &errors, 50413);
    }
}

// A next name of "NULL" is stored as an empty one, which marks the end of the chain.
CUpgradeDBBase::CUpgradeDBBase(std::string_view name, std::string_view nextName, CUpgradeDBManager* manager)
    : m_name(name), m_nextName(nextName == "NULL" ? std::string_view() : nextName), m_manager(manager)
{}

CUpgradeDBBase::~CUpgradeDBBase() = default;

// The provider file is compared before a session is opened, then the version row, then the table
// columns. FALSE means a different structure, while a session that cannot open or an unreadable
// version number throws. Use providerId after TRUE only; it is -1 when the step lists no provider
// files.
BOOL CUpgradeDBBase::MatchesDatabase(CDataSource& dataSource, int& providerId)
{
    providerId = -1;
    const auto& files = GetProviderFiles();
    if (!files.empty()) {
        CString providerFile = dataSource.GetProviderFileName();
        auto it = std::find_if(files.begin(), files.end(),
                               [&](const CProviderFile& f) { return zrl::db::EqualsNoCase(f.fileName, providerFile); });
        if (it == files.end())
            return FALSE;
        providerId = it->id;
    }
    CSession session;
    HRESULT hr = session.Open(dataSource);
    if (FAILED(hr)) {
        CDBErrorInfo errors = session.GetErrorInfo();
        ThrowOLEDBException(hr, &errors, 50002, {dataSource.GetDataSourcePath().string()});
    }
    const CSchemaFingerprint& fingerprint = GetSchemaFingerprint();
    int major = 0, minor = 0;
    if (!ReadVersionRow(session, fingerprint.databaseId, major, minor))
        return FALSE;
    if (major != fingerprint.fromMajor || minor != fingerprint.fromMinor)
        return FALSE;
    // A listed table must have exactly as many columns as the fingerprint gives, with the same
    // names apart from case. Tables outside the fingerprint are not examined. A failed column
    // query counts as no match here, whereas CheckVersionTable throws.
    for (const CFingerprintTable& table : fingerprint.tables) {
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

// Records the new version and retires the old one. Going from 1.0 to 2.0 inserts 2.0 with InfoOnly
// 0 and sets InfoOnly to 1 on the 1.0 row, which ReadVersionRow then skips. It starts no
// transaction itself and relies on the one from Run.
void CUpgradeDBBase::UpdateVersionTable(CSession& session, int, const CVersionRecord& version,
                                        std::string_view description)
{
    // A table that is not the version table (other columns) is replaced, as a missing one is made.
    if (!CheckVersionTable(session)) {
        // The result of the drop is not checked: if the old table is still there, CREATE TABLE
        // fails and that throws 50411.
        session.Execute("DROP TABLE IF EXISTS DBVersions");
        HRESULT hr = session.Execute(
            "CREATE TABLE DBVersions (DatabaseID VARCHAR(50) NOT NULL, MajorVerNumber INT NOT NULL, MinorVerNumber "
            "INT NOT NULL, Description VARCHAR(255), InfoOnly INT DEFAULT 0 NOT NULL, CONSTRAINT PrimaryKey PRIMARY "
            "KEY (DatabaseID, MajorVerNumber, MinorVerNumber))");
        if (FAILED(hr)) {
            CDBErrorInfo errors = session.GetErrorInfo();
            ThrowOLEDBException(hr, &errors, 50411);
        }
    }
    // Values are bound: a product name with an apostrophe is a value like any other.
    CParameters row{CDBValue::Text(version.databaseId), CDBValue::Integer(version.major),
                    CDBValue::Integer(version.minor), CDBValue::Text(CString(description))};
    // In the table created above, the id, major and minor form the primary key, so inserting a
    // version that is already recorded fails and throws 50412.
    HRESULT hr = session.Execute("INSERT INTO DBVersions (DatabaseID, MajorVerNumber, MinorVerNumber, Description, "
                                 "InfoOnly) VALUES (?, ?, ?, ?, 0)",
                                 &row);
    if (SUCCEEDED(hr)) {
        const CSchemaFingerprint& fingerprint = GetSchemaFingerprint();
        CParameters old{CDBValue::Text(fingerprint.databaseId), CDBValue::Integer(fingerprint.fromMajor),
                        CDBValue::Integer(fingerprint.fromMinor)};
        // Right after the table was created there is no old row, and the update simply changes
        // nothing.
        hr = session.Execute("UPDATE DBVersions SET InfoOnly = 1 WHERE (DatabaseID = ?) AND (MajorVerNumber = ?) "
                             "AND (MinorVerNumber = ?)",
                             &old);
    }
    if (FAILED(hr)) {
        CDBErrorInfo errors = session.GetErrorInfo();
        ThrowOLEDBException(hr, &errors, 50412);
    }
}

void CUpgradeDBBase::GetUpgradeDescription(CString& out, CUpgradeDBManager*)
{
    const CProgramVersion version = GetProgramVersion();
    out = "Upgraded by " + version.productName + " version " + version.productVersion;
}

// Returns FALSE when Upgrade does, after rolling back. Failures in the version row or the commit
// roll back and throw, and so does an exception from Upgrade.
BOOL CUpgradeDBBase::Run(CDataSource& dataSource, int providerId, CUpgradeDBManager* manager)
{
    CSession session;
    HRESULT hr = session.Open(dataSource);
    if (FAILED(hr)) {
        CDBErrorInfo errors = session.GetErrorInfo();
        ThrowOLEDBException(hr, &errors, 50002, {dataSource.GetDataSourcePath().string()});
    }
    // The step's DDL and its version row stand or fall together.
    hr = session.StartTransaction();
    if (FAILED(hr)) {
        CDBErrorInfo errors = session.GetErrorInfo();
        ThrowOLEDBException(hr, &errors, 50413);
    }
    try {
        if (!Upgrade(session, providerId)) {
            session.Abort();
            return FALSE;
        }
        CVersionRecord version;
        // The new row must carry the starting version and database id of the next step, or that
        // step's MatchesDatabase would reject the result. If the next step starts from 1.2, then
        // 1.2 is written. The final step writes the manager's required version instead.
        CUpgradeDBBase* next = m_nextName.empty() ? nullptr : manager->FindStep(m_nextName);
        if (next) {
            version.major = next->GetSchemaFingerprint().fromMajor;
            version.minor = next->GetSchemaFingerprint().fromMinor;
            version.databaseId = next->GetSchemaFingerprint().databaseId;
        } else {
            version.major = manager->m_requiredMajor;
            version.minor = manager->m_requiredMinor;
            version.databaseId = manager->m_databaseId;
        }
        CString description;
        GetUpgradeDescription(description, manager);
        UpdateVersionTable(session, providerId, version, description);
        hr = session.Commit();
        if (FAILED(hr)) {
            // Read before the throw, because the catch below calls Abort on the same session.
            CDBErrorInfo errors = session.GetErrorInfo();
            ThrowOLEDBException(hr, &errors, 50412);
        }
        return TRUE;
    } catch (...) {
        session.Abort();
        throw;
    }
}

CUpgradeDBManager::~CUpgradeDBManager()
{
    // The manager owns its steps: they must be created with new and added once, since a step
    // listed twice would be deleted twice.
    for (CUpgradeDBBase* step : m_steps)
        delete step;
}

// A zero result is a refusal and ends UpgradeDatabase before the backup is made.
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

// TRUE covers a completed upgrade and also the case where no step matches. FALSE covers a refusal,
// a failed backup and a chain that stopped; database errors during matching or inside a step come
// out as exceptions.
BOOL CUpgradeDBManager::UpgradeDatabase(std::string_view dataSourceName, CDataSource& dataSource)
{
    GetDataPrompts().BeginWait();
    CUpgradeDBBase* step = nullptr;
    int providerId = -1;
    try {
        // Registration order matters, because the first match wins. MatchesDatabase resets
        // providerId on entry, so a rejected candidate leaves no id behind for the next one.
        for (CUpgradeDBBase* candidate : m_steps)
            if (candidate->MatchesDatabase(dataSource, providerId)) {
                step = candidate;
                break;
            }
    } catch (...) {
        // The wait state has to be ended on this path as well, or it would outlast the failed
        // search.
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
    // A file named plant.db gets plant.~db in the same folder. A backup from an earlier run is
    // removed first; an error from that is ignored, and the result of BackupTo decides whether the
    // upgrade goes on.
    backup.replace_extension(".~db");
    std::error_code ec;
    std::filesystem::remove(backup, ec);
    if (FAILED(dataSource.BackupTo(backup))) {
        GetDataPrompts().MessageBox(FormatMessageText(50081, {file.string()}) + "\n" + dataSource.GetErrorInfo().Text(),
                                    MB_OK | MB_ICONSTOP);
        return FALSE;
    }
    if (!step->Run(dataSource, providerId, this))
        return FALSE;
    // Each step commits by itself. If a later one fails, the database stays at the version of the
    // last committed step, and the backup still holds the state from before the first.
    while (!step->GetNextName().empty()) {
        CUpgradeDBBase* next = FindStep(step->GetNextName());
        // Matching again confirms that the previous step produced the version and columns its
        // successor expects, and it sets providerId for that successor.
        if (!next || !next->MatchesDatabase(dataSource, providerId)) {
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
