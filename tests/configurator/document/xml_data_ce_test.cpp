// The rows of an XML export and of the CE export, in the layouts the readers expect.
#include "configurator/document/CeExport.h"
#include "configurator/document/XmlData.h"

#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/db/text.h"
#include "tests/support/database_builder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace cfgdoc;

VARIANT V(LONG n)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = n;
    return v;
}

// The variant owns the newly allocated string, so a caller has to release it with VariantClear;
// VariantInit only marks a variant empty and frees nothing.
VARIANT S(const std::u16string& s)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = zrl::AllocBstr(s);
    return v;
}

// VARIANT_TRUE is -1, not 1, so the 1 expected in both exports shows that the writers convert the
// flag rather than print the stored number.
VARIANT B(bool b)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

XmlColumn Col(std::string name, VARTYPE vt, int role, std::string ref = {})
{
    XmlColumn c;
    c.name = std::move(name);
    c.type = vt;
    c.role = role;
    c.referencedTable = std::move(ref);
    return c;
}

TEST(XmlDataTest, RowsCarryTheirAttributesNameAndOnlyExistingReferences)
{
    // This table has true as its third value and its row carries an ID attribute; DataItems1 has
    // false and its IDs 7, 8 and 9 appear nowhere. The parent and sequence values, 3 and 9, are
    // not written for either table.
    const XmlTable conversions{
        "Conversions",
        kKindItem,
        true,
        {Col("ID", VT_I4, kRoleId), Col("ParentID", VT_I4, kRoleParent), Col("Name", VT_BSTR, kRolePlain)},
        {}};
    const XmlTable items{"DataItems1",
                         kKindItem,
                         false,
                         {Col("ID", VT_I4, kRoleId), Col("Name", VT_BSTR, kRolePlain),
                          Col("Enabled", VT_BOOL, kRolePlain), Col("Comment", VT_BSTR, kRolePlain),
                          Col("ConversionID", VT_I4, kRoleReference, "Conversions"),
                          Col("Sequence", VT_I4, kRoleSequence)},
                         {}};
    XmlDataWriter writer;
    // Only Conversions 105 counts as existing. The three item rows cover the outcomes: 105 is
    // written as Conversions_105, 0 means no reference and is dropped silently, and 17 is dropped
    // but reported as a problem.
    writer.referenceExists = [](const std::string& table, LONG id) { return table == "Conversions" && id == 105; };
    ASSERT_EQ(writer.Begin(XmlVersionInfo{"ZRL", "Tarnwick", "1.0", "2004-03-05T14:07:09"}), S_OK);

    VARIANT conv[] = {V(105), V(3), S(u"Scale")};
    ASSERT_EQ(writer.AddRow(writer.Root(), conversions, conv, "Scale"), S_OK);
    // A text without a value has no attribute, an empty text an empty one.
    VARIANT good[] = {V(7), S(u"T<1>"), B(true), VARIANT{}, V(105), V(9)};
    VARIANT none[] = {V(8), S(u"T2"), B(false), S(u"a \"q\""), V(0), V(9)};
    VARIANT gone[] = {V(9), S(u"T3"), B(false), S(u""), V(17), V(9)};
    // The element text comes from column 1, the name, converted from the UTF-16 of the BSTR to the
    // UTF-8 that the writer takes.
    for (auto* row : {good, none, gone})
        ASSERT_EQ(writer.AddRow(writer.Root(), items, row, zrl::db::Utf16ToUtf8(zrl::BstrView(row[1].bstrVal))), S_OK);
    // The arrays decay to pointers and lose their lengths. conv has three elements and the others
    // six, so the extra condition stops the loop before it reads past the end of conv.
    for (auto* row : {conv, good, none, gone})
        for (int i = 0; i < 6 && !(row == conv && i >= 3); ++i)
            VariantClear(&row[i]);

    // Markup characters are escaped in attributes as well as in element text: T<1> becomes
    // T&lt;1&gt; in both places, and the quotes in the comment become &quot;.
    EXPECT_EQ(writer.Serialise(),
              "<?xml version=\"1.0\"?>\n"
              "<Configuration><info company=\"ZRL\" product=\"Tarnwick\" version=\"1.0\" date=\"2004-03-05T14:07:09\"/>"
              "<Conversions Conversions_ID=\"Conversions_105\" Conversions_Name=\"Scale\">Scale</Conversions>"
              "<DataItems1 DataItems1_Name=\"T&lt;1&gt;\" DataItems1_Enabled=\"1\" "
              "DataItems1_ConversionID=\"Conversions_105\">T&lt;1&gt;</DataItems1>"
              "<DataItems1 DataItems1_Name=\"T2\" DataItems1_Enabled=\"0\" DataItems1_Comment=\"a &quot;q&quot;\">T2"
              "</DataItems1>"
              "<DataItems1 DataItems1_Name=\"T3\" DataItems1_Enabled=\"0\" DataItems1_Comment=\"\">T3</DataItems1>"
              "</Configuration>\n");
    // The file holds exactly the serialised text.
    zrl::test::DatabaseScratchDir dir;
    ASSERT_TRUE(writer.Save(dir / "out.xml"));
    std::ifstream in(dir / "out.xml", std::ios::binary);
    std::ostringstream saved;
    saved << in.rdbuf();
    EXPECT_EQ(saved.str(), writer.Serialise());
    // One directory entry means that saving leaves no temporary or backup file beside out.xml.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()), 1);
    // A single problem proves that the reference 0 in the second row is not reported, only the
    // missing 17 in the third.
    ASSERT_EQ(writer.problems.size(), 1u);
    EXPECT_NE(writer.problems[0].find("Conversions_17"), std::string::npos);
}

TEST(CeExportTest, SectionLayout)
{
    zrl::test::DatabaseScratchDir dir;
    const auto path = dir / "plant.txt";
    // Binary mode keeps the C library from translating line ends, so the comparison below sees the
    // exact bytes that the export wrote.
    std::FILE* file = std::fopen(path.string().c_str(), "w+b");
    ASSERT_NE(file, nullptr);
    // The third column has an empty name, yet it keeps its place: the header shows "" and each row
    // has an empty field there.
    CExportCEDataSource devices("Devices", {"ID", "Name", "", "Simulate"}, {VT_I4, VT_BSTR, VT_BSTR, VT_BOOL});
    std::vector<std::vector<VARIANT>> rows;
    rows.push_back({V(101), S(u"Dev \"A\""), VARIANT{}, B(true)});
    rows.push_back({V(105), S(u"B"), VARIANT{}, VARIANT{}});
    // A database null and the empty variant in the column before it must both come out as nothing
    // between the commas, so the second row ends in two commas.
    rows.back()[3].vt = VT_NULL;
    std::size_t next = 0;
    int steps = 0;
    EXPECT_EQ(devices.ExportTable(
                  file,
                  [&](CsvRecord& r) {
                      // Returning false ends the table; the record is then not counted, which is
                      // why the export returns 2 after three calls.
                      if (next == rows.size())
                          return false;
                      for (std::size_t i = 0; i < 4; ++i)
                          r[i] = rows[next][i];
                      ++next;
                      return true;
                  },
                  [&](const CsvRecord&) { ++steps; }),
              2);
    // A table without rows still writes its section line and header. It goes to the same open
    // file, so it follows the devices section, and the step callback may be left out.
    CExportCEDataSource empty("DataItems1", {"ID", "Name"}, {VT_I4, VT_BSTR});
    EXPECT_EQ(empty.ExportTable(file, [](CsvRecord&) { return false; }), 0);
    // Closing flushes the buffered output; reading the file by its path before this could find it
    // incomplete.
    std::fclose(file);
    EXPECT_EQ(steps, 2);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // CE devices read lines ending with CR LF.
    EXPECT_EQ(text.str(), "#DEVICES\r\n\"ID\",\"Name\",\"\",\"Simulate\"\r\n101,\"Dev \"\"A\"\"\",,1\r\n105,\"B\",,\r\n"
                          "#DATAITEMS1\r\n\"ID\",\"Name\"\r\n");
}

} // namespace
