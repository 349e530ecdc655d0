// Delivery of a rowset's column into a record as a binding asks: conversions, range checks and the
// status the binding reports. The same for every backend.
#pragma once

#include "platform/com/types.h"
#include "platform/db/backend.h"
#include "platform/db/oledb.h"

#include <cstddef>

namespace zrl::db {

// The size of a fixed-size binding type; 0 for text, bytes and unknown types.
std::size_t FixedSize(DBTYPE type) noexcept;
bool IsSupportedBindingType(DBTYPE type) noexcept;

// One non-NULL column of the given kind (rows.Kind(col), read once by the caller) into `value`;
// the delivered length goes to `length`.
DBSTATUS FetchColumn(IRowset& rows, int col, ColumnKind kind, const DBBINDING& binding, BYTE* value, DBLENGTH& length);

} // namespace zrl::db
