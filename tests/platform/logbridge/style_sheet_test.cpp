/*
 * Checks the trace style sheet from two sides. The first test writes records through the tracer,
 * lets xsltproc turn the log into HTML and counts fragments of the page, so that the log, its
 * escaping and the sheet are tried together. The second parses the sheet itself with libxml2 and
 * walks its templates, because a reader of the sheet depends on its exact layout and not just on
 * the page it yields. The small node helpers serve that walk and borrow nodes from the parsed
 * document, which has to stay alive until their strings are copied.
 */
#include "tests/platform/logbridge/log_fixture.h"

#include <utility>

namespace zrl::logbridge::test {
namespace {

using StyleSheetTest = LogTest;

// Counts matches that do not overlap, since each search resumes behind the previous match: "aa" is
// found once in "aaa". The part must not be empty, or the search would never move on.
std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

TEST_F(StyleSheetTest, TransformsALogIntoAnHtmlTableColouredByLevel)
{
    Configure(100);
    // The levels lie on both sides of the colour borders. In rising order the counts expected
    // below put 100 and 600 in severity0, 601, 700 and 799 in severity1, and 800 and 900 in
    // severity2.
    const std::pair<DWORD, std::u16string> messages[] = {
        {100, u"Entering IOPCServer::AddGroup"},
        {600, u"six hundred"},
        {601, u"<b>&amp;</b>"},
        {700, u"stop failed"},
        {799, u"almost"},
        {800, u"load failed"},
        {900, u"worse"},
    };
    {
        ORelTrace source(kSource, 1, kHresultElement, nullptr);
        for (const auto& [level, text] : messages)
            ASSERT_TRUE(Trace(source, level, text, "0x80004005", "OPCComponent.cpp", 77));
    }
    const fs::path html = Dir() / "trace.html";
    // Here the sheet is named on the command line, ahead of the log, so the log's own reference to
    // it plays no part yet.
    ASSERT_EQ(RunProcess(
                  {"xsltproc", "--nonet", "-o", html.string(), (Dir() / "trace.xml.xsl").string(), LogPath().string()}),
              0);
    const std::string page = ReadFile(html);
    EXPECT_NE(page.find("<h1>Logbridge Trace</h1>"), std::string::npos);
    EXPECT_NE(page.find("Module - Logbridge Test -- version "), std::string::npos);
    EXPECT_NE(page.find("<th>Timestamp</th><th>Level</th><th>Message</th><th>HRESULT</th><th>File</th>"
                        "<th>Line #</th><th>Thread</th>"),
              std::string::npos);
    EXPECT_NE(page.find("Entering IOPCServer::AddGroup"), std::string::npos);
    // The message holds "&amp;" as plain text, so its ampersand must be escaped anew in the page.
    // Markup that came through unescaped would show up as a real bold element.
    EXPECT_NE(page.find("&lt;b&gt;&amp;amp;&lt;/b&gt;"), std::string::npos);
    // Both cells are matched as one string, which also proves that they are neighbours in this
    // order with nothing between them.
    EXPECT_EQ(Count(page, "<td>OPCComponent.cpp</td><td>77</td>"), std::size(messages));
    EXPECT_EQ(Count(page, "<td>0x80004005</td>"), std::size(messages));
    EXPECT_EQ(Count(page, "<tr class=\"severity0\">"), 2u);
    EXPECT_EQ(Count(page, "<tr class=\"severity1\">"), 3u);
    EXPECT_EQ(Count(page, "<tr class=\"severity2\">"), 2u);

    // A browser finds the sheet through the log's processing instruction.
    const fs::path viaInstruction = Dir() / "via-instruction.html";
    // Without a sheet argument xsltproc follows the xml-stylesheet instruction, so a wrong href
    // would fail here although the run above passed.
    ASSERT_EQ(RunProcess({"xsltproc", "--nonet", "-o", viaInstruction.string(), LogPath().string()}), 0);
    EXPECT_EQ(ReadFile(viaInstruction), page);
}

// Compares by the prefix as written, not by the namespace URI: a sheet that bound XSLT to another
// prefix than "xsl" would not be recognised.
std::string QualifiedName(const xmlNode* node)
{
    std::string name = Name(node);
    if (node->ns != nullptr && node->ns->prefix != nullptr)
        name = std::string(reinterpret_cast<const char*>(node->ns->prefix)) + ":" + name;
    return name;
}

// Looks at direct children only and returns the first match. A null parent gives null, so calls
// can be nested and a missing step anywhere in the path ends as a single null.
xmlNode* Child(xmlNode* parent, const std::string& name)
{
    for (xmlNode* child = parent != nullptr ? parent->children : nullptr; child != nullptr; child = child->next)
        if (child->type == XML_ELEMENT_NODE && QualifiedName(child) == name)
            return child;
    return nullptr;
}

std::string Attribute(xmlNode* node, const char* name)
{
    // xmlGetProp returns a copy that the caller must free, hence the std::string is made first. A
    // missing attribute reads as an empty string.
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    std::string text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
}

// Every child of a table row is a cell: text between the cells would be read as cells too.
std::vector<xmlNode*> Cells(xmlNode* row)
{
    std::vector<xmlNode*> cells;
    for (xmlNode* cell = row->children; cell != nullptr; cell = cell->next) {
        // A stray text node is reported but still added, so the lists built from the cells show
        // where it sits.
        EXPECT_EQ(cell->type, XML_ELEMENT_NODE) << "text between the cells of a row";
        cells.push_back(cell);
    }
    return cells;
}

// Reads the sheet the way the log viewer does: header labels, the field under each, the title.
TEST_F(StyleSheetTest, TheViewerFindsItsColumnsAndTitleInTheSheet)
{
    const fs::path sheet = fs::path(ZRL_SOURCE_DIR) / "platform/logbridge/trace.xsl";
    // Blank text nodes are kept, because no option to drop them is passed; that is what lets Cells
    // notice white space between cells.
    xmlDoc* doc = xmlReadFile(sheet.c_str(), nullptr, XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr);
    xmlNode* stylesheet = nullptr;
    // Comments or processing instructions may come before the root element, so the first child of
    // the document is not simply taken.
    for (xmlNode* node = doc->children; node != nullptr && stylesheet == nullptr; node = node->next)
        if (node->type == XML_ELEMENT_NODE && QualifiedName(node) == "xsl:stylesheet")
            stylesheet = node;
    ASSERT_NE(stylesheet, nullptr);

    std::vector<std::string> labels;
    std::vector<std::string> fields;
    std::string title;
    std::vector<std::string> order;
    for (xmlNode* tmpl = stylesheet->children; tmpl != nullptr; tmpl = tmpl->next) {
        if (tmpl->type != XML_ELEMENT_NODE || QualifiedName(tmpl) != "xsl:template")
            continue;
        const std::string match = Attribute(tmpl, "match");
        order.push_back(match);
        if (match == "/") {
            xmlNode* row = Child(Child(Child(Child(tmpl, "html"), "body"), "table"), "tr");
            ASSERT_NE(row, nullptr);
            for (xmlNode* cell : Cells(row))
                labels.push_back(Text(cell));
        } else if (match == "record") {
            xmlNode* row = Child(tmpl, "tr");
            ASSERT_NE(row, nullptr);
            // A cell without an xsl:value-of adds no field, which would leave the fields shorter
            // than the labels.
            for (xmlNode* cell : Cells(row))
                if (xmlNode* value = Child(cell, "xsl:value-of")) {
                    // The "@" that marks an attribute is dropped, so "@level" would become
                    // "level", while the name of a child element stays as it is.
                    std::string select = Attribute(value, "select");
                    fields.push_back(select.starts_with("@") ? select.substr(1) : select);
                }
        } else if (match == "info") {
            for (xmlNode* child = tmpl->children; child != nullptr; child = child->next)
                if (child->type == XML_ELEMENT_NODE && Name(child) == "h1")
                    title = Text(child);
        }
    }
    // Labels, fields and title are copies by now, so the checks below no longer need the tree.
    xmlFreeDoc(doc);

    // The whole list is compared, so an added template or a changed order fails as well.
    EXPECT_EQ(order, (std::vector<std::string>{"/", "info", "record"}));
    EXPECT_EQ(labels,
              (std::vector<std::string>{"Timestamp", "Level", "Message", "HRESULT", "File", "Line #", "Thread"}));
    EXPECT_EQ(fields, (std::vector<std::string>{"time", "level", "message", "HRESULT", "file", "line", "thread"}));
    EXPECT_EQ(title, "Logbridge Trace");
}

} // namespace
} // namespace zrl::logbridge::test
