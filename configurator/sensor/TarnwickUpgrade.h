// The configuration database's upgrade manager and its two steps from the earlier structures.
// Both steps bring the database to the full current structure (renamed, added and created columns
// and tables) in the transaction that records the version, so it then passes the structure check.
#pragma once

#include "configurator/data/Upgrade.h"

class CTarnwickUpgradeManager : public CUpgradeDBManager
{
public:
    void RegisterSteps() override;
};

// The earlier structure whose folders have no loop columns.
class CDBUpgradeFrom0To2 : public CUpgradeDBBase
{
public:
    explicit CDBUpgradeFrom0To2(CUpgradeDBManager* manager);
    BOOL Upgrade(CSession& session, int providerId) override;
    const CSchemaFingerprint& GetSchemaFingerprint() const override;
    const std::vector<CProviderFile>& GetProviderFiles() const override;
};

// The earlier structure whose folders have the loop columns.
class CDBUpgradeFrom1To2 : public CUpgradeDBBase
{
public:
    explicit CDBUpgradeFrom1To2(CUpgradeDBManager* manager);
    BOOL Upgrade(CSession& session, int providerId) override;
    const CSchemaFingerprint& GetSchemaFingerprint() const override;
    const std::vector<CProviderFile>& GetProviderFiles() const override;
};
