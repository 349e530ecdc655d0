/*
 * Turns a tree of table descriptions into an XML-Data schema document, and VARIANT values into the
 * texts that go with it. BuildXmlSchema writes the fixed parts of the schema and hands the tree to
 * a SchemaBuilder, which recurses through the child tables and inserts each declaration ahead of
 * the previous one, so that a type stands before the types that refer to it. Defaults and data
 * values share ScalarText and so get the same text form. Inside the builder a node or attribute
 * that cannot be created travels as std::bad_alloc, and BuildXmlSchema turns it into
 * E_OUTOFMEMORY.
 */
#include "configurator/document/XmlSchema.h"

#include "platform/com/bstr.h"
#include "platform/com/comtime.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/registry/text.h"

#include <charconv>
#include <cstdio>

namespace cfgdoc {

namespace {

// Fixed so that decimal signs and the like do not follow the user's regional settings;
// VARIANT_NOUSEROVERRIDE at the conversions shuts out the user's own changes to this locale too.
constexpr LCID kEnglishUs = 0x0409;

// Whole seconds, without a zone: the DATE 2.5 gives "1900-01-01T12:00:00". A DATE outside the
// convertible range gives an empty text, which ScalarText still reports as success.
std::string FormatDate(DATE date)
{
    SYSTEMTIME st{};
    if (!VariantTimeToSystemTime(date, &st))
        return {};
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond);
    return buffer;
}

// The C-locale text of a scalar; false when it has none.
bool ScalarText(const VARIANT& value, std::string& text)
{
    switch (value.vt) {
    case VT_EMPTY:
    case VT_NULL:
        // Null and empty succeed with an empty text, so a caller that must tell them from an empty
        // string has to look at vt first.
        text.clear();
        return true;
    case VT_BOOL:
        // VARIANT_TRUE is -1, so the test is against 0 and not against 1.
        text.assign(1, value.boolVal != 0 ? '1' : '0');
        return true;
    case VT_DATE:
        text = FormatDate(value.date);
        return true;
    case VT_BSTR:
        return zrl::registry::Utf16ToUtf8(zrl::BstrView(value.bstrVal), text);
    case VT_I2:
    case VT_I4: {
        // The common integer columns without a detour through a BSTR.
        char buffer[16];
        const LONG n = value.vt == VT_I2 ? value.iVal : value.lVal;
        // The longest LONG, -2147483648, takes 11 characters, so 16 are enough. to_chars writes no
        // terminator, which is why the text is assigned from a range.
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
        text.assign(buffer, ec == std::errc() ? end : buffer);
        return true;
    }
    case VT_R8:
        text = zrl::FormatDouble(value.dblVal);
        return true;
    default:
        break;
    }
    zrl::UniqueVariant out;
    if (FAILED(VariantChangeTypeEx(out.get(), &value, kEnglishUs, VARIANT_NOUSEROVERRIDE, VT_BSTR)))
        return false;
    return zrl::registry::Utf16ToUtf8(zrl::BstrView(out->bstrVal), text);
}

// Holds the insertion point for the declarations. It must be set through Reference() before the
// first InsertDeclaration, and each insertion moves it to the new node.
class SchemaBuilder
{
public:
    explicit SchemaBuilder(zrl::xml::Node schema) : m_schema(schema) {}

    zrl::xml::Node& Reference() { return m_reference; }

    // Inserts a new declaration before the last one inserted, so that the declarations end up in
    // the reverse order of their generation.
    zrl::xml::Node InsertDeclaration(std::string_view name)
    {
        zrl::xml::Node node = m_reference.InsertElementBefore(name);
        if (!node)
            throw std::bad_alloc();
        m_reference = node;
        return node;
    }

    // Declares the attribute at schema level and then refers to it by name from the table's type.
    // The name must therefore be the same in both places and unique in the whole schema. An empty
    // default is left out like a missing one, and a null `required` writes no such attribute.
    void AddAttributeType(zrl::xml::Node tableType, const std::string& name, const char* type,
                          const std::optional<std::string>& defaultText, const char* required)
    {
        zrl::xml::Node decl = InsertDeclaration("AttributeType");
        Set(decl, "name", name);
        Set(decl, "dt:type", type);
        if (defaultText && !defaultText->empty())
            Set(decl, "default", *defaultText);
        if (required != nullptr)
            Set(decl, "required", required);
        Set(Append(tableType, "attribute"), "type", name);
    }

    void AddTableAttributeTypes(zrl::xml::Node tableType, const XmlTable& table)
    {
        // The "id" attribute exists only where some column refers to the table; it is what the
        // "idref" attributes of those columns match.
        if (table.referenced)
            AddAttributeType(tableType, table.name + "_ID", "id", std::nullopt, nullptr);
        for (const XmlColumn& column : table.columns) {
            // Skipped columns get no declaration at all. The table name in front keeps equal
            // column names apart: column "Name" of table "Tag" becomes "Tag_Name".
            if (column.name.empty() || column.role == kRoleId || column.role == kRoleParent ||
                column.role == kRoleNesting || column.role == 5 || column.role == kRoleSequence)
                continue;
            const bool reference = column.role == kRoleReference;
            // Only plain and byte columns pass on a default; a reference drops its defaultText
            // even when one is set.
            const bool withDefault = column.role == kRolePlain || column.role == kRoleBytes;
            AddAttributeType(tableType, table.name + "_" + column.name,
                             reference ? "idref" : GetXdrTypeName(column.type),
                             withDefault ? column.defaultText : std::nullopt, column.nullable ? "no" : nullptr);
        }
    }

    // Declares the children of `node`, never `node` itself, and lists each one in parentType. For
    // a root with child A and grandchild B the finished order is B's attributes, B, A's
    // attributes, A, and then the type the insertion started from.
    void AddTableDeclarations(zrl::xml::Node parentType, const XmlTable& node)
    {
        for (const XmlTable& child : node.children) {
            zrl::xml::Node tableType = InsertDeclaration("ElementType");
            Set(tableType, "name", child.name);
            Set(tableType, "content", child.kind == kKindItem ? "textOnly" : "mixed");
            AddTableAttributeTypes(tableType, child);
            zrl::xml::Node element = Append(parentType, "element");
            Set(element, "type", child.name);
            Set(element, "minOccurs", "0");
            // An item is a leaf with text content: children described under it are ignored.
            if (child.kind != kKindItem)
                AddTableDeclarations(tableType, child);
        }
    }

    static zrl::xml::Node Append(zrl::xml::Node parent, std::string_view name)
    {
        zrl::xml::Node node = parent.AppendElement(name);
        if (!node)
            throw std::bad_alloc();
        return node;
    }

    static void Set(zrl::xml::Node node, std::string_view name, std::string_view value)
    {
        if (!node.SetAttribute(name, value))
            throw std::bad_alloc();
    }

private:
    zrl::xml::Node m_schema;
    zrl::xml::Node m_reference;
};

} // namespace

std::string XmlTimestamp()
{
    SYSTEMTIME st{};
    GetLocalTime(&st);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond);
    return buffer;
}

// Types not listed, strings and byte arrays among them, are declared as "string". The result is a
// literal, so the caller need not free or copy it.
const char* GetXdrTypeName(VARTYPE vt) noexcept
{
    switch (vt) {
    case VT_I2:
        return "i2";
    case VT_I4:
        return "i4";
    case VT_R4:
        return "r4";
    case VT_R8:
        return "r8";
    case VT_CY:
        return "number";
    case VT_DATE:
        return "dateTime.tz";
    case VT_BOOL:
        return "boolean";
    case VT_I1:
        return "i1";
    case VT_UI1:
        return "ui1";
    case VT_UI2:
        return "ui2";
    case VT_UI4:
        return "ui4";
    default:
        return "string";
    }
}

std::optional<std::string> FormatXdrDefault(const VARIANT& value, VARTYPE vt)
{
    if (value.vt == VT_EMPTY || value.vt == VT_NULL)
        return std::nullopt;
    // Converting to the column's type first gives the default the form its data values have: the
    // string "007" for a VT_I4 column becomes 7 and is written as "7".
    zrl::UniqueVariant converted;
    if (FAILED(VariantChangeTypeEx(converted.get(), &value, kEnglishUs, VARIANT_NOUSEROVERRIDE, vt)))
        return std::nullopt;
    std::string text;
    const bool ok = ScalarText(*converted, text);
    if (!ok || text.empty())
        return std::nullopt;
    return text;
}

HRESULT FormatXmlValue(const VARIANT& value, int role, std::string& text)
{
    text.clear();
    // Either the role or the value's own type leads to the hex form, so a scalar in a byte column
    // is a mismatch and is not written as plain text. Use `text` only after S_OK, since a failure
    // in the loop leaves the digits gathered so far.
    if (role == kRoleBytes || (value.vt & VT_ARRAY) != 0) {
        if (value.vt == VT_EMPTY || value.vt == VT_NULL)
            return S_OK;
        if (value.vt != (VT_ARRAY | VT_UI1) || value.parray == nullptr || SafeArrayGetDim(value.parray) != 1)
            return DISP_E_TYPEMISMATCH;
        LONG lower = 0;
        // With these start values the loop does not run if the bounds cannot be read; an empty
        // array, whose upper bound is one below the lower, also yields an empty text.
        LONG upper = -1;
        SafeArrayGetLBound(value.parray, 1, &lower);
        SafeArrayGetUBound(value.parray, 1, &upper);
        static constexpr char kHex[] = "0123456789ABCDEF";
        for (LONG i = lower; i <= upper; ++i) {
            BYTE b = 0;
            if (FAILED(SafeArrayGetElement(value.parray, &i, &b)))
                return DISP_E_TYPEMISMATCH;
            // High half first: the byte 0x3C becomes "3C", always two digits.
            text += kHex[b >> 4];
            text += kHex[b & 0x0F];
        }
        return S_OK;
    }
    return ScalarText(value, text) ? S_OK : DISP_E_TYPEMISMATCH;
}

HRESULT BuildXmlSchema(zrl::xml::Document& doc, const XmlTable& root, const std::optional<XmlVersionInfo>& info)
{
    try {
        doc.Create(R"(version="1.0")");
        if (info) {
            if (!doc.AppendComment("company=\"" + info->company + "\"") ||
                !doc.AppendComment("product=\"" + info->product + "\"") ||
                !doc.AppendComment("date=\"" + info->date + "\""))
                return E_OUTOFMEMORY;
        }
        zrl::xml::Node schema = doc.SetRoot("Schema");
        if (!schema)
            return E_OUTOFMEMORY;
        SchemaBuilder::Set(schema, "name", "ConfigurationSchema");
        SchemaBuilder::Set(schema, "xmlns", "urn:schemas-microsoft-com:xml-data");
        SchemaBuilder::Set(schema, "xmlns:dt", "urn:schemas-microsoft-com:datatypes");

        SchemaBuilder builder(schema);
        zrl::xml::Node configuration = SchemaBuilder::Append(schema, "ElementType");
        SchemaBuilder::Set(configuration, "name", "Configuration");
        SchemaBuilder::Set(configuration, "content", "eltOnly");
        // Table declarations go in front of this node, while the info types below are appended
        // behind it.
        builder.Reference() = configuration;

        static constexpr const char* kInfo[] = {"company", "product", "version", "date"};
        for (const char* name : kInfo)
            SchemaBuilder::Set(SchemaBuilder::Append(schema, "AttributeType"), "name", name);
        zrl::xml::Node infoType = SchemaBuilder::Append(schema, "ElementType");
        SchemaBuilder::Set(infoType, "name", "info");
        SchemaBuilder::Set(infoType, "model", "open");
        for (const char* name : kInfo)
            SchemaBuilder::Set(SchemaBuilder::Append(infoType, "attribute"), "type", name);

        // The root table gets no type of its own: its children become elements of Configuration.
        builder.AddTableDeclarations(configuration, root);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

} // namespace cfgdoc
