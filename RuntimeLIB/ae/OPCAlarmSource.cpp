/*
 * Runs an alarm source from set-up to teardown. Once the server, definition and component are set,
 * Connect creates and subscribes to the DA group; AddItem then queues conditions in m_pending, and
 * CommitUpdate adds them to the group in one call and moves them to m_active. OnDataChange finds a
 * condition there by the client handle it was queued under. One object lock guards this state, but
 * Disconnect and WriteValue make their server and group calls outside it. The derived sources add
 * the message format and choose the kind of condition.
 */
#include "RuntimeLIB/ae/OPCAlarmSource.h"

#include "RuntimeLIB/ae/OPCCondition.h"
#include "RuntimeLIB/ae/OPCEventSubscription.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/base/critical_section.h"
#include "platform/com/taskmem.h"
#include "platform/opc/opc_taskmem.h"

#include <new>
#include <vector>

// ---- Set-up ---------------------------------------------------------------------------------------

HRESULT COPCAlarmSource::GetComponent(IOPCAEComponentPrivate** component)
{
    if (component == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    *component = m_component;
    // The member holds no reference, so the caller gets one of its own to release. Without a
    // component the answer is S_OK with a null pointer, so callers must test the pointer as well
    // as the result.
    if (m_component != nullptr)
        m_component->AddRef();
    return S_OK;
}

HRESULT COPCAlarmSource::GetDefinition(IOPCAlarmDefinition** definition)
{
    if (definition == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    *definition = m_definition.Get();
    if (*definition != nullptr)
        (*definition)->AddRef();
    return S_OK;
}

HRESULT COPCAlarmSource::BeginUpdate()
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_batchOpen = TRUE;
    return S_OK;
}

HRESULT COPCAlarmSource::SetComponent(IOPCAEComponentPrivate* component)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_component = component;
    return S_OK;
}

HRESULT COPCAlarmSource::SetDefinition(IOPCAlarmDefinition* definition)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_definition = definition;
    return S_OK;
}

// Like the locale and the update rate, the deadband is only stored here and read when Connect
// creates the group. Setting it on a connected source leaves the existing group as it is.
HRESULT COPCAlarmSource::SetDeadband(double deadband)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_deadband = deadband;
    return S_OK;
}

HRESULT COPCAlarmSource::SetLocaleID(DWORD locale)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_locale = locale;
    return S_OK;
}

// Must not change while connected: Disconnect sends RemoveGroup, with the handle the old server
// gave out, to whichever server is stored at that moment.
HRESULT COPCAlarmSource::SetServer(IOPCServer* server)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_server = server;
    return S_OK;
}

HRESULT COPCAlarmSource::SetUpdateRate(double rate)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_updateRate = rate;
    return S_OK;
}

bool COPCAlarmSource::IsConnected() const
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    return m_connected != FALSE;
}

std::size_t COPCAlarmSource::PendingCount() const
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    return m_pending.size();
}

std::size_t COPCAlarmSource::ActiveCount() const
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    return m_active.size();
}

// ---- Connection -----------------------------------------------------------------------------------

HRESULT COPCAlarmSource::Connect()
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    if (m_connected)
        return S_OK;
    if (!m_server || !m_definition)
        return E_UNEXPECTED;
    // Deadband and rate come from the source's own fields; the definition is asked only for its
    // ID, so both must have been set on the source before this point.
    FLOAT deadband = static_cast<FLOAT>(m_deadband);
    DWORD id = 0;
    HRESULT hr = m_definition->GetID(&id);
    if (FAILED(hr))
        return hr;
    // Seconds to milliseconds, truncated; a rate beyond the DWORD range asks for the slowest.
    const double milliseconds = m_updateRate * 1000.0;
    // The negated test also catches NaN, which compares false with everything, so the cast never
    // meets a value outside the DWORD range. For example, 0.0015 s is 1.5 and becomes 1 ms, -2 s
    // becomes 0, and 5,000,000 s is 5e9 and becomes 0xFFFFFFFF.
    const DWORD rate = !(milliseconds > 0.0)          ? 0
                       : milliseconds >= 4294967295.0 ? 0xFFFFFFFFu
                                                      : static_cast<DWORD>(milliseconds);
    OPCHANDLE groupHandle = 0;
    DWORD revised = 0;
    zrl::ComPtr<IUnknown> groupUnknown;
    // The definition's ID serves as the client's handle for the group. The server may revise the
    // rate; the revised value is received but not kept.
    hr = m_server->AddGroup(u"", TRUE, rate, id, nullptr, &deadband, m_locale, &groupHandle, &revised,
                            IOPCItemMgt::kIID, &groupUnknown);
    if (FAILED(hr))
        return hr;
    if (!groupUnknown)
        return E_NOINTERFACE;
    m_groupHandle = groupHandle;
    zrl::ComPtr<IOPCItemMgt> group;
    // AddGroup was asked for IOPCItemMgt; ask again rather than trust the pointer's type.
    hr = groupUnknown->QueryInterface(IOPCItemMgt::kIID, reinterpret_cast<void**>(&group));
    if (FAILED(hr))
        return hr;
    zrl::ComPtr<IConnectionPointContainer> container;
    hr = group->QueryInterface(IConnectionPointContainer::kIID, reinterpret_cast<void**>(&container));
    if (FAILED(hr))
        return hr;
    zrl::ComPtr<IConnectionPoint> point;
    hr = container->FindConnectionPoint(IOPCDataCallback::kIID, &point);
    if (FAILED(hr))
        return hr;
    if (!point)
        return E_FAIL;
    DWORD cookie = 0;
    hr = point->Advise(GetCallbackUnknown(), &cookie);
    if (FAILED(hr))
        return hr;
    // Stored only after Advise has succeeded, so a set m_connected means that the group,
    // connection point and cookie are there for Disconnect to undo.
    m_group = group;
    m_connectionPoint = point;
    m_cookie = cookie;
    m_connected = TRUE;
    return S_OK;
}

// Works in three steps: copy what the server calls need under the lock, make those calls without
// it, then take the lock again to clear the state. A source that is not connected gives S_OK, so a
// repeated call does no harm.
HRESULT COPCAlarmSource::Disconnect()
{
    zrl::ComPtr<IOPCServer> server;
    zrl::ComPtr<IConnectionPoint> point;
    OPCHANDLE groupHandle = 0;
    DWORD cookie = 0;
    {
        zrl::CriticalSectionLock lock(ObjectCriticalSection());
        if (!m_connected)
            return S_OK;
        server = m_server;
        point = m_connectionPoint;
        groupHandle = m_groupHandle;
        cookie = m_cookie;
    }
    if (!server)
        return E_UNEXPECTED;
    // Without the source lock: removing the group may wait for an update cycle that is itself
    // waiting in OnDataChange for this lock.
    // The group may be gone already (a stop removes the groups of the server's own clients
    // first): whatever the removal answers, the advise and every reference are dropped, or the
    // group, this source and its conditions keep each other alive.
    const HRESULT hr = server->RemoveGroup(groupHandle, FALSE);
    if (point)
        point->Unadvise(cookie);

    // Declared outside the locked block so that the references swapped into them are dropped on
    // return, after the lock is released, and not in the middle of the clean-up.
    std::map<OPCHANDLE, zrl::ComPtr<IOPCAlarmCondition>> active;
    std::map<OPCHANDLE, zrl::ComPtr<IOPCAlarmCondition>> pending;
    zrl::ComPtr<IOPCItemMgt> group;
    {
        zrl::CriticalSectionLock lock(ObjectCriticalSection());
        active.swap(m_active);
        // Conditions still queued (their AddItems failed) hold the source as well: without
        // the group they can never be served, and kept they would keep the source alive.
        pending.swap(m_pending);
        group = std::move(m_group);
        m_connectionPoint.Release();
        m_cookie = 0;
        m_connected = FALSE;
        m_batchOpen = FALSE;
        // A condition can outlive the maps, since AddItem may have handed a reference to its
        // caller. Clearing its link to the source ends the cycle in that case too.
        for (auto* conditions : {&active, &pending})
            for (auto& [handle, condition] : *conditions)
                condition->SetAlarmSource(nullptr);
    }
    // This is the result of RemoveGroup alone; a failure here does not mean that the source is
    // still connected.
    return hr;
}

// The flag is read in its own block so that Disconnect starts without the lock; holding it here
// would keep it held during RemoveGroup.
void COPCAlarmSource::FinalRelease() noexcept
{
    bool connected;
    {
        zrl::CriticalSectionLock lock(ObjectCriticalSection());
        connected = m_connected != FALSE;
    }
    if (connected)
        Disconnect();
}

// ---- Items ----------------------------------------------------------------------------------------

HRESULT COPCAlarmSource::AddItem(IUnknown* itemNode, LPCWSTR itemID, LPCWSTR sourceName, LPCWSTR areas,
                                 LPCWSTR conditionName, IUnknown** condition)
{
    // Cleared before the first step that can fail, so the caller never reads a stale pointer after
    // an error.
    if (condition != nullptr)
        *condition = nullptr;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    zrl::ComPtr<IOPCAlarmCondition> made;
    HRESULT hr = CreateCondition(&made);
    if (FAILED(hr))
        return hr;
    hr = InitializeCondition(made.Get(), itemNode, itemID, sourceName, areas, conditionName);
    if (FAILED(hr))
        return hr;
    // The map takes its own reference. The one in made goes to the caller below or is released on
    // return.
    try {
        m_pending.emplace(m_nextHandle, made);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    // The handle advances only after the condition is queued, so a failed AddItem uses up no
    // number. After 0xFFFFFFFF the counter wraps to 0, which is skipped, and numbering resumes at
    // 1.
    ++m_nextHandle;
    if (m_nextHandle == 0)
        m_nextHandle = 1;
    if (condition != nullptr)
        *condition = made.Detach();
    return S_OK;
}

HRESULT COPCAlarmSource::CommitUpdate()
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    // Tested before the group, so an empty batch succeeds even on a source that is not connected.
    if (m_pending.empty()) {
        m_batchOpen = FALSE;
        return S_OK;
    }
    // The queue is left as it is, so items added before Connect can still be committed afterwards.
    if (!m_group)
        return E_UNEXPECTED;
    const DWORD count = static_cast<DWORD>(m_pending.size());
    zrl::TaskMemArray<OPCITEMDEF> items;
    if (!items.allocate(count))
        return CountOutOfMemory(E_OUTOFMEMORY);
    DWORD i = 0;
    // The map iterates in handle order and the lock keeps it unchanged until the results are read,
    // so position i means the same condition in items, in results and in both loops.
    for (const auto& [handle, condition] : m_pending) {
        OPCITEMDEF& item = items[i++];
        WStringToCoTaskMem(u"", &item.szAccessPath);
        // An item without an ID keeps its place in the array; leaving it out would shift the
        // results of the items after it.
        if (FAILED(condition->GetItemID(&item.szItemID)))
            item.szItemID = nullptr;
        item.bActive = TRUE;
        // The server sends this handle back in phClientItems, which is how OnDataChange finds the
        // condition. VT_EMPTY below asks for the item's own data type.
        item.hClient = handle;
        item.vtRequestedDataType = VT_EMPTY;
    }
    OPCITEMRESULT* added = nullptr;
    zrl::TaskMemPtr<HRESULT> errors;
    // The lock stays held from here until the conditions are in m_active, so a first value
    // arriving on another thread waits instead of finding an unknown handle. If the call fails,
    // the queue stays for another CommitUpdate or for Disconnect to drop.
    const HRESULT hr = m_group->AddItems(count, items.get(), &added, errors.put());
    zrl::TaskMemArray<OPCITEMRESULT> results;
    results.adopt(added, SUCCEEDED(hr) ? count : 0);
    if (SUCCEEDED(hr)) {
        i = 0;
        for (auto& [handle, condition] : m_pending) {
            if (results)
                condition->SetServerHandle(results[i].hServer);
            ++i;
            // A condition whose item the DA server refused gets no values; it stays all the same.
            m_active.insert_or_assign(handle, condition);
        }
        m_pending.clear();
        m_batchOpen = FALSE;
    }
    return hr;
}

HRESULT COPCAlarmSource::WriteValue(IUnknown* condition, VARIANT* value, HRESULT* itemResult)
{
    if (condition == nullptr || value == nullptr || itemResult == nullptr)
        return E_INVALIDARG;
    zrl::ComPtr<IOPCAlarmCondition> alarmCondition;
    HRESULT hr = condition->QueryInterface(IOPCAlarmCondition::kIID, reinterpret_cast<void**>(&alarmCondition));
    if (FAILED(hr))
        return hr;
    OPCHANDLE serverHandle = 0;
    if (FAILED(hr = alarmCondition->GetServerHandle(&serverHandle)))
        return hr;
    // The group is copied under the lock and used after it, so a slow device write does not block
    // OnDataChange, and the reference keeps the group alive if Disconnect runs meanwhile.
    zrl::ComPtr<IOPCItemMgt> group;
    {
        zrl::CriticalSectionLock lock(ObjectCriticalSection());
        group = m_group;
    }
    if (!group)
        return E_UNEXPECTED;
    zrl::ComPtr<IOPCSyncIO> io;
    if (FAILED(hr = group->QueryInterface(IOPCSyncIO::kIID, reinterpret_cast<void**>(&io))))
        return hr;
    zrl::TaskMemPtr<HRESULT> errors;
    hr = io->Write(1, &serverHandle, value, errors.put());
    // Write can succeed as a call while the item itself fails, so the caller must check both
    // results. When the call fails, *itemResult is left untouched.
    if (SUCCEEDED(hr) && errors)
        *itemResult = errors[0];
    return hr;
}

// ---- Conditions -----------------------------------------------------------------------------------

HRESULT COPCAlarmSource::CreateCondition(IOPCAlarmCondition** condition)
{
    // The base has no condition kind of its own, so AddItem fails here unless a derived class
    // overrides this.
    if (condition != nullptr)
        *condition = nullptr;
    return E_FAIL;
}

HRESULT COPCAlarmSource::InitializeCondition(IOPCAlarmCondition* condition, IUnknown* itemNode, LPCWSTR itemID,
                                             LPCWSTR sourceName, LPCWSTR, LPCWSTR conditionName)
{
    if (condition == nullptr)
        return E_INVALIDARG;
    // Read without taking the lock because the caller must already hold it, as AddItem does.
    if (m_component == nullptr)
        return E_UNEXPECTED;
    zrl::ComPtr<IOPCSourceCondition> instance;
    // The pair of source and condition name must already be known to the component. Any lookup
    // failure is reported as E_INVALIDARG, and it comes before the condition is linked to this
    // source.
    HRESULT hr = m_component->FindSourceCondition(sourceName, conditionName, &instance);
    if (FAILED(hr) || !instance)
        return E_INVALIDARG;
    if (FAILED(hr = condition->SetAlarmSource(this)))
        return hr;
    if (FAILED(hr = condition->SetSourceName(sourceName)))
        return hr;
    if (FAILED(hr = condition->SetItem(itemNode)))
        return hr;
    if (FAILED(hr = condition->SetItemID(itemID)))
        return hr;
    return condition->SetSourceCondition(instance.Get());
}

// ---- Data callback --------------------------------------------------------------------------------

HRESULT COPCAlarmSource::OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD dwCount, OPCHANDLE* phClientItems,
                                      VARIANT* pvValues, WORD* pwQualities, FILETIME* pftTimeStamps, HRESULT* pErrors)
{
    // Tested before the pointers, so an empty notification may come with null arrays.
    if (dwCount == 0)
        return S_OK;
    if (phClientItems == nullptr || pvValues == nullptr || pwQualities == nullptr || pftTimeStamps == nullptr ||
        pErrors == nullptr)
        return E_INVALIDARG;
    // Declared before the lock and therefore destroyed after it: whatever the scope does at its
    // end happens with the source unlocked. Swapping the two lines would reverse that.
    COPCEventDeliveryScope deliveries;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    for (DWORD i = 0; i < dwCount; ++i) {
        // A handle that is not active, such as one arriving after Disconnect has emptied the map,
        // is skipped and the rest of the batch still goes through.
        const auto it = m_active.find(phClientItems[i]);
        if (it == m_active.end())
            continue;
        it->second->OnValueChange(&pvValues[i], pwQualities[i], &pftTimeStamps[i], pErrors[i]);
    }
    return S_OK;
}

HRESULT COPCAlarmSource::OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                                        FILETIME*, HRESULT*)
{
    // The source starts no asynchronous transactions, as its writes go through IOPCSyncIO, so it
    // has no completions to handle here or in the next two methods.
    return E_NOTIMPL;
}

HRESULT COPCAlarmSource::OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*)
{
    return E_NOTIMPL;
}

HRESULT COPCAlarmSource::OnCancelComplete(DWORD, OPCHANDLE)
{
    return E_NOTIMPL;
}

// ---- With a message format ------------------------------------------------------------------------

HRESULT COPCAlarmSourceImpl::Connect()
{
    // GetComponent and the base Connect take this lock again, so it has to be re-entrant. On a
    // connected source the format is still fetched anew, and items added later get the new text.
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    zrl::ComPtr<IOPCAEComponentPrivate> component;
    HRESULT hr = GetComponent(&component);
    if (FAILED(hr))
        return hr;
    if (!component)
        return E_UNEXPECTED;
    LPWSTR format = nullptr;
    if (FAILED(hr = component->GetDefaultAlarmMessageFormat(&format)))
        return hr;
    // An exception must not leave a COM method, so running out of memory while copying the text
    // becomes an error code.
    try {
        m_messageFormat = CoTaskMemToWString(format);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return COPCAlarmSource::Connect();
}

HRESULT COPCAlarmSourceImpl::InitializeCondition(IOPCAlarmCondition* condition, IUnknown* itemNode, LPCWSTR itemID,
                                                 LPCWSTR sourceName, LPCWSTR areas, LPCWSTR conditionName)
{
    if (condition == nullptr)
        return E_INVALIDARG;
    zrl::ComPtr<IOPCAlarmConditionSetup> setup;
    HRESULT hr = condition->QueryInterface(IOPCAlarmConditionSetup::kIID, reinterpret_cast<void**>(&setup));
    if (FAILED(hr))
        return hr;
    // The text is the one stored by the last Connect. An item added before the first Connect gets
    // an empty format, and a later Connect does not update it.
    if (FAILED(hr = setup->SetMessageFormat(m_messageFormat.c_str())))
        return hr;
    // Areas are set here because the base version ignores that argument.
    if (FAILED(hr = setup->SetAreas(areas)))
        return hr;
    return COPCAlarmSource::InitializeCondition(condition, itemNode, itemID, sourceName, areas, conditionName);
}

// ---- The two kinds --------------------------------------------------------------------------------

HRESULT COPCDigitalAlarmSource::CreateInstance(IOPCAlarmSource** source)
{
    if (source == nullptr)
        return E_INVALIDARG;
    *source = nullptr;
    zrl::ComPtr<zrl::ComObject<COPCDigitalAlarmSource>> object;
    const HRESULT hr = zrl::CreateObject(object);
    if (FAILED(hr))
        return CountOutOfMemory(hr);
    *source = static_cast<IOPCAlarmSource*>(object.Detach());
    return S_OK;
}

HRESULT COPCDigitalAlarmSource::CreateCondition(IOPCAlarmCondition** condition)
{
    // Together with the limit source's counterpart, this is the hook AddItem calls to get the
    // right kind of condition; queueing, committing and routing are the same for both.
    return COPCDigitalCondition::CreateInstance(condition);
}

HRESULT COPCLimitAlarmSource::CreateInstance(IOPCAlarmSource** source)
{
    if (source == nullptr)
        return E_INVALIDARG;
    *source = nullptr;
    zrl::ComPtr<zrl::ComObject<COPCLimitAlarmSource>> object;
    const HRESULT hr = zrl::CreateObject(object);
    if (FAILED(hr))
        return CountOutOfMemory(hr);
    *source = static_cast<IOPCAlarmSource*>(object.Detach());
    return S_OK;
}

HRESULT COPCLimitAlarmSource::CreateCondition(IOPCAlarmCondition** condition)
{
    return COPCLimitCondition::CreateInstance(condition);
}
