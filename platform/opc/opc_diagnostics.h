// The server's diagnostics and its components' statistics: dual interfaces (derived from
// IDispatch) for monitoring tools, which may call them from another process.
#pragma once

#include "platform/com/interfaces.h"
#include "platform/com/types.h"
#include "platform/opc/opc_da.h"

// Dual interface of the server component for monitoring tools. Each getter writes one 32-bit
// value and answers S_OK unless said otherwise.
struct IOPCServerDiagnostics : IDispatch
{
    // The IID is the interface's identity: a monitoring tool asks for exactly these bytes and then
    // calls by position in the vtable. Methods below must therefore not be inserted, dropped,
    // reordered or retyped. A changed method set needs a new IID, because a client built against
    // the old order would land in the wrong method.
    ZRL_IID(0xDDD191E1, 0x5C17, 0x11D5, 0xB0, 0xF0, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    // The number travels through the pointer and the return value carries just the status, so a
    // caller tests the HRESULT before it uses the number.
    virtual HRESULT get_Bandwidth(LONG* value) = 0;
    // Runtime item statistics.
    virtual HRESULT get_DormantItemCount(LONG* value) = 0;
    virtual HRESULT get_ActiveItemCount(LONG* value) = 0;
    virtual HRESULT get_ExpiredItemCount(LONG* value) = 0;
    virtual HRESULT get_GoodItemCount(LONG* value) = 0;
    virtual HRESULT get_BadItemCount(LONG* value) = 0;
    virtual HRESULT get_ExpiredPrimaryItemCount(LONG* value) = 0;
    virtual HRESULT get_ItemCount(LONG* value) = 0;
    virtual HRESULT get_SecondaryOnlyItemCount(LONG* value) = 0;
    virtual HRESULT get_PrimaryOnlyItemCount(LONG* value) = 0;
    virtual HRESULT get_SecondaryItemCount(LONG* value) = 0;
    virtual HRESULT get_PrimaryItemCount(LONG* value) = 0;
    // Instance counts: live, then total.
    virtual HRESULT get_InternalServerLive(LONG* value) = 0;
    // Live and total are read by two separate calls, so the pair is not one snapshot: instances
    // may come or go in between.
    virtual HRESULT get_InternalServerTotal(LONG* value) = 0;
    virtual HRESULT get_GroupLive(LONG* value) = 0;
    virtual HRESULT get_GroupTotal(LONG* value) = 0;
    virtual HRESULT get_RuntimeGroupLive(LONG* value) = 0;
    virtual HRESULT get_RuntimeGroupTotal(LONG* value) = 0;
    virtual HRESULT get_GroupItemLive(LONG* value) = 0;
    virtual HRESULT get_GroupItemTotal(LONG* value) = 0;
    virtual HRESULT get_NodeLive(LONG* value) = 0;
    virtual HRESULT get_NodeTotal(LONG* value) = 0;
    virtual HRESULT get_BranchLive(LONG* value) = 0;
    virtual HRESULT get_BranchTotal(LONG* value) = 0;
    virtual HRESULT get_DataTagLive(LONG* value) = 0;
    virtual HRESULT get_DataTagTotal(LONG* value) = 0;
    // The two reserved getters hold their vtable positions. Without them get_PropertyDefLive and
    // every later method would move up two places.
    virtual HRESULT get_Reserved1(LONG* value) = 0; // always 0
    virtual HRESULT get_Reserved2(LONG* value) = 0; // always 0
    virtual HRESULT get_PropertyDefLive(LONG* value) = 0;
    virtual HRESULT get_PropertyDefTotal(LONG* value) = 0;
    virtual HRESULT get_RuntimeLive(LONG* value) = 0;
    virtual HRESULT get_RuntimeTotal(LONG* value) = 0;
    virtual HRESULT get_ItemNodeLive(LONG* value) = 0;
    virtual HRESULT get_ItemNodeTotal(LONG* value) = 0;
    virtual HRESULT get_ReadOperationLive(LONG* value) = 0;
    virtual HRESULT get_ReadOperationTotal(LONG* value) = 0;
    virtual HRESULT get_WriteOperationLive(LONG* value) = 0;
    virtual HRESULT get_WriteOperationTotal(LONG* value) = 0;
    virtual HRESULT get_PeriodicTaskLive(LONG* value) = 0;
    virtual HRESULT get_PeriodicTaskTotal(LONG* value) = 0;
    virtual HRESULT get_AsyncRequestLive(LONG* value) = 0;
    virtual HRESULT get_AsyncRequestTotal(LONG* value) = 0;
    // Lock guards: held now, taken in all; first kind, then second kind.
    virtual HRESULT get_LockGuardsHeld(LONG* value) = 0;
    virtual HRESULT get_LockGuardsTaken(LONG* value) = 0;
    virtual HRESULT get_LockGuards2Held(LONG* value) = 0;
    virtual HRESULT get_LockGuards2Taken(LONG* value) = 0;
    virtual HRESULT get_LeafHandleLive(LONG* value) = 0;
    virtual HRESULT get_LeafHandleTotal(LONG* value) = 0;
    virtual HRESULT get_BranchHandleLive(LONG* value) = 0;
    virtual HRESULT get_BranchHandleTotal(LONG* value) = 0;
    virtual HRESULT get_NodeRef2Live(LONG* value) = 0;
    virtual HRESULT get_NodeRef2Total(LONG* value) = 0;
    virtual HRESULT get_NodeRefLive(LONG* value) = 0;
    virtual HRESULT get_NodeRefTotal(LONG* value) = 0;
    virtual HRESULT get_ScheduledTaskLive(LONG* value) = 0;
    virtual HRESULT get_ScheduledTaskTotal(LONG* value) = 0;
    virtual HRESULT get_ItemNodeHookCount1(LONG* value) = 0;
    virtual HRESULT get_ItemNodeHookCount2(LONG* value) = 0;
    virtual HRESULT get_SubscriptionUpdateMethod(LONG* value) = 0;
    virtual HRESULT get_ComponentNumThreads(LONG* value) = 0;
    virtual HRESULT get_DAComponentNumThreads(LONG* value) = 0;
    // Per scheduler (first, second, third); 0 while the component does not run.
    virtual HRESULT get_WaitingTasks1(LONG* value) = 0;
    // The order is measure first, scheduler second. To see the second scheduler as a whole, a tool
    // combines get_WaitingTasks2, get_ActiveTasks2 and get_CompletedRuns2. A 0 by itself does not
    // tell an idle scheduler from a component that is not running.
    virtual HRESULT get_WaitingTasks2(LONG* value) = 0;
    virtual HRESULT get_WaitingTasks3(LONG* value) = 0;
    virtual HRESULT get_ActiveTasks1(LONG* value) = 0;
    virtual HRESULT get_ActiveTasks2(LONG* value) = 0;
    virtual HRESULT get_ActiveTasks3(LONG* value) = 0;
    virtual HRESULT get_CompletedRuns1(LONG* value) = 0;
    virtual HRESULT get_CompletedRuns2(LONG* value) = 0;
    virtual HRESULT get_CompletedRuns3(LONG* value) = 0;
    // LONG is signed and ends at 2147483647, so a tool that subtracts two readings to get a rate
    // has to allow for a counter reaching that limit.
    virtual HRESULT get_ItemReads(LONG* value) = 0;
    virtual HRESULT get_ItemWrites(LONG* value) = 0;
    virtual HRESULT get_ValueUpdates(LONG* value) = 0;
    // Takes no selector, so a caller cannot limit the reset to one counter.
    virtual HRESULT ResetStatistics() = 0;
    virtual HRESULT Reserved3(LONG ignored) = 0;
    // By COM rules the caller keeps ownership of an in BSTR and frees it after the call; an
    // implementation that needs the text for longer has to copy it.
    virtual HRESULT ShutdownClients(BSTR reason) = 0;
    // Returns eight values in one call. The DATE values count days in the whole part and the time
    // of day in the fraction, so .75 means 18:00. By COM rules the caller owns vendorInfo and
    // releases it with SysFreeString.
    virtual HRESULT GetServerStatus(OPCSERVERSTATE* state, DATE* currentTime, DATE* startTime, LONG* bandwidth,
                                    LONG* major, LONG* minor, LONG* build, BSTR* vendorInfo) = 0;
    virtual HRESULT get_MakerName(BSTR* name) = 0;
    virtual HRESULT get_ServerName(BSTR* name) = 0;

protected:
    // Protected and not virtual: a holder of the interface pointer cannot delete through it and
    // has to end its use with Release. A virtual destructor would also add vtable entries that COM
    // clients do not expect.
    ~IOPCServerDiagnostics() = default;
};

// Reading side of the DA component's call counters (dual).
struct IOPCDAStatistics : IDispatch
{
    ZRL_IID(0x25691C91, 0xA923, 0x11D5, 0xB0, 0xF6, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    // A tool that turns counts into rates should read GetResetTime again along with the counters,
    // since another tool may have reset them in the meantime.
    virtual HRESULT ResetCounters() = 0;
    // E_INVALIDARG for an index outside the table.
    virtual HRESULT GetCounter(DWORD index, DWORD* value) = 0;
    // Local time of the last reset.
    virtual HRESULT GetResetTime(DATE* resetTime) = 0;

protected:
    ~IOPCDAStatistics() = default;
};

// Reading side of the AE component's call counters (dual).
struct IOPCAEComponentStatistics : IDispatch
{
    // The method order matches IOPCDAStatistics, but the IID and the C++ type are separate, so a
    // pointer to one cannot stand in for the other.
    ZRL_IID(0x3BB90F71, 0xA923, 0x11D5, 0xB0, 0xF6, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    virtual HRESULT ResetCounters() = 0;
    // DWORD is unsigned, unlike the LONG of the server getters, so counts above 2147483647 still
    // read as positive numbers.
    virtual HRESULT GetCounter(DWORD index, DWORD* value) = 0;
    virtual HRESULT GetResetTime(DATE* resetTime) = 0;

protected:
    ~IOPCAEComponentStatistics() = default;
};
