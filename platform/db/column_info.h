// Column information of a table (the COLUMNS schema rowset).
#pragma once

#include "platform/com/types.h"
#include "platform/db/oledb.h"

#include <string>

struct CColumnInfo
{
    std::string tableName;
    std::string columnName;
    ULONG ordinal = 0; // position from 1
    bool isNullable = true;
    bool hasDefault = false;
    std::string defaultText;   // as written in the schema, e.g. "0", "'text'", "-1"
    DBTYPE type = DBTYPE_WSTR; // the binding type the column stands for
    DBLENGTH maxLength = 0;    // characters of a TEXT(n) column; 0 when unbounded or not text
    std::string declaredType;  // e.g. "INTEGER", "TEXT(50)", "BIT"
};
