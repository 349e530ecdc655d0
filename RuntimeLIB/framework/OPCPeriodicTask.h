// A polling channel: (item node, element key) pairs read from the device every period through
// one read operation of the task's own, on the second scheduler.
#pragma once

#include "RuntimeLIB/framework/OPCInstanceCount.h"
#include "RuntimeLIB/framework/OPCRuntimeInterfaces.h"
#include "platform/com/object.h"
#include "platform/service/sync.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Open on the thread of a periodic task's tick while its read hands the results to the item
// nodes. A subscriber that a result reaches can join the poll and is told once the poll has
// delivered all of them, so it can send after the poll instead of in the middle of it. The
// subscribers are told in joining order when the scope ends, with no lock of the task held.
class COPCPollScope
{
public:
    using Callback = void (*)(IUnknown* subscriber);

    COPCPollScope() noexcept;
    ~COPCPollScope();
    COPCPollScope(const COPCPollScope&) = delete;
    COPCPollScope& operator=(const COPCPollScope&) = delete;

    // The calling thread's open poll (a number no other poll has), or 0 outside a poll.
    static std::uint64_t Current() noexcept;
    // Calls `callback(subscriber)` when the calling thread's poll ends and holds a reference
    // to the subscriber until then. False outside a poll or when no room is left.
    static bool Join(IUnknown* subscriber, Callback callback) noexcept;

private:
    struct Entry
    {
        zrl::ComPtr<IUnknown> subscriber;
        Callback callback = nullptr;
    };

    std::uint64_t m_serial;
    COPCPollScope* m_outer;
    std::vector<Entry> m_joined;
};

class COPCPeriodicTask : public zrl::ComObjectRoot, public IOPCPeriodicTask
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCPeriodicTask)
    ZRL_INTERFACE_ENTRY(IOPCPeriodicTask)
    ZRL_END_INTERFACE_MAP()

    COPCPeriodicTask();
    ~COPCPeriodicTask() override;

    HRESULT Start() override;
    HRESULT SetRuntime(IOPCRuntime* runtime) override;
    HRESULT SetRate(DWORD rateMs) override;
    HRESULT SetName(LPCWSTR name) override;
    HRESULT GetRate(DWORD* rateMs) override;
    HRESULT GetPairCount(DWORD* count) override;
    HRESULT AddPair(IOPCItemNode* node, DWORD key) override;
    HRESULT RemovePair(IOPCItemNode* node, DWORD key) override;
    HRESULT RemoveNode(IOPCItemNode* node) override;
    HRESULT MarkChanged() override;
    HRESULT Stop() override;
    HRESULT OnTimer() override;
    bool ScheduleTimer() override;
    void CancelTimer() override;

    static LONG GetInstanceCount() noexcept { return COPCInstanceCount<kCountPeriodicTask>::Live(); }
    static LONG GetTotalInstanceCount() noexcept { return COPCInstanceCount<kCountPeriodicTask>::Total(); }

private:
    struct Pair
    {
        zrl::ComPtr<IOPCItemNode> node;
        DWORD key;
    };
    // Ordered by node, several keys per node; a pair may stand more than once.
    using PairMap = std::multimap<IOPCItemNode*, Pair>;

    static void TimerCallback(void* context);
    static bool ErasePair(PairMap& map, IOPCItemNode* node, DWORD key);
    static std::size_t CountPair(const PairMap& map, IOPCItemNode* node, DWORD key);

    // Object lock: runtime, name, rate, operation, timer id, started flag and the item set.
    mutable CRITICAL_SECTION m_objectCs;
    // Pending lock: the two queues and the stopped mark; taken after the object lock.
    mutable CRITICAL_SECTION m_pendingCs ZRL_ACQUIRED_AFTER(m_objectCs);

    zrl::ComPtr<IOPCRuntime> m_runtime ZRL_GUARDED_BY(m_objectCs);
    std::u16string m_name ZRL_GUARDED_BY(m_objectCs);
    DWORD m_rate ZRL_GUARDED_BY(m_objectCs) = 0;
    DWORD m_timerId ZRL_GUARDED_BY(m_objectCs) = 0;
    bool m_started ZRL_GUARDED_BY(m_objectCs) = false;
    bool m_stopped ZRL_GUARDED_BY(m_pendingCs) = false;
    zrl::ComPtr<IOPCReadOperation> m_operation ZRL_GUARDED_BY(m_objectCs);

    PairMap m_items ZRL_GUARDED_BY(m_objectCs);
    PairMap m_pendingAdd ZRL_GUARDED_BY(m_pendingCs);
    PairMap m_pendingRemove ZRL_GUARDED_BY(m_pendingCs);

    std::atomic<bool> m_changed{false};
    // Ticks never overlap; a second OnTimer while one runs returns at once.
    std::atomic<bool> m_ticking{false};

private:
    COPCInstanceCount<kCountPeriodicTask> m_instanceCount;
};
