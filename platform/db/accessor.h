// The bindings of a record buffer: which column goes where, by position.
#pragma once

#include "platform/com/types.h"
#include "platform/db/oledb.h"

#include <cstddef>
#include <vector>

class CAccessor
{
public:
    CAccessor() = default;
    explicit CAccessor(void* record) : m_record(record) {}

    // Column `ordinal` (from 1) as `type` at valueOffset; maxLength is the byte capacity of a text
    // or byte buffer, terminator included.
    CAccessor& Column(DBORDINAL ordinal, DBTYPE type, std::size_t valueOffset, DBLENGTH maxLength = 0);
    // The same with a DBSTATUS at statusOffset (and, when lengthOffset is given, a DBLENGTH there).
    CAccessor& ColumnWithStatus(DBORDINAL ordinal, DBTYPE type, std::size_t valueOffset, std::size_t statusOffset,
                                DBLENGTH maxLength = 0);
    CAccessor& ColumnWithStatusAndLength(DBORDINAL ordinal, DBTYPE type, std::size_t valueOffset,
                                         std::size_t statusOffset, std::size_t lengthOffset, DBLENGTH maxLength = 0);
    CAccessor& Add(const DBBINDING& binding);

    const DBBINDING* Bindings() const noexcept { return m_bindings.data(); }
    std::size_t Count() const noexcept { return m_bindings.size(); }
    void* Record() const noexcept { return m_record; }
    void SetRecord(void* record) noexcept { m_record = record; }

private:
    std::vector<DBBINDING> m_bindings;
    void* m_record = nullptr;
};
