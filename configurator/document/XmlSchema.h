// The XML-Data Reduced schema of a configuration's XML export, built from a description of the
// table tree, and the attribute texts of the data file.
#pragma once

#include "platform/com/types.h"
#include "platform/xml/xml.h"

#include <optional>
#include <string>
#include <vector>

namespace cfgdoc {

// Column roles of the table definitions.
inline constexpr int kRolePlain = -1;
inline constexpr int kRoleId = 0;
inline constexpr int kRoleParent = 1;
inline constexpr int kRoleReference = 2;
inline constexpr int kRoleNesting = 3;
inline constexpr int kRoleBytes = 4;
inline constexpr int kRoleSequence = 6;

// Table kinds.
inline constexpr int kKindRoot = 1;
inline constexpr int kKindLevel = 2;
inline constexpr int kKindItem = 3;

struct XmlColumn
{
    std::string name;        // may be empty: such a column is never written
    VARTYPE type = VT_EMPTY; // the in-memory type of the column's values
    int role = kRolePlain;
    std::string referencedTable; // role 2
    bool nullable = true;
    // The column's database default as the document evaluated it; none when the column has no
    // default or the default does not convert to the column's type.
    std::optional<std::string> defaultText;
};

struct XmlTable
{
    std::string name;
    int kind = kKindItem;
    bool referenced = false; // some role-2 column of any table points here
    std::vector<XmlColumn> columns;
    std::vector<XmlTable> children;
};

// The version resource's texts; absent when the module has none.
struct XmlVersionInfo
{
    std::string company;
    std::string product;
    std::string version;
    std::string date; // "%04d-%02d-%02dT%02d:%02d:%02d" of the local time
};

// The current local time in the form the exports write.
std::string XmlTimestamp();

// The dt:type of a VARTYPE.
const char* GetXdrTypeName(VARTYPE vt) noexcept;

// A default value as the schema writes it: a boolean as "1" or "0", any other value as its text
// in the C locale. None when the value is empty or does not convert to vt.
std::optional<std::string> FormatXdrDefault(const VARIANT& value, VARTYPE vt);

// Builds the schema for the table tree whose root (the kind-1 table) is `root` into `doc`, which
// is replaced. S_OK, or E_OUTOFMEMORY when the library could not build a node.
HRESULT BuildXmlSchema(zrl::xml::Document& doc, const XmlTable& root, const std::optional<XmlVersionInfo>& info);

// The text of a value in the data file. S_OK, or DISP_E_TYPEMISMATCH for a value that has no text
// form (an array of another type than bytes, an interface).
HRESULT FormatXmlValue(const VARIANT& value, int role, std::string& text);

} // namespace cfgdoc
