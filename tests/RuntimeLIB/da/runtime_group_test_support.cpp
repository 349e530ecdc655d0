/*
 * Builds the surroundings of one runtime group and records what reaches its clients. A delivered
 * value enters at an item node, is picked up by the group's task on the scheduler's workers, and
 * ends as a record in the callback client, from which tests take copies. Time moves only through
 * the manual clock, so a test delivers, advances the clock and waits for idle before it looks. The
 * constructor installs the scheduler port and the clock before it creates the group; the
 * destructor withdraws both only after the group is released and the scheduler stopped.
 */
#include "tests/RuntimeLIB/da/runtime_group_test_support.h"

namespace rgtest {

// A refusal returns before the real scheduler sees the request, so no task exists and the id is
// not written.
bool SchedulerPort::Schedule(Callback callback, void* context, const FILETIME& due, DWORD periodMs, DWORD* id,
                             IUnknown* holder)
{
    if (refuse.load())
        return false;
    return m_scheduler.Schedule(callback, context, due, periodMs, id, holder);
}

// Called from scheduler workers while the test thread reads. An index used for the first time
// starts at 0.
HRESULT CountingComponent::AddToCounter(DWORD index, DWORD amount)
{
    std::lock_guard lock(mutex);
    counters[index] += amount;
    return S_OK;
}

// An index that was never counted reads as 0; the lookup adds an entry for it, which is why the
// lock is needed here too.
DWORD CountingComponent::Counter(DWORD index)
{
    std::lock_guard lock(mutex);
    return counters[index];
}

HRESULT StandInGroup::GetLocaleID(LCID* locale)
{
    *locale = 0x409;
    return S_OK;
}

// The value is written even when the answer is E_FAIL, so a caller has to go by the result and not
// by the number.
HRESULT StandInGroup::GetPercentDeadband(FLOAT* deadband)
{
    *deadband = groupDeadband.load();
    return failDeadband.load() ? E_FAIL : S_OK;
}

// Counts before answering, so reports that get a failure as their answer are included.
HRESULT StandInGroup::ReportLastUpdateTime(const FILETIME*)
{
    ++reports;
    return reportResult.load();
}

HRESULT RecordingCallback::OnDataChange(DWORD transactionId, OPCHANDLE group, HRESULT masterQuality,
                                        HRESULT masterError, DWORD count, OPCHANDLE* handles, VARIANT* values,
                                        WORD* qualities, FILETIME*, HRESULT* results)
{
    return Record('D', transactionId, group, masterQuality, masterError, count, handles, values, qualities, results);
}

HRESULT RecordingCallback::OnReadComplete(DWORD transactionId, OPCHANDLE group, HRESULT masterQuality,
                                          HRESULT masterError, DWORD count, OPCHANDLE* handles, VARIANT* values,
                                          WORD* qualities, FILETIME*, HRESULT* results)
{
    return Record('R', transactionId, group, masterQuality, masterError, count, handles, values, qualities, results);
}

// A write completion carries no values and no master quality, so its items keep an empty type and
// quality 0, and the master quality is recorded as S_OK.
HRESULT RecordingCallback::OnWriteComplete(DWORD transactionId, OPCHANDLE group, HRESULT masterError, DWORD count,
                                           OPCHANDLE* handles, HRESULT* results)
{
    return Record('W', transactionId, group, S_OK, masterError, count, handles, nullptr, nullptr, results);
}

// The count of 0 keeps Record from touching the null arrays.
HRESULT RecordingCallback::OnCancelComplete(DWORD transactionId, OPCHANDLE group)
{
    return Record('C', transactionId, group, S_OK, S_OK, 0, nullptr, nullptr, nullptr, nullptr);
}

// Returns a copy made under the lock, so a test can walk through it while further callbacks
// arrive.
std::vector<RecordingCallback::Call> RecordingCallback::Calls()
{
    std::lock_guard lock(mutex);
    return calls;
}

std::size_t RecordingCallback::Count()
{
    std::lock_guard lock(mutex);
    return calls.size();
}

void RecordingCallback::Clear()
{
    std::lock_guard lock(mutex);
    calls.clear();
}

// Common path of all four callbacks. It copies what it needs, since the arrays belong to the
// caller, and takes null for those a callback does not have. The lock covers only the final
// append, not the conversions.
HRESULT RecordingCallback::Record(char kind, DWORD transactionId, OPCHANDLE group, HRESULT masterQuality,
                                  HRESULT masterError, DWORD count, OPCHANDLE* handles, VARIANT* values,
                                  WORD* qualities, HRESULT* results)
{
    Call call{kind, transactionId, group, masterQuality, masterError, {}};
    for (DWORD i = 0; i < count; ++i) {
        Item item;
        item.handle = handles[i];
        if (results != nullptr)
            item.result = results[i];
        if (qualities != nullptr)
            item.quality = qualities[i];
        if (values != nullptr) {
            item.vt = values[i].vt;
            // Converted into a separate variant so that the caller's value stays untouched. An
            // integer 10 is recorded as 10.0 next to its original type; if the conversion fails,
            // the value stays 0.0 and only the type tells.
            VARIANT r8;
            VariantInit(&r8);
            if (SUCCEEDED(VariantChangeType(&r8, &values[i], 0, VT_R8)))
                item.value = r8.dblVal;
            VariantClear(&r8);
        }
        call.items.push_back(item);
    }
    {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // Notified after the lock is released, so a thread woken in WaitFor can take the mutex at
    // once.
    changed.notify_all();
    // Answered last, so a refused call is recorded as well; the retry test counts on that.
    return answer.load();
}

// An integer variant owns no memory, so the receiver need not clear it.
VARIANT I4(LONG value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

// The port wraps the scheduler and the scheduler runs on the manual clock, so all three must exist
// before the body starts.
RuntimeGroupFixture::RuntimeGroupFixture() : scheduler(2, 0, clock), port(scheduler)
{
    EXPECT_TRUE(scheduler.Start());
    // Port and clock are in place before the group is created, so it cannot be scheduled anywhere
    // else.
    SetRuntimeScheduler(kRuntimeSchedulerSecond, &port);
    COPCRuntimeGroup::SetClock(&clock);
    group = Make<StandInGroup>();
    component = Make<CountingComponent>();
    zrl::ComPtr<IOPCRuntimeGroup> created;
    EXPECT_EQ(COPCRuntimeGroup::CreateInstance(&created), S_OK);
    // The downcast holds because CreateInstance belongs to this very class. The tests need the
    // concrete type for its ForTesting accessors.
    runtimeGroup = zrl::ComPtr<COPCRuntimeGroup>(static_cast<COPCRuntimeGroup*>(created.Get()));
    rg = zrl::ComPtr<IOPCInternalRuntimeGroup>(static_cast<IOPCInternalRuntimeGroup*>(runtimeGroup.Get()));
    EXPECT_EQ(created->SetRuntime(nodes.runtime.Get()), S_OK);
    EXPECT_EQ(created->SetGroup(static_cast<IOPCInternalGroup*>(group.Get())), S_OK);
    rg->SetDAComponent(component.Get());
    // Minimum and default have to be known before the rate is set below, because SetUpdateRate
    // revises the request against them. A rate of 50 passes unchanged.
    rg->SetMinUpdateRate(10);
    rg->SetDefaultUpdateRate(50);
    rg->SetClientGroupHandle(77);
    rg->SetUpdateRate(50);
}

// Takes things down in reverse: first the group's task and subscriptions, then items and group,
// then the scheduler.
RuntimeGroupFixture::~RuntimeGroupFixture()
{
    if (rg) {
        rg->SetActive(FALSE);
        rg->SetEnable(FALSE);
        rg->SetOwner(nullptr);
    }
    items.clear();
    rg.Release();
    runtimeGroup.Release();
    // Stopped while port and clock are still installed, so a tick that is just running can finish
    // with them.
    scheduler.Stop();
    // Port and clock are members of this fixture. Left installed, their pointers would dangle as
    // soon as it is destroyed.
    SetRuntimeScheduler(kRuntimeSchedulerSecond, nullptr);
    COPCRuntimeGroup::SetClock(nullptr);
}

// Creates the tag first, because the node is looked up by its path: name A becomes Line1.A.
zrl::ComPtr<COPCItemNode> RuntimeGroupFixture::NewNode(const std::u16string& name, VARTYPE vt)
{
    auto tag = nstest::AddTag(nodes.folder.Get(), name);
    tag->SetDataType(0, vt);
    tag->SetDataType(1, vt);
    tag->SetAccessRights(OPC_READABLE | OPC_WRITEABLE);
    return nodes.CreateNode((u"Line1." + name).c_str());
}

// Goes through the setup in a fixed order and activates last. The item is not added to the group;
// that is up to the test.
zrl::ComPtr<IOPCInternalGroupItem> RuntimeGroupFixture::NewItem(COPCItemNode* node, OPCHANDLE clientHandle, BOOL active,
                                                                IOPCInternalRuntimeGroup* owner)
{
    zrl::ComPtr<IOPCInternalGroupItem> item;
    EXPECT_EQ(COPCGroupItem::CreateInstance(&item), S_OK);
    item->Attach(group.Get());
    item->SetRuntimeGroup(owner != nullptr ? owner : rg.Get());
    // Every item gets the same ID text. Which values it receives depends on the node set below.
    item->SetItemID(u"Line1.Item");
    item->SetPropertyID(0);
    item->SetClientHandle(clientHandle);
    // Client handle 1 gives server handle 1001, so a test notices if the two are mixed up.
    item->SetServerHandle(clientHandle + 1000);
    item->SetItemNode(node);
    EXPECT_EQ(item->SetRequestedDataType(VT_EMPTY), S_OK);
    item->SetActive(active);
    // This reference lets tests pass the returned pointer on as a temporary, and the order allows
    // access by index.
    items.push_back(item);
    return item;
}

// EndItemChanges runs even when the item was refused, so that the change is always closed. Its own
// result is dropped in favour of AddItem's.
HRESULT RuntimeGroupFixture::Add(IOPCInternalGroupItem* item)
{
    rg->BeginItemChanges();
    const HRESULT hr = rg->AddItem(item);
    rg->EndItemChanges();
    return hr;
}

HRESULT RuntimeGroupFixture::Remove(IOPCInternalGroupItem* item)
{
    rg->BeginItemChanges();
    const HRESULT hr = rg->RemoveItem(item);
    rg->EndItemChanges();
    return hr;
}

// One time serves for both time arguments. The value reaches the node at once; clients see it only
// after a later tick.
void RuntimeGroupFixture::Deliver(COPCItemNode* node, LONG value, WORD quality, HRESULT result)
{
    VARIANT v = I4(value);
    const FILETIME now = GetCurrentFileTime();
    node->UpdateValue(0, now, now, quality, &v, result);
}

// Uses EXPECT because gtest's ASSERT cannot be used in a function that returns a value.
zrl::ComPtr<RecordingCallback> RuntimeGroupFixture::Connect()
{
    auto sink = Make<RecordingCallback>();
    zrl::ComPtr<IConnectionPoint> point;
    EXPECT_EQ(runtimeGroup->FindConnectionPoint(IOPCDataCallback::kIID, &point), S_OK);
    DWORD cookie = 0;
    EXPECT_EQ(point->Advise(static_cast<IOPCDataCallback*>(sink.Get()), &cookie), S_OK);
    // Remembered by address so that Disconnect needs only the client.
    cookies[sink.Get()] = cookie;
    return sink;
}

// The client must come from Connect: for an unknown one the map would supply a cookie of 0.
void RuntimeGroupFixture::Disconnect(RecordingCallback* sink)
{
    zrl::ComPtr<IConnectionPoint> point;
    ASSERT_EQ(runtimeGroup->FindConnectionPoint(IOPCDataCallback::kIID, &point), S_OK);
    EXPECT_EQ(point->Unadvise(cookies[sink]), S_OK);
}

// A failed ASSERT leaves only this function, so a timeout marks the test as failed but the test
// goes on.
void RuntimeGroupFixture::Idle()
{
    ASSERT_TRUE(scheduler.WaitForIdle(kIdleMs));
}

// The whole step is made at once, and only then are the ticks it made due waited for.
void RuntimeGroupFixture::AdvanceMs(int ms)
{
    clock.Advance(std::chrono::milliseconds(ms));
    Idle();
}

std::vector<OPCHANDLE> RuntimeGroupFixture::Handles(const RecordingCallback::Call& call)
{
    std::vector<OPCHANDLE> handles;
    for (const auto& item : call.items)
        handles.push_back(item.handle);
    return handles;
}

} // namespace rgtest
