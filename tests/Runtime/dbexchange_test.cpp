/*
 * Checks that an address space loaded from a configuration database follows later edits to it,
 * through incremental reloads, full reloads and loads that fail part way. A typical test fills the
 * database with PlantRows, loads it, edits rows through the sqlite3 tool and loads again. It then
 * looks items up by dotted ID, and where the bookkeeping matters it reads a table's node map and
 * its row and deletion marks through Sensor. Reload expects the database to have changed since the
 * load before it, so an edit has to come first.
 */
#include "platform/db/provider.h"
#include "tests/Runtime/dbexchange_fixture.h"

#include "RuntimeLIB/addressspace/OPCConversion.h"

using namespace dbxtest;

namespace {

// Matches a fragment anywhere in a trace text and ignores the level, so a test can look for "names
// parent 42" without fixing the rest of the wording.
bool HasTrace(cfgtest::FakeServerComponent& component, const std::u16string& part)
{
    for (const auto& [level, text] : component.Traces())
        if (text.find(part) != std::u16string::npos)
            return true;
    return false;
}

// A device, three folder levels, data items of every Modbus type, inspection statistics, a
// conversion and a simulation signal.
std::string PlantRows()
{
    // Row IDs count up per table in the order of insertion, and the tests address rows by them:
    // Item, Dint, Udint, Real and Text are rows 1 to 5 of DataItems3, and Dev2 is device 2. For
    // folders and items the second argument is the parent's ID, so F1 hangs under device 1. A row
    // inserted in the middle would shift the targets of the edits and the expected marks.
    return AddRow("Conversions", 2, "Lin", "Type, LowEU, HighEU, LowIR, HighIR", "1, -5, 95, 0, 1000") +
           AddRow("SimulationSignals", 4, "Ramp", "Type, Amplitude, NumSteps", "3, 12.5, 7") +
           AddRow("Devices", 0, "Device", "IPAddress, TCPPort, Address, Type, MaxMergeWords",
                  "'127.0.0.1', 502, 7, 1, 7") +
           AddRow("Devices", 0, "Dev2") + AddRow("Folders1", 1, "F1") + AddRow("Folders2", 1, "F2") +
           AddRow("Folders3", 1, "F3") + AddRow("DataItems1", 1, "Coil", "LocationType, ModbusType", "0, 1") +
           AddRow("DataItems1", 1, "Signal", "LocationType, ModbusType, Simulate, SimulationSignal", "4, 3, -1, 1") +
           AddRow("DataItems2", 1, "Inp", "LocationType, ModbusType", "3, 3") +
           AddRow("DataItems3", 1, "Item", "LocationType, ModbusType, StartingAddress, UseConversion, Conversion",
                  "4, 7, 100, -1, 1") +
           AddRow("DataItems3", 1, "Dint", "LocationType, ModbusType", "4, 4") +
           AddRow("DataItems3", 1, "Udint", "LocationType, ModbusType", "4, 8") +
           AddRow("DataItems3", 1, "Real", "LocationType, ModbusType", "3, 10") +
           AddRow("DataItems3", 1, "Text", "LocationType, ModbusType, DataLength", "4, 16, 5") +
           AddRow("DataItems4", 1, "Deep", "LocationType, ModbusType, Vector, VectorNumElements", "4, 4, -1, 10") +
           AddRow("InspectionStatisticsFolders", 1, "Stats") +
           AddRow("InspectionStatisticsDataItems", 1, "Good", "InspectFlag", "'q'");
}

} // namespace

TEST_F(ExchangeTest, LoadsThePlantAndFollowsAddsRenamesAndDeletions)
{
    RunSqlite(db, PlantRows());
    ASSERT_EQ(Load(), S_OK);
    // Sensor is a dynamic_cast and gives null for another namespace class; the table checks at the
    // end dereference it without a further test.
    ASSERT_NE(Sensor(), nullptr);

    auto item = Leaf<IZRLDataItemAddress>(u"Device.F1.F2.Item");
    ASSERT_TRUE(item);
    LONG modbusType = 0;
    WORD address = 0, registers = 0;
    EXPECT_EQ(item->GetModbusType(&modbusType), S_OK);
    EXPECT_EQ(modbusType, 7);
    EXPECT_EQ(item->GetStartingAddress(&address), S_OK);
    EXPECT_EQ(address, 100);
    auto leaf = Leaf(u"Device.F1.F2.Item");
    VARTYPE canonical = VT_EMPTY, device = VT_EMPTY;
    EXPECT_EQ(leaf->GetDataType(0, &canonical), S_OK);
    EXPECT_EQ(leaf->GetDataType(1, &device), S_OK);
    EXPECT_EQ(canonical, VT_R8); // converted to engineering units
    EXPECT_EQ(device, VT_UI2);
    double low = 0;
    // The low limit comes from the Lin conversion that the item's row refers to, whose LowEU is
    // -5.
    EXPECT_EQ(leaf->GetLowEU(&low), S_OK);
    EXPECT_EQ(low, -5.0);

    struct Expected
    {
        const char16_t* itemID;
        VARTYPE device;
        WORD registers;
    };
    // The register count follows from the type and length: a 32-bit value takes two 16-bit
    // registers, the text of 5 characters rounds up to 3, and the vector of 10 four-byte integers
    // takes 10 * 2 = 20.
    for (const Expected& e : {Expected{u"Device.Coil", VT_BOOL, 1}, Expected{u"Device.F1.Inp", VT_I2, 1},
                              Expected{u"Device.F1.F2.Dint", VT_I4, 2}, Expected{u"Device.F1.F2.Udint", VT_UI4, 2},
                              Expected{u"Device.F1.F2.Real", VT_R4, 2}, Expected{u"Device.F1.F2.Text", VT_BSTR, 3},
                              Expected{u"Device.F1.F2.F3.Deep", VT_ARRAY | VT_I4, 20}}) {
        auto modbus = Leaf<IZRLDataItemAddress>(e.itemID);
        ASSERT_TRUE(modbus);
        VARTYPE vt = VT_EMPTY;
        Leaf(e.itemID)->GetDataType(1, &vt);
        EXPECT_EQ(vt, e.device);
        EXPECT_EQ(modbus->GetRegisterCount(&registers), S_OK);
        EXPECT_EQ(registers, e.registers);
    }

    auto signal = Leaf<IOPCDeviceTag>(u"Device.Signal");
    ASSERT_TRUE(signal);
    EXPECT_EQ(signal->IsSimulated(), S_OK);
    zrl::ComPtr<IOPCSimulationSignal> ramp;
    EXPECT_EQ(signal->GetSimulationSignal(&ramp), S_OK);
    EXPECT_TRUE(ramp);

    auto stats = Leaf<IZRLInspStatItem>(u"Device.Stats.Good");
    ASSERT_TRUE(stats);
    SHORT letter = 0;
    EXPECT_EQ(stats->GetRequestLetter(&letter), S_OK);
    // 0x71 is the character code of the 'q' stored in InspectFlag.
    EXPECT_EQ(letter, 0x71);
    EXPECT_TRUE(Branch<IZRLInspStatFolder>(u"Device.Stats"));

    auto deviceRecord = Branch<IZRLDevice>(u"Device");
    ASSERT_TRUE(deviceRecord);
    WORD maximum = 0, gap = 0;
    EXPECT_EQ(deviceRecord->GetReadLimits(4, &maximum, &gap), S_OK);
    EXPECT_EQ(maximum, 100);
    EXPECT_EQ(gap, 4);

    // Add, rename, delete and edit with the configurator's bookkeeping, then reload incrementally.
    IOPCLeafElement* itemBefore = Leaf(u"Device.F1.F2.Item").Get();
    // One batch covers four kinds of change before a single reload: a new row, Dint (row 2)
    // renamed, Inp (row 1 of DataItems2) deleted, and Item (row 1) given a new address under its
    // old name.
    RunSqlite(db, AddRow("DataItems3", 1, "Added", "LocationType, ModbusType", "4, 3") +
                      EditRow("DataItems3", 2, "Name = 'Dint2'") + DeleteRow("DataItems2", 1) +
                      EditRow("DataItems3", 1, "StartingAddress = 200"));
    // A failed ASSERT inside Reload leaves that helper but not the test, so the checks below still
    // run after one.
    Reload();
    EXPECT_TRUE(Resolves(u"Device.F1.F2.Added"));
    EXPECT_TRUE(Resolves(u"Device.F1.F2.Dint2"));
    EXPECT_FALSE(Resolves(u"Device.F1.F2.Dint"));
    EXPECT_FALSE(Resolves(u"Device.F1.Inp"));
    // A row read again under its name keeps its node and takes the new values.
    EXPECT_EQ(Leaf(u"Device.F1.F2.Item").Get(), itemBefore);
    Leaf<IZRLDataItemAddress>(u"Device.F1.F2.Item")->GetStartingAddress(&address);
    EXPECT_EQ(address, 200);

    const auto& items3 = Sensor()->LeafTable(kZRLTableDataItems3);
    // Nodes are keyed by row ID, so the renamed row 2 still counts once: five plant rows and the
    // added one make 6.
    EXPECT_EQ(items3.nodes.size(), 6u);
    EXPECT_EQ(items3.rowMark, 8); // five rows, one added, two edits
    EXPECT_EQ(Sensor()->LeafTable(kZRLTableDataItems2).nodes.count(1), 0u);
    // Deletions are numbered in a series of their own, apart from the row marks; this is the first
    // one for DataItems2.
    EXPECT_EQ(Sensor()->LeafTable(kZRLTableDataItems2).deletedMark, 1);
}

TEST_F(ExchangeTest, DeletedFolderHidesItsSubtreeEvenAfterARecordOfAnUnknownRow)
{
    RunSqlite(db, PlantRows());
    ASSERT_EQ(Load(), S_OK);
    // A row added and deleted between two loads was never loaded: its record comes first.
    RunSqlite(db, AddRow("Folders1", 1, "Gone") + DeleteRow("Folders1", 2) + DeleteRow("Folders1", 1));
    Reload();
    EXPECT_FALSE(Branch(u"Device.F1"));
    EXPECT_FALSE(Resolves(u"Device.F1.F2.Item"));
    EXPECT_FALSE(Resolves(u"Device.F1.F2.F3.Deep"));
    EXPECT_TRUE(Resolves(u"Device.Coil"));
    const auto& folders = Sensor()->BranchTable(kZRLTableFolders1);
    EXPECT_TRUE(folders.nodes.empty());
    // The record of the row that was never loaded counts too: two deletions give mark 2, although
    // just one of them had a node to remove.
    EXPECT_EQ(folders.deletedMark, 2);
}

TEST_F(ExchangeTest, DeletionOfATableWithoutTableIDFailsTheExchange)
{
    RunSqlite(db, "DELETE FROM TableIDs WHERE TableName = 'Folders2';" + PlantRows());
    ASSERT_EQ(Load(), S_OK);
    // The "$Del$" series holds the next number, so 2 announces one deletion in Folders2. That
    // makes the exchange look up the table's ID, which was removed before the first load. Dev2 is
    // deleted in the same batch to show how far the exchange gets before it stops.
    RunSqlite(db, "BEGIN; INSERT INTO DeletedObjects (TableID, ObjectID) VALUES (999, 1);"
                  "INSERT OR REPLACE INTO IDSequences (SeqName, ID) VALUES ('$Del$Folders2', 2); COMMIT;" +
                      DeleteRow("Devices", 2));
    ASSERT_EQ(store->SetIncrementalLoad(TRUE), S_OK);
    EXPECT_EQ(store->Load(Wide().c_str(), 0), E_INVALIDARG);
    EXPECT_TRUE(HasTrace(*component, u"Failed reading table ID for table \"Folders2\" in DBExchange."));
    // The tables before it were handled.
    EXPECT_FALSE(Branch(u"Dev2"));
    // A failed incremental load leaves the nodes it did not reach visible, unlike a failed full
    // load.
    EXPECT_TRUE(Resolves(u"Device.F1.F2.Item"));
}

TEST_F(ExchangeTest, ModeOtherThanZeroIsRefusedAfterAFullLoadHidTheTree)
{
    RunSqlite(db, PlantRows());
    ASSERT_EQ(Load(), S_OK);
    CDataSource dataSource;
    ASSERT_EQ(store->OpenDatabase(Wide().c_str(), dataSource), S_OK);
    // A new exchange object has done no load yet, so its first one is full even though the tree is
    // already filled by the store's own load.
    ZRLDBExchange exchange;
    EXPECT_EQ(exchange.DBExchange(nameSpace.Get(), dataSource, 1, 0, 0), E_NOTIMPL);
    EXPECT_FALSE(Branch(u"Device"));
    // The refused call did not use up the pending full load: this one reads the plant again and
    // brings back the hidden tree.
    EXPECT_EQ(exchange.DBExchange(nameSpace.Get(), dataSource, 0, 0, 1), S_OK); // first one: full
    EXPECT_TRUE(Resolves(u"Device.F1.F2.F3.Deep"));
    EXPECT_FALSE(exchange.IsFullLoadPending());
}

TEST_F(ExchangeTest, FailedFullLoadMakesTheNextLoadFull)
{
    RunSqlite(db, PlantRows());
    ASSERT_EQ(Load(), S_OK);
    // Renaming the table makes its loader fail to open in the middle of the full load, after the
    // tree was hidden and before DataItems4, which holds Deep, is read.
    RunSqlite(db, "ALTER TABLE DataItems3 RENAME TO Held3;");
    EXPECT_FALSE(SUCCEEDED(Load()));
    EXPECT_TRUE(HasTrace(*component, u"Failed opening loader for \"DataItems3\" in DBExchange."));
    EXPECT_FALSE(Resolves(u"Device.F1.F2.F3.Deep")); // hidden by the full load, not read again

    // The added row gives CheckForUpdate a change to report, since Reload insists on an
    // incremental answer.
    RunSqlite(db, "ALTER TABLE Held3 RENAME TO DataItems3;" + AddRow("DataItems1", 1, "Later"));
    Reload(); // asked for as incremental, run as full
    // Deep and Item have not been edited since the first load, so their return shows that the
    // whole plant was read again.
    EXPECT_TRUE(Resolves(u"Device.F1.F2.F3.Deep"));
    EXPECT_TRUE(Resolves(u"Device.F1.F2.Item"));
    EXPECT_TRUE(Resolves(u"Device.Later"));
}

TEST_F(ExchangeTest, RowOfAnUnloadedParentIsSkippedWithATrace)
{
    // Inp, Orphan and After become rows 1, 2 and 3 of DataItems2. Orphan sits between the valid
    // ones, so After resolves only if the load goes on past the skipped row.
    RunSqlite(db, PlantRows() + AddRow("DataItems2", 42, "Orphan") + AddRow("DataItems2", 1, "After"));
    ASSERT_EQ(Load(), S_OK);
    EXPECT_TRUE(HasTrace(*component, u"names parent 42"));
    EXPECT_TRUE(Resolves(u"Device.F1.After"));
    EXPECT_EQ(Sensor()->LeafTable(kZRLTableDataItems2).nodes.count(2), 0u);
}

TEST_F(ExchangeTest, RenameOrNewParentMovesTheChildrenToTheReplacement)
{
    RunSqlite(db, PlantRows());
    ASSERT_EQ(Load(), S_OK);
    // Kept as a bare pointer for comparing identity: the same address after a move shows that the
    // leaf was carried over to the new parent and not created again.
    IOPCLeafElement* deep = Leaf(u"Device.F1.F2.F3.Deep").Get();

    RunSqlite(db, EditRow("Devices", 1, "Name = 'Renamed'"));
    Reload();
    EXPECT_FALSE(Branch(u"Device"));
    EXPECT_EQ(Leaf(u"Renamed.F1.F2.F3.Deep").Get(), deep);
    EXPECT_TRUE(Resolves(u"Renamed.Stats.Good"));

    // Folder F1 moves from device 1 to device 2, Dev2, and its own children have to follow
    // although their rows are unchanged.
    RunSqlite(db, EditRow("Folders1", 1, "ParentID = 2"));
    Reload();
    EXPECT_FALSE(Branch(u"Renamed.F1"));
    EXPECT_EQ(Leaf(u"Dev2.F1.F2.F3.Deep").Get(), deep);
    EXPECT_TRUE(Resolves(u"Dev2.F1.Inp"));

    // A data item moved to another folder.
    RunSqlite(db, EditRow("DataItems2", 1, "ParentID = 2") + AddRow("Folders1", 1, "Other"));
    // Inp's new parent, Folders1 row 2, is added in the same batch, so the folder has to be in
    // place before the item is attached to it.
    Reload();
    EXPECT_FALSE(Resolves(u"Dev2.F1.Inp"));
    EXPECT_TRUE(Resolves(u"Renamed.Other.Inp"));
}

TEST_F(ExchangeTest, MarksFollowTheRowsActuallyRead)
{
    RunSqlite(db, PlantRows() + DeleteRow("DataItems3", 5));
    // Another writer has taken the next Sequence of DataItems1 but not committed its row.
    RunSqlite(db, "UPDATE IDSequences SET ID = ID + 1 WHERE SeqName IN ('DataItems1', '$DataItems1');");
    ASSERT_EQ(Load(), S_OK);
    // Coil and Signal carry sequences 1 and 2. The mark has to stay at 2 although the counter has
    // already handed out 3.
    EXPECT_EQ(Sensor()->LeafTable(kZRLTableDataItems1).rowMark, 2);

    // The other writer now commits its row with sequence 3, and Next takes 4. Had the mark been
    // copied from the counter, Late would lie behind it and never be read.
    RunSqlite(db, "INSERT INTO DataItems1 (ID, ParentID, Name, Sequence) VALUES (3, 1, 'Late', 3);" +
                      AddRow("DataItems1", 1, "Next"));
    Reload();
    EXPECT_TRUE(Resolves(u"Device.Late"));
    EXPECT_TRUE(Resolves(u"Device.Next"));
    EXPECT_EQ(Sensor()->LeafTable(kZRLTableDataItems1).rowMark, 4);

    // The deletion after a full load that found deletions already recorded is not skipped: the
    // configurator's "$Del$" series names the next number, not the last one.
    EXPECT_FALSE(Resolves(u"Device.F1.F2.Text"));
    RunSqlite(db, DeleteRow("DataItems3", 4));
    Reload();
    EXPECT_FALSE(Resolves(u"Device.F1.F2.Real"));
    // Text's deletion before the first load was number 1, and Real's is number 2.
    EXPECT_EQ(Sensor()->LeafTable(kZRLTableDataItems3).deletedMark, 2);
}

// Each allocation of an incremental load made to fail in turn: a failed load leaves the address
// space so that the next incremental load brings it up to date.
TEST_F(ExchangeTest, AllocationFailuresLeaveTheNextLoadComplete)
{
    RunSqlite(db, PlantRows());
    ASSERT_EQ(Load(), S_OK);
    int failed = 0;
    for (unsigned long n = 1; n <= 6; ++n) {
        // A goes into DataItems1 and Z into DataItems4, so a failure can strike before, between or
        // after the two new rows. Names differ per round because earlier rows stay in the
        // database.
        const std::string first = "A" + std::to_string(n);
        const std::string last = "Z" + std::to_string(n);
        RunSqlite(db, AddRow("DataItems1", 1, first) + AddRow("DataItems4", 1, last));
        const std::u16string firstID = OPCUtf8ToWide("Device." + first);
        const std::u16string lastID = OPCUtf8ToWide("Device.F1.F2.F3." + last);
        HRESULT hr = S_OK;
        {
            // The scope ends the forced failure before the look-ups and the repairing load below.
            zrl::ScopedAllocationFailure failure(n);
            hr = Load(true);
        }
        // S_OK alone is not enough, as a failure may go unreported; both new items must also be
        // there.
        if (hr == S_OK && Resolves(firstID) && Resolves(lastID))
            continue; // the chosen allocation lies beyond the load
        if (FAILED(hr)) {
            ++failed;
            // The retry is again asked for as incremental, so it would miss a row if the failed
            // load had moved a mark past it without keeping its node.
            ASSERT_EQ(Load(true), S_OK) << n;
            EXPECT_TRUE(Resolves(firstID)) << n;
            EXPECT_TRUE(Resolves(lastID)) << n;
        } else {
            // A failure the address-space layer takes without reporting it; a full load repairs it.
            ASSERT_EQ(Load(false), S_OK);
        }
    }
    // The two node creations and the copies of the two new children's names (an item's own
    // manual signal is made only when it is asked for).
    EXPECT_EQ(failed, 4);
}
