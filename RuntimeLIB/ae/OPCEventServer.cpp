/*
 * Implements the event server object a client talks to, by joining an AE component and passing the
 * work to it or to the categories and conditions found through it. FinalConstruct joins through
 * the component host and notes each step reached in a flag; FinalRelease undoes those steps. An
 * IOPCEventServer method goes through EntryWrapper to its twin with a leading underscore, which
 * counts the call and, where it is implemented, takes m_cs and checks the arguments. Locks nest in
 * the order host, m_cs, m_timeCs.
 */
#include "RuntimeLIB/ae/OPCEventServer.h"

#include "RuntimeLIB/ae/OPCAreaBrowser.h"
#include "RuntimeLIB/ae/OPCEventSubscription.h"
#include "RuntimeLIB/ae/OPCSourceCondition.h"
#include "RuntimeLIB/framework/OPCComponent.h"
#include "RuntimeLIB/framework/OPCComponentHost.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "RuntimeLIB/framework/OPCRuntimeInterfaces.h"
#include "RuntimeLIB/framework/OPCTrace.h"
#include "platform/com/alloc.h"
#include "platform/com/taskmem.h"
#include "platform/opc/opc_taskmem.h"

#include <new>
#include <string>

namespace {

// Counter indexes of the IOPCEventServer calls in the AE component's statistics.
enum : DWORD
{
    // Each number is the position CountCall hands to the component, so an entry must keep its
    // value for the counts to stay with their method. Methods that only answer E_NOTIMPL have a
    // position too.
    kStatGetStatus = 0,
    kStatCreateEventSubscription = 1,
    kStatQueryAvailableFilters = 2,
    kStatQueryEventCategories = 3,
    kStatQueryConditionNames = 4,
    kStatQuerySubConditionNames = 5,
    kStatQuerySourceConditions = 6,
    kStatQueryEventAttributes = 7,
    kStatTranslateToItemIDs = 8,
    kStatGetConditionState = 9,
    kStatEnableConditionByArea = 10,
    kStatEnableConditionBySource = 11,
    kStatDisableConditionByArea = 12,
    kStatDisableConditionBySource = 13,
    kStatAckCondition = 14,
    kStatCreateAreaBrowser = 15,
};

constexpr char16_t kFinalConstructName[] = u"COPCEventServer::FinalConstruct";

} // namespace

// The destructor lowers s_live but not s_total: after three servers are made and one is destroyed,
// they read 2 and 3. Both are atomic because objects may come and go on different threads.
std::atomic<LONG> COPCEventServer::s_live{0};
std::atomic<LONG> COPCEventServer::s_total{0};

HRESULT COPCEventServer::CreateInstance(IUnknown* outer, REFIID riid, void** ppv)
{
    return zrl::CreateComInstance<COPCEventServer>(outer, riid, ppv);
}

LONG COPCEventServer::GetInstanceCount() noexcept
{
    return s_live.load();
}

LONG COPCEventServer::GetTotalInstanceCount() noexcept
{
    return s_total.load();
}

COPCEventServer::COPCEventServer()
{
    ++s_live;
    ++s_total;
}

COPCEventServer::~COPCEventServer()
{
    --s_live;
}

void COPCEventServer::CountCall(DWORD index) noexcept
{
    // Without a component there is nowhere to count, so the call is skipped and the method goes on
    // to report the missing component itself where it needs one.
    if (m_ae)
        m_ae->CountCall(index);
}

// The client hears E_INVALIDARG whatever the component's lookup answered.
HRESULT COPCEventServer::LookUpCategory(DWORD categoryId, zrl::ComPtr<IOPCEventCategory>& category)
{
    if (!m_ae)
        return E_FAIL;
    // A lookup that succeeds without delivering a category is treated as failed, so callers may
    // use category unchecked after S_OK.
    if (FAILED(m_ae->FindCategory(categoryId, &category)) || !category)
        return E_INVALIDARG;
    return S_OK;
}

// ---- Joining and leaving ----------------------------------------------------------------------

HRESULT COPCEventServer::FinalConstruct() noexcept
{
    // The component is not known when this begins, so only the leaving line can be traced.
    const HRESULT hr = ConnectToComponent();
    // ConnectToComponent stores m_component before its later steps, so a failure in one of those
    // is traced too. A failure before the host delivered a component is not.
    if (IOPCServerComponent* component = m_component.Get()) {
        // Joining the strings can throw, and an exception leaving this noexcept method would end
        // the process. The trace line is given up instead, and hr still goes back.
        try {
            component->TraceResult((u"Leaving " + std::u16string(kFinalConstructName)).c_str(), TraceLevelOf(hr), hr);
        } catch (const std::bad_alloc&) {
        }
    }
    return hr;
}

HRESULT COPCEventServer::GetComponentID(DWORD* id)
{
    if (id == nullptr)
        return E_INVALIDARG;
    *id = 0;
    // ConnectToComponent asks the host for the component with this ID, so the answer decides which
    // component the server joins.
    return S_OK;
}

HRESULT COPCEventServer::ConnectToComponent()
{
    DWORD componentId = 0;
    HRESULT hr = GetComponentID(&componentId);
    {
        // The ID is kept because FinalRelease has to name the same one to the host. The lock ends
        // with this block, before the host is called.
        zrl::CriticalSectionLock lock(m_cs);
        m_component.Release();
        m_componentId = componentId;
    }
    if (FAILED(hr))
        return hr;

    COPCComponentHost* host = COPCComponentHost::GetInstance();
    if (host == nullptr)
        return E_FAIL;
    // The host lock is the outermost of all: the component is acquired before this object's
    // lock is taken.
    zrl::ComPtr<IOPCServerComponent> component;
    zrl::ComPtr<IOPCComponent> sub;
    // One acquisition delivers two interfaces, the component as a whole and its AE part.
    // FinalRelease hands both back with the same ID and user kind, so the two calls form a pair.
    hr = host->AcquireComponent(componentId, &component, kUserKindAE, &sub);
    if (FAILED(hr))
        return hr;
    zrl::CriticalSectionLock lock(m_cs);
    // From here on the object is a user of the component and leaves it when destroyed.
    m_acquired = true;
    m_component = component;
    m_aeComponent = sub;
    // Refused only after m_acquired is set, as the acquisition still has to be given back.
    if (!sub)
        return E_NOINTERFACE;
    hr = sub->QueryInterface(IOPCAEComponentPrivate::kIID, reinterpret_cast<void**>(&m_ae));
    if (FAILED(hr))
        return hr;

    SetComponent(kServerKindAE);
    SetAEStatistics(m_ae.Get());
    SetServerComponent(m_component.Get());

    hr = m_ae->RegisterServer(this);
    if (FAILED(hr))
        return hr;
    // Each flag is set right after its step has succeeded, so it records exactly what to undo. If
    // AddUser fails further down, m_registered is true and m_runtimeUser false, and FinalRelease
    // unregisters the server without calling RemoveUser.
    m_registered = true;

    hr = m_component->GetRuntime(&m_runtime);
    if (FAILED(hr))
        return hr;
    if (!m_runtime)
        return E_FAIL;
    hr = m_runtime->AddUser();
    if (FAILED(hr))
        return hr;
    m_runtimeUser = true;
    return S_OK;
}

void COPCEventServer::FinalRelease() noexcept
{
    if (m_ae) {
        // InitializeSubscription gave each subscription a pointer to this object, so they have to
        // leave the component before the object is destroyed. They go while the server is still
        // registered.
        m_ae->RemoveServerSubscriptions(this);
        if (m_registered)
            m_ae->UnregisterServer(this);
    }
    m_registered = false;
    if (m_runtimeUser && m_runtime)
        m_runtime->RemoveUser();
    m_runtimeUser = false;
    m_runtime.Release();
    // m_cs is not held here, because the host's lock must be the outer one. The component pointers
    // are released only after the call, since it still takes them as arguments.
    if (m_acquired && m_component) {
        if (COPCComponentHost* host = COPCComponentHost::GetInstance())
            host->ReleaseComponent(m_componentId, m_component.Get(), kUserKindAE, m_aeComponent.Get());
    }
    m_acquired = false;
    // Reset while m_ae and m_component still hold their references, so the object never keeps a
    // pointer to a component it has already let go.
    SetAEStatistics(nullptr);
    SetServerComponent(nullptr);
    m_ae.Release();
    m_aeComponent.Release();
    m_component.Release();
    m_shutdown.UnadviseAll();
}

// ---- Entry points ---------------------------------------------------------------------------

HRESULT COPCEventServer::GetStatus(OPCEVENTSERVERSTATUS** ppEventServerStatus)
{
    // The pattern of the entry points below: EntryWrapper gets the method's name and a lambda that
    // calls the underscore twin. The lambda captures the parameters by reference, so it has to run
    // before the entry point returns.
    return EntryWrapper(u"IOPCEventServer::GetStatus", [&] { return _GetStatus(ppEventServerStatus); });
}

HRESULT COPCEventServer::CreateEventSubscription(BOOL bActive, DWORD dwBufferTime, DWORD dwMaxSize,
                                                 OPCHANDLE hClientSubscription, REFIID riid, IUnknown** ppUnk,
                                                 DWORD* pdwRevisedBufferTime, DWORD* pdwRevisedMaxSize)
{
    return EntryWrapper(u"IOPCEventServer::CreateEventSubscription", [&] {
        return _CreateEventSubscription(bActive, dwBufferTime, dwMaxSize, hClientSubscription, riid, ppUnk,
                                        pdwRevisedBufferTime, pdwRevisedMaxSize);
    });
}

HRESULT COPCEventServer::QueryAvailableFilters(DWORD* pdwFilterMask)
{
    return EntryWrapper(u"IOPCEventServer::QueryAvailableFilters",
                        [&] { return _QueryAvailableFilters(pdwFilterMask); });
}

HRESULT COPCEventServer::QueryEventCategories(DWORD dwEventType, DWORD* pdwCount, DWORD** ppdwEventCategories,
                                              LPWSTR** ppszEventCategoryDescs)
{
    return EntryWrapper(u"IOPCEventServer::QueryEventCategories", [&] {
        return _QueryEventCategories(dwEventType, pdwCount, ppdwEventCategories, ppszEventCategoryDescs);
    });
}

HRESULT COPCEventServer::QueryConditionNames(DWORD dwEventCategory, DWORD* pdwCount, LPWSTR** ppszConditionNames)
{
    return EntryWrapper(u"IOPCEventServer::QueryConditionNames",
                        [&] { return _QueryConditionNames(dwEventCategory, pdwCount, ppszConditionNames); });
}

HRESULT COPCEventServer::QuerySubConditionNames(LPWSTR szConditionName, DWORD* pdwCount, LPWSTR** ppszSubConditionNames)
{
    return EntryWrapper(u"IOPCEventServer::QuerySubConditionNames",
                        [&] { return _QuerySubConditionNames(szConditionName, pdwCount, ppszSubConditionNames); });
}

HRESULT COPCEventServer::QuerySourceConditions(LPWSTR szSource, DWORD* pdwCount, LPWSTR** ppszConditionNames)
{
    return EntryWrapper(u"IOPCEventServer::QuerySourceConditions",
                        [&] { return _QuerySourceConditions(szSource, pdwCount, ppszConditionNames); });
}

HRESULT COPCEventServer::QueryEventAttributes(DWORD dwEventCategory, DWORD* pdwCount, DWORD** ppdwAttrIDs,
                                              LPWSTR** ppszAttrDescs, VARTYPE** ppvtAttrTypes)
{
    return EntryWrapper(u"IOPCEventServer::QueryEventAttributes", [&] {
        return _QueryEventAttributes(dwEventCategory, pdwCount, ppdwAttrIDs, ppszAttrDescs, ppvtAttrTypes);
    });
}

HRESULT COPCEventServer::TranslateToItemIDs(LPWSTR szSource, DWORD dwEventCategory, LPWSTR szConditionName,
                                            LPWSTR szSubconditionName, DWORD dwCount, DWORD* pdwAssocAttrIDs,
                                            LPWSTR** ppszAttrItemIDs, LPWSTR** ppszNodeNames, CLSID** ppCLSIDs)
{
    return EntryWrapper(u"IOPCEventServer::TranslateToItemIDs", [&] {
        return _TranslateToItemIDs(szSource, dwEventCategory, szConditionName, szSubconditionName, dwCount,
                                   pdwAssocAttrIDs, ppszAttrItemIDs, ppszNodeNames, ppCLSIDs);
    });
}

HRESULT COPCEventServer::GetConditionState(LPWSTR szSource, LPWSTR szConditionName, DWORD dwNumEventAttrs,
                                           DWORD* pdwAttributeIDs, OPCCONDITIONSTATE** ppConditionState)
{
    return EntryWrapper(u"IOPCEventServer::GetConditionState", [&] {
        return _GetConditionState(szSource, szConditionName, dwNumEventAttrs, pdwAttributeIDs, ppConditionState);
    });
}

HRESULT COPCEventServer::EnableConditionByArea(DWORD dwNumAreas, LPWSTR* pszAreas)
{
    return EntryWrapper(u"IOPCEventServer::EnableConditionByArea",
                        [&] { return _EnableConditionByArea(dwNumAreas, pszAreas); });
}

HRESULT COPCEventServer::EnableConditionBySource(DWORD dwNumSources, LPWSTR* pszSources)
{
    return EntryWrapper(u"IOPCEventServer::EnableConditionBySource",
                        [&] { return _EnableConditionBySource(dwNumSources, pszSources); });
}

HRESULT COPCEventServer::DisableConditionByArea(DWORD dwNumAreas, LPWSTR* pszAreas)
{
    return EntryWrapper(u"IOPCEventServer::DisableConditionByArea",
                        [&] { return _DisableConditionByArea(dwNumAreas, pszAreas); });
}

HRESULT COPCEventServer::DisableConditionBySource(DWORD dwNumSources, LPWSTR* pszSources)
{
    return EntryWrapper(u"IOPCEventServer::DisableConditionBySource",
                        [&] { return _DisableConditionBySource(dwNumSources, pszSources); });
}

HRESULT COPCEventServer::AckCondition(DWORD dwCount, LPWSTR szAcknowledgerID, LPWSTR szComment, LPWSTR* pszSource,
                                      LPWSTR* pszConditionName, FILETIME* pftActiveTime, DWORD* pdwCookie,
                                      HRESULT** ppErrors)
{
    return EntryWrapper(u"IOPCEventServer::AckCondition", [&] {
        return _AckCondition(dwCount, szAcknowledgerID, szComment, pszSource, pszConditionName, pftActiveTime,
                             pdwCookie, ppErrors);
    });
}

HRESULT COPCEventServer::CreateAreaBrowser(REFIID riid, IUnknown** ppUnk)
{
    return EntryWrapper(u"IOPCEventServer::CreateAreaBrowser", [&] { return _CreateAreaBrowser(riid, ppUnk); });
}

// ---- IOPCEventServerPrivate -------------------------------------------------------------------

HRESULT COPCEventServer::GetComponent(IOPCServerComponent** component)
{
    if (component == nullptr)
        return E_INVALIDARG;
    // The copy made under the lock carries its own reference, so the caller can go on using the
    // component after the lock is left.
    zrl::CriticalSectionLock lock(m_cs);
    return m_component.CopyTo(component);
}

HRESULT COPCEventServer::SetLastUpdateTime(FILETIME time)
{
    // A separate lock keeps this short write independent of m_cs, which other methods hold during
    // whole component calls. _GetStatus takes m_timeCs inside m_cs, so code holding m_timeCs must
    // not go on to take m_cs.
    zrl::CriticalSectionLock lock(m_timeCs, zrl::kLockCountersSecond);
    m_lastUpdateTime = time;
    return S_OK;
}

HRESULT COPCEventServer::ShutdownClients(LPCWSTR reason)
{
    // No lock of this object: the broadcast calls the clients' sinks.
    IOPCServerComponent* component = GetServerComponent();
    if (component == nullptr)
        return E_FAIL;
    zrl::ComPtr<IEnumConnections> connections;
    const HRESULT hr = m_shutdown.EnumConnections(&connections);
    if (FAILED(hr))
        return hr;
    return component->BroadcastShutdown(connections.Get(), reason);
}

// ---- Implementations --------------------------------------------------------------------------

HRESULT COPCEventServer::_GetStatus(OPCEVENTSERVERSTATUS** status)
{
    // Counted before any check, so rejected calls appear in the statistics as well. The other
    // underscore methods do the same.
    CountCall(kStatGetStatus);
    zrl::CriticalSectionLock lock(m_cs);
    if (status == nullptr)
        return E_INVALIDARG;
    *status = nullptr;
    if (!m_component || !m_ae)
        return E_FAIL;
    // Owns the record until the last step has succeeded; a failure on the way frees it, and
    // *status stays null.
    zrl::TaskMemArray<OPCEVENTSERVERSTATUS> built;
    if (!built.allocate(1))
        return CountOutOfMemory(E_OUTOFMEMORY);
    OPCEVENTSERVERSTATUS* const record = built.get();
    {
        zrl::CriticalSectionLock timeLock(m_timeCs, zrl::kLockCountersSecond);
        record->ftLastUpdateTime = m_lastUpdateTime;
    }
    // The steps run only while hr is good. The vendor text comes last because it is an allocation
    // of its own inside the record: nothing after it can fail and leave it behind.
    HRESULT hr = m_component->GetCurrentTime(&record->ftCurrentTime);
    DWORD state = 0;
    if (SUCCEEDED(hr))
        hr = m_ae->GetServerState(&state);
    if (SUCCEEDED(hr)) {
        record->dwServerState = static_cast<OPCEVENTSERVERSTATE>(state);
        hr = m_component->GetStartTime(&record->ftStartTime);
    }
    if (SUCCEEDED(hr))
        hr = m_component->GetVersion(&record->wMajorVersion, &record->wMinorVersion, &record->wBuildNumber);
    if (SUCCEEDED(hr))
        hr = m_component->GetVendorInfo(&record->szVendorInfo);
    if (FAILED(hr))
        return hr;
    *status = built.release();
    return S_OK;
}

HRESULT COPCEventServer::_CreateEventSubscription(BOOL active, DWORD bufferTime, DWORD maxSize, OPCHANDLE clientHandle,
                                                  REFIID riid, IUnknown** subscription, DWORD* revisedBufferTime,
                                                  DWORD* revisedMaxSize)
{
    CountCall(kStatCreateEventSubscription);
    zrl::CriticalSectionLock lock(m_cs);
    if (subscription == nullptr || revisedBufferTime == nullptr || revisedMaxSize == nullptr)
        return E_INVALIDARG;
    if (!m_ae)
        return E_FAIL;

    zrl::ComPtr<IOPCEventSubscriptionPrivate> created;
    HRESULT hr = m_ae->CreateSubscription(&created);
    if (FAILED(hr))
        return hr;
    if (!created)
        return E_FAIL;
    // Set up before it is added, so the component does not receive a half-configured subscription.
    // Until AddSubscription has succeeded a failure needs no undoing; dropping created is enough.
    hr = InitializeSubscription(created.Get(), active, bufferTime, maxSize, clientHandle);
    if (FAILED(hr))
        return hr;
    hr = m_ae->AddSubscription(created.Get());
    if (FAILED(hr))
        return hr;

    // Results collect in locals, so the client's outputs are written only when every step has
    // succeeded. The interface is queried last and carries the reference the client will own.
    DWORD revisedTime = 0;
    DWORD revisedSize = 0;
    IUnknown* answer = nullptr;
    hr = created->GetBufferTime(&revisedTime);
    if (SUCCEEDED(hr))
        hr = created->GetMaxSize(&revisedSize);
    if (SUCCEEDED(hr))
        hr = created->QueryInterface(riid, reinterpret_cast<void**>(&answer));
    // The component already knows the subscription at this point, so returning the error alone
    // would leave behind one that the client has no pointer to.
    if (FAILED(hr)) {
        m_ae->RemoveSubscription(created.Get());
        return hr;
    }
    *revisedBufferTime = revisedTime;
    *revisedMaxSize = revisedSize;
    *subscription = answer;
    // Both revised values are returned, but only one code can be, and the size takes precedence.
    // If, say, 0 ms and 500 events were revised to 100 ms and 200 events, the answer is
    // OPC_S_INVALIDMAXSIZE; with the size left at 500 it would be OPC_S_INVALIDBUFFERTIME.
    if (revisedSize != maxSize)
        return OPC_S_INVALIDMAXSIZE;
    if (revisedTime != bufferTime)
        return OPC_S_INVALIDBUFFERTIME;
    return S_OK;
}

HRESULT COPCEventServer::InitializeSubscription(IOPCEventSubscriptionPrivate* subscription, BOOL active,
                                                DWORD bufferTime, DWORD maxSize, OPCHANDLE clientHandle)
{
    if (subscription == nullptr)
        return E_INVALIDARG;
    // _CreateEventSubscription already holds m_cs when it calls this, so the lock must let the
    // same thread enter twice.
    zrl::CriticalSectionLock lock(m_cs);
    HRESULT hr = subscription->SetComponent(m_component.Get());
    if (FAILED(hr))
        return hr;
    hr = subscription->SetServer(this);
    if (FAILED(hr))
        return hr;
    // This and the size setter can succeed with a code other than S_OK, so their results are kept
    // apart from hr for the return at the end.
    const HRESULT timeResult = subscription->SetBufferTime(bufferTime);
    if (FAILED(timeResult))
        return timeResult;
    const HRESULT sizeResult = subscription->SetMaxSize(maxSize);
    if (FAILED(sizeResult))
        return sizeResult;
    hr = subscription->SetClientHandle(clientHandle);
    if (FAILED(hr))
        return hr;
    // Activation comes last, so the subscription has its component, server, limits and client
    // handle before it becomes active.
    hr = subscription->SetActive(active);
    if (FAILED(hr))
        return hr;
    // When both results are special success codes, the one for the time is returned.
    // _CreateEventSubscription looks only for failure here and derives its own code from the
    // revised values.
    return timeResult != S_OK ? timeResult : sizeResult;
}

HRESULT COPCEventServer::_QueryAvailableFilters(DWORD* filterMask)
{
    CountCall(kStatQueryAvailableFilters);
    zrl::CriticalSectionLock lock(m_cs);
    // The mask does not come from the component, so this answers even without one, unlike the
    // queries that go on to m_ae.
    if (filterMask == nullptr)
        return E_INVALIDARG;
    *filterMask = kAvailableFilters;
    return S_OK;
}

HRESULT COPCEventServer::_QueryEventCategories(DWORD eventType, DWORD* count, DWORD** ids, LPWSTR** descriptions)
{
    CountCall(kStatQueryEventCategories);
    zrl::CriticalSectionLock lock(m_cs);
    // An event type of 0 is refused here; other values are left to the component to judge.
    if (eventType == 0 || count == nullptr || ids == nullptr || descriptions == nullptr)
        return E_INVALIDARG;
    if (!m_ae)
        return E_FAIL;
    return m_ae->QueryEventCategories(eventType, count, ids, descriptions);
}

HRESULT COPCEventServer::_QueryConditionNames(DWORD categoryId, DWORD* count, LPWSTR** names)
{
    CountCall(kStatQueryConditionNames);
    zrl::CriticalSectionLock lock(m_cs);
    if (count == nullptr || names == nullptr)
        return E_INVALIDARG;
    zrl::ComPtr<IOPCEventCategory> category;
    // E_FAIL for a missing component and E_INVALIDARG for an unknown category both go back
    // unchanged.
    const HRESULT hr = LookUpCategory(categoryId, category);
    return FAILED(hr) ? hr : category->QueryConditionNames(count, names);
}

HRESULT COPCEventServer::_QuerySubConditionNames(LPWSTR conditionName, DWORD* count, LPWSTR** names)
{
    CountCall(kStatQuerySubConditionNames);
    zrl::CriticalSectionLock lock(m_cs);
    if (conditionName == nullptr || count == nullptr || names == nullptr)
        return E_INVALIDARG;
    if (!m_ae)
        return E_FAIL;
    zrl::ComPtr<IOPCConditionDefinition> definition;
    // The component's own error is replaced: for a name that finds no definition the client hears
    // E_INVALIDARG, as with an unknown category.
    if (FAILED(m_ae->FindCondition(conditionName, &definition)) || !definition)
        return E_INVALIDARG;
    return definition->QuerySubConditionNames(count, names);
}

HRESULT COPCEventServer::_QuerySourceConditions(LPWSTR source, DWORD* count, LPWSTR** names)
{
    CountCall(kStatQuerySourceConditions);
    zrl::CriticalSectionLock lock(m_cs);
    if (source == nullptr || count == nullptr || names == nullptr)
        return E_INVALIDARG;
    if (!m_ae)
        return E_FAIL;
    return m_ae->QuerySourceConditions(source, count, names);
}

HRESULT COPCEventServer::_QueryEventAttributes(DWORD categoryId, DWORD* count, DWORD** ids, LPWSTR** descriptions,
                                               VARTYPE** types)
{
    CountCall(kStatQueryEventAttributes);
    zrl::CriticalSectionLock lock(m_cs);
    if (count == nullptr || ids == nullptr || descriptions == nullptr || types == nullptr)
        return E_INVALIDARG;
    zrl::ComPtr<IOPCEventCategory> category;
    const HRESULT hr = LookUpCategory(categoryId, category);
    return FAILED(hr) ? hr : category->QueryEventAttributes(count, ids, descriptions, types);
}

HRESULT COPCEventServer::_TranslateToItemIDs(LPWSTR, DWORD, LPWSTR, LPWSTR, DWORD, DWORD*, LPWSTR**, LPWSTR**, CLSID**)
{
    CountCall(kStatTranslateToItemIDs);
    // The arguments are not looked at and the outputs are not written.
    return E_NOTIMPL;
}

HRESULT COPCEventServer::_GetConditionState(LPWSTR source, LPWSTR conditionName, DWORD attributeCount,
                                            DWORD* attributeIds, OPCCONDITIONSTATE** state)
{
    CountCall(kStatGetConditionState);
    zrl::CriticalSectionLock lock(m_cs);
    // Empty names are refused like null ones. attributeIds may be null only when attributeCount is
    // 0.
    if (source == nullptr || source[0] == 0 || conditionName == nullptr || conditionName[0] == 0 ||
        (attributeCount != 0 && attributeIds == nullptr) || state == nullptr)
        return E_INVALIDARG;
    if (!m_ae)
        return E_FAIL;
    zrl::ComPtr<IOPCSourceCondition> instance;
    if (FAILED(m_ae->FindSourceCondition(source, conditionName, &instance)) || !instance)
        return E_INVALIDARG;
    zrl::TaskMemArray<OPCCONDITIONSTATE> record;
    if (!record.allocate(1)) {
        // The size is fixed, but the server's state is not made to follow this one.
        *state = nullptr;
        return E_OUTOFMEMORY;
    }
    // The condition instance fills the record in place. It is handed over only after success;
    // otherwise its owner frees it and the client gets null.
    const HRESULT hr = instance->GetConditionState(attributeCount, attributeIds, record.get());
    if (FAILED(hr)) {
        *state = nullptr;
        return hr;
    }
    *state = record.release();
    return S_OK;
}

HRESULT COPCEventServer::_EnableConditionByArea(DWORD, LPWSTR*)
{
    CountCall(kStatEnableConditionByArea);
    // Enabling and disabling, by area or by source, share this form: the call is counted and
    // refused without taking m_cs or reading the arguments.
    return E_NOTIMPL;
}

HRESULT COPCEventServer::_EnableConditionBySource(DWORD, LPWSTR*)
{
    CountCall(kStatEnableConditionBySource);
    return E_NOTIMPL;
}

HRESULT COPCEventServer::_DisableConditionByArea(DWORD, LPWSTR*)
{
    CountCall(kStatDisableConditionByArea);
    return E_NOTIMPL;
}

HRESULT COPCEventServer::_DisableConditionBySource(DWORD, LPWSTR*)
{
    CountCall(kStatDisableConditionBySource);
    return E_NOTIMPL;
}

HRESULT COPCEventServer::_AckCondition(DWORD count, LPWSTR acknowledgerID, LPWSTR comment, LPWSTR* sources,
                                       LPWSTR* conditionNames, FILETIME* activeTimes, DWORD* cookies, HRESULT** errors)
{
    CountCall(kStatAckCondition);
    // The acknowledgements' events reach the sinks after this object's lock is left.
    COPCEventDeliveryScope deliveries;
    // Has to stay below deliveries: C++ destroys locals in reverse order, so the lock is left
    // first and the delivery scope ends after it. Swapping the two lines would end that scope with
    // m_cs still held.
    zrl::CriticalSectionLock lock(m_cs);
    if (errors == nullptr)
        return E_INVALIDARG;
    if (count == 0) {
        *errors = nullptr;
        return E_INVALIDARG;
    }
    if (sources == nullptr || conditionNames == nullptr || activeTimes == nullptr || cookies == nullptr)
        return E_INVALIDARG;
    if (acknowledgerID == nullptr || acknowledgerID[0] == 0)
        return E_INVALIDARG;
    if (!m_ae)
        return E_FAIL;
    static const char16_t kNoComment[] = u"";
    // A missing comment is passed on as empty text, so Acknowledge is not given null. The
    // acknowledger ID, by contrast, is mandatory.
    LPCWSTR text = comment != nullptr ? comment : kNoComment;

    // The client chose the count: a failure here must not mark the whole server failed.
    HRESULT* results = zrl::TaskAllocArray<HRESULT>(count);
    if (results == nullptr)
        return ClientOutOfMemory(E_OUTOFMEMORY);
    bool allOk = true;
    // One bad entry does not stop the others. With three entries of which the second has a null
    // source, and the others succeeding, the results are S_OK, E_INVALIDARG, S_OK and the call
    // returns S_FALSE. A success code other than S_OK also clears allOk.
    for (DWORD i = 0; i < count; ++i) {
        HRESULT result = E_INVALIDARG;
        if (sources[i] != nullptr && conditionNames[i] != nullptr) {
            zrl::ComPtr<IOPCSourceCondition> instance;
            // A failed lookup keeps the component's own code in the results, whereas
            // _GetConditionState turns it into E_INVALIDARG. Only a lookup that succeeds without
            // an instance becomes E_INVALIDARG here.
            result = m_ae->FindSourceCondition(sources[i], conditionNames[i], &instance);
            if (SUCCEEDED(result))
                result =
                    instance ? instance->Acknowledge(acknowledgerID, text, &activeTimes[i], cookies[i]) : E_INVALIDARG;
        }
        results[i] = result;
        if (result != S_OK)
            allOk = false;
    }
    *errors = results;
    // The array goes to the client with S_FALSE too, since it is what tells which entries failed.
    return allOk ? S_OK : S_FALSE;
}

HRESULT COPCEventServer::_CreateAreaBrowser(REFIID riid, IUnknown** browser)
{
    CountCall(kStatCreateAreaBrowser);
    zrl::CriticalSectionLock lock(m_cs);
    zrl::ComObject<COPCEventAreaBrowser>* object = nullptr;
    HRESULT hr = zrl::CreateObject(&object);
    if (FAILED(hr))
        return CountOutOfMemory(hr);
    // The creation's reference goes with this scope; a failure below destroys the browser.
    auto owned = zrl::ComPtr<zrl::ComObject<COPCEventAreaBrowser>>::Adopt(object);
    zrl::ComPtr<IOPCEventAreaBrowserPrivate> setUp;
    hr = object->QueryInterface(IOPCEventAreaBrowserPrivate::kIID, reinterpret_cast<void**>(&setUp));
    if (FAILED(hr))
        return CountOutOfMemory(hr);
    // The browser gets its server, component and AE part before riid is queried, so the client
    // cannot receive one that is not set up. The final query adds the client's reference, which
    // remains when owned drops the creation's.
    hr = setUp->Initialize(this);
    if (SUCCEEDED(hr))
        hr = setUp->SetComponent(m_component.Get());
    if (SUCCEEDED(hr))
        hr = setUp->SetAEComponent(m_ae.Get());
    if (SUCCEEDED(hr))
        hr = object->QueryInterface(riid, reinterpret_cast<void**>(browser));
    if (FAILED(hr))
        return hr;
    return S_OK;
}
