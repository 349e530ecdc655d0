// A class object that the cross-process layer cannot publish is not registered, and the question
// whether a class is served hands out and spends nothing.
#include "platform/com/activation.h"

#include "com_test_objects.h"

#include <gtest/gtest.h>

#include <vector>

namespace zrl::test {
namespace {

// Both ids are registered with the same kind of factory, so in the first test only the id decides
// whether the hook accepts or refuses a publication.
constexpr CLSID kServed{0x3F1E0101, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x11}};
constexpr CLSID kHeld{0x3F1E0102, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x12}};

class Widget : public ComObjectRoot, public IFoo
{
public:
    ZRL_BEGIN_INTERFACE_MAP(Widget)
    ZRL_INTERFACE_ENTRY(IFoo)
    ZRL_END_INTERFACE_MAP()
    int Foo() override { return 7; }
};

// The checks here are non-fatal because gtest's ASSERT macros compile only in functions returning
// void. A failed creation is therefore recorded and the pointer is returned as it is.
ComPtr<IClassFactory> MakeFactory()
{
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(
        zrl::CreateClassFactory(&CreateComInstance<Widget>, IClassFactory::kIID, factory.ReleaseAndGetVoidAddress()),
        S_OK);
    return factory;
}

TEST(ClassPublish, ARefusedPublicationUndoesTheRegistrationAndAnswersWhy)
{
    std::vector<bool> told;
    // The call is recorded before the answer is chosen, so a refused attempt shows up in the list
    // too. Only publishing kHeld is refused; a withdrawal, where published is false, gets S_OK for
    // either id.
    SetClassPublishHook([&told](REFCLSID clsid, bool published) -> HRESULT {
        told.push_back(published);
        return clsid == kHeld && published ? CO_E_OBJISREG : S_OK;
    });
    ComPtr<IClassFactory> factory = MakeFactory();
    // Starting from a nonzero value lets the later check for 0 prove that the failed registration
    // wrote the cookie.
    DWORD cookie = 99;
    EXPECT_EQ(CoRegisterClassObject(kHeld, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              CO_E_OBJISREG);
    EXPECT_EQ(cookie, 0u);
    // The registry has to forget the class as well; an entry left behind would still be served
    // inside this process although other processes were refused it.
    EXPECT_EQ(QueryRegisteredClassObject(kHeld, CLSCTX_LOCAL_SERVER), REGDB_E_CLASSNOTREG);
    ComPtr<IUnknown> object;
    EXPECT_EQ(CoGetClassObject(kHeld, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, nullptr, IUnknown::kIID,
                               object.ReleaseAndGetVoidAddress()),
              REGDB_E_CLASSNOTREG);

    // Another class is published as before, and withdrawn when revoked.
    ASSERT_EQ(CoRegisterClassObject(kServed, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    // The hook holds a reference to the local list, so it is taken out before the list goes out of
    // scope.
    SetClassPublishHook({});
    // The entries are the refused kHeld, the accepted kServed and the revocation of kServed. There
    // is no false for kHeld, since what was never published is not withdrawn.
    EXPECT_EQ(told, (std::vector<bool>{true, true, false}));
}

TEST(ClassPublish, WhetherAClassIsServedSpendsNothing)
{
    ComPtr<IClassFactory> factory = MakeFactory();
    // Only contexts outside the process are asked for, which is why the in-process registration
    // below counts as not registered.
    constexpr DWORD kOut = CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
    struct Case
    {
        const char* what;
        DWORD clsctx;
        DWORD flags;
        HRESULT served;
    };
    const Case cases[] = {
        {"multiple use", CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, S_OK},
        {"single use, not yet used", CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, S_OK},
        {"suspended", CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, CO_E_SERVER_STOPPING},
        {"in-process only", CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, REGDB_E_CLASSNOTREG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DWORD cookie = 0;
        ASSERT_EQ(CoRegisterClassObject(kServed, factory.Get(), c.clsctx, c.flags, &cookie), S_OK);
        // Asking twice matters for the single-use row: a question that used up the object would
        // make the second answer CO_E_SERVER_STOPPING.
        EXPECT_EQ(QueryRegisteredClassObject(kServed, kOut), c.served);
        EXPECT_EQ(QueryRegisteredClassObject(kServed, kOut), c.served) << "the first question spent it";
        ComPtr<IUnknown> object;
        // The real request has to agree with the question asked before it. For the single-use row
        // this is the one permitted use.
        EXPECT_EQ(GetRegisteredClassObject(kServed, kOut, IUnknown::kIID, object.ReleaseAndGetVoidAddress()), c.served);
        // The rows share one class id, so each registration is removed before the next row makes
        // its own. Revoking succeeds for the spent and the suspended entry too.
        EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    }

    // A single-use class object handed out once is spent.
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kServed, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, &cookie), S_OK);
    ComPtr<IUnknown> object;
    ASSERT_EQ(GetRegisteredClassObject(kServed, kOut, IUnknown::kIID, object.ReleaseAndGetVoidAddress()), S_OK);
    // A spent entry stays registered until it is revoked, so the answer is first "stopping" and
    // only after the revocation "not registered".
    EXPECT_EQ(QueryRegisteredClassObject(kServed, kOut), CO_E_SERVER_STOPPING);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(QueryRegisteredClassObject(kServed, kOut), REGDB_E_CLASSNOTREG);
}

} // namespace
} // namespace zrl::test
