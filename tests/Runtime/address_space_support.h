// Shared parts of the address-space integration and stress tests: the plant database, a server
// component that answers the real store and runtime engine, and the DA side's rate source and sink.
#pragma once

#include "Runtime/ZRLRuntime.h"
#include "RuntimeLIB/addressspace/OPCItemNode.h"
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "tests/Runtime/dbexchange_fixture.h"

#include "platform/com/alloc.h"
#include "platform/com/comtime.h"
#include "platform/com/variant.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

void RegisterNameSpaceRuntimeHooks() noexcept;

namespace astest {

using dbxtest::AddRow;
using dbxtest::DeleteRow;
using dbxtest::EditRow;
using dbxtest::RunSqlite;

// A device, three folder levels, data items of every Modbus type, inspection statistics, a
// conversion (raw 0..1000 to -5..95) used by Device.F1.F2.Item and Device.Signal, a ramp signal
// (0..1000 over 10 s) on Device.Signal, a manual value of 42 on Device.Manual and a falling
// conversion (raw 0..1000 to 95..-5) on Device.Falling.
inline std::string PlantRows()
{
    return AddRow("Conversions", 2, "Lin", "Type, LowEU, HighEU, LowIR, HighIR", "1, -5, 95, 0, 1000") +
           AddRow("Conversions", 2, "Falling", "Type, LowEU, HighEU, LowIR, HighIR", "1, 95, -5, 0, 1000") +
           AddRow("SimulationSignals", 4, "Ramp", "Type, Position, Amplitude, Period", "3, 0, 1000, 10") +
           AddRow("Devices", 0, "Device", "IPAddress, TCPPort, Address, Type", "'127.0.0.1', 502, 7, 1") +
           AddRow("Folders1", 1, "F1") + AddRow("Folders2", 1, "F2") + AddRow("Folders3", 1, "F3") +
           AddRow("DataItems1", 1, "Coil", "LocationType, ModbusType", "0, 1") +
           AddRow("DataItems1", 1, "Signal",
                  "LocationType, ModbusType, Simulate, SimulationSignal, UseConversion, Conversion",
                  "4, 3, -1, 1, -1, 1") +
           AddRow("DataItems1", 1, "Manual", "LocationType, ModbusType, Simulate, SimulationType, ManualValue",
                  "4, 3, -1, 1, '42'") +
           AddRow("DataItems1", 1, "Falling", "LocationType, ModbusType, UseConversion, Conversion", "4, 3, -1, 2") +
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

// The server component as the runtime engine and the namespace see it: the store, the runtime.
class HostComponent : public cfgtest::FakeServerComponent
{
public:
    HRESULT GetRuntime(IOPCRuntime** runtime) override
    {
        if (runtime == nullptr)
            return E_POINTER;
        const std::lock_guard guard(hostLock);
        *runtime = engine.Get();
        if (*runtime == nullptr)
            return E_FAIL;
        (*runtime)->AddRef();
        return S_OK;
    }
    HRESULT GetConfiguration(IOPCConfiguration** configuration) override
    {
        if (configuration == nullptr)
            return E_POINTER;
        const std::lock_guard guard(hostLock);
        *configuration = store.Get();
        if (*configuration == nullptr)
            return E_FAIL;
        (*configuration)->AddRef();
        return S_OK;
    }

    HRESULT GetShowPropertyNodes(BOOL* show) override
    {
        *show = FALSE;
        return S_OK;
    }

    std::mutex hostLock;
    zrl::ComPtr<IOPCRuntime> engine;
    zrl::ComPtr<IOPCConfiguration> store;
};

class RateSource : public zrl::ComObjectRoot, public IOPCRateSource
{
public:
    ZRL_BEGIN_INTERFACE_MAP(RateSource)
    ZRL_INTERFACE_ENTRY(IOPCRateSource)
    ZRL_END_INTERFACE_MAP()

    // No poll rate: the node files itself into no periodic task, so no device is polled.
    HRESULT GetUpdateRate(DWORD* value) override
    {
        *value = kItemNoRate;
        return S_OK;
    }
    HRESULT GetSecondaryFlag(DWORD* value) override
    {
        *value = 1;
        return S_OK;
    }
    HRESULT GetPrimaryFlag(DWORD* value) override
    {
        *value = 0;
        return S_OK;
    }
};

class Sink : public zrl::ComObjectRoot, public IOPCItemSink
{
public:
    ZRL_BEGIN_INTERFACE_MAP(Sink)
    ZRL_INTERFACE_ENTRY(IOPCItemSink)
    ZRL_END_INTERFACE_MAP()

    HRESULT UpdateValue(HRESULT*, FILETIME*, FILETIME*, WORD* quality, VARIANT* value) override
    {
        const std::lock_guard guard(lock);
        values.push_back(value->vt == VT_R8 ? value->dblVal : -1.0);
        qualities.push_back(*quality);
        return S_OK;
    }
    std::vector<double> Values()
    {
        const std::lock_guard guard(lock);
        return values;
    }

    std::mutex lock;
    std::vector<double> values;
    std::vector<WORD> qualities;
};

template <class T>
zrl::ComPtr<zrl::ComObject<T>> Make()
{
    zrl::ComPtr<zrl::ComObject<T>> object;
    EXPECT_EQ(zrl::CreateObject(object), S_OK);
    return object;
}

// Hands a value to a node as its poll task would.
inline HRESULT Deliver(IOPCItemNode* node, double value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = value;
    const FILETIME now = GetCurrentFileTime();
    return node->UpdateValue(kItemKeyValue, now, now, 192, &v, S_OK);
}

struct BrowsePage
{
    HRESULT hr = E_FAIL;
    std::vector<std::u16string> names;
    BOOL more = FALSE;
};

// One Browse call; `point` carries the continuation point between calls.
inline BrowsePage BrowseOnce(IOPCNameSpaceInternal* nameSpace, const std::u16string& itemID, LPWSTR* point,
                             DWORD pageSize)
{
    BrowsePage page;
    DWORD count = 0;
    OPCBROWSEELEMENT* elements = nullptr;
    page.hr = nameSpace->Browse(itemID.c_str(), point, pageSize, OPC_BROWSE_FILTER_ALL, nullptr, nullptr, FALSE, FALSE,
                                0, nullptr, &page.more, &count, &elements);
    for (DWORD i = 0; i < count; ++i) {
        page.names.emplace_back(elements[i].szName != nullptr ? elements[i].szName : u"");
        CoTaskMemFree(elements[i].szName);
        CoTaskMemFree(elements[i].szItemID);
    }
    CoTaskMemFree(elements);
    return page;
}

// The ExchangeTest fixture with a runtime engine behind the server component, the way the running
// server has it: hidden leaves reach the engine's RemoveItem.
class AddressSpaceTest : public dbxtest::ExchangeTest
{
protected:
    void SetUp() override
    {
        ExchangeTest::SetUp();
        RegisterNameSpaceRuntimeHooks();
        host = Make<HostComponent>();
        host->fileName = Wide();
        host->store = static_cast<IOPCConfiguration*>(store.Get());
        ASSERT_EQ(store->SetServerComponent(host.Get()), S_OK);
        runtime = Make<ZRLRuntime>();
        {
            const std::lock_guard guard(host->hostLock);
            host->engine = static_cast<IOPCRuntime*>(runtime.Get());
        }
    }
    void TearDown() override
    {
        if (runtime)
            runtime->Attach(nullptr);
        {
            const std::lock_guard guard(host->hostLock);
            host->engine.Release();
            host->store.Release();
        }
        ExchangeTest::TearDown();
        runtime.Release();
    }

    // Load, then let the engine take the namespace (the component's start does this).
    HRESULT LoadAndAttach()
    {
        const HRESULT hr = Load();
        EXPECT_EQ(runtime->Attach(host.Get()), S_OK);
        return hr;
    }

    // The periodic configuration check: CheckForUpdate, then a load of the kind it asks for.
    WORD CheckAndLoad()
    {
        WORD code = 0;
        EXPECT_EQ(store->CheckForUpdate(&code), S_OK);
        if (code != 0) {
            EXPECT_EQ(Load(code == OPC_CONFIG_INCREMENTAL), S_OK);
        }
        return code;
    }

    zrl::ComPtr<IOPCItemNode> Acquire(const std::u16string& itemID)
    {
        zrl::ComPtr<IOPCItemNode> node;
        if (FAILED(runtime->AcquireItem(nullptr, itemID.c_str(), &node)))
            return {};
        return node;
    }

    zrl::ComPtr<zrl::ComObject<HostComponent>> host;
    zrl::ComPtr<zrl::ComObject<ZRLRuntime>> runtime;
};

} // namespace astest
