/*
 * Builds a list of column bindings through chained calls. Each wider Column variant calls the
 * narrower one and then completes the entry it has just appended, so an offset and its DBPART flag
 * are always set together.
 */
#include "platform/db/accessor.h"

#include "platform/db/column_binding.h"

CAccessor& CAccessor::Add(const DBBINDING& binding)
{
    m_bindings.push_back(binding);
    return *this;
}

CAccessor& CAccessor::Column(DBORDINAL ordinal, DBTYPE type, std::size_t valueOffset, DBLENGTH maxLength)
{
    DBBINDING b{};
    b.iOrdinal = ordinal;
    b.obValue = valueOffset;
    b.dwPart = DBPART_VALUE;
    b.dwMemOwner = DBMEMOWNER_CLIENTOWNED;
    b.eParamIO = DBPARAMIO_NOTPARAM;
    // Zero means the type's own size: DBTYPE_I4 gets 4. Text and byte types have no fixed size and
    // stay at 0, for which FetchColumn copies nothing.
    b.cbMaxLen = maxLength != 0 ? maxLength : zrl::db::FixedSize(type);
    b.wType = type;
    return Add(b);
}

CAccessor& CAccessor::ColumnWithStatus(DBORDINAL ordinal, DBTYPE type, std::size_t valueOffset,
                                       std::size_t statusOffset, DBLENGTH maxLength)
{
    Column(ordinal, type, valueOffset, maxLength);
    m_bindings.back().obStatus = statusOffset;
    m_bindings.back().dwPart |= DBPART_STATUS;
    return *this;
}

CAccessor& CAccessor::ColumnWithStatusAndLength(DBORDINAL ordinal, DBTYPE type, std::size_t valueOffset,
                                                std::size_t statusOffset, std::size_t lengthOffset, DBLENGTH maxLength)
{
    ColumnWithStatus(ordinal, type, valueOffset, statusOffset, maxLength);
    m_bindings.back().obLength = lengthOffset;
    m_bindings.back().dwPart |= DBPART_LENGTH;
    return *this;
}
