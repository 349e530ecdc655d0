// A polling channel: (item node, element key) pairs read from the device every period through
// one read operation of the task's own, on the second scheduler.
#pragma once

#include "RuntimeLIB/framework/OPCInstanceCount.h"
#include "RuntimeLIB/framework/OPCRuntimeInterfaces.h"
#include "platform/com/object.h"
#include "platform/service/sync.h"

#include <atomic>
#include <map>
#include <string>
#include <vector>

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

    zrl::ComPtr<IOPCRuntime> m_runtime;
    std::u16string m_name;
    DWORD m_rate = 0;
    DWORD m_timerId = 0;
    bool m_started = false;
    bool m_stopped = false;
    zrl::ComPtr<IOPCReadOperation> m_operation;

    PairMap m_items;
    PairMap m_pendingAdd;
    PairMap m_pendingRemove;

    std::atomic<bool> m_changed{false};
    // Ticks never overlap; a second OnTimer while one runs returns at once.
    std::atomic<bool> m_ticking{false};

private:
    COPCInstanceCount<kCountPeriodicTask> m_instanceCount;
};
