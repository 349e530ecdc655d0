/*
 * Runs a configuration store against real SQLite files, built and edited by a separate sqlite3
 * process, and checks loading, update detection and the namespace the store owns. The store under
 * test is a subclass whose LoadTables and whose namespace's DBExchange only record their arguments
 * and return a preset result, so no definition rows are needed. A load reads the sequences, calls
 * LoadTables and then DBExchange, and the tests read back what was recorded. The namespace is
 * created when a component is attached, so `recording` can be used only after SetServerComponent.
 */
#include "RuntimeLIB/addressspace/OPCConfiguration.h"
#include "RuntimeLIB/addressspace/OPCConfigurationRows.h"
#include "RuntimeLIB/addressspace/OPCSimulationSignal.h"
#include "platform/db/provider.h"
#include "tests/RuntimeLIB/addressspace/configuration_test_support.h"
#include "tests/RuntimeLIB/addressspace/namespace_fixture.h"

#include "RuntimeLIB/framework/OPCRuntimeInterfaces.h"

#include "platform/com/alloc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sys/stat.h>

using cfgtest::AddRow;
using cfgtest::RunSqlite;

namespace {

// The two recording classes refer to each other: the namespace points to its store, and the store
// creates the namespace. This declaration lets the pointer be declared first, and DBExchange,
// which looks inside the store, is defined after both.
class RecordingConfiguration;

// A namespace whose exchange step records what it was given and when.
class RecordingNameSpace : public nstest::TestNameSpace
{
public:
    HRESULT DBExchange(CDataSource& dataSource, DWORD mode, DWORD reserved, DWORD incremental) override;

    // Uncounted pointer, set by CreateNameSpace before the store can run an exchange. DBExchange
    // uses it without a null check, so a namespace created another way must set it too.
    RecordingConfiguration* store = nullptr;
    int exchanges = 0;
    // This and the 99s below are start values that differ from what the tests expect, so an
    // exchange that never ran cannot pass for one that recorded 0.
    int definitionLoadsBefore = -1;
    bool storeLockedMeanwhile = false;
    bool open = false;
    std::filesystem::path path;
    DWORD lastMode = 99;
    DWORD lastReserved = 99;
    DWORD lastIncremental = 99;
    HRESULT result = E_NOTIMPL; // as a namespace without an exchange step
};

// A store whose definition step records its arguments and can be made to fail.
class RecordingConfiguration : public COPCConfiguration
{
public:
    // Replaces the namespace the store would create with the recording one. `recording` is a
    // second, uncounted pointer to the same object, so it is valid only while the store or a test
    // keeps the namespace alive. On failure neither output is touched.
    HRESULT CreateNameSpace(IOPCNameSpaceInternal** nameSpace) override
    {
        zrl::ComObject<RecordingNameSpace>* created = nullptr;
        const HRESULT hr = zrl::CreateObject(&created);
        if (FAILED(hr))
            return hr;
        created->store = this;
        recording = created;
        *nameSpace = created;
        return S_OK;
    }
    RecordingNameSpace* recording = nullptr;

    // Never reads the data source. A test injects a failure through `result`, and `calls` tells
    // whether a load got as far as the definitions.
    HRESULT LoadTables(CDataSource&, DWORD reserved, LONG idTotal, DWORD incremental) override
    {
        ++calls;
        lastReserved = reserved;
        lastIdTotal = idTotal;
        lastIncremental = incremental;
        return result;
    }
    int calls = 0;
    DWORD lastReserved = 99;
    LONG lastIdTotal = -1;
    DWORD lastIncremental = 99;
    HRESULT result = S_OK;
};

HRESULT RecordingNameSpace::DBExchange(CDataSource& dataSource, DWORD mode, DWORD reserved, DWORD incremental)
{
    ++exchanges;
    // Copied at the moment of the exchange to prove the order: during the second load it must be
    // 2. It would be 1 if the exchange ran before LoadTables.
    definitionLoadsBefore = store->calls;
    open = dataSource.IsOpen();
    path = dataSource.GetDataSourcePath();
    lastMode = mode;
    lastReserved = reserved;
    lastIncremental = incremental;
    // The load holds the store lock across the exchange: another thread cannot take it.
    storeLockedMeanwhile = !std::async(std::launch::async, [this] {
                                // The probe needs its own thread, because the thread running the
                                // load may already own the lock and its own try_lock would prove
                                // nothing. A lock that was taken is released on the same thread,
                                // and get() waits for that before the load goes on.
                                const bool taken = store->StoreLock().try_lock();
                                if (taken)
                                    store->StoreLock().unlock();
                                return taken;
                            }).get();
    return result;
}

class ConfigurationTest : public ::testing::Test
{
protected:
    // Attaching the component comes last because the store creates its namespace there. Every test
    // of this fixture therefore starts with `store->recording` set and with a component whose file
    // name is the database that LoadFile loads.
    void SetUp() override
    {
        db = dir / "config.mdb";
        cfgtest::BuildDatabase(db);
        ASSERT_TRUE(SUCCEEDED(zrl::CreateObject(store)));
        ASSERT_TRUE(SUCCEEDED(zrl::CreateObject(component)));
        component->fileName = Wide(db);
        ASSERT_EQ(store->SetServerComponent(component.Get()), S_OK);
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp stopped at a failed assertion, so the store may still be
        // null. Detaching the component drops the namespace, which lets go of the store, before
        // the smart pointers are released.
        if (store)
            store->SetServerComponent(nullptr);
    }

    static std::u16string Wide(const std::filesystem::path& path) { return OPCUtf8ToWide(path.string()); }

    HRESULT LoadFile() { return store->Load(Wide(db).c_str(), 0); }

    // Asks the store how the component's current source compares with what was loaded. The start
    // value makes a call that returns S_OK without writing a code show up in the caller's
    // comparison.
    WORD Check()
    {
        WORD code = 99;
        EXPECT_EQ(store->CheckForUpdate(&code), S_OK);
        return code;
    }

    // Only the file name of the target is written, so for config.mdb the line holds "Data
    // Source=config.mdb" and must be resolved against the directory of the data link. Targets
    // therefore have to lie in the scratch directory. The stream is closed on return, so the text
    // is on disk before a load reads it.
    std::filesystem::path WriteDataLink(const std::string& name, const std::filesystem::path& target)
    {
        const std::filesystem::path udl = dir / name;
        std::ofstream out(udl, std::ios::binary);
        out << "[oledb]\r\n; Everything after this line is an OLE DB initstring\r\n"
            << "Provider=ZRL.SQLite.1;Data Source=" << target.filename().string() << ";Mode=ReadWrite\r\n";
        return udl;
    }

    // Declared first so that it is destroyed last: the directory is removed only after the store
    // and the component have been released.
    cfgtest::ScratchDir dir;
    std::filesystem::path db;
    zrl::ComPtr<zrl::ComObject<RecordingConfiguration>> store;
    zrl::ComPtr<zrl::ComObject<cfgtest::FakeServerComponent>> component;
};

// IDSequences holds the next number to hand out, so the last one used is one less: 42 reads as 41
// and 3 as 2. The total is 41 + 2 = 43, and LoadTables receives that same total.
TEST_F(ConfigurationTest, ReadsSequencesAndTableIDs)
{
    RunSqlite(db, "INSERT INTO IDSequences VALUES ('$Devices', 42); INSERT INTO IDSequences VALUES ('Other', 7);"
                  "INSERT INTO IDSequences VALUES ('$Del$Devices', 3);");
    ASSERT_EQ(LoadFile(), S_OK);
    LONG value = 0;
    EXPECT_EQ(store->GetSequenceValue(u"$Devices", &value), S_OK);
    EXPECT_EQ(value, 41);
    // A series counts only when its name starts with "$". "Other" can neither be looked up nor
    // adds its 6 to the total.
    EXPECT_EQ(store->GetSequenceValue(u"Other", &value), E_FAIL);
    EXPECT_EQ(store->GetSequenceTotal(), 41 + 2);
    EXPECT_EQ(store->lastIdTotal, 43);
    EXPECT_EQ(store->lastReserved, 0u);

    LONG id = 0;
    EXPECT_EQ(store->GetTableID(u"DataItems1", &id), S_OK);
    EXPECT_EQ(id, 11);
    EXPECT_EQ(store->GetTableID(u"NoSuchTable", &id), E_INVALIDARG);

    // Table IDs are read once per store.
    RunSqlite(db, "INSERT INTO TableIDs (TableName) VALUES ('Extra');");
    ASSERT_EQ(LoadFile(), S_OK);
    EXPECT_EQ(store->GetTableID(u"Extra", &id), E_INVALIDARG);
}

// The term ID - ID - 9223372036854775807 - 1 is the smallest 64-bit integer, and SQLite's abs()
// raises an overflow error for it because the positive value does not fit. Only the DataItems1 row
// takes that branch, so the view can be opened and fails while its rows are fetched.
TEST_F(ConfigurationTest, TableIDsReadOnlyInPartAreReadAgain)
{
    // A view that fails at run time on one row: the rows before it are delivered, then the
    // fetch fails.
    RunSqlite(db, "CREATE TABLE TableIDsCopy AS SELECT * FROM TableIDs; DROP TABLE TableIDs;"
                  "CREATE VIEW TableIDs AS SELECT CASE WHEN TableName = 'DataItems1' "
                  "THEN abs(ID - ID - 9223372036854775807 - 1) ELSE ID END AS ID, TableName FROM TableIDsCopy;");
    EXPECT_TRUE(FAILED(LoadFile()));
    EXPECT_TRUE(
        component->HasTrace(800, u"Failed loading records for \"TableIDs\" in COPCConfiguration::ReadTableIDsTable."));
    LONG id = 0;
    // Nothing of a partial read is kept. The table IDs count as read only after a complete pass,
    // which is why the next load, with the view repaired, reads them again.
    EXPECT_EQ(store->GetTableID(u"Conversions", &id), E_INVALIDARG);

    RunSqlite(db, "DROP VIEW TableIDs; CREATE VIEW TableIDs AS SELECT ID, TableName FROM TableIDsCopy;");
    ASSERT_EQ(LoadFile(), S_OK);
    EXPECT_EQ(store->GetTableID(u"DataItems1", &id), S_OK);
    EXPECT_EQ(id, 11);
}

// Unlike a failed read of TableIDs, a missing IDSequences table does not fail the load. The total
// is then 0 and a lookup of any series answers E_FAIL.
TEST_F(ConfigurationTest, MissingSequenceTableLoadsWithEmptyMap)
{
    RunSqlite(db, "DROP TABLE IDSequences;");
    ASSERT_EQ(LoadFile(), S_OK);
    LONG value = 0;
    EXPECT_EQ(store->GetSequenceValue(u"$Devices", &value), E_FAIL);
    EXPECT_EQ(store->GetSequenceTotal(), 0);
}

TEST_F(ConfigurationTest, UnopenableFileIsNoConfigurationAndRecorded)
{
    LPOLESTR name = nullptr;
    // Before any load the store answers S_FALSE and still returns a string, a default pattern. The
    // caller has to free it in this case as well as after S_OK.
    EXPECT_EQ(store->GetCurFile(&name), S_FALSE);
    EXPECT_EQ(std::u16string(name), u"*.mdb");
    CoTaskMemFree(name);

    const std::u16string missing = Wide(dir / "missing.mdb");
    // S_FALSE is a success code, so a caller that tests only FAILED() would take this for a
    // finished load. LoadTables is not reached, yet the name is remembered and GetCurFile reports
    // it from now on.
    EXPECT_EQ(store->Load(missing.c_str(), 0), S_FALSE);
    EXPECT_EQ(store->calls, 0);
    EXPECT_EQ(store->GetCurFile(&name), S_OK);
    EXPECT_EQ(std::u16string(name), missing);
    CoTaskMemFree(name);
    EXPECT_TRUE(component->HasTrace(800, u"Failed opening"));

    // Until a load succeeds the check offers a full reload.
    component->fileName = missing;
    // The component now names the very file the store remembers, so the names agree. The full
    // reload comes from there having been no successful load.
    EXPECT_EQ(Check(), OPC_CONFIG_FULL);
}

// The error of the definition step comes back unchanged, and the loaded total stays 0 although the
// sequences had been read by then. The total is taken over only when the whole load succeeds, so a
// failed load cannot look up to date.
TEST_F(ConfigurationTest, FailedLoadIsReturnedAndTraced)
{
    store->result = E_UNEXPECTED;
    EXPECT_EQ(LoadFile(), E_UNEXPECTED);
    EXPECT_TRUE(component->HasTrace(800, u"definition tables"));
    EXPECT_EQ(store->GetLoadedIDTotal(), 0);
    // A store never loaded successfully is offered a full reload.
    EXPECT_EQ(Check(), OPC_CONFIG_FULL);

    store->result = S_OK;
    EXPECT_EQ(LoadFile(), S_OK);
    EXPECT_EQ(Check(), OPC_CONFIG_UNCHANGED);
}

// A load uses the flag up. The data-link load below follows an incremental one and gets 0,
// although nothing reset the flag in between.
TEST_F(ConfigurationTest, IncrementalFlagStartsAtZeroAndAppliesToOneLoad)
{
    EXPECT_EQ(store->GetIncrementalLoad(), 0);
    ASSERT_EQ(LoadFile(), S_OK);
    EXPECT_EQ(store->lastIncremental, 0u);

    ASSERT_EQ(store->SetIncrementalLoad(TRUE), S_OK);
    ASSERT_EQ(LoadFile(), S_OK);
    EXPECT_EQ(store->lastIncremental, 1u);

    // A data-link load is never given the flag by the component: it must be full.
    const auto udl = WriteDataLink("config.udl", db);
    zrl::ComPtr<IOPCPersistDataLink> dataLink;
    ASSERT_EQ(store->QueryInterface(IOPCPersistDataLink::kIID, reinterpret_cast<void**>(&dataLink)), S_OK);
    ASSERT_EQ(dataLink->Load(Wide(udl).c_str(), 0), S_OK);
    EXPECT_EQ(store->lastIncremental, 0u);
}

TEST_F(ConfigurationTest, CheckForUpdateByFileName)
{
    zrl::ComPtr<zrl::ComObject<RecordingConfiguration>> detached;
    ASSERT_TRUE(SUCCEEDED(zrl::CreateObject(detached)));
    WORD code = 0;
    // Without a component there is no configured source to compare with, and the check fails
    // instead of returning a code.
    EXPECT_EQ(detached->CheckForUpdate(&code), E_POINTER);

    RunSqlite(db, AddRow("Conversions", 2, "C1"));
    ASSERT_EQ(LoadFile(), S_OK);
    EXPECT_EQ(Check(), OPC_CONFIG_UNCHANGED);

    // Source names are compared without regard to ASCII letter case: subtracting 32 turns 'a' (97)
    // into 'A' (65). On a case-sensitive file system the changed path names no file, and the
    // answer must still be unchanged.
    std::u16string upper = component->fileName;
    for (auto& c : upper)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - 32);
    component->fileName = upper;
    EXPECT_EQ(Check(), OPC_CONFIG_UNCHANGED);
    component->fileName = Wide(dir / "other.mdb");
    EXPECT_EQ(Check(), OPC_CONFIG_FULL);
    component->fileName = Wide(db);

    // AddRow advances the "$Conversions" series by one. The number now exceeds the loaded one
    // while the source is the same, so an incremental load is enough until the next load takes the
    // new number over.
    RunSqlite(db, AddRow("Conversions", 2, "C2"));
    EXPECT_EQ(Check(), OPC_CONFIG_INCREMENTAL);
    ASSERT_EQ(LoadFile(), S_OK);
    EXPECT_EQ(Check(), OPC_CONFIG_UNCHANGED);
}

TEST_F(ConfigurationTest, CheckForUpdateComparesEachSequence)
{
    // Both series load as 9, a total of 18. After the update below they read as 6 and 12, again
    // 18, so a check that compared only totals would report no change.
    RunSqlite(db,
              "INSERT INTO IDSequences VALUES ('$Conversions', 10); INSERT INTO IDSequences VALUES ('$Devices', 10);");
    ASSERT_EQ(LoadFile(), S_OK);
    // A compaction realigned one series downwards while the other grew: the total is unchanged,
    // but numbers at or below what was loaded may be handed out again.
    RunSqlite(db, "UPDATE IDSequences SET ID = 7 WHERE SeqName = '$Conversions';"
                  "UPDATE IDSequences SET ID = 13 WHERE SeqName = '$Devices';");
    EXPECT_EQ(store->GetSequenceTotal(), 18);
    EXPECT_EQ(Check(), OPC_CONFIG_FULL);
    ASSERT_EQ(LoadFile(), S_OK);
    EXPECT_EQ(Check(), OPC_CONFIG_UNCHANGED);

    // A new series counts as growth; a vanished one needs a full reload.
    RunSqlite(db, "INSERT INTO IDSequences VALUES ('$Folders1', 2);");
    // The new series reads as 1 and has no loaded counterpart.
    EXPECT_EQ(Check(), OPC_CONFIG_INCREMENTAL);
    ASSERT_EQ(LoadFile(), S_OK);
    RunSqlite(db, "DELETE FROM IDSequences WHERE SeqName = '$Folders1';");
    EXPECT_EQ(Check(), OPC_CONFIG_FULL);
}

// While the component has a data link, its name is what the check compares, and the component's
// file name plays no part.
TEST_F(ConfigurationTest, CheckForUpdateAfterDataLinkLoadComparesTheDataLink)
{
    const auto udl = WriteDataLink("config.udl", db);
    component->hasDataLink = true;
    component->dataLinkName = Wide(udl);
    zrl::ComPtr<IOPCPersistDataLink> dataLink;
    ASSERT_EQ(store->QueryInterface(IOPCPersistDataLink::kIID, reinterpret_cast<void**>(&dataLink)), S_OK);
    ASSERT_EQ(dataLink->Load(Wide(udl).c_str(), 0), S_OK);
    EXPECT_EQ(store->GetSourceKind(), DWORD{COPCConfiguration::kDataLinkFile});

    LPOLESTR name = nullptr;
    EXPECT_EQ(dataLink->GetCurFile(&name), S_OK);
    EXPECT_EQ(std::u16string(name), Wide(udl));
    CoTaskMemFree(name);

    EXPECT_EQ(Check(), OPC_CONFIG_UNCHANGED);
    RunSqlite(db, AddRow("Conversions", 2, "C1"));
    EXPECT_EQ(Check(), OPC_CONFIG_INCREMENTAL);

    // This link leads to the same database as the loaded one, yet a full reload is asked for: the
    // name of the link is compared, not the database behind it.
    component->dataLinkName = Wide(WriteDataLink("other.udl", db));
    EXPECT_EQ(Check(), OPC_CONFIG_FULL);
    component->dataLinkName = Wide(udl);
    component->hasDataLink = false; // the component would now load "FileName"
    // The component's file name is the very database the link leads to. The kind of source has
    // changed, though, and that alone calls for a full reload.
    EXPECT_EQ(Check(), OPC_CONFIG_FULL);
}

// The link file itself exists and can be read; only the database it names is absent. The answer is
// the same S_FALSE and trace as for a plain file that cannot be opened.
TEST_F(ConfigurationTest, DataLinkThatCannotBeOpenedIsNoConfiguration)
{
    zrl::ComPtr<IOPCPersistDataLink> dataLink;
    ASSERT_EQ(store->QueryInterface(IOPCPersistDataLink::kIID, reinterpret_cast<void**>(&dataLink)), S_OK);
    const auto udl = WriteDataLink("broken.udl", dir / "absent.mdb");
    EXPECT_EQ(dataLink->Load(Wide(udl).c_str(), 0), S_FALSE);
    EXPECT_TRUE(component->HasTrace(800, u"Failed opening"));
}

TEST_F(ConfigurationTest, OpenDatabaseChoosesModeByWritability)
{
    CDataSource source;
    ASSERT_EQ(store->OpenDatabase(Wide(db).c_str(), source), S_OK);
    EXPECT_EQ(source.GetMode(), DB_MODE_READ);
    EXPECT_TRUE(source.IsReadOnly());
    source.Close();
    if (::geteuid() != 0) // root writes any file
    {
        ::chmod(db.c_str(), 0444);
        // With write permission gone the mode changes from DB_MODE_READ to
        // DB_MODE_SHARE_DENY_WRITE. The permission need not be restored, because removing a file
        // requires write access to its directory, not to the file.
        ASSERT_EQ(store->OpenDatabase(Wide(db).c_str(), source), S_OK);
        EXPECT_EQ(source.GetMode(), DB_MODE_SHARE_DENY_WRITE);
    }
}

TEST_F(ConfigurationTest, EmptyRegistriesAndManualSignal)
{
    DWORD count = 7;
    // Gives `ids` a non-null start value that is never dereferenced, so the test can tell that the
    // call stored null. In the same way `count` starts at 7 to show that 0 was written.
    DWORD* ids = reinterpret_cast<DWORD*>(&count);
    EXPECT_EQ(store->GetDigitalAlarmDefinitionIDs(&count, &ids), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ids, nullptr);
    IOPCConversion* conversion = nullptr;
    // No load has run, so the registries are empty and a lookup by ID fails with E_FAIL.
    EXPECT_EQ(store->GetConversion(1, &conversion), E_FAIL);
    IUnknown* definition = nullptr;
    EXPECT_EQ(store->GetLimitAlarmDefinition(1, &definition), E_FAIL);

    // Signal 0 is a new manual-value signal at every call, never kept.
    zrl::ComPtr<IOPCSimulationSignal> first;
    zrl::ComPtr<IOPCSimulationSignal> second;
    ASSERT_EQ(store->GetSimulationSignal(0, &first), S_OK);
    ASSERT_EQ(store->GetSimulationSignal(0, &second), S_OK);
    // Both signals are still held here, so different addresses prove two objects. Had the first
    // been released, its memory could have been reused for the second.
    EXPECT_NE(first.Get(), second.Get());
    IOPCSimulationSignal* absent = nullptr;
    EXPECT_EQ(store->GetSimulationSignal(5, &absent), E_FAIL);
}

// ---- The namespace of the store ---------------------------------------------------------------

TEST_F(ConfigurationTest, NameSpaceIsSetUpAndLoadsAfterTheDefinitions)
{
    zrl::ComPtr<IOPCNameSpaceInternal> nameSpace;
    ASSERT_EQ(store->GetNameSpace(&nameSpace), S_OK);
    ASSERT_TRUE(nameSpace);
    RecordingNameSpace* ns = store->recording;
    zrl::ComPtr<IOPCConfiguration> owner;
    EXPECT_EQ(nameSpace->GetOwner(&owner), S_OK);
    EXPECT_EQ(owner.Get(), static_cast<IOPCConfiguration*>(store.Get()));
    DWORD count = 0;
    EXPECT_EQ(nameSpace->GetPropertyCount(&count), S_OK);
    EXPECT_EQ(count, 45u); // Initialize ran

    // A namespace without an exchange step loads nothing and fails nothing.
    ASSERT_EQ(LoadFile(), S_OK);
    // The recorder still returns E_NOTIMPL at this point, and the load succeeds all the same: that
    // one code means there is nothing to exchange, while other failures fail the load.
    EXPECT_EQ(ns->exchanges, 1);

    ns->result = S_OK;
    ASSERT_EQ(LoadFile(), S_OK);
    EXPECT_EQ(ns->exchanges, 2);
    EXPECT_EQ(ns->definitionLoadsBefore, 2);
    EXPECT_TRUE(ns->open);
    EXPECT_EQ(ns->path, db);
    EXPECT_EQ(ns->lastMode, 0u);
    EXPECT_EQ(ns->lastReserved, 0u);
    EXPECT_EQ(ns->lastIncremental, 0u);
    EXPECT_TRUE(ns->storeLockedMeanwhile);

    // The incremental flag reaches the exchange of the next load only.
    ASSERT_EQ(store->SetIncrementalLoad(TRUE), S_OK);
    ASSERT_EQ(LoadFile(), S_OK);
    EXPECT_EQ(ns->lastIncremental, 1u);
    // The namespace has its own copy of the flag, which is back at 0 once the load is over.
    EXPECT_EQ(ns->GetIncrementalLoad(), 0u);
    ASSERT_EQ(LoadFile(), S_OK);
    EXPECT_EQ(ns->lastIncremental, 0u);

    // From a data link the namespace opens what the data link names.
    const auto udl = WriteDataLink("config.udl", db);
    zrl::ComPtr<IOPCPersistDataLink> dataLink;
    ASSERT_EQ(store->QueryInterface(IOPCPersistDataLink::kIID, reinterpret_cast<void**>(&dataLink)), S_OK);
    ASSERT_EQ(dataLink->Load(Wide(udl).c_str(), 0), S_OK);
    // Four file loads and this one make five. The recorded path is the database, not the .udl
    // file, so the link was resolved before the exchange.
    EXPECT_EQ(ns->exchanges, 5);
    EXPECT_EQ(ns->path, db);
}

// With `result` at S_OK the first two failures can come only from opening the source. Afterwards
// the exchange itself fails: LoadTables has succeeded by then, but the load returns the exchange's
// error and leaves the loaded total at 0.
TEST_F(ConfigurationTest, FailedExchangeFailsTheLoad)
{
    // A source the namespace cannot open never reaches the exchange.
    RecordingNameSpace* ns = store->recording;
    ns->result = S_OK;
    EXPECT_TRUE(FAILED(ns->LoadAddressSpace(Wide(dir / "absent.mdb").c_str())));
    EXPECT_TRUE(FAILED(ns->LoadAddressSpaceFromDataLink(Wide(dir / "absent.udl").c_str())));
    EXPECT_EQ(ns->exchanges, 0);

    store->recording->result = E_FAIL;
    EXPECT_EQ(LoadFile(), E_FAIL);
    EXPECT_TRUE(component->HasTrace(800, u"address space"));
    EXPECT_EQ(store->GetLoadedIDTotal(), 0);
    EXPECT_EQ(Check(), OPC_CONFIG_FULL);
}

// The namespace asks the component for its settings while it is set up; the component may hold
// its own lock and wait for the store meanwhile, so the store lock must be free then.
class SettingsComponent : public cfgtest::FakeServerComponent
{
public:
    HRESULT GetNamesCaseSensitive(BOOL* value) override
    {
        auto other = std::async(std::launch::async, [this] {
            const bool taken = store->StoreLock().try_lock();
            if (taken)
                store->StoreLock().unlock();
            return taken;
        });
        // get() is called only once the future is ready, so a probe thread that does not finish
        // within ten seconds counts as a lock that is not free.
        storeFree = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready && other.get();
        *value = FALSE;
        return S_OK;
    }
    HRESULT GetConversionStrictness(DWORD* value) override
    {
        *value = 3;
        return S_OK;
    }
    // Must be set before the component is attached, because GetNamesCaseSensitive is called during
    // SetServerComponent and uses it.
    COPCConfiguration* store = nullptr;
    bool storeFree = false;
};

TEST(ConfigurationNameSpace, SetUpWithoutTheStoreLockTakesTheComponentsSettings)
{
    zrl::ComPtr<zrl::ComObject<RecordingConfiguration>> store;
    zrl::ComPtr<zrl::ComObject<SettingsComponent>> component;
    ASSERT_EQ(zrl::CreateObject(store), S_OK);
    ASSERT_EQ(zrl::CreateObject(component), S_OK);
    component->store = store.Get();
    ASSERT_EQ(store->SetServerComponent(component.Get()), S_OK);
    EXPECT_TRUE(component->storeFree);
    RecordingNameSpace* ns = store->recording;
    BOOL caseSensitive = TRUE;
    ns->GetNamesCaseSensitive(&caseSensitive);
    EXPECT_FALSE(caseSensitive);
    EXPECT_EQ(ns->GetConversionStrictness(), 3u);

    // Dropping the component drops the namespace, which lets go of the store.
    zrl::ComPtr<IOPCNameSpaceInternal> kept;
    // This extra reference keeps the namespace alive after the store has dropped it, so that it
    // can still be asked for its owner.
    store->GetNameSpace(&kept);
    ASSERT_EQ(store->SetServerComponent(nullptr), S_OK);
    zrl::ComPtr<IOPCConfiguration> owner;
    EXPECT_EQ(kept->GetOwner(&owner), S_OK);
    EXPECT_FALSE(owner);
    zrl::ComPtr<IOPCNameSpaceInternal> none;
    // Having no namespace is reported as S_OK with a null pointer, so callers must test the
    // pointer and not just the result.
    EXPECT_EQ(store->GetNameSpace(&none), S_OK);
    EXPECT_FALSE(none);
}

// The hooks are plain functions that take the store as their first argument. Each result is
// therefore compared with the namespace of that store, to show that the call reached it and not
// another one.
TEST_F(ConfigurationTest, RuntimeHooksReachTheStoresNameSpace)
{
    const OPCRUNTIMENAMESPACEHOOKS* hooks = GetRuntimeNameSpaceHooks();
    ASSERT_NE(hooks, nullptr); // registered by every store
    RecordingNameSpace* ns = store->recording;

    zrl::ComPtr<IUnknown> found;
    ASSERT_EQ(hooks->getNameSpace(store.Get(), &found), S_OK);
    zrl::ComPtr<IOPCNameSpaceInternal> internal;
    ASSERT_EQ(found.As(internal), S_OK);
    EXPECT_EQ(internal.Get(), static_cast<IOPCNameSpaceInternal*>(ns));

    EXPECT_TRUE(ns->GetShowPropertyNodes()); // until the runtime says otherwise
    EXPECT_EQ(hooks->setShowPropertyNodes(store.Get(), FALSE), S_OK);
    EXPECT_FALSE(ns->GetShowPropertyNodes());

    nstest::AddTag(nstest::RootOf(ns).Get(), u"T");
    zrl::ComPtr<IUnknown> node;
    EXPECT_EQ(hooks->createItemNode(store.Get(), nullptr, u"", u"Nope", &node), OPC_E_INVALIDITEMID);
    ASSERT_EQ(hooks->createItemNode(store.Get(), nullptr, u"", u"T", &node), S_OK);
    zrl::ComPtr<IOPCItemNodeSetup> setup;
    EXPECT_EQ(node.As(setup), S_OK);
    ASSERT_NE(hooks->resolveItemID, nullptr);
    LPWSTR canonical = nullptr;
    DWORD property = 99;
    ASSERT_EQ(hooks->resolveItemID(store.Get(), u"T", &canonical, &property), S_OK);
    EXPECT_EQ(nstest::Take(canonical), u"T");
    EXPECT_EQ(property, 0u);
    EXPECT_EQ(hooks->resolveItemID(store.Get(), u"Nope", &canonical, &property), OPC_E_INVALIDITEMID);

    // A store that has no component has no namespace.
    zrl::ComPtr<zrl::ComObject<RecordingConfiguration>> bare;
    ASSERT_EQ(zrl::CreateObject(bare), S_OK);
    // `found` held the first store's namespace and must be empty after the failure. Of the four
    // hooks, only setShowPropertyNodes answers a store without a namespace with a success code,
    // S_FALSE; the others return E_UNEXPECTED.
    EXPECT_EQ(hooks->getNameSpace(bare.Get(), &found), E_UNEXPECTED);
    EXPECT_FALSE(found);
    EXPECT_EQ(hooks->setShowPropertyNodes(bare.Get(), TRUE), S_FALSE);
    EXPECT_EQ(hooks->createItemNode(bare.Get(), nullptr, u"", u"T", &node), E_UNEXPECTED);
    EXPECT_EQ(hooks->resolveItemID(bare.Get(), u"T", &canonical, &property), E_UNEXPECTED);
}

} // namespace
