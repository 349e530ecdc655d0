// The access-object classes of the configuration schema: one per table family, each with its
// record's bindings and column definitions.
#pragma once

#include "configurator/data/DataAccess.h"

#include <vector>

// One column of a table family: position, binding type and size, NULL allowed, and its
// definition (a column without a name is bound but neither checked, written nor shown).
struct CSchemaColumn
{
    const char* name; // null: bound without a definition
    DBTYPE type;      // DBTYPE_I4, DBTYPE_I2, DBTYPE_BOOL, DBTYPE_R8, DBTYPE_STR
    int textLength;   // n of TEXT(n), 0 otherwise
    bool nullable;
    int role;
    const char* refTable;
    int captionId;
    int listOrder;
    int shown;
    int width;
    int alignment;
};

// The access object of a table family over its column list.
class CSchemaDAB : public CCommandDAB
{
public:
    CSchemaDAB(const char* className, const CSchemaColumn* columns, int count);
    CDataAccessBase* CreateInstance(std::string_view parentTableName, std::string_view suffix) override;
    CString GetDABClassName() const override { return "#ClassDAB"; }
    HRESULT GetColumnMap(int& count, CDABColumnInfo* descriptors) override;
    HRESULT GetParamMap() override { return E_FAIL; }
    const char* GetFamilyClassName() const noexcept { return m_className; }

private:
    const char* m_className;
    const CSchemaColumn* m_schema;
    int m_schemaCount;
    std::vector<std::size_t> m_offsets;
};

#define ZRL_DECLARE_SCHEMA_DAB(ClassName)                                                                              \
    class ClassName : public CSchemaDAB                                                                                \
    {                                                                                                                  \
    public:                                                                                                            \
        ClassName();                                                                                                   \
    };

ZRL_DECLARE_SCHEMA_DAB(CRootTablesDAB)
ZRL_DECLARE_SCHEMA_DAB(CDevicesDAB)
ZRL_DECLARE_SCHEMA_DAB(CFoldersDAB)
ZRL_DECLARE_SCHEMA_DAB(CInspectionStatisticsFoldersDAB)
ZRL_DECLARE_SCHEMA_DAB(CDataItemsDAB)
ZRL_DECLARE_SCHEMA_DAB(CInspectionStatisticsDataItemsDAB)
ZRL_DECLARE_SCHEMA_DAB(CConversionsDAB)
ZRL_DECLARE_SCHEMA_DAB(CDeviceParametersDAB)
ZRL_DECLARE_SCHEMA_DAB(CSimulationSignalsDAB)
ZRL_DECLARE_SCHEMA_DAB(CLimitAlarmDefinitionsDAB)
ZRL_DECLARE_SCHEMA_DAB(CDigitalAlarmDefinitionsDAB)

#undef ZRL_DECLARE_SCHEMA_DAB

// The database id and version the configurator requires.
inline constexpr const char* kTarnwickDatabaseId = "ZAVARA";
inline constexpr int kTarnwickRequiredMajor = 1;
inline constexpr int kTarnwickRequiredMinor = 1;

// Hands the schema's tables to the data layer; called at start, before the first connection.
void RegisterTarnwickTables() noexcept;

// The program's name and version (GetProgramVersion reads them back); registered at start as
// the program's version resource.
inline constexpr const char* kTarnwickCompany = "ZRL";
inline constexpr const char* kTarnwickProduct = "ZRL Tarnwick Configurator";
inline constexpr unsigned kTarnwickVersion[4] = {1, 0, 0, 11};
void RegisterTarnwickVersion();
