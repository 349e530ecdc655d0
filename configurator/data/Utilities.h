// Type and value utilities of the data layer.
#pragma once

#include "configurator/data/DataTypes.h"
#include "platform/db/oledb.h"
#include "platform/db/value.h"

#include <string_view>

VARTYPE DBTypeToVarType(DBTYPE type) noexcept;
// Converts in place (C locale); a failure shows 50019 when report is set and throws CUserException.
void ChangeVariantType(VARIANT& value, VARTYPE target, BOOL report);
// Same without a message or exception: FALSE when the value cannot be converted.
BOOL TryChangeVariantType(VARIANT& value, VARTYPE target) noexcept;
// The value of a column's default text: literal defaults only (numbers, quoted texts, booleans,
// the current date); any other text is no default.
void EvaluateDefaultValue(VARIANT& out, std::string_view defaultText);
BOOL FindText(std::string_view text, std::string_view search, BOOL matchCase, BOOL wholeWord);
int ReplaceText(CString& text, std::string_view search, std::string_view replacement, BOOL matchCase,
                BOOL wholeWord);

// A VARIANT as the database value of a column of that binding type: converted to the column's
// type first. FALSE when it cannot be converted.
BOOL VariantToDBValue(const VARIANT& value, DBTYPE columnType, CDBValue& out);
// A database value as the VARIANT kept for a column of that binding type.
COleVariant DBValueToVariant(const CDBValue& value, DBTYPE columnType);
// A value as text for messages (C locale).
CString VariantToText(const VARIANT& value);
CString VarTypeName(VARTYPE vt);
