// The data document of an XML export, built row by row: the declaration, "Configuration", "info",
// then one element per row named after its table, with one attribute per exported column and the
// row's name as its first text.
#pragma once

#include "configurator/document/XmlSchema.h"

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace cfgdoc {

class XmlDataWriter
{
public:
    // Whether the row `id` of `table` exists; a reference to a missing row is left out and
    // reported instead of written as an id reference without its id.
    using ReferenceCheck = std::function<bool(const std::string& table, LONG id)>;

    XmlDataWriter();
    // Starts the document; info absent gives an "info" element without attributes.
    HRESULT Begin(const std::optional<XmlVersionInfo>& info);
    zrl::xml::Node Root() const { return m_doc.Root(); }

    // Appends the element of one row under parent. values holds one VARIANT per column of table.
    HRESULT AddRow(zrl::xml::Node parent, const XmlTable& table, const VARIANT* values, const std::string& name,
                   zrl::xml::Node* element = nullptr);

    // Writes the document to a temporary file beside path and renames it over path, so that a
    // failed save leaves an earlier file as it was.
    bool Save(const std::filesystem::path& path, zrl::xml::Error* error = nullptr) const;
    std::string Serialise() const { return m_doc.Serialise(); }

    ReferenceCheck referenceExists;
    // References left out: "Devices 'Dev1': Conversions_17 does not exist".
    std::vector<std::string> problems;

private:
    zrl::xml::Document m_doc;
    std::map<std::string, std::vector<std::string>> m_attributeNames; // per table, per column
    std::string m_text;
};

// The XML id of a row of a referenced table: Conversions_105.
std::string XmlId(const std::string& table, LONG id);

} // namespace cfgdoc
