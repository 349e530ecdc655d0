// The plug-in's application object and object map, compiled in from the program's sources.
#include "server/ZRLApplication.h"

#include "Runtime/ZRLDefinitions.h"
#include "RuntimeLIB/ae/OPCAlarmDefinition.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/alloc.h"
#include "platform/com/comptr.h"
#include "platform/com/guid.h"
#include "platform/opc/opc_ae.h"
#include "platform/opc/opc_categories.h"
#include "platform/opc/opc_da.h"
#include "server/resource.h"
#include "tests/platform/registry/registry_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A marker that is neither null nor a real object, used to see whether a failing call writes to
// its output. It must never be dereferenced.
IOPCServerComponent* const kUntouched = reinterpret_cast<IOPCServerComponent*>(0x1234);

// Component 0 is the only one the application makes. For other ids creating, acquiring and getting
// all answer E_FAIL, and CreateComponent leaves the caller's pointer as it was.
TEST(ZRLApplication, IsTheProcessHostAndMakesComponentZeroOnly)
{
    EXPECT_EQ(COPCComponentHost::GetInstance(), &theApp);
    for (DWORD id : {1u, 2u, 7u}) {
        IOPCServerComponent* component = kUntouched;
        EXPECT_EQ(theApp.CreateComponent(id, &component), E_FAIL) << id;
        EXPECT_EQ(component, kUntouched);
        zrl::ComPtr<IOPCServerComponent> acquired;
        zrl::ComPtr<IOPCComponent> sub;
        EXPECT_EQ(theApp.AcquireComponent(id, acquired.GetAddressOf(), 1, sub.GetAddressOf()), E_FAIL);
        EXPECT_EQ(theApp.GetComponent(id, acquired.GetAddressOf()), E_FAIL);
    }
}

TEST(ZRLApplication, OutOfMemoryIsAnsweredButNotCounted)
{
    // The counter belongs to the whole process and may already be above zero, so the test compares
    // it with its earlier value.
    const LONG before = GetOutOfMemoryCount();
    IOPCServerComponent* component = nullptr;
    {
        // The inner block limits the simulated failure to the one call. It ends before the checks,
        // whose own allocations must work again.
        zrl::ScopedAllocationFailure failure(1);
        EXPECT_EQ(theApp.CreateComponent(0, &component), E_OUTOFMEMORY);
    }
    EXPECT_EQ(component, nullptr);
    EXPECT_EQ(GetOutOfMemoryCount(), before);
}

TEST(ZRLApplication, ObjectMapListsTheDAAndAEClasses)
{
    // The order matters as well as the content: index 0 is the DA class and index 1 the AE class,
    // and the next test pairs its interfaces with the map by index.
    const auto map = GetServerObjectMap();
    ASSERT_EQ(map.size(), 2u);
    EXPECT_TRUE(IsEqualCLSID(*map[0].clsid, CLSID_OPCServerDA));
    EXPECT_EQ(map[0].registryScriptId, IDR_OPCSERVERDA);
    EXPECT_TRUE(IsEqualCLSID(*map[1].clsid, CLSID_OPCServerAE));
    EXPECT_EQ(map[1].registryScriptId, IDR_OPCSERVERAE);

    const auto da = map[0].categories();
    ASSERT_EQ(da.size(), 2u);
    EXPECT_TRUE(IsEqualGUID(*da[0].catid, CATID_OPCDAServer10));
    EXPECT_TRUE(IsEqualGUID(*da[1].catid, CATID_OPCDAServer20));
    const auto ae = map[1].categories();
    ASSERT_EQ(ae.size(), 1u);
    EXPECT_TRUE(IsEqualGUID(*ae[0].catid, CATID_OPCAEServer10));
}

TEST(ZRLApplication, EachClassMakesAServerObjectThatHoldsComponentZeroWhileItLives)
{
    // Declared first and so destroyed last, after the servers and components made in the loop.
    zrl::test::ScopedRegistryRoot registry;
    const auto map = GetServerObjectMap();
    // Runs parallel to the object map, the DA interface first and the AE interface second. A class
    // added to the map needs an entry here, or the loop reads past the end.
    const IID* const interfaces[] = {&IOPCServer::kIID, &IOPCEventServer::kIID};
    for (std::size_t i = 0; i < map.size(); ++i) {
        zrl::ComPtr<IUnknown> server;
        ASSERT_EQ(map[i].createInstance(nullptr, *interfaces[i], server.ReleaseAndGetVoidAddress()), S_OK) << i;
        zrl::ComPtr<IOPCServerComponent> component;
        // GetComponent finds component 0 here only because the server object just made is holding
        // it; the check at the end of the loop shows that it fails without one.
        ASSERT_EQ(theApp.GetComponent(0, component.GetAddressOf()), S_OK);
        // Made with its DA and AE sub-components.
        for (DWORD kind : {kUserKindDA, kUserKindAE}) {
            zrl::ComPtr<IOPCComponent> sub;
            EXPECT_EQ(component->GetSubComponent(kind, sub.GetAddressOf()), S_OK) << kind;
        }
        // The test's own reference has to go as well as the server's, since either would keep the
        // component alive and hide whether it is let go with its last client.
        component.Release();
        server.Release();
        EXPECT_EQ(theApp.GetComponent(0, component.GetAddressOf()), E_FAIL) << "the last client let go";
    }
}

TEST(ZRLApplication, AlarmRowsBecomeAlarmDefinitions)
{
    ZRLServerDefinitionFactory factory;
    // Zeroed first, so the fields that are not set below have known values.
    ZRLDigitalAlarmDefinitionRow digital{};
    digital.ID = 7;
    std::strcpy(digital.Name.value, "Door open");
    digital.AlarmValue = VARIANT_TRUE;
    zrl::ComPtr<IUnknown> object;
    ASSERT_EQ(factory.CreateDigitalAlarmDefinition(digital, object.GetAddressOf()), S_OK);
    zrl::ComPtr<IOPCAlarmDefinition> definition;
    ASSERT_EQ(object.As(definition), S_OK);
    LPWSTR name = nullptr;
    ASSERT_EQ(definition->GetName(&name), S_OK);
    EXPECT_EQ(CoTaskMemToWString(name), u"Door open");

    // A reload refills the object the store holds.
    std::strcpy(digital.Name.value, "Door ajar");
    // Remembers the object's address. The second call gets a pointer that is already filled and
    // must update that object, not replace it, so that the definition pointer obtained earlier
    // sees the new name.
    IUnknown* const held = object.Get();
    ASSERT_EQ(factory.CreateDigitalAlarmDefinition(digital, object.GetAddressOf()), S_OK);
    EXPECT_EQ(object.Get(), held);
    ASSERT_EQ(definition->GetName(&name), S_OK);
    EXPECT_EQ(CoTaskMemToWString(name), u"Door ajar");

    ZRLLimitAlarmDefinitionRow limit{};
    limit.ID = 8;
    // Only the Hi limit is filled in and the rest of the row is zero. Reading 80.0 back therefore
    // proves that index 2 selects Hi and not one of the other limits.
    limit.Hi.Enable = VARIANT_TRUE;
    limit.Hi.Value = 80.0;
    zrl::ComPtr<IUnknown> limitObject;
    ASSERT_EQ(factory.CreateLimitAlarmDefinition(limit, limitObject.GetAddressOf()), S_OK);
    zrl::ComPtr<IOPCLimitAlarmDefinition> limits;
    ASSERT_EQ(limitObject.As(limits), S_OK);
    double value = 0;
    ASSERT_EQ(limits->GetValue(2, &value), S_OK);
    EXPECT_EQ(value, 80.0);
}

} // namespace
