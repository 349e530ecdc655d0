// The sensor store on a configuration kept by a PostgreSQL server, named by a data-link file: the
// same load, checks and incremental reloads as on a database file, and a server that goes away and
// comes back under it.
#include "tests/Runtime/dbexchange_fixture.h"

#include "platform/db/provider.h"
#include "platform/db/provider_names.h"
#include "platform/db/text.h"
#include "tests/support/database_builder.h"
#include "tests/support/postgres_server.h"

#include <fstream>
#include <memory>

namespace {

using cfgtest::AddRow;
using cfgtest::EditRow;

// A deletion as the configurator records it, in SQL that both databases take.
std::string DeleteRecorded(const std::string& table, LONG id)
{
    // The order inside the transaction matters. The DeletedObjects row goes in first, so
    // MAX(Sequence) already counts it: if that row gets sequence 4, the table's '$Del$' entry
    // becomes 5. ON CONFLICT overwrites the entry left by an earlier deletion from the same table,
    // and the transaction keeps a check from seeing the row gone but not yet recorded.
    return "BEGIN;\nDELETE FROM " + table + " WHERE ID = " + std::to_string(id) + ";\n" +
           "INSERT INTO DeletedObjects (TableID, ObjectID) VALUES ((SELECT ID FROM TableIDs WHERE TableName = '" +
           table + "'), " + std::to_string(id) + ");\n" + "INSERT INTO IDSequences (SeqName, ID) VALUES ('$Del$" +
           table +
           "', (SELECT MAX(Sequence) + 1 FROM DeletedObjects)) ON CONFLICT (SeqName) DO UPDATE SET ID = excluded.ID;\n"
           "COMMIT;";
}

std::string Plant()
{
    // Builds Device.Coil, Device.F1.Inp, Device.F1.F2.Item and Device.F1.F2.Real; the number in a
    // table's name gives the depth of its rows. Parents are added before their children. The tests
    // count on ids following insertion order, so in DataItems3 Item is 1 and Real is 2. Item uses
    // the conversion Lin, from which its low limit of -5 comes.
    return AddRow("Conversions", 2, "Lin", "Type, LowEU, HighEU, LowIR, HighIR", "1, -5, 95, 0, 1000") +
           AddRow("Devices", 1, "Device", "IPAddress, TCPPort, Address, Type, MaxMergeWords",
                  "'127.0.0.1', 502, 7, 1, 7") +
           AddRow("Folders1", 1, "F1") + AddRow("Folders2", 1, "F2") +
           AddRow("DataItems1", 1, "Coil", "LocationType, ModbusType", "0, 1") +
           AddRow("DataItems2", 1, "Inp", "LocationType, ModbusType", "3, 3") +
           AddRow("DataItems3", 1, "Item", "LocationType, ModbusType, StartingAddress, UseConversion, Conversion",
                  "4, 7, 100, -1, 1") +
           AddRow("DataItems3", 1, "Real", "LocationType, ModbusType", "3, 10");
}

// Two paths lead to one database: the tests edit it through m_writer and m_session, while the
// store reads it through the data-link file. What a check or load finds has thus really passed
// through the server.
class PostgresStoreTest : public dbxtest::ExchangeTest
{
protected:
    void SetUp() override
    {
        dbxtest::ExchangeTest::SetUp();
        m_server = std::make_unique<zrl::test::PostgresServer>();
        // The skip returns from SetUp and the test body does not run, but GoogleTest still calls
        // TearDown, so TearDown has to cope with m_dataLink never having been set.
        if (!m_server->Available())
            GTEST_SKIP() << m_server->SkipReason();
        m_server->CreateDatabase("plant");
        // Shared by the writer's connection string and the link file, so that both are sure to
        // name the same database.
        const std::string keys =
            "host=127.0.0.1;port=" + std::to_string(m_server->Port()) + ";dbname=plant;user=" + m_server->User();
        ASSERT_EQ(m_writer.OpenFromInitializationString(std::string("Provider=") + zrl::db::kPostgresProviderName +
                                                        ";" + keys),
                  S_OK)
            << m_writer.GetErrorInfo().Text();
        ASSERT_EQ(m_session.Open(m_writer), S_OK);
        Run(zrl::test::ReadSchemaScript());

        m_link = dir / "plant.udl";
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before a load opens it. The store's link asks for read access only; edits go through the
        // writer.
        std::ofstream(m_link) << "[oledb]\n; Everything after this line is an OLE DB initstring\nProvider="
                              << zrl::db::kPostgresProviderName << ";" << keys << ";Mode=Read\n";
        component->hasDataLink = true;
        component->dataLinkName = OPCUtf8ToWide(m_link.string());
        ASSERT_EQ(store->QueryInterface(IOPCPersistDataLink::kIID, reinterpret_cast<void**>(&m_dataLink)), S_OK);
    }
    void TearDown() override
    {
        // The reference to the store's interface is dropped before the base fixture takes down
        // what it set up.
        m_dataLink.Release();
        dbxtest::ExchangeTest::TearDown();
    }

    void Run(const std::string& sql)
    {
        // A failed script is recorded with the database's own message, but ASSERT leaves only this
        // helper; the calling test goes on.
        ASSERT_EQ(m_session.ExecuteScript(sql), S_OK) << m_session.GetErrorInfo().Text();
    }

    HRESULT LoadLink(bool incremental = false)
    {
        // The mode is set on every call, since the store is reused and would otherwise keep the
        // one from the previous load.
        EXPECT_EQ(store->SetIncrementalLoad(incremental ? TRUE : FALSE), S_OK);
        const HRESULT hr = m_dataLink->Load(OPCUtf8ToWide(m_link.string()).c_str(), 0);
        // Any result but S_OK counts, success codes included, and brings the component's traces
        // into the test output to show the cause.
        if (hr != S_OK)
            for (const auto& [level, text] : component->Traces())
                ADD_FAILURE() << "trace " << level << ": " << zrl::db::Utf16ToUtf8(text);
        // Fetched once, after the first load. Later loads are expected to change this same name
        // space in place, so the tests' lookups see their effect without fetching it again.
        if (!nameSpace) {
            store->GetNameSpace(&nameSpace);
            loader = QueryInterfaceAs<IOPCNameSpaceLoader>(nameSpace.Get());
        }
        return hr;
    }

    // Returns the update code, while the parameter is the HRESULT expected from the call. Any
    // trace added since the last look fails the test.
    WORD Check(HRESULT expected = S_OK)
    {
        // Starts at a value that is not an expected answer, so a check that never writes the code
        // is noticed.
        WORD code = 0xFFFF;
        EXPECT_EQ(store->CheckForUpdate(&code), expected);
        const auto traces = component->Traces();
        // Only new traces are reported: with 2 seen before and 3 now, just the one at index 2.
        for (std::size_t i = m_tracesSeen; i < traces.size(); ++i)
            ADD_FAILURE() << "unexpected trace " << traces[i].first << ": " << zrl::db::Utf16ToUtf8(traces[i].second);
        m_tracesSeen = traces.size();
        return code;
    }

    // Declared before the data source and session, so it is destroyed after them and the server
    // outlives its connections.
    std::unique_ptr<zrl::test::PostgresServer> m_server;
    CDataSource m_writer;
    CSession m_session;
    std::filesystem::path m_link;
    zrl::ComPtr<IOPCPersistDataLink> m_dataLink;
    std::size_t m_tracesSeen = 0;
};

TEST_F(PostgresStoreTest, LoadsChecksAndReloadsIncrementally)
{
    Run(Plant());
    ASSERT_EQ(LoadLink(), S_OK);
    ASSERT_NE(Sensor(), nullptr);
    auto item = Leaf<IZRLDataItemAddress>(u"Device.F1.F2.Item");
    ASSERT_TRUE(item);
    WORD address = 0;
    EXPECT_EQ(item->GetStartingAddress(&address), S_OK);
    EXPECT_EQ(address, 100);
    double low = 0;
    EXPECT_EQ(Leaf(u"Device.F1.F2.Item")->GetLowEU(&low), S_OK);
    EXPECT_EQ(low, -5.0);
    EXPECT_TRUE(Resolves(u"Device.Coil"));
    EXPECT_TRUE(Resolves(u"Device.F1.Inp"));
    EXPECT_EQ(Check(), OPC_CONFIG_UNCHANGED);

    // The raw pointer is kept only to compare identity later: an incremental load must update the
    // element in place, not replace it, or clients holding it would be left with a stale one.
    IOPCLeafElement* itemBefore = Leaf(u"Device.F1.F2.Item").Get();
    // One batch holds an addition, a rename, a deletion and a changed value, so a single
    // incremental load has to handle all four.
    Run(AddRow("DataItems3", 1, "Added", "LocationType, ModbusType", "4, 3") +
        EditRow("DataItems3", 2, "Name = 'Real2'") + DeleteRecorded("DataItems2", 1) +
        EditRow("DataItems3", 1, "StartingAddress = 200"));
    ASSERT_EQ(Check(), OPC_CONFIG_INCREMENTAL);
    ASSERT_EQ(LoadLink(true), S_OK);
    EXPECT_TRUE(Resolves(u"Device.F1.F2.Added"));
    EXPECT_TRUE(Resolves(u"Device.F1.F2.Real2"));
    EXPECT_FALSE(Resolves(u"Device.F1.F2.Real"));
    EXPECT_FALSE(Resolves(u"Device.F1.Inp"));
    // Same element as before the reload, yet its address has moved from 100 to 200.
    EXPECT_EQ(Leaf(u"Device.F1.F2.Item").Get(), itemBefore);
    Leaf<IZRLDataItemAddress>(u"Device.F1.F2.Item")->GetStartingAddress(&address);
    EXPECT_EQ(address, 200);

    // A folder deleted: the database cascades to the rows below it, the server hides the subtree.
    Run(DeleteRecorded("Folders2", 1));
    ASSERT_EQ(Check(), OPC_CONFIG_INCREMENTAL);
    ASSERT_EQ(LoadLink(true), S_OK);
    EXPECT_FALSE(Resolves(u"Device.F1.F2.Item"));
    EXPECT_FALSE(Resolves(u"Device.F1.F2.Added"));
    EXPECT_TRUE(Resolves(u"Device.Coil"));
}

TEST_F(PostgresStoreTest, ADatabaseServerThatGoesAwayAndComesBackIsReadAgain)
{
    Run(Plant());
    ASSERT_EQ(LoadLink(), S_OK);
    IOPCLeafElement* itemBefore = Leaf(u"Device.F1.F2.Item").Get();
    ASSERT_NE(itemBefore, nullptr);

    // Down: the check fails and says so; what was loaded stays as it was.
    m_server->Stop();
    WORD code = 0;
    // Called directly and not through Check, which would turn the expected trace into a failure.
    EXPECT_TRUE(FAILED(store->CheckForUpdate(&code)));
    EXPECT_TRUE(component->HasTrace(800, u"Failed opening the configuration \"" + OPCUtf8ToWide(m_link.string()) +
                                             u"\" in COPCConfiguration::CheckForUpdate."));
    // Skips the trace just verified, so the Check after the restart reports only what comes later.
    m_tracesSeen = component->Traces().size();
    EXPECT_EQ(Leaf(u"Device.F1.F2.Item").Get(), itemBefore);
    EXPECT_TRUE(Resolves(u"Device.Coil"));

    // Back, with an edit made meanwhile: the next check finds it and the reload takes it in.
    m_server->Start();
    // Stopping the server ended the connection behind m_session, so the edit needs a new session,
    // opened from the same data source.
    CSession writer;
    ASSERT_EQ(writer.Open(m_writer), S_OK) << writer.GetErrorInfo().Text();
    ASSERT_EQ(writer.ExecuteScript(AddRow("DataItems3", 1, "Later", "LocationType, ModbusType", "4, 3")), S_OK)
        << writer.GetErrorInfo().Text();
    ASSERT_EQ(Check(), OPC_CONFIG_INCREMENTAL);
    ASSERT_EQ(LoadLink(true), S_OK);
    EXPECT_TRUE(Resolves(u"Device.F1.F2.Later"));
    // The outage did not cost the element its identity: the reload added Later beside it and
    // rebuilt nothing.
    EXPECT_EQ(Leaf(u"Device.F1.F2.Item").Get(), itemBefore);
}

} // namespace
