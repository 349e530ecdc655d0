/*
 * Tests the alarms and events component, first alone with fakes for the server objects and
 * subscriptions that register with it, then hosted by a server component over a namespace of alarm
 * items. An event made by MakeEvent, or raised through the runtime engine, goes through the
 * component to its subscriptions, where FakeSubscription records what arrives. The fakes can be
 * told to fail or to call back into the component, which shows how it copes with changes in the
 * middle of a broadcast. In the hosted tests acquiring the component starts it and registers
 * source conditions from the items' definitions, and releasing its user stops it and drops them.
 */
#include "RuntimeLIB/addressspace/OPCDeviceTag.h"
#include "RuntimeLIB/ae/OPCAEComponentImpl.h"
#include "RuntimeLIB/ae/OPCAEInterfaces.h"
#include "RuntimeLIB/ae/OPCAlarmDefinition.h"
#include "RuntimeLIB/ae/OPCEventCategory.h"
#include "RuntimeLIB/ae/OPCEventNotification.h"
#include "RuntimeLIB/ae/OPCEventSubscription.h"
#include "RuntimeLIB/ae/OPCSourceCondition.h"
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/alloc.h"
#include "platform/com/comptr.h"
#include "platform/com/object.h"
#include "tests/RuntimeLIB/addressspace/namespace_fixture.h"
#include "tests/RuntimeLIB/ae/alarm_test_support.h"
#include "tests/RuntimeLIB/framework/comp_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using zrl::ComPtr;
using AEObject = zrl::ComObject<COPCAEComponentImpl>;

// Takes over an array of strings from the component. Each string is left to CoTaskMemToWString and
// the array itself is freed here, so the caller must not use the pointer again.
std::vector<std::u16string> TakeStrings(LPWSTR* strings, DWORD count)
{
    std::vector<std::u16string> result;
    for (DWORD i = 0; i < count; ++i)
        result.push_back(CoTaskMemToWString(strings[i]));
    CoTaskMemFree(strings);
    return result;
}

// ---- Stand-ins for the objects that register with the component --------------------------------

class FakeEventServer : public zrl::ComObjectRoot, public IOPCEventServerPrivate
{
public:
    ZRL_BEGIN_INTERFACE_MAP(FakeEventServer)
    ZRL_INTERFACE_ENTRY(IOPCEventServerPrivate)
    ZRL_END_INTERFACE_MAP()

    HRESULT GetComponent(IOPCServerComponent**) override { return E_NOTIMPL; }
    HRESULT SetLastUpdateTime(FILETIME) override { return S_OK; }
    HRESULT ShutdownClients(LPCWSTR reason) override
    {
        // Stores a copy of the text, so the record does not depend on the caller's buffer after
        // the call.
        reasons.emplace_back(reason);
        // Runs after the reason is recorded and while the component is still waiting for the
        // answer, so a test can unregister servers in the middle of a broadcast.
        if (onShutdown)
            onShutdown();
        return shutdownResult;
    }

    std::function<void()> onShutdown;
    std::vector<std::u16string> reasons;
    HRESULT shutdownResult = S_OK;
};

// Holds copied values and no pointer to the event, so a record can be checked after the event is
// gone.
struct SeenEvent
{
    DWORD category;
    std::u16string source;
    DWORD severity;
};

// Records the events and the SetActive calls it receives. Apart from those and GetServer, the
// methods answer E_NOTIMPL, so a component that came to depend on one of them would see a failure.
class FakeSubscription : public zrl::ComObjectRoot, public IOPCEventSubscriptionPrivate
{
public:
    ZRL_BEGIN_INTERFACE_MAP(FakeSubscription)
    ZRL_INTERFACE_ENTRY(IOPCEventSubscriptionPrivate)
    ZRL_END_INTERFACE_MAP()

    HRESULT ProcessEvent(COPCEventNotification* event) override
    {
        DWORD category = 0;
        event->GetCategoryID(&category);
        events.push_back({category, event->GetSourceText(), event->GetSeverity()});
        // The event is already in the list when the hook runs, so it counts as delivered even if
        // the hook removes this very subscription.
        if (onEvent)
            onEvent();
        return processResult;
    }
    // Both ways of delivery end in the same list, so the tests need not know which one the
    // component takes.
    HRESULT ProcessSharedEvent(COPCEventNotification* event, COPCSharedEvent*) override { return ProcessEvent(event); }
    HRESULT SetActive(BOOL value) override
    {
        activeCalls.push_back(value);
        return S_OK;
    }
    HRESULT GetServer(IOPCEventServerPrivate** result) override
    {
        *result = server;
        // The caller receives a reference that it has to release. Without a server the answer is
        // still S_OK, with a null pointer.
        if (server != nullptr)
            server->AddRef();
        return S_OK;
    }
    HRESULT GetActive(BOOL*) override { return E_NOTIMPL; }
    HRESULT GetBufferTime(DWORD*) override { return E_NOTIMPL; }
    HRESULT GetClientHandle(OPCHANDLE*) override { return E_NOTIMPL; }
    HRESULT GetMaxSize(DWORD*) override { return E_NOTIMPL; }
    HRESULT SetBufferTime(DWORD) override { return E_NOTIMPL; }
    HRESULT SetClientHandle(OPCHANDLE) override { return E_NOTIMPL; }
    HRESULT SetComponent(IOPCServerComponent*) override { return E_NOTIMPL; }
    HRESULT SetServer(IOPCEventServerPrivate*) override { return E_NOTIMPL; }
    HRESULT SetMaxSize(DWORD) override { return E_NOTIMPL; }
    HRESULT _SetFilter(DWORD, DWORD, DWORD*, DWORD, DWORD, DWORD, LPWSTR*, DWORD, LPWSTR*) override
    {
        return E_NOTIMPL;
    }
    HRESULT _GetFilter(DWORD*, DWORD*, DWORD**, DWORD*, DWORD*, DWORD*, LPWSTR**, DWORD*, LPWSTR**) override
    {
        return E_NOTIMPL;
    }
    HRESULT _SelectReturnedAttributes(DWORD, DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT _GetReturnedAttributes(DWORD, DWORD*, DWORD**) override { return E_NOTIMPL; }
    HRESULT _Refresh(DWORD) override { return E_NOTIMPL; }
    HRESULT _CancelRefresh(DWORD) override { return E_NOTIMPL; }
    HRESULT _GetState(BOOL*, DWORD*, DWORD*, OPCHANDLE*) override { return E_NOTIMPL; }
    HRESULT _SetState(BOOL*, DWORD*, DWORD*, OPCHANDLE, DWORD*, DWORD*) override { return E_NOTIMPL; }
    HRESULT ScheduleFlush() override { return E_NOTIMPL; }
    HRESULT CancelFlush() override { return E_NOTIMPL; }
    HRESULT MatchName(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }

    // Borrowed, with no reference held: a test that sets it must keep the server object alive for
    // as long as the subscription may be asked.
    IOPCEventServerPrivate* server = nullptr;
    HRESULT processResult = S_OK;
    std::function<void()> onEvent;
    std::vector<SeenEvent> events;
    std::vector<BOOL> activeCalls;
};

// A failed creation is reported as a test failure, but the pointer is returned all the same, so
// the caller carries on with what it holds.
template <class T>
ComPtr<zrl::ComObject<T>> Make()
{
    ComPtr<zrl::ComObject<T>> object;
    EXPECT_EQ(zrl::CreateObject(object), S_OK);
    return object;
}

// Builds an event whose category comes from the component itself, so the ID must be one that it
// holds. The severity is fixed at 500.
ComPtr<COPCEventNotification> MakeEvent(COPCAEComponent* ae, DWORD categoryId, LPCWSTR source)
{
    ComPtr<IOPCEventCategory> category;
    EXPECT_EQ(ae->FindCategory(categoryId, &category), S_OK);
    COPCEventNotification* record = nullptr;
    EXPECT_EQ(COPCEventNotification::CreateEventNotification(category.Get(), &record), S_OK);
    // CreateEventNotification hands over a reference. Adopt takes it without adding another, so
    // the event goes when the last ComPtr does.
    auto owned = ComPtr<COPCEventNotification>::Adopt(record);
    owned->SetSource(source);
    owned->SetCategory(category.Get());
    owned->SetSeverity(500);
    return owned;
}

// Callers may pass Condition(...).Get() straight into a call, since the temporary ComPtr lives
// until that whole expression has been evaluated.
ComPtr<IOPCConditionDefinition> Condition(COPCAEComponent* ae, LPCWSTR name)
{
    ComPtr<IOPCConditionDefinition> definition;
    EXPECT_EQ(ae->FindCondition(name, &definition), S_OK);
    return definition;
}

// ---- The component on its own ------------------------------------------------------------------

TEST(AEComponent, CreatorAnswersTheInterfacesAndRefusesAggregation)
{
    // Any object will do as the outer one, because aggregation is refused as soon as the pointer
    // is not null.
    ComPtr<IUnknown> outer = Make<FakeEventServer>();
    IOPCComponent* component = nullptr;
    EXPECT_EQ(
        COPCAEComponentImpl::CreateInstance(outer.Get(), IOPCComponent::kIID, reinterpret_cast<void**>(&component)),
        CLASS_E_NOAGGREGATION);
    ASSERT_EQ(COPCAEComponentImpl::CreateInstance(nullptr, IOPCComponent::kIID, reinterpret_cast<void**>(&component)),
              S_OK);
    auto owned = ComPtr<IOPCComponent>::Adopt(component);
    for (const IID* iid : {&IOPCAEComponentPrivate::kIID, &IOPCAEComponentStatistics::kIID, &IDispatch::kIID,
                           &IOPCEventRaiser::kIID, &IUnknown::kIID}) {
        ComPtr<IUnknown> answer;
        EXPECT_EQ(component->QueryInterface(*iid, reinterpret_cast<void**>(&answer)), S_OK);
    }
    ComPtr<IOPCAEComponentStatistics> statistics;
    ASSERT_EQ(component->QueryInterface(IOPCAEComponentStatistics::kIID, reinterpret_cast<void**>(&statistics)), S_OK);
    // Starts at 9 so that the zero below must have been written by the call. The component answers
    // IDispatch but offers neither type information nor Invoke.
    UINT typeInfos = 9;
    EXPECT_EQ(statistics->GetTypeInfoCount(&typeInfos), S_OK);
    EXPECT_EQ(typeInfos, 0u);
    EXPECT_EQ(statistics->Invoke(1, IID{}, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
}

TEST(AEComponent, SetUpFailureDestroysTheComponent)
{
    // The first allocation of the set-up (the first category) fails.
    IOPCComponent* component = nullptr;
    const LONG before = GetOutOfMemoryCount();
    // Allocation 1 is the component itself; the later ones belong to its set-up.
    for (unsigned long n = 2; n <= 4; ++n) {
        zrl::ScopedAllocationFailure failure(n);
        EXPECT_EQ(
            COPCAEComponentImpl::CreateInstance(nullptr, IOPCComponent::kIID, reinterpret_cast<void**>(&component)),
            E_OUTOFMEMORY);
        EXPECT_EQ(component, nullptr);
    }
    // Asks only for a rise, since the exact number of counted failures is not what this test is
    // about.
    EXPECT_GT(GetOutOfMemoryCount(), before);
}

TEST(AEComponent, QueryEventCategoriesByMask)
{
    auto ae = Make<COPCAEComponentImpl>();
    struct Case
    {
        DWORD mask;
        HRESULT hr;
        std::vector<DWORD> ids;
    };
    const std::vector<DWORD> simple{0xEC000005, 0xEC000006, 0xEC000007};
    const std::vector<DWORD> tracking{0xEC000008, 0xEC000009, 0xEC00000A};
    const std::vector<DWORD> condition{0xEC000100, 0xEC000101, 0xEC000102};
    std::vector<DWORD> all = simple;
    all.insert(all.end(), tracking.begin(), tracking.end());
    all.insert(all.end(), condition.begin(), condition.end());
    // The first six entries of all are the simple and the tracking categories, which is what mask
    // 3 (1 + 2) selects.
    const std::vector<DWORD> simpleAndTracking(all.begin(), all.begin() + 6);
    // Bit 1 selects simple, bit 2 tracking and bit 4 condition categories. A mask without any of
    // them, such as 0 or 8, is refused, while an extra bit beside known ones is ignored: 0xF gives
    // the same as 7.
    const Case cases[] = {
        {0, E_INVALIDARG, {}}, {8, E_INVALIDARG, {}},        {1, S_OK, simple}, {2, S_OK, tracking},
        {4, S_OK, condition},  {3, S_OK, simpleAndTracking}, {7, S_OK, all},    {0xF, S_OK, all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        DWORD count = 99;
        DWORD* ids = nullptr;
        LPWSTR* descriptions = nullptr;
        EXPECT_EQ(ae->QueryEventCategories(c.mask, &count, &ids, &descriptions), c.hr);
        // After a refusal there are no arrays to read or free, so the rest of the pass is skipped.
        if (FAILED(c.hr))
            continue;
        ASSERT_EQ(count, c.ids.size());
        EXPECT_EQ(std::vector<DWORD>(ids, ids + count), c.ids);
        const auto texts = TakeStrings(descriptions, count);
        CoTaskMemFree(ids);
        if (c.mask == 4) {
            // IDs and descriptions run in parallel: 0xEC000100 is Limit, 0xEC000101 Digital and
            // 0xEC000102 Alarm Active.
            EXPECT_EQ(texts, (std::vector<std::u16string>{u"Limit", u"Digital", u"Alarm Active"}));
        }
    }
}

TEST(AEComponent, CategoriesAndConditionsAreFoundByExactKey)
{
    auto ae = Make<COPCAEComponentImpl>();
    ComPtr<IOPCEventCategory> category;
    ASSERT_EQ(ae->FindCategory(0xEC000008, &category), S_OK);
    LPWSTR description = nullptr;
    ASSERT_EQ(category->GetDescription(&description), S_OK);
    EXPECT_EQ(CoTaskMemToWString(description), u"Operator Process Change");
    // Besides zero, these are the neighbours of the valid ranges: one below the simple categories,
    // one above the tracking ones and one above the condition ones.
    for (DWORD unknown : {0u, 0xEC000004u, 0xEC00000Bu, 0xEC000103u}) {
        ComPtr<IOPCEventCategory> none;
        EXPECT_EQ(ae->FindCategory(unknown, &none), E_INVALIDARG);
        EXPECT_FALSE(none);
    }

    auto limit = Condition(ae.Get(), u"LIMIT_EXCEEDED");
    DWORD count = 0;
    LPWSTR* names = nullptr;
    ASSERT_EQ(limit->QuerySubConditionNames(&count, &names), S_OK);
    EXPECT_EQ(TakeStrings(names, count), (std::vector<std::u16string>{u"HI", u"HI_HI", u"LO", u"LO_LO"}));
    // Unlike the limit condition with its four levels, these have a single subcondition called
    // Default.
    for (LPCWSTR name : {u"ALARM_ACTIVE", u"DIGITAL_EXCEPTION"}) {
        ASSERT_EQ(Condition(ae.Get(), name)->QuerySubConditionNames(&count, &names), S_OK);
        EXPECT_EQ(TakeStrings(names, count), std::vector<std::u16string>{u"Default"});
    }
    ComPtr<IOPCConditionDefinition> none;
    // Names are compared with case. An unknown condition gives E_FAIL, whereas an unknown category
    // gives E_INVALIDARG.
    EXPECT_EQ(ae->FindCondition(u"limit_exceeded", &none), E_FAIL);
    EXPECT_EQ(ae->FindCondition(u"", &none), E_FAIL);
}

TEST(AEComponent, FireEventOffersTheEventToEverySubscription)
{
    auto ae = Make<COPCAEComponentImpl>();
    auto event = MakeEvent(ae.Get(), kCategorySystemMessage, u"Dev1");
    EXPECT_EQ(ae->FireEvent(event.Get()), S_OK) << "no subscription";

    auto first = Make<FakeSubscription>();
    auto second = Make<FakeSubscription>();
    EXPECT_EQ(ae->AddSubscription(first.Get()), S_OK);
    // Adding a subscription again succeeds without a second entry, as the single event recorded by
    // first further down shows.
    EXPECT_EQ(ae->AddSubscription(first.Get()), S_OK) << "already there";
    EXPECT_EQ(ae->AddSubscription(second.Get()), S_OK);
    EXPECT_EQ(ae->FireEvent(event.Get()), S_OK);
    ASSERT_EQ(first->events.size(), 1u);
    EXPECT_EQ(first->events[0].category, kCategorySystemMessage);
    EXPECT_EQ(first->events[0].source, u"Dev1");
    EXPECT_EQ(second->events.size(), 1u);

    // A rejected event (S_FALSE) is no failure; a failure does not stop the others.
    first->processResult = S_FALSE;
    EXPECT_EQ(ae->FireEvent(event.Get()), S_OK);
    first->processResult = E_FAIL;
    // S_FALSE tells the raiser that at least one subscription failed. The event still reached
    // both, so each list has grown to three.
    EXPECT_EQ(ae->FireEvent(event.Get()), S_FALSE);
    EXPECT_EQ(first->events.size(), 3u);
    EXPECT_EQ(second->events.size(), 3u);
    EXPECT_EQ(ae->FireEvent(static_cast<COPCEventNotification*>(nullptr)), E_INVALIDARG);
}

TEST(AEComponent, RemoveSubscriptionDeactivatesOnceAndThenRefuses)
{
    auto ae = Make<COPCAEComponentImpl>();
    auto subscription = Make<FakeSubscription>();
    auto stranger = Make<FakeSubscription>();
    // A subscription that was not added is refused before anything is done to it, so its SetActive
    // is not called.
    EXPECT_EQ(ae->RemoveSubscription(stranger.Get()), E_INVALIDARG);
    EXPECT_TRUE(stranger->activeCalls.empty());

    ASSERT_EQ(ae->AddSubscription(subscription.Get()), S_OK);
    EXPECT_EQ(ae->RemoveSubscription(subscription.Get()), S_OK);
    // Removal switches the subscription off with a single SetActive(FALSE). The refused second
    // removal must not repeat it.
    EXPECT_EQ(subscription->activeCalls, std::vector<BOOL>{FALSE});
    EXPECT_EQ(ae->RemoveSubscription(subscription.Get()), E_INVALIDARG);
    EXPECT_EQ(subscription->activeCalls.size(), 1u);

    auto event = MakeEvent(ae.Get(), kCategoryBatchStatus, u"Dev1");
    EXPECT_EQ(ae->FireEvent(event.Get()), S_OK);
    EXPECT_TRUE(subscription->events.empty());
}

TEST(AEComponent, SubscriptionLeavingDuringAnEventDoesNotDisturbTheOthers)
{
    auto ae = Make<COPCAEComponentImpl>();
    std::vector<ComPtr<zrl::ComObject<FakeSubscription>>> subscriptions;
    for (int i = 0; i < 4; ++i) {
        subscriptions.push_back(Make<FakeSubscription>());
        ASSERT_EQ(ae->AddSubscription(subscriptions.back().Get()), S_OK);
    }
    // Each one removes every subscription, itself included, from inside its own event.
    for (auto& subscription : subscriptions) {
        // The hook runs inside FireEvent on the same thread, so the component has to allow its
        // list to be changed during the broadcast and must not block on a lock it already holds.
        subscription->onEvent = [&] {
            for (auto& other : subscriptions)
                ae->RemoveSubscription(other.Get());
        };
    }
    auto event = MakeEvent(ae.Get(), kCategoryBatchStatus, u"Dev1");
    EXPECT_EQ(ae->FireEvent(event.Get()), S_OK);
    std::size_t delivered = 0;
    for (auto& subscription : subscriptions)
        delivered += subscription->events.size();
    // Whichever subscription is called first removes all four, so the other three have to be
    // passed over even though they were present when the broadcast began.
    EXPECT_EQ(delivered, 1u) << "the removed ones are not called any more";
}

TEST(AEComponent, RemoveServerSubscriptionsDropsOnlyThatServersSubscriptions)
{
    auto ae = Make<COPCAEComponentImpl>();
    auto serverA = Make<FakeEventServer>();
    auto serverB = Make<FakeEventServer>();
    auto a1 = Make<FakeSubscription>();
    auto a2 = Make<FakeSubscription>();
    auto b1 = Make<FakeSubscription>();
    a1->server = serverA.Get();
    a2->server = serverA.Get();
    b1->server = serverB.Get();
    for (auto* s : {a1.Get(), a2.Get(), b1.Get()})
        ASSERT_EQ(ae->AddSubscription(s), S_OK);

    // Which subscriptions belong to the server follows from the pointer each fake returns from
    // GetServer. Those of serverA are switched off as in a single removal, and b1 is left active.
    EXPECT_EQ(ae->RemoveServerSubscriptions(serverA.Get()), S_OK);
    EXPECT_EQ(a1->activeCalls, std::vector<BOOL>{FALSE});
    EXPECT_EQ(a2->activeCalls, std::vector<BOOL>{FALSE});
    EXPECT_TRUE(b1->activeCalls.empty());
    auto event = MakeEvent(ae.Get(), kCategoryBatchStatus, u"Dev1");
    ae->FireEvent(event.Get());
    EXPECT_TRUE(a1->events.empty());
    EXPECT_EQ(b1->events.size(), 1u);
    EXPECT_EQ(ae->RemoveSubscription(a1.Get()), E_INVALIDARG);
}

TEST(AEComponent, ServerObjectsAreWarnedAndUnregisteredOnce)
{
    auto ae = Make<COPCAEComponentImpl>();
    auto first = Make<FakeEventServer>();
    auto second = Make<FakeEventServer>();
    EXPECT_EQ(ae->RegisterServer(first.Get()), S_OK);
    // Registering twice succeeds but leaves one entry, since first receives the reason below only
    // once.
    EXPECT_EQ(ae->RegisterServer(first.Get()), S_OK);
    EXPECT_EQ(ae->RegisterServer(second.Get()), S_OK);

    EXPECT_EQ(ae->NotifyShutdown(u"Service being stopped"), S_OK);
    EXPECT_EQ(first->reasons, std::vector<std::u16string>{u"Service being stopped"});
    EXPECT_EQ(second->reasons, std::vector<std::u16string>{u"Service being stopped"});
    second->shutdownResult = E_FAIL;
    EXPECT_EQ(ae->NotifyShutdown(u"Service being shutdown"), S_FALSE);
    EXPECT_EQ(first->reasons.size(), 2u) << "a failing server object does not stop the broadcast";
    // second is still set to fail, yet this succeeds, and first has no further reason afterwards:
    // disconnecting does not go through ShutdownClients.
    EXPECT_EQ(ae->DisconnectClients(), S_OK);

    EXPECT_EQ(ae->UnregisterServer(first.Get()), S_OK);
    EXPECT_EQ(ae->UnregisterServer(first.Get()), E_INVALIDARG);
    // The answer is still S_FALSE because second remains registered and fails. first, now
    // unregistered, keeps its two reasons.
    EXPECT_EQ(ae->NotifyShutdown(u"again"), S_FALSE);
    EXPECT_EQ(first->reasons.size(), 2u);

    // A client that lets its server object go while it is being warned (same thread).
    second->shutdownResult = S_OK;
    auto third = Make<FakeEventServer>();
    ASSERT_EQ(ae->RegisterServer(first.Get()), S_OK);
    ASSERT_EQ(ae->RegisterServer(third.Get()), S_OK);
    // server is captured by value, as the loop variable is gone when the hook runs. Each object
    // unregisters itself while it is being warned, and the others must still be reached.
    for (auto* server : {first.Get(), second.Get(), third.Get()})
        server->onShutdown = [&, server] { ae->UnregisterServer(server); };
    EXPECT_EQ(ae->NotifyShutdown(u"last"), S_OK);
    for (auto* server : {first.Get(), second.Get(), third.Get()}) {
        EXPECT_EQ(server->reasons.back(), u"last");
        // The hook has already taken the object out, so a second attempt finds nothing to remove.
        EXPECT_EQ(ae->UnregisterServer(server), E_INVALIDARG);
    }
}

TEST(AEComponent, SourceConditionsAreKeptPerSourceInInsertionOrder)
{
    auto ae = Make<COPCAEComponentImpl>();
    // The instance count covers the whole process, so the test compares with its value at the
    // start instead of with zero.
    const LONG instancesBefore = COPCSourceCondition::GetInstanceCount();
    // The last argument may be null when the caller does not want the new instance back. The
    // registry holds it in any case.
    ASSERT_EQ(ae->CreateSourceCondition(Condition(ae.Get(), u"LIMIT_EXCEEDED").Get(), u"Cell\nLine1",
                                        u"Line1.Cell.Temp", nullptr),
              S_OK);
    ComPtr<IOPCSourceCondition> digital;
    ASSERT_EQ(ae->CreateSourceCondition(Condition(ae.Get(), u"DIGITAL_EXCEPTION").Get(), u"Cell\nLine1",
                                        u"Line1.Cell.Temp", &digital),
              S_OK);
    ASSERT_EQ(ae->CreateSourceCondition(Condition(ae.Get(), u"ALARM_ACTIVE").Get(), u"", u"A.Pump", nullptr), S_OK);
    EXPECT_EQ(COPCSourceCondition::GetInstanceCount(), instancesBefore + 3);

    DWORD count = 0;
    LPWSTR* names = nullptr;
    ASSERT_EQ(ae->QuerySourceConditions(u"Line1.Cell.Temp", &count, &names), S_OK);
    // The names come in the order of creation: LIMIT_EXCEEDED was added first, although it would
    // sort after DIGITAL_EXCEPTION.
    EXPECT_EQ(TakeStrings(names, count), (std::vector<std::u16string>{u"LIMIT_EXCEEDED", u"DIGITAL_EXCEPTION"}));
    // Preset to 5 to show that the failing query sets the count to zero. The query fails because
    // source names are compared with case.
    count = 5;
    EXPECT_EQ(ae->QuerySourceConditions(u"line1.cell.temp", &count, &names), E_INVALIDARG);
    EXPECT_EQ(count, 0u);

    ComPtr<IOPCSourceCondition> found;
    EXPECT_EQ(ae->FindSourceCondition(u"Line1.Cell.Temp", u"DIGITAL_EXCEPTION", &found), S_OK);
    EXPECT_EQ(found.Get(), digital.Get());
    // The condition exists in the component and on another source, but not on this one, so the
    // lookup fails.
    EXPECT_EQ(ae->FindSourceCondition(u"Line1.Cell.Temp", u"ALARM_ACTIVE", &found), E_INVALIDARG);
    EXPECT_EQ(ae->FindSourceCondition(u"A.Pump", u"alarm_active", &found), E_INVALIDARG);

    // The walk: by source name, then insertion order.
    OPCCONDITIONCURSOR* cursor = nullptr;
    ASSERT_EQ(ae->OpenConditionEnum(&cursor), S_OK);
    std::vector<std::u16string> walked;
    // S_FALSE means that the cursor stands on a condition. The walk must test for the end before
    // each read and advance after it, and the cursor has to be closed when done.
    while (ae->IsEnumAtEnd(cursor) == S_FALSE) {
        ComPtr<IOPCSourceCondition> instance;
        ASSERT_EQ(ae->GetEnumCondition(cursor, &instance), S_OK);
        LPWSTR source = nullptr;
        LPWSTR name = nullptr;
        instance->GetSource(&source);
        instance->GetConditionName(&name);
        walked.push_back(CoTaskMemToWString(source) + u"/" + CoTaskMemToWString(name));
        EXPECT_EQ(ae->NextEnumCondition(cursor), S_OK);
    }
    EXPECT_EQ(ae->CloseConditionEnum(cursor), S_OK);
    // A.Pump was created last but comes first, because sources are walked by name. Within
    // Line1.Cell.Temp the order of creation is kept.
    EXPECT_EQ(walked, (std::vector<std::u16string>{u"A.Pump/ALARM_ACTIVE", u"Line1.Cell.Temp/LIMIT_EXCEEDED",
                                                   u"Line1.Cell.Temp/DIGITAL_EXCEPTION"}));

    // Stopping empties the registry and releases the instances it held.
    digital.Release();
    found.Release();
    EXPECT_EQ(ae->Stop(), S_OK);
    EXPECT_EQ(ae->QuerySourceConditions(u"Line1.Cell.Temp", &count, &names), E_INVALIDARG);
    EXPECT_EQ(COPCSourceCondition::GetInstanceCount(), instancesBefore);
}

TEST(AEComponent, CursorsOnAnEmptyOrEmptiedRegistryAreAtTheEnd)
{
    auto ae = Make<COPCAEComponentImpl>();
    OPCCONDITIONCURSOR* cursor = nullptr;
    ASSERT_EQ(ae->OpenConditionEnum(&cursor), S_OK);
    // S_OK means at the end, so a plain test for success here reads as no more conditions.
    EXPECT_EQ(ae->IsEnumAtEnd(cursor), S_OK);
    ae->CloseConditionEnum(cursor);

    ASSERT_EQ(ae->CreateSourceCondition(Condition(ae.Get(), u"ALARM_ACTIVE").Get(), u"", u"A.Pump", nullptr), S_OK);
    ASSERT_EQ(ae->OpenConditionEnum(&cursor), S_OK);
    EXPECT_EQ(ae->IsEnumAtEnd(cursor), S_FALSE);
    // A stop while a walk is open (a refresh on another thread) leaves the cursor harmless.
    EXPECT_EQ(ae->Stop(), S_OK);
    // Once the registry has been emptied, the open cursor counts as being at the end: reading from
    // it fails, advancing does nothing harmful and it can still be closed.
    EXPECT_EQ(ae->IsEnumAtEnd(cursor), S_OK);
    ComPtr<IOPCSourceCondition> instance;
    EXPECT_EQ(ae->GetEnumCondition(cursor, &instance), E_FAIL);
    EXPECT_EQ(ae->NextEnumCondition(cursor), S_OK);
    ae->CloseConditionEnum(cursor);

    zrl::ScopedAllocationFailure failure(1);
    EXPECT_EQ(ae->OpenConditionEnum(&cursor), E_OUTOFMEMORY);
    // cursor still held the value of the one just closed, so the failing call must have set it to
    // null.
    EXPECT_EQ(cursor, nullptr);
}

TEST(AEComponent, CountersAddWrapAndReset)
{
    // The two times taken around the creation enclose the reset time. They are converted to local
    // dates first, since that is the form GetResetTime answers in.
    const FILETIME before = GetCurrentFileTime();
    auto ae = Make<COPCAEComponentImpl>();
    const FILETIME after = GetCurrentFileTime();
    DATE low = 0;
    DATE high = 0;
    DATE reset = 0;
    ASSERT_TRUE(FileTimeToLocalDate(before, &low));
    ASSERT_TRUE(FileTimeToLocalDate(after, &high));
    ASSERT_EQ(ae->GetResetTime(&reset), S_OK);
    EXPECT_GE(reset, low);
    EXPECT_LE(reset, high);

    EXPECT_EQ(ae->CountCall(3), S_OK);
    EXPECT_EQ(ae->CountCall(3), S_OK);
    // 0xFFFFFFFF + 2 is 2^32 + 1, which leaves 1 in a 32-bit counter.
    EXPECT_EQ(ae->AddCallCount(39, 0xFFFFFFFFu), S_OK);
    EXPECT_EQ(ae->AddCallCount(39, 2), S_OK);
    // 999 is the highest index and 1000 is refused, both for counting and for reading.
    EXPECT_EQ(ae->CountCall(999), S_OK);
    EXPECT_EQ(ae->CountCall(1000), E_INVALIDARG);
    DWORD value = 0;
    EXPECT_EQ(ae->GetCounter(3, &value), S_OK);
    EXPECT_EQ(value, 2u);
    EXPECT_EQ(ae->GetCounter(39, &value), S_OK);
    EXPECT_EQ(value, 1u) << "wraps at 2^32";
    EXPECT_EQ(ae->GetCounter(1000, &value), E_INVALIDARG);

    EXPECT_EQ(ae->ResetCounters(), S_OK);
    for (DWORD index : {3u, 39u, 999u}) {
        EXPECT_EQ(ae->GetCounter(index, &value), S_OK);
        EXPECT_EQ(value, 0u);
    }
    DATE again = 0;
    ASSERT_EQ(ae->GetResetTime(&again), S_OK);
    // Equal times are accepted, because creation and reset can fall within the same tick of the
    // system clock.
    EXPECT_GE(again, reset);
}

TEST(AEComponent, WithoutHostTheDefaultsApply)
{
    auto ae = Make<COPCAEComponentImpl>();
    LPWSTR format = nullptr;
    ASSERT_EQ(ae->GetDefaultAlarmMessageFormat(&format), S_OK);
    EXPECT_EQ(CoTaskMemToWString(format), u"%s %s");
    DWORD state = 0;
    EXPECT_EQ(ae->GetServerState(&state), E_FAIL);
    IOPCEventSubscriptionPrivate* subscription = nullptr;
    ASSERT_EQ(ae->CreateSubscription(&subscription), S_OK);
    ASSERT_NE(subscription, nullptr);
    // Giving up the last reference is not the whole of it: the next line asks for released
    // subscriptions to be destroyed and expects this to be finished within the given wait.
    subscription->Release();
    EXPECT_TRUE(DestroyReleasedSubscriptions(10000));
    EXPECT_EQ(ae->Start(), E_UNEXPECTED) << "the alarm binding needs its server component";
}

TEST(AEComponent, ConcurrentRaisersAndSubscriptionChangesStayConsistent)
{
    auto ae = Make<COPCAEComponentImpl>();
    auto steady1 = Make<FakeSubscription>();
    auto steady2 = Make<FakeSubscription>();
    auto coming = Make<FakeSubscription>();
    ASSERT_EQ(ae->AddSubscription(steady1.Get()), S_OK);
    ASSERT_EQ(ae->AddSubscription(steady2.Get()), S_OK);
    constexpr int kThreads = 4;
    constexpr int kEvents = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // Each thread raises an event of its own, so what the threads share is the component
            // and not the record.
            auto event = MakeEvent(ae.Get(), kCategoryDeviceFailure, u"Dev");
            for (int i = 0; i < kEvents; ++i) {
                EXPECT_EQ(ae->FireEvent(event.Get()), S_OK);
                ae->CountCall(39);
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kEvents; ++i) {
            // Every pass adds and removes once, so exactly 200 calls of SetActive are expected.
            // How many events reach this subscription depends on timing and is not checked.
            ae->AddSubscription(coming.Get());
            ae->RemoveSubscription(coming.Get());
        }
    });
    for (auto& thread : threads)
        thread.join();
    // The fakes record without locks of their own: the component hands events out one at a time.
    EXPECT_EQ(steady1->events.size(), static_cast<std::size_t>(kThreads * kEvents));
    EXPECT_EQ(steady2->events.size(), static_cast<std::size_t>(kThreads * kEvents));
    EXPECT_EQ(coming->activeCalls.size(), static_cast<std::size_t>(kEvents));
    DWORD calls = 0;
    EXPECT_EQ(ae->GetCounter(39, &calls), S_OK);
    // Four threads with 200 calls each must give exactly 800, so no increment may be lost when
    // threads count at the same time.
    EXPECT_EQ(calls, static_cast<DWORD>(kThreads * kEvents));
}

TEST(AEComponent, CreatorServesTheServerComponentsSubComponentSlot)
{
    comptest::RegistryRoot root;
    comptest::CompSetup setup;
    auto component = comptest::MakeComponent(setup);
    SetSubComponentCreator(kUserKindAE, &COPCAEComponentImpl::CreateInstance);
    ComPtr<IOPCComponent> sub;
    // The qualified name calls the base class version directly, past any override in the test's
    // component, so it is the installed creator that gets used.
    const HRESULT hr = component->COPCServerComponent::CreateSubComponent(kUserKindAE, &sub);
    // The creator is taken out again before the result is asserted. A failing ASSERT leaves the
    // test at once and would otherwise leave the creator installed for later tests.
    SetSubComponentCreator(kUserKindAE, nullptr);
    ASSERT_EQ(hr, S_OK);
    ComPtr<IOPCAEComponentPrivate> ae;
    EXPECT_EQ(sub->QueryInterface(IOPCAEComponentPrivate::kIID, reinterpret_cast<void**>(&ae)), S_OK);
}

// ---- Hosted by a real server component ---------------------------------------------------------

// The data items, the DA component, the store and the host come from the alarm tests' support.
using AlarmTag = aetest::AlarmItem;
using aetest::DAComponent;
using aetest::HostComponent;
using aetest::NameSpaceStore;

// Builds a namespace, a store with one digital and one limit definition, and a host on top of
// them. A test adds its items first and then calls Start, because the start walks the tree as it
// finds it.
class HostedAEComponent : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_da = Make<DAComponent>();
        m_store = Make<NameSpaceStore>();
        m_nameSpace = nstest::MakeNameSpace(TRUE);
        m_store->nameSpace = static_cast<IOPCNameSpaceInternal*>(m_nameSpace.Get());
        // Real definitions: the start hands every alarm item to the source of its definition.
        COPCDigitalAlarmDefinitionRecord digitalRow;
        digitalRow.ID = 1;
        ASSERT_EQ(COPCDigitalAlarmDefinition::CreateInstance(digitalRow, &m_digitalDefinition), S_OK);
        COPCLimitAlarmDefinitionRecord limitRow;
        limitRow.ID = 2;
        ASSERT_EQ(COPCLimitAlarmDefinition::CreateInstance(limitRow, &m_limitDefinition), S_OK);
        // The map keys match the IDs given to the definition records above: 1 for the digital and
        // 2 for the limit definition.
        m_store->digital[1] = m_digitalDefinition;
        m_store->limit[2] = m_limitDefinition;
        ASSERT_EQ(zrl::CreateObject(m_host, &m_setup, m_da.Get(), m_store.Get()), S_OK);
        m_host->SetShutdownWait(0);
    }
    void TearDown() override
    {
        // The host goes first, while the store and namespace it works with still exist. After that
        // the store gives up its references to the namespace and the definitions.
        m_host.Release();
        m_store->nameSpace.Release();
        m_store->digital.clear();
        m_store->limit.clear();
    }

    // Adds an item that refers to the fixture's shared definitions, as the two flags ask. The
    // parent keeps the leaf, so a caller may use the returned pointer once to change a field and
    // let it go.
    ComPtr<zrl::ComObject<AlarmTag>> AddAlarmTag(IOPCBranchElement* parent, LPCWSTR name, bool digital, bool limit)
    {
        auto tag = Make<AlarmTag>();
        tag->SetName(name);
        if (digital)
            tag->digital = m_digitalDefinition;
        if (limit)
            tag->limit = m_limitDefinition;
        EXPECT_EQ(parent->AddLeaf(static_cast<IOPCLeafElement*>(tag.Get())), S_OK);
        return tag;
    }

    // The started AE component (the host keeps it).
    COPCAEComponentImpl* Start()
    {
        // This reference ends with the function. The raw pointer returned stays valid through the
        // one the host keeps, and it is null if the start failed.
        ComPtr<IOPCComponent> sub;
        EXPECT_EQ(m_host->Acquire(kUserKindAE, &sub), S_OK);
        return static_cast<COPCAEComponentImpl*>(sub.Get());
    }

    // When a failure is expected, names is not touched and the list comes back empty, so the
    // helper also serves as a check that a source is unknown.
    std::vector<std::u16string> ConditionsOf(COPCAEComponentImpl* ae, LPCWSTR source, HRESULT expected = S_OK)
    {
        DWORD count = 0;
        LPWSTR* names = nullptr;
        EXPECT_EQ(ae->QuerySourceConditions(source, &count, &names), expected);
        return FAILED(expected) ? std::vector<std::u16string>{} : TakeStrings(names, count);
    }

    // Declared first, so it is built before the other members and destroyed after them.
    comptest::RegistryRoot m_root;
    comptest::CompSetup m_setup;
    ComPtr<zrl::ComObject<DAComponent>> m_da;
    ComPtr<zrl::ComObject<NameSpaceStore>> m_store;
    nstest::NameSpacePtr m_nameSpace;
    ComPtr<IUnknown> m_digitalDefinition;
    ComPtr<IUnknown> m_limitDefinition;
    ComPtr<zrl::ComObject<HostComponent>> m_host;
};

TEST_F(HostedAEComponent, StartRegistersTheConditionsOfAlarmItemsAndStopDropsThem)
{
    auto root = nstest::RootOf(m_nameSpace.Get());
    auto line = nstest::AddFolder(root.Get(), u"Line1");
    auto cell = nstest::AddFolder(line.Get(), u"Cell");
    AddAlarmTag(cell.Get(), u"Temp", true, true);
    AddAlarmTag(line.Get(), u"Level", false, true);
    AddAlarmTag(root.Get(), u"Top", true, false);
    // Has both definitions but is told not to generate alarms, so it must be left out for that
    // reason alone.
    AddAlarmTag(cell.Get(), u"Quiet", true, true)->generateAlarms = false;
    AddAlarmTag(cell.Get(), u"Plain", false, false);
    nstest::AddTag(cell.Get(), u"NoRecord");
    // Below a branch without the alarm flag nothing is reached, definitions or not.
    auto hidden = nstest::AddFolder(root.Get(), u"Hidden");
    AddAlarmTag(hidden.Get(), u"Unseen", true, true)->flagged = false;

    COPCAEComponentImpl* ae = Start();
    ASSERT_NE(ae, nullptr);
    EXPECT_TRUE(ae->IsBound());
    EXPECT_EQ(m_da->serversMade, 1);
    // An item with both definitions gets the digital condition before the limit one, and the query
    // keeps this order.
    EXPECT_EQ(ConditionsOf(ae, u"Line1.Cell.Temp"),
              (std::vector<std::u16string>{u"DIGITAL_EXCEPTION", u"LIMIT_EXCEEDED"}));
    EXPECT_EQ(ConditionsOf(ae, u"Line1.Level"), std::vector<std::u16string>{u"LIMIT_EXCEEDED"});
    EXPECT_EQ(ConditionsOf(ae, u"Top"), std::vector<std::u16string>{u"DIGITAL_EXCEPTION"});
    // Each is left out for a different reason: Quiet has its alarms switched off, Plain has no
    // definition, NoRecord is an ordinary tag and Unseen has its alarm flag cleared.
    for (LPCWSTR none : {u"Line1.Cell.Quiet", u"Line1.Cell.Plain", u"Line1.Cell.NoRecord", u"Hidden.Unseen"})
        ConditionsOf(ae, none, E_INVALIDARG);

    // Areas: the containing branches, nearest first, without the root.
    struct AreaCase
    {
        LPCWSTR itemID;
        std::u16string areas;
    };
    for (const AreaCase& c :
         {AreaCase{u"Line1.Cell.Temp", u"Cell\nLine1"}, AreaCase{u"Line1.Level", u"Line1"}, AreaCase{u"Top", u""}}) {
        DWORD count = 0;
        COPCBranchHandle** path = nullptr;
        COPCLeafHandle* leaf = nullptr;
        ASSERT_EQ(m_nameSpace->ParseItemPath(c.itemID, &count, &path, &leaf), S_OK);
        // The preset text shows that BuildAreaList replaces what was there. For Top, which lies
        // directly below the root, the result must be empty.
        std::u16string areas = u"junk";
        EXPECT_EQ(ae->BuildAreaList(leaf, areas), S_OK);
        EXPECT_EQ(areas, c.areas);
        // ParseItemPath hands out a leaf handle and a path, and each has its own release call that
        // the caller must make.
        m_nameSpace->ReleaseLeafHandle(leaf);
        m_nameSpace->ReleasePath(count, path);
    }

    // The definitions an item refers to, kind by kind.
    struct DefinitionCase
    {
        LPCWSTR itemID;
        HRESULT digital, limit;
    };
    for (const DefinitionCase& c :
         {DefinitionCase{u"Line1.Cell.Temp", S_OK, S_OK}, DefinitionCase{u"Line1.Level", S_FALSE, S_OK},
          DefinitionCase{u"Line1.Cell.Quiet", S_FALSE, S_FALSE},
          DefinitionCase{u"Line1.Cell.NoRecord", S_FALSE, S_FALSE}}) {
        // Narrows the ID character by character for the trace text, which works because these
        // names are plain ASCII.
        SCOPED_TRACE(std::string(c.itemID, c.itemID + std::char_traits<char16_t>::length(c.itemID)));
        DWORD count = 0;
        COPCBranchHandle** path = nullptr;
        COPCLeafHandle* leaf = nullptr;
        ASSERT_EQ(m_nameSpace->ParseItemPath(c.itemID, &count, &path, &leaf), S_OK);
        ComPtr<IUnknown> definition;
        // S_FALSE means that the item has no definition of this kind in use, and the pointer is
        // then null. Quiet answers so as well, although its tag refers to both definitions.
        EXPECT_EQ(ae->GetItemDigitalDefinition(leaf, &definition), c.digital);
        EXPECT_EQ(static_cast<bool>(definition), c.digital == S_OK);
        EXPECT_EQ(ae->GetItemLimitDefinition(leaf, &definition), c.limit);
        EXPECT_EQ(static_cast<bool>(definition), c.limit == S_OK);
        EXPECT_EQ(ae->GetItemThirdDefinition(leaf, &definition), S_FALSE);
        m_nameSpace->ReleaseLeafHandle(leaf);
        m_nameSpace->ReleasePath(count, path);
    }

    // Releasing the only user stops the component without destroying it. That is why ae can still
    // be asked afterwards and answers that it is unbound and knows no conditions.
    EXPECT_EQ(m_host->ReleaseUser(kUserKindAE, nullptr), S_OK);
    EXPECT_FALSE(ae->IsBound());
    ConditionsOf(ae, u"Line1.Cell.Temp", E_INVALIDARG);
}

TEST_F(HostedAEComponent, AnEmptyAddressSpaceStartsWithoutInstances)
{
    COPCAEComponentImpl* ae = Start();
    ASSERT_NE(ae, nullptr);
    OPCCONDITIONCURSOR* cursor = nullptr;
    // Starting over a tree without items is a success that leaves nothing to walk, so the new
    // cursor is at the end straight away.
    ASSERT_EQ(ae->OpenConditionEnum(&cursor), S_OK);
    EXPECT_EQ(ae->IsEnumAtEnd(cursor), S_OK);
    ae->CloseConditionEnum(cursor);
    m_host->ReleaseUser(kUserKindAE, nullptr);
}

TEST_F(HostedAEComponent, AFailedStartIsUndone)
{
    auto root = nstest::RootOf(m_nameSpace.Get());
    AddAlarmTag(root.Get(), u"Top", true, false);
    // With the data access side refusing to serve, the start of the component cannot complete, and
    // the caller of Acquire gets the failure.
    m_da->serve = false;
    ComPtr<IOPCComponent> sub;
    EXPECT_EQ(m_host->Acquire(kUserKindAE, &sub), E_FAIL);
    ComPtr<IOPCComponent> ae;
    // The failed start leaves the component object with its host. It is fetched here to check that
    // it is unbound and that Top has no condition left behind.
    ASSERT_EQ(m_host->GetSubComponent(kUserKindAE, &ae), S_OK);
    auto* impl = static_cast<COPCAEComponentImpl*>(ae.Get());
    EXPECT_FALSE(impl->IsBound());
    ConditionsOf(impl, u"Top", E_INVALIDARG);

    m_da->serve = true;
    ASSERT_EQ(m_host->Acquire(kUserKindAE, &sub), S_OK);
    // The same object starts on the second try. Top has one condition and not two, so nothing of
    // the first attempt was carried over.
    EXPECT_EQ(ConditionsOf(impl, u"Top"), std::vector<std::u16string>{u"DIGITAL_EXCEPTION"});
    m_host->ReleaseUser(kUserKindAE, nullptr);
}

TEST_F(HostedAEComponent, TheHostAnswersStateAndMessageFormat)
{
    comptest::SetString(u"DefaultAlarmMessageFormat", u"%s: %s");
    COPCAEComponentImpl* ae = Start();
    ASSERT_NE(ae, nullptr);
    DWORD state = 0;
    EXPECT_EQ(ae->GetServerState(&state), S_OK);
    // Any earlier counted allocation failure in this process reports the server failed.
    const OPCSERVERSTATE expected = GetOutOfMemoryCount() == 0 ? OPC_STATUS_RUNNING : OPC_STATUS_FAILED;
    EXPECT_EQ(state, static_cast<DWORD>(expected));
    LPWSTR format = nullptr;
    ASSERT_EQ(ae->GetDefaultAlarmMessageFormat(&format), S_OK);
    // The configured text has a colon, which tells it apart from the built-in "%s %s" that is used
    // without a host.
    EXPECT_EQ(CoTaskMemToWString(format), u"%s: %s");
    m_host->ReleaseUser(kUserKindAE, nullptr);
}

TEST_F(HostedAEComponent, EventsRaisedByTheRuntimeEngineReachTheSubscriptions)
{
    COPCAEComponentImpl* ae = Start();
    ASSERT_NE(ae, nullptr);
    auto subscription = Make<FakeSubscription>();
    ASSERT_EQ(ae->AddSubscription(subscription.Get()), S_OK);
    ComPtr<IOPCRuntime> runtime;
    ASSERT_EQ(m_host->GetRuntime(&runtime), S_OK);

    const FILETIME now = GetCurrentFileTime();
    EXPECT_EQ(runtime->RaiseTrackingEvent(u"ZRL Event Alarming", u"", now, u"Door open", kCategoryOperatorProcessChange,
                                          500, u"sensor", 0, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(
        runtime->RaiseSimpleEvent(u"Writer", u"", now, u"Written", kCategorySystemMessage, 100, 0, nullptr, nullptr),
        S_OK);
    // Checked right after the calls without waiting, so each event must have been delivered by the
    // time its raise call returned.
    ASSERT_EQ(subscription->events.size(), 2u);
    EXPECT_EQ(subscription->events[0].category, kCategoryOperatorProcessChange);
    EXPECT_EQ(subscription->events[0].source, u"ZRL Event Alarming");
    EXPECT_EQ(subscription->events[0].severity, 500u);
    EXPECT_EQ(subscription->events[1].category, kCategorySystemMessage);

    // A category the component does not hold, or one of another event type, raises nothing.
    EXPECT_EQ(runtime->RaiseSimpleEvent(u"X", u"", now, u"", 0xEC0000FF, 1, 0, nullptr, nullptr), E_INVALIDARG);
    // The category is held, and the tracking event above used it, but it is not a simple one, so
    // RaiseSimpleEvent refuses it.
    EXPECT_EQ(runtime->RaiseSimpleEvent(u"X", u"", now, u"", kCategoryOperatorProcessChange, 1, 0, nullptr, nullptr),
              E_INVALIDARG);
    EXPECT_EQ(subscription->events.size(), 2u);

    // Once stopped, the component no longer hands events to the subscriptions it had.
    m_host->ReleaseUser(kUserKindAE, nullptr);
    // Making the event still succeeds, so the categories outlast the stop. With the subscriptions
    // dropped, firing it is a success that reaches nobody.
    auto event = MakeEvent(ae, kCategorySystemMessage, u"late");
    EXPECT_EQ(ae->FireEvent(event.Get()), S_OK);
    EXPECT_EQ(subscription->events.size(), 2u);
}

} // namespace
