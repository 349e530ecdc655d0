// A database value (NULL, integer, real, UTF-8 text or bytes) and the parameter list of a command.
#pragma once

#include "platform/com/types.h"
#include "platform/db/oledb.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class CDBValue
{
public:
    using Bytes = std::vector<BYTE>;

    CDBValue() = default; // NULL
    static CDBValue Integer(LONGLONG v) { return CDBValue(Storage(v)); }
    static CDBValue Real(double v) { return CDBValue(Storage(v)); }
    static CDBValue Text(std::string utf8) { return CDBValue(Storage(std::move(utf8))); }
    static CDBValue WideText(std::u16string_view text);
    static CDBValue Blob(Bytes bytes) { return CDBValue(Storage(std::move(bytes))); }
    // Booleans are stored as -1 and 0; dates as OLE Automation dates.
    static CDBValue Bool(bool v) { return Integer(v ? -1 : 0); }
    static CDBValue Date(DATE v) { return Real(v); }

    bool IsNull() const noexcept { return std::holds_alternative<std::monostate>(m_value); }
    bool IsInteger() const noexcept { return std::holds_alternative<LONGLONG>(m_value); }
    bool IsReal() const noexcept { return std::holds_alternative<double>(m_value); }
    bool IsText() const noexcept { return std::holds_alternative<std::string>(m_value); }
    bool IsBlob() const noexcept { return std::holds_alternative<Bytes>(m_value); }

    LONGLONG AsInteger() const { return std::get<LONGLONG>(m_value); }
    double AsReal() const { return std::get<double>(m_value); }
    const std::string& AsText() const { return std::get<std::string>(m_value); }
    const Bytes& AsBlob() const { return std::get<Bytes>(m_value); }

    friend bool operator==(const CDBValue&, const CDBValue&) = default;

private:
    using Storage = std::variant<std::monostate, LONGLONG, double, std::string, Bytes>;
    explicit CDBValue(Storage v) : m_value(std::move(v)) {}
    Storage m_value;
};

// The values of a command's '?' markers, by position from 1. A position never set is NULL.
class CParameters
{
public:
    CParameters() = default;
    CParameters(std::initializer_list<CDBValue> values) : m_values(values) {}

    void Set(std::size_t ordinal, CDBValue value);
    std::size_t Count() const noexcept { return m_values.size(); }
    const CDBValue& Get(std::size_t ordinal) const; // from 1
    void Clear() noexcept { m_values.clear(); }

    // Reads the values from a parameter record laid out by bindings (the OLE DB way): each binding's
    // iOrdinal is its marker, wType its type (DBTYPE_STR, DBTYPE_WSTR, integers, DBTYPE_BOOL,
    // DBTYPE_R4, DBTYPE_R8, DBTYPE_DATE, DBTYPE_BYTES, the text types also with DBTYPE_BYREF), a bound
    // status of DBSTATUS_S_ISNULL gives NULL and a bound length limits text and bytes. Answers S_OK,
    // or DB_E_BADBINDINFO for a type or status it cannot read.
    HRESULT SetFromBindings(const DBBINDING* bindings, std::size_t count, const void* record);

private:
    std::vector<CDBValue> m_values;
};
