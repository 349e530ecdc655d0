/*
 * Supplies the server's diagnostics: an optional console echo, a trace context that can attach an
 * HRESULT to a message, shared item counters, and the COPCServerComponent methods that publish
 * figures to COM clients. Macros generate the many count getters, each of which rejects a null
 * output and then asks a helper or evaluates one expression. Item counters are process-wide
 * atomics raised through OPCAddItemStatistic, while runtime and scheduler figures are fetched from
 * their owners at the time of the call. GetServerStatus gathers its whole answer before it fills
 * an output.
 */
#include "RuntimeLIB/framework/OPCTrace.h"

#include "RuntimeLIB/framework/OPCComponent.h"
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRuntimeInterfaces.h"
#include "RuntimeLIB/framework/OPCScheduler.h"
#include "platform/com/alloc.h"
#include "platform/com/bstr.h"
#include "platform/com/taskmem.h"
#include "platform/registry/text.h"

#include <errno.h>

#include <cstdio>
#include <new>

// ---- Trace context ----------------------------------------------------------------------------

std::string FormatHResult(HRESULT hr)
{
    char text[16];
    // The cast matches %x, which expects an unsigned value. The text has ten characters, such as
    // 0x80004005 for E_FAIL, so it fits with its terminator.
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(hr));
    return text;
}

namespace {
// Atomic, so the switch can be flipped while other threads are echoing; it starts off.
std::atomic<bool> g_consoleEcho{false};
} // namespace

void SetConsoleEcho(bool on) noexcept
{
    g_consoleEcho.store(on);
}

void EchoToConsole(std::u16string_view text) noexcept
{
    if (!g_consoleEcho.load())
        return;
    std::string narrow;
    // An exception leaving this noexcept function would end the process, so when memory runs out
    // the line is dropped instead.
    try {
        zrl::registry::Utf16ToUtf8(text, narrow);
    } catch (const std::bad_alloc&) {
        return;
    }
    // The text is passed as an argument and not as the format, so a percent sign in it prints as
    // it is. The program name comes from a glibc global that leaves out the directory.
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, narrow.c_str());
    std::fflush(stderr);
}

std::u16string MakeServerKeyPath(const std::u16string& makerName, const std::u16string& serverName)
{
    // The names "Maker" and "Server" give SOFTWARE\Maker\Server. The path names no root key, so
    // the caller has to supply one when opening it.
    return u"SOFTWARE\\" + makerName + u"\\" + serverName;
}

std::unique_ptr<COPCTraceContext> COPCTraceContext::Create(const std::string& registrationPath) noexcept
{
    // Declares the one extra element a message can carry; Write fills it by the same name, so the
    // two spellings must stay equal.
    static const char* const kElements[] = {"HRESULT"};
    // Both allocations use nothrow, so a lack of memory comes back as a null result and not as an
    // exception out of a noexcept function.
    ORelTrace* source = new (std::nothrow) ORelTrace(registrationPath.c_str(), 1, kElements, nullptr);
    if (source == nullptr)
        return nullptr;
    COPCTraceContext* context = new (std::nothrow) COPCTraceContext(source);
    if (context == nullptr) {
        // No context exists to own the source yet, so it has to be deleted by hand on this path.
        delete source;
        return nullptr;
    }
    return std::unique_ptr<COPCTraceContext>(context);
}

COPCTraceContext::~COPCTraceContext() = default;

void COPCTraceContext::Write(LPCWSTR text, WORD level, const HRESULT* result, const char* file, int line) noexcept
{
    OTraceMsg message;
    // When BeginTrace declines the message, nothing has been formatted yet, so a suppressed trace
    // skips that work.
    if (!message.BeginTrace(m_source.get(), level, file, line))
        return;
    // A null result leaves the element out, which differs from passing S_OK: that is traced as
    // 0x00000000.
    if (result != nullptr) {
        char value[16];
        std::snprintf(value, sizeof value, "0x%08x", static_cast<unsigned>(*result));
        message.SetElement("HRESULT", value);
    }
    message.TraceMsg(text);
}

// ---- Counters ---------------------------------------------------------------------------------

namespace {

// Static storage starts the counters at zero. They are shared by the whole process and not kept
// per server component.
std::atomic<LONG> g_itemStatistics[kItemStatisticCount];

} // namespace

void OPCAddItemStatistic(unsigned statistic, LONG amount) noexcept
{
    // An index outside the array is ignored. Relaxed order is enough because each counter stands
    // alone and no other data is published through it; a negative amount lowers the counter.
    if (statistic < kItemStatisticCount)
        g_itemStatistics[statistic].fetch_add(amount, std::memory_order_relaxed);
}

LONG OPCGetItemStatistic(unsigned statistic) noexcept
{
    // An unknown index reads as 0, which a caller cannot tell from a counter that has not moved.
    return statistic < kItemStatisticCount ? g_itemStatistics[statistic].load(std::memory_order_relaxed) : 0;
}

void OPCResetItemStatistics() noexcept
{
    // The hook counts are left out and keep their values. The three stores are separate, so a
    // concurrent reader may see one counter cleared and the next one not yet.
    for (unsigned statistic : {kItemReads, kItemWrites, kItemUpdates})
        g_itemStatistics[statistic].store(0, std::memory_order_relaxed);
}

// ---- Diagnostics of the server component ------------------------------------------------------

HRESULT COPCServerComponent::GetTypeInfoCount(UINT* pctinfo)
{
    // A count of zero tells automation clients not to ask for type information, in line with
    // GetTypeInfo answering E_NOTIMPL.
    if (pctinfo == nullptr)
        return E_POINTER;
    *pctinfo = 0; // the program carries no type library
    return S_OK;
}

HRESULT COPCServerComponent::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo)
{
    // The output is cleared even though the call fails, so a caller that releases it regardless
    // does not follow a stray pointer.
    if (ppTInfo != nullptr)
        *ppTInfo = nullptr;
    return E_NOTIMPL;
}

// With name lookup and Invoke both refused, late-bound callers cannot reach the getters below;
// they have to be called through the interface's own methods.
HRESULT COPCServerComponent::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*)
{
    return E_NOTIMPL;
}

HRESULT COPCServerComponent::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*)
{
    return E_NOTIMPL;
}

// The getter arrives as a pointer to an IOPCRuntime member, so one body serves the whole family of
// item counts. Without a runtime the answer is 0 with S_OK, not an error.
HRESULT COPCServerComponent::RuntimeCount(HRESULT (IOPCRuntime::*getter)(DWORD*), LONG* value)
{
    if (value == nullptr)
        return E_POINTER;
    DWORD count = 0;
    if (m_runtime)
        ((*m_runtime).*getter)(&count);
    *value = static_cast<LONG>(count);
    return S_OK;
}

// The generated getters come in pairs: the Live one passes false for total and the Total one
// passes true. When the lookup fails, *value stays as the caller had it.
HRESULT COPCServerComponent::InstanceCount(unsigned countedClass, bool total, LONG* value)
{
    if (value == nullptr)
        return E_POINTER;
    LONG live = 0;
    LONG all = 0;
    const HRESULT hr = OPCGetInstanceCounts(countedClass, &live, &all);
    if (FAILED(hr))
        return hr;
    *value = total ? all : live;
    return S_OK;
}

// which picks the figure: 0 for waiting, 1 for active, anything else for completed.
// get_ActiveTasks2, for instance, passes kSchedulerSecond and 1. An empty slot gives 0 with S_OK,
// so a client cannot tell a scheduler that is absent from one that is idle.
HRESULT COPCServerComponent::SchedulerCount(unsigned slot, int which, LONG* value)
{
    if (value == nullptr)
        return E_POINTER;
    *value = 0;
    // The slots are filled and cleared under the lifecycle lock; reading under it keeps the
    // scheduler alive while it is read.
    zrl::CriticalSectionLock lifecycle(m_lifecycleLock);
    if (const COPCScheduler* scheduler = GetServerScheduler(slot)) {
        *value = which == 0   ? scheduler->GetWaitingCount()
                 : which == 1 ? scheduler->GetActiveCount()
                              : scheduler->GetCompletedCount();
    }
    return S_OK;
}

// Adapts the unsigned figure to the signed LONG of the interface; a value above 0x7FFFFFFF would
// therefore read as negative.
HRESULT COPCServerComponent::get_Bandwidth(LONG* value)
{
    if (value == nullptr)
        return E_POINTER;
    DWORD bandwidth = 0;
    GetBandwidth(&bandwidth);
    *value = static_cast<LONG>(bandwidth);
    return S_OK;
}

// Each use defines a complete method: ZRL_RUNTIME_COUNT(get_ItemCount, GetItemCount) becomes
// COPCServerComponent::get_ItemCount, which hands &IOPCRuntime::GetItemCount to RuntimeCount. A
// new count also needs its declaration in the class. The other getter macros below work alike and,
// like this one, are undefined after their last use.
#define ZRL_RUNTIME_COUNT(Name, Getter)                                                                                \
    HRESULT COPCServerComponent::Name(LONG* value)                                                                     \
    {                                                                                                                  \
        return RuntimeCount(&IOPCRuntime::Getter, value);                                                              \
    }
ZRL_RUNTIME_COUNT(get_DormantItemCount, GetDormantItemCount)
ZRL_RUNTIME_COUNT(get_ActiveItemCount, GetActiveItemCount)
ZRL_RUNTIME_COUNT(get_ExpiredItemCount, GetExpiredItemCount)
ZRL_RUNTIME_COUNT(get_GoodItemCount, GetGoodItemCount)
ZRL_RUNTIME_COUNT(get_BadItemCount, GetBadItemCount)
ZRL_RUNTIME_COUNT(get_ExpiredPrimaryItemCount, GetExpiredPrimaryItemCount)
ZRL_RUNTIME_COUNT(get_ItemCount, GetItemCount)
ZRL_RUNTIME_COUNT(get_SecondaryOnlyItemCount, GetSecondaryOnlyItemCount)
ZRL_RUNTIME_COUNT(get_PrimaryOnlyItemCount, GetPrimaryOnlyItemCount)
ZRL_RUNTIME_COUNT(get_SecondaryItemCount, GetSecondaryItemCount)
ZRL_RUNTIME_COUNT(get_PrimaryItemCount, GetPrimaryItemCount)
#undef ZRL_RUNTIME_COUNT

#define ZRL_INSTANCE_COUNT(Name, Class, total)                                                                         \
    HRESULT COPCServerComponent::Name(LONG* value)                                                                     \
    {                                                                                                                  \
        return InstanceCount(Class, total, value);                                                                     \
    }
ZRL_INSTANCE_COUNT(get_InternalServerLive, kCountInternalServer, false)
ZRL_INSTANCE_COUNT(get_InternalServerTotal, kCountInternalServer, true)
ZRL_INSTANCE_COUNT(get_GroupLive, kCountGroup, false)
ZRL_INSTANCE_COUNT(get_GroupTotal, kCountGroup, true)
ZRL_INSTANCE_COUNT(get_RuntimeGroupLive, kCountRuntimeGroup, false)
ZRL_INSTANCE_COUNT(get_RuntimeGroupTotal, kCountRuntimeGroup, true)
ZRL_INSTANCE_COUNT(get_GroupItemLive, kCountGroupItem, false)
ZRL_INSTANCE_COUNT(get_GroupItemTotal, kCountGroupItem, true)
ZRL_INSTANCE_COUNT(get_NodeLive, kCountNode, false)
ZRL_INSTANCE_COUNT(get_NodeTotal, kCountNode, true)
ZRL_INSTANCE_COUNT(get_BranchLive, kCountBranch, false)
ZRL_INSTANCE_COUNT(get_BranchTotal, kCountBranch, true)
ZRL_INSTANCE_COUNT(get_DataTagLive, kCountDataTag, false)
ZRL_INSTANCE_COUNT(get_DataTagTotal, kCountDataTag, true)
ZRL_INSTANCE_COUNT(get_PropertyDefLive, kCountPropertyDef, false)
ZRL_INSTANCE_COUNT(get_PropertyDefTotal, kCountPropertyDef, true)
ZRL_INSTANCE_COUNT(get_RuntimeLive, kCountRuntime, false)
ZRL_INSTANCE_COUNT(get_RuntimeTotal, kCountRuntime, true)
ZRL_INSTANCE_COUNT(get_ItemNodeLive, kCountItemNode, false)
ZRL_INSTANCE_COUNT(get_ItemNodeTotal, kCountItemNode, true)
ZRL_INSTANCE_COUNT(get_ReadOperationLive, kCountReadOperation, false)
ZRL_INSTANCE_COUNT(get_ReadOperationTotal, kCountReadOperation, true)
ZRL_INSTANCE_COUNT(get_WriteOperationLive, kCountWriteOperation, false)
ZRL_INSTANCE_COUNT(get_WriteOperationTotal, kCountWriteOperation, true)
ZRL_INSTANCE_COUNT(get_PeriodicTaskLive, kCountPeriodicTask, false)
ZRL_INSTANCE_COUNT(get_PeriodicTaskTotal, kCountPeriodicTask, true)
ZRL_INSTANCE_COUNT(get_AsyncRequestLive, kCountAsyncRequest, false)
ZRL_INSTANCE_COUNT(get_AsyncRequestTotal, kCountAsyncRequest, true)
ZRL_INSTANCE_COUNT(get_LeafHandleLive, kCountLeafHandle, false)
ZRL_INSTANCE_COUNT(get_LeafHandleTotal, kCountLeafHandle, true)
ZRL_INSTANCE_COUNT(get_BranchHandleLive, kCountBranchHandle, false)
ZRL_INSTANCE_COUNT(get_BranchHandleTotal, kCountBranchHandle, true)
ZRL_INSTANCE_COUNT(get_NodeRef2Live, kCountNodeRef2, false)
ZRL_INSTANCE_COUNT(get_NodeRef2Total, kCountNodeRef2, true)
ZRL_INSTANCE_COUNT(get_NodeRefLive, kCountNodeRef, false)
ZRL_INSTANCE_COUNT(get_NodeRefTotal, kCountNodeRef, true)
#undef ZRL_INSTANCE_COUNT

#define ZRL_VALUE(Name, expr)                                                                                          \
    HRESULT COPCServerComponent::Name(LONG* value)                                                                     \
    {                                                                                                                  \
        if (value == nullptr)                                                                                          \
            return E_POINTER;                                                                                          \
        *value = static_cast<LONG>(expr);                                                                              \
        return S_OK;                                                                                                   \
    }
ZRL_VALUE(get_Reserved1, 0)
ZRL_VALUE(get_Reserved2, 0)
ZRL_VALUE(get_LockGuardsHeld, zrl::GetLockCounters(zrl::kLockCountersFirst).current.load())
ZRL_VALUE(get_LockGuardsTaken, zrl::GetLockCounters(zrl::kLockCountersFirst).total.load())
ZRL_VALUE(get_LockGuards2Held, zrl::GetLockCounters(zrl::kLockCountersSecond).current.load())
ZRL_VALUE(get_LockGuards2Taken, zrl::GetLockCounters(zrl::kLockCountersSecond).total.load())
ZRL_VALUE(get_ScheduledTaskLive, COPCScheduledTask::GetInstanceCount())
ZRL_VALUE(get_ScheduledTaskTotal, COPCScheduledTask::GetTotalInstanceCount())
ZRL_VALUE(get_ItemNodeHookCount1, OPCGetItemStatistic(kItemHookCount1))
ZRL_VALUE(get_ItemNodeHookCount2, OPCGetItemStatistic(kItemHookCount2))
ZRL_VALUE(get_SubscriptionUpdateMethod, Settings().subscriptionUpdateMethod)
ZRL_VALUE(get_ComponentNumThreads, Settings().componentNumThreads)
ZRL_VALUE(get_DAComponentNumThreads, Settings().daComponentNumThreads)
ZRL_VALUE(get_ItemReads, OPCGetItemStatistic(kItemReads))
ZRL_VALUE(get_ItemWrites, OPCGetItemStatistic(kItemWrites))
ZRL_VALUE(get_ValueUpdates, OPCGetItemStatistic(kItemUpdates))
#undef ZRL_VALUE

#define ZRL_SCHEDULER_COUNT(Name, slot, which)                                                                         \
    HRESULT COPCServerComponent::Name(LONG* value)                                                                     \
    {                                                                                                                  \
        return SchedulerCount(slot, which, value);                                                                     \
    }
ZRL_SCHEDULER_COUNT(get_WaitingTasks1, kSchedulerFirst, 0)
ZRL_SCHEDULER_COUNT(get_WaitingTasks2, kSchedulerSecond, 0)
ZRL_SCHEDULER_COUNT(get_WaitingTasks3, kSchedulerThird, 0)
ZRL_SCHEDULER_COUNT(get_ActiveTasks1, kSchedulerFirst, 1)
ZRL_SCHEDULER_COUNT(get_ActiveTasks2, kSchedulerSecond, 1)
ZRL_SCHEDULER_COUNT(get_ActiveTasks3, kSchedulerThird, 1)
ZRL_SCHEDULER_COUNT(get_CompletedRuns1, kSchedulerFirst, 2)
ZRL_SCHEDULER_COUNT(get_CompletedRuns2, kSchedulerSecond, 2)
ZRL_SCHEDULER_COUNT(get_CompletedRuns3, kSchedulerThird, 2)
#undef ZRL_SCHEDULER_COUNT

HRESULT COPCServerComponent::ResetStatistics()
{
    // Only reads, writes and value updates go back to zero; instance, runtime and scheduler
    // figures are not touched.
    OPCResetItemStatistics();
    return S_OK;
}

HRESULT COPCServerComponent::Reserved3(LONG)
{
    // The argument is ignored and nothing changes, so calling this has no effect.
    return S_OK;
}

HRESULT COPCServerComponent::ShutdownClients(BSTR reason)
{
    // The cast selects the LPCWSTR overload. A BSTR passed as it is would match this method again
    // and recurse without end.
    return ShutdownClients(static_cast<LPCWSTR>(reason));
}

HRESULT COPCServerComponent::GetServerStatus(OPCSERVERSTATE* state, DATE* currentTime, DATE* startTime, LONG* bandwidth,
                                             LONG* major, LONG* minor, LONG* build, BSTR* vendorInfo)
{
    // All eight outputs are required, and a null one fails with E_INVALIDARG where the
    // single-value getters answer E_POINTER.
    if (state == nullptr || currentTime == nullptr || startTime == nullptr || bandwidth == nullptr ||
        major == nullptr || minor == nullptr || build == nullptr || vendorInfo == nullptr)
        return E_INVALIDARG;
    // Results are collected in locals and copied out after the last step that can fail, so a
    // failed call leaves all of the caller's variables unchanged.
    FILETIME now{};
    FILETIME started{};
    HRESULT hr = GetCurrentTime(&now);
    if (SUCCEEDED(hr))
        hr = GetStartTime(&started);
    if (FAILED(hr))
        return hr;
    WORD versionMajor = 0;
    WORD versionMinor = 0;
    WORD versionBuild = 0;
    hr = GetVersion(&versionMajor, &versionMinor, &versionBuild);
    if (FAILED(hr))
        return hr;
    // The caller does not receive this buffer. Its text is copied into a BSTR further down, the
    // string type COM clients release with SysFreeString.
    zrl::TaskMemPtr<OLECHAR> vendor;
    hr = GetVendorInfo(vendor.put());
    if (FAILED(hr))
        return hr;

    OPCSERVERSTATE serverState = OPC_STATUS_FAILED;
    DWORD serverBandwidth = 0;
    zrl::ComPtr<IOPCDAComponent> statistics;
    hr = GetDAStatistics(statistics);
    // From here each step runs only if the ones before it succeeded, so hr carries the first
    // failure down to the single check before the outputs are filled.
    if (SUCCEEDED(hr))
        hr = statistics->GetServerState(&serverState);
    if (SUCCEEDED(hr))
        hr = statistics->GetBandwidth(&serverBandwidth);
    DATE nowDate = 0;
    DATE startDate = 0;
    // A DATE counts days, with the time of day as the fraction, so .5 is noon. If either time
    // cannot be converted, the whole call fails and no partial status is given.
    if (SUCCEEDED(hr) && (!FileTimeToLocalDate(now, &nowDate) || !FileTimeToLocalDate(started, &startDate)))
        hr = E_INVALIDARG;
    // The string is allocated last on purpose of order: no later step can fail, so no path has to
    // free it again, and ownership passes to the caller with the other outputs.
    BSTR vendorText = nullptr;
    if (SUCCEEDED(hr)) {
        vendorText = SysAllocString(vendor.get());
        if (vendorText == nullptr)
            hr = CountOutOfMemory(E_OUTOFMEMORY);
    }
    if (FAILED(hr))
        return hr;
    *state = serverState;
    *currentTime = nowDate;
    *startTime = startDate;
    *bandwidth = static_cast<LONG>(serverBandwidth);
    *major = versionMajor;
    *minor = versionMinor;
    *build = versionBuild;
    *vendorInfo = vendorText;
    return S_OK;
}

HRESULT COPCServerComponent::get_MakerName(BSTR* name)
{
    if (name == nullptr)
        return E_POINTER;
    // An exception must not cross the COM boundary. Catching it leaves *name null, just as a
    // failed BSTR allocation does, so the one check below covers both; on success the caller owns
    // the string.
    try {
        *name = zrl::AllocBstr(GetMakerName());
    } catch (const std::bad_alloc&) {
        *name = nullptr;
    }
    return *name != nullptr ? S_OK : CountOutOfMemory(E_OUTOFMEMORY);
}

HRESULT COPCServerComponent::get_ServerName(BSTR* name)
{
    if (name == nullptr)
        return E_POINTER;
    // Building the name can throw as well as the copy, so both sit inside the try block, and
    // either failure ends as a null output with a counted E_OUTOFMEMORY.
    try {
        *name = zrl::AllocBstr(GetServerName());
    } catch (const std::bad_alloc&) {
        *name = nullptr;
    }
    return *name != nullptr ? S_OK : CountOutOfMemory(E_OUTOFMEMORY);
}
