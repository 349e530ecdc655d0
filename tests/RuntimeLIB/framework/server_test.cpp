/*
 * Checks how COPCServer answers IOPCCommon calls: locale, client name, error texts, and the
 * tracing and counting around those calls. The first tests use a bare server from MakeServer, with
 * no component attached. The last one attaches a component and a statistics object through
 * TestServer, makes the calls, and reads the counters and trace lines back from the test setup.
 */
#include "comp_test_support.h"

#include "RuntimeLIB/framework/OPCServer.h"
#include "RuntimeLIB/framework/OPCStrings.h"

using namespace comptest;

namespace {

class TestServer : public zrl::ComObjectRoot, public COPCServer
{
public:
    ZRL_BEGIN_INTERFACE_MAP(TestServer)
    ZRL_INTERFACE_ENTRY(IOPCCommon)
    ZRL_END_INTERFACE_MAP()

    void Attach(DWORD kind, IOPCServerComponent* component, FakeSubComponent* statistics)
    {
        // The kind and the statistics setter have to agree: kServerKindAE selects SetAEStatistics,
        // and any other value falls to the DA setter.
        SetComponent(kind);
        SetServerComponent(component);
        if (kind == kServerKindAE)
            SetAEStatistics(statistics);
        else
            SetDAStatistics(statistics);
    }
};

zrl::ComPtr<zrl::ComObject<TestServer>> MakeServer()
{
    zrl::ComPtr<zrl::ComObject<TestServer>> server;
    EXPECT_EQ(zrl::CreateObject(server), S_OK);
    return server;
}

std::u16string ErrorText(IOPCCommon& server, HRESULT code)
{
    LPWSTR text = nullptr;
    if (FAILED(server.GetErrorString(code, &text)))
        return u"<none>";
    return CoTaskMemToWString(text);
}

TEST(OPCServer, LocalesAndClientName)
{
    auto server = MakeServer();
    LCID locale = 0;
    EXPECT_EQ(server->GetLocaleID(&locale), S_OK);
    EXPECT_EQ(locale, 0x800u);
    // Only ids that QueryAvailableLocaleIDs lists further down, 0 and 0x800, are accepted; 0x409
    // is refused.
    EXPECT_EQ(server->SetLocaleID(0x409), E_INVALIDARG);
    EXPECT_EQ(server->SetLocaleID(0), S_OK);
    server->GetLocaleID(&locale);
    EXPECT_EQ(locale, 0u);
    EXPECT_EQ(server->SetLocaleID(0x800), S_OK);

    // Starts at 9 so that both results, 2 on success and 0 for a null array pointer, prove that
    // the call wrote the count.
    DWORD count = 9;
    LCID* locales = nullptr;
    ASSERT_EQ(server->QueryAvailableLocaleIDs(&count, &locales), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(locales[0], 0u);
    EXPECT_EQ(locales[1], 0x800u);
    CoTaskMemFree(locales);
    EXPECT_EQ(server->QueryAvailableLocaleIDs(&count, nullptr), E_INVALIDARG);
    EXPECT_EQ(count, 0u);

    EXPECT_EQ(server->GetClientName(), u"$NotAssigned");
    EXPECT_EQ(server->SetClientName(u"Monitor"), S_OK);
    EXPECT_EQ(server->GetClientName(), u"Monitor");
    EXPECT_EQ(server->SetClientName(nullptr), E_INVALIDARG);
}

TEST(OPCServer, QueryAvailableLocaleIDsReportsAnAllocationFailure)
{
    auto server = MakeServer();
    DWORD count = 9;
    // Deliberately not null and not from the allocator, so the last check proves that the call
    // cleared it on failure.
    LCID* locales = reinterpret_cast<LCID*>(&count);
    // Comes after MakeServer so that creating the server does not use up the failing allocation.
    zrl::ScopedAllocationFailure failure(1);
    EXPECT_EQ(server->QueryAvailableLocaleIDs(&count, &locales), E_OUTOFMEMORY);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(locales, nullptr);
}

TEST(OPCServer, ErrorTextsDependOnTheKindOfServer)
{
    auto da = MakeServer();
    auto ae = MakeServer();
    // The da server never has its kind set, so its texts also show which kind a new server starts
    // with.
    ae->SetComponent(kServerKindAE);
    EXPECT_EQ(ErrorText(*da, static_cast<HRESULT>(0xC0040203u)),
              u"The server does not recognize the passed property ID.");
    EXPECT_EQ(ErrorText(*ae, static_cast<HRESULT>(0xC0040203u)), u"The string was not recognized as an area name.");
    EXPECT_EQ(ErrorText(*da, static_cast<HRESULT>(0xC004000Cu)), u"Duplicate name not allowed.");
    EXPECT_EQ(ErrorText(*ae, static_cast<HRESULT>(0x00040200u)), u"The condition has already been acknowleged.");

    // This text comes from outside the OPC table: GetOPCErrorText below finds nothing for the same
    // code.
    const std::u16string memory = ErrorText(*da, E_OUTOFMEMORY);
    EXPECT_NE(memory, u"<none>");
    EXPECT_GE(memory.size(), 2u);
    EXPECT_EQ(memory.substr(memory.size() - 2), u"\r\n");
    const char16_t* text = nullptr;
    EXPECT_EQ(da->GetOPCErrorText(E_OUTOFMEMORY, 0, &text), kNoOPCErrorText);
    EXPECT_EQ(ErrorText(*da, static_cast<HRESULT>(0x8FFF1234u)), u"<none>") << "no text anywhere";
}

TEST(OPCServer, EntryWrappersTraceAndCountThroughTheComponent)
{
    RegistryRoot root;
    CompSetup setup;
    auto component = MakeComponent(setup);
    struct Case
    {
        DWORD kind;
        FakeSubComponent* statistics;
        // The first of five consecutive counters: 6 to 10 for DA, 22 to 26 for AE.
        DWORD firstCounter;
    };
    const Case cases[] = {
        {kServerKindDA, setup.da.Get(), 6},
        {kServerKindAE, setup.ae.Get(), 22},
    };
    for (const Case& c : cases) {
        auto server = MakeServer();
        server->Attach(c.kind, component.Get(), c.statistics);
        LCID locale = 0;
        DWORD count = 0;
        LCID* locales = nullptr;
        LPWSTR text = nullptr;
        // Each of the five entries is called once, so all five counters must be 1; the refused
        // call counts like a successful one.
        EXPECT_EQ(server->SetLocaleID(0x409), E_INVALIDARG);
        server->GetLocaleID(&locale);
        server->QueryAvailableLocaleIDs(&count, &locales);
        CoTaskMemFree(locales);
        server->GetErrorString(static_cast<HRESULT>(0xC0040001u), &text);
        CoTaskMemFree(text);
        server->SetClientName(u"x");
        for (DWORD i = 0; i < 5; ++i) {
            DWORD calls = 0;
            c.statistics->GetCounter(c.firstCounter + i, &calls);
            EXPECT_EQ(calls, 1u) << "counter " << c.firstCounter + i;
        }
    }
    EXPECT_TRUE(setup.Traced(u"Entering IOPCCommon::SetLocaleID", kTraceLevelInfo));
    // The leaving line takes the failure level because SetLocaleID(0x409) returned an error; the
    // calls that succeed leave at info level.
    EXPECT_TRUE(setup.Traced(u"Leaving IOPCCommon::SetLocaleID", kTraceLevelFailure));
    EXPECT_TRUE(setup.Traced(u"Leaving IOPCCommon::GetLocaleID", kTraceLevelInfo));
    EXPECT_TRUE(setup.Traced(u"Leaving IOPCCommon::SetClientName", kTraceLevelInfo));
}

} // namespace
