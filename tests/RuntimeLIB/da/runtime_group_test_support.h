// Shared helpers of the runtime group, group item and delivery tests: real item nodes from a
// real namespace, the second scheduler on a manual clock, a group stand-in, a DA component that
// counts, and a recording IOPCDataCallback client.
#pragma once

#include "RuntimeLIB/da/OPCDAInterfaces.h"
#include "RuntimeLIB/da/OPCGroupItem.h"
#include "RuntimeLIB/da/OPCRuntimeGroup.h"
#include "RuntimeLIB/framework/OPCClock.h"
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCScheduler.h"
#include "platform/com/variant.h"
#include "tests/RuntimeLIB/addressspace/item_node_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace rgtest {

using namespace std::chrono_literals;

// Upper limit for one wait on the scheduler. It passes unused when all goes well and turns a stuck
// task into a failed test instead of a hanging one.
inline constexpr DWORD kIdleMs = 10000;

// Passes the runtime group's requests on to the real scheduler and can refuse new tasks on demand,
// so the failure path can be tested without a broken scheduler.
class SchedulerPort final : public IOPCTaskScheduler
{
public:
    explicit SchedulerPort(COPCScheduler& scheduler) : m_scheduler(scheduler) {}
    virtual ~SchedulerPort() = default;

    bool Schedule(Callback callback, void* context, const FILETIME& due, DWORD periodMs, DWORD* id,
                  IUnknown* holder) override;
    // Not affected by the refuse switch, as is Cancel: a task that already exists can still be
    // moved or ended.
    bool Reschedule(DWORD id, const FILETIME& due, DWORD periodMs) override
    {
        return m_scheduler.Reschedule(id, due, periodMs);
    }
    bool Cancel(DWORD id, bool wait) override { return m_scheduler.Cancel(id, wait); }

    // Atomic because the test thread sets it while a scheduler worker may be asking.
    std::atomic<bool> refuse{false};

private:
    // Not owned; the scheduler has to outlive the port.
    COPCScheduler& m_scheduler;
};

// The DA component as far as the runtime group uses it: its counters.
class CountingComponent : public zrl::ComObjectRoot, public IOPCDAComponent
{
public:
    ZRL_BEGIN_INTERFACE_MAP(CountingComponent)
    ZRL_INTERFACE_ENTRY(IOPCDAComponent)
    ZRL_END_INTERFACE_MAP()

    HRESULT CreateServer(IOPCServer**) override { return E_NOTIMPL; }
    // Whatever is not about counters answers E_NOTIMPL and leaves the output argument untouched.
    HRESULT GetBandwidth(DWORD*) override { return E_NOTIMPL; }
    HRESULT GetTimeBias(LONG*) override { return E_NOTIMPL; }
    HRESULT GetServerState(OPCSERVERSTATE*) override { return E_NOTIMPL; }
    HRESULT RegisterServer(IOPCInternalServer*) override { return E_NOTIMPL; }
    HRESULT UnregisterServer(IOPCInternalServer*) override { return E_NOTIMPL; }
    HRESULT AddPublicGroup(IOPCPublicGroupDef*) override { return E_NOTIMPL; }
    HRESULT RemovePublicGroup(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT GetPublicGroupByName(LPCWSTR, IOPCPublicGroupDef**) override { return E_NOTIMPL; }
    HRESULT GetMinUpdateRate(DWORD*) override { return E_NOTIMPL; }
    HRESULT GetDefaultUpdateRate(DWORD*) override { return E_NOTIMPL; }
    HRESULT SetMinUpdateRate(DWORD) override { return E_NOTIMPL; }
    HRESULT SetDefaultUpdateRate(DWORD) override { return E_NOTIMPL; }
    // Goes through AddToCounter so that single steps and larger amounts share one total and one
    // lock.
    HRESULT IncrementCounter(DWORD index) override { return AddToCounter(index, 1); }
    HRESULT AddToCounter(DWORD index, DWORD amount) override;
    DWORD Counter(DWORD index);

    // Guards the map, which scheduler workers fill while the test reads it.
    std::mutex mutex;
    // An index appears here at its first use, so a missing one means 0.
    std::map<DWORD, DWORD> counters;
};

// A stand-in for the DA group: the settings the group items and the runtime group ask for.
class StandInGroup : public zrl::ComObjectRoot, public IOPCInternalGroup
{
public:
    ZRL_BEGIN_INTERFACE_MAP(StandInGroup)
    ZRL_INTERFACE_ENTRY(IOPCInternalGroup)
    ZRL_END_INTERFACE_MAP()

    HRESULT RegisterRequest(DWORD, DWORD, IUnknown*) override { return E_NOTIMPL; }
    // As in the component above, a method the tests do not need answers E_NOTIMPL without writing
    // its outputs.
    HRESULT AddPropertyItems(LPCWSTR, DWORD, const DWORD*, OPCITEMRESULT**, HRESULT**) override { return E_NOTIMPL; }
    HRESULT ReadCache(DWORD, const OPCHANDLE*, IOPCInternalGroupItem* const*, OPCHANDLE*, FILETIME*, WORD*, VARIANT*,
                      HRESULT*) override
    {
        return E_NOTIMPL;
    }
    HRESULT CreateItemAttributesEnumerator(IUnknown**) override { return E_NOTIMPL; }
    HRESULT GetClientGroupHandle(OPCHANDLE*) override { return E_NOTIMPL; }
    // S_FALSE is the plain answer no: the group is still in use.
    HRESULT IsRemoved() override { return S_FALSE; }
    HRESULT GetItemAt(DWORD, const OPCHANDLE*, IOPCInternalGroupItem* const*, DWORD, OPCHANDLE*,
                      IOPCInternalGroupItem**) override
    {
        return E_NOTIMPL;
    }
    // Answers with one fixed locale, so conversions do not depend on the machine's settings.
    HRESULT GetLocaleID(LCID* locale) override;
    HRESULT GetName(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT GetServer(IOPCInternalServer**) override { return E_NOTIMPL; }
    // Takes both value and result from the fields below, so a test can change the deadband or make
    // the query fail.
    HRESULT GetPercentDeadband(FLOAT* deadband) override;
    HRESULT GetRuntimeEngine(IOPCRuntime**) override { return E_NOTIMPL; }
    HRESULT GetServerHandle(OPCHANDLE*) override { return E_NOTIMPL; }
    HRESULT GetRuntimeGroup(IOPCInternalRuntimeGroup**) override { return E_NOTIMPL; }
    HRESULT GetUpdateRate(DWORD*) override { return E_NOTIMPL; }
    HRESULT SetEnable(BOOL) override { return E_NOTIMPL; }
    HRESULT UnregisterRequest(DWORD, DWORD) override { return E_NOTIMPL; }
    HRESULT FindItem(OPCHANDLE, IOPCInternalGroupItem**) override { return E_NOTIMPL; }
    HRESULT SetActive(BOOL) override { return E_NOTIMPL; }
    HRESULT SetClientGroupHandle(OPCHANDLE) override { return E_NOTIMPL; }
    HRESULT SetRemoved(BOOL) override { return E_NOTIMPL; }
    HRESULT SetLocaleID(LCID) override { return E_NOTIMPL; }
    HRESULT SetName(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT Initialize(IOPCInternalServer*) override { return E_NOTIMPL; }
    HRESULT SetPercentDeadband(FLOAT) override { return E_NOTIMPL; }
    HRESULT SetServerHandle(OPCHANDLE) override { return E_NOTIMPL; }
    HRESULT SetTimeBias(LONG) override { return E_NOTIMPL; }
    HRESULT SetUpdateRate(DWORD) override { return E_NOTIMPL; }
    HRESULT AttachConfiguration(IOPCConfiguration*) override { return E_NOTIMPL; }
    // S_OK stands for yes and S_FALSE for no. Both are success codes, so SUCCEEDED cannot tell
    // them apart and a caller has to compare.
    HRESULT IsAlwaysUpdateTimestamp() override { return alwaysUpdateTimestamp.load() ? S_OK : S_FALSE; }
    HRESULT Read(OPCDATASOURCE, DWORD, const OPCHANDLE*, OPCITEMSTATE**, HRESULT**) override { return E_NOTIMPL; }
    HRESULT RemoveItems(DWORD, const OPCHANDLE*, HRESULT**) override { return E_NOTIMPL; }
    HRESULT SetRuntimeEngine(IOPCRuntime*) override { return E_NOTIMPL; }
    // The time itself is ignored; only the number of reports is kept.
    HRESULT ReportLastUpdateTime(const FILETIME*) override;
    HRESULT IsAlwaysForceUpdate() override { return alwaysForceUpdate.load() ? S_OK : S_FALSE; }
    HRESULT SetServerComponent(IOPCServerComponent*) override { return E_NOTIMPL; }
    HRESULT SetDAComponent(IOPCDAComponent*) override { return E_NOTIMPL; }
    HRESULT ReadMaxAgeItems(DWORD, IOPCInternalGroupItem* const*, const DWORD*, VARIANT**, WORD**, FILETIME**,
                            HRESULT**) override
    {
        return E_NOTIMPL;
    }
    HRESULT WriteVQTItems(DWORD, const OPCHANDLE*, const OPCITEMVQT*, HRESULT**) override { return E_NOTIMPL; }
    HRESULT RefreshMaxAgeItems(DWORD, DWORD*, OPCHANDLE**, VARIANT**, WORD**, FILETIME**, HRESULT**) override
    {
        return E_NOTIMPL;
    }
    HRESULT DisconnectClients() override { return E_NOTIMPL; }

    std::atomic<float> groupDeadband{0.0f};
    // Makes the deadband query fail although it still writes the value.
    std::atomic<bool> failDeadband{false};
    // On by default, while forced updates are off, so a test that needs other behaviour has to
    // switch it.
    std::atomic<bool> alwaysUpdateTimestamp{true};
    std::atomic<bool> alwaysForceUpdate{false};
    // The answer given to every report of an update time, a failure included.
    std::atomic<HRESULT> reportResult{S_OK};
    // Grows with each report, whatever the answer was.
    std::atomic<int> reports{0};
};

// The client: records every callback; a configurable answer.
class RecordingCallback : public zrl::ComObjectRoot, public IOPCDataCallback
{
public:
    ZRL_BEGIN_INTERFACE_MAP(RecordingCallback)
    ZRL_INTERFACE_ENTRY(IOPCDataCallback)
    ZRL_END_INTERFACE_MAP()

    struct Item
    {
        // The defaults are also what an item shows when a callback brings no such array; a write
        // completion, for instance, sets only handle and result.
        OPCHANDLE handle = 0;
        double value = 0.0; // VT_EMPTY -> NaN-free 0, others converted
        // The type as it was sent, before the conversion to double. It separates an empty value
        // from a real 0.
        VARTYPE vt = VT_EMPTY;
        WORD quality = 0;
        HRESULT result = S_OK;
    };
    struct Call
    {
        char kind = 'D'; // D data change, R read complete, W write complete, C cancel complete
        DWORD transactionId = 0;
        OPCHANDLE group = 0;
        // Write and cancel callbacks have no master quality, so S_OK here says nothing for them.
        HRESULT masterQuality = S_OK;
        HRESULT masterError = S_OK;
        // In the order the callback listed them; empty for a cancel.
        std::vector<Item> items;
    };

    // The unnamed argument is the time stamps. They are not recorded, so tests cannot check them
    // through this client.
    HRESULT OnDataChange(DWORD transactionId, OPCHANDLE group, HRESULT masterQuality, HRESULT masterError, DWORD count,
                         OPCHANDLE* handles, VARIANT* values, WORD* qualities, FILETIME*, HRESULT* results) override;
    HRESULT OnReadComplete(DWORD transactionId, OPCHANDLE group, HRESULT masterQuality, HRESULT masterError,
                           DWORD count, OPCHANDLE* handles, VARIANT* values, WORD* qualities, FILETIME*,
                           HRESULT* results) override;
    HRESULT OnWriteComplete(DWORD transactionId, OPCHANDLE group, HRESULT masterError, DWORD count, OPCHANDLE* handles,
                            HRESULT* results) override;
    HRESULT OnCancelComplete(DWORD transactionId, OPCHANDLE group) override;

    // A snapshot: calls that arrive later do not show up in it.
    std::vector<Call> Calls();
    // For tests on the system clock: waits (bounded) until a call passes the test.
    template <class Test>
    bool WaitFor(Test test, std::chrono::milliseconds timeout = 10s)
    {
        // The mutex is held whenever the predicate runs, so the given test must not call Calls,
        // Count or Clear, which lock the same mutex.
        std::unique_lock lock(mutex);
        // The predicate is checked before the first wait, so a call that arrived earlier counts as
        // well. On a timeout the result is false unless a matching call is there by then.
        return changed.wait_for(lock, timeout, [&] {
            // Starts again from the first call on every wake-up, because one wake-up may stand for
            // several new calls.
            for (const Call& call : calls)
                if (test(call))
                    return true;
            return false;
        });
    }
    std::size_t Count();
    void Clear();

    // Returned from every callback. A test sets a failure here to play a client that does not
    // accept an update.
    std::atomic<HRESULT> answer{S_OK};
    // Guards the list of calls only; the answer is atomic and needs no lock.
    std::mutex mutex;
    // Signalled after each recorded call, for WaitFor.
    std::condition_variable changed;
    std::vector<Call> calls;

private:
    // Values, qualities and results may be null. Handles must be valid whenever the count is above
    // 0.
    HRESULT Record(char kind, DWORD transactionId, OPCHANDLE group, HRESULT masterQuality, HRESULT masterError,
                   DWORD count, OPCHANDLE* handles, VARIANT* values, WORD* qualities, HRESULT* results);
};

// Creates the object through the library's wrapper but hands it out as T, so tests can reach
// public fields such as answer or refuse-like switches directly.
template <class T>
zrl::ComPtr<T> Make()
{
    zrl::ComPtr<zrl::ComObject<T>> object;
    // Only EXPECT is possible in a function with a return value, so a failed creation is reported
    // here but does not stop the caller.
    EXPECT_EQ(zrl::CreateObject(object), S_OK);
    return zrl::ComPtr<T>(object.Get());
}

VARIANT I4(LONG value);

// Real item nodes (one per tag of folder "Line1"), the second scheduler on a manual clock, a
// stand-in group and a runtime group owned by it.
class RuntimeGroupFixture : public ::testing::Test
{
protected:
    RuntimeGroupFixture();

    ~RuntimeGroupFixture() override;

    // A new tag of the folder and its item node.
    zrl::ComPtr<COPCItemNode> NewNode(const std::u16string& name, VARTYPE vt = VT_I4);

    // A group item set up as the group's item management does, for the node.
    zrl::ComPtr<IOPCInternalGroupItem> NewItem(COPCItemNode* node, OPCHANDLE clientHandle, BOOL active = TRUE,
                                               IOPCInternalRuntimeGroup* owner = nullptr);

    // Returns the result of AddItem; that of closing the item change is not passed on. A test that
    // needs it has to make the three calls itself.
    HRESULT Add(IOPCInternalGroupItem* item);
    HRESULT Remove(IOPCInternalGroupItem* item);

    // Static because it needs only the node: values come from the address space side and do not
    // pass through the fixture or the group.
    static void Deliver(COPCItemNode* node, LONG value, WORD quality = OPC_QUALITY_GOOD, HRESULT result = S_OK);

    // Each call connects a separate client, so several can be subscribed at once.
    zrl::ComPtr<RecordingCallback> Connect();
    void Disconnect(RecordingCallback* sink);

    // Waits without moving the clock, so only work that is already due gets done.
    void Idle();
    // Moves the clock and waits, so all callbacks due by then are recorded on return.
    void AdvanceMs(int ms);

    static std::vector<OPCHANDLE> Handles(const RecordingCallback::Call& call);

    // Declared first and so destroyed last: the nodes stay until all that refers to them is gone.
    itemtest::ItemNodeFixture<> nodes;
    // Clock, scheduler and port must stay in this order. Each is built on a reference to the one
    // before, and members are destroyed in reverse.
    COPCManualClock clock;
    COPCScheduler scheduler;
    SchedulerPort port;
    zrl::ComPtr<StandInGroup> group;
    zrl::ComPtr<CountingComponent> component;
    // Two pointers to one object, the class for the test accessors and the interface for normal
    // calls. Both hold a reference, so both have to be released to let the group go.
    zrl::ComPtr<COPCRuntimeGroup> runtimeGroup;
    zrl::ComPtr<IOPCInternalRuntimeGroup> rg;
    // Stands for the group's hold on its items, in creation order. A test may clear it to see who
    // else keeps them alive.
    std::vector<zrl::ComPtr<IOPCInternalGroupItem>> items;
    // The keys are plain addresses and keep no client alive; Connect fills the map and Disconnect
    // reads it.
    std::map<RecordingCallback*, DWORD> cookies;
};

} // namespace rgtest
