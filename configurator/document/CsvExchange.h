// CSV export and import of all rows of one record type: each record names the level that holds
// the row by its location path, then the row's columns as the views show them: enumerations as
// their texts, references as the item ID of the row they name, booleans as "Yes"/"No", numbers in
// the C locale whatever the process locale.
#pragma once

#include "configurator/document/CsvFile.h"
#include "configurator/document/Progress.h"

#include <map>
#include <string>
#include <vector>

class COPCDocument;
class CDataAccessBase;
class CTagItem;
class CTagLevel;

struct CCSVInfo
{
    std::string location;
    std::string name;
    std::string error;
    int outcome = 1; // 1 rejected, 2 inserted, 3 updated
    int reason = 0;  // for rejections: 1 error, 2 item already exists, 3 item doesn't exist, 4 invalid location
    long record = 0; // record number, 1 for the first record after the header
    long line = 0;   // the file's line where the record starts
};

struct CsvResultCounts
{
    int read = 0;
    int rejected = 0;
    int errors = 0;
    int inserted = 0;
    int updated = 0;
    int skippedLines = 0; // blank lines read past
};

struct CsvExchangeOptions
{
    bool insertNewItems = true;
    bool insertMissingParentItems = true;
    bool updateExistingItems = false;
    bool displayErrors = false;
    std::string errorFileName; // empty: failed records are not copied anywhere
    char delimiter = ',';
};

class COPCCsvFile : public CCsvFile
{
public:
    COPCCsvFile(int recordType, COPCDocument& document, CsvExchangeOptions options = {});

    int GetColumnCount() const override { return static_cast<int>(m_captions.size()); }
    std::vector<std::string> GetColumnNames() const override { return m_captions; }
    std::vector<VARTYPE> GetColumnTypes() const override { return m_types; }
    std::vector<int> GetRequiredColumns() const override { return m_required; }
    bool AllowUnknownColumns() const override { return true; }
    // An empty text written by the export comes back as one; a field left empty as no value.
    bool EmptyFieldIsMissing() const override { return true; }
    char GetDelimiter() const override { return m_options.delimiter; }

    // Writes every row of the record type; the number written, or -1 after a failure that was
    // reported. The file is written beside its target and renamed, so that a failure leaves an
    // earlier file as it was.
    int Export(const std::string& path, IProgress* progress = nullptr);
    // Imports the file in one edit transaction: the good records are kept, each bad one is listed
    // with its line and reason. False when the file could not be read at all or the import was
    // stopped; the records imported before the stop stay. The views are redrawn in any case.
    bool Import(const std::string& path, IProgress* progress = nullptr, IPrompts* prompts = nullptr);

    const std::vector<CCSVInfo>& Results() const { return m_results; }
    CsvResultCounts CountResults() const;
    const std::string& LastError() const { return m_lastError; }

private:
    void BuildColumns();
    std::vector<CDataAccessBase*> Tables() const;
    bool ExportRow(CTagItem* row);
    bool ImportRecord(long number, CsvRecord& values);
    void AddUnreadableRecord(long number, const CCsvFileException& e);
    CTagLevel* FindParentLevel(const std::string& path);
    CTagLevel* CreateMissingParents(const std::string& path);
    void ReportRecordError(long number, const std::string& text);

    int m_recordType;
    COPCDocument& m_document;
    CsvExchangeOptions m_options;
    std::vector<std::string> m_captions;
    std::vector<VARTYPE> m_types;
    std::vector<int> m_required;
    std::vector<std::string> m_columns; // table column name behind each CSV column (0: none)
    std::vector<int> m_roles;
    std::vector<std::string> m_refTables;
    std::map<std::string, CTagLevel*> m_parents;
    std::vector<CCSVInfo> m_results;
    std::string m_lastError;
    int m_skippedLines = 0;
};

// The results file of an import: one record per result, in the order given, with the texts the
// details list shows (line breaks of an error text become blanks).
class CCSVSaveImportResults : public CCsvFile
{
public:
    int GetColumnCount() const override { return 5; }
    std::vector<std::string> GetColumnNames() const override;
    std::vector<VARTYPE> GetColumnTypes() const override { return {VT_I4, VT_BSTR, VT_BSTR, VT_BSTR, VT_BSTR}; }

    // Writes the results to path (replacing it); the number of records written.
    int Save(const std::string& path, const std::vector<CCSVInfo>& results);
    // The action text of a result ("Inserted", "Rejected - Item already exists", ...).
    static std::string ActionText(const CCSVInfo& info);
};
