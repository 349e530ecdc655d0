// The CE export: every table of the database in one comma-separated text file, table after
// table: a line "#" and the table name in upper case, a header line of the quoted column names by
// position, then one record per row in ascending ID order.
#pragma once

#include "configurator/document/CsvFile.h"

#include <functional>

class CDataAccessBase;
class CSession;

class CExportCEDataSource : public CCsvFile
{
public:
    // Column positions: names[i] and types[i] describe position i; an empty name is a position that
    // no column occupies (written as "" with VT_BSTR).
    CExportCEDataSource(std::string tableName, std::vector<std::string> names, std::vector<VARTYPE> types);

    int GetColumnCount() const override { return static_cast<int>(m_names.size()); }
    std::vector<std::string> GetColumnNames() const override { return m_names; }
    std::vector<VARTYPE> GetColumnTypes() const override { return m_types; }

    // Fills the record with the next row's values by position (VT_NULL is written as nothing);
    // false after the last row.
    using RowSource = std::function<bool(CsvRecord& values)>;
    // Called once per row written (the progress step); may throw CUserException.
    using RowWritten = std::function<void(const CsvRecord& values)>;

    // Writes this table's section to file. Returns the number of rows written; throws CsvIoError
    // when the file cannot be written and passes on what the callbacks throw.
    int ExportTable(std::FILE* file, const RowSource& rows, const RowWritten& written = {});

private:
    std::string m_tableName;
    std::vector<std::string> m_names;
    std::vector<VARTYPE> m_types;
};

// The SELECT of a table's rows for the CE export, in the table's column order: the table's own,
// except that a column the configurator has no definition for is read from the database at its
// position, so that the device gets the stored value rather than a placeholder.
std::string BuildCeExportSelect(CDataAccessBase& table, CSession& session);
