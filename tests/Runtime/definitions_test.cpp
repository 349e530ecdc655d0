/*
 * Loads the definition tables of a scratch SQLite database into a configuration store and checks
 * what comes out as rows, counts, marks and traces. The fixture builds the database, attaches a
 * fake server component and installs a factory whose objects give their row back; tests then
 * change rows through SQL text, load fully or incrementally, and look at the store again. Two
 * tests outside the fixture refill records under a concurrent reader and let a real server
 * component find its database through the registry. Loads always run after the SQL has been
 * executed, so each check sees a finished set of changes.
 */
#include "Runtime/ZRLConfiguration.h"
#include "platform/db/provider.h"
#include "tests/RuntimeLIB/addressspace/configuration_test_support.h"

#include <gtest/gtest.h>

#include "RuntimeLIB/addressspace/OPCConversion.h"
#include "RuntimeLIB/addressspace/OPCSimulationSignal.h"
#include "RuntimeLIB/framework/OPCComponentBase.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/variant.h"
#include "platform/registry/regkey.h"

#include <atomic>
#include <cstdlib>
#include <thread>

using cfgtest::AddRow;
using cfgtest::DeleteRow;
using cfgtest::EditRow;
using cfgtest::RunSqlite;

namespace {

// Gives each test its own database, store and component. Members are destroyed in reverse order,
// so component would go before store; TearDown cuts the link between them first. The scratch
// directory is declared first and therefore outlasts both.
class DefinitionsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        db = dir / "config.mdb";
        cfgtest::BuildDatabase(db);
        ASSERT_TRUE(SUCCEEDED(zrl::CreateObject(store)));
        ASSERT_TRUE(SUCCEEDED(zrl::CreateObject(component)));
        // The path is placed in the component before the store is attached to it, and Load()
        // passes the same path, so both name one database.
        component->fileName = Wide();
        ASSERT_EQ(store->SetServerComponent(component.Get()), S_OK);
        // Most tests look at the rows as read; one below uses the server's objects.
        store->SetDefinitionFactory(std::make_unique<ZRLRowDefinitionFactory>());
    }
    void TearDown() override { store->SetServerComponent(nullptr); }

    std::u16string Wide() const { return OPCUtf8ToWide(db.string()); }
    // Sets the mode on each call, so a test that has loaded incrementally returns to a full load
    // just by leaving the argument out. The load's own result is handed back unchecked because
    // some tests expect it to fail.
    HRESULT Load(bool incremental = false)
    {
        EXPECT_EQ(store->SetIncrementalLoad(incremental ? TRUE : FALSE), S_OK);
        return store->Load(Wide().c_str(), 0);
    }

    template <class Row>
    Row Get(const char16_t* table, DWORD id)
    {
        // Value-initialised, so a failed look-up still returns a defined row; the EXPECT below has
        // by then marked the test as failed and printed the ID.
        Row row{};
        zrl::ComPtr<IUnknown> object;
        EXPECT_EQ(store->GetDefinition(table, id, &object), S_OK) << "ID " << id;
        if (object) {
            EXPECT_EQ(ZRLGetDefinitionRow(object.Get(), row), S_OK);
        }
        return row;
    }
    std::string ConversionName(DWORD id) { return std::string(Get<ZRLConversionRow>(u"Conversions", id).Name.View()); }

    cfgtest::ScratchDir dir;
    std::filesystem::path db;
    zrl::ComPtr<zrl::ComObject<ZRLConfiguration>> store;
    zrl::ComPtr<zrl::ComObject<cfgtest::FakeServerComponent>> component;
};

TEST_F(DefinitionsTest, FullLoadReadsAllFiveTables)
{
    // No ID is passed for these rows. Each table numbers its own from 1, which is why the look-ups
    // below ask for ID 1 in table after table.
    RunSqlite(db,
              AddRow("Conversions", 2, "Linear", "Type, LowEU, HighEU, LowIR, HighIR, Clamping, LowClamp, HighClamp",
                     "1, -5, 95.5, 0, 10000, 2, 1, 2"));
    RunSqlite(db, AddRow("SimulationSignals", 4, "Ramp", "Type, Amplitude, NumSteps", "3, 12.5, 7"));
    RunSqlite(db, AddRow("DigitalAlarmDefinitions", 5, "D2", "MessageBody, Severity, Enable", "'door open', 700, -1"));
    RunSqlite(db, AddRow("DigitalAlarmDefinitions", 5, "D1"));
    RunSqlite(db, AddRow("LimitAlarmDefinitions", 5, "L1", "HiHiMessageBody, HiHiSeverity, LoLoValue",
                         "'too hot', 900, 3.5"));
    // The columns named here lie apart in the record and 17 and 99 differ from the flags, so a
    // value that lands in the wrong slot shows up in the index checks below.
    RunSqlite(db, AddRow("DeviceParameters", 3, "P1",
                         "ReadCoilStatus_MaxCoils, Program484_Supported, ExtendedMemorySize, DiagnosticCode00, "
                         "DiagnosticCode20, WordSwap",
                         "17, -1, 99, -1, -1, -1"));
    ASSERT_EQ(Load(), S_OK);

    const auto conversion = Get<ZRLConversionRow>(u"Conversions", 1);
    EXPECT_EQ(std::string(conversion.Name.View()), "Linear");
    EXPECT_EQ(conversion.Type, 1);
    EXPECT_EQ(conversion.LowEU, -5.0);
    EXPECT_EQ(conversion.HighEU, 95.5);
    EXPECT_EQ(conversion.HighIR, 10000.0);
    EXPECT_EQ(conversion.Clamping, 2);
    EXPECT_EQ(conversion.HighClamp, 2.0);
    const auto signal = Get<ZRLSimulationSignalRow>(u"SimulationSignals", 1);
    EXPECT_EQ(signal.Type, 3);
    EXPECT_EQ(signal.Amplitude, 12.5);
    EXPECT_EQ(signal.NumSteps, 7);
    const auto digital = Get<ZRLDigitalAlarmDefinitionRow>(u"DigitalAlarmDefinitions", 1);
    EXPECT_EQ(std::string(digital.MessageBody.View()), "door open");
    EXPECT_EQ(digital.Severity, 700);
    EXPECT_EQ(digital.Enable, VARIANT_TRUE);
    EXPECT_EQ(digital.AlarmValue, VARIANT_TRUE); // the schema's default
    const auto limit = Get<ZRLLimitAlarmDefinitionRow>(u"LimitAlarmDefinitions", 1);
    EXPECT_EQ(std::string(limit.HiHi.MessageBody.View()), "too hot");
    EXPECT_EQ(limit.HiHi.Severity, 900);
    EXPECT_EQ(limit.LoLo.Value, 3.5);
    // Hi is not among the inserted columns, so 80 is a default and not a value this test wrote.
    EXPECT_EQ(limit.Hi.Value, 80.0);

    // The store allocates the ID array and the caller frees it with CoTaskMemFree. The count is
    // asserted before the array is indexed. D2 was added first and holds ID 1, so the expected 1,
    // 2 is ID order; order by name would give 2, 1.
    DWORD count = 0;
    DWORD* ids = nullptr;
    ASSERT_EQ(store->GetDigitalAlarmDefinitionIDs(&count, &ids), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(ids[0], 1u);
    EXPECT_EQ(ids[1], 2u);
    CoTaskMemFree(ids);

    zrl::ComPtr<IZRLDeviceParameters> parameters;
    ASSERT_EQ(store->GetDeviceParameters(1, &parameters), S_OK);
    ZRLDeviceParameters p{};
    ASSERT_EQ(parameters->GetParameters(&p), S_OK);
    // Slot 0 of the limits stays 0 and the columns start at slot 1: ReadCoilStatus_MaxCoils is 1,
    // Program484_Supported 5, ExtendedMemorySize 12. The diagnostic codes are shifted in the same
    // way, so DiagnosticCode00 is slot 1 and DiagnosticCode20 slot 21.
    EXPECT_EQ(p.functionLimits[0], 0);
    EXPECT_EQ(p.functionLimits[1], 17);
    EXPECT_EQ(p.functionLimits[5], -1); // Program484_Supported, sign-extended
    EXPECT_EQ(p.functionLimits[6], 0);
    EXPECT_EQ(p.functionLimits[12], 99);
    EXPECT_EQ(p.functionLimits[13], 0);
    EXPECT_EQ(p.diagnosticCodes[0], 0);
    EXPECT_EQ(p.diagnosticCodes[1], -1);
    EXPECT_EQ(p.diagnosticCodes[2], 0);
    EXPECT_EQ(p.diagnosticCodes[21], -1);
    // A set flag arrives as -1 in the LONG, not as 1, so callers must not compare it with 1 or
    // TRUE.
    LONG swap = 0;
    EXPECT_EQ(parameters->GetWordSwap(&swap), S_OK);
    EXPECT_EQ(swap, -1);
    EXPECT_EQ(parameters->GetSwapBits(&swap), S_OK);
    EXPECT_EQ(swap, 0);

    // The address of count is only a recognisable non-null value and is never dereferenced. It is
    // still there after the failed look-up, so this method leaves its out pointer untouched on
    // failure; callers have to go by the HRESULT.
    IZRLDeviceParameters* none = reinterpret_cast<IZRLDeviceParameters*>(&count);
    EXPECT_EQ(store->GetDeviceParameters(2, &none), E_FAIL);
    EXPECT_EQ(none, reinterpret_cast<IZRLDeviceParameters*>(&count));
}

TEST_F(DefinitionsTest, IncrementalLoadTakesAddedRenamedAndKeepsDeletedRows)
{
    RunSqlite(db, AddRow("Conversions", 2, "A") + AddRow("Conversions", 2, "B") + AddRow("Conversions", 2, "C") +
                      AddRow("DeviceParameters", 3, "P", "ReadCoilStatus_MaxCoils", "10"));
    ASSERT_EQ(Load(), S_OK);
    // This record and the conversion held below are fetched before the reload and read again after
    // it without a new look-up. New values can then only have come from a refill of the same
    // objects.
    zrl::ComPtr<IZRLDeviceParameters> parameters;
    ASSERT_EQ(store->GetDeviceParameters(1, &parameters), S_OK);
    EXPECT_EQ(store->GetDefinitionCount(u"Conversions"), 3u);
    EXPECT_EQ(store->GetMark(u"Conversions"), 3);
    zrl::ComPtr<IUnknown> held;
    ASSERT_EQ(store->GetDefinition(u"Conversions", 2, &held), S_OK);

    // One batch holds all kinds of change: D becomes ID 4, row 2 gets a new name and type, row 3
    // disappears, and the device parameters are edited.
    RunSqlite(db, AddRow("Conversions", 2, "D") + EditRow("Conversions", 2, "Name = 'B2', Type = 2") +
                      DeleteRow("Conversions", 3) +
                      EditRow("DeviceParameters", 1, "ReadCoilStatus_MaxCoils = 20, Poll484_Supported = -1"));
    WORD code = 0;
    ASSERT_EQ(store->CheckForUpdate(&code), S_OK);
    // The deletion in the batch does not turn the answer into a demand for a full load; the two
    // added or edited conversions decide it.
    EXPECT_EQ(code, OPC_CONFIG_INCREMENTAL);
    ASSERT_EQ(Load(true), S_OK);

    EXPECT_EQ(ConversionName(4), "D");
    EXPECT_EQ(ConversionName(2), "B2");
    // Refilled in place: whoever holds the object sees the new row.
    ZRLConversionRow row{};
    ASSERT_EQ(ZRLGetDefinitionRow(held.Get(), row), S_OK);
    EXPECT_EQ(std::string(row.Name.View()), "B2");
    EXPECT_EQ(row.Type, 2);
    ZRLDeviceParameters p{};
    ASSERT_EQ(parameters->GetParameters(&p), S_OK);
    EXPECT_EQ(p.functionLimits[1], 20);
    EXPECT_EQ(p.functionLimits[6], -1);
    // A deleted row stays until the next full load.
    EXPECT_EQ(store->GetDefinitionCount(u"Conversions"), 4u);
    // The mark was 3 after A, B and C. D and the edit of row 2 take the numbers 4 and 5, and the
    // deletion adds nothing to the mark.
    EXPECT_EQ(store->GetMark(u"Conversions"), 5);
    ASSERT_EQ(store->CheckForUpdate(&code), S_OK);
    EXPECT_EQ(code, OPC_CONFIG_UNCHANGED);

    // The full load rebuilds the table from what the database holds now: A, B2 and D. The count
    // falls from 4 to 3, and ID 3 can no longer be found.
    ASSERT_EQ(Load(false), S_OK);
    EXPECT_EQ(store->GetDefinitionCount(u"Conversions"), 3u);
    zrl::ComPtr<IUnknown> gone;
    EXPECT_EQ(store->GetDefinition(u"Conversions", 3, &gone), E_FAIL);
}

TEST_F(DefinitionsTest, RowCommittedAfterItsNumberWasIssuedIsNotSkipped)
{
    RunSqlite(db, AddRow("Conversions", 2, "A"));
    // Another writer has taken Sequence 2 and ID 2 but has not committed its row yet.
    RunSqlite(db, "UPDATE IDSequences SET ID = ID + 1 WHERE SeqName IN ('Conversions', '$Conversions');");
    ASSERT_EQ(Load(), S_OK);
    // The mark follows the rows that were read, not the numbers that were issued, so it stays 1
    // although 2 is taken. Had it moved to 2, the next incremental load would start beyond the
    // late row and never pick it up.
    EXPECT_EQ(store->GetMark(u"Conversions"), 1);

    // Written out by hand because the row must carry the ID and Sequence 2 reserved above. The
    // following AddRow draws 3 for both, so the load has to take two rows and the mark ends at 3.
    RunSqlite(db, "INSERT INTO Conversions (ID, ParentID, Name, Sequence) VALUES (2, 2, 'Late', 2);");
    RunSqlite(db, AddRow("Conversions", 2, "Next"));
    ASSERT_EQ(Load(true), S_OK);
    EXPECT_EQ(ConversionName(2), "Late");
    EXPECT_EQ(ConversionName(3), "Next");
    EXPECT_EQ(store->GetMark(u"Conversions"), 3);
}

TEST_F(DefinitionsTest, IncrementalLoadSkipsTablesWithoutNewNumbersAndWithoutSeries)
{
    // Inserted directly and not through AddRow, so no '$Conversions' series comes into being. A
    // full load reads the row all the same and leaves the mark at 0.
    RunSqlite(db, "INSERT INTO Conversions (ID, ParentID, Name, Sequence) VALUES (1, 2, 'NoSeries', 0);");
    RunSqlite(db, AddRow("SimulationSignals", 4, "S"));
    ASSERT_EQ(Load(), S_OK);
    EXPECT_EQ(store->GetDefinitionCount(u"Conversions"), 1u);
    EXPECT_EQ(store->GetMark(u"Conversions"), 0);

    // Neither table can be read now: an incremental load must not query them.
    RunSqlite(db, "ALTER TABLE Conversions RENAME TO X1; ALTER TABLE SimulationSignals RENAME TO X2;");
    // A query on either renamed table would fail, so S_OK shows that none was sent. Conversions
    // has no series to compare with, and SimulationSignals has no number above its mark; the
    // signal read earlier stays in the store.
    EXPECT_EQ(Load(true), S_OK);
    EXPECT_EQ(store->GetDefinitionCount(u"SimulationSignals"), 1u);
}

TEST_F(DefinitionsTest, LongTextAndUnexpectedNullDoNotEndTheTable)
{
    // A table of another writer: same column order, no constraints.
    RunSqlite(db, "DROP TABLE Conversions; CREATE TABLE Conversions (ID INT, ParentID INT, Name TEXT, Sequence INT, "
                  "Type INT, LowEU DOUBLE, HighEU DOUBLE, LowIR DOUBLE, HighIR DOUBLE, Clamping INT, LowClamp DOUBLE, "
                  "HighClamp DOUBLE);");
    std::string longName;
    for (int i = 0; i < 30; ++i)
        longName += "\xC3\xA4\xF0\x9F\x98\x80"; // "ä" and an emoji: 60 characters, 180 bytes
    // The values are positional and must follow the column order of the CREATE TABLE above. Row 1
    // has an overlong name and a NULL number, row 2 a NULL name and text in a number column. Row 3
    // is well-formed and comes last, so finding it proves that reading went on to the end.
    RunSqlite(db, "INSERT INTO IDSequences VALUES ('$Conversions', 4);"
                  "INSERT INTO Conversions VALUES (1, 2, '" +
                      longName +
                      "', 1, 1, NULL, 100, 0, 100, 0, 0, 1);"
                      "INSERT INTO Conversions VALUES (2, 2, NULL, 2, 'text', 0, 100, 0, 100, 0, 0, 1);"
                      "INSERT INTO Conversions VALUES (3, 2, 'Fine', 3, 1, 0, 100, 0, 100, 0, 0, 1);");
    ASSERT_EQ(Load(), S_OK);
    EXPECT_EQ(store->GetDefinitionCount(u"Conversions"), 3u);
    // The series entry says 4, but the highest Sequence among the rows is 3, and that is what the
    // mark takes.
    EXPECT_EQ(store->GetMark(u"Conversions"), 3);

    const auto first = Get<ZRLConversionRow>(u"Conversions", 1);
    const std::string cut = std::string(first.Name.View());
    // The limit counts characters, not bytes. Of the 60 characters 50 remain, which is 25 pairs of
    // 2 + 4 bytes, or 150 of the 180 bytes.
    EXPECT_EQ(OPCCountCharacters(cut), 50u);
    EXPECT_EQ(cut, longName.substr(0, 25 * 6)); // whole characters only
    // A NULL number reads as 0 and spoils nothing beside it: HighEU in the same row keeps its 100.
    EXPECT_EQ(first.LowEU, 0.0);
    EXPECT_EQ(first.HighEU, 100.0);
    const auto second = Get<ZRLConversionRow>(u"Conversions", 2);
    EXPECT_EQ(second.Name.View(), "");
    EXPECT_EQ(second.Type, 0);
    EXPECT_EQ(ConversionName(3), "Fine");

    // Each replacement leaves a trace naming column, table and row. Without it a 0 put in for an
    // unreadable value could not be told from a stored 0.
    EXPECT_TRUE(component->HasTrace(200, u"(Name) of \"Conversions\", row 1: text longer"));
    EXPECT_TRUE(component->HasTrace(200, u"(LowEU) of \"Conversions\", row 1: NULL"));
    EXPECT_TRUE(component->HasTrace(200, u"(Type) of \"Conversions\", row 2: value that cannot be read"));
}

TEST_F(DefinitionsTest, FailingTableEndsTheLoadAndLeavesLaterTablesAlone)
{
    RunSqlite(db, AddRow("Conversions", 2, "C") + AddRow("DigitalAlarmDefinitions", 5, "D") +
                      AddRow("LimitAlarmDefinitions", 5, "L") + AddRow("DeviceParameters", 3, "P"));
    ASSERT_EQ(Load(), S_OK);
    // L2 is added only to find out whether the limit alarms are read again after the digital alarm
    // table has failed.
    RunSqlite(db, AddRow("Conversions", 2, "C2") + AddRow("LimitAlarmDefinitions", 5, "L2") +
                      "ALTER TABLE DigitalAlarmDefinitions RENAME TO Gone;");

    const HRESULT hr = Load();
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    EXPECT_TRUE(component->HasTrace(800, u"definition tables"));
    // The counts show how far the load came. Conversions was read before the failure and has C2,
    // the failing table is left empty, and the limit alarms still hold the one row of the first
    // load although the database has two. A failed load is not rolled back, so new and old tables
    // stand side by side.
    EXPECT_EQ(store->GetDefinitionCount(u"Conversions"), 2u);
    EXPECT_EQ(store->GetDefinitionCount(u"DigitalAlarmDefinitions"), 0u);
    EXPECT_EQ(store->GetDefinitionCount(u"LimitAlarmDefinitions"), 1u);
    EXPECT_EQ(store->GetDefinitionCount(u"DeviceParameters"), 1u);
}

// Readers on other threads keep looking definitions up and reading them while reloads refill them.
TEST_F(DefinitionsTest, ReloadsWhileOtherThreadsRead)
{
    // Both columns of each pair are written with the same value in every round. A reader that
    // finds them different has caught a refill halfway.
    RunSqlite(db, AddRow("DeviceParameters", 3, "P", "ReadCoilStatus_MaxCoils, ReadInputStatus_MaxInputs", "0, 0") +
                      AddRow("Conversions", 2, "C", "LowEU, HighEU", "0, 0"));
    ASSERT_EQ(Load(), S_OK);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            zrl::ComPtr<IZRLDeviceParameters> record;
            // A look-up that finds nothing during a reload is tolerated; only an object that was
            // found has to be consistent.
            if (store->GetDeviceParameters(1, &record) == S_OK) {
                ZRLDeviceParameters p{};
                record->GetParameters(&p);
                if (p.functionLimits[1] != p.functionLimits[2])
                    ++torn;
            }
            zrl::ComPtr<IUnknown> object;
            if (store->GetDefinition(u"Conversions", 1, &object) == S_OK) {
                ZRLConversionRow row{};
                ZRLGetDefinitionRow(object.Get(), row);
                if (row.LowEU != row.HighEU)
                    ++torn;
            }
            ++reads;
        }
    });
    for (int i = 1; i <= 6; ++i) {
        const std::string v = std::to_string(i);
        RunSqlite(db, cfgtest::EditRow("DeviceParameters", 1,
                                       "ReadCoilStatus_MaxCoils = " + v + ", ReadInputStatus_MaxInputs = " + v) +
                          cfgtest::EditRow("Conversions", 1, "LowEU = " + v + ", HighEU = " + v));
        // Rounds 3 and 6 load fully, the others incrementally, so the reader meets both ways of
        // refreshing. The check is an EXPECT because leaving the test here would destroy a thread
        // that is still joinable, which ends the process.
        EXPECT_EQ(Load(i % 3 != 0), S_OK);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    // Zero torn reads prove nothing if the reader never ran, so at least one complete pass is
    // required.
    EXPECT_GT(reads.load(), 0);
}

TEST_F(DefinitionsTest, ServerFactoryMakesConversionsAndSignals)
{
    // Replaces the fixture's factory before the first load, so that load already creates working
    // conversions and signals instead of plain row holders.
    store->SetDefinitionFactory(std::make_unique<ZRLServerDefinitionFactory>());
    RunSqlite(db,
              AddRow("Conversions", 2, "Linear", "Type, LowEU, HighEU, LowIR, HighIR, Clamping, LowClamp, HighClamp",
                     "1, 0, 1, 0, 10000, 0, 0, 1") +
                  AddRow("SimulationSignals", 4, "Sine", "Type, Period", "4, 10"));
    ASSERT_EQ(Load(), S_OK);

    zrl::ComPtr<IOPCConversion> conversion;
    ASSERT_EQ(store->GetConversion(1, &conversion), S_OK);
    VARIANT in;
    VARIANT out;
    VariantInit(&in);
    VariantInit(&out);
    in.vt = VT_R8;
    // Raw 0 to 10000 maps to 0 to 1, so 2500 / 10000 gives 0.25. A double holds that value
    // exactly, which allows the comparison with EXPECT_EQ.
    in.dblVal = 2500;
    ASSERT_EQ(conversion->FromDevice(&in, &out), S_OK);
    EXPECT_EQ(out.dblVal, 0.25);

    zrl::ComPtr<IOPCSimulationSignal> signal;
    ASSERT_EQ(store->GetSimulationSignal(1, &signal), S_OK);
    FILETIME time{};
    WORD quality = 0;
    VARIANT value;
    VariantInit(&value);
    ASSERT_EQ(signal->Read(0, &time, &quality, &value), S_OK);
    EXPECT_EQ(quality, 192);
    VariantClear(&value);
    // ID 0 yields a separate signal for each request. Both are held at the same time, so different
    // addresses really mean different objects and not reused memory.
    zrl::ComPtr<IOPCSimulationSignal> manual1;
    zrl::ComPtr<IOPCSimulationSignal> manual2;
    ASSERT_EQ(store->GetSimulationSignal(0, &manual1), S_OK);
    ASSERT_EQ(store->GetSimulationSignal(0, &manual2), S_OK);
    EXPECT_NE(manual1.Get(), manual2.Get());

    // The conversion is refilled in place; a signal whose type changed is replaced.
    RunSqlite(db,
              cfgtest::EditRow("Conversions", 1, "Type = 0") + cfgtest::EditRow("SimulationSignals", 1, "Type = 0"));
    ASSERT_EQ(Load(true), S_OK);
    // Starts at -1 so that the 0 expected below must have been written by the call.
    LONG type = -1;
    EXPECT_EQ(conversion->GetConversionType(&type), S_OK);
    EXPECT_EQ(type, 0);
    zrl::ComPtr<IOPCSimulationSignal> counter;
    ASSERT_EQ(store->GetSimulationSignal(1, &counter), S_OK);
    // signal still holds the old object, so the new one cannot have been given its address. Users
    // who keep a signal across a reload have to look it up again to get the new type.
    EXPECT_NE(counter.Get(), signal.Get());

    // A row the conversion refuses ends the load, and says which row.
    RunSqlite(db, AddRow("Conversions", 2, "Broken", "LowEU, HighEU", "5, 5"));
    // LowEU and HighEU are both 5, a range of width 0 that gives nothing to scale by. The
    // conversion's refusal comes back unchanged as the result of the load.
    EXPECT_EQ(Load(true), E_INVALIDARG);
    EXPECT_TRUE(component->HasTrace(800, u"Row 2 of \"Conversions\" was refused"));
}

TEST_F(DefinitionsTest, ReservedArgumentIsRefused)
{
    // The database is opened successfully first, so the refusal below can only come from the
    // non-zero second argument.
    CDataSource source;
    ASSERT_EQ(store->OpenDatabase(Wide().c_str(), source), S_OK);
    EXPECT_EQ(store->LoadTables(source, 1, 0, 0), E_NOTIMPL);
}

// A refill in place is never seen half-written by a reader on another thread.
TEST(DefinitionRecords, RefillIsAtomicForReaders)
{
    ZRLDeviceParametersRow a{};
    ZRLDeviceParametersRow b{};
    // Row a has ones and cleared flags, row b twos and set flags. The fields compared by the
    // reader differ between the two, so a mixture can be recognised from the record alone.
    a.ReadCoilStatus_MaxCoils = a.ReadInputStatus_MaxInputs = a.ExtendedMemorySize = 1;
    b.ReadCoilStatus_MaxCoils = b.ReadInputStatus_MaxInputs = b.ExtendedMemorySize = 2;
    b.WordSwap = b.SwapBits = VARIANT_TRUE;
    for (auto& flag : b.DiagnosticCode)
        flag = VARIANT_TRUE;
    zrl::ComPtr<IZRLDeviceParameters> record;
    ASSERT_EQ(CreateDeviceParametersRecord(a, &record), S_OK);

    ZRLConversionRow ca{};
    ZRLConversionRow cb{};
    ca.LowEU = ca.HighEU = 1;
    cb.LowEU = cb.HighEU = 2;
    ZRLRowDefinitionFactory factory;
    zrl::ComPtr<IUnknown> conversion;
    ASSERT_EQ(factory.CreateConversion(ca, &conversion), S_OK);

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop.load()) {
            ZRLDeviceParameters p{};
            record->GetParameters(&p);
            // The first limit tells which row the record should hold, and the rest must agree:
            // with 2 the flags have to be -1, otherwise 0.
            const bool second = p.functionLimits[1] == 2;
            if (p.functionLimits[2] != p.functionLimits[1] || p.functionLimits[12] != p.functionLimits[1] ||
                p.wordSwap != (second ? -1 : 0) || p.diagnosticCodes[21] != (second ? -1 : 0))
                ++torn;
            ZRLConversionRow row{};
            ZRLGetDefinitionRow(conversion.Get(), row);
            if (row.LowEU != row.HighEU)
                ++torn;
        }
    });
    // The record starts as a, and pass 0 writes b, pass 1 writes a, and so on. Each pass therefore
    // changes the compared fields and gives the reader a chance to see a half-finished refill.
    for (int i = 0; i < 20000; ++i) {
        // A non-null pointer on entry asks for that object to be refilled instead of a new one.
        // The raw copy adds no reference; record keeps the object alive.
        IZRLDeviceParameters* same = record.Get();
        ASSERT_EQ(CreateDeviceParametersRecord(i % 2 ? a : b, &same), S_OK);
        IUnknown* sameConversion = conversion.Get();
        ASSERT_EQ(factory.CreateConversion(i % 2 ? ca : cb, &sameConversion), S_OK);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

// Takes the place of the DA and AE sub-components, so the server component can be created without
// real servers behind it.
class FakeSubComponent : public COPCComponent
{
public:
    ZRL_BEGIN_INTERFACE_MAP(FakeSubComponent)
    ZRL_INTERFACE_ENTRY(IOPCComponent)
    ZRL_END_INTERFACE_MAP()
    HRESULT NotifyShutdown(LPCWSTR) override { return S_OK; }
    HRESULT DisconnectClients() override { return S_OK; }
};

TEST(ZRLServerComponentTest, NamesTheServerAndLoadsTheSensorStore)
{
    cfgtest::ScratchDir dir;
    ::setenv("ZRL_REGISTRY_ROOT", (dir / "registry").c_str(), 1);
    // The creators and the registry root are process-wide and are set before the component is
    // created. They are reset at the end so that later tests do not inherit them.
    SetSubComponentCreator(kUserKindDA, &zrl::CreateComInstance<FakeSubComponent>);
    SetSubComponentCreator(kUserKindAE, &zrl::CreateComInstance<FakeSubComponent>);
    {
        // The inner block releases the component and the store while the creators and the registry
        // root are still in place.
        zrl::ComPtr<zrl::ComObject<ZRLServerComponent>> component;
        ASSERT_EQ(zrl::CreateObject(component), S_OK);
        EXPECT_EQ(component->GetMakerName(), u"ZRL");
        EXPECT_EQ(component->GetServerName(), u"ZRL OPC Server");
        EXPECT_EQ(component->GetToolkitKeyName(), u"ZRL OPC Server");
        LPWSTR name = nullptr;
        ASSERT_EQ(component->GetConfigurationFileName(&name), S_OK);
        EXPECT_EQ(CoTaskMemToWString(name), u"ZRL OPC Server");

        const auto db = dir / "config.mdb";
        cfgtest::BuildDatabase(db);
        RunSqlite(db, AddRow("DeviceParameters", 3, "P", "ReadCoilStatus_MaxCoils", "33"));
        CRegKey key;
        // The path joins the maker name and the toolkit key name checked above. FileName has to be
        // written before the store is attached, because the store is never handed a path in this
        // test.
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZRL\\ZRL OPC Server\\Configuration"), ERROR_SUCCESS);
        ASSERT_EQ(key.SetStringValue(u"FileName", OPCUtf8ToWide(db.string()).c_str()), ERROR_SUCCESS);

        zrl::ComPtr<IOPCConfiguration> store;
        ASSERT_EQ(component->CreateConfiguration(&store), S_OK);
        ASSERT_EQ(store->SetServerComponent(component.Get()), S_OK);
        // The test never calls Load itself: once store and component are connected, the
        // definitions can be looked up.
        EXPECT_EQ(component->SetConfigurationSource(store.Get(), FALSE), S_OK);
        zrl::ComPtr<IZRLConfiguration> sensorStore;
        ASSERT_EQ(store->QueryInterface(IZRLConfiguration::kIID, reinterpret_cast<void**>(&sensorStore)), S_OK);
        zrl::ComPtr<IZRLDeviceParameters> parameters;
        ASSERT_EQ(sensorStore->GetDeviceParameters(1, &parameters), S_OK);
        LONG limits[kZRLFunctionLimitCount] = {};
        ASSERT_EQ(parameters->GetFunctionLimits(limits), S_OK);
        EXPECT_EQ(limits[1], 33);
        // Starts at 9 so that a call that writes nothing is not taken for an unchanged database.
        WORD code = 9;
        EXPECT_EQ(store->CheckForUpdate(&code), S_OK);
        EXPECT_EQ(code, OPC_CONFIG_UNCHANGED);
        store->SetServerComponent(nullptr);
    }
    SetSubComponentCreator(kUserKindDA, nullptr);
    SetSubComponentCreator(kUserKindAE, nullptr);
    ::unsetenv("ZRL_REGISTRY_ROOT");
}

} // namespace
