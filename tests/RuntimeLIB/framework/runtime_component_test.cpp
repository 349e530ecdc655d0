// The runtime engine against its owners: settings and store from the server component, the
// item namespace through the registered hooks, AE events through the AE sub-component.
#include "RuntimeLIB/framework/OPCComponentBase.h"
#include "RuntimeLIB/framework/OPCRuntime.h"

#include "runtime_test_component.h"
#include "runtime_test_fakes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace rt_test;

namespace {

// One log shared by the events and the AE fake. The runtime obtains its event objects through
// CreateEventNotification, so a test has no pointer to them and reads the order of calls here.
// SetUp empties it, and the event test clears it between cases.
std::vector<std::string> g_log;

// Takes its behaviour from the stub; the tests only need a real object whose pointer can be
// followed from the component to the runtime and the hooks.
class FakeStore : public zrl::ComObjectRoot, public StubConfiguration
{
public:
    ZRL_BEGIN_INTERFACE_MAP(FakeStore)
    ZRL_INTERFACE_ENTRY(IOPCConfiguration)
    ZRL_END_INTERFACE_MAP()
};

// Reports the kind that FakeAE stores in it, which lets a test offer a category of the wrong kind
// for an event.
class FakeCategory : public zrl::ComObjectRoot, public IOPCEventCategoryInfo
{
public:
    ZRL_BEGIN_INTERFACE_MAP(FakeCategory)
    ZRL_INTERFACE_ENTRY(IOPCEventCategoryInfo)
    ZRL_END_INTERFACE_MAP()
    DWORD kind = kEventKindSimple;
    HRESULT GetEventKind(DWORD* out) override
    {
        *out = kind;
        return S_OK;
    }
};

// Carries the common setters and the condition setters on one object, both reachable through its
// interface map. Every setter adds one log entry and returns S_OK, so the log gives the exact
// order in which an event was built.
class FakeEvent : public zrl::ComObjectRoot, public IOPCRaisedEvent, public IOPCConditionEventFields
{
public:
    ZRL_BEGIN_INTERFACE_MAP(FakeEvent)
    ZRL_INTERFACE_ENTRY(IOPCRaisedEvent)
    ZRL_INTERFACE_ENTRY(IOPCConditionEventFields)
    ZRL_END_INTERFACE_MAP()

    static HRESULT Log(std::string entry)
    {
        g_log.push_back(std::move(entry));
        return S_OK;
    }
    // Keeps only the low byte of each character, which is enough for the ASCII texts used here. A
    // null text gives an empty string, so a setter called with null still leaves its entry in the
    // log.
    static std::string Narrow(LPCWSTR text)
    {
        std::string out;
        for (const WCHAR* p = text; p != nullptr && *p != 0; ++p)
            out.push_back(static_cast<char>(*p));
        return out;
    }
    HRESULT SetSource(LPCWSTR text) override { return Log("source=" + Narrow(text)); }
    HRESULT SetSecondText(LPCWSTR text) override { return Log("second=" + Narrow(text)); }
    HRESULT SetTime(const FILETIME& time) override { return Log("time=" + std::to_string(time.dwLowDateTime)); }
    HRESULT SetMessage(LPCWSTR text) override { return Log("message=" + Narrow(text)); }
    HRESULT SetCategory(IOPCEventCategoryInfo*) override { return Log("category"); }
    HRESULT SetSeverity(DWORD severity) override { return Log("severity=" + std::to_string(severity)); }
    HRESULT AddAttribute(DWORD id, const VARIANT*) override { return Log("attribute=" + std::to_string(id)); }
    HRESULT SetActorID(LPCWSTR text) override { return Log("actor=" + Narrow(text)); }
    // The condition setters log only their number, because the test checks their order and not
    // their values.
    HRESULT SetField2(LPCWSTR) override { return Log("c2"); }
    HRESULT SetField3(LPCWSTR) override { return Log("c3"); }
    HRESULT SetField4(WORD) override { return Log("c4"); }
    HRESULT SetField5(WORD) override { return Log("c5"); }
    HRESULT SetField6(WORD) override { return Log("c6"); }
    HRESULT SetField7(DWORD) override { return Log("c7"); }
    HRESULT SetField8(const FILETIME&) override { return Log("c8"); }
    HRESULT SetField9(DWORD) override { return Log("c9"); }
    HRESULT SetField1(LPCWSTR) override { return Log("c1"); }
};

// The AE sub-component's event side.
class FakeAE : public COPCComponent, public IOPCEventRaiser
{
public:
    ZRL_BEGIN_INTERFACE_MAP(FakeAE)
    ZRL_INTERFACE_ENTRY(IOPCComponent)
    ZRL_INTERFACE_ENTRY(IOPCEventRaiser)
    ZRL_END_INTERFACE_MAP()

    std::map<DWORD, DWORD> categories; // id -> kind

    HRESULT NotifyShutdown(LPCWSTR) override { return S_OK; }
    HRESULT DisconnectClients() override { return S_OK; }

    HRESULT GetEventCategory(DWORD id, IOPCEventCategoryInfo** out) override
    {
        // An id that is not in the map fails with E_INVALIDARG, the result the test expects from
        // the raise call for category 99.
        auto it = categories.find(id);
        if (it == categories.end())
            return E_INVALIDARG;
        zrl::ComPtr<zrl::ComObject<FakeCategory>> category;
        zrl::CreateObject(category);
        // The kind is set before Detach hands the object's only reference to the caller.
        category->kind = it->second;
        *out = category.Detach();
        return S_OK;
    }
    HRESULT CreateEventNotification(DWORD, IOPCRaisedEvent** out) override
    {
        // Every call makes a new event, which the caller receives as IOPCRaisedEvent and owns.
        return zrl::CreateComInstance<FakeEvent>(nullptr, IOPCRaisedEvent::kIID, reinterpret_cast<void**>(out));
    }
    // Writes to the same log as the setters, so a test can see that firing comes after the last of
    // them.
    HRESULT FireEvent(IOPCRaisedEvent*) override { return FakeEvent::Log("fire"); }
};

// The server component as the runtime sees it: it supplies the store, the settings and the AE
// side. The tests change its public members directly, before Attach for the settings and in
// mid-test for the AE side.
class FakeComponent : public zrl::ComObjectRoot, public StubServerComponent
{
public:
// The map's GetUnknown is also IOPCServerComponent's, which the macro cannot mark override.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Winconsistent-missing-override"
#endif
    ZRL_BEGIN_INTERFACE_MAP(FakeComponent)
    ZRL_INTERFACE_ENTRY(IOPCServerComponent)
    ZRL_END_INTERFACE_MAP()
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

    COPCRuntimeSettings settings;
    zrl::ComPtr<IOPCConfiguration> store;
    zrl::ComPtr<IOPCComponent> ae;

    HRESULT GetConfiguration(IOPCConfiguration** out) override
    {
        return store.CopyTo(out);
    }
    HRESULT GetShowPropertyNodes(BOOL* value) override
    {
        *value = TRUE;
        return S_OK;
    }
    HRESULT GetSubComponent(DWORD kind, IOPCComponent** out) override
    {
        // Only the AE kind is served, and only while ae is set. Releasing ae is how a test plays a
        // server without an AE side.
        if (kind != kUserKindAE || !ae)
            return E_FAIL;
        return ae.CopyTo(out);
    }
    // Not an interface method, only the shared body of the settings getters below.
    HRESULT Get(DWORD value, DWORD* out)
    {
        *out = value;
        return S_OK;
    }
    HRESULT GetDormantTime(DWORD* v) override
    {
        return Get(settings.dormantTime, v);
    }
    HRESULT GetDormantCollectionRate(DWORD* v) override
    {
        return Get(settings.dormantCollectionRate, v);
    }
    HRESULT GetScannerStopDelay(DWORD* v) override
    {
        return Get(settings.scannerStopDelay, v);
    }
    HRESULT GetMaxTags(DWORD* v) override
    {
        return Get(settings.maxTags, v);
    }
    HRESULT GetChannelMaxTags(DWORD* v) override
    {
        return Get(settings.channelMaxTags, v);
    }
    HRESULT GetTrackingWrites(DWORD* v) override
    {
        return Get(settings.trackingWrites, v);
    }
};

// The namespace hooks as the address-space layer would register them.
IOPCConfiguration* g_hookStore = nullptr;
// The hooks capture nothing, so they leave what they were given in these globals. The pointers
// hold no reference and serve for comparison only.
IUnknown* g_hookOwner = nullptr;
BOOL g_hookShow = FALSE;

const OPCRUNTIMENAMESPACEHOOKS kHooks = {
    [](IOPCConfiguration* store, IUnknown** ns) -> HRESULT {
        *ns = store;
        // The store doubles as the namespace object, and the reference added here belongs to the
        // caller.
        store->AddRef();
        return S_OK;
    },
    [](IOPCConfiguration* store, BOOL show) -> HRESULT {
        g_hookStore = store;
        g_hookShow = show;
        return S_OK;
    },
    [](IOPCConfiguration*, IUnknown* owner, LPCWSTR, LPCWSTR itemID, IUnknown** node) -> HRESULT {
        g_hookOwner = owner;
        *node = FakeItemNode::Make(itemID).Detach();
        // Detach in the line above passed the new node's reference to the caller, so nothing is
        // released here.
        return S_OK;
    },
};

class RuntimeComponentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_log.clear();
        ASSERT_EQ(zrl::CreateObject(component), S_OK);
        zrl::ComPtr<zrl::ComObject<FakeStore>> s;
        ASSERT_EQ(zrl::CreateObject(s), S_OK);
        // The component's reference keeps the store alive after the local pointer goes out of
        // scope.
        component->store = s.Get();
        ASSERT_EQ(zrl::CreateObject(ae), S_OK);
        component->ae = ae.Get();
        ASSERT_EQ(zrl::CreateObject(runtime), S_OK);
        // The hooks are in place before any test calls Attach, which already uses them. Attaching
        // is left to the tests so that they can set up the component first.
        SetRuntimeNameSpaceHooks(&kHooks);
    }
    void TearDown() override
    {
        // The runtime is stopped while its component is still attached, and detached only
        // afterwards.
        runtime->Stop();
        runtime->Attach(nullptr);
        // The registration lies outside the fixture, so it is taken back to keep these hooks out
        // of later tests.
        SetRuntimeNameSpaceHooks(nullptr);
        // The event test may have released this pointer already, in which case it is empty here.
        // The fixture's own ae pointer still holds the object.
        component->ae.Release();
    }

    zrl::ComPtr<zrl::ComObject<FakeComponent>> component;
    zrl::ComPtr<zrl::ComObject<FakeAE>> ae;
    zrl::ComPtr<zrl::ComObject<COPCRuntime>> runtime;
};

TEST_F(RuntimeComponentTest, AttachAndStartTakeTheComponentsSettingsStoreAndNamespace)
{
    // Every setting gets a different value, so two getters mixed up by the runtime would show.
    component->settings.dormantTime = 11;
    component->settings.dormantCollectionRate = 22;
    component->settings.scannerStopDelay = 33;
    component->settings.maxTags = 44;
    component->settings.channelMaxTags = 55;
    component->settings.trackingWrites = 3;
    ASSERT_EQ(runtime->Attach(component.Get()), S_OK);
    // Checked before Start: Attach alone already passes the store and the property node setting to
    // the hook.
    EXPECT_EQ(g_hookStore, component->store.Get());
    EXPECT_EQ(g_hookShow, TRUE);
    zrl::ComPtr<IOPCConfiguration> store;
    ASSERT_EQ(runtime->GetConfiguration(&store), S_OK);
    EXPECT_EQ(store.Get(), component->store.Get());
    zrl::ComPtr<IUnknown> ns;
    EXPECT_EQ(runtime->GetNameSpace(&ns), S_OK);

    ASSERT_EQ(runtime->Start(), S_OK);
    // The settings are read after Start, the point from which they must match the component's.
    const COPCRuntimeSettings s = runtime->GetSettings();
    EXPECT_EQ(s.dormantTime, 11u);
    EXPECT_EQ(s.dormantCollectionRate, 22u);
    EXPECT_EQ(s.scannerStopDelay, 33u);
    EXPECT_EQ(s.maxTags, 44u);
    EXPECT_EQ(s.channelMaxTags, 55u);
    EXPECT_EQ(s.trackingWrites, 3u);

    zrl::ComPtr<IOPCItemNode> item;
    ASSERT_EQ(runtime->AcquireItem(u"", u"dev.x", &item), S_OK);
    // The item comes from the node hook, which must be given the runtime's own identity as owner
    // and not the component's.
    EXPECT_EQ(g_hookOwner, runtime->GetUnknown());
    EXPECT_EQ(runtime->ReleaseItem(item.Get()), S_OK);

    ASSERT_EQ(runtime->Attach(nullptr), S_OK);
    // After detaching, asking for the store still succeeds but yields a null pointer, so a caller
    // has to check the pointer as well as the result.
    EXPECT_EQ(runtime->GetConfiguration(&store), S_OK);
    EXPECT_FALSE(store);
}

TEST_F(RuntimeComponentTest, EventsAreBuiltInOrderAndFired)
{
    runtime->Attach(component.Get());
    // Maps ids to kinds: 1 is simple, 2 tracking and 4 condition. The raise calls below pass these
    // ids, and the kind found must fit the call.
    ae->categories = {{1, kEventKindSimple}, {2, kEventKindTracking}, {4, kEventKindCondition}};
    const FILETIME time{7, 0};
    const DWORD ids[] = {9};
    VARIANT values[1];
    VariantInit(&values[0]);

    EXPECT_EQ(runtime->RaiseSimpleEvent(u"src", u"two", time, u"msg", 1, 500, 1, ids, values), S_OK);
    EXPECT_EQ(g_log, (std::vector<std::string>{"source=src", "second=two", "time=7", "message=msg", "category",
                                               "severity=500", "attribute=9", "fire"}));
    g_log.clear();
    EXPECT_EQ(runtime->RaiseTrackingEvent(u"s", u"", time, u"m", 2, 100, u"op", 0, nullptr, nullptr), S_OK);
    EXPECT_EQ(g_log.back(), "fire");
    // The six common entries, source to severity, take indexes 0 to 5. With no attributes the
    // actor follows at 6, and fire comes last at 7.
    EXPECT_EQ(g_log[6], "actor=op");
    g_log.clear();
    // Zeroed apart from source and category, so the condition setters are expected to run even for
    // fields that were not filled in.
    OPCRUNTIMEEVENTARGS args{};
    args.source = u"c";
    args.categoryId = 4;
    // The comparison below skips the same six common entries, which leaves nine condition setters
    // and fire.
    EXPECT_EQ(runtime->RaiseEvent(kEventKindCondition, &args), S_OK);
    // The condition setters run from the last to the first.
    EXPECT_EQ(std::vector<std::string>(g_log.begin() + 6, g_log.end()),
              (std::vector<std::string>{"c1", "c9", "c8", "c7", "c6", "c5", "c4", "c3", "c2", "fire"}));

    g_log.clear();
    // A category of another kind, an unknown category, an unknown kind, no AE side.
    EXPECT_EQ(runtime->RaiseSimpleEvent(u"s", u"", time, u"m", 2, 1, 0, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(runtime->RaiseSimpleEvent(u"s", u"", time, u"m", 99, 1, 0, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(runtime->RaiseEvent(3, &args), E_INVALIDARG);
    // The three calls above are turned down before any setter runs, so no half-built event reaches
    // the log.
    EXPECT_TRUE(g_log.empty());
    component->ae.Release();
    // Category 1 would be valid for this call, so the failure comes from GetSubComponent, which
    // now has no AE side to return.
    EXPECT_EQ(runtime->RaiseSimpleEvent(u"s", u"", time, u"m", 1, 1, 0, nullptr, nullptr), E_FAIL);
}

} // namespace
