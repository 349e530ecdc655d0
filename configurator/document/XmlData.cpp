#include "configurator/document/XmlData.h"

#include "platform/com/variant.h"

namespace cfgdoc {

namespace {

// The ID a reference column holds; false when it holds none (empty, zero or an empty text).
bool ReferenceId(const VARIANT& value, LONG& id)
{
    if (value.vt == VT_EMPTY || value.vt == VT_NULL)
        return false;
    VARIANT v;
    VariantInit(&v);
    if (FAILED(VariantChangeTypeEx(&v, &value, 0x0409, VARIANT_NOUSEROVERRIDE, VT_I4)))
        return false;
    id = v.lVal;
    return id != 0;
}

} // namespace

std::string XmlId(const std::string& table, LONG id)
{
    return table + "_" + std::to_string(id);
}

XmlDataWriter::XmlDataWriter() = default;

HRESULT XmlDataWriter::Begin(const std::optional<XmlVersionInfo>& info)
{
    m_doc.Create(R"(version="1.0")");
    zrl::xml::Node root = m_doc.SetRoot("Configuration");
    if (!root)
        return E_OUTOFMEMORY;
    zrl::xml::Node infoElement = root.AppendElement("info");
    if (!infoElement)
        return E_OUTOFMEMORY;
    if (info) {
        if (!infoElement.SetAttribute("company", info->company) || !infoElement.SetAttribute("product", info->product) ||
            !infoElement.SetAttribute("version", info->version) || !infoElement.SetAttribute("date", info->date))
            return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT XmlDataWriter::AddRow(zrl::xml::Node parent, const XmlTable& table, const VARIANT* values,
                              const std::string& name, zrl::xml::Node* element)
{
    zrl::xml::Node row = parent.AppendElement(table.name);
    if (!row)
        return E_OUTOFMEMORY;
    std::string text;
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        const XmlColumn& column = table.columns[i];
        if (column.name.empty() || column.role == kRoleParent || column.role == kRoleNesting || column.role == 5 ||
            column.role == kRoleSequence)
            continue;
        if (column.role == kRoleId) {
            if (!table.referenced)
                continue;
            LONG id = 0;
            if (!ReferenceId(values[i], id))
                continue;
            if (!row.SetAttribute(table.name + "_ID", XmlId(table.name, id)))
                return E_OUTOFMEMORY;
            continue;
        }
        if (column.role == kRoleReference) {
            LONG id = 0;
            if (!ReferenceId(values[i], id))
                continue;
            if (referenceExists && !referenceExists(column.referencedTable, id)) {
                problems.push_back(table.name + " '" + name + "': " + XmlId(column.referencedTable, id) +
                                   " does not exist; the reference is left out.");
                continue;
            }
            if (!row.SetAttribute(table.name + "_" + column.name, XmlId(column.referencedTable, id)))
                return E_OUTOFMEMORY;
            continue;
        }
        const HRESULT hr = FormatXmlValue(values[i], column.role, text);
        if (FAILED(hr))
            return hr;
        if (!row.SetAttribute(table.name + "_" + column.name, text))
            return E_OUTOFMEMORY;
    }
    // The name is the element's first child; the elements of child rows follow it.
    if (!row.AppendText(name))
        return E_OUTOFMEMORY;
    if (element != nullptr)
        *element = row;
    return S_OK;
}

bool XmlDataWriter::Save(const std::filesystem::path& path, zrl::xml::Error* error) const
{
    return m_doc.SaveFile(path, error);
}

} // namespace cfgdoc
