/*
 * Tests the XML wrapper over libxml2: loading, walking, XPath selection, building and saving.
 * Documents are mostly parsed from strings in the test and inspected through Node objects, while
 * the file cases use a temporary directory that cleans up after itself. Failures are expected as a
 * false result with a filled Error, whose code, line and reason are checked. Two tests feed in
 * hostile entity declarations and make sure that outside files stay out of the result and that
 * runaway expansion is refused.
 */
#include "platform/xml/xml.h"

#include <gtest/gtest.h>
#include <libxml/xmlerror.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zrl::xml {
namespace {

namespace fs = std::filesystem;

// The directory is named after the process and the running test. It can therefore be used only
// inside a test, and just once in each: a second instance would wipe the first one's files.
class TempDir
{
public:
    TempDir()
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_path = fs::temp_directory_path() /
                 ("zrl-xml-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
        // Clears what an aborted run with the same process id may have left behind.
        fs::remove_all(m_path);
        fs::create_directories(m_path);
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    // A copy would remove the directory in its destructor while the original still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    fs::path Write(const std::string& name, const std::string& text) const
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the path is handed to a reader.
        std::ofstream(m_path / name, std::ios::binary) << text;
        return m_path / name;
    }
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(XmlDocument, WalksElementsAttributesAndTextInDocumentOrder)
{
    Document doc;
    Error error;
    ASSERT_TRUE(doc.LoadBuffer(R"(<?xml version="1.0"?>
<!-- head -->
<Trace><info version="1.0" ModuleName="vessora"/><record level=" 800 " time="t" ok="true" ratio="0.5"><message>a &amp; <b>b</b></message></record><note/></Trace>)",
                               &error))
        << error.reason;
    const Node root = doc.Root();
    ASSERT_TRUE(root);
    EXPECT_EQ(root.Name(), "Trace");
    EXPECT_EQ(doc.TopLevelElement("Trace"), root);
    EXPECT_FALSE(doc.TopLevelElement("trace")) << "names compare with case";
    EXPECT_TRUE(doc.TopLevel().begin() != doc.TopLevel().end());
    // The comment ahead of the root is the first top-level node; the XML declaration does not
    // appear as a node.
    EXPECT_TRUE((*doc.TopLevel().begin()).IsComment());

    std::vector<std::string> names;
    for (Node child : root.Children())
        names.push_back(child.Name());
    EXPECT_EQ(names, (std::vector<std::string>{"info", "record", "note"}));

    const Node record = root.Child("record");
    EXPECT_EQ(record.Parent(), root);
    EXPECT_EQ(record.Attributes(), (std::vector<std::pair<std::string, std::string>>{
                                       {"level", " 800 "}, {"time", "t"}, {"ok", "true"}, {"ratio", "0.5"}}));
    // Text joins the text of all descendants with entities resolved: "a & " from the message
    // itself and "b" from the nested element.
    EXPECT_EQ(record.Child("message").Text(), "a & b");
    // Surrounding blanks are allowed, so " 800 " reads as 800. Text that is not a number gives no
    // value, just as a missing attribute does, so neither can be mistaken for 0.
    EXPECT_EQ(record.IntAttribute("level"), 800);
    EXPECT_EQ(record.IntAttribute("time"), std::nullopt);
    EXPECT_EQ(record.IntAttribute("missing"), std::nullopt);
    EXPECT_EQ(record.DoubleAttribute("ratio"), 0.5);
    EXPECT_EQ(record.BoolAttribute("ok"), true);
    // " 800 " is a number but not a boolean; nonzero does not count as true.
    EXPECT_EQ(record.BoolAttribute("level"), std::nullopt);
    EXPECT_EQ(root.Child("info").Attribute("ModuleName"), "vessora");
    EXPECT_EQ(root.Child("info").Attribute("modulename"), std::nullopt);
}

TEST(XmlDocument, PrefixedNamesAreComparedAsWrittenAndBlankTextCanBeDropped)
{
    const std::string sheet = "<xsl:stylesheet xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>\n"
                              "  <xsl:template match='/'>\n    <p xml:space='preserve'> </p>\n  </xsl:template>\n"
                              "</xsl:stylesheet>";
    Document kept;
    ASSERT_TRUE(kept.LoadBuffer(sheet));
    EXPECT_EQ(kept.Root().Name(), "xsl:stylesheet");
    EXPECT_EQ(kept.Root().LocalName(), "stylesheet");
    EXPECT_EQ(kept.Root().NamespaceUri(), "http://www.w3.org/1999/XSL/Transform");
    // Without the option, the line break and indentation before the template form a text node of
    // their own, which comes first.
    EXPECT_TRUE(kept.Root().FirstChild().IsText());

    Document dropped;
    ASSERT_TRUE(dropped.LoadBuffer(sheet, nullptr, LoadOptions{.dropBlankText = true}));
    const Node templ = dropped.Root().FirstChild();
    EXPECT_EQ(templ.Name(), "xsl:template");
    EXPECT_EQ(templ.Attribute("match"), "/");
    EXPECT_EQ(templ.FirstChild().Name(), "p");
    // The blank text after the paragraph is dropped too, leaving it as the only child.
    EXPECT_FALSE(templ.FirstChild().Next());
    EXPECT_TRUE(templ.FirstChild().FirstChild().IsText()) << "xml:space='preserve' keeps its blank";
}

TEST(XmlDocument, MalformedInputGivesCodeLineAndReason)
{
    // A line of 0 means that no particular line is expected, as for empty input.
    struct Case
    {
        const char* text;
        int line;
    };
    for (const Case& c : {Case{"<Trace>\n<record>\n</Trace>", 3}, Case{"<a>\n\n<b x='1' x='2'/></a>", 3}, Case{"", 0},
                          Case{"<a>&undefined;</a>", 1}}) {
        Document doc;
        Error error;
        EXPECT_FALSE(doc.LoadBuffer(c.text, &error)) << c.text;
        EXPECT_FALSE(doc.Loaded());
        EXPECT_NE(error.code, 0) << c.text;
        EXPECT_FALSE(error.reason.empty()) << c.text;
        if (c.line != 0) {
            EXPECT_EQ(error.line, c.line) << c.text << ": " << error.reason;
        }
    }

    TempDir dir;
    // A file that cannot be opened must fill the error as well, although there is no text to
    // report a line for.
    Document doc;
    Error error;
    EXPECT_FALSE(doc.LoadFile(dir.Path() / "missing.xml", &error));
    EXPECT_NE(error.code, 0);
    EXPECT_FALSE(error.reason.empty());
}

TEST(XmlDocument, ExternalEntitiesAndDtdsAreNeverRead)
{
    TempDir dir;
    const fs::path secret = dir.Write("secret.txt", "TOP-SECRET");
    const fs::path dtd = dir.Write("ext.dtd", "<!ENTITY fromdtd 'FROM-DTD'>");
    // Three outside sources are declared in one document: an external DTD, an entity naming a
    // local file and an entity naming a loopback port.
    const std::string text = "<!DOCTYPE a SYSTEM '" + dtd.string() + "' [<!ENTITY s SYSTEM 'file://" + secret.string() +
                             "'><!ENTITY n SYSTEM 'http://127.0.0.1:9/x'>]><a>&s;|&n;</a>";
    Document doc;
    Error error;
    // Refusing the document and loading it without the file's content are both acceptable. Only
    // the content turning up in the text or in the output is a failure.
    if (doc.LoadBuffer(text, &error)) {
        EXPECT_EQ(doc.Root().Text().find("TOP-SECRET"), std::string::npos);
        EXPECT_EQ(doc.Serialise().find("TOP-SECRET"), std::string::npos);
    }
    Document viaDtd;
    // The entity is defined nowhere but in the external file, so its text could appear only if
    // that file had been read.
    if (viaDtd.LoadBuffer("<!DOCTYPE a SYSTEM '" + dtd.string() + "'><a>&fromdtd;</a>")) {
        EXPECT_EQ(viaDtd.Root().Text().find("FROM-DTD"), std::string::npos) << "the external subset is not read";
    }
}

TEST(XmlDocument, ExponentialEntityExpansionIsRefused)
{
    std::string text = "<!DOCTYPE a [<!ENTITY e0 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'>";
    // Each entity refers ten times to the one before it, so e1 stands for 10 copies of e0 and e12
    // for 10 to the power 12. The input stays small while its expansion would exhaust memory.
    for (int i = 1; i <= 12; ++i) {
        text += "<!ENTITY e" + std::to_string(i) + " '";
        for (int k = 0; k < 10; ++k)
            text += "&e" + std::to_string(i - 1) + ";";
        text += "'>";
    }
    text += "]><a>&e12;</a>";
    Document doc;
    Error error;
    EXPECT_FALSE(doc.LoadBuffer(text, &error));
    EXPECT_NE(error.code, 0);
}

TEST(XmlXPath, SelectsWithBoundPrefixesAndReportsBadExpressions)
{
    Document doc;
    ASSERT_TRUE(doc.LoadBuffer("<s:sheet xmlns:s='urn:sheet'><s:t match='/'/><s:t match='record'/><t/></s:sheet>"));
    std::vector<Node> nodes;
    // The prefix in the expression is bound by the call and need not match the document: x and s
    // both stand for urn:sheet, so the two s:t elements match and the plain t does not.
    ASSERT_TRUE(Select(doc.Root(), "x:t", nodes, {{"x", "urn:sheet"}}));
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[1].Attribute("match"), "record");
    // The vector still holds two nodes from the previous query. A size of 1 shows that results
    // replace its content and are not appended.
    ASSERT_TRUE(Select(doc.Root(), "t", nodes));
    EXPECT_EQ(nodes.size(), 1u) << "an unprefixed step matches no namespace";
    std::string value;
    ASSERT_TRUE(SelectString(doc.Root(), "count(x:t)", value, {{"x", "urn:sheet"}}));
    EXPECT_EQ(value, "2");

    Error error;
    EXPECT_FALSE(Select(doc.Root(), "x:t", nodes, {}, &error)) << "unbound prefix";
    EXPECT_NE(error.code, 0);
    EXPECT_FALSE(Select(doc.Root(), "((", nodes, {}, &error));
    EXPECT_NE(error.code, 0);
    EXPECT_FALSE(error.reason.empty());
    // The expression is valid, so this fails because of its result type; SelectString is the call
    // that accepts a number.
    EXPECT_FALSE(Select(doc.Root(), "count(*)", nodes, {}, &error)) << "a number is not a node set";
}

TEST(XmlBuild, SerialisesTheDeclarationExactlyAndAttributesInTheOrderSet)
{
    Document doc;
    doc.Create();
    // The declaration is already supplied by Create, so a processing instruction named xml is
    // refused; a second one would make the document malformed.
    EXPECT_FALSE(doc.AppendProcessingInstruction("xml", R"(version="1.0")"));
    doc.AppendComment(R"(company="Brevane")");
    Node schema = doc.SetRoot("Schema");
    schema.SetAttribute("name", "ConfigurationSchema");
    schema.SetAttribute("xmlns", "urn:schemas-microsoft-com:xml-data");
    schema.SetAttribute("xmlns:dt", "urn:schemas-microsoft-com:datatypes");
    Node configuration = schema.AppendElement("ElementType");
    configuration.SetAttribute("name", "Configuration");
    // The new element becomes a sibling in front of ElementType, under Schema, and not its child,
    // as the expected text shows.
    Node before = configuration.InsertElementBefore("AttributeType");
    before.SetAttribute("dt:type", "i4");
    // Setting the same name again replaces the value, so only dt:type="string" is written.
    before.SetAttribute("dt:type", "string");
    Node text = schema.AppendElement("v");
    // In text only the less-than sign and the ampersand need escaping here; the quotes are written
    // as they are.
    text.SetText("a<b & \"c\"");

    const std::string expected = "<?xml version=\"1.0\"?>\n"
                                 "<!--company=\"Brevane\"-->\n"
                                 "<Schema name=\"ConfigurationSchema\" xmlns=\"urn:schemas-microsoft-com:xml-data\" "
                                 "xmlns:dt=\"urn:schemas-microsoft-com:datatypes\"><AttributeType dt:type=\"string\"/>"
                                 "<ElementType name=\"Configuration\"/><v>a&lt;b &amp; \"c\"</v></Schema>\n";
    EXPECT_EQ(doc.Serialise(), expected);

    TempDir dir;
    Error error;
    ASSERT_TRUE(doc.SaveFile(dir.Path() / "out.xml", &error)) << error.reason;
    EXPECT_EQ(ReadAll(dir.Path() / "out.xml"), expected);
    // The output file must be the directory's only entry.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1)
        << "no temporary file is left";

    Document again;
    // Reading the saved file back shows that the escaped text returns to its original characters.
    ASSERT_TRUE(again.LoadFile(dir.Path() / "out.xml", &error)) << error.reason;
    EXPECT_EQ(again.Root().Child("v").Text(), "a<b & \"c\"");
    // Namespace declarations of a loaded element come before its other attributes.
    EXPECT_EQ(again.Serialise().substr(0, 22), "<?xml version=\"1.0\"?>\n")
        << "a loaded declaration is written back as it was";

    // A missing parent directory is not created; the save fails with a reason.
    EXPECT_FALSE(doc.SaveFile(dir.Path() / "no-such-dir" / "x.xml", &error));
    EXPECT_FALSE(error.reason.empty());
}

} // namespace
} // namespace zrl::xml
