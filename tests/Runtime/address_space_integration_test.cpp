// The address space end to end: a database written by the sqlite3 tool, loaded by the sensor
// store into its namespace, items made by the runtime engine, then the configurator's edits
// taken in by the periodic configuration check.
#include "tests/Runtime/address_space_support.h"

#include "RuntimeLIB/addressspace/OPCConversion.h"
#include "RuntimeLIB/framework/OPCClock.h"

#include <algorithm>
#include <cmath>

using namespace astest;

namespace {

void FreeRecord(OPCITEMPROPERTIES& record)
{
    for (DWORD p = 0; p < record.dwNumProperties; ++p) {
        CoTaskMemFree(record.pItemProperties[p].szItemID);
        CoTaskMemFree(record.pItemProperties[p].szDescription);
        VariantClear(&record.pItemProperties[p].vValue);
    }
    CoTaskMemFree(record.pItemProperties);
}

WORD QualityOf(IOPCItemNode* node)
{
    FILETIME timestamp{};
    WORD quality = 0xFFFF;
    VARIANT value;
    VariantInit(&value);
    EXPECT_EQ(node->ReadProperty(nullptr, kItemKeyValue, &timestamp, &quality, &value), S_OK);
    VariantClear(&value);
    return quality;
}

bool IsRemoved(IOPCItemNode* node)
{
    BOOL removed = FALSE;
    EXPECT_EQ(node->IsRemoved(&removed), S_OK);
    return removed != FALSE;
}

std::vector<std::u16string> BrowseAll(IOPCNameSpaceInternal* nameSpace, const std::u16string& itemID, int* pages)
{
    std::vector<std::u16string> names;
    LPWSTR point = nullptr;
    *pages = 0;
    for (;;) {
        const BrowsePage page = BrowseOnce(nameSpace, itemID, &point, 2);
        EXPECT_EQ(page.hr, S_OK);
        EXPECT_LE(page.names.size(), 2u);
        ++*pages;
        names.insert(names.end(), page.names.begin(), page.names.end());
        EXPECT_TRUE(page.more == FALSE || (point != nullptr && point[0] != 0));
        if (FAILED(page.hr) || page.more == FALSE || *pages > 10)
            break;
    }
    CoTaskMemFree(point);
    return names;
}

} // namespace

TEST_F(AddressSpaceTest, ResolvesBrowsesReadsAndFollowsTheConfigurator)
{
    RunSqlite(db, PlantRows());
    ASSERT_EQ(LoadAndAttach(), S_OK);

    // ---- Resolve an item ID and its properties ----
    ASSERT_TRUE(Resolves(u"Device.F1.F2.Item"));
    {
        DWORD count = 0;
        DWORD* ids = nullptr;
        LPWSTR* descriptions = nullptr;
        VARTYPE* types = nullptr;
        ASSERT_EQ(nameSpace->QueryAvailableProperties(u"Device.F1.F2.Item", &count, &ids, &descriptions, &types), S_OK);
        const std::vector<DWORD> available(ids, ids + count);
        for (DWORD i = 0; i < count; ++i)
            CoTaskMemFree(descriptions[i]);
        CoTaskMemFree(ids);
        CoTaskMemFree(descriptions);
        CoTaskMemFree(types);
        for (DWORD id : {1u, 2u, 102u, 103u})
            EXPECT_NE(std::find(available.begin(), available.end(), id), available.end()) << id;
        EXPECT_EQ(nameSpace->QueryAvailableProperties(u"Device.F1.F2.Nope", &count, &ids, &descriptions, &types),
                  OPC_E_INVALIDITEMID);

        const LPCWSTR itemIDs[] = {u"Device.F1.F2.Item"};
        const DWORD wanted[] = {1, 102, 103};
        OPCITEMPROPERTIES* records = nullptr;
        ASSERT_EQ(nameSpace->GetProperties(1, itemIDs, TRUE, 3, wanted, &records), S_OK);
        ASSERT_EQ(records[0].dwNumProperties, 3u);
        const OPCITEMPROPERTY* p = records[0].pItemProperties;
        EXPECT_EQ(p[0].vValue.vt, VT_I2);
        EXPECT_EQ(p[0].vValue.iVal, VT_R8); // canonical type: engineering units
        EXPECT_EQ(p[1].vValue.vt, VT_R8);
        EXPECT_EQ(p[1].vValue.dblVal, 95.0);
        EXPECT_EQ(p[2].vValue.dblVal, -5.0);
        FreeRecord(records[0]);
        CoTaskMemFree(records);
    }

    // ---- Browse in pages of two ----
    int pages = 0;
    EXPECT_EQ(BrowseAll(nameSpace.Get(), u"Device.F1.F2", &pages),
              (std::vector<std::u16string>{u"F3", u"Dint", u"Item", u"Real", u"Text", u"Udint"}));
    EXPECT_EQ(pages, 3);

    // ---- The runtime's nodes take simulation, conversion and range from their tag ----
    auto item = Acquire(u"Device.F1.F2.Item");
    auto signalNode = Acquire(u"Device.Signal");
    auto manual = Acquire(u"Device.Manual");
    {
        // A device item with a conversion: the node converts what the device gives.
        ASSERT_TRUE(item);
        VARIANT raw;
        VariantInit(&raw);
        raw.vt = VT_I4;
        raw.lVal = 250;
        VARIANT engineering;
        VariantInit(&engineering);
        ASSERT_EQ(item->ConvertFromDevice(kItemKeyValue, &raw, &engineering), S_OK);
        ASSERT_EQ(engineering.vt, VT_R8);
        EXPECT_NEAR(engineering.dblVal, 20.0, 1e-9); // -5 + 250 / 1000 * 100
        double span = 0.0;
        EXPECT_EQ(item->GetEUSpan(&span), S_OK);
        EXPECT_EQ(span, 100.0);
        BOOL forced = TRUE;
        EXPECT_EQ(item->IsForced(&forced), S_OK);
        EXPECT_EQ(forced, FALSE);
    }
    {
        // A simulated item reads its signal: the store's signal, which gives engineering values,
        // so the conversion only lends the item its range.
        ASSERT_TRUE(signalNode);
        auto tag = Leaf<IOPCDeviceTag>(u"Device.Signal");
        ASSERT_TRUE(tag);
        zrl::ComPtr<IOPCSimulationSignal> configured;
        ASSERT_EQ(tag->GetSimulationSignal(&configured), S_OK);
        zrl::ComPtr<IOPCSimulationSignal> held;
        ASSERT_EQ(signalNode->GetSignal(&held), S_OK);
        ASSERT_TRUE(configured && held);
        EXPECT_EQ(held.Get(), configured.Get());
        double span = 0.0;
        EXPECT_EQ(signalNode->GetEUSpan(&span), S_OK);
        EXPECT_EQ(span, 100.0);

        COPCManualClock clock; // the database's ramp again, on the test's clock
        SimulationSignalDefinition row;
        row.Type = kSignalRamp;
        row.Amplitude = 1000;
        row.Period = 10;
        zrl::ComPtr<IOPCSimulationSignal> ramp;
        ASSERT_EQ(CreateSimulationSignal(row, &ramp, clock), S_OK);
        ASSERT_EQ(signalNode->SetSignal(ramp.Get()), S_OK);
        clock.Advance(std::chrono::milliseconds(2500));
        FILETIME timestamp{};
        WORD quality = 0;
        VARIANT value;
        VariantInit(&value);
        ASSERT_EQ(signalNode->ReadProperty(nullptr, kItemKeyValue, &timestamp, &quality, &value), S_OK);
        EXPECT_EQ(quality, 192);
        ASSERT_EQ(VariantChangeType(&value, &value, 0, VT_R8), S_OK);
        EXPECT_NEAR(value.dblVal, 250.0, 1e-6);
        VariantClear(&value);
    }
    {
        // A conversion that scales downwards still gives its item a range, the ordered one.
        auto falling = Acquire(u"Device.Falling");
        ASSERT_TRUE(falling);
        double span = 0.0;
        EXPECT_EQ(falling->GetEUSpan(&span), S_OK);
        EXPECT_EQ(span, 100.0);
        runtime->ReleaseItem(falling.Get());
    }
    {
        // A manual value: the node is forced to the tag's value in the item's type.
        ASSERT_TRUE(manual);
        BOOL forced = FALSE;
        EXPECT_EQ(manual->IsForced(&forced), S_OK);
        EXPECT_NE(forced, FALSE);
        VARIANT value;
        VariantInit(&value);
        ASSERT_EQ(manual->GetForcedValue(&value), S_OK);
        VARTYPE canonical = VT_EMPTY;
        ASSERT_EQ(manual->GetCanonicalDataType(kItemKeyValue, &canonical, 0), S_OK);
        EXPECT_EQ(value.vt, canonical);
        ASSERT_EQ(VariantChangeType(&value, &value, 0, VT_I4), S_OK);
        EXPECT_EQ(value.lVal, 42);
        VariantClear(&value);
    }

    // ---- Nodes in use across the configurator's edits ----
    auto untouched = Acquire(u"Device.F1.F2.Real");
    auto renamed = Acquire(u"Device.F1.F2.F3.Deep");
    auto deleted = Acquire(u"Device.F1.F2.Dint");
    ASSERT_TRUE(untouched && renamed && deleted);
    auto rate = Make<RateSource>();
    auto sink = Make<Sink>();
    ASSERT_EQ(untouched->Subscribe(rate.Get(), kItemKeyValue, sink.Get()), S_OK);
    ASSERT_EQ(Deliver(untouched.Get(), 1.5), S_OK);
    ASSERT_EQ(sink->Values().size(), 1u);

    WORD code = 0;
    ASSERT_EQ(store->CheckForUpdate(&code), S_OK);
    EXPECT_EQ(code, 0); // nothing changed yet

    RunSqlite(db, AddRow("DataItems3", 1, "Added", "LocationType, ModbusType", "4, 3") +
                      EditRow("Folders3", 1, "Name = 'G3'") + DeleteRow("DataItems3", 2));
    ASSERT_EQ(CheckAndLoad(), OPC_CONFIG_INCREMENTAL);

    EXPECT_TRUE(Resolves(u"Device.F1.F2.Added"));
    EXPECT_TRUE(Resolves(u"Device.F1.F2.G3.Deep"));
    EXPECT_FALSE(Resolves(u"Device.F1.F2.F3.Deep"));
    EXPECT_FALSE(Resolves(u"Device.F1.F2.Dint"));
    EXPECT_EQ(BrowseAll(nameSpace.Get(), u"Device.F1.F2", &pages),
              (std::vector<std::u16string>{u"G3", u"Added", u"Item", u"Real", u"Text", u"Udint"}));

    // The runtime's nodes under the old names are removed and read with the removed quality.
    EXPECT_TRUE(IsRemoved(deleted.Get()));
    EXPECT_EQ(QualityOf(deleted.Get()), kItemQualityConfigError);
    EXPECT_TRUE(IsRemoved(renamed.Get()));
    EXPECT_EQ(QualityOf(renamed.Get()), kItemQualityConfigError);
    auto fresh = Acquire(u"Device.F1.F2.G3.Deep");
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh.Get(), renamed.Get());
    EXPECT_FALSE(IsRemoved(fresh.Get()));
    EXPECT_FALSE(Acquire(u"Device.F1.F2.Dint"));

    // The untouched subscription keeps receiving.
    EXPECT_FALSE(IsRemoved(untouched.Get()));
    ASSERT_EQ(Deliver(untouched.Get(), 2.5), S_OK);
    EXPECT_EQ(sink->Values().size(), 2u);
    EXPECT_EQ(untouched->Unsubscribe(rate.Get(), kItemKeyValue, sink.Get()), S_OK);

    for (auto* node :
         {untouched.Get(), renamed.Get(), deleted.Get(), fresh.Get(), item.Get(), signalNode.Get(), manual.Get()})
        runtime->ReleaseItem(node);
}
