/*
 * Turns an XSL style sheet into list columns, their field keys and a window caption.
 * ReadStyleSheet takes the templates in document order: the "/" template's header row appends
 * labelled columns, the "record" template's row then gives columns their keys by position, and
 * "info" supplies the caption. The header template therefore has to come before the record one.
 * Structural problems come back as messages in the result.
 */
#include "logviewer/style_sheet.h"

#include "platform/xml/xml.h"

#include <initializer_list>

namespace zrl::lorimel {

namespace {

// The first child of `node` named `name`, among all its child nodes.
bool TraverseChild(xml::Node& node, const std::string& name)
{
    for (xml::Node child : node.Children()) {
        if (child.Name() == name) {
            // Moves the caller's node down to the match; without a match it stays put, so calls
            // can be chained down a path.
            node = child;
            return true;
        }
    }
    return false;
}

struct ParseFailure
{};

// Keys are filled from index 0, the hidden column. A cell without a usable value-of takes up no
// column: cells "@a", none, "@c" set columns 0 and 1.
void ReadRecordRow(xml::Node row, TableHeaders& headers)
{
    std::size_t i = 0;
    for (xml::Node cell : row.Children()) {
        xml::Node valueOf = cell;
        if (!TraverseChild(valueOf, "xsl:value-of"))
            continue;
        const auto select = valueOf.Attribute("select");
        if (!select)
            continue;
        std::string field = *select;
        // Fields lists attributes under their bare names, so "@Level" has to become "Level".
        if (!field.empty() && field.front() == '@')
            field.erase(0, 1);
        if (i >= headers.columns.size())
            throw ParseFailure{};
        // Keys must be unique; an empty one also collides with any other column still lacking a
        // key.
        for (std::size_t other = 0; other < headers.columns.size(); ++other)
            if (other != i && headers.columns[other].key == field)
                throw ParseFailure{};
        headers.columns[i].key = field;
        ++i;
    }
}

} // namespace

int ColumnWidthTwips(const std::string& label)
{
    if (label == "Timestamp")
        return 2100;
    if (label == "Level" || label == "Line #")
        return 700;
    if (label == "Message")
        return 5000;
    if (label == "File")
        return 1500;
    return 1000;
}

TableHeaders ReadStyleSheet(const std::filesystem::path& path)
{
    TableHeaders headers;
    xml::Document document;
    // Each child of the header row becomes a column, so blank text between cells must not count as
    // a node.
    document.LoadFile(path, nullptr, xml::LoadOptions{.dropBlankText = true});
    xml::Node stylesheet;
    for (xml::Node node : document.TopLevel()) {
        if (node.Name() == "xsl:stylesheet") {
            stylesheet = node;
            break;
        }
    }
    // Only records the problem; the template loop carries on, so several messages can collect.
    auto fail = [&headers](const char* message) {
        headers.messages.emplace_back(message);
        headers.ok = false;
    };
    if (!stylesheet) {
        fail("Invalid XML Style Sheet");
        return headers;
    }
    headers.columns.push_back(Column{"", 0, "Null"});
    try {
        for (xml::Node templ : stylesheet.Children()) {
            if (templ.Name() != "xsl:template")
                continue;
            const auto match = templ.Attribute("match");
            if (!match) {
                fail("Unable to find 'html' information in style sheet");
                continue;
            }
            if (*match == "/") {
                xml::Node row = templ;
                struct Step
                {
                    const char* name;
                    const char* message;
                };
                bool found = true;
                // Each step looks at direct children only: a "tbody" between "table" and "tr" ends
                // in the last message.
                for (const Step& step :
                     {Step{"html", "Style Sheet has no HTML"}, Step{"body", "Style Sheet has no body"},
                      Step{"table", "Failed to find Table for Header Information in Style Sheet"},
                      Step{"tr", "Failed to find Header Information in Style Sheet"}}) {
                    if (!TraverseChild(row, step.name)) {
                        fail(step.message);
                        found = false;
                        break;
                    }
                }
                if (!found)
                    continue;
                for (xml::Node cell : row.Children()) {
                    const std::string label = cell.Text();
                    headers.columns.push_back(Column{label, ColumnWidthTwips(label), ""});
                }
            } else if (*match == "record") {
                xml::Node row = templ;
                if (!TraverseChild(row, "tr")) {
                    fail("Syle Sheet Missing category labels");
                    continue;
                }
                ReadRecordRow(row, headers);
            } else if (*match == "info") {
                for (xml::Node child : templ.Children())
                    if (child.Name() == "h1")
                        headers.caption = child.Text();
            }
        }
    } catch (const ParseFailure&) {
        // Columns and keys set before the throw remain, but later templates go unread.
        fail("An Error occured while parsing XML Style Sheet");
    }
    return headers;
}

} // namespace zrl::lorimel
