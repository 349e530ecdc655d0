/*
 * Drives the event server object through its COM interface inside a real component host, a real
 * server component and a real AE component, with small substitutes for the DA side, the store and,
 * by default, the subscriptions. The fixture owns one host and one server object; the first server
 * object makes the host create its component, and the last one to go makes the host forget it.
 * Tests call the object, then check results, user counts, call counters and trace lines kept by
 * the component. Failures are injected through fields of the substitutes or a scoped allocation
 * failure. References have to be dropped in a set order, because the component, its subscriptions
 * and the server objects hold one another.
 */
#include "RuntimeLIB/ae/OPCAEComponentImpl.h"
#include "RuntimeLIB/ae/OPCAreaBrowser.h"
#include "RuntimeLIB/ae/OPCEventNotification.h"
#include "RuntimeLIB/ae/OPCEventServer.h"
#include "RuntimeLIB/ae/OPCEventSubscription.h"
#include "RuntimeLIB/ae/OPCSourceCondition.h"
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "RuntimeLIB/framework/OPCRuntimeInterfaces.h"
#include "RuntimeLIB/framework/OPCScheduler.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/activation.h"
#include "platform/com/alloc.h"
#include "platform/com/comptr.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "tests/RuntimeLIB/framework/comp_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using zrl::ComPtr;

// Consumes a COM string array: the elements are turned into owned strings first and the array
// block is freed afterwards, so the caller may not touch the array again. A count of 0 gives an
// empty vector and still frees the block.
std::vector<std::u16string> TakeStrings(LPWSTR* strings, DWORD count)
{
    std::vector<std::u16string> result;
    for (DWORD i = 0; i < count; ++i)
        result.push_back(CoTaskMemToWString(strings[i]));
    CoTaskMemFree(strings);
    return result;
}

// Splits a 64-bit tick count into the two halves of a FILETIME. Time(1000) has 1000 in the low
// half and 0 in the high half; a count of 2^32 would give 0 low and 1 high.
FILETIME Time(ULONGLONG ticks)
{
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// FILETIME is a plain structure without a comparison operator, so both halves are compared by
// hand; equal low halves alone would not mean equal times.
bool SameTime(const FILETIME& a, const FILETIME& b)
{
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// ---- Stand-ins -------------------------------------------------------------------------------

// A subscription that revises the buffer time to at least 100 ms and the size to at most 1000,
// and records how it was set up. Like the real one it holds its server object and leaves the AE
// component when it goes.
class StandInSubscription : public zrl::ComObjectRoot, public IOPCEventSubscriptionPrivate
{
public:
    // Beyond IUnknown the map answers one interface. A client that asks this object for
    // IOPCEventServer therefore gets E_NOINTERFACE, which the test of failing subscriptions
    // depends on.
    ZRL_BEGIN_INTERFACE_MAP(StandInSubscription)
    ZRL_INTERFACE_ENTRY(IOPCEventSubscriptionPrivate)
    ZRL_END_INTERFACE_MAP()

    ~StandInSubscription() override
    {
        // The result is ignored on purpose of the order of events: an object whose set-up failed
        // never joined the component, and the call then just answers E_INVALIDARG. The counted
        // pointer is a member, so the component is still alive while this body runs.
        if (ae)
            ae->RemoveSubscription(this);
    }

    HRESULT SetComponent(IOPCServerComponent* value) override
    {
        // The setters all go through Step, which records the call and may refuse it; the
        // assignment sits in a lambda so that a refused step leaves the field as it was.
        return Step("component", [&] { component = value; });
    }
    HRESULT SetServer(IOPCEventServerPrivate* value) override
    {
        return Step("server", [&] { server = value; });
    }
    HRESULT SetBufferTime(DWORD value) override
    {
        // Raises small values only: 10 becomes 100, while 500 and 1000 stay. The caller learns of
        // the change by reading the value back.
        return Step("buffer", [&] { bufferTime = value < 100 ? 100 : value; });
    }
    HRESULT SetMaxSize(DWORD value) override
    {
        // Zero counts as out of range as well as anything above the limit: 0 and 5000 both become
        // 1000, while 100 stays.
        return Step("size", [&] { maxSize = value == 0 || value > 1000 ? 1000 : value; });
    }
    HRESULT SetClientHandle(OPCHANDLE value) override
    {
        return Step("handle", [&] { clientHandle = value; });
    }
    HRESULT SetActive(BOOL value) override
    {
        return Step("active", [&] { active = value; });
    }
    // Gives back the revised value, not the requested one, so that a difference between the two
    // can be noticed by the code that set it.
    HRESULT GetBufferTime(DWORD* value) override
    {
        *value = bufferTime;
        return S_OK;
    }
    HRESULT GetMaxSize(DWORD* value) override
    {
        *value = maxSize;
        return S_OK;
    }
    HRESULT GetServer(IOPCEventServerPrivate** value) override { return server.CopyTo(value); }
    HRESULT ProcessEvent(COPCEventNotification*) override
    {
        ++events;
        return S_OK;
    }
    // Shared deliveries are sent on to ProcessEvent, so both delivery routes add to the same
    // counter and a test need not know which one the component took.
    HRESULT ProcessSharedEvent(COPCEventNotification* event, COPCSharedEvent*) override { return ProcessEvent(event); }

    // The methods from here on answer E_NOTIMPL rather than an invented success, so a test that
    // came to depend on one of them would see a failure.
    HRESULT GetActive(BOOL*) override { return E_NOTIMPL; }
    HRESULT GetClientHandle(OPCHANDLE*) override { return E_NOTIMPL; }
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

    // A counted reference, set by TestAEComponent right after creation. It keeps the component
    // alive for the destructor's call, and it also closes a loop with the component's own list of
    // subscriptions.
    ComPtr<IOPCAEComponentPrivate> ae;
    // Name of the set-up step that is to be refused, such as "size"; Step compares it with the
    // name of the step being run.
    std::string failAt;
    // Names of the steps in the order they were called, including a refused one and including
    // repeated calls of the same setter.
    std::vector<std::string> steps;
    // Kept as a bare pointer for comparison in a test; it adds no reference to the server
    // component.
    IOPCServerComponent* component = nullptr;
    // Counted, so the event server object cannot end before this subscription does, even when the
    // client has released its own reference.
    ComPtr<IOPCEventServerPrivate> server;
    DWORD bufferTime = 0;
    DWORD maxSize = 0;
    OPCHANDLE clientHandle = 0;
    BOOL active = FALSE;
    // Atomic, so deliveries on one thread can be counted while another thread reads the number.
    std::atomic<int> events{0};

private:
    // The name is recorded before the refusal is checked, so a failing step is the last entry of
    // the list. With failAt set to "size" the list ends "buffer", "size", and maxSize keeps its
    // old value.
    template <class F>
    HRESULT Step(const char* name, F&& apply)
    {
        steps.emplace_back(name);
        if (failAt == name)
            return E_ACCESSDENIED;
        apply();
        return S_OK;
    }
};

using SubscriptionObject = zrl::ComObject<StandInSubscription>;

// The real AE component; its subscriptions are stand-ins unless a test asks for real ones.
class TestAEComponent : public COPCAEComponentImpl
{
public:
    HRESULT CreateSubscription(IOPCEventSubscriptionPrivate** subscription) override
    {
        if (realSubscriptions)
            return COPCAEComponentImpl::CreateSubscription(subscription);
        *subscription = nullptr;
        if (FAILED(creationFailure))
            return creationFailure;
        SubscriptionObject* made = nullptr;
        const HRESULT hr = zrl::CreateObject(&made);
        if (FAILED(hr))
            return hr;
        // The back reference and the step to refuse have to be in place before the object is
        // handed over, since the server object starts its set-up calls as soon as it has the
        // pointer.
        made->ae = static_cast<IOPCAEComponentPrivate*>(this);
        made->failAt = failAt;
        // The list takes a reference of its own, while the one from creation goes to the caller. A
        // test can thus inspect a subscription that the server object has already given up.
        subscriptions.push_back(made);
        *subscription = made;
        return S_OK;
    }

    // Has to be set before the subscription is requested; it affects later creations only.
    bool realSubscriptions = false;
    // Returned in place of a new subscription while it holds a failure code; S_OK turns the
    // injection off.
    HRESULT creationFailure = S_OK;
    std::string failAt;
    // Each entry holds this component through its ae pointer, and the component holds the entry.
    // The list must be cleared before the last outside reference goes, or neither side would be
    // destroyed; TearDown does that.
    std::vector<ComPtr<SubscriptionObject>> subscriptions;
};

// A DA server object whose browse side qualifies a name by prefixing "Area.".
class MiniDAServer : public zrl::ComObjectRoot, public IOPCServer, public IOPCBrowseServerAddressSpace
{
public:
    ZRL_BEGIN_INTERFACE_MAP(MiniDAServer)
    ZRL_INTERFACE_ENTRY(IOPCServer)
    ZRL_INTERFACE_ENTRY(IOPCBrowseServerAddressSpace)
    ZRL_END_INTERFACE_MAP()

    HRESULT AddGroup(LPCWSTR, BOOL, DWORD, OPCHANDLE, LONG*, FLOAT*, DWORD, OPCHANDLE*, DWORD*, REFIID,
                     IUnknown**) override
    {
        return E_NOTIMPL;
    }
    HRESULT GetErrorString(HRESULT, LCID, LPWSTR*) override { return E_NOTIMPL; }
    HRESULT GetGroupByName(LPCWSTR, REFIID, IUnknown**) override { return E_NOTIMPL; }
    HRESULT GetStatus(OPCSERVERSTATUS**) override { return E_NOTIMPL; }
    HRESULT RemoveGroup(OPCHANDLE, BOOL) override { return E_NOTIMPL; }
    HRESULT CreateGroupEnumerator(OPCENUMSCOPE, REFIID, IUnknown**) override { return E_NOTIMPL; }

    HRESULT QueryOrganization(OPCNAMESPACETYPE*) override { return E_NOTIMPL; }
    HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION, LPCWSTR) override { return E_NOTIMPL; }
    HRESULT BrowseOPCItemIDs(OPCBROWSETYPE, LPCWSTR, VARTYPE, DWORD, IEnumString**) override { return E_NOTIMPL; }
    // Builds a new string for the caller, who has to free it: "Tank" is answered with "Area.Tank".
    // The prefix lets a test tell that the name really travelled through the DA server object.
    HRESULT GetItemID(LPWSTR name, LPWSTR* itemID) override
    {
        return WStringToCoTaskMem(u"Area." + std::u16string(name), itemID);
    }
    HRESULT BrowseAccessPaths(LPCWSTR, IEnumString**) override { return E_NOTIMPL; }
};

// Hands out a new MiniDAServer for each successful request. The AE component needs one when it
// starts and every area browser needs one of its own, which makes the request count a useful
// check.
class MiniDAComponent : public comptest::FakeSubComponent
{
public:
    HRESULT CreateServer(IOPCServer** server) override
    {
        // Counted before the failure check, so refused requests are included in the number.
        ++serversMade;
        if (FAILED(serverFailure))
            return serverFailure;
        zrl::ComObject<MiniDAServer>* made = nullptr;
        const HRESULT hr = zrl::CreateObject(&made);
        *server = made;
        return hr;
    }
    // While it holds a failure code, it breaks whatever needs a DA server object: the start of the
    // AE component or the set-up of an area browser.
    HRESULT serverFailure = S_OK;
    std::atomic<int> serversMade{0};
};

// A configuration without alarm definitions.
class AlarmFreeStore : public comptest::FakeStore
{
public:
    HRESULT GetDigitalAlarmDefinitionIDs(DWORD* count, DWORD** ids) override { return None(count, ids); }
    HRESULT GetLimitAlarmDefinitionIDs(DWORD* count, DWORD** ids) override { return None(count, ids); }
    HRESULT GetSpareDefinition4IDs(DWORD* count, DWORD** ids) override { return None(count, ids); }

private:
    // An empty list is reported as a success, with a null array that leaves the caller nothing to
    // free. The AE component can then start without any configured alarms.
    static HRESULT None(DWORD* count, DWORD** ids)
    {
        *count = 0;
        *ids = nullptr;
        return S_OK;
    }
};

// The real server component with the real AE component; it counts its users by kind.
class HostComponent : public comptest::TestComponent
{
public:
    HostComponent(comptest::CompSetup* setup, MiniDAComponent* da) : TestComponent(setup), m_da(da)
    {
        // The store is made once per component; CreateConfiguration gives out references to this
        // same object instead of building a new one.
        EXPECT_EQ(zrl::CreateObject(m_store), S_OK);
    }

    HRESULT CreateConfiguration(IOPCConfiguration** store) override
    {
        IOPCConfiguration* result = m_store.Get();
        // The returned pointer needs a reference for the caller, because m_store keeps its own for
        // the life of the component.
        result->AddRef();
        *store = result;
        return S_OK;
    }

    HRESULT CreateSubComponent(DWORD kind, IOPCComponent** sub) override
    {
        // The AE part is made afresh for each component, while any other kind is answered with the
        // DA component shared by the whole test. That sharing lets m_da keep its failure setting
        // and its count across components.
        if (kind == kUserKindAE) {
            zrl::ComObject<TestAEComponent>* ae = nullptr;
            const HRESULT hr = zrl::CreateObject(&ae);
            // Remembered without a reference, so it is valid only as long as the component keeps
            // its AE part.
            aeComponent = ae;
            *sub = ae;
            return hr;
        }
        IOPCComponent* da = m_da;
        // The shared DA component belongs to the fixture; the extra reference is the one the
        // caller will give back.
        da->AddRef();
        *sub = da;
        return S_OK;
    }
    HRESULT Acquire(DWORD kind, IOPCComponent** sub) override
    {
        // Runs before the base class acquires anything, so the callback sees the user count as it
        // was before the joining object is added.
        if (onAcquire)
            onAcquire();
        const HRESULT hr = TestComponent::Acquire(kind, sub);
        // Counts successful joins only. When the AE part fails to start, the number stays at 0 and
        // no matching release is expected.
        if (SUCCEEDED(hr))
            ++users[kind];
        return hr;
    }
    HRESULT ReleaseUser(DWORD kind, IOPCComponent* sub) override
    {
        const HRESULT hr = TestComponent::ReleaseUser(kind, sub);
        // Mirrors Acquire: the count falls only when the base class has accepted the release.
        if (SUCCEEDED(hr))
            --users[kind];
        return hr;
    }

    // Runs inside the host's AcquireComponent, under the host lock.
    std::function<void()> onAcquire;
    // Owned by the component (no reference).
    TestAEComponent* aeComponent = nullptr;
    // One count per user kind, indexed by the kind itself. Atomic, because server objects may join
    // or leave on different threads.
    std::atomic<int> users[kUserKindCount]{};

private:
    // Not counted here; the fixture declares m_da ahead of the host, and that order keeps the
    // pointer valid.
    MiniDAComponent* m_da;
    ComPtr<zrl::ComObject<AlarmFreeStore>> m_store;
};

using HostComponentObject = zrl::ComObject<HostComponent>;

// Creates a fresh HostComponent whenever the host has none, and remembers the newest. Tests reach
// the AE component and the user counts through that memory.
class TestHost : public COPCComponentHost
{
public:
    TestHost(comptest::CompSetup* setup, MiniDAComponent* da) : m_setup(setup), m_da(da) {}

    HRESULT CreateComponent(DWORD, IOPCServerComponent** component) override
    {
        HostComponentObject* made = nullptr;
        const HRESULT hr = zrl::CreateObject(&made, m_setup, m_da);
        if (FAILED(hr))
            return hr;
        // A wait of 0 is set before the component is handed to the host, so the setting already
        // applies when its last user leaves.
        made->SetShutdownWait(0);
        // This extra reference keeps the component readable after the host has dropped it. Without
        // it the checks that a user count fell back to 0 would read a destroyed object.
        last = made;
        *component = made;
        return S_OK;
    }

    ComPtr<HostComponentObject> last;

private:
    comptest::CompSetup* m_setup;
    MiniDAComponent* m_da;
};

// Keeps the shutdown reasons in the order of arrival, so a test can tell which call produced which
// notice and whether one came after Unadvise.
class ShutdownSink : public zrl::ComObjectRoot, public IOPCShutdown
{
public:
    ZRL_BEGIN_INTERFACE_MAP(ShutdownSink)
    ZRL_INTERFACE_ENTRY(IOPCShutdown)
    ZRL_END_INTERFACE_MAP()

    HRESULT ShutdownRequest(LPCWSTR reason) override
    {
        reasons.emplace_back(reason);
        return S_OK;
    }
    std::vector<std::u16string> reasons;
};

// Records the deliveries, which come from the AE scheduler's threads.
class EventSink : public zrl::ComObjectRoot, public IOPCEventSink
{
public:
    ZRL_BEGIN_INTERFACE_MAP(EventSink)
    ZRL_INTERFACE_ENTRY(IOPCEventSink)
    ZRL_END_INTERFACE_MAP()

    HRESULT OnEvent(OPCHANDLE handle, BOOL, BOOL, DWORD count, ONEVENTSTRUCT* events) override
    {
        // Guards the list and the handle together, since the test thread polls them while a
        // scheduler thread is delivering.
        std::lock_guard<std::mutex> lock(m_mutex);
        // One call may carry several events; each adds one entry. A null source is stored as an
        // empty text, because a string cannot be built from a null pointer.
        for (DWORD i = 0; i < count; ++i)
            m_sources.emplace_back(events[i].szSource != nullptr ? events[i].szSource : u"");
        m_handle = handle;
        return S_OK;
    }
    std::vector<std::u16string> Sources()
    {
        // The copy is made under the lock, so the caller can walk the result while further
        // deliveries change the original.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sources;
    }
    OPCHANDLE Handle()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_handle;
    }

private:
    std::mutex m_mutex;
    std::vector<std::u16string> m_sources;
    OPCHANDLE m_handle = 0;
};

// Uses EXPECT rather than ASSERT, because ASSERT returns from the function without a value and
// this one must return something. After a failed creation the caller gets a null pointer and the
// failure is already recorded.
template <class T>
ComPtr<zrl::ComObject<T>> Make()
{
    ComPtr<zrl::ComObject<T>> object;
    EXPECT_EQ(zrl::CreateObject(object), S_OK);
    return object;
}

// ---- Fixture ---------------------------------------------------------------------------------

class EventServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The host must be known as the current one before a server object is made, since the
        // object finds its component through GetInstance.
        ASSERT_EQ(COPCComponentHost::GetInstance(), &m_host);
        m_server = NewServer();
        ASSERT_TRUE(m_server);
    }
    // The order matters. The server object leaves while its component is still held, then the
    // subscription list is cleared to undo the loop between subscriptions and AE component, and
    // last the fixture's own hold on the component ends.
    void TearDown() override
    {
        m_server.Release();
        if (m_host.last && m_host.last->aeComponent)
            m_host.last->aeComponent->subscriptions.clear();
        m_host.last.Release();
    }

    // The expected result is a parameter, so tests of a failing start can use the same helper. On
    // a failure it returns an empty pointer, which the caller can check.
    ComPtr<IOPCEventServer> NewServer(HRESULT expected = S_OK)
    {
        ComPtr<IOPCEventServer> server;
        EXPECT_EQ(COPCEventServer::CreateInstance(nullptr, IOPCEventServer::kIID, server.ReleaseAndGetVoidAddress()),
                  expected);
        return server;
    }

    // Null until a first server object has made the host create a component. After a restart it
    // gives the newest component, so its result should not be kept across one.
    HostComponent* Component() { return m_host.last.Get(); }
    TestAEComponent* AE() { return Component()->aeComponent; }

    // Reads one entry of the AE component's call table by its index. Reading leaves the entry as
    // it is: a later read after one more call gives one more.
    DWORD Counter(DWORD index)
    {
        DWORD value = 0;
        EXPECT_EQ(AE()->GetCounter(index, &value), S_OK);
        return value;
    }

    // Asks for another interface of the same COM object and wraps the result; a refusal is
    // recorded as a test failure and gives an empty pointer.
    template <class I>
    ComPtr<I> As(IUnknown* object)
    {
        ComPtr<I> result;
        EXPECT_EQ(object->QueryInterface(I::kIID, result.ReleaseAndGetVoidAddress()), S_OK);
        return result;
    }

    // A condition instance registered with the AE component, ready to be activated.
    ComPtr<IOPCSourceCondition> AddInstance(LPCWSTR source, LPCWSTR condition, DWORD category)
    {
        // The condition is looked up by name and the category by number, both in the AE component.
        // An instance therefore needs names and categories that the component already knows; the
        // area is "Line1" for all of them.
        ComPtr<IOPCConditionDefinition> definition;
        EXPECT_EQ(AE()->FindCondition(condition, &definition), S_OK);
        ComPtr<IOPCEventCategory> limit;
        EXPECT_EQ(AE()->FindCategory(category, &limit), S_OK);
        ComPtr<IOPCSourceCondition> instance;
        EXPECT_EQ(AE()->CreateSourceCondition(definition.Get(), u"Line1", source, &instance), S_OK);
        EXPECT_EQ(instance->SetCategory(limit.Get()), S_OK);
        // Makes the condition wait for an acknowledgement after it becomes active. Without it the
        // sinks and checks that depend on an open acknowledgement would have nothing to act on.
        EXPECT_EQ(instance->SetAckRequired(TRUE), S_OK);
        return instance;
    }

    // The change is enclosed in BeginUpdate and EndUpdate as one update of the instance. The ticks
    // become the active time that a later AckCondition has to repeat exactly: an instance
    // activated at 2000 refuses 1999.
    static void Activate(IOPCSourceCondition* instance, LPCWSTR subcondition, ULONGLONG ticks)
    {
        const FILETIME time = Time(ticks);
        instance->BeginUpdate();
        EXPECT_EQ(instance->Activate(subcondition, &time), S_OK);
        instance->EndUpdate();
    }

    // The cookie is not part of the interface, so the pointer is cast down. This holds only for
    // instances that the AE component created itself.
    static DWORD Cookie(IOPCSourceCondition* instance)
    {
        return static_cast<COPCSourceCondition*>(instance)->GetCookie();
    }

    // Members are built in this order and destroyed in reverse. The host receives pointers to
    // m_setup and m_da and so must follow them, and m_server comes last because it depends on the
    // host.
    comptest::RegistryRoot m_root;
    comptest::CompSetup m_setup;
    ComPtr<zrl::ComObject<MiniDAComponent>> m_da = Make<MiniDAComponent>();
    TestHost m_host{&m_setup, m_da.Get()};
    ComPtr<IOPCEventServer> m_server;
};

// ---- Joining and leaving ---------------------------------------------------------------------

TEST(EventServerAlone, WithoutAComponentHostTheObjectCannotBeMade)
{
    // Written without the fixture, because the fixture would register a host. The check makes sure
    // no host is left over from elsewhere before the failing creation is tried.
    ASSERT_EQ(COPCComponentHost::GetInstance(), nullptr);
    const LONG live = COPCEventServer::GetInstanceCount();
    ComPtr<IOPCEventServer> server;
    EXPECT_EQ(COPCEventServer::CreateInstance(nullptr, IOPCEventServer::kIID, server.ReleaseAndGetVoidAddress()),
              E_FAIL);
    EXPECT_FALSE(server);
    // The object is counted while it is being built, so an unchanged number shows that the failed
    // one was destroyed and not leaked.
    EXPECT_EQ(COPCEventServer::GetInstanceCount(), live);
}

TEST_F(EventServerTest, JoiningAndLeavingCountUsersOfTheComponentAndTheRuntime)
{
    ASSERT_NE(Component(), nullptr);
    EXPECT_EQ(Component()->users[kUserKindAE].load(), 1);
    EXPECT_EQ(Component()->users[kUserKindDA].load(), 0);
    EXPECT_EQ(m_setup.runtime->GetUserCount(), 1);
    EXPECT_EQ(m_da->serversMade.load(), 1); // the AE part started for its first user: its own DA object
    // Construction leaves only the closing line of the usual pair in the trace; ordinary calls of
    // the object write both.
    EXPECT_TRUE(m_setup.Traced(u"Leaving COPCEventServer::FinalConstruct", kTraceLevelInfo));
    EXPECT_FALSE(m_setup.Traced(u"Entering COPCEventServer::FinalConstruct", kTraceLevelInfo));

    // The counters belong to the class and not to this fixture, so the test compares against
    // starting values instead of fixed numbers.
    const LONG live = COPCEventServer::GetInstanceCount();
    const LONG total = COPCEventServer::GetTotalInstanceCount();
    ComPtr<IOPCEventServer> second = NewServer();
    EXPECT_EQ(Component()->users[kUserKindAE].load(), 2);
    EXPECT_EQ(m_setup.runtime->GetUserCount(), 2);
    EXPECT_EQ(COPCEventServer::GetInstanceCount(), live + 1);
    EXPECT_EQ(COPCEventServer::GetTotalInstanceCount(), total + 1);

    second.Release();
    EXPECT_EQ(Component()->users[kUserKindAE].load(), 1);
    EXPECT_EQ(m_setup.runtime->GetUserCount(), 1);
    EXPECT_EQ(COPCEventServer::GetInstanceCount(), live);

    // With the last user gone the host lets go of the component; the checks below still work
    // because the host substitute holds it in last.
    m_server.Release();
    EXPECT_EQ(Component()->users[kUserKindAE].load(), 0);
    EXPECT_EQ(m_setup.runtime->GetUserCount(), 0);
    ComPtr<IOPCServerComponent> gone;
    EXPECT_EQ(m_host.GetComponent(0, &gone), E_FAIL); // the host forgot the component
}

TEST_F(EventServerTest, AnswersItsInterfacesAndRefusesAggregation)
{
    ComPtr<IUnknown> identity;
    ASSERT_EQ(m_server->QueryInterface(IUnknown::kIID, identity.ReleaseAndGetVoidAddress()), S_OK);
    // COM identity: the IUnknown of an object must be the same pointer whichever way it is asked
    // for. Here it is also the pointer of the main interface.
    EXPECT_EQ(identity.Get(), static_cast<IUnknown*>(m_server.Get()));
    for (const IID* iid : {&IOPCCommon::kIID, &IOPCEventServerPrivate::kIID, &IConnectionPointContainer::kIID}) {
        ComPtr<IUnknown> answer;
        EXPECT_EQ(m_server->QueryInterface(*iid, answer.ReleaseAndGetVoidAddress()), S_OK);
    }
    ComPtr<IUnknown> none;
    EXPECT_EQ(m_server->QueryInterface(IOPCEventServer2::kIID, none.ReleaseAndGetVoidAddress()), E_NOINTERFACE);

    IUnknown* object = nullptr;
    // Any outer object is refused, here the server object itself. The refusal has to happen
    // without joining the component, which the unchanged user count of 1 confirms.
    EXPECT_EQ(COPCEventServer::CreateInstance(m_server.Get(), IOPCEventServer::kIID, reinterpret_cast<void**>(&object)),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(Component()->users[kUserKindAE].load(), 1);

    // The creator serves as the class object's creator of the AE class.
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(zrl::CreateClassFactory(&COPCEventServer::CreateInstance, IClassFactory::kIID,
                                      factory.ReleaseAndGetVoidAddress()),
              S_OK);
    ComPtr<IOPCCommon> common;
    ASSERT_EQ(factory->CreateInstance(nullptr, IOPCCommon::kIID, common.ReleaseAndGetVoidAddress()), S_OK);
    EXPECT_EQ(Component()->users[kUserKindAE].load(), 2);
    common.Release();
    EXPECT_EQ(Component()->users[kUserKindAE].load(), 1);
}

TEST_F(EventServerTest, AComponentThatCannotStartItsAlarmsRefusesTheObject)
{
    // Both references have to go. Otherwise the next creation would find the component that is
    // already running and would never attempt a new start.
    m_server.Release();
    m_host.last.Release();
    m_da->serverFailure = E_ACCESSDENIED; // the AE component's start needs a DA server object
    const LONG live = COPCEventServer::GetInstanceCount();
    EXPECT_FALSE(NewServer(E_ACCESSDENIED));
    EXPECT_EQ(COPCEventServer::GetInstanceCount(), live);
    // The host did create a component before its AE part failed, so Component() refers to that new
    // one. Its count of 0 shows that the failed join left no user behind.
    EXPECT_EQ(Component()->users[kUserKindAE].load(), 0);
    EXPECT_EQ(m_setup.runtime->GetUserCount(), 0);
    ComPtr<IOPCServerComponent> gone;
    EXPECT_EQ(m_host.GetComponent(0, &gone), E_FAIL);

    m_da->serverFailure = S_OK;
    // The failure is not remembered: the host, having dropped the failed component, makes another
    // one and the start succeeds.
    m_server = NewServer();
    EXPECT_EQ(Component()->users[kUserKindAE].load(), 1);
}

// ---- Status, tracing and counting ------------------------------------------------------------

TEST_F(EventServerTest, GetStatusReportsTimesVersionVendorAndState)
{
    m_setup.clock.Advance(std::chrono::milliseconds(5000));
    OPCEVENTSERVERSTATUS* status = nullptr;
    ASSERT_EQ(m_server->GetStatus(&status), S_OK);
    ASSERT_NE(status, nullptr);
    FILETIME start{};
    ASSERT_EQ(Component()->GetStartTime(&start), S_OK);
    EXPECT_TRUE(SameTime(status->ftStartTime, start));
    EXPECT_TRUE(SameTime(status->ftCurrentTime, m_setup.clock.Now()));
    EXPECT_TRUE(SameTime(status->ftLastUpdateTime, kZeroFileTime));
    // The out-of-memory count belongs to the process and is not reset here. An earlier test that
    // injected an allocation failure makes FAILED the right answer, so the expected state is
    // worked out from the count.
    const OPCEVENTSERVERSTATE expected = GetOutOfMemoryCount() == 0 ? OPCAE_STATUS_RUNNING : OPCAE_STATUS_FAILED;
    EXPECT_EQ(status->dwServerState, expected);
    EXPECT_EQ(status->wMajorVersion, 3);
    EXPECT_EQ(status->wMinorVersion, 1);
    EXPECT_EQ(status->wBuildNumber, 0);
    EXPECT_EQ(CoTaskMemToWString(status->szVendorInfo), Component()->GetVendorText());
    CoTaskMemFree(status);

    // A subscription's delivery moves the last update time.
    auto server = As<IOPCEventServerPrivate>(m_server.Get());
    // The time is set through the private interface, the way a delivering subscription would; the
    // next status has to repeat it unchanged.
    ASSERT_EQ(server->SetLastUpdateTime(Time(123456789)), S_OK);
    ASSERT_EQ(m_server->GetStatus(&status), S_OK);
    EXPECT_TRUE(SameTime(status->ftLastUpdateTime, Time(123456789)));
    CoTaskMemToWString(status->szVendorInfo);
    CoTaskMemFree(status);

    EXPECT_EQ(m_server->GetStatus(nullptr), E_INVALIDARG);
    // Two accepted calls and the one with a null output make 3: rejection does not take a call out
    // of the count.
    EXPECT_EQ(Counter(0), 3u);
    EXPECT_TRUE(m_setup.Traced(u"Entering IOPCEventServer::GetStatus", kTraceLevelInfo));
    EXPECT_TRUE(m_setup.Traced(u"Leaving IOPCEventServer::GetStatus", kTraceLevelInfo));
    EXPECT_TRUE(m_setup.Traced(u"Leaving IOPCEventServer::GetStatus", kTraceLevelFailure));
}

TEST_F(EventServerTest, AStatusThatCannotBeAllocatedMarksTheServerFailed)
{
    const LONG before = GetOutOfMemoryCount();
    // Starts as a pointer that is not null, so finding null afterwards proves that the failing
    // call cleared its output.
    OPCEVENTSERVERSTATUS* status = reinterpret_cast<OPCEVENTSERVERSTATUS*>(this);
    {
        // The inner block limits the injected failure to this one call; the GetStatus below must
        // be able to allocate again.
        zrl::ScopedAllocationFailure failure(1);
        EXPECT_EQ(m_server->GetStatus(&status), E_OUTOFMEMORY);
    }
    EXPECT_EQ(status, nullptr);
    EXPECT_EQ(GetOutOfMemoryCount(), before + 1);
    ASSERT_EQ(m_server->GetStatus(&status), S_OK);
    // The failure is remembered: later calls succeed but report the failed state, because the
    // state follows the count and the count does not fall.
    EXPECT_EQ(status->dwServerState, OPCAE_STATUS_FAILED);
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
}

TEST_F(EventServerTest, EveryCallIsCountedEvenWhenItsArgumentsAreRejected)
{
    // The calls below follow the order of the counter table, from index 0 for GetStatus to index
    // 15 for CreateAreaBrowser. One call to each method must give exactly 1 in every one of these
    // 16 entries.
    IOPCEventServer* s = m_server.Get();
    EXPECT_EQ(s->GetStatus(nullptr), E_INVALIDARG);
    EXPECT_EQ(s->CreateEventSubscription(TRUE, 0, 0, 0, IUnknown::kIID, nullptr, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(s->QueryAvailableFilters(nullptr), E_INVALIDARG);
    EXPECT_EQ(s->QueryEventCategories(OPC_ALL_EVENTS, nullptr, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(s->QueryConditionNames(kCategoryLimit, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(s->QuerySubConditionNames(nullptr, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(s->QuerySourceConditions(nullptr, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(s->QueryEventAttributes(kCategoryLimit, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(s->TranslateToItemIDs(nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
    EXPECT_EQ(s->GetConditionState(nullptr, nullptr, 0, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(s->EnableConditionByArea(0, nullptr), E_NOTIMPL);
    EXPECT_EQ(s->EnableConditionBySource(0, nullptr), E_NOTIMPL);
    EXPECT_EQ(s->DisableConditionByArea(0, nullptr), E_NOTIMPL);
    EXPECT_EQ(s->DisableConditionBySource(0, nullptr), E_NOTIMPL);
    EXPECT_EQ(s->AckCondition(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(s->CreateAreaBrowser(IUnknown::kIID, nullptr), E_POINTER);
    for (DWORD index = 0; index <= 15; ++index)
        EXPECT_EQ(Counter(index), 1u) << "counter " << index;
    for (const char16_t* method :
         {u"GetStatus", u"CreateEventSubscription", u"QueryAvailableFilters", u"QueryEventCategories",
          u"QueryConditionNames", u"QuerySubConditionNames", u"QuerySourceConditions", u"QueryEventAttributes",
          u"TranslateToItemIDs", u"GetConditionState", u"EnableConditionByArea", u"EnableConditionBySource",
          u"DisableConditionByArea", u"DisableConditionBySource", u"AckCondition", u"CreateAreaBrowser"}) {
        // Even a call that is turned down at once leaves two lines: the entry at information level
        // and the exit at failure level.
        const std::u16string name = u"IOPCEventServer::" + std::u16string(method);
        EXPECT_TRUE(m_setup.Traced(u"Entering " + name, kTraceLevelInfo));
        EXPECT_TRUE(m_setup.Traced(u"Leaving " + name, kTraceLevelFailure));
    }

    // The unsupported ones ignore their arguments, whatever they are.
    LPWSTR names[] = {const_cast<LPWSTR>(u"Line1")};
    EXPECT_EQ(s->EnableConditionByArea(1, names), E_NOTIMPL);
    EXPECT_EQ(s->DisableConditionBySource(7, names), E_NOTIMPL);
    // Index 10 is EnableConditionByArea and index 13 is DisableConditionBySource. Each was called
    // once above and once here, hence 2.
    EXPECT_EQ(Counter(10), 2u);
    EXPECT_EQ(Counter(13), 2u);
    EXPECT_TRUE(m_setup.Traced(u"Leaving IOPCEventServer::EnableConditionByArea", kTraceLevelFailure));

    // IOPCCommon of this object counts in the AE table.
    auto common = As<IOPCCommon>(m_server.Get());
    LCID locale = 0;
    DWORD count = 0;
    LCID* locales = nullptr;
    LPWSTR text = nullptr;
    // Five calls for the five entries 22 to 26. Their results are not examined, because the count
    // has to rise whatever a call returns.
    common->SetLocaleID(0x800);
    common->GetLocaleID(&locale);
    common->QueryAvailableLocaleIDs(&count, &locales);
    CoTaskMemFree(locales);
    common->GetErrorString(OPC_S_ALREADYACKED, &text);
    CoTaskMemFree(text);
    common->SetClientName(u"alarm client");
    for (DWORD index = 22; index <= 26; ++index)
        EXPECT_EQ(Counter(index), 1u) << "counter " << index;
    EXPECT_TRUE(m_setup.Traced(u"Entering IOPCCommon::SetClientName", kTraceLevelInfo));
}

// Three threads mix status calls, category queries and updates of the last update time on a single
// object. The exact totals at the end would come out too low if two increments had overlapped.
TEST_F(EventServerTest, ConcurrentCallsOnOneObjectAreSerialised)
{
    auto server = As<IOPCEventServerPrivate>(m_server.Get());
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                OPCEVENTSERVERSTATUS* status = nullptr;
                if (SUCCEEDED(m_server->GetStatus(&status))) {
                    CoTaskMemFree(status->szVendorInfo);
                    CoTaskMemFree(status);
                }
                DWORD count = 0;
                DWORD* ids = nullptr;
                LPWSTR* descriptions = nullptr;
                if (SUCCEEDED(m_server->QueryEventCategories(OPC_ALL_EVENTS, &count, &ids, &descriptions))) {
                    CoTaskMemFree(ids);
                    TakeStrings(descriptions, count);
                }
                // Gives every call its own time: thread 2 in round 5 writes 2 * 200 + 5 = 405. The
                // values run from 0 to 599 without repeats.
                server->SetLastUpdateTime(Time(static_cast<ULONGLONG>(t * kRounds + i)));
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // 3 threads times 200 rounds must give 600 for GetStatus at index 0 and 600 for
    // QueryEventCategories at index 3.
    EXPECT_EQ(Counter(0), 3u * kRounds);
    EXPECT_EQ(Counter(3), 3u * kRounds);
}

// ---- Queries ---------------------------------------------------------------------------------

TEST_F(EventServerTest, QueryAvailableFiltersAnswersAllFiveKinds)
{
    DWORD mask = 0;
    EXPECT_EQ(m_server->QueryAvailableFilters(&mask), S_OK);
    // 0x1F has the lowest five bits set, one for each kind of filter.
    EXPECT_EQ(mask, 0x1Fu);
}

TEST_F(EventServerTest, QueryEventCategoriesListsTheRequestedTypesInIdOrder)
{
    struct Case
    {
        DWORD type;
        HRESULT result;
        std::vector<DWORD> ids;
    };
    // The type is a bit mask. 3 joins the simple and tracking types and lists six ids; 7 | 0x100
    // lists all nine, since the unknown bit is ignored beside known ones. 8 and 0 name no known
    // type and are rejected.
    const std::vector<Case> cases = {
        {OPC_SIMPLE_EVENT, S_OK, {0xEC000005, 0xEC000006, 0xEC000007}},
        {OPC_TRACKING_EVENT, S_OK, {0xEC000008, 0xEC000009, 0xEC00000A}},
        {OPC_CONDITION_EVENT, S_OK, {0xEC000100, 0xEC000101, 0xEC000102}},
        {3, S_OK, {0xEC000005, 0xEC000006, 0xEC000007, 0xEC000008, 0xEC000009, 0xEC00000A}},
        {7 | 0x100,
         S_OK,
         {0xEC000005, 0xEC000006, 0xEC000007, 0xEC000008, 0xEC000009, 0xEC00000A, 0xEC000100, 0xEC000101, 0xEC000102}},
        {8, E_INVALIDARG, {}},
        {0, E_INVALIDARG, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        DWORD count = 99;
        DWORD* ids = nullptr;
        LPWSTR* descriptions = nullptr;
        ASSERT_EQ(m_server->QueryEventCategories(c.type, &count, &ids, &descriptions), c.result);
        if (FAILED(c.result))
            continue;
        // The array is compared as a whole, so the order of the ids is checked along with their
        // values.
        EXPECT_EQ(std::vector<DWORD>(ids, ids + count), c.ids);
        CoTaskMemFree(ids);
        const std::vector<std::u16string> texts = TakeStrings(descriptions, count);
        // Descriptions stand at the same positions as the ids, so the three texts belong to the
        // three simple ids in that order.
        if (c.type == OPC_SIMPLE_EVENT) {
            EXPECT_EQ(texts, (std::vector<std::u16string>{u"Device Failure", u"Batch Status", u"System Message"}));
        }
    }
    DWORD count = 0;
    DWORD* ids = nullptr;
    // A missing output rejects the call even though the other two are valid.
    EXPECT_EQ(m_server->QueryEventCategories(OPC_ALL_EVENTS, &count, &ids, nullptr), E_INVALIDARG);
}

TEST_F(EventServerTest, ConditionAndSubconditionNamesComeFromCategoriesAndDefinitions)
{
    struct NamesCase
    {
        DWORD category;
        HRESULT result;
        std::vector<std::u16string> names;
    };
    // The limit category lists its three condition names in alphabetical order. A category without
    // conditions and an unknown category are treated alike: both give E_INVALIDARG and not an
    // empty success.
    for (const NamesCase& c :
         {NamesCase{kCategoryLimit, S_OK, {u"ALARM_ACTIVE", u"DIGITAL_EXCEPTION", u"LIMIT_EXCEEDED"}},
          NamesCase{kCategoryDigital, S_OK, {u"DIGITAL_EXCEPTION"}},
          NamesCase{kCategoryOperatorProcessChange, E_INVALIDARG, {}}, NamesCase{0xEC0000FF, E_INVALIDARG, {}}}) {
        SCOPED_TRACE(c.category);
        DWORD count = 0;
        LPWSTR* names = nullptr;
        ASSERT_EQ(m_server->QueryConditionNames(c.category, &count, &names), c.result);
        if (SUCCEEDED(c.result)) {
            EXPECT_EQ(TakeStrings(names, count), c.names);
        }
    }

    struct SubCase
    {
        LPCWSTR condition;
        HRESULT result;
        std::vector<std::u16string> names;
    };
    // Four subconditions for the limit condition and a single "Default" for the other two. The
    // lookup respects case, which is why the lower-case name is unknown.
    for (const SubCase& c :
         {SubCase{u"LIMIT_EXCEEDED", S_OK, {u"HI", u"HI_HI", u"LO", u"LO_LO"}},
          SubCase{u"DIGITAL_EXCEPTION", S_OK, {u"Default"}}, SubCase{u"ALARM_ACTIVE", S_OK, {u"Default"}},
          // The component's E_FAIL for an unknown name reaches the client as this.
          SubCase{u"limit_exceeded", E_INVALIDARG, {}}}) {
        DWORD count = 0;
        LPWSTR* names = nullptr;
        // The interface takes a writable string pointer, so the constant text has to be cast; the
        // call only uses it as input.
        ASSERT_EQ(m_server->QuerySubConditionNames(const_cast<LPWSTR>(c.condition), &count, &names), c.result);
        if (SUCCEEDED(c.result)) {
            EXPECT_EQ(TakeStrings(names, count), c.names);
        }
    }
    DWORD count = 0;
    EXPECT_EQ(m_server->QuerySubConditionNames(const_cast<LPWSTR>(u"LIMIT_EXCEEDED"), &count, nullptr), E_INVALIDARG);
}

TEST_F(EventServerTest, QuerySourceConditionsAnswersTheComponentsRegistry)
{
    AddInstance(u"Line1.Tank", u"LIMIT_EXCEEDED", kCategoryLimit);
    AddInstance(u"Line1.Tank", u"DIGITAL_EXCEPTION", kCategoryDigital);
    DWORD count = 0;
    LPWSTR* names = nullptr;
    ASSERT_EQ(m_server->QuerySourceConditions(const_cast<LPWSTR>(u"Line1.Tank"), &count, &names), S_OK);
    // The names come back in the order the instances were registered: sorting would have put
    // DIGITAL_EXCEPTION first.
    EXPECT_EQ(TakeStrings(names, count), (std::vector<std::u16string>{u"LIMIT_EXCEEDED", u"DIGITAL_EXCEPTION"}));
    // The 5 is there to be overwritten. "Line1" is the area and not a source, so the query fails
    // and still sets the count to 0.
    count = 5;
    EXPECT_EQ(m_server->QuerySourceConditions(const_cast<LPWSTR>(u"Line1"), &count, &names), E_INVALIDARG);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(m_server->QuerySourceConditions(const_cast<LPWSTR>(u"Line1.Tank"), &count, nullptr), E_INVALIDARG);
}

TEST_F(EventServerTest, QueryEventAttributesListsTheCategorysAttributes)
{
    DWORD count = 0;
    DWORD* ids = nullptr;
    LPWSTR* descriptions = nullptr;
    VARTYPE* types = nullptr;
    // The three arrays run in parallel: position i of the ids, descriptions and types describes
    // one attribute. Each array is a separate allocation, so each has to be freed.
    ASSERT_EQ(m_server->QueryEventAttributes(kCategorySystemMessage, &count, &ids, &descriptions, &types), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(ids[0], kAttrAckComment);
    EXPECT_EQ(types[0], VT_BSTR);
    EXPECT_EQ(TakeStrings(descriptions, count), std::vector<std::u16string>{u"ACK COMMENT"});
    CoTaskMemFree(ids);
    CoTaskMemFree(types);

    // The limit category carries seven attributes. The acknowledgement comment comes first here as
    // well, followed by the current value attribute.
    ASSERT_EQ(m_server->QueryEventAttributes(kCategoryLimit, &count, &ids, &descriptions, &types), S_OK);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(ids[0], kAttrAckComment);
    EXPECT_EQ(ids[1], kAttrCV);
    CoTaskMemFree(ids);
    CoTaskMemFree(types);
    TakeStrings(descriptions, count);

    EXPECT_EQ(m_server->QueryEventAttributes(0xEC0000FF, &count, &ids, &descriptions, &types), E_INVALIDARG);
    // The types array is as necessary as the others; leaving out this one output is enough for a
    // rejection.
    EXPECT_EQ(m_server->QueryEventAttributes(kCategoryLimit, &count, &ids, &descriptions, nullptr), E_INVALIDARG);
}

// ---- Conditions --------------------------------------------------------------------------------

TEST_F(EventServerTest, GetConditionStateReportsTheInstance)
{
    auto instance = AddInstance(u"Line1.Tank", u"LIMIT_EXCEEDED", kCategoryLimit);
    VARIANT cv;
    VariantInit(&cv);
    cv.vt = VT_R8;
    cv.dblVal = 92.5;
    // The value is stored before the activation, so it is already part of the instance when its
    // state is read below.
    ASSERT_EQ(instance->SetAttribute(kAttrCV, &cv), S_OK);
    Activate(instance.Get(), u"HI", 1000);

    OPCCONDITIONSTATE* state = nullptr;
    ASSERT_EQ(m_server->GetConditionState(const_cast<LPWSTR>(u"Line1.Tank"), const_cast<LPWSTR>(u"LIMIT_EXCEEDED"), 0,
                                          nullptr, &state),
              S_OK);
    ASSERT_NE(state, nullptr);
    // Enabled and active but without the acknowledged bit, because AddInstance asks for an
    // acknowledgement and nobody has given one yet.
    EXPECT_EQ(state->wState, OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE);
    EXPECT_EQ(CoTaskMemToWString(state->szActiveSubCondition), u"HI");
    // The text was already consumed on the line above. Clearing the field keeps FreeConditionState
    // from releasing the same block a second time.
    state->szActiveSubCondition = nullptr;
    // HI, HI_HI, LO and LO_LO make four. The state lists all subconditions of the condition, not
    // just the active one.
    EXPECT_EQ(state->dwNumSCs, 4u);
    EXPECT_EQ(state->dwNumEventAttrs, 0u);
    // Releases what the state points to; the structure itself came from the server as another
    // allocation and is freed separately.
    FreeConditionState(state);
    CoTaskMemFree(state);

    // The second id is unknown. It spoils only its own entry in pErrors, while the call as a whole
    // succeeds and the first value is delivered.
    DWORD attributes[] = {kAttrCV, 0xEA0000FF};
    ASSERT_EQ(m_server->GetConditionState(const_cast<LPWSTR>(u"Line1.Tank"), const_cast<LPWSTR>(u"LIMIT_EXCEEDED"), 2,
                                          attributes, &state),
              S_OK);
    ASSERT_EQ(state->dwNumEventAttrs, 2u);
    EXPECT_EQ(state->pErrors[0], S_OK);
    EXPECT_EQ(state->pEventAttributes[0].dblVal, 92.5);
    EXPECT_TRUE(FAILED(state->pErrors[1]));
    FreeConditionState(state);
    CoTaskMemFree(state);

    struct Case
    {
        LPCWSTR source;
        LPCWSTR condition;
        DWORD count;
        DWORD* ids;
        bool output;
    };
    // In order: null or empty source, null or empty condition, a count of 1 without ids, no
    // output, an unknown source, and a condition that exists but has no instance at this source.
    // The last one shows that the pair is looked up, not each name alone.
    for (const Case& c :
         {Case{nullptr, u"LIMIT_EXCEEDED", 0, nullptr, true}, Case{u"", u"LIMIT_EXCEEDED", 0, nullptr, true},
          Case{u"Line1.Tank", nullptr, 0, nullptr, true}, Case{u"Line1.Tank", u"", 0, nullptr, true},
          Case{u"Line1.Tank", u"LIMIT_EXCEEDED", 1, nullptr, true},
          Case{u"Line1.Tank", u"LIMIT_EXCEEDED", 0, nullptr, false},
          Case{u"Line1.Pump", u"LIMIT_EXCEEDED", 0, nullptr, true},
          Case{u"Line1.Tank", u"DIGITAL_EXCEPTION", 0, nullptr, true}}) {
        state = nullptr;
        EXPECT_EQ(m_server->GetConditionState(const_cast<LPWSTR>(c.source), const_cast<LPWSTR>(c.condition), c.count,
                                              c.ids, c.output ? &state : nullptr),
                  E_INVALIDARG);
        // Reset before every call, so a null here means that no rejected call handed out a state.
        EXPECT_EQ(state, nullptr);
    }
}

TEST_F(EventServerTest, AckConditionGivesEachItemItsOwnResult)
{
    auto tank = AddInstance(u"Line1.Tank", u"LIMIT_EXCEEDED", kCategoryLimit);
    auto door = AddInstance(u"Line1.Door", u"DIGITAL_EXCEPTION", kCategoryDigital);
    Activate(tank.Get(), u"HI", 1000);
    Activate(door.Get(), u"Default", 2000);

    // One right item and one unknown source: S_FALSE, and the right one is acknowledged.
    LPWSTR sources[] = {const_cast<LPWSTR>(u"Line1.Tank"), const_cast<LPWSTR>(u"Line1.Nowhere")};
    LPWSTR conditions[] = {const_cast<LPWSTR>(u"LIMIT_EXCEEDED"), const_cast<LPWSTR>(u"LIMIT_EXCEEDED")};
    FILETIME times[] = {Time(1000), Time(1000)};
    // An acknowledgement identifies its activation by source, condition, active time and cookie
    // together. The four arrays run in parallel, one position per item.
    DWORD cookies[] = {Cookie(tank.Get()), Cookie(tank.Get())};
    HRESULT* errors = nullptr;
    ASSERT_EQ(m_server->AckCondition(2, const_cast<LPWSTR>(u"operator"), const_cast<LPWSTR>(u"seen"), sources,
                                     conditions, times, cookies, &errors),
              S_FALSE);
    ASSERT_NE(errors, nullptr);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(errors[1], E_INVALIDARG);
    CoTaskMemFree(errors);
    // This state lives on the stack, so FreeConditionState is enough and no separate free of the
    // structure follows.
    OPCCONDITIONSTATE state{};
    ASSERT_EQ(tank->GetConditionState(0, nullptr, &state), S_OK);
    EXPECT_TRUE(state.wState & OPC_CONDITION_ACKED);
    EXPECT_EQ(CoTaskMemToWString(state.szAcknowledgerID), u"operator");
    state.szAcknowledgerID = nullptr;
    EXPECT_EQ(CoTaskMemToWString(state.szComment), u"seen");
    state.szComment = nullptr;
    FreeConditionState(&state);

    // Per item: already acknowledged, wrong time, wrong cookie, a null name; all reported.
    LPWSTR sources4[] = {const_cast<LPWSTR>(u"Line1.Tank"), const_cast<LPWSTR>(u"Line1.Door"),
                         const_cast<LPWSTR>(u"Line1.Door"), nullptr};
    LPWSTR conditions4[] = {const_cast<LPWSTR>(u"LIMIT_EXCEEDED"), const_cast<LPWSTR>(u"DIGITAL_EXCEPTION"),
                            const_cast<LPWSTR>(u"DIGITAL_EXCEPTION"), const_cast<LPWSTR>(u"DIGITAL_EXCEPTION")};
    FILETIME times4[] = {Time(1000), Time(1999), Time(2000), Time(2000)};
    // Item 0 was acknowledged by the call before, item 1 is one tick early, item 2 has its cookie
    // raised by one, and item 3 has no source name. The door stays unacknowledged through all of
    // this and can be acknowledged below.
    DWORD cookies4[] = {Cookie(tank.Get()), Cookie(door.Get()), Cookie(door.Get()) + 1, Cookie(door.Get())};
    ASSERT_EQ(m_server->AckCondition(4, const_cast<LPWSTR>(u"operator"), nullptr, sources4, conditions4, times4,
                                     cookies4, &errors),
              S_FALSE);
    // An item that was already acknowledged gets a success code of its own, yet the overall answer
    // is S_FALSE: anything but S_OK in an entry shows in the total.
    EXPECT_EQ(std::vector<HRESULT>(errors, errors + 4),
              (std::vector<HRESULT>{OPC_S_ALREADYACKED, OPC_E_INVALIDTIME, E_INVALIDARG, E_INVALIDARG}));
    CoTaskMemFree(errors);

    // All right, with a null comment handed on as an empty one: S_OK.
    LPWSTR doorSource[] = {const_cast<LPWSTR>(u"Line1.Door")};
    LPWSTR doorCondition[] = {const_cast<LPWSTR>(u"DIGITAL_EXCEPTION")};
    FILETIME doorTime[] = {Time(2000)};
    DWORD doorCookie[] = {Cookie(door.Get())};
    ASSERT_EQ(m_server->AckCondition(1, const_cast<LPWSTR>(u"shift lead"), nullptr, doorSource, doorCondition, doorTime,
                                     doorCookie, &errors),
              S_OK);
    EXPECT_EQ(errors[0], S_OK);
    CoTaskMemFree(errors);
    state = OPCCONDITIONSTATE{};
    ASSERT_EQ(door->GetConditionState(0, nullptr, &state), S_OK);
    EXPECT_EQ(CoTaskMemToWString(state.szAcknowledgerID), u"shift lead");
    state.szAcknowledgerID = nullptr;
    EXPECT_EQ(state.szComment, nullptr); // empty
    FreeConditionState(&state);
    // The counter follows calls and not items: three calls with 2, 4 and 1 items give 3.
    EXPECT_EQ(Counter(14), 3u);
}

TEST_F(EventServerTest, AckConditionRejectsItsArgumentsWithoutAResultArray)
{
    LPWSTR sources[] = {const_cast<LPWSTR>(u"Line1.Tank")};
    LPWSTR conditions[] = {const_cast<LPWSTR>(u"LIMIT_EXCEEDED")};
    FILETIME times[] = {Time(1)};
    DWORD cookies[] = {1};
    LPWSTR operatorId = const_cast<LPWSTR>(u"operator");
    HRESULT marker = S_OK;
    // The address of a local serves as a recognisable start value. If the pointer still equals it
    // after a call, the output was not written.
    HRESULT* errors = &marker;

    EXPECT_EQ(m_server->AckCondition(0, operatorId, nullptr, sources, conditions, times, cookies, &errors),
              E_INVALIDARG);
    EXPECT_EQ(errors, nullptr); // a count of 0 clears the output
    EXPECT_EQ(m_server->AckCondition(1, operatorId, nullptr, sources, conditions, times, cookies, nullptr),
              E_INVALIDARG);
    struct Case
    {
        LPWSTR acknowledger;
        LPWSTR* sources;
        LPWSTR* conditions;
        FILETIME* times;
        DWORD* cookies;
    };
    // Each case leaves out one argument: a null or empty acknowledger, then one array at a time.
    // With a count of 1 the output stays as it was, unlike the count of 0 above, which clears it.
    for (const Case& c :
         {Case{nullptr, sources, conditions, times, cookies},
          Case{const_cast<LPWSTR>(u""), sources, conditions, times, cookies},
          Case{operatorId, nullptr, conditions, times, cookies}, Case{operatorId, sources, nullptr, times, cookies},
          Case{operatorId, sources, conditions, nullptr, cookies},
          Case{operatorId, sources, conditions, times, nullptr}}) {
        errors = &marker;
        EXPECT_EQ(
            m_server->AckCondition(1, c.acknowledger, nullptr, c.sources, c.conditions, c.times, c.cookies, &errors),
            E_INVALIDARG);
        EXPECT_EQ(errors, &marker);
    }

    // The result array's size is the client's choice: its failure leaves the server's state alone.
    const LONG before = GetOutOfMemoryCount();
    {
        zrl::ScopedAllocationFailure failure(1);
        errors = &marker;
        EXPECT_EQ(m_server->AckCondition(1, operatorId, nullptr, sources, conditions, times, cookies, &errors),
                  E_OUTOFMEMORY);
    }
    EXPECT_EQ(errors, &marker);
    // No entry in the out-of-memory count, so a later GetStatus is not pushed into the failed
    // state by this. GetStatus and CreateAreaBrowser do count their failures.
    EXPECT_EQ(GetOutOfMemoryCount(), before);
}

// ---- Subscriptions -----------------------------------------------------------------------------

TEST_F(EventServerTest, CreateEventSubscriptionSetsUpAndEntersTheSubscription)
{
    ComPtr<IUnknown> subscription;
    DWORD revisedTime = 0;
    DWORD revisedSize = 0;
    ASSERT_EQ(m_server->CreateEventSubscription(TRUE, 1000, 100, 77, IOPCEventSubscriptionPrivate::kIID, &subscription,
                                                &revisedTime, &revisedSize),
              S_OK);
    ASSERT_EQ(AE()->subscriptions.size(), 1u);
    SubscriptionObject* made = AE()->subscriptions[0].Get();
    EXPECT_EQ(subscription.Get(), static_cast<IUnknown*>(static_cast<IOPCEventSubscriptionPrivate*>(made)));
    EXPECT_EQ(revisedTime, 1000u);
    EXPECT_EQ(revisedSize, 100u);
    // The order is part of the contract: the component and server references come first, then the
    // limits and the client handle, and activation comes last, when everything else is in place.
    EXPECT_EQ(made->steps, (std::vector<std::string>{"component", "server", "buffer", "size", "handle", "active"}));
    EXPECT_EQ(made->component, static_cast<IOPCServerComponent*>(Component()));
    EXPECT_EQ(made->server.Get(), As<IOPCEventServerPrivate>(m_server.Get()).Get());
    EXPECT_EQ(made->clientHandle, 77u);
    EXPECT_EQ(made->active, TRUE);

    // From now on it receives the component's events.
    ComPtr<IOPCEventCategory> category;
    ASSERT_EQ(AE()->FindCategory(kCategorySystemMessage, &category), S_OK);
    COPCEventNotification* record = nullptr;
    ASSERT_EQ(COPCEventNotification::CreateEventNotification(category.Get(), &record), S_OK);
    // Adopt takes over the reference that the creation returned; taking another one here would
    // leave the record alive after the test.
    auto event = ComPtr<COPCEventNotification>::Adopt(record);
    event->SetCategory(category.Get());
    EXPECT_EQ(AE()->FireEvent(event.Get()), S_OK);
    // Exactly one delivery for one fired event; a larger number would mean that the subscription
    // had been entered twice.
    EXPECT_EQ(made->events.load(), 1);
}

TEST_F(EventServerTest, RevisedValuesGiveTheirSuccessCodesTheSizeWinning)
{
    struct Case
    {
        DWORD bufferTime;
        DWORD maxSize;
        HRESULT result;
        DWORD revisedTime;
        DWORD revisedSize;
    };
    // 10 is raised to 100 and gives the buffer time code; 0 becomes 1000 and gives the size code.
    // When both are revised, as with 10 and 5000, only one code can be returned and it is the
    // size's, while both new values are still reported.
    for (const Case& c :
         {Case{10, 100, OPC_S_INVALIDBUFFERTIME, 100, 100}, Case{500, 0, OPC_S_INVALIDMAXSIZE, 500, 1000},
          Case{10, 5000, OPC_S_INVALIDMAXSIZE, 100, 1000}}) {
        ComPtr<IUnknown> subscription;
        DWORD revisedTime = 0;
        DWORD revisedSize = 0;
        EXPECT_EQ(m_server->CreateEventSubscription(FALSE, c.bufferTime, c.maxSize, 1, IUnknown::kIID, &subscription,
                                                    &revisedTime, &revisedSize),
                  c.result);
        EXPECT_EQ(revisedTime, c.revisedTime);
        EXPECT_EQ(revisedSize, c.revisedSize);
    }
    EXPECT_EQ(Counter(1), 3u);
}

TEST_F(EventServerTest, ASubscriptionThatFailsIsNotLeftWithTheComponent)
{
    ComPtr<IUnknown> subscription;
    // The 7s are start values that no successful call here would leave behind; finding them again
    // shows that a failure did not touch the outputs.
    DWORD revisedTime = 7;
    DWORD revisedSize = 7;

    // The component cannot make one: its failure is the answer.
    AE()->creationFailure = E_NOTIMPL;
    EXPECT_EQ(m_server->CreateEventSubscription(TRUE, 1000, 100, 1, IUnknown::kIID, &subscription, &revisedTime,
                                                &revisedSize),
              E_NOTIMPL);
    EXPECT_FALSE(subscription);
    EXPECT_EQ(revisedTime, 7u);
    AE()->creationFailure = S_OK;

    // A set-up step fails: nothing after it runs and the subscription never joins.
    AE()->failAt = "size";
    EXPECT_EQ(m_server->CreateEventSubscription(TRUE, 1000, 100, 1, IUnknown::kIID, &subscription, &revisedTime,
                                                &revisedSize),
              E_ACCESSDENIED);
    ASSERT_EQ(AE()->subscriptions.size(), 1u);
    EXPECT_EQ(AE()->subscriptions[0]->steps, (std::vector<std::string>{"component", "server", "buffer", "size"}));
    // Removal is used as a probe: E_INVALIDARG means the component does not know this
    // subscription, so it never joined.
    EXPECT_EQ(AE()->RemoveSubscription(AE()->subscriptions[0].Get()), E_INVALIDARG);
    AE()->failAt.clear();

    // The client asks for an interface the subscription lacks: it is taken out again.
    EXPECT_EQ(m_server->CreateEventSubscription(TRUE, 1000, 100, 1, IOPCEventServer::kIID, &subscription, &revisedTime,
                                                &revisedSize),
              E_NOINTERFACE);
    EXPECT_FALSE(subscription);
    // Entry 0 is still the subscription that failed at its size step, since the test's list keeps
    // it. The new one is entry 1.
    ASSERT_EQ(AE()->subscriptions.size(), 2u);
    SubscriptionObject* made = AE()->subscriptions[1].Get();
    // This "active" is the second one in the list: the set-up switched the subscription on, and
    // the removal switched it off again.
    EXPECT_EQ(made->steps.back(), "active"); // deactivated by the removal
    EXPECT_EQ(made->active, FALSE);
    EXPECT_EQ(AE()->RemoveSubscription(made), E_INVALIDARG);
    EXPECT_EQ(revisedTime, 7u);

    // The first pass leaves out the subscription output, the second the revised time. The size
    // pointer is valid in both, so each rejection has a single cause.
    for (IUnknown** output : {static_cast<IUnknown**>(nullptr), &subscription}) {
        EXPECT_EQ(m_server->CreateEventSubscription(TRUE, 1000, 100, 1, IUnknown::kIID, output,
                                                    output != nullptr ? nullptr : &revisedTime, &revisedSize),
                  E_INVALIDARG);
    }
    EXPECT_EQ(
        m_server->CreateEventSubscription(TRUE, 1000, 100, 1, IUnknown::kIID, &subscription, &revisedTime, nullptr),
        E_INVALIDARG);
    // Still 2: the calls with missing outputs were turned down before the AE component was asked
    // for a subscription.
    EXPECT_EQ(AE()->subscriptions.size(), 2u);
}

TEST_F(EventServerTest, LeavingDropsTheObjectsSubscriptions)
{
    ComPtr<IUnknown> subscription;
    DWORD revisedTime = 0;
    DWORD revisedSize = 0;
    ASSERT_EQ(m_server->CreateEventSubscription(TRUE, 1000, 100, 1, IUnknown::kIID, &subscription, &revisedTime,
                                                &revisedSize),
              S_OK);
    // Moves the test's hold from the list to a local pointer, so that the moment of the
    // subscription's end can be chosen below.
    ComPtr<SubscriptionObject> made = AE()->subscriptions[0];
    AE()->subscriptions.clear();
    // The subscription keeps its server object: the client's release does not end it.
    m_server.Release();
    // The user count is still 1, because the subscription's server pointer keeps the object, and
    // with it the object's membership, alive.
    EXPECT_EQ(Component()->users[kUserKindAE].load(), 1);
    subscription.Release();
    made.Release(); // the subscription goes, and with it the last reference of the server object
    EXPECT_EQ(Component()->users[kUserKindAE].load(), 0);
}

TEST_F(EventServerTest, ARealSubscriptionDeliversRaisedEventsAndMovesTheLastUpdateTime)
{
    AE()->realSubscriptions = true;
    ComPtr<IOPCEventSubscriptionMgt> subscription;
    DWORD revisedTime = 0;
    DWORD revisedSize = 0;
    ASSERT_EQ(m_server->CreateEventSubscription(TRUE, 10, 100, 42, IOPCEventSubscriptionMgt::kIID,
                                                reinterpret_cast<IUnknown**>(&subscription), &revisedTime,
                                                &revisedSize),
              OPC_S_INVALIDBUFFERTIME);
    EXPECT_EQ(revisedTime, 50u);
    EXPECT_EQ(revisedSize, 100u);
    BOOL active = FALSE;
    DWORD bufferTime = 0;
    DWORD maxSize = 0;
    OPCHANDLE handle = 0;
    ASSERT_EQ(subscription->GetState(&active, &bufferTime, &maxSize, &handle), S_OK);
    EXPECT_EQ(active, TRUE);
    EXPECT_EQ(bufferTime, 50u);
    EXPECT_EQ(maxSize, 100u);
    EXPECT_EQ(handle, 42u);

    auto sink = Make<EventSink>();
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(As<IConnectionPointContainer>(subscription.Get())->FindConnectionPoint(IOPCEventSink::kIID, &point),
              S_OK);
    DWORD cookie = 0;
    // The sink is connected before the event is raised, so it is already there when the queued
    // event is sent.
    ASSERT_EQ(point->Advise(static_cast<IOPCEventSink*>(sink.Get()), &cookie), S_OK);

    // Serves twice: as the time of the raised event and as the lower bound for the last update
    // time checked at the end.
    const FILETIME before = GetCurrentFileTime();
    ComPtr<IOPCRuntime> runtime;
    ASSERT_EQ(Component()->GetRuntime(&runtime), S_OK);
    ASSERT_EQ(runtime->RaiseTrackingEvent(u"ZRL Event Alarming", u"", before, u"Door open",
                                          kCategoryOperatorProcessChange, 500, u"sensor", 0, nullptr, nullptr),
              S_OK);
    COPCScheduler* scheduler = GetServerScheduler(kSchedulerThird);
    ASSERT_NE(scheduler, nullptr);
    // Buffered events go out on a scheduler thread when the test clock moves on. Each round
    // advances it by 50 ms, the revised buffer time, and waits for the scheduler to finish; after
    // 20 rounds, 1000 ms of test time, the loop gives up and the check below fails.
    for (int step = 0; step < 20 && sink->Sources().empty(); ++step) {
        m_setup.clock.Advance(std::chrono::milliseconds(50));
        ASSERT_TRUE(scheduler->WaitForIdle(5000));
    }
    EXPECT_EQ(sink->Sources(), std::vector<std::u16string>{u"ZRL Event Alarming"});
    EXPECT_EQ(sink->Handle(), 42u);

    OPCEVENTSERVERSTATUS* status = nullptr;
    ASSERT_EQ(m_server->GetStatus(&status), S_OK);
    // The two halves are joined into one 64-bit number, because comparing only the low halves
    // would go wrong when they wrap.
    const ULONGLONG last = (static_cast<ULONGLONG>(status->ftLastUpdateTime.dwHighDateTime) << 32) |
                           status->ftLastUpdateTime.dwLowDateTime;
    const ULONGLONG earliest = (static_cast<ULONGLONG>(before.dwHighDateTime) << 32) | before.dwLowDateTime;
    EXPECT_GE(last, earliest);
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);

    // The connection point is released before the subscription it belongs to, so no reference
    // obtained from the subscription is left when its end is awaited.
    point.Release();
    subscription.Release();
    EXPECT_TRUE(DestroyReleasedSubscriptions(5000));
}

// An event server object that tells which object is joining its component.
class ProbeServer : public COPCEventServer
{
public:
    HRESULT GetComponentID(DWORD* id) override
    {
        // Called while the object is joining, this is the moment to publish it: the test cannot
        // have the pointer yet, since the creation has not returned.
        joining.store(this);
        return COPCEventServer::GetComponentID(id);
    }
    // Static, because the host callback has no other way to find the object, and atomic, because
    // it may be read on a different thread from the one that wrote it.
    static inline std::atomic<ProbeServer*> joining{nullptr};
};

TEST_F(EventServerTest, TheComponentIsAcquiredWithoutTheObjectsLock)
{
    // The host lock is the outermost: while the host acquires, the joining object's own lock is
    // free for another thread.
    std::future<HRESULT> probe;
    bool answered = false;
    Component()->onAcquire = [&] {
        ProbeServer* server = ProbeServer::joining.load();
        if (server == nullptr)
            return;
        // The question has to come from another thread. The joining thread could enter a lock that
        // it already holds, and the call would then prove nothing.
        probe = std::async(std::launch::async, [server] {
            ComPtr<IOPCServerComponent> component;
            return server->GetComponent(&component);
        });
        // The wait is limited, so a lock held during the join shows up as a false answer after 10
        // seconds instead of a callback that waits forever.
        answered = probe.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    };
    ComPtr<IOPCEventServer> second;
    ASSERT_EQ(zrl::CreateComInstance<ProbeServer>(nullptr, IOPCEventServer::kIID, second.ReleaseAndGetVoidAddress()),
              S_OK);
    // The callback refers to locals of this test and must not run again for a later join.
    Component()->onAcquire = nullptr;
    // Valid only if the callback really found a joining object and started the second thread;
    // otherwise the checks below would have nothing to judge.
    ASSERT_TRUE(probe.valid());
    EXPECT_TRUE(answered);
    EXPECT_EQ(probe.get(), S_OK);
    // The static outlives the test, so it is cleared before the object it points to is released.
    ProbeServer::joining.store(nullptr);
}

// Acknowledges every event that asks for it, from inside OnEvent, through one server object.
class AcknowledgingSink : public zrl::ComObjectRoot, public IOPCEventSink
{
public:
    ZRL_BEGIN_INTERFACE_MAP(AcknowledgingSink)
    ZRL_INTERFACE_ENTRY(IOPCEventSink)
    ZRL_END_INTERFACE_MAP()

    HRESULT OnEvent(OPCHANDLE, BOOL, BOOL, DWORD count, ONEVENTSTRUCT* events) override
    {
        for (DWORD i = 0; i < count; ++i) {
            {
                // The number changes under the same lock that the waiter holds while it tests its
                // condition. Otherwise the waiter could check, miss the notification and then
                // sleep on.
                zrl::CriticalSectionLock lock(receivedLock);
                ++received;
            }
            arrived.notify_all();
            if (!events[i].bAckRequired)
                continue;
            // AckCondition expects arrays; with a count of 1 the address of a local serves as each
            // of them.
            LPWSTR source = events[i].szSource;
            LPWSTR condition = events[i].szConditionName;
            FILETIME active = events[i].ftActiveTime;
            DWORD cookie = events[i].dwCookie;
            HRESULT* errors = nullptr;
            // An item that the other acknowledger got to first gives S_FALSE, which is still a
            // success and still returns an array, so the array is freed in that case too.
            if (SUCCEEDED(server->AckCondition(1, const_cast<LPWSTR>(u"sink"), nullptr, &source, &condition, &active,
                                               &cookie, &errors)))
                CoTaskMemFree(errors);
        }
        return S_OK;
    }

    // Events queued while another thread was sending reach the sink when that send ends.
    bool WaitForReceived(int count)
    {
        // condition_variable_any is needed because the lock is a CRITICAL_SECTION; the plain
        // condition variable works with std::mutex only. After 30 seconds the wait gives up and
        // returns false.
        std::unique_lock<CRITICAL_SECTION> lock(receivedLock);
        return arrived.wait_for(lock, std::chrono::seconds(30), [&] { return received.load() >= count; });
    }

    // The fixture holds the server object for the whole test, so a bare pointer is enough and the
    // sink does not prolong the object's life.
    IOPCEventServer* server = nullptr; // not counted
    std::atomic<int> received{0};
    CRITICAL_SECTION receivedLock;
    std::condition_variable_any arrived;
};

// A sink acknowledging from inside OnEvent races with the same client acknowledging the same
// condition on another thread: neither may wait for a lock the other holds.
TEST_F(EventServerTest, StressAcknowledgingFromInsideOnEventAgainstAnotherAcknowledger)
{
    constexpr int kRounds = 300;
    AE()->realSubscriptions = true;
    ComPtr<IOPCEventSubscriptionMgt> subscription;
    DWORD revisedTime = 0;
    DWORD revisedSize = 0;
    // One event fills the queue: the next one sends it from inside the update that raises it.
    ASSERT_TRUE(SUCCEEDED(m_server->CreateEventSubscription(TRUE, 1000, 1, 7, IOPCEventSubscriptionMgt::kIID,
                                                            reinterpret_cast<IUnknown**>(&subscription), &revisedTime,
                                                            &revisedSize)));
    auto sink = Make<AcknowledgingSink>();
    sink->server = m_server.Get();
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(As<IConnectionPointContainer>(subscription.Get())->FindConnectionPoint(IOPCEventSink::kIID, &point),
              S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(static_cast<IOPCEventSink*>(sink.Get()), &cookie), S_OK);
    auto tank = AddInstance(u"Line1.Tank", u"LIMIT_EXCEEDED", kCategoryLimit);
    // A second object of the same component. The other thread switches between the two, so it
    // meets the sink's calls both on the same object and on a different one.
    ComPtr<IOPCEventServer> second = NewServer();

    std::atomic<bool> done{false};
    std::thread other([&] {
        LPWSTR source = const_cast<LPWSTR>(u"Line1.Tank");
        LPWSTR condition = const_cast<LPWSTR>(u"LIMIT_EXCEEDED");
        for (unsigned n = 0; !done.load(); ++n) {
            OPCCONDITIONSTATE state{};
            if (FAILED(tank->GetConditionState(0, nullptr, &state)))
                continue;
            // Repeats the active time and cookie as they were read. If the condition becomes
            // active again in between, the item is merely refused; the test looks for a standstill
            // and not for who wins.
            FILETIME active = state.ftSubCondLastActive;
            FreeConditionState(&state);
            DWORD instanceCookie = Cookie(tank.Get());
            HRESULT* errors = nullptr;
            // Even rounds go through the object that the sink also uses, odd rounds through the
            // second one.
            IOPCEventServer* through = n % 2 == 0 ? m_server.Get() : second.Get();
            if (SUCCEEDED(through->AckCondition(1, const_cast<LPWSTR>(u"other"), nullptr, &source, &condition, &active,
                                                &instanceCookie, &errors)))
                CoTaskMemFree(errors);
        }
    });
    // Every round changes the subcondition and moves the time on by one tick, from 1000 to 1299,
    // so that each activation is new and raises another event.
    for (int i = 0; i < kRounds; ++i)
        Activate(tank.Get(), i % 2 == 0 ? u"HI" : u"LO", 1000 + static_cast<ULONGLONG>(i));
    // The other thread has to be joined before the checks, because it uses locals of this
    // function.
    done.store(true);
    other.join();
    // One less than the 300 rounds: an event is sent when the next one arrives, so the last may
    // still be queued.
    EXPECT_TRUE(sink->WaitForReceived(kRounds - 1)) << sink->received.load();

    // Ends deliveries to the sink before the references go, so it is not called while the
    // subscription is being taken down.
    point->Unadvise(cookie);
    point.Release();
    subscription.Release();
    EXPECT_TRUE(DestroyReleasedSubscriptions(5000));
}

// ---- Shutdown --------------------------------------------------------------------------------

TEST_F(EventServerTest, TheShutdownNoticeReachesAnAdvisedSink)
{
    auto container = As<IConnectionPointContainer>(m_server.Get());
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(IOPCShutdown::kIID, &point), S_OK);
    ComPtr<IConnectionPoint> none;
    // The server object offers the shutdown notice only; the event sink belongs to the connection
    // points of a subscription.
    EXPECT_EQ(container->FindConnectionPoint(IOPCEventSink::kIID, &none), CONNECT_E_NOCONNECTION);
    auto sink = Make<ShutdownSink>();
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(static_cast<IOPCShutdown*>(sink.Get()), &cookie), S_OK);

    // Asked for through the component, the notice has to find its way to every joined server
    // object and from there to the sink.
    ASSERT_EQ(Component()->ShutdownClients(u"Service being stopped"), S_OK);
    EXPECT_EQ(sink->reasons, std::vector<std::u16string>{u"Service being stopped"});

    auto server = As<IOPCEventServerPrivate>(m_server.Get());
    // The same notice sent to one object directly, without the component in between.
    EXPECT_EQ(server->ShutdownClients(u"Service being shutdown"), S_OK);
    EXPECT_EQ(sink->reasons.back(), u"Service being shutdown");

    ASSERT_EQ(point->Unadvise(cookie), S_OK);
    // Having no sink is not a failure: the call still answers S_OK, and the list stays at the two
    // reasons received before.
    EXPECT_EQ(server->ShutdownClients(u"again"), S_OK);
    EXPECT_EQ(sink->reasons.size(), 2u);
}

// ---- Area browsers ---------------------------------------------------------------------------

TEST_F(EventServerTest, CreateAreaBrowserMakesABrowserOverItsOwnDAServerObject)
{
    // Not 0 at this point, because the start of the AE component already asked for one DA server
    // object. The browser must add exactly one more.
    const int serversBefore = m_da->serversMade.load();
    const LONG live = COPCEventAreaBrowser::GetInstanceCount();
    ComPtr<IOPCEventAreaBrowser> browser;
    ASSERT_EQ(m_server->CreateAreaBrowser(IOPCEventAreaBrowser::kIID, reinterpret_cast<IUnknown**>(&browser)), S_OK);
    EXPECT_EQ(m_da->serversMade.load(), serversBefore + 1);
    EXPECT_EQ(COPCEventAreaBrowser::GetInstanceCount(), live + 1);

    LPWSTR qualified = nullptr;
    // The name passes through the browser to the DA server object behind it, whose prefix comes
    // back as "Area.Tank".
    ASSERT_EQ(browser->GetQualifiedSourceName(u"Tank", &qualified), S_OK);
    EXPECT_EQ(CoTaskMemToWString(qualified), u"Area.Tank");
    EXPECT_EQ(Counter(15), 1u);
    // Browser methods have entries in the same AE table: index 15 counts the creation through the
    // server object, index 43 the name query on the browser itself.
    EXPECT_EQ(Counter(43), 1u);
    EXPECT_TRUE(m_setup.Traced(u"Leaving IOPCEventAreaBrowser::GetQualifiedSourceName", kTraceLevelInfo));

    // The browser holds the server object.
    m_server.Release();
    EXPECT_EQ(Component()->users[kUserKindAE].load(), 1);
    browser.Release();
    // Releasing the browser ends the last hold on the server object, which then leaves the
    // component.
    EXPECT_EQ(Component()->users[kUserKindAE].load(), 0);
    EXPECT_EQ(COPCEventAreaBrowser::GetInstanceCount(), live);
}

TEST_F(EventServerTest, ABrowserThatCannotBeSetUpIsNotHandedOut)
{
    const LONG live = COPCEventAreaBrowser::GetInstanceCount();
    ComPtr<IUnknown> browser;
    m_da->serverFailure = E_ACCESSDENIED;
    // The browser cannot get its DA server object, and that failure code reaches the client
    // unchanged.
    EXPECT_EQ(m_server->CreateAreaBrowser(IOPCEventAreaBrowser::kIID, &browser), E_ACCESSDENIED);
    EXPECT_FALSE(browser);
    m_da->serverFailure = S_OK;
    // Here the browser can be set up but lacks the requested interface, so it has to be destroyed
    // again; the live count at the end covers this case as well.
    EXPECT_EQ(m_server->CreateAreaBrowser(IOPCEventServer::kIID, &browser), E_NOINTERFACE);
    EXPECT_FALSE(browser);
    EXPECT_EQ(COPCEventAreaBrowser::GetInstanceCount(), live);

    const LONG before = GetOutOfMemoryCount();
    {
        zrl::ScopedAllocationFailure failure(1);
        EXPECT_EQ(m_server->CreateAreaBrowser(IOPCEventAreaBrowser::kIID, &browser), E_OUTOFMEMORY);
    }
    // Unlike the client-sized result array of AckCondition, this allocation counts as a memory
    // failure of the server and will show in its status.
    EXPECT_EQ(GetOutOfMemoryCount(), before + 1);
    EXPECT_EQ(COPCEventAreaBrowser::GetInstanceCount(), live);
}

} // namespace
