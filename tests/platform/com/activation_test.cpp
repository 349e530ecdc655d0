/*
 * Exercises COM activation inside one process: class objects are registered, found by class id and
 * context, and asked for instances. MakeFactory wraps a creator function in a class object, and
 * CreateFoo activates through CoCreateInstance as a client would. The class table, the resolver,
 * the disconnect hook and the module's lock count belong to the whole process. Each test therefore
 * has to revoke or reset what it set, or a later one that expects an unregistered class would find
 * it. Apartment counts are kept per thread and get threads of their own.
 */
#include "platform/com/activation.h"

#include "platform/com/alloc.h"
#include "platform/com/module.h"

#include "com_test_objects.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>

namespace zrl::test {
namespace {

constexpr CLSID kClsidA{0x3F1E0001, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x01}};
constexpr CLSID kClsidB{0x3F1E0002, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x02}};
// No class is registered under this id; it serves for lookups that must miss. FailingWidget goes
// under kClsidB.
constexpr CLSID kClsidFailing{0x3F1E0003, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x03}};
constexpr CATID kCategory{0x3F1E00C0, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xC0}};

class Widget : public ComObjectRoot, public IFoo
{
public:
    ZRL_BEGIN_INTERFACE_MAP(Widget)
    ZRL_INTERFACE_ENTRY(IFoo)
    ZRL_END_INTERFACE_MAP()
    int Foo() override { return 7; }
};

// Creation ends with this HRESULT, which the tests expect back unchanged from the factory and from
// CoCreateInstance.
class FailingWidget : public Widget
{
public:
    HRESULT FinalConstruct() { return E_ACCESSDENIED; }
};

ComPtr<IClassFactory> MakeFactory(CreatorFunction creator)
{
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(zrl::CreateClassFactory(creator, IClassFactory::kIID, factory.ReleaseAndGetVoidAddress()), S_OK);
    return factory;
}

HRESULT CreateFoo(REFCLSID clsid, DWORD clsctx, ComPtr<IFoo>& foo)
{
    return CoCreateInstance(clsid, nullptr, clsctx, IFoo::kIID, foo.ReleaseAndGetVoidAddress());
}

TEST(ComActivation, ClassTableAnswersByContext)
{
    ComPtr<IClassFactory> factory = MakeFactory(&CreateComInstance<Widget>);
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kClsidA, factory.Get(), CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    EXPECT_NE(cookie, 0u);

    struct Case
    {
        REFCLSID clsid;
        DWORD clsctx;
        HRESULT expected;
    };
    const Case cases[] = {
        {kClsidA, CLSCTX_LOCAL_SERVER, S_OK},
        {kClsidA, CLSCTX_ALL, S_OK},
        {kClsidA, CLSCTX_INPROC_SERVER, S_OK}, // multiple use serves its own process too
        {kClsidA, CLSCTX_INPROC_HANDLER, REGDB_E_CLASSNOTREG},
        {kClsidB, CLSCTX_ALL, REGDB_E_CLASSNOTREG},
    };
    for (const Case& c : cases) {
        // A new pointer for each case, so the check for null is not met by an earlier object.
        ComPtr<IFoo> foo;
        EXPECT_EQ(CreateFoo(c.clsid, c.clsctx, foo), c.expected) << c.clsctx;
        if (c.expected == S_OK) {
            ASSERT_TRUE(foo);
            EXPECT_EQ(foo->Foo(), 7);
        } else {
            EXPECT_FALSE(foo);
        }
    }

    ComPtr<IFoo> foo;
    ComPtr<IUnknown> outer = factory;
    // IUnknown is asked for because COM allows no other interface when aggregating, so the refusal
    // can only be about the aggregation itself.
    EXPECT_EQ(CoCreateInstance(kClsidA, outer.Get(), CLSCTX_ALL, IUnknown::kIID, foo.ReleaseAndGetVoidAddress()),
              CLASS_E_NOAGGREGATION);

    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(CreateFoo(kClsidA, CLSCTX_ALL, foo), REGDB_E_CLASSNOTREG);
    // A cookie is good for one revocation, and zero is never a valid one.
    EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
    EXPECT_EQ(CoRevokeClassObject(0), E_INVALIDARG);
}

TEST(ComActivation, RegistrationFlags)
{
    ComPtr<IClassFactory> factory = MakeFactory(&CreateComInstance<Widget>);
    ComPtr<IFoo> foo;

    DWORD single = 0;
    ASSERT_EQ(CoRegisterClassObject(kClsidA, factory.Get(), CLSCTX_INPROC_SERVER, REGCLS_SINGLEUSE, &single), S_OK);
    // The first activation uses up a single-use registration. The second finds nothing, yet the
    // cookie still has to be revoked and is accepted.
    EXPECT_EQ(CreateFoo(kClsidA, CLSCTX_INPROC_SERVER, foo), S_OK);
    EXPECT_EQ(CreateFoo(kClsidA, CLSCTX_INPROC_SERVER, foo), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoRevokeClassObject(single), S_OK);

    DWORD suspended = 0;
    ASSERT_EQ(CoRegisterClassObject(kClsidB, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED,
                                    &suspended),
              S_OK);
    // A suspended class object is registered but not found until CoResumeClassObjects.
    EXPECT_EQ(CreateFoo(kClsidB, CLSCTX_LOCAL_SERVER, foo), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoResumeClassObjects(), S_OK);
    EXPECT_EQ(CreateFoo(kClsidB, CLSCTX_LOCAL_SERVER, foo), S_OK);

    // The release of the last server-process reference suspends the class objects.
    foo = nullptr;
    // Zero with the factory still registered: a registration does not lock the module.
    ASSERT_EQ(GetModule().GetLockCount(), 0);
    EXPECT_EQ(CoAddRefServerProcess(), 1u);
    // The count goes from 1 to 0, which is what triggers the suspension seen on the next line.
    EXPECT_EQ(CoReleaseServerProcess(), 0u);
    EXPECT_EQ(CreateFoo(kClsidB, CLSCTX_LOCAL_SERVER, foo), REGDB_E_CLASSNOTREG);
    // Lifts the suspension again, so that it does not outlast this test.
    CoResumeClassObjects();
    EXPECT_EQ(CoRevokeClassObject(suspended), S_OK);

    // Starts nonzero to show that the failing call clears it.
    DWORD cookie = 12345;
    EXPECT_EQ(CoRegisterClassObject(kClsidA, nullptr, CLSCTX_ALL, REGCLS_MULTIPLEUSE, &cookie), E_INVALIDARG);
    EXPECT_EQ(cookie, 0u);
}

TEST(ComActivation, ClassFactoryLocksAndCreates)
{
    ComPtr<IClassFactory> factory = MakeFactory(&CreateComInstance<FailingWidget>);
    const LONG locks = GetModule().GetLockCount(); // a class object holds no lock itself
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(GetModule().GetLockCount(), locks + 1);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(GetModule().GetLockCount(), locks);

    // A pointer that is not null, so the check below proves that a failed creation clears the
    // output.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->CreateInstance(nullptr, IFoo::kIID, &object), E_ACCESSDENIED);
    EXPECT_EQ(object, nullptr);
    // Gives the aggregation error and not E_ACCESSDENIED, so the outer object is refused before
    // FinalConstruct can fail.
    EXPECT_EQ(factory->CreateInstance(factory.Get(), IUnknown::kIID, &object), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(factory->CreateInstance(nullptr, IFoo::kIID, nullptr), E_POINTER);

    // Makes the next allocation fail, which is the one for the factory.
    ScopedAllocationFailure failure(1);
    EXPECT_EQ(zrl::CreateClassFactory(&CreateComInstance<Widget>, IClassFactory::kIID, &object), E_OUTOFMEMORY);
}

TEST(ComActivation, ResolverServesWhatTheTableLacks)
{
    CLSID asked{};
    // kClsidB has no registration here, so the lookup goes on to the resolver, which makes a new
    // factory for the interface it is asked for.
    SetClassObjectResolver([&](REFCLSID clsid, DWORD, REFIID riid, void** ppv) {
        asked = clsid;
        return zrl::CreateClassFactory(&CreateComInstance<Widget>, riid, ppv);
    });
    ComPtr<IFoo> foo;
    EXPECT_EQ(CreateFoo(kClsidB, CLSCTX_LOCAL_SERVER, foo), S_OK);
    EXPECT_EQ(asked, kClsidB);
    // The resolver holds a reference to the local `asked` and must go before that does.
    SetClassObjectResolver(nullptr);
    EXPECT_EQ(CreateFoo(kClsidB, CLSCTX_LOCAL_SERVER, foo), REGDB_E_CLASSNOTREG);
}

TEST(ComActivation, ObjectMapRegistersInOrderAndStopsAtTheFirstFailure)
{
    // Static, so that the lambda below can name it without a capture and convert to a plain
    // function pointer.
    static constexpr CategoryMapEntry kCategories[] = {{CategoryKind::Implemented, &kCategory}};
    static constexpr ObjectMapEntry kEntries[] = {
        {&kClsidA, &CreateComInstance<Widget>, 100, u"Widget",
         []() noexcept { return std::span<const CategoryMapEntry>(kCategories); }},
        {&kClsidB, &CreateComInstance<FailingWidget>, 101, nullptr, nullptr},
    };
    {
        ObjectMap map(kEntries);
        // The address is that of the entry in kEntries: the map refers to the array, which has to
        // outlive it.
        EXPECT_EQ(map.Find(kClsidB), &kEntries[1]);
        EXPECT_EQ(map.Find(kClsidFailing), nullptr);
        void* object = nullptr;
        EXPECT_EQ(map.GetClassObject(kClsidFailing, IClassFactory::kIID, &object), CLASS_E_CLASSNOTAVAILABLE);

        // Succeeds although the second class cannot be created: registering makes only the
        // factories, and FinalConstruct first runs in CreateFoo.
        ASSERT_EQ(map.RegisterClassObjects(CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, REGCLS_MULTIPLEUSE), S_OK);
        ComPtr<IFoo> foo;
        EXPECT_EQ(CreateFoo(kClsidA, CLSCTX_LOCAL_SERVER, foo), S_OK);
        EXPECT_EQ(CreateFoo(kClsidB, CLSCTX_LOCAL_SERVER, foo), E_ACCESSDENIED);
        EXPECT_EQ(map.RevokeClassObjects(), S_OK);
        EXPECT_EQ(CreateFoo(kClsidA, CLSCTX_LOCAL_SERVER, foo), REGDB_E_CLASSNOTREG);

        // An allocation failure on the second registration leaves the first registered.
        {
            // The third allocation fails, so kClsidB is never registered. The scope ends before
            // the CreateFoo calls, whose own allocations must not be counted.
            ScopedAllocationFailure failure(3); // factory A, registration A, factory B
            EXPECT_EQ(map.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE), E_OUTOFMEMORY);
        }
        EXPECT_EQ(CreateFoo(kClsidA, CLSCTX_LOCAL_SERVER, foo), S_OK);
        EXPECT_EQ(CreateFoo(kClsidB, CLSCTX_LOCAL_SERVER, foo), REGDB_E_CLASSNOTREG);
    } // the destructor revokes what is left
    ComPtr<IFoo> foo;
    EXPECT_EQ(CreateFoo(kClsidA, CLSCTX_LOCAL_SERVER, foo), REGDB_E_CLASSNOTREG);
}

TEST(ComActivation, ApartmentsCountPerThread)
{
    // A new thread starts without an apartment and leaves that of the test's main thread alone.
    std::thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        // A call for the other kind fails and is not counted: the count stays 2, and two calls of
        // CoUninitialize bring it back to 0.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        EXPECT_EQ(zrl::ApartmentInitCount(), 2u);
        CoUninitialize();
        CoUninitialize();
        EXPECT_EQ(zrl::ApartmentInitCount(), 0u);
        EXPECT_EQ(OleInitialize(nullptr), S_OK); // now free to choose the other kind
        OleUninitialize();
    }).join();
    // Shows that another thread does not see the counts of the first.
    std::thread([] { EXPECT_EQ(zrl::ApartmentInitCount(), 0u); }).join();
}

TEST(ComActivation, SecurityIsRecordedAndDisconnectGoesToTheHook)
{
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT,
                                   RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
              S_OK);
    const std::optional<ProcessSecurity> security = GetProcessSecurity();
    ASSERT_TRUE(security);
    // 2 is the connect level and 3 is impersonate, as passed above.
    EXPECT_EQ(security->authenticationLevel, 2u);
    EXPECT_EQ(security->impersonationLevel, 3u);
    EXPECT_EQ(security->authenticationServices, -1);

    ComPtr<ComObject<Widget>> widget;
    ASSERT_EQ(CreateObject(widget), S_OK);
    // Without a hook there is nothing to disconnect, and the call succeeds.
    EXPECT_EQ(CoDisconnectObject(widget->GetUnknown(), 0), S_OK);
    IUnknown* disconnected = nullptr;
    // The result of the hook becomes the result of CoDisconnectObject. The hook refers to the
    // local `disconnected`, so it is removed before the test ends.
    SetDisconnectHook([&](IUnknown* object) {
        disconnected = object;
        return RPC_E_DISCONNECTED;
    });
    EXPECT_EQ(CoDisconnectObject(widget->GetUnknown(), 0), RPC_E_DISCONNECTED);
    EXPECT_EQ(disconnected, widget->GetUnknown());
    SetDisconnectHook(nullptr);
    EXPECT_EQ(CoDisconnectObject(nullptr, 0), E_INVALIDARG);
}

TEST(ComActivation, CategoriesOfAnEntryGoToTheCategoryRegister)
{
    // Stands in for the system's category register. `implemented` is a running balance, raised by
    // registering and lowered by unregistering. Required categories fail with E_FAIL, to show that
    // the error reaches the caller.
    struct Recorder : ComObjectRoot, ICatRegister
    {
        ZRL_BEGIN_INTERFACE_MAP(Recorder)
        ZRL_INTERFACE_ENTRY(ICatRegister)
        ZRL_END_INTERFACE_MAP()
        HRESULT RegisterCategories(ULONG, CATEGORYINFO[]) override { return E_NOTIMPL; }
        HRESULT UnRegisterCategories(ULONG, CATID[]) override { return E_NOTIMPL; }
        HRESULT RegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID ids[]) override
        {
            implemented += count;
            lastClass = clsid;
            // Reads the first id, so the count must be at least 1.
            lastCategory = ids[0];
            return S_OK;
        }
        HRESULT UnRegisterClassImplCategories(REFCLSID, ULONG count, CATID[]) override
        {
            implemented -= count;
            return S_OK;
        }
        HRESULT RegisterClassReqCategories(REFCLSID, ULONG, CATID[]) override { return E_FAIL; }
        HRESULT UnRegisterClassReqCategories(REFCLSID, ULONG, CATID[]) override { return E_FAIL; }
        ULONG implemented = 0;
        CLSID lastClass{};
        CATID lastCategory{};
    };
    static constexpr CategoryMapEntry kImplemented[] = {{CategoryKind::Implemented, &kCategory}};
    static constexpr CategoryMapEntry kRequired[] = {{CategoryKind::Required, &kCategory}};
    // The creator is null because no object is created here; the class id and the category
    // function are enough.
    const ObjectMapEntry implemented{&kClsidA, nullptr, 0, nullptr,
                                     []() noexcept { return std::span<const CategoryMapEntry>(kImplemented); }};
    const ObjectMapEntry required{&kClsidB, nullptr, 0, nullptr,
                                  []() noexcept { return std::span<const CategoryMapEntry>(kRequired); }};

    ComPtr<ComObject<Recorder>> recorder;
    ASSERT_EQ(CreateObject(recorder), S_OK);
    EXPECT_EQ(UpdateClassCategories(*recorder, implemented, true), S_OK);
    EXPECT_EQ(recorder->implemented, 1u);
    EXPECT_EQ(recorder->lastClass, kClsidA);
    EXPECT_EQ(recorder->lastCategory, kCategory);
    // False takes back what true registered, so the balance returns to 0.
    EXPECT_EQ(UpdateClassCategories(*recorder, implemented, false), S_OK);
    EXPECT_EQ(recorder->implemented, 0u);
    EXPECT_EQ(UpdateClassCategories(*recorder, required, true), E_FAIL);
    // An entry without a category function has nothing to register, which counts as success.
    EXPECT_EQ(UpdateClassCategories(*recorder, ObjectMapEntry{}, true), S_OK);
}

} // namespace
} // namespace zrl::test
