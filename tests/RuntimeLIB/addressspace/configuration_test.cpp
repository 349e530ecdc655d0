#include "RuntimeLIB/addressspace/OPCConfiguration.h"
#include "RuntimeLIB/addressspace/OPCConfigurationRows.h"
#include "RuntimeLIB/addressspace/OPCSimulationSignal.h"
#include "tests/RuntimeLIB/addressspace/configuration_test_support.h"

#include "platform/com/alloc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using cfgtest::AddRow;
using cfgtest::RunSqlite;

namespace {

// A store whose definition step records its arguments and can be made to fail.
class RecordingConfiguration : public COPCConfiguration
{
public:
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

class ConfigurationTest : public ::testing::Test
{
protected:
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
        if (store)
            store->SetServerComponent(nullptr);
    }

    static std::u16string Wide(const std::filesystem::path& path) { return OPCUtf8ToWide(path.string()); }

    HRESULT LoadFile() { return store->Load(Wide(db).c_str(), 0); }

    WORD Check()
    {
        WORD code = 99;
        EXPECT_EQ(store->CheckForUpdate(&code), S_OK);
        return code;
    }

    std::filesystem::path WriteDataLink(const std::string& name, const std::filesystem::path& target)
    {
        const std::filesystem::path udl = dir / name;
        std::ofstream out(udl, std::ios::binary);
        out << "[oledb]\r\n; Everything after this line is an OLE DB initstring\r\n"
            << "Provider=ZRL.SQLite.1;Data Source=" << target.filename().string() << ";Mode=ReadWrite\r\n";
        return udl;
    }

    cfgtest::ScratchDir dir;
    std::filesystem::path db;
    zrl::ComPtr<zrl::ComObject<RecordingConfiguration>> store;
    zrl::ComPtr<zrl::ComObject<cfgtest::FakeServerComponent>> component;
};

TEST_F(ConfigurationTest, ReadsSequencesAndTableIDs)
{
    RunSqlite(db, "INSERT INTO IDSequences VALUES ('$Devices', 42); INSERT INTO IDSequences VALUES ('Other', 7);"
                  "INSERT INTO IDSequences VALUES ('$Del$Devices', 3);");
    ASSERT_EQ(LoadFile(), S_OK);
    LONG value = 0;
    EXPECT_EQ(store->GetSequenceValue(u"$Devices", &value), S_OK);
    EXPECT_EQ(value, 41);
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
    EXPECT_EQ(store->GetCurFile(&name), S_FALSE);
    EXPECT_EQ(std::u16string(name), u"*.mdb");
    CoTaskMemFree(name);

    const std::u16string missing = Wide(dir / "missing.mdb");
    EXPECT_EQ(store->Load(missing.c_str(), 0), S_FALSE);
    EXPECT_EQ(store->calls, 0);
    EXPECT_EQ(store->GetCurFile(&name), S_OK);
    EXPECT_EQ(std::u16string(name), missing);
    CoTaskMemFree(name);
    EXPECT_TRUE(component->HasTrace(800, u"Failed opening"));

    // Until a load succeeds the check offers a full reload.
    component->fileName = missing;
    EXPECT_EQ(Check(), OPC_CONFIG_FULL);
}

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
    EXPECT_EQ(detached->CheckForUpdate(&code), E_POINTER);

    RunSqlite(db, AddRow("Conversions", 2, "C1"));
    ASSERT_EQ(LoadFile(), S_OK);
    EXPECT_EQ(Check(), OPC_CONFIG_UNCHANGED);

    std::u16string upper = component->fileName;
    for (auto& c : upper)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - 32);
    component->fileName = upper;
    EXPECT_EQ(Check(), OPC_CONFIG_UNCHANGED);
    component->fileName = Wide(dir / "other.mdb");
    EXPECT_EQ(Check(), OPC_CONFIG_FULL);
    component->fileName = Wide(db);

    RunSqlite(db, AddRow("Conversions", 2, "C2"));
    EXPECT_EQ(Check(), OPC_CONFIG_INCREMENTAL);
    ASSERT_EQ(LoadFile(), S_OK);
    EXPECT_EQ(Check(), OPC_CONFIG_UNCHANGED);
}

TEST_F(ConfigurationTest, CheckForUpdateComparesEachSequence)
{
    RunSqlite(db, "INSERT INTO IDSequences VALUES ('$Conversions', 10); INSERT INTO IDSequences VALUES ('$Devices', 10);");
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
    EXPECT_EQ(Check(), OPC_CONFIG_INCREMENTAL);
    ASSERT_EQ(LoadFile(), S_OK);
    RunSqlite(db, "DELETE FROM IDSequences WHERE SeqName = '$Folders1';");
    EXPECT_EQ(Check(), OPC_CONFIG_FULL);
}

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

    component->dataLinkName = Wide(WriteDataLink("other.udl", db));
    EXPECT_EQ(Check(), OPC_CONFIG_FULL);
    component->dataLinkName = Wide(udl);
    component->hasDataLink = false; // the component would now load "FileName"
    EXPECT_EQ(Check(), OPC_CONFIG_FULL);
}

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
        ASSERT_EQ(store->OpenDatabase(Wide(db).c_str(), source), S_OK);
        EXPECT_EQ(source.GetMode(), DB_MODE_SHARE_DENY_WRITE);
    }
}

TEST_F(ConfigurationTest, EmptyRegistriesAndManualSignal)
{
    DWORD count = 7;
    DWORD* ids = reinterpret_cast<DWORD*>(&count);
    EXPECT_EQ(store->GetDigitalAlarmDefinitionIDs(&count, &ids), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ids, nullptr);
    IOPCConversion* conversion = nullptr;
    EXPECT_EQ(store->GetConversion(1, &conversion), E_FAIL);
    IUnknown* definition = nullptr;
    EXPECT_EQ(store->GetLimitAlarmDefinition(1, &definition), E_FAIL);

    // Signal 0 is a new manual-value signal at every call, never kept.
    zrl::ComPtr<IOPCSimulationSignal> first;
    zrl::ComPtr<IOPCSimulationSignal> second;
    ASSERT_EQ(store->GetSimulationSignal(0, &first), S_OK);
    ASSERT_EQ(store->GetSimulationSignal(0, &second), S_OK);
    EXPECT_NE(first.Get(), second.Get());
    IOPCSimulationSignal* absent = nullptr;
    EXPECT_EQ(store->GetSimulationSignal(5, &absent), E_FAIL);
}

} // namespace
