#include "configurator/document/CeExport.h"

#include "platform/com/variant.h"

#include <cctype>
#include <cerrno>

CExportCEDataSource::CExportCEDataSource(std::string tableName, std::vector<std::string> names,
                                         std::vector<VARTYPE> types)
    : m_tableName(std::move(tableName)), m_names(std::move(names)), m_types(std::move(types))
{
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
