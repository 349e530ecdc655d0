// Schema upgrades: steps that recognise an older structure and bring it to the next version, and
// the manager that chains them. Each step's DDL and its version row run in one transaction after
// a backup of the file beside it, so a failed upgrade leaves the database as it was.
#pragma once

#include "configurator/data/DataTypes.h"

#include <string_view>
#include <vector>

class CDataSource;
class CSession;
class CUpgradeDBManager;

struct CVersionRecord
{
    int major = 0;
    int minor = 0;
    CString databaseId;
};

// A table with the columns that recognise a structure.
struct CFingerprintTable
{
    CString name;
    std::vector<CString> columns;
};

struct CSchemaFingerprint
{
    int fromMajor = 0;
    int fromMinor = 0;
    CString databaseId;
    std::vector<CFingerprintTable> tables;
};

struct CProviderFile
{
    CString fileName;
    int id;
};

class CUpgradeDBBase
{
public:
    CUpgradeDBBase(std::string_view name, std::string_view nextName, CUpgradeDBManager* manager);
    CUpgradeDBBase(const CUpgradeDBBase&) = delete;
    CUpgradeDBBase& operator=(const CUpgradeDBBase&) = delete;

    // Virtual operations, in this order.
    virtual ~CUpgradeDBBase();
    virtual BOOL MatchesDatabase(CDataSource& dataSource, int& providerId);
    // Runs the step's DDL on the session (inside the caller's transaction).
    virtual BOOL Upgrade(CSession& session, int providerId) = 0;
    virtual void UpdateVersionTable(CSession& session, int providerId, const CVersionRecord& version,
                                    std::string_view description);
    virtual void GetUpgradeDescription(CString& out, CUpgradeDBManager* manager);
    virtual int Reserved() { return 0; }
    virtual const CSchemaFingerprint& GetSchemaFingerprint() const = 0;
    virtual const std::vector<CProviderFile>& GetProviderFiles() const = 0;

    // Upgrade, then the version row, in one transaction on a session of the data source.
    BOOL Run(CDataSource& dataSource, int providerId, CUpgradeDBManager* manager);

    const CString& GetName() const noexcept { return m_name; }
    const CString& GetNextName() const noexcept { return m_nextName; }

protected:
    CString m_name;
    CString m_nextName;
    CUpgradeDBManager* m_manager;
};

// Runs one DDL statement; failures throw 50413.
void ExecuteUpgradeStatement(CSession& session, std::string_view sql);

class CUpgradeDBManager
{
public:
    CUpgradeDBManager() = default;
    CUpgradeDBManager(const CUpgradeDBManager&) = delete;
    CUpgradeDBManager& operator=(const CUpgradeDBManager&) = delete;

    // Virtual operations, in this order.
    virtual ~CUpgradeDBManager();
    virtual void Serialize() {}
    virtual void RegisterSteps() = 0;
    virtual int ConfirmUpgrade(std::string_view dataSourceName, CDataSource& dataSource, CUpgradeDBBase* step);
    virtual void ReportUpgraded(std::string_view dataSourceName);

    // Backs the file up beside itself, then runs the matching step and the steps that follow it.
    BOOL UpgradeDatabase(std::string_view dataSourceName, CDataSource& dataSource);
    void AddStep(CUpgradeDBBase* step) { m_steps.push_back(step); }
    CUpgradeDBBase* FindStep(std::string_view name) const;

    int m_requiredMajor = 0;
    int m_requiredMinor = 0;
    CString m_databaseId;
    std::vector<CUpgradeDBBase*> m_steps;
};

// Whether DBVersions is the version table: exactly its five columns, by exact name.
BOOL CheckVersionTable(CSession& session);

// The version DBVersions records for a database id (its highest row with InfoOnly 0); 0.0 when
// the table is missing or is not the version table. FALSE when the table has no row for the id; a
// version number that is not a byte throws 50402.
BOOL ReadVersionRow(CSession& session, std::string_view databaseId, int& major, int& minor);
