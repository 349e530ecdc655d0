// Type and value utilities of the data layer.
#pragma once

#include "configurator/data/DataTypes.h"
#include "platform/db/oledb.h"
#include "platform/db/value.h"
#include "platform/service/version.h"

#include <memory>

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
// Whether the occurrence of `length` characters at `position` stands as a whole word.
BOOL IsWholeWord(std::string_view text, std::size_t length, std::size_t position);
int ReplaceText(CString& text, std::string_view search, std::string_view replacement, BOOL matchCase, BOOL wholeWord);

// A VARIANT as the database value of a column of that binding type: converted to the column's
// type first. FALSE when it cannot be converted.
BOOL VariantToDBValue(const VARIANT& value, DBTYPE columnType, CDBValue& out);
// A database value as the VARIANT kept for a column of that binding type.
COleVariant DBValueToVariant(const CDBValue& value, DBTYPE columnType);
// A value as text for messages (C locale).
CString VariantToText(const VARIANT& value);
CString VarTypeName(VARTYPE vt);

// A device-independent bitmap's header (40-byte or 12-byte), given with the size of its block: a
// block too small for its header answers 0 or null.
int DIBWidth(const BYTE* dib, std::size_t size);
int DIBHeight(const BYTE* dib, std::size_t size);
WORD DIBNumColors(const BYTE* dib, std::size_t size);
std::size_t PaletteSize(const BYTE* dib, std::size_t size);
// The pixel bits after the header and the colour table; null when they lie outside the block.
const BYTE* FindDIBBits(const BYTE* dib, std::size_t size);

// The version resource of a module: its fixed part, and its string values in its first translation.
class CModuleVersion : public VS_FIXEDFILEINFO
{
public:
    CModuleVersion() noexcept;
    // Null: the program. TRUE when a block with a valid fixed part was read.
    BOOL GetFileVersionInfo(HMODULE module);
    // The value's text, or empty.
    CString GetValue(std::string_view name) const;

private:
    std::unique_ptr<BYTE[]> m_block;
    WORD m_language = 0;
    WORD m_codePage = 1252;
};

// The program's name and version, all read from its version resource: the About box, the
// upgrade description in DBVersions and the XML export's information take them from here, so
// they never disagree. Each text is empty when the program carries no version resource.
struct CProgramVersion
{
    CString companyName;
    CString productName;
    CString productVersion;
    CString fileVersion;
};
CProgramVersion GetProgramVersion();
