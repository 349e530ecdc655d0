// A configuration database that goes bad under a running server: the check and a forced reload
// answer a traced failure, the file is left as it is, and the address space already loaded keeps
// serving its items.
#include "platform/db/provider.h"
#include "tests/Runtime/address_space_support.h"

#include "platform/db/provider_names.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include <sys/stat.h>

using namespace astest;

namespace {

std::string Contents(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Overwrite(const std::filesystem::path& file, const std::string& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

struct Damage
{
    const char* name;
    void (*apply)(const std::filesystem::path&);
};

const Damage kDamages[] = {
    {"garbage", [](const std::filesystem::path& f) { Overwrite(f, std::string(4096, '\x5A')); }},
    {"empty", [](const std::filesystem::path& f) { Overwrite(f, ""); }},
    {"third",
     [](const std::filesystem::path& f) { std::filesystem::resize_file(f, std::filesystem::file_size(f) / 3); }},
    {"three quarters",
     [](const std::filesystem::path& f) { std::filesystem::resize_file(f, std::filesystem::file_size(f) * 3 / 4); }},
};

class BadDatabaseTest : public AddressSpaceTest, public ::testing::WithParamInterface<Damage>
{};

} // namespace

TEST_P(BadDatabaseTest, FailsClearlyAndKeepsTheLoadedItems)
{
    RunSqlite(db, PlantRows());
    ASSERT_EQ(LoadAndAttach(), S_OK);
    auto node = Acquire(u"Device.F1.F2.Item");
    ASSERT_TRUE(node);

    GetParam().apply(db);
    const std::string damaged = Contents(db);
    // The periodic check never asks for a reload of a file it cannot read.
    WORD code = 0xFFFF;
    const HRESULT check = store->CheckForUpdate(&code);
    EXPECT_TRUE(FAILED(check) || code == OPC_CONFIG_UNCHANGED) << std::hex << check << " " << code;

    // A full reload forced anyway fails with a serious trace and hides nothing.
    host->traces.clear();
    const HRESULT load = Load(false);
    EXPECT_TRUE(FAILED(load) || load == S_FALSE) << std::hex << load;
    EXPECT_TRUE(host->HasTrace(800, u"Failed"));
    EXPECT_TRUE(Resolves(u"Device.F1.F2.Item"));
    BOOL removed = TRUE;
    EXPECT_EQ(node->IsRemoved(&removed), S_OK);
    EXPECT_EQ(removed, FALSE);
    runtime->ReleaseItem(node.Get());
    EXPECT_EQ(Contents(db), damaged) << "the server changed the file it could not read";
}

INSTANTIATE_TEST_SUITE_P(Kinds, BadDatabaseTest, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& param) {
                             std::string name = param.param.name;
                             for (char& c : name)
                                 if (c == ' ')
                                     c = '_';
                             return name;
                         });

namespace {

class HostileDatabaseTest : public AddressSpaceTest
{};

// A view in place of a table: a full load would read its endless rows, an incremental one would
// sort them for ever. Refused as no table, with a serious trace, and nothing of the file changes.
TEST_F(HostileDatabaseTest, ViewInPlaceOfATableIsRefused)
{
    RunSqlite(db, PlantRows() +
                      "ALTER TABLE DataItems4 RENAME TO Real4;"
                      "CREATE VIEW DataItems4 AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                      "SELECT Real4.* FROM n, Real4;");
    const std::string before = Contents(db);
    host->traces.clear();
    const HRESULT load = LoadAndAttach();
    EXPECT_TRUE(FAILED(load) || load == S_FALSE) << std::hex << load;
    EXPECT_TRUE(host->HasTrace(800, u"DataItems4"));
    EXPECT_EQ(Contents(db), before);
}

// Any table read stops beyond the row cap with a traced failure; a table of exactly the cap is
// read to its end.
TEST_F(HostileDatabaseTest, RowsBeyondTheCapStopTheRead)
{
    struct Row
    {
        LONG id;
        DBSTATUS status[1];
    };
    static const COPCColumnBinding kColumns[] = {OPC_COLUMN(Row, 1, DBTYPE_I4, id, false)};
    const COPCRowLayout layout{kColumns, sizeof(Row), offsetof(Row, status)};
    CDataSource source;
    ASSERT_EQ(source.Open(zrl::db::kJetProviderName, db, DB_MODE_READ), S_OK);
    CSession session;
    ASSERT_EQ(session.Open(source), S_OK);
    struct Case
    {
        const char* context;
        std::string limit; // the rows' end, none for endless
        bool stopped;
    };
    const Case cases[] = {
        {"Endless", "", true},
        {"Exact", " WHERE i < " + std::to_string(kOPCMaxTableRows), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.context);
        Row row{};
        COPCRowReader reader(layout, &row);
        std::vector<std::u16string> traces;
        reader.SetTrace([&](DWORD level, const std::u16string& text) {
            if (level == 800)
                traces.push_back(text);
        });
        ASSERT_EQ(reader.Open(session,
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n" + c.limit +
                                  ") SELECT i FROM n",
                              nullptr, c.context),
                  S_OK);
        ULONG rows = 0;
        LONG last = 0;
        HRESULT hr = S_OK;
        while ((hr = reader.Fetch()) == S_OK) {
            ++rows;
            last = row.id;
        }
        EXPECT_EQ(rows, kOPCMaxTableRows);
        EXPECT_EQ(last, static_cast<LONG>(kOPCMaxTableRows));
        EXPECT_EQ(row.id, 0);
        if (c.stopped) {
            EXPECT_EQ(hr, DB_E_ABORTLIMITREACHED);
            ASSERT_EQ(traces.size(), 1u);
            EXPECT_NE(traces[0].find(u"\"Endless\" has more than 1000000 rows"), std::u16string::npos);
        } else {
            EXPECT_EQ(hr, DB_S_ENDOFROWSET);
            EXPECT_TRUE(traces.empty());
        }
    }
}

// A row buffer reads as if cleared before each fetch: nothing of a longer text of an earlier row
// stays behind a shorter one or a NULL.
TEST_F(HostileDatabaseTest, EachFetchLeavesNothingOfTheRowBefore)
{
    struct Row
    {
        COPCTextColumn<10> name;
        LONG number;
        DBSTATUS status[2];
    };
    static const COPCColumnBinding kColumns[] = {OPC_TEXT_COLUMN(Row, 1, name, true),
                                                 OPC_COLUMN(Row, 2, DBTYPE_I4, number, true)};
    const COPCRowLayout layout{kColumns, sizeof(Row), offsetof(Row, status)};
    CDataSource source;
    ASSERT_EQ(source.Open(zrl::db::kJetProviderName, db, DB_MODE_READ), S_OK);
    CSession session;
    ASSERT_EQ(session.Open(source), S_OK);
    Row row;
    std::memset(&row, 0x5A, sizeof row); // whatever the buffer held before the read
    COPCRowReader reader(layout, &row);
    ASSERT_EQ(reader.Open(session, "VALUES ('abcdefgh', 7), (NULL, NULL), ('abcdefghij', 2), ('ab', 3)"), S_OK);
    const std::pair<std::string, LONG> expected[] = {{"abcdefgh", 7}, {"", 0}, {"abcdefghij", 2}, {"ab", 3}};
    for (const auto& [text, number] : expected) {
        ASSERT_EQ(reader.Fetch(), S_OK);
        EXPECT_EQ(row.name.View(), text);
        EXPECT_EQ(row.number, number);
        EXPECT_TRUE(std::all_of(row.name.value + text.size(), std::end(row.name.value), [](char c) { return c == 0; }))
            << text;
    }
    EXPECT_EQ(reader.Fetch(), DB_S_ENDOFROWSET);
    EXPECT_EQ(row.name.View(), "");
}

} // namespace

namespace {

// A FIFO or a device in place of the database: refused at once, never waited on.
TEST_F(HostileDatabaseTest, FifoOrDeviceAsTheDatabaseIsRefused)
{
    std::filesystem::remove(db);
    ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0);
    host->traces.clear();
    HRESULT load = Load();
    EXPECT_TRUE(FAILED(load) || load == S_FALSE) << std::hex << load;
    std::filesystem::remove(db);
    std::filesystem::create_symlink("/dev/zero", db);
    load = Load();
    EXPECT_TRUE(FAILED(load) || load == S_FALSE) << std::hex << load;
}

} // namespace
