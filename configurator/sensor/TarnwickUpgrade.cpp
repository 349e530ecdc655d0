/*
 * Moves a configuration database from either of two earlier structures to the current one.
 * RegisterSteps sets the required version and hands over both steps; each step offers a
 * fingerprint of the structure it starts from and an Upgrade that changes it. The two fingerprints
 * come from MakeFingerprint and differ just in the folder columns. Both upgrades end in
 * CompleteStructure, which adds or renames columns and then builds absent tables from the schema
 * script, so a change to the current schema has to be matched there. Its checks look at the live
 * database before each change, not at the fingerprint.
 */
#include "configurator/sensor/TarnwickUpgrade.h"

#include "configurator/data/OLEDBException.h"
#include "configurator/sensor/TarnwickTables.h"
#include "configurator/sensor/schema_script.h"
#include "platform/db/provider.h"
#include "platform/db/text.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// One list shared by both steps. The function-local static is built on the first call and lives
// until the program ends, so the reference may be kept.
const std::vector<CProviderFile>& JetProviderFiles()
{
    static const std::vector<CProviderFile> files{{"MSJETOLEDB40.DLL", 1}};
    return files;
}

// Builds each CString from its literal through the vector's iterator-pair constructor, which lets
// the tables below be written as plain name lists.
std::vector<CString> Columns(std::initializer_list<const char*> names)
{
    return std::vector<CString>(names.begin(), names.end());
}

// Describes an earlier structure as table names with their column names. These lists must stay as
// the old databases have them: a column new to the current schema belongs in CompleteStructure,
// not here. Both variants carry version 0.0 and the same database id, so loopColumns alone makes
// them differ.
CSchemaFingerprint MakeFingerprint(bool loopColumns)
{
    const auto root = Columns({"ID", "Name", "ParentID", "Sequence"});
    // Shared by DataItems1 to DataItems4. It still has Manual and lacks SimulationType and
    // NoConfig, the very differences CompleteStructure removes.
    const auto dataItems = Columns({"AVIFile",
                                    "BitCount",
                                    "BitField",
                                    "BitNumber",
                                    "BkColor",
                                    "Blink",
                                    "BMPFile",
                                    "CloseLabel",
                                    "Conversion",
                                    "DataLength",
                                    "DefDisplay",
                                    "Description",
                                    "DigitalAlarmDefinition",
                                    "EUUnits",
                                    "FgColor",
                                    "GenerateAlarms",
                                    "HTMLFile",
                                    "ID",
                                    "LimitAlarmDefinition",
                                    "LocationType",
                                    "Manual",
                                    "ManualValue",
                                    "MessagePrefix",
                                    "ModbusType",
                                    "Monitor",
                                    "Name",
                                    "OpenLabel",
                                    "ParentID",
                                    "Sequence",
                                    "Simulate",
                                    "SimulationSignal",
                                    "SoundFile",
                                    "StartingAddress",
                                    "UseConversion",
                                    "Vector",
                                    "VectorLowerBound",
                                    "VectorNumElements"});
    std::vector<CString> deviceParameters;
    // Yields 21 names, zero-padded to two digits: 0 gives DiagnosticCode00, 9 gives
    // DiagnosticCode09, 20 gives DiagnosticCode20. With the 18 names added next, the table has 39
    // columns.
    for (int i = 0; i <= 20; ++i)
        deviceParameters.push_back("DiagnosticCode" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    for (const char* name :
         {"ExtendedMemorySize", "ForceMultipleCoils_MaxCoils", "ID", "LoadMultipleRegisters_MaxRegisters", "Name",
          "ParentID", "Poll484_Supported", "PollGeneral_Supported", "Program_BufferSize", "Program484_Supported",
          "ProgramGeneral_Supported", "ReadCoilStatus_MaxCoils", "ReadHoldingRegisters_MaxRegisters",
          "ReadInputRegisters_MaxRegisters", "ReadInputStatus_MaxInputs", "Sequence", "SwapBits", "WordSwap"})
        deviceParameters.push_back(name);
    // With loopColumns there are seven columns, without it five; LoopNumber and LoopType are the
    // ones CDBUpgradeFrom0To2 adds itself.
    const auto folders = loopColumns
                             ? Columns({"ID", "LoopNumber", "LoopType", "Name", "ParentID", "Sequence", "Simulate"})
                             : Columns({"ID", "Name", "ParentID", "Sequence", "Simulate"});
    CSchemaFingerprint f;
    f.fromMajor = 0;
    f.fromMinor = 0;
    f.databaseId = kTarnwickDatabaseId;
    // The five tables that CompleteStructure creates, such as TableIDs and DeletedObjects, are not
    // listed, since the earlier structures do not have them.
    f.tables = {
        {"AddressSpaceRoot", root},
        {"AlarmDefinitionsRoot", root},
        {"Conversions", Columns({"Clamping", "HighClamp", "HighEU", "HighIR", "ID", "LowClamp", "LowEU", "LowIR",
                                 "Name", "ParentID", "Sequence", "Type"})},
        {"ConversionsRoot", root},
        {"DataItems1", dataItems},
        {"DataItems2", dataItems},
        {"DataItems3", dataItems},
        {"DataItems4", dataItems},
        {"DeviceParameters", deviceParameters},
        {"DeviceParametersRoot", root},
        {"Devices",
         Columns({"Address", "ID", "IPAddress", "MaxMergeBits", "MaxMergeWords", "Name", "Parameters", "ParentID",
                  "ReadTimeout", "Sequence", "Simulate", "SuspendPeriod", "SuspendPeriodBeforeRead", "TCPPort",
                  "TimeoutsToSuspend", "Type", "WriteTimeout", "EventLoggingEnabled", "EventLoggingPort"})},
        {"DigitalAlarmDefinitions",
         Columns({"AckRequired", "AlarmValue", "Enable", "ID", "MessageBody", "Name", "ParentID",
                  "ReturnToNormalEnable", "ReturnToNormalMessageBody", "Sequence", "Severity", "UpdateRate"})},
        {"Folders1", folders},
        {"Folders2", folders},
        {"Folders3", folders},
        {"IDSequences", Columns({"ID", "SeqName"})},
        {"IntrinsicConversions", Columns({"ID", "ParentID"})},
        {"LimitAlarmDefinitions", Columns({"Deadband",
                                           "HiAckRequired",
                                           "HiEnable",
                                           "HiHiAckRequired",
                                           "HiHiEnable",
                                           "HiHiMessageBody",
                                           "HiHiSeverity",
                                           "HiHiValue",
                                           "HiMessageBody",
                                           "HiSeverity",
                                           "HiValue",
                                           "ID",
                                           "LoAckRequired",
                                           "LoEnable",
                                           "LoLoAckRequired",
                                           "LoLoEnable",
                                           "LoLoMessageBody",
                                           "LoLoSeverity",
                                           "LoLoValue",
                                           "LoMessageBody",
                                           "LoSeverity",
                                           "LoValue",
                                           "Name",
                                           "ParentID",
                                           "ReturnToNormalEnable",
                                           "ReturnToNormalMessageBody",
                                           "Sequence",
                                           "UpdateRate"})},
        {"SimulationSignals", Columns({"Amplitude", "ID", "Name", "NumSteps", "ParentID", "Period", "Phase", "Position",
                                       "Ratio", "Sequence", "Type"})},
        {"SimulationSignalsRoot", root},
    };
    return f;
}

// The statements of the schema script, one by one.
std::vector<std::string> SchemaStatements()
{
    // Lines are gathered in current until SQLite's own tokenizer finds the statement finished.
    // Text after the last finished statement is not returned.
    std::vector<std::string> statements;
    std::string current;
    std::string_view script = kConfigurationSchemaScript;
    std::size_t at = 0;
    while (at < script.size()) {
        std::size_t end = script.find('\n', at);
        if (end == std::string_view::npos)
            end = script.size();
        std::string_view line = script.substr(at, end - at);
        // Steps over the newline. On a last line without one, end is the script's size, so at
        // becomes size + 1 and the loop stops.
        at = end + 1;
        // Blank and comment lines are dropped only between statements; inside one they are kept,
        // as they may be part of its text. Statements therefore begin with their keyword, which
        // ConcernsTable relies on when it tests the start.
        if (current.empty() && (line.empty() || line.substr(0, 2) == "--"))
            continue;
        current.append(line).append("\n");
        // Splitting at each semicolon would cut a trigger apart. sqlite3_complete holds a CREATE
        // TRIGGER open past the semicolons in its body until the closing END; is read.
        if (sqlite3_complete(current.c_str())) {
            statements.push_back(current);
            current.clear();
        }
    }
    return statements;
}

// Tells whether a script statement creates, fills, indexes or puts a trigger on the given table.
// Both texts are upper-cased first, so case does not matter, but the keywords must be separated by
// single spaces to match. Any other kind of statement gives false.
bool ConcernsTable(const std::string& statement, std::string_view table)
{
    std::string upper = zrl::db::ToUpperAscii(statement);
    std::string name = zrl::db::ToUpperAscii(table);
    // Looks for the prefix directly followed by the table name, then checks that the name ends
    // there. For TableIDs, "INSERT INTO TABLEIDS(" matches because '(' cannot continue a name,
    // while "INSERT INTO TABLEIDS2" does not because '2' can.
    auto word = [&](const std::string& prefix) {
        std::size_t at = upper.find(prefix + name);
        if (at == std::string::npos)
            return false;
        std::size_t after = at + prefix.size() + name.size();
        // The cast matters: isalnum is undefined for negative char values, which bytes above 127
        // can give.
        return after >= upper.size() ||
               !(std::isalnum(static_cast<unsigned char>(upper[after])) || upper[after] == '_');
    };
    if (upper.rfind("CREATE TABLE ", 0) == 0 || upper.rfind("INSERT INTO ", 0) == 0)
        return word("CREATE TABLE ") || word("INSERT INTO ");
    // An index or trigger has its own name first, so the table is recognised by the ON clause:
    // "CREATE INDEX I ON TABLEIDS(ID)" belongs to TableIDs.
    if (upper.rfind("CREATE INDEX", 0) == 0 || upper.rfind("CREATE UNIQUE INDEX", 0) == 0 ||
        upper.rfind("CREATE TRIGGER", 0) == 0)
        return word(" ON ");
    return false;
}

// A table counts as present only if the lookup succeeds and reports at least one column.
bool HasTable(CSession& session, std::string_view table)
{
    std::vector<CColumnInfo> columns;
    return SUCCEEDED(session.GetColumns(table, columns)) && !columns.empty();
}

// Compares names without regard to case. A table for which no columns are reported gives false.
bool HasColumn(CSession& session, std::string_view table, std::string_view column)
{
    std::vector<CColumnInfo> columns;
    session.GetColumns(table, columns);
    return std::any_of(columns.begin(), columns.end(),
                       [&](const CColumnInfo& c) { return zrl::db::EqualsNoCase(c.columnName, column); });
}

// Runs the schema script's statements for a table the database lacks (table, indexes, triggers,
// template rows).
void CreateMissingTable(CSession& session, const std::vector<std::string>& statements, std::string_view table)
{
    // An existing table is left entirely alone, so its template rows are not inserted a second
    // time, nor are indexes or triggers added to it.
    if (HasTable(session, table))
        return;
    // Matching statements run in script order, so the script must create a table before its
    // indexes, triggers and rows.
    for (const std::string& statement : statements)
        if (ConcernsTable(statement, table)) {
            // Each statement is one command; the script's own SQL, not Jet text.
            std::string text = statement;
            // Removes the newline SchemaStatements appended and the final semicolon: "...END;\n"
            // becomes "...END". Semicolons inside a trigger body stay.
            while (!text.empty() && (text.back() == '\n' || text.back() == ';' || text.back() == ' '))
                text.pop_back();
            ExecuteUpgradeStatement(session, text);
        }
}

// What both earlier structures lack of the current one: added in the step's transaction.
void CompleteStructure(CSession& session)
{
    // Each change is made only where the column is absent, so tables that already have it are
    // passed over. DEFAULT 0 gives existing rows a value, which NOT NULL needs.
    for (const char* folders : {"Folders1", "Folders2", "Folders3"})
        if (!HasColumn(session, folders, "NoConfig"))
            ExecuteUpgradeStatement(session, "ALTER TABLE " + std::string(folders) +
                                                 " ADD COLUMN NoConfig BIT NOT NULL DEFAULT 0");
    for (const char* items : {"DataItems1", "DataItems2", "DataItems3", "DataItems4"}) {
        // Renaming keeps the stored values, which adding a new column would not. Both tests are
        // needed: without Manual there is nothing to rename, and with SimulationType present the
        // new name is taken.
        if (HasColumn(session, items, "Manual") && !HasColumn(session, items, "SimulationType"))
            ExecuteUpgradeStatement(session,
                                    "ALTER TABLE " + std::string(items) + " RENAME COLUMN Manual TO SimulationType");
        if (!HasColumn(session, items, "NoConfig"))
            ExecuteUpgradeStatement(session, "ALTER TABLE " + std::string(items) +
                                                 " ADD COLUMN NoConfig BIT NOT NULL DEFAULT 0");
    }
    // The script is split once and the list reused for all five tables.
    const std::vector<std::string> statements = SchemaStatements();
    for (const char* table : {"InspectionStatisticsFolders", "InspectionStatisticsDataItems", "TableIDs",
                              "DeletedObjects", "ZrlProcedures"})
        CreateMissingTable(session, statements, table);
}

} // namespace

// The version (1.1) and database id come from the constants in TarnwickTables.h. MakeFingerprint
// uses the same id, so the two cannot drift apart.
void CTarnwickUpgradeManager::RegisterSteps()
{
    m_requiredMajor = kTarnwickRequiredMajor;
    m_requiredMinor = kTarnwickRequiredMinor;
    m_databaseId = kTarnwickDatabaseId;
    AddStep(new CDBUpgradeFrom0To2(this));
    AddStep(new CDBUpgradeFrom1To2(this));
}

// The second argument is the four-letter text NULL, not a null pointer.
CDBUpgradeFrom0To2::CDBUpgradeFrom0To2(CUpgradeDBManager* manager)
    : CUpgradeDBBase("CDBUpgradeFrom0To2", "NULL", manager)
{}

// Adds the loop columns, then does the work shared with the other step. Unlike CompleteStructure,
// it adds them without looking first, so it must run only on folders that lack both;
// CDBUpgradeFrom1To2 serves those that have them.
BOOL CDBUpgradeFrom0To2::Upgrade(CSession& session, int providerId)
{
    // Any provider id but 1 is refused before a statement has run, leaving the database unchanged.
    if (providerId != 1)
        return FALSE;
    for (const char* folders : {"Folders1", "Folders2", "Folders3"})
        ExecuteUpgradeStatement(session, "ALTER TABLE " + std::string(folders) +
                                             " ADD \tLoopType\t\t\tLONG DEFAULT 0,\tLoopNumber\t\t\tLONG DEFAULT 0");
    CompleteStructure(session);
    return TRUE;
}

// Built once, on the first call, without loop columns; the other step keeps a separate static with
// them.
const CSchemaFingerprint& CDBUpgradeFrom0To2::GetSchemaFingerprint() const
{
    static const CSchemaFingerprint fingerprint = MakeFingerprint(false);
    return fingerprint;
}

const std::vector<CProviderFile>& CDBUpgradeFrom0To2::GetProviderFiles() const
{
    return JetProviderFiles();
}

CDBUpgradeFrom1To2::CDBUpgradeFrom1To2(CUpgradeDBManager* manager)
    : CUpgradeDBBase("CDBUpgradeFrom1To2", "NULL", manager)
{}

// The folders already have LoopType and LoopNumber here, so the shared completion is all that
// remains. Provider ids other than 1 are refused first, as in the other step.
BOOL CDBUpgradeFrom1To2::Upgrade(CSession& session, int providerId)
{
    if (providerId != 1)
        return FALSE;
    CompleteStructure(session);
    return TRUE;
}

const CSchemaFingerprint& CDBUpgradeFrom1To2::GetSchemaFingerprint() const
{
    static const CSchemaFingerprint fingerprint = MakeFingerprint(true);
    return fingerprint;
}

const std::vector<CProviderFile>& CDBUpgradeFrom1To2::GetProviderFiles() const
{
    return JetProviderFiles();
}
