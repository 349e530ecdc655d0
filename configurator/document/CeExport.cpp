/*
 * Writes one table's section of the export and builds the SELECT that can feed it. ExportTable
 * writes the head, then pulls rows from a callback until that answers false, and shows each row to
 * the progress callback before writing it. BuildCeExportSelect gives every column definition
 * exactly one expression, in order, so that positions in the result keep matching the definitions.
 */
#include "configurator/document/CeExport.h"

#include "configurator/data/DataAccess.h"
#include "platform/com/variant.h"
#include "platform/db/session.h"

#include <cctype>
#include <cerrno>

CExportCEDataSource::CExportCEDataSource(std::string tableName, std::vector<std::string> names,
                                         std::vector<VARTYPE> types)
    : m_tableName(std::move(tableName)), m_names(std::move(names)), m_types(std::move(types))
{
    // Keeps one type for each name: a short list is filled up with VT_BSTR, a long one is cut.
    m_types.resize(m_names.size(), VT_BSTR);
}

int CExportCEDataSource::ExportTable(std::FILE* file, const RowSource& rows, const RowWritten& written)
{
    std::string head = "#";
    for (char c : m_tableName)
        head += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    head += GetLineSeparator();
    head += BuildHeader() + GetLineSeparator();
    if (std::fwrite(head.data(), 1, head.size(), file) != head.size())
        throw CsvIoError(errno, FilePath());
    std::vector<unsigned> map;
    ParseHeader({}, map);
    CsvRecord values(m_names.size());
    int count = 0;
    while (true) {
        values.Resize(m_names.size());
        if (!rows(values))
            break;
        for (std::size_t i = 0; i < values.Size(); ++i)
            if (values[i].vt == VT_NULL)
                values[i].vt = VT_EMPTY;
        if (written)
            written(values);
        WriteRecordTo(file, values, map);
        ++count;
    }
    return count;
}

std::string BuildCeExportSelect(CDataAccessBase& table, CSession& session)
{
    std::vector<CColumnInfo> stored;
    // Without the stored columns the list stays empty, and nameless definitions fall back to the
    // constants below.
    if (FAILED(session.GetColumns(table.GetEffectiveTableName(), stored)))
        stored.clear();
    auto bracket = [](std::string_view name) { return "[" + std::string(name) + "]"; };
    int n = 0;
    CDABColumnInfo* columns = table.GetColumns(&n);
    std::string sql = "SELECT ";
    for (int i = 0; columns != nullptr && i < n; ++i) {
        if (i != 0)
            sql += ", ";
        const CDABColumnInfo& c = columns[i];
        if (!c.name.empty() && c.notStored == 0) {
            sql += "[T1]." + bracket(c.name);
            continue;
        }
        std::string column;
        // A nameless definition is matched by its ordinal. A stored name with a bracket in it is
        // passed over, as it would break the quoting.
        if (c.name.empty())
            for (const CColumnInfo& info : stored)
                if (info.ordinal == c.binding.iOrdinal && info.columnName.find_first_of("[]") == std::string::npos)
                    column = info.columnName;
        // A column without a source still takes its place: A, an unmatched boolean and B give
        // [T1].[A], 0, [T1].[B].
        sql += column.empty() ? (c.binding.wType == DBTYPE_BOOL ? std::string("0") : std::string("NULL"))
                              : "[T1]." + bracket(column);
    }
    return sql + " FROM " + bracket(table.GetEffectiveTableName()) + " AS [T1] ";
}
