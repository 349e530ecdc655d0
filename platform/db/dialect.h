// The Jet SQL dialect, translated to SQLite in this one place.
//
// What is translated:
//   @@IDENTITY                          -> last_insert_rowid()
//   DELETE * FROM t / DELETE t.* FROM t -> DELETE FROM t
//   UPDATE t SET t.[c] = ?              -> UPDATE t SET [c] = ?         (qualified SET targets)
//   EXECUTE proc 1, 'a' / EXEC proc ?   -> a call of a stored procedure (ZrlProcedures)
//   ALTER TABLE t ADD [COLUMN] a LONG DEFAULT 0, b LONG DEFAULT 0
//                                       -> one ALTER TABLE ... ADD COLUMN per column
//   Jet type names in CREATE TABLE and ALTER TABLE: LONG, SHORT, BYTE, BIT/YESNO, DOUBLE/FLOAT,
//   SINGLE, CURRENCY, DATETIME, TEXT(n), MEMO, COUNTER/AUTOINCREMENT, ...
//   TRUE / FALSE                        -> -1 / 0 (Jet's booleans)
//   "text"                              -> 'text' (Jet's double quotes delimit text, not names)
//   SELECT expr FROM DUAL               -> SELECT expr
// For PostgreSQL, besides: @@IDENTITY -> lastval(), '?' and '?N' -> $N, [Name] -> "name" (names
// fold to lower case, as PostgreSQL folds unquoted ones), and the Jet and SQLite type names -> the
// PostgreSQL types, BIT and DATETIME as the domains zrl_bit and zrl_datetime, COLLATE NOCASE ->
// COLLATE zrl_nocase (PreparePostgreSQLDatabase makes them).
// Everything else passes unchanged. The translation never splits a text at ';': a statement with
// more text after it is left for the prepare step to refuse.
#pragma once

#include "platform/com/types.h"
#include "platform/db/value.h"

#include <string>
#include <string_view>
#include <vector>

namespace zrl::db {

enum class SqlDialect
{
    SQLite,
    PostgreSQL,
};

struct ProcedureArgument
{
    bool isParameter = false; // a '?' of the text: the command's parameter parameterOrdinal
    std::size_t parameterOrdinal = 0;
    CDBValue value; // a literal argument
};

struct SqlTranslation
{
    std::vector<std::string> statements;      // statements of the target dialect, to be run in order
    std::string procedure;                    // not empty for a stored-procedure call
    std::vector<ProcedureArgument> arguments; // its arguments, in order
};

// Answers S_OK, or DB_E_ERRORSINCOMMAND with `error` saying why (an unclosed quote or bracket, an
// EXECUTE without a procedure name or with an argument that is not a literal or '?').
HRESULT Translate(std::string_view jetSql, SqlTranslation& out, std::string& error,
                  SqlDialect dialect = SqlDialect::SQLite);

// The single-statement form, for callers and tests that expect one statement: the translated text,
// or an empty text when the translation fails or is not exactly one statement.
std::string TranslateStatement(std::string_view jetSql, SqlDialect dialect = SqlDialect::SQLite);

// A schema script of the file database (several statements, triggers with BEGIN ... END bodies) as
// the statements that build the same schema in `dialect`: same tables, column order, keys,
// cascades, defaults, indexes and rows. For PostgreSQL a trigger becomes a trigger function and its
// trigger; PRAGMA, BEGIN and COMMIT lines go (the caller runs the whole in one transaction).
HRESULT TranslateScript(std::string_view script, SqlDialect dialect, std::vector<std::string>& statements,
                        std::string& error);

// "[name]" for an identifier of our own schema; empty when the name is empty or holds ']' or a NUL,
// which a bracketed identifier cannot carry. Only names from the schema are ever spliced into SQL.
std::string QuoteIdentifier(std::string_view name);

} // namespace zrl::db
