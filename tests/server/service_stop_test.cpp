// A service stop with the real DA and AE sides and alarm sources bound to configured items.
#include "server/ZRLApplication.h"

#include "RuntimeLIB/addressspace/OPCConfigurationRows.h"
#include "RuntimeLIB/framework/OPCComponent.h"
#include "RuntimeLIB/framework/OPCRuntime.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "RuntimeLIB/framework/OPCTrace.h"
#include "platform/com/alloc.h"
#include "platform/com/comptr.h"
#include "platform/opc/opc_ae.h"
#include "platform/opc/opc_da.h"
#include "platform/registry/regkey.h"
#include "tests/RuntimeLIB/addressspace/configuration_test_support.h"
#include "tests/platform/registry/registry_fixture.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using cfgtest::AddRow;
using cfgtest::RunSqlite;

std::array<LONG, kCountedClassCount> LiveInstances()
{
    std::array<LONG, kCountedClassCount> live{};
    for (unsigned c = 0; c < kCountedClassCount; ++c) {
        LONG total = 0;
        EXPECT_EQ(OPCGetInstanceCounts(c, &live[c], &total), S_OK) << c;
    }
    return live;
}

std::vector<std::u16string> ConditionsOf(IOPCEventServer* server, const char16_t* source)
{
    std::u16string name = source;
    DWORD count = 0;
    LPWSTR* names = nullptr;
    if (FAILED(server->QuerySourceConditions(name.data(), &count, &names)))
        return {};
    std::vector<std::u16string> out;
    for (DWORD i = 0; i < count; ++i) {
        out.push_back(CoTaskMemToWString(names[i]));
    }
    CoTaskMemFree(names);
    return out;
}

// The stop first removes the groups of the AE side's own DA client; the alarm sources then find
// their groups gone. Whatever that answers, nothing may be left once the clients let go.
TEST(ServiceStop, LeavesNoServerObjectOrTaskBlockBehind)
{
    zrl::test::ScopedRegistryRoot registry;
    cfgtest::ScratchDir dir;
    const auto db = dir / "config.mdb";
    cfgtest::BuildDatabase(db);
    // A simulated device, so that nothing goes out on the network.
    RunSqlite(db, AddRow("DigitalAlarmDefinitions", 5, "Open", "Enable", "-1") +
                      AddRow("LimitAlarmDefinitions", 5, "High", "HiEnable, HiValue", "-1, 80") +
                      AddRow("Devices", 1, "Dev", "Simulate", "-1") +
                      AddRow("DataItems1", 1, "Door", "Simulate, GenerateAlarms, DigitalAlarmDefinition, ModbusType",
                             "-1, -1, 1, 1") +
                      AddRow("DataItems1", 1, "Level", "Simulate, GenerateAlarms, LimitAlarmDefinition", "-1, -1, 1") +
                      AddRow("DataItems1", 1, "Both",
                             "Simulate, GenerateAlarms, DigitalAlarmDefinition, LimitAlarmDefinition", "-1, -1, 1, 1"));
    {
        CRegKey key;
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZRL\\ZRL OPC Server\\Configuration"), ERROR_SUCCESS);
        ASSERT_EQ(key.SetStringValue(u"FileName", OPCUtf8ToWide(db.string()).c_str()), ERROR_SUCCESS);
    }

    const auto liveBefore = LiveInstances();
    const LONG runtimesBefore = COPCRuntime::GetInstanceCount();
    const std::size_t blocksBefore = zrl::TaskBlockCount();
    {
        const auto map = GetServerObjectMap();
        zrl::ComPtr<IOPCServer> da;
        ASSERT_EQ(map[0].createInstance(nullptr, IOPCServer::kIID, da.ReleaseAndGetVoidAddress()), S_OK);
        zrl::ComPtr<IOPCEventServer> ae;
        ASSERT_EQ(map[1].createInstance(nullptr, IOPCEventServer::kIID, ae.ReleaseAndGetVoidAddress()), S_OK);

        // The alarm sources are bound: their conditions are served and their groups live.
        EXPECT_EQ(ConditionsOf(ae.Get(), u"Dev.Door"), std::vector<std::u16string>{u"DIGITAL_EXCEPTION"});
        EXPECT_EQ(ConditionsOf(ae.Get(), u"Dev.Both"),
                  (std::vector<std::u16string>{u"DIGITAL_EXCEPTION", u"LIMIT_EXCEEDED"}));
        const auto liveStarted = LiveInstances();
        EXPECT_GT(liveStarted[kCountGroup], liveBefore[kCountGroup]);
        EXPECT_GT(liveStarted[kCountInternalServer], liveBefore[kCountInternalServer]);
        EXPECT_GT(COPCRuntime::GetInstanceCount(), runtimesBefore);

        zrl::ComPtr<IOPCServerComponent> component;
        ASSERT_EQ(theApp.GetComponent(0, component.GetAddressOf()), S_OK);
        // The clients here have no sinks to warn: no reason to hold the stop back.
        static_cast<COPCServerComponent*>(component.Get())->SetShutdownWait(0);
        component.Release();
        EXPECT_EQ(theApp.OnServiceControl(SERVICE_CONTROL_STOP), S_OK);

        ae.Release();
        da.Release();
    }
    zrl::ComPtr<IOPCServerComponent> component;
    EXPECT_EQ(theApp.GetComponent(0, component.GetAddressOf()), E_FAIL) << "the component outlived its clients";

    const auto liveAfter = LiveInstances();
    for (unsigned c = 0; c < kCountedClassCount; ++c)
        EXPECT_EQ(liveAfter[c], liveBefore[c]) << "counted class " << c;
    EXPECT_EQ(COPCRuntime::GetInstanceCount(), runtimesBefore);
    EXPECT_EQ(zrl::TaskBlockCount(), blocksBefore);
}

} // namespace
