// The XML-Data Reduced schema of the export, node by node, and the validator's rules: it accepts
// what the export writes and rejects each rule broken.
#include "configurator/document/XdrValidator.h"
#include "configurator/document/XmlSchema.h"

#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"

#include <gtest/gtest.h>

namespace {

using namespace cfgdoc;

// Tests the schema builder and the validator from one small table tree: the built schema is first
// compared as exact text, then written out, read back and used to judge documents. Col and
// SmallTree supply the tables. The fixture loads the schema anew before each test, and Check
// parses a body before validating it, so a false result can come from either step, with the reason
// in the issue. The rejected documents are made by editing kValid, which must therefore itself be
// accepted. The closed-model test loads its own schema instead.
XmlColumn Col(std::string name, VARTYPE vt, int role, bool nullable = true,
              std::optional<std::string> def = std::nullopt, std::string ref = {})
{
    XmlColumn c;
    c.name = std::move(name);
    c.type = vt;
    c.role = role;
    c.nullable = nullable;
    c.defaultText = std::move(def);
    c.referencedTable = std::move(ref);
    return c;
}

// Root > A > B, the shape the Part's example uses.
XmlTable SmallTree()
{
    // Tables hold their children by value, so the tree is built from the leaves up: B has to be
    // complete before A copies it, and A before Root does.
    XmlTable b{"B",
               kKindItem,
               false,
               {Col("ID", VT_I4, kRoleId, false), Col("ParentID", VT_I4, kRoleParent, false),
                Col("Name", VT_BSTR, kRolePlain, false), Col("Value", VT_I4, kRolePlain, true, "0"),
                Col("Conv", VT_I4, kRoleReference, true, std::nullopt, "C"), Col("Sequence", VT_I4, kRoleSequence)},
               {}};
    XmlTable a{"A",
               kKindLevel,
               false,
               {Col("ID", VT_I4, kRoleId, false), Col("Name", VT_BSTR, kRolePlain, false),
                Col("On", VT_BOOL, kRolePlain, false, "1")},
               {b}};
    // C alone sets the third field, and it is the table whose ID becomes an attribute, C_ID of
    // type id. A and B have ID columns too, but the expected schema text declares none for them.
    // B's Conv names C as its referenced table.
    XmlTable c{"C",
               kKindItem,
               true,
               {Col("ID", VT_I4, kRoleId, false), Col("Name", VT_BSTR, kRolePlain, false),
                Col("When", VT_DATE, kRolePlain), Col("Ratio", VT_R8, kRolePlain),
                Col("Raw", static_cast<VARTYPE>(VT_ARRAY | VT_UI1), kRoleBytes)},
               {}};
    // A stands before C here. That order becomes part of the schema, and the case with the table
    // out of order depends on it.
    XmlTable root{"Root", kKindRoot, false, {}, {a, c}};
    return root;
}

TEST(XmlSchemaTest, DeclarationsStandInReverseGenerationOrder)
{
    XmlTable root = SmallTree();
    // C is the last child, so this removes it. B_Conv is still declared as idref afterwards: the
    // builder does not need the referenced table in the tree.
    root.children.pop_back(); // Root > A > B only
    zrl::xml::Document doc;
    ASSERT_EQ(BuildXmlSchema(doc, root, XmlVersionInfo{"ZRL", "Tarnwick", "1.0.0", "2004-03-05T14:07:09"}), S_OK);
    // Inner tables come before outer ones and a table's columns run last to first, so each type is
    // declared before the element that uses it. Inside ElementType the columns are back in table
    // order. ID, ParentID and Sequence leave no attribute. A nullable column gets required="no", a
    // column with a default gets that default, and the root table appears as Configuration.
    // Content follows from the children: B has none and is textOnly, A has B and is mixed.
    EXPECT_EQ(doc.Serialise(),
              "<?xml version=\"1.0\"?>\n"
              "<!--company=\"ZRL\"-->\n<!--product=\"Tarnwick\"-->\n<!--date=\"2004-03-05T14:07:09\"-->\n"
              "<Schema name=\"ConfigurationSchema\" xmlns=\"urn:schemas-microsoft-com:xml-data\" "
              "xmlns:dt=\"urn:schemas-microsoft-com:datatypes\">"
              "<AttributeType name=\"B_Conv\" dt:type=\"idref\" required=\"no\"/>"
              "<AttributeType name=\"B_Value\" dt:type=\"i4\" default=\"0\" required=\"no\"/>"
              "<AttributeType name=\"B_Name\" dt:type=\"string\"/>"
              "<ElementType name=\"B\" content=\"textOnly\">"
              "<attribute type=\"B_Name\"/><attribute type=\"B_Value\"/><attribute type=\"B_Conv\"/></ElementType>"
              "<AttributeType name=\"A_On\" dt:type=\"boolean\" default=\"1\"/>"
              "<AttributeType name=\"A_Name\" dt:type=\"string\"/>"
              "<ElementType name=\"A\" content=\"mixed\">"
              "<attribute type=\"A_Name\"/><attribute type=\"A_On\"/><element type=\"B\" minOccurs=\"0\"/>"
              "</ElementType>"
              "<ElementType name=\"Configuration\" content=\"eltOnly\"><element type=\"A\" minOccurs=\"0\"/>"
              "</ElementType>"
              "<AttributeType name=\"company\"/><AttributeType name=\"product\"/>"
              "<AttributeType name=\"version\"/><AttributeType name=\"date\"/>"
              "<ElementType name=\"info\" model=\"open\"><attribute type=\"company\"/>"
              "<attribute type=\"product\"/><attribute type=\"version\"/><attribute type=\"date\"/>"
              "</ElementType></Schema>\n");

    // Without version information the comments at the head are left out altogether.
    zrl::xml::Document bare;
    ASSERT_EQ(BuildXmlSchema(bare, root, std::nullopt), S_OK);
    EXPECT_EQ(bare.Serialise().find("<!--"), std::string::npos);
}

TEST(XmlSchemaTest, ValuesAndDefaultsInTheirXmlForm)
{
    VARIANT v;
    VariantInit(&v);
    std::string text;
    v.vt = VT_BOOL;
    v.boolVal = VARIANT_TRUE;
    EXPECT_EQ(FormatXmlValue(v, kRolePlain, text), S_OK);
    EXPECT_EQ(text, "1");
    v.vt = VT_DATE;
    // The whole part counts days from 30 December 1899. The fraction times 86400 gives 50828.99999
    // seconds, just short of 14:07:09, so the formatter has to round: cutting off would print
    // 14:07:08.
    v.date = 38051.588298611; // 2004-03-05 14:07:09
    EXPECT_EQ(FormatXmlValue(v, kRolePlain, text), S_OK);
    EXPECT_EQ(text, "2004-03-05T14:07:09");
    v.vt = VT_R8;
    v.dblVal = 1.5;
    EXPECT_EQ(FormatXmlValue(v, kRolePlain, text), S_OK);
    EXPECT_EQ(text, "1.5");
    // An empty variant succeeds with empty text. The string still holds "1.5" from the step
    // before, so this also shows that the old content is replaced.
    v.vt = VT_EMPTY;
    EXPECT_EQ(FormatXmlValue(v, kRoleBytes, text), S_OK);
    EXPECT_EQ(text, "");
    v.vt = VT_ARRAY | VT_UI1;
    // The variant owns the array from here on, and the VariantClear below frees it. The scalar
    // values before it owned nothing, so overwriting vt was enough.
    v.parray = SafeArrayCreateVector(VT_UI1, 0, 2);
    BYTE bytes[] = {0x0A, 0x1B};
    for (LONG i = 0; i < 2; ++i)
        SafeArrayPutElement(v.parray, &i, &bytes[i]);
    EXPECT_EQ(FormatXmlValue(v, kRoleBytes, text), S_OK);
    // Two upper-case digits stand for each byte, and the leading zero of 0x0A is kept.
    EXPECT_EQ(text, "0A1B");
    VariantClear(&v);

    v.vt = VT_BSTR;
    v.bstrVal = zrl::AllocBstr(u"0");
    // The default arrives as text whatever the column's type, and the target type decides how it
    // is read: the same "0" serves an integer and a boolean.
    EXPECT_EQ(FormatXdrDefault(v, VT_I4), "0");
    EXPECT_EQ(FormatXdrDefault(v, VT_BOOL), "0");
    VariantClear(&v);
    v.vt = VT_BSTR;
    v.bstrVal = zrl::AllocBstr(u"Now()");
    // An expression is not a constant of the target type, so the column gets no default rather
    // than a wrong one.
    EXPECT_EQ(FormatXdrDefault(v, VT_DATE), std::nullopt);
    VariantClear(&v);
}

// The schema here is built from the whole tree, C included, so that references from B have ids to
// point at.
class XdrValidationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        zrl::xml::Document built;
        ASSERT_EQ(BuildXmlSchema(built, SmallTree(), std::nullopt), S_OK);
        // The schema is read back from its text, as the import does.
        zrl::xml::Document schema;
        ASSERT_TRUE(schema.LoadBuffer(built.Serialise()));
        XdrIssue issue;
        ASSERT_TRUE(m_schema.Load(schema, &issue)) << issue.Describe();
    }

    // A parse failure fills in only the reason, with a prefix of its own, which tells it apart
    // from a broken schema rule.
    bool Check(const std::string& body, XdrIssue* issue)
    {
        zrl::xml::Document data;
        zrl::xml::Error error;
        if (!data.LoadBuffer("<?xml version=\"1.0\"?>\n" + body, &error)) {
            issue->reason = "not well-formed: " + error.reason;
            return false;
        }
        return m_schema.Validate(data, issue);
    }

    // The document it was loaded from is gone when SetUp returns, so the schema must not depend on
    // that document while the tests run.
    XdrSchema m_schema;
};

// B_Conv names C_105 before the C element appears, so a reference can be judged only once the ids
// of the whole document are known. An empty B_Value is accepted for an i4, and T2 leaves out
// B_Conv, which is not required.
const char kValid[] =
    "<Configuration><info company=\"ZRL\" product=\"Tarnwick\" version=\"1.0\" date=\"2004-03-05T14:07:09\"/>"
    "<A A_Name=\"Dev1\" A_On=\"0\">Dev1<B B_Name=\"T1\" B_Value=\"\" B_Conv=\"C_105\">T1</B>"
    "<B B_Name=\"T2\" B_Value=\"-7\">T2</B></A>"
    "<C C_ID=\"C_105\" C_Name=\"Scale\" C_When=\"2004-03-05T14:07:09\" C_Ratio=\"1.5e3\" C_Raw=\"0A1B\">Scale</C>"
    "</Configuration>";

TEST_F(XdrValidationTest, AcceptsWhatTheExportWrites)
{
    XdrIssue issue;
    EXPECT_TRUE(Check(kValid, &issue)) << issue.Describe();
    EXPECT_EQ(m_schema.AttributeDataType("C", "C_ID"), "id");
    EXPECT_EQ(m_schema.AttributeDataType("B", "B_Conv"), "idref");
    // An attribute that the element does not declare has an empty type.
    EXPECT_EQ(m_schema.AttributeDataType("B", "Other"), "");
}

TEST_F(XdrValidationTest, RejectsEachRuleBroken)
{
    struct Case
    {
        // Names the case in the trace, but two cases are also picked out by this text in the loop,
        // so renaming them there too is necessary.
        const char* rule;
        std::string from;
        std::string to;
        const char* reason;
    };
    // Each edit breaks one rule. 2147483648 is one more than an i4 can hold. The second C_105 sits
    // inside A, yet the repeated id is what is reported, so ids are unique over the whole document
    // and not per parent. The last case replaces its text with itself, because the loop does the
    // real edit.
    const Case cases[] = {
        {"undeclared root", "Configuration", "Config", "not declared"},
        {"text in eltOnly", "<A A_Name=\"Dev1\"", "stray<A A_Name=\"Dev1\"", "no text"},
        {"root table twice", "<C ", "<A A_Name=\"x\">x</A><C ", "Too many"},
        {"element in textOnly", ">T2</B>", ">T2<A A_Name=\"x\">x</A></B>", "no element"},
        {"not an integer", "B_Value=\"-7\"", "B_Value=\"seven\"", "i4"},
        {"integer out of range", "B_Value=\"-7\"", "B_Value=\"2147483648\"", "i4"},
        {"boolean spelled out", "A_On=\"0\"", "A_On=\"false\"", "boolean"},
        {"bad date", "C_When=\"2004-03-05T14:07:09\"", "C_When=\"5/3/2004\"", "date"},
        {"bad real", "C_Ratio=\"1.5e3\"", "C_Ratio=\"1,5\"", "number"},
        {"dangling idref", "B_Conv=\"C_105\"", "B_Conv=\"C_999\"", "names no id"},
        {"empty idref", "B_Conv=\"C_105\"", "B_Conv=\"\"", "reference"},
        {"duplicate id", "</A>", "<C C_ID=\"C_105\" C_Name=\"x\">x</C></A>", "twice"},
        {"table out of order", "<info", "<info", "out of order"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        std::string body = kValid;
        // Only the first match is edited. The assertion stops a case whose text is no longer in
        // kValid, which would otherwise test an unchanged document.
        const auto at = body.find(c.from);
        ASSERT_NE(at, std::string::npos);
        body.replace(at, c.from.size(), c.to);
        // The first replacement changed the start tag. The end tag has to follow, or the body
        // would fail as badly formed XML before any rule is checked.
        if (std::string(c.rule) == "undeclared root")
            body.replace(body.rfind(c.from), c.from.size(), c.to);
        if (std::string(c.rule) == "table out of order") {
            // Move the C element in front of the first A.
            const auto cAt = body.find("<C ");
            // The 4 is the length of "</C>". The closing bracket keeps the search from matching
            // "</Configuration>", as the space in "<C " does for the start tag.
            const auto cEnd = body.find("</C>") + 4;
            const std::string cText = body.substr(cAt, cEnd - cAt);
            body.erase(cAt, cEnd - cAt);
            body.insert(body.find("<A "), cText);
        }
        XdrIssue issue;
        EXPECT_FALSE(Check(body, &issue));
        EXPECT_NE(issue.reason.find(c.reason), std::string::npos) << issue.Describe();
        EXPECT_FALSE(issue.node.empty());
        EXPECT_GT(issue.line, 0);
    }
}

TEST_F(XdrValidationTest, ClosedModelsAdmitOnlyWhatTheyDeclare)
{
    // The exported schema marks no type as closed, so this one is written by hand and the
    // fixture's schema is not used.
    zrl::xml::Document schema;
    ASSERT_TRUE(schema.LoadBuffer(
        "<Schema xmlns=\"urn:schemas-microsoft-com:xml-data\" xmlns:dt=\"urn:schemas-microsoft-com:datatypes\">"
        "<AttributeType name=\"n\" dt:type=\"ui1\" required=\"yes\"/>"
        "<ElementType name=\"leaf\" content=\"empty\" model=\"closed\"><attribute type=\"n\"/></ElementType>"
        "<ElementType name=\"top\" content=\"eltOnly\" model=\"closed\">"
        "<element type=\"leaf\" minOccurs=\"1\" maxOccurs=\"*\"/></ElementType></Schema>"));
    XdrSchema closed;
    XdrIssue issue;
    ASSERT_TRUE(closed.Load(schema, &issue)) << issue.Describe();
    struct Case
    {
        const char* text;
        bool valid;
    };
    // A ui1 ends at 255, so 255 passes and 256 fails. minOccurs of 1 refuses the empty top, while
    // "*" lets leaf repeat without limit.
    const Case cases[] = {
        {"<top><leaf n=\"1\"/><leaf n=\"255\"/></top>", true},
        {"<top/>", false},
        {"<top><leaf/></top>", false},
        {"<top><leaf n=\"256\"/></top>", false},
        {"<top><leaf n=\"1\" x=\"2\"/></top>", false},
        {"<top><leaf n=\"1\"/><other/></top>", false},
        {"<top><leaf n=\"1\">text</leaf></top>", false},
    };
    for (const auto& c : cases) {
        zrl::xml::Document data;
        ASSERT_TRUE(data.LoadBuffer(c.text));
        EXPECT_EQ(closed.Validate(data, &issue), c.valid) << c.text << ": " << issue.Describe();
    }
}

TEST_F(XdrValidationTest, HostileDocumentsAreRefusedWhileLoading)
{
    XdrIssue issue;
    // Entity expansion beyond the library's bounds, an external entity, and nesting past its depth
    // limit never reach validation.
    std::string lol = "<!DOCTYPE Configuration [<!ENTITY x0 \"ha\">";
    // Each entity holds the one before it twice, so x29 stands for 2 to the 29th copies of "ha", a
    // gigabyte of text from a few lines.
    for (int i = 1; i < 30; ++i)
        lol +=
            "<!ENTITY x" + std::to_string(i) + " \"&x" + std::to_string(i - 1) + ";&x" + std::to_string(i - 1) + ";\">";
    lol += "]><Configuration><info company=\"&x29;\"/></Configuration>";
    EXPECT_FALSE(Check(lol, &issue));
    EXPECT_FALSE(Check("<!DOCTYPE Configuration [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
                       "<Configuration><info company=\"&e;\"/></Configuration>",
                       &issue));
    std::string deep = "<Configuration>";
    for (int i = 0; i < 5000; ++i)
        deep += "<A A_Name=\"x\">";
    EXPECT_FALSE(Check(deep, &issue));
    EXPECT_FALSE(Check("<Configuration><A>", &issue));
}

} // namespace
