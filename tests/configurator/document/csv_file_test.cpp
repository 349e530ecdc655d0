// The CSV record format: field splitting and quoting, the header map, value conversion in the
// C locale, and bad input, checked against Python's csv module as an independent reader.
#include "configurator/document/CsvFile.h"

#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "tests/support/database_builder.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

// Runs the command through the shell and returns what it printed on standard output. A pipe that
// cannot be opened and a command that prints nothing both give an empty string, and the exit
// status is not looked at. Lines longer than the buffer come in pieces of up to 511 characters and
// are joined again.
std::string RunCommand(const std::string& command)
{
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe)
        return {};
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr)
        out += buffer;
    return out;
}

// Binary mode keeps CR LF as it stands in the file, which the line-end checks depend on. A file
// that cannot be opened reads as an empty string.
std::string ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces the whole content. The stream closes on return, so a reader opened afterwards sees the
// complete text.
void WriteAll(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The result holds a newly allocated BSTR as a bare pointer, so one holder has to free it. The
// tests hand it to a slot of a CsvRecord.
VARIANT Text(const std::u16string& s)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = zrl::AllocBstr(s);
    return v;
}

VARIANT Long(LONG n)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = n;
    return v;
}

VARIANT Real(double d)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = d;
    return v;
}

// VARIANT_TRUE is -1, not 1, so the tests compare a value read back with zero, while the file
// itself holds 1 or 0.
VARIANT Bool(bool b)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

// Builds a one-dimensional array with lower bound 0. SafeArrayPutElement copies the byte, so
// passing the address of the loop variable is fine.
VARIANT Bytes(std::initializer_list<BYTE> bytes)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    LONG i = 0;
    for (BYTE b : bytes) {
        SafeArrayPutElement(v.parray, &i, &b);
        ++i;
    }
    return v;
}

// Reads bstrVal without looking at vt, so the value must already be known to be a VT_BSTR. The
// text is copied and outlives the VARIANT.
std::u16string Str(const VARIANT& v)
{
    return std::u16string(zrl::BstrView(v.bstrVal));
}

// Columns of every type the exchange uses; Name is required.
class TestCsv : public CCsvFile
{
public:
    bool allowUnknown = false;
    // Set before Open, because the header line is already split with it.
    char delimiter = ',';

    int GetColumnCount() const override { return 6; }
    // Names, types, required flags and the slots of a CsvRecord share one index: position 2 is
    // "Ratio", a VT_R8, not required, and is found in r[2], wherever the file puts that column.
    std::vector<std::string> GetColumnNames() const override
    {
        return {"Name", "Count", "Ratio", "Enabled", "Data", "Tags"};
    }
    std::vector<VARTYPE> GetColumnTypes() const override
    {
        return {VT_BSTR,
                VT_I4,
                VT_R8,
                VT_BOOL,
                static_cast<VARTYPE>(VT_ARRAY | VT_UI1),
                static_cast<VARTYPE>(VT_ARRAY | VT_BSTR)};
    }
    std::vector<int> GetRequiredColumns() const override { return {1, 0, 0, 0, 0, 0}; }
    bool AllowUnknownColumns() const override { return allowUnknown; }
    char GetDelimiter() const override { return delimiter; }
};

class CsvFileTest : public ::testing::Test
{
protected:
    zrl::test::DatabaseScratchDir dir;
    std::string Path(const std::string& name) { return (dir / name).string(); }
};

TEST(CsvSplitField, SplitsQuotedAndUnquotedFields)
{
    struct Case
    {
        std::string line;
        std::vector<std::string> fields; // empty: the split fails somewhere
        bool ok;
    };
    // Blanks after a closing quote are dropped, but another character there is an error. An
    // unquoted field keeps its leading blanks and loses the trailing ones. A blank before the
    // opening quote makes the field unquoted, so the quote then counts as a lone one and fails.
    const Case cases[] = {
        {"a,\"b,c\",d", {"a", "b,c", "d"}, true},
        {"\"a\"\"b\",\"\"", {"a\"b", ""}, true},
        {"a\"\"b", {"a\"b"}, true},
        {"a\"b", {}, false},
        {"\"a\"  ,b", {"a", "b"}, true},
        {"\"a\" x,b", {}, false},
        {" \"a\",b", {}, false},
        {" \ta  ,b", {" \ta", "b"}, true},
        {"\" a \",b", {" a ", "b"}, true},
        {"\"line1\nline2\"", {"line1\nline2"}, true},
        {"\"open", {}, false},
    };
    for (const auto& c : cases) {
        // SplitField takes the field and its delimiter off the front of the string, so it works on
        // a copy and the original stays for the failure message. For a,"b,c",d the rest shrinks to
        // "b,c",d, then to d, then to nothing, which ends the loop.
        std::string line = c.line;
        std::string field;
        std::vector<std::string> got;
        bool ok = true;
        while (!line.empty()) {
            if (!CCsvFile::SplitField(field, line, ',', '"')) {
                ok = false;
                break;
            }
            got.push_back(field);
        }
        EXPECT_EQ(ok, c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(got, c.fields) << c.line;
        }
    }
}

TEST_F(CsvFileTest, RoundTripInAnyLocaleAndPythonReadsIt)
{
    // A user locale with ',' as the decimal point must not reach the file.
    const char* old = std::setlocale(LC_ALL, nullptr);
    // Copied into a string because the next setlocale call may overwrite the buffer the pointer
    // refers to.
    const std::string saved = old ? old : "C";
    std::setlocale(LC_ALL, "de_DE.UTF-8");

    const std::string file = Path("out.csv");
    {
        TestCsv csv;
        csv.Open(file, CsvOpen::ReadWrite);
        CsvRecord r(6);
        r[0] = Text(u"Caf\u00e9, \"one\"\nnext");
        r[1] = Long(-42);
        r[2] = Real(1.5);
        r[3] = Bool(true);
        r[4] = Bytes({1, 2, 3});
        // The return value counts the fields of the line, empty ones included: r[5] was not set
        // and still makes the sixth field, seen in the file as the bare comma at the end.
        EXPECT_EQ(csv.WriteRecord(r), 6);
        CsvRecord s(6);
        s[0] = Text(u"plain");
        s[1] = Long(7);
        s[2] = Real(-0.25);
        s[3] = Bool(false);
        EXPECT_EQ(csv.WriteRecord(s), 6);
        csv.Close();
    }
    // Put back before the first check on the file, so a failed ASSERT cannot leave the German
    // locale to later tests.
    std::setlocale(LC_ALL, saved.c_str());

    // Lines end with CR LF, as Windows programs and devices read them; a line break inside a
    // quoted text stays as it was.
    EXPECT_EQ(ReadAll(file), "\"Name\",\"Count\",\"Ratio\",\"Enabled\",\"Data\",\"Tags\"\r\n"
                             "\"Caf\xC3\xA9, \"\"one\"\"\nnext\",-42,1.5,1,1;2;3,\r\n"
                             "\"plain\",7,-0.25,0,,\r\n");

    TestCsv csv;
    csv.Open(file, CsvOpen::Read);
    // Counting does not use up records: the ReadRecord that follows still returns the first one.
    EXPECT_EQ(csv.CountRecords(), 2);
    CsvRecord r;
    ASSERT_EQ(csv.ReadRecord(r), 6);
    EXPECT_EQ(Str(r[0]), u"Caf\u00e9, \"one\"\nnext");
    EXPECT_EQ(r[1].vt, VT_I4);
    EXPECT_EQ(r[1].lVal, -42);
    EXPECT_EQ(r[2].dblVal, 1.5);
    EXPECT_EQ(r[3].vt, VT_BOOL);
    EXPECT_NE(r[3].boolVal, 0);
    ASSERT_EQ(r[4].vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(zrl::SafeArrayElementCount(r[4].parray), 3u);
    EXPECT_EQ(r[5].vt, VT_EMPTY);
    EXPECT_EQ(csv.RecordLine(), 2);
    ASSERT_EQ(csv.ReadRecord(r), 6);
    EXPECT_EQ(r[3].boolVal, 0);
    EXPECT_EQ(csv.RecordLine(), 4);
    EXPECT_EQ(csv.ReadRecord(r), 0);
    EXPECT_TRUE(csv.AtEnd());

    if (RunCommand("command -v python3").empty())
        GTEST_SKIP() << "python3 is not installed";
    // The script is passed inside double quotes of the shell, so its own strings use single
    // quotes. newline='' stops Python from translating line ends before its csv module sees them.
    const std::string script = "import csv, sys\n"
                               "rows = list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8')))\n"
                               "print(repr(rows))\n";
    // repr shows the line break inside the text as backslash and n, hence the doubled backslash
    // here. 2>&1 brings a Python error into the comparison, where the failure message shows it.
    EXPECT_EQ(RunCommand("python3 -c \"" + script + "\" '" + file + "' 2>&1"),
              "[['Name', 'Count', 'Ratio', 'Enabled', 'Data', 'Tags'], "
              "['Caf\xC3\xA9, \"one\"\\nnext', '-42', '1.5', '1', '1;2;3', ''], "
              "['plain', '7', '-0.25', '0', '', '']]\n");
}

TEST_F(CsvFileTest, AnEmptyLeadingValueKeepsTheOtherFieldsInPlace)
{
    const std::string file = Path("lead.csv");
    WriteAll(file, "\"Count\",\"Name\"\n");
    TestCsv csv;
    csv.Open(file, CsvOpen::ReadWrite);
    CsvRecord r(6);
    r[0] = Text(u"x");
    // The header already in the file decides order and number of fields: two are written although
    // the record has six slots. The unset Count still needs its comma, or "x" would slide into the
    // Count column.
    EXPECT_EQ(csv.WriteRecord(r), 2);
    csv.Close();
    EXPECT_EQ(ReadAll(file), "\"Count\",\"Name\"\n,\"x\"\r\n");
}

TEST_F(CsvFileTest, HeaderMapsColumnsByNameInAnyOrderAndCase)
{
    const std::string file = Path("h.csv");
    // With ';' as delimiter the unquoted 'a';'b' splits in two, giving four fields under three
    // header columns.
    WriteAll(file, "tags;\"RATIO\";name\n'a';'b';2.5;Tag\n;;x\n");
    TestCsv csv;
    csv.delimiter = ';';
    csv.Open(file, CsvOpen::Read);
    CsvRecord semi;
    EXPECT_THROW(csv.ReadRecord(semi), CCsvFileException) << "array elements look like extra fields";

    WriteAll(file, "tags,\"RATIO\",name\n\"'a';'b';\",2.5,Tag\nb',,x\n");
    TestCsv csv2;
    csv2.Open(file, CsvOpen::Read);
    // The map holds, for each file column, the 1-based position in GetColumnNames: tags is 6,
    // RATIO is 3 and name is 1. ReadRecord therefore puts the first field into r[5] and the last
    // into r[0].
    EXPECT_EQ(csv2.ColumnMap(), (std::vector<unsigned>{6, 3, 1}));
    CsvRecord r;
    ASSERT_EQ(csv2.ReadRecord(r), 3);
    EXPECT_EQ(Str(r[0]), u"Tag");
    EXPECT_EQ(r[2].dblVal, 2.5);
    ASSERT_EQ(r[5].vt, VT_ARRAY | VT_BSTR);
    ASSERT_EQ(zrl::SafeArrayElementCount(r[5].parray), 2u);
    // A spreadsheet program's missing leading apostrophe is put back; a number column left empty
    // in a shorter record cannot be read.
    EXPECT_THROW(csv2.ReadRecord(r), CCsvFileException);
}

TEST_F(CsvFileTest, BadInputNamesTheFileAndTheLine)
{
    struct Case
    {
        const char* what;
        std::string text;
        CsvError code;
        long line;
        bool consumed; // the reader is past the whole bad record and can go on with the next
    };
    const Case cases[] = {
        {"unknown column", "\"Name\",\"Bogus\"\n", CsvError::BadStructure, 1, false},
        {"required column missing", "\"Count\"\n1\n", CsvError::BadStructure, 1, false},
        {"no header", "", CsvError::NoHeader, 0, false},
        {"byte-order mark", "\xEF\xBB\xBF\"Name\"\n", CsvError::BadStructure, 1, false},
        {"UTF-16 file", std::string("\xFF\xFE\"\0N\0a\0m\0e\0\"\0\n\0", 16), CsvError::BadStructure, 1, false},
        {"too many fields", "\"Name\",\"Count\"\n\"a\",1\n\"b\",2,3\n", CsvError::BadStructure, 3, true},
        {"not a number", "\"Name\",\"Count\"\n\"a\",1\n\n\"b\",twelve\n", CsvError::BadValue, 4, true},
        {"open quote at the end", "\"Name\",\"Count\"\n\"a\",1\n\"b,2\n", CsvError::BadStructure, 3, true},
        {"lone quote", "\"Name\",\"Count\"\nx\"y,1\n", CsvError::BadStructure, 2, true},
        {"not UTF-8", "\"Name\",\"Count\"\n\"caf\xE9\",1\n", CsvError::BadValue, 2, true},
        {"huge line", "\"Name\"\n\"" + std::string(CCsvFile::kMaxRecordBytes + 10, 'x') + "\"\n",
         CsvError::BadStructure, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = Path("bad.csv");
        WriteAll(file, c.text);
        TestCsv csv;
        try {
            csv.Open(file, CsvOpen::Read);
            CsvRecord r;
            // A blank line also returns 0, so the end is reached only when AtEnd holds as well.
            // Leaving the loop normally means that no error was raised.
            while (csv.ReadRecord(r) != 0 || !csv.AtEnd()) {
            }
            ADD_FAILURE() << "no error";
        } catch (const CCsvFileException& e) {
            EXPECT_EQ(e.Code(), c.code);
            EXPECT_EQ(e.FileName(), file);
            EXPECT_EQ(e.Line(), c.line);
            EXPECT_NE(e.GetErrorMessage().find(file), std::string::npos) << e.GetErrorMessage();
            EXPECT_EQ(csv.RecordConsumed(), c.consumed);
        }
    }
}

TEST_F(CsvFileTest, AQuotedEmptyFieldIsAnEmptyTextAndALeftOutOneNoValue)
{
    // Turns on the reading in which an unquoted empty field is VT_EMPTY, whatever the column type.
    class Exchange : public TestCsv
    {
    public:
        bool EmptyFieldIsMissing() const override { return true; }
    };
    const std::string file = Path("empty.csv");
    WriteAll(file, "\"Name\",\"Count\",\"Tags\"\r\n\"\",,\r\n\"x\"\r\n,,\"'a'\"\r\n");
    Exchange csv;
    csv.Open(file, CsvOpen::Read);
    CsvRecord r;
    ASSERT_EQ(csv.ReadRecord(r), 3);
    ASSERT_EQ(r[0].vt, VT_BSTR);
    EXPECT_EQ(Str(r[0]), u"");
    EXPECT_EQ(r[1].vt, VT_EMPTY) << "an empty number field is no value, not a conversion error";
    EXPECT_EQ(r[5].vt, VT_EMPTY);
    // Fields missing at the end of a record have no value either.
    ASSERT_EQ(csv.ReadRecord(r), 3);
    // The line has one field, yet the read returned 3, the number of header columns.
    EXPECT_EQ(Str(r[0]), u"x");
    EXPECT_EQ(r[1].vt, VT_EMPTY);
    ASSERT_EQ(csv.ReadRecord(r), 3);
    // The same record is reused, so this also shows that "x" from the previous read does not stay
    // behind.
    EXPECT_EQ(r[0].vt, VT_EMPTY);
    EXPECT_EQ(r[5].vt, VT_ARRAY | VT_BSTR);
    // A quoted empty number is still not a number.
    WriteAll(file, "\"Name\",\"Count\"\r\n\"a\",\"\"\r\n");
    Exchange again;
    again.Open(file, CsvOpen::Read);
    EXPECT_THROW(again.ReadRecord(r), CCsvFileException);
}

TEST_F(CsvFileTest, CountingSkipsAnUnfinishedLastRecordAndReadingMovesPastBlankLines)
{
    const std::string file = Path("c.csv");
    WriteAll(file, "\"Name\"\n\"a\"\n\n\"b\nc\"\r\n\"open\n");
    TestCsv csv;
    csv.Open(file, CsvOpen::Read);
    // The three are "a", the blank line and the text running over two lines. ReadRecord returns 0
    // for that blank line without being at the end.
    EXPECT_EQ(csv.CountRecords(), 3);
    CsvRecord r;
    EXPECT_EQ(csv.ReadRecord(r), 1);
    EXPECT_EQ(csv.ReadRecord(r), 0);
    EXPECT_FALSE(csv.AtEnd());
    EXPECT_EQ(csv.ReadRecord(r), 1);
    EXPECT_EQ(Str(r[0]), u"b\nc");
    EXPECT_THROW(csv.ReadRecord(r), CCsvFileException);
}

TEST_F(CsvFileTest, ValuesThatCannotBeWritten)
{
    const std::string file = Path("w.csv");
    TestCsv csv;
    csv.Open(file, CsvOpen::ReadWrite);
    CsvRecord r(6);
    r[0] = Text(u"n");
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
    r[4].vt = VT_ARRAY | VT_UI1;
    r[4].parray = SafeArrayCreate(VT_UI1, 2, bounds);
    try {
        csv.WriteRecord(r);
        ADD_FAILURE() << "a two-dimensional array was written";
    } catch (const CCsvFileException& e) {
        EXPECT_EQ(e.Code(), CsvError::BadValue);
    }
    // Frees the array and resets the slot. Setting vt alone would lose the pointer and leak it.
    VariantClear(&r[4]);
    r[4].vt = VT_NULL;
    EXPECT_THROW(csv.WriteRecord(r), CCsvFileException);
    csv.Close();
    // The valid first field "n" is missing too, so a record that fails on a later field leaves no
    // partial line behind.
    EXPECT_EQ(ReadAll(file), "\"Name\",\"Count\",\"Ratio\",\"Enabled\",\"Data\",\"Tags\"\r\n");
}

} // namespace
