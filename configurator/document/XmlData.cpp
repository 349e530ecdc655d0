/*
 * Builds the exported data document in memory as a libxml2 tree and writes it to disk. Begin has
 * to run first, since it creates the root under which AddRow hangs the elements; AddRow hands back
 * each new element, so that a caller can pass it as the parent of child rows. Roles decide how a
 * column is written: ids and references become texts such as "Conversions_105", which tie the
 * elements together, and plain values go through FormatXmlValue. Save streams the finished tree to
 * a temporary file and then renames it.
 */
#include "configurator/document/XmlData.h"

#include "platform/com/variant.h"

#include <libxml/tree.h>
#include <libxml/xmlsave.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cfgdoc {

namespace {

// The ID a reference column holds; false when it holds none (empty, zero or an empty text).
bool ReferenceId(const VARIANT& value, LONG& id)
{
    if (value.vt == VT_EMPTY || value.vt == VT_NULL)
        return false;
    // The result is a VT_I4, which owns no memory, so v needs no VariantClear.
    VARIANT v;
    VariantInit(&v);
    // The fixed locale keeps the conversion of a text independent of the user's settings; a text
    // that is no number counts as no reference.
    if (FAILED(VariantChangeTypeEx(&v, &value, 0x0409, VARIANT_NOUSEROVERRIDE, VT_I4)))
        return false;
    id = v.lVal;
    return id != 0;
}

const xmlChar* X(const std::string& text)
{
    // The pointer lives only as long as text does; libxml2 copies the string during the call.
    return reinterpret_cast<const xmlChar*>(text.c_str());
}

// Attributes of a new element are set once each, in order: no search for an existing one.
bool NewAttribute(xmlNode* element, const std::string& name, const std::string& value)
{
    return xmlNewProp(element, X(name), X(value)) != nullptr;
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
        if (!infoElement.SetAttribute("company", info->company) ||
            !infoElement.SetAttribute("product", info->product) ||
            !infoElement.SetAttribute("version", info->version) || !infoElement.SetAttribute("date", info->date))
            return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT XmlDataWriter::AddRow(zrl::xml::Node parent, const XmlTable& table, const VARIANT* values,
                              const std::string& name, zrl::xml::Node* element)
{
    xmlNode* raw = xmlNewDocNode(parent.Raw()->doc, nullptr, X(table.name), nullptr);
    if (raw == nullptr)
        return E_OUTOFMEMORY;
    // Linked before it is filled, so that the document owns and frees the element even when a
    // later step fails.
    xmlAddChild(parent.Raw(), raw);
    zrl::xml::Node row(raw);
    // Names are built at a table's first row and then reused: table Devices gives "Devices_ID" for
    // its id column and "Devices_Name" for a column Name. Skipped columns get an entry too, so
    // that i indexes columns, values and names alike.
    std::vector<std::string>& attributeNames = m_attributeNames[table.name];
    if (attributeNames.size() != table.columns.size()) {
        attributeNames.clear();
        for (const XmlColumn& column : table.columns)
            attributeNames.push_back(table.name + (column.role == kRoleId ? "_ID" : "_" + column.name));
    }
    std::string& text = m_text;
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        const XmlColumn& column = table.columns[i];
        if (column.name.empty() || column.role == kRoleParent || column.role == kRoleNesting || column.role == 5 ||
            column.role == kRoleSequence)
            continue;
        if (column.role == kRoleId) {
            // An id is written only for a table that others refer to.
            if (!table.referenced)
                continue;
            LONG id = 0;
            if (!ReferenceId(values[i], id))
                continue;
            if (!NewAttribute(raw, attributeNames[i], XmlId(table.name, id)))
                return E_OUTOFMEMORY;
            continue;
        }
        if (column.role == kRoleReference) {
            LONG id = 0;
            if (!ReferenceId(values[i], id))
                continue;
            // Without a check installed, references are written unverified.
            if (referenceExists && !referenceExists(column.referencedTable, id)) {
                problems.push_back(table.name + " '" + name + "': " + XmlId(column.referencedTable, id) +
                                   " does not exist; the reference is left out.");
                continue;
            }
            if (!NewAttribute(raw, attributeNames[i], XmlId(column.referencedTable, id)))
                return E_OUTOFMEMORY;
            continue;
        }
        // A column that may hold no value and holds none has no attribute, so that it is not
        // read back as an empty text.
        if ((values[i].vt == VT_EMPTY || values[i].vt == VT_NULL) && column.nullable)
            continue;
        const HRESULT hr = FormatXmlValue(values[i], column.role, text);
        if (FAILED(hr))
            return hr;
        if (!NewAttribute(raw, attributeNames[i], text))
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
    // The same bytes as Serialise, streamed to the file: a whole configuration never sits in
    // memory twice.
    auto fail = [&](const std::string& reason) {
        if (error != nullptr) {
            error->code = XML_IO_WRITE;
            error->reason = reason;
        }
        return false;
    };
    std::filesystem::path temporary = path;
    // With process id 42, "a.xml" is written as "a.xml.42.tmp". Staying in the same directory
    // keeps the rename within one file system.
    temporary += "." + std::to_string(::getpid()) + ".tmp";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr)
        return fail("cannot create " + temporary.string() + ": " + std::strerror(errno));
    bool ok = std::fputs("<?xml version=\"1.0\"?>\n", file) >= 0;
    xmlSaveCtxtPtr save =
        ok ? xmlSaveToIO(
                 [](void* context, const char* buffer, int len) {
                     const auto n = static_cast<std::size_t>(len);
                     // A short write must come back as -1, or libxml2 would go on as if the data
                     // were stored.
                     return std::fwrite(buffer, 1, n, static_cast<std::FILE*>(context)) == n ? len : -1;
                 },
                 nullptr, file, "UTF-8", XML_SAVE_NO_DECL)
           : nullptr;
    if (save == nullptr) {
        ok = false;
    } else {
        for (xmlNode* node = m_doc.Raw()->children; node != nullptr && ok; node = node->next) {
            // libxml2 buffers its output while fputc goes straight to the file, so without the
            // flush the newline would land ahead of the node.
            ok = xmlSaveTree(save, node) >= 0 && xmlSaveFlush(save) >= 0 && std::fputc('\n', file) != EOF;
        }
        // The close stands left of && so that the context is freed after an error too. The null
        // close callback leaves file open for fclose.
        ok = xmlSaveClose(save) >= 0 && ok;
    }
    // Buffered data may fail to reach the disk only here, so the rename has to wait for this
    // result.
    ok = std::fclose(file) == 0 && ok;
    std::error_code ec;
    if (ok)
        std::filesystem::rename(temporary, path, ec);
    if (!ok || ec) {
        std::filesystem::remove(temporary, ec);
        return fail("cannot write " + path.string());
    }
    return true;
}

} // namespace cfgdoc
