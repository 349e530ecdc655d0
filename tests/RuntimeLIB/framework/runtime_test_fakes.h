// Stand-ins for the runtime engine's neighbours (item nodes, item sources, runtime groups, a
// hand-driven scheduler) and a test runtime whose factories and device hooks the tests steer.
#pragma once

#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCOperation.h"
#include "RuntimeLIB/framework/OPCPeriodicTask.h"
#include "RuntimeLIB/framework/OPCRuntime.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/alloc.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_errors.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace rt_test {

// A latch with a time-out, for hand-offs between threads.
class Signal
{
public:
    void Set();
    bool WaitFor(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Starts closed, and the class offers no way to clear it, so one Signal serves one hand-off.
    bool m_set = false;
};

// ---- Item node ------------------------------------------------------------------------------

class FakeItemNode : public zrl::ComObjectRoot, public IOPCItemNode
{
public:
    ZRL_BEGIN_INTERFACE_MAP(FakeItemNode)
    ZRL_INTERFACE_ENTRY(IOPCItemNode)
    ZRL_END_INTERFACE_MAP()

    static zrl::ComPtr<FakeItemNode> Make(const std::u16string& id = u"item");

    // A VARIANT is a plain structure without a destructor, so whatever strings or arrays the three
    // VARIANT members own is not freed just because the node goes away.
    ~FakeItemNode() override;

    // State the tests set.
    std::u16string itemID;
    // GetAccessRights returns this same value whatever key it is asked for. A test that wants a
    // refused read or write changes it before the call.
    DWORD accessRights = 3;
    BOOL forced = FALSE;
    // Zero-initialised, which makes it VT_EMPTY. That matters because VariantCopy clears its
    // destination first and would misread uninitialised bytes as a value to free.
    VARIANT forcedValue{};
    VARIANT deviceValue{};
    WORD deviceQuality = 0xC0;
    HRESULT readResult = S_OK;
    HRESULT writeResult = S_OK;
    VARTYPE canonical = VT_EMPTY;
    // Atomic, like the flag and the counters below, so a test can set or read it while another
    // thread is using the node.
    std::atomic<ULONGLONG> idleSince{0};
    std::atomic<BOOL> removed{FALSE};
    BOOL primary = FALSE;
    BOOL secondary = FALSE;

    // What happened.
    std::atomic<LONG> usage{0};
    std::atomic<int> reads{0};
    std::atomic<int> writes{0};
    std::atomic<int> updates{0};
    std::atomic<int> removedHooks{0};
    std::atomic<int> activatedHooks{0};
    std::atomic<int> dormantHooks{0};
    std::atomic<int> insertedHooks{0};
    std::mutex lastLock;
    VARIANT lastValue{};
    WORD lastQuality = 0;
    HRESULT lastResult = S_OK;

    HRESULT ConvertForRead(VARIANT* value, VARTYPE requested, LCID) override;
    HRESULT ConvertForWrite(VARIANT* value, VARTYPE requested, LCID) override;
    // Copies without converting, so device and client values have the same type in tests. The
    // target must already be an initialised VARIANT, because VariantCopy clears it before copying.
    HRESULT ConvertFromDevice(DWORD, const VARIANT* device, VARIANT* value) override
    {
        return VariantCopy(value, device);
    }
    // The mirror of ConvertFromDevice. VariantCopy takes the destination first, hence the swapped
    // arguments.
    HRESULT ConvertToDevice(DWORD, const VARIANT* value, VARIANT* device) override
    {
        return VariantCopy(device, value);
    }
    HRESULT AddUsage(LONG delta, LONG* count) override;
    HRESULT ReadProperty(IUnknown*, DWORD, FILETIME* timestamp, WORD* quality, VARIANT* value) override;
    // Counts the attempt before returning writeResult, so a write that is told to fail still shows
    // up in writes. The value itself is dropped: lastValue is not touched here.
    HRESULT WriteProperty(IUnknown*, DWORD, const FILETIME&, WORD, const VARIANT*) override
    {
        ++writes;
        return writeResult;
    }
    HRESULT GetAccessRights(DWORD, DWORD* rights) override
    {
        *rights = accessRights;
        return S_OK;
    }
    HRESULT GetItemID(LPWSTR* id) override { return WStringToCoTaskMem(itemID, id); }
    // Data never counts as expired, whatever idleSince says. A test that needs the expired case
    // has to override this.
    HRESULT IsDataExpired(BOOL* expired) override
    {
        *expired = FALSE;
        return S_OK;
    }
    HRESULT GetCanonicalDataType(DWORD, VARTYPE* vt, DWORD) override
    {
        *vt = canonical;
        return S_OK;
    }
    HRESULT GetIdleSince(FILETIME* since) override;
    HRESULT IsForced(BOOL* value) override
    {
        *value = forced;
        return S_OK;
    }
    // Copies forcedValue even while forced is FALSE. Callers have to ask IsForced first, since an
    // unset value comes back as VT_EMPTY with a success code.
    HRESULT GetForcedValue(VARIANT* value) override { return VariantCopy(value, &forcedValue); }
    HRESULT Query(DWORD* value) override
    {
        *value = 0;
        return S_OK;
    }
    HRESULT HasPrimarySubscriptions(DWORD, BOOL* has) override
    {
        *has = primary;
        return S_OK;
    }
    HRESULT HasSecondarySubscriptions(DWORD, BOOL* has) override
    {
        *has = secondary;
        return S_OK;
    }
    // S_FALSE is the "no" answer but still a success code, so SUCCEEDED cannot tell it from "yes";
    // compare with S_OK. Both quality checks ignore deviceQuality.
    HRESULT IsQualityBadFor(DWORD) override { return S_FALSE; }
    HRESULT IsQualityGoodFor(DWORD) override { return S_OK; }
    // The four On... hooks only count. A test compares the counters to see which life-cycle steps
    // the engine took and how often.
    HRESULT OnActivated() override
    {
        ++activatedHooks;
        return S_OK;
    }
    HRESULT OnInserted() override
    {
        ++insertedHooks;
        return S_OK;
    }
    HRESULT OnDormant() override
    {
        ++dormantHooks;
        return S_OK;
    }
    HRESULT OnRemoved() override
    {
        ++removedHooks;
        return S_OK;
    }
    // Stores the value but leaves forced alone, so IsForced keeps answering as before until the
    // test sets the flag itself.
    HRESULT SetForcedValue(const VARIANT* value) override { return VariantCopy(&forcedValue, value); }
    HRESULT PrepareRead(IUnknown*, DWORD, const DWORD*) override { return S_OK; }
    HRESULT PrepareWrite(IUnknown*, DWORD, const DWORD*) override { return S_OK; }
    // Takes the same path as a device update, so a stored write and an update are both recorded by
    // UpdateValue and cannot be told apart there.
    HRESULT StoreWrittenValue(DWORD key, const FILETIME& updateTime, const FILETIME& timestamp, WORD quality,
                              const VARIANT* value, HRESULT result) override
    {
        return UpdateValue(key, updateTime, timestamp, quality, value, result);
    }
    HRESULT UpdateValue(DWORD, const FILETIME&, const FILETIME&, WORD quality, const VARIANT* value,
                        HRESULT result) override;
    // Sets the flag without counting in removedHooks, while OnRemoved counts without setting the
    // flag. This keeps "marked" and "hook called" separately checkable.
    HRESULT MarkRemoved() override
    {
        removed = TRUE;
        return S_OK;
    }
    HRESULT IsRemoved(BOOL* value) override
    {
        *value = removed.load();
        return S_OK;
    }
    HRESULT Notify(const VARIANT*) override { return S_OK; }
};

// ---- Item source and client elements --------------------------------------------------------

class FakeClientElement : public zrl::ComObjectRoot, public IOPCClientElement
{
public:
    ZRL_BEGIN_INTERFACE_MAP(FakeClientElement)
    ZRL_INTERFACE_ENTRY(IOPCClientElement)
    ZRL_END_INTERFACE_MAP()

    zrl::ComPtr<IOPCItemNode> node;
    // The key and the requested type are returned as they stand, with no check against the node,
    // so a test can pair one node with different keys or types.
    DWORD key = 0;
    VARTYPE requested = VT_EMPTY;

    HRESULT GetItemNode(IOPCItemNode** out) override { return node.CopyTo(out); }
    HRESULT GetElementKey(DWORD* out) override
    {
        *out = key;
        return S_OK;
    }
    HRESULT GetRequestedDataType(VARTYPE* out) override
    {
        *out = requested;
        return S_OK;
    }
};

// Item i of a request is entry i; an entry without a node fails to resolve with E_INVALIDARG.
class FakeItemSource : public zrl::ComObjectRoot, public IOPCItemSource
{
public:
    ZRL_BEGIN_INTERFACE_MAP(FakeItemSource)
    ZRL_INTERFACE_ENTRY(IOPCItemSource)
    ZRL_END_INTERFACE_MAP()

    struct Entry
    {
        // A raw pointer, for short initialiser lists in tests. The element's own node member is a
        // ComPtr and holds a reference for as long as the element lives.
        IOPCItemNode* node;
        DWORD key;
        VARTYPE requested;
    };

    static zrl::ComPtr<FakeItemSource> Make(std::vector<Entry> entries);

    // Public so that a test can still change the node, key or type of an element after Make.
    std::vector<zrl::ComPtr<FakeClientElement>> elements;

    HRESULT ResolveItem(DWORD, const OPCHANDLE*, DWORD, DWORD index, OPCHANDLE* clientHandle,
                        IOPCClientElement** element) override;
    HRESULT GetLocale(LCID* locale) override
    {
        *locale = 0x409;
        return S_OK;
    }
};

// ---- Runtime group --------------------------------------------------------------------------

class FakeRuntimeGroup : public zrl::ComObjectRoot, public IOPCRuntimeGroup
{
public:
    ZRL_BEGIN_INTERFACE_MAP(FakeRuntimeGroup)
    ZRL_INTERFACE_ENTRY(IOPCRuntimeGroup)
    ZRL_END_INTERFACE_MAP()

    HRESULT SetComponent(IOPCServerComponent*) override { return S_OK; }
    HRESULT SetRuntime(IOPCRuntime*) override { return S_OK; }
    HRESULT SetGroup(IUnknown*) override { return S_OK; }
};

// ---- Scheduler driven by hand ---------------------------------------------------------------

class ManualScheduler final : public IOPCTaskScheduler
{
public:
    // What one scheduled call needs when it is run by hand. The holder reference keeps the object
    // behind context alive while the task is stored.
    struct Task
    {
        Callback callback;
        void* context;
        FILETIME due;
        DWORD period;
        zrl::ComPtr<IUnknown> holder;
    };

    virtual ~ManualScheduler() = default;

    bool Schedule(Callback callback, void* context, const FILETIME& due, DWORD periodMs, DWORD* id,
                  IUnknown* holder) override;
    bool Reschedule(DWORD id, const FILETIME& due, DWORD periodMs) override;
    bool Cancel(DWORD id, bool) override;

    bool Has(DWORD id)
    {
        std::lock_guard lock(m_mutex);
        return m_tasks.count(id) != 0;
    }
    std::size_t Count()
    {
        std::lock_guard lock(m_mutex);
        return m_tasks.size();
    }
    // std::map::at throws std::out_of_range for an unknown id, and a one-shot task is unknown once
    // it has run. Check Has first when the task may be gone.
    DWORD PeriodOf(DWORD id)
    {
        std::lock_guard lock(m_mutex);
        return m_tasks.at(id).period;
    }
    // Runs one task once, as a worker would; a one-shot task is gone afterwards.
    bool Run(DWORD id);
    // Runs every task scheduled now, once each, in id order.
    void RunAll();
    // Stays at the last id given out even after that task has run or been cancelled. It is 0
    // before the first one.
    DWORD LastId()
    {
        std::lock_guard lock(m_mutex);
        return m_lastId;
    }
    void Clear();

private:
    // Not recursive: a callback that schedules or cancels would deadlock if it were called with
    // this mutex held.
    std::mutex m_mutex;
    DWORD m_lastId = 0;
    // Ordered by id, which is what gives RunAll its id order.
    std::map<DWORD, Task> m_tasks;
};

// Installs schedulers in the engine's slots for a test's lifetime.
class SchedulerSlots
{
public:
    // Takes plain pointers and no ownership, so declare the schedulers before this object. They
    // are then destroyed after it.
    SchedulerSlots(IOPCTaskScheduler* first, IOPCTaskScheduler* second);
    ~SchedulerSlots();
};

// ---- Test runtime ---------------------------------------------------------------------------

class TestRuntime : public COPCRuntime
{
public:
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<HRESULT> startResult{S_OK};
    // Both hooks start empty, and calling an empty std::function throws, so they must be tested
    // before use. Assign them before other threads can start devices or release tasks, because the
    // assignment is not synchronised.
    std::function<void()> onStartDevices;
    std::function<void(IOPCPeriodicTask*)> onReleaseTask;

    HRESULT StartDevices() override;
    // Counts and succeeds every time. Comparing stops with starts shows whether the engine paired
    // the two calls.
    HRESULT StopDevices() override
    {
        ++stops;
        return S_OK;
    }
    HRESULT CreateItemNode(LPCWSTR, LPCWSTR itemID, IOPCItemNode** item) override;
    HRESULT CreateRuntimeGroup(IOPCRuntimeGroup** group) override;
    HRESULT ReleasePeriodicTask(LPCWSTR name, IOPCPeriodicTask* task) override;

    static zrl::ComPtr<zrl::ComObject<TestRuntime>> Make(const COPCRuntimeSettings& settings = {});
};

} // namespace rt_test
