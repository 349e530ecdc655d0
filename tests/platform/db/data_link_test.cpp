/*
 * Checks that data-link text is parsed into a provider, a data source and a mode, and that opening
 * such a file leads to the database it names. The parsing tests hand byte strings straight to
 * ParseDataLink and ParseMode. The opening tests write .udl files next to a test database or into
 * a scratch directory and go through CDataSource::OpenFromFileName. Failed opens are judged by the
 * returned code and by the error text, which has to name the file.
 */
#include "platform/db/data_link.h"

#include "platform/db/oledb.h"
#include "platform/db/provider.h"
#include "platform/db/provider_names.h"
#include "tests/support/database_builder.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

namespace {

// Writes each UTF-16 unit low byte first after the FF FE mark, so 'é' (U+00E9) becomes E9 00.
std::string Utf16LeWithBom(std::u16string_view text)
{
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

// Binary mode writes the bytes as given. An existing file is replaced, so a test can rewrite the
// same .udl, and the stream is closed on return, before the file is opened as a data link.
void WriteFile(const std::filesystem::path& file, const std::string& bytes)
{
    std::ofstream out(file, std::ios::binary);
    out << bytes;
}

TEST(DataLinkTest, ParsesBothEncodingsCommentsAndQuotes)
{
    struct Case
    {
        std::string bytes;
        std::string provider;
        std::string dataSource;
        std::string mode;
    };
    // The cases differ in encoding, line ends and spacing, and the last one has no final newline.
    // A quoted value keeps its ';', as in "/tmp/a;b.mdb", and a doubled quote inside quotes stands
    // for one, so 'it''s.mdb' gives it's.mdb. The UTF-16 path comes back as a narrow string with
    // its accent intact.
    const Case cases[] = {
        {Utf16LeWithBom(u"[oledb]\r\n; Everything after this line is an OLE DB initstring\r\n"
                        u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=C:\\cfg\\café.mdb;Mode=Share Deny None\r\n"),
         "Microsoft.Jet.OLEDB.4.0", "C:\\cfg\\café.mdb", "Share Deny None"},
        {"\xEF\xBB\xBF[oledb]\n; comment\nProvider=ZRL.SQLite.1;Data Source=/var/lib/zrl/config.mdb;Mode=Read\n",
         "ZRL.SQLite.1", "/var/lib/zrl/config.mdb", "Read"},
        {"\n  [OLEDB]  \n;x\n\n provider = ZRL.SQLite.1 ; data source=\"/tmp/a;b.mdb\";Persist Security Info=False\n",
         "ZRL.SQLite.1", "/tmp/a;b.mdb", ""},
        {"[oledb]\nProvider=ZRL.SQLite.1;Data Source='it''s.mdb'", "ZRL.SQLite.1", "it's.mdb", ""},
    };
    for (const Case& c : cases) {
        CDataLink link;
        std::string error;
        ASSERT_EQ(zrl::db::ParseDataLink(c.bytes, link, error), S_OK) << error;
        EXPECT_EQ(link.Provider(), c.provider);
        EXPECT_EQ(link.DataSource(), c.dataSource);
        // The key is asked for in lower case although the text writes "Mode", so the lookup
        // ignores case. The last two cases have no mode at all and read as "".
        EXPECT_EQ(link.Find("mode").value_or(""), c.mode);
    }
}

TEST(DataLinkTest, RefusesWhatIsNotADataLink)
{
    const std::string bad[] = {
        "Provider=ZRL.SQLite.1;Data Source=x.mdb",        // no [oledb] line
        "[oledb]\nProvider=ZRL.SQLite.1;Data Source=\"x", // unclosed quote
        "[oledb]\nProvider",                              // no '='
        "\xFE\xFF\x00[",                                  // big-endian UTF-16
        "",
    };
    for (const std::string& bytes : bad) {
        // A new link and error for each input, so a message left from the input before cannot
        // satisfy the check below.
        CDataLink link;
        std::string error;
        EXPECT_EQ(zrl::db::ParseDataLink(bytes, link, error), E_INVALIDARG) << bytes;
        EXPECT_FALSE(error.empty());
    }
}

TEST(DataLinkTest, ReadsModes)
{
    // Names are joined with '|', surrounding spaces and case do not matter, and a decimal number
    // is taken as the mode bits themselves: "16" is 0x10, DB_MODE_SHARE_DENY_NONE.
    const std::pair<const char*, LONG> cases[] = {
        {"Read", DB_MODE_READ},
        {"ReadWrite|Share Deny None", DB_MODE_READWRITE | DB_MODE_SHARE_DENY_NONE},
        {" share deny write ", DB_MODE_SHARE_DENY_WRITE},
        {"16", DB_MODE_SHARE_DENY_NONE},
    };
    for (const auto& [text, expected] : cases) {
        // -1 is none of the expected values, so a call that succeeds without storing a mode is
        // noticed.
        LONG mode = -1;
        EXPECT_TRUE(zrl::db::ParseMode(text, mode)) << text;
        EXPECT_EQ(mode, expected) << text;
    }
    LONG mode = 0;
    // One unknown word refuses the whole text, although "Read" before it is valid.
    EXPECT_FALSE(zrl::db::ParseMode("Read|Everything", mode));
    EXPECT_FALSE(zrl::db::ParseMode("", mode));
}

TEST(DataLinkTest, OpensTheDataSourceItNames)
{
    zrl::test::ConfigurationDatabase db;
    const std::filesystem::path udl = db.Dir() / "config.udl";
    // A relative Data Source lies beside the data-link file; the Jet provider name maps to SQLite.
    WriteFile(udl, Utf16LeWithBom(u"[oledb]\r\n; Everything after this line is an OLE DB initstring\r\n"
                                  u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=config.mdb;Mode=Read\r\n"));
    CDataSource ds;
    ASSERT_EQ(ds.OpenFromFileName(udl), S_OK) << ds.GetErrorInfo().Text();
    EXPECT_TRUE(ds.IsReadOnly());
    EXPECT_EQ(ds.GetDataSourcePath(), db.Path());
    EXPECT_EQ(ds.GetDataLinkFile(), udl);
    EXPECT_EQ(ds.GetProviderFileName(), zrl::db::kJetProviderFileName);

    CSession session;
    ASSERT_EQ(session.Open(ds), S_OK);
    CCommand cmd;
    ASSERT_EQ(cmd.Open(session, "SELECT DatabaseID FROM DBVersions"), S_OK);
    ASSERT_EQ(cmd.MoveNext(), S_OK);
    EXPECT_EQ(cmd.GetValue(1), CDBValue::Text("ZAVARA"));

    // The same data source is opened again while the session and command of the first opening
    // still exist. Without a Mode the database is writable, so the read-only state and the
    // provider file name of the first opening must both be replaced.
    WriteFile(udl, "[oledb]\nProvider=ZRL.SQLite.1;Data Source=" + db.Path().string() + "\n");
    ASSERT_EQ(ds.OpenFromFileName(udl), S_OK) << ds.GetErrorInfo().Text();
    EXPECT_FALSE(ds.IsReadOnly());
    EXPECT_EQ(ds.GetProviderFileName(), zrl::db::kProviderFileName);
}

TEST(DataLinkTest, UnknownProviderNamesTheFileAndNotThePassword)
{
    zrl::test::DatabaseScratchDir dir;
    const std::filesystem::path udl = dir / "other.udl";
    WriteFile(udl, "[oledb]\nProvider=SQLOLEDB.1;Password=s3cret;User ID=sa;Data Source=server\n");
    CDataSource ds;
    EXPECT_EQ(ds.OpenFromFileName(udl), REGDB_E_CLASSNOTREG);
    const std::string text = ds.GetErrorInfo().Text();
    EXPECT_NE(text.find(udl.string()), std::string::npos) << text;
    EXPECT_NE(text.find("SQLOLEDB.1"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    // The text is also available outside the data source, through GetDBErrorInfo.
    EXPECT_EQ(GetDBErrorInfo().Text(), text);

    // Win32 error 2 is ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(ds.OpenFromFileName(dir / "missing.udl"), HRESULT_FROM_WIN32(2));
    EXPECT_NE(ds.GetErrorInfo().Text().find("missing.udl"), std::string::npos);

    // A link without a provider gets another code than a link with an unknown one.
    WriteFile(udl, "[oledb]\nData Source=x.mdb\n");
    EXPECT_EQ(ds.OpenFromFileName(udl), CO_E_CLASSSTRING);
    EXPECT_NE(ds.GetErrorInfo().Text().find(udl.string()), std::string::npos);
}

// A FIFO or a device would block or never end the read; a huge file is refused unread. Each gets
// a clear error naming the file.
TEST(DataLinkTest, OnlySmallRegularFilesAreRead)
{
    zrl::test::ConfigurationDatabase db;
    const std::filesystem::path fifo = db.Dir() / "fifo.udl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::filesystem::path device = db.Dir() / "zero.udl";
    std::filesystem::create_symlink("/dev/zero", device);
    const std::filesystem::path big = db.Dir() / "big.udl";
    // The text is a valid link, and the padding alone already fills the limit, so only the size
    // can be the reason for the refusal.
    WriteFile(big, "[oledb]\nProvider=ZRL.SQLite.1;Data Source=" + db.Path().string() + "\n" +
                       std::string(zrl::db::kMaxDataLinkFileSize, ';'));
    const std::filesystem::path fits = db.Dir() / "fits.udl";
    std::string text = "[oledb]\nProvider=ZRL.SQLite.1;Data Source=" + db.Path().string() + "\n";
    // Brings the file to exactly the limit: 100 bytes of text would get 65435 semicolons and one
    // newline, 65536 in all. The limit is therefore inclusive, and empty parts between semicolons
    // are accepted.
    text += std::string(zrl::db::kMaxDataLinkFileSize - text.size() - 1, ';') + "\n";
    WriteFile(fits, text);
    // A data link whose database is a FIFO.
    const std::filesystem::path fifoDb = db.Dir() / "fifo.mdb";
    ASSERT_EQ(::mkfifo(fifoDb.c_str(), 0600), 0);
    const std::filesystem::path toFifo = db.Dir() / "tofifo.udl";
    WriteFile(toFifo, "[oledb]\nProvider=ZRL.SQLite.1;Data Source=fifo.mdb\n");

    const struct
    {
        std::filesystem::path file;
        std::string says;
    } refused[] = {
        {fifo, "not a regular file"},
        {device, "not a regular file"},
        {big, "larger than 65536 bytes"},
        {toFifo, "not a regular file"},
    };
    for (const auto& c : refused) {
        CDataSource ds;
        EXPECT_TRUE(FAILED(ds.OpenFromFileName(c.file))) << c.file;
        const std::string errorText = ds.GetErrorInfo().Text();
        EXPECT_NE(errorText.find(c.says), std::string::npos) << errorText;
        // For tofifo.udl the refusal concerns the database, yet the text must still name the link
        // file that led there.
        EXPECT_NE(errorText.find(c.file.filename().string()), std::string::npos) << errorText;
    }
    CDataSource ds;
    EXPECT_EQ(ds.OpenFromFileName(fits), S_OK) << ds.GetErrorInfo().Text();
}

} // namespace
