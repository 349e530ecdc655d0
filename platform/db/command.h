// A command and, when it returns rows, its rowset.
#pragma once

#include "platform/com/types.h"
#include "platform/db/accessor.h"
#include "platform/db/errors.h"
#include "platform/db/oledb.h"
#include "platform/db/value.h"

#include <memory>
#include <string>
#include <string_view>

class CSession;

namespace zrl::db {
class IConnection;
class IRowset;
struct SqlTranslation;
} // namespace zrl::db

class CCommand
{
public:
    CCommand();
    CCommand(const CCommand&) = delete;
    CCommand& operator=(const CCommand&) = delete;
    ~CCommand();

    // Translates the Jet text (platform/db/dialect.h), prepares it (a statement must take the whole
    // text: anything but blanks and ';' after it is refused), binds the parameters and runs it.
    // A statement that returns rows leaves a rowset open before its first row; any other reports
    // the rows it changed.
    HRESULT Open(CSession& session, std::string_view sql, const CParameters* parameters = nullptr,
                 DBROWCOUNT* rowsAffected = nullptr);
    // Binds the record that MoveNext fills (an automatic accessor). The accessor must outlive the
    // rowset or be bound again.
    HRESULT Bind(const CAccessor& accessor);
    // Next row: S_OK, DB_S_ENDOFROWSET after the last, or a failure. With an accessor bound the
    // record is filled as GetData does, and its result (DB_S_ERRORSOCCURRED, DB_E_ERRORSOCCURRED)
    // is answered when a column could not be delivered.
    HRESULT MoveNext();
    // Fills a record from the current row: S_OK (truncation is a warning in the status only),
    // DB_S_ERRORSOCCURRED when some columns failed, DB_E_ERRORSOCCURRED when all failed.
    HRESULT GetData(const DBBINDING* bindings, std::size_t count, void* record);
    HRESULT GetData(const CAccessor& accessor)
    {
        return GetData(accessor.Bindings(), accessor.Count(), accessor.Record());
    }
    // The current row's value of a column (from 1); NULL outside a row.
    CDBValue GetValue(DBORDINAL ordinal) const;

    bool HasRowset() const noexcept { return m_rows != nullptr; }
    DBORDINAL GetColumnCount() const noexcept;
    std::string GetColumnName(DBORDINAL ordinal) const;
    void Close();

    const CDBErrorInfo& GetErrorInfo() const noexcept { return m_errors; }

private:
    HRESULT Fail(HRESULT hr, const std::string& description);
    HRESULT RunProcedure(const zrl::db::SqlTranslation& call, const CParameters* parameters, DBROWCOUNT* rowsAffected);
    HRESULT Run(const std::string& sql, const CParameters& parameters, DBROWCOUNT* rowsAffected);

    zrl::db::IConnection* m_connection = nullptr;
    std::string m_file;
    std::string m_provider;
    std::unique_ptr<zrl::db::IRowset> m_rows;
    bool m_onRow = false;
    bool m_atEnd = false;
    CAccessor m_accessor;
    bool m_bound = false;
    CDBErrorInfo m_errors;
};
