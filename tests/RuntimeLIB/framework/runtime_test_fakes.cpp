/*
 * Lets the runtime tests choose what devices, item sources and time do, and records what the
 * engine did with them. A fake source turns an index into a client element, which names the node,
 * key and requested type; the node then answers reads from its deviceValue and keeps the last
 * update. ManualScheduler stores tasks and runs them when told to, and SchedulerSlots installs a
 * pair of schedulers for its own lifetime. TestRuntime supplies these nodes and groups through the
 * engine's factory methods and adds hooks and counters.
 */
#include "tests/RuntimeLIB/framework/runtime_test_fakes.h"

namespace rt_test {

void Signal::Set()
{
    // Notifying under the lock keeps a waiter from returning, and destroying a signal on its
    // stack, while notify_all is still at work.
    std::lock_guard lock(m_mutex);
    m_set = true;
    m_cv.notify_all();
}

bool Signal::WaitFor(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // The condition covers a signal set before the wait as well as false wake-ups; the result is
    // false if it is still unset at the time limit.
    return m_cv.wait_for(lock, timeout, [this] { return m_set; });
}

zrl::ComPtr<FakeItemNode> FakeItemNode::Make(const std::u16string& id)
{
    zrl::ComPtr<zrl::ComObject<FakeItemNode>> node;
    zrl::CreateObject(node);
    node->itemID = id;
    return zrl::ComPtr<FakeItemNode>(node.Get());
}

FakeItemNode::~FakeItemNode()
{
    // Variants can own strings or arrays and do not free them by themselves.
    VariantClear(&deviceValue);
    VariantClear(&forcedValue);
    VariantClear(&lastValue);
}

HRESULT FakeItemNode::ConvertForRead(VARIANT* value, VARTYPE requested, LCID)
{
    // VT_EMPTY means that no type was asked for, so the value keeps its own. Otherwise it is
    // converted in place.
    if (requested == VT_EMPTY)
        return S_OK;
    return VariantChangeType(value, value, 0, requested);
}

HRESULT FakeItemNode::ConvertForWrite(VARIANT* value, VARTYPE requested, LCID)
{
    if (requested == VT_EMPTY)
        return S_OK;
    return VariantChangeType(value, value, 0, requested);
}

HRESULT FakeItemNode::AddUsage(LONG delta, LONG* count)
{
    // fetch_add returns the old value, so delta is added again: from 1 with delta -1 it gives 0.
    // Reading usage afresh could pick up another thread's change.
    const LONG now = usage.fetch_add(delta) + delta;
    if (count != nullptr)
        *count = now;
    return S_OK;
}

HRESULT FakeItemNode::ReadProperty(IUnknown*, DWORD, FILETIME* timestamp, WORD* quality, VARIANT* value)
{
    ++reads;
    // A failing read is counted too, but leaves the outputs untouched.
    if (FAILED(readResult))
        return readResult;
    *timestamp = kZeroFileTime;
    *quality = deviceQuality;
    return VariantCopy(value, &deviceValue);
}

HRESULT FakeItemNode::GetIdleSince(FILETIME* since)
{
    // Loaded once, so that both halves come from the same value even if a test changes it
    // meanwhile.
    const ULONGLONG t = idleSince.load();
    *since = FILETIME{static_cast<DWORD>(t & 0xFFFFFFFFu), static_cast<DWORD>(t >> 32)};
    return S_OK;
}

HRESULT FakeItemNode::UpdateValue(DWORD, const FILETIME&, const FILETIME&, WORD quality, const VARIANT* value,
                                  HRESULT result)
{
    ++updates;
    // Value, quality and result change under one lock, so a reader that takes it sees them from
    // the same update.
    std::lock_guard lock(lastLock);
    VariantCopy(&lastValue, value);
    lastQuality = quality;
    lastResult = result;
    return S_OK;
}

zrl::ComPtr<FakeItemSource> FakeItemSource::Make(std::vector<Entry> entries)
{
    zrl::ComPtr<zrl::ComObject<FakeItemSource>> source;
    zrl::CreateObject(source);
    for (const Entry& e : entries) {
        zrl::ComPtr<zrl::ComObject<FakeClientElement>> element;
        zrl::CreateObject(element);
        element->node = e.node;
        element->key = e.key;
        element->requested = e.requested;
        source->elements.emplace_back(element.Get());
    }
    return zrl::ComPtr<FakeItemSource>(source.Get());
}

HRESULT FakeItemSource::ResolveItem(DWORD, const OPCHANDLE*, DWORD, DWORD index, OPCHANDLE* clientHandle,
                                    IOPCClientElement** element)
{
    *clientHandle = 100 + index;
    // The client handle is already set at this point, so a failing item still reports 100 + index,
    // such as 101 for index 1. On success the element carries a reference that the caller must
    // release.
    if (index >= elements.size() || !elements[index]->node)
        return E_INVALIDARG;
    *element = elements[index].Get();
    (*element)->AddRef();
    return S_OK;
}

bool ManualScheduler::Schedule(Callback callback, void* context, const FILETIME& due, DWORD periodMs, DWORD* id,
                               IUnknown* holder)
{
    std::lock_guard lock(m_mutex);
    *id = ++m_lastId;
    // Only stores the task; the due time starts nothing. The holder reference is kept with it
    // until the task is removed.
    m_tasks.emplace(*id, Task{callback, context, due, periodMs, holder});
    return true;
}

bool ManualScheduler::Reschedule(DWORD id, const FILETIME& due, DWORD periodMs)
{
    std::lock_guard lock(m_mutex);
    auto it = m_tasks.find(id);
    if (it == m_tasks.end())
        return false;
    it->second.due = due;
    it->second.period = periodMs;
    return true;
}

bool ManualScheduler::Cancel(DWORD id, bool)
{
    // Declared before the lock so that it is released after it: dropping the last reference can
    // run code that calls the scheduler again. The wait flag is ignored.
    zrl::ComPtr<IUnknown> holder;
    std::lock_guard lock(m_mutex);
    auto it = m_tasks.find(id);
    if (it == m_tasks.end())
        return false;
    holder = std::move(it->second.holder);
    m_tasks.erase(it);
    return true;
}

bool ManualScheduler::Run(DWORD id)
{
    Task task;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_tasks.find(id);
        if (it == m_tasks.end())
            return false;
        // Copied so that the callback runs without the lock and may schedule or cancel tasks. The
        // copy also keeps the holder if the callback cancels its own task.
        task = it->second;
    }
    task.callback(task.context);
    zrl::ComPtr<IUnknown> holder;
    std::lock_guard lock(m_mutex);
    // Looked up again because the callback may have cancelled or rescheduled the task. A period of
    // 0 means one run, so such a task goes now.
    auto it = m_tasks.find(id);
    if (it != m_tasks.end() && it->second.period == 0) {
        holder = std::move(it->second.holder);
        m_tasks.erase(it);
    }
    return true;
}

void ManualScheduler::RunAll()
{
    // The ids are collected first, so tasks added by the callbacks wait for the next call, and
    // ones cancelled meanwhile are skipped by Run.
    std::vector<DWORD> ids;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& entry : m_tasks)
            ids.push_back(entry.first);
    }
    for (DWORD id : ids)
        Run(id);
}

void ManualScheduler::Clear()
{
    // Takes the tasks out under the lock and, being declared first, destroys them after it is
    // freed.
    std::map<DWORD, Task> tasks;
    std::lock_guard lock(m_mutex);
    tasks.swap(m_tasks);
}

SchedulerSlots::SchedulerSlots(IOPCTaskScheduler* first, IOPCTaskScheduler* second)
{
    SetRuntimeScheduler(kRuntimeSchedulerFirst, first);
    SetRuntimeScheduler(kRuntimeSchedulerSecond, second);
}

SchedulerSlots::~SchedulerSlots()
{
    // Leaves no slot pointing to a scheduler that is about to be destroyed.
    SetRuntimeScheduler(kRuntimeSchedulerFirst, nullptr);
    SetRuntimeScheduler(kRuntimeSchedulerSecond, nullptr);
}

HRESULT TestRuntime::StartDevices()
{
    // Runs before the result is looked at, so the hook also sees starts that will fail; those are
    // not counted.
    if (onStartDevices)
        onStartDevices();
    if (FAILED(startResult.load()))
        return startResult.load();
    ++starts;
    return S_OK;
}

HRESULT TestRuntime::CreateItemNode(LPCWSTR, LPCWSTR itemID, IOPCItemNode** item)
{
    zrl::ComPtr<FakeItemNode> node = FakeItemNode::Make(itemID != nullptr ? itemID : u"");
    *item = node.Detach();
    return S_OK;
}

HRESULT TestRuntime::CreateRuntimeGroup(IOPCRuntimeGroup** group)
{
    return zrl::CreateComInstance<FakeRuntimeGroup>(nullptr, IOPCRuntimeGroup::kIID, reinterpret_cast<void**>(group));
}

HRESULT TestRuntime::ReleasePeriodicTask(LPCWSTR name, IOPCPeriodicTask* task)
{
    // The hook sees the task before the engine handles its release.
    if (onReleaseTask)
        onReleaseTask(task);
    return COPCRuntime::ReleasePeriodicTask(name, task);
}

zrl::ComPtr<zrl::ComObject<TestRuntime>> TestRuntime::Make(const COPCRuntimeSettings& settings)
{
    zrl::ComPtr<zrl::ComObject<TestRuntime>> runtime;
    zrl::CreateObject(runtime);
    // Applies the settings but does not call Start, so a test that wants the scan and poll tasks
    // scheduled must do that itself.
    runtime->SetSettings(settings);
    return runtime;
}

} // namespace rt_test
