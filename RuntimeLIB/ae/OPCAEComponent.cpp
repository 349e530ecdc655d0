/*
 * This is the alarm and event side of the server: it keeps registries of event categories,
 * condition definitions and condition instances, tracks the connected server objects and
 * subscriptions, and passes fired events on to the subscriptions. Construction fills the
 * categories and definitions; stopping drops the instances and forgets the subscriptions. Three
 * locks divide the state: one for the registries, one for the client sets and one for the call
 * counters. The client sets hold plain pointers without references, so objects must take
 * themselves out before they die, and walks over them must expect entries to vanish during a call.
 */
#include "RuntimeLIB/ae/OPCAEComponent.h"

#include "RuntimeLIB/ae/OPCConditionDefinition.h"
#include "RuntimeLIB/ae/OPCEventCategory.h"
#include "RuntimeLIB/ae/OPCEventNotification.h"
#include "RuntimeLIB/ae/OPCEventSubscription.h"
#include "RuntimeLIB/ae/OPCSourceCondition.h"
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/activation.h"
#include "platform/com/alloc.h"
#include "platform/com/taskmem.h"

#include <new>
#include <vector>

// A position in the instance registry. It goes stale when instances leave the registry (a stop
// empties it while a refresh may still walk it); a stale cursor reads as past the end.
struct OPCCONDITIONCURSOR
{
    // Used only after the generation has been found to match; once the registry has been emptied
    // the iterator must not even be compared.
    COPCAEComponent::InstanceRegistry::iterator position;
    // The registry's generation when the cursor was opened. OnStop raises the registry's number,
    // which makes every cursor opened earlier stale.
    unsigned long generation;
};

namespace {

std::u16string Text(LPCWSTR text)
{
    return text != nullptr ? std::u16string(text) : std::u16string();
}

} // namespace

COPCAEComponent::COPCAEComponent()
{
    ResetCounters();
}

// Instances go first, since each was given a condition definition and a pointer to this component.
// Clearing them in the body means the other members still exist while they are released.
COPCAEComponent::~COPCAEComponent()
{
    m_instances.clear();
    m_conditions.clear();
    m_categories.clear();
}

// The register methods return E_OUTOFMEMORY without counting it, and the count is made here, once
// for the whole set-up. A failure in either step fails the construction.
HRESULT COPCAEComponent::FinalConstruct()
{
    HRESULT hr = CreateCategories();
    if (SUCCEEDED(hr))
        hr = CreateConditions();
    return FAILED(hr) ? CountOutOfMemory(hr) : S_OK;
}

// ---- Set-up -----------------------------------------------------------------------------------

HRESULT COPCAEComponent::CreateCategories()
{
    using Creator = HRESULT (*)(IOPCEventCategory**);
    // One row for each built-in category. Two categories with the same ID would make the second
    // registration, and with it the construction, fail.
    static constexpr Creator kCreators[] = {
        &CreateEventCategory<COPCAlarmActiveCategory>,
        &CreateEventCategory<COPCLimitCategory>,
        &CreateEventCategory<COPCDigitalCategory>,
        &CreateEventCategory<COPCOperatorProcessChangeCategory>,
        &CreateEventCategory<COPCSystemConfigurationCategory>,
        &CreateEventCategory<COPCAdvancedControlCategory>,
        &CreateEventCategory<COPCSystemMessageCategory>,
        &CreateEventCategory<COPCBatchStatusCategory>,
        &CreateEventCategory<COPCDeviceFailureCategory>,
    };
    for (Creator create : kCreators) {
        zrl::ComPtr<IOPCEventCategory> category;
        HRESULT hr = create(&category);
        if (SUCCEEDED(hr))
            hr = RegisterCategory(category.Get());
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT COPCAEComponent::CreateConditions()
{
    struct ConditionDef
    {
        const char16_t* name;
        std::initializer_list<const char16_t*> subconditions;
    };
    // The subconditions are added in the order listed, for LIMIT_EXCEEDED from the lowest limit to
    // the highest.
    const ConditionDef defs[] = {
        {u"ALARM_ACTIVE", {u"Default"}},
        {u"DIGITAL_EXCEPTION", {u"Default"}},
        {u"LIMIT_EXCEEDED", {u"LO_LO", u"LO", u"HI", u"HI_HI"}},
    };
    for (const ConditionDef& def : defs) {
        zrl::ComPtr<IOPCConditionDefinition> definition;
        HRESULT hr = CreateNamedConditionDefinition(def.name, &definition);
        for (const char16_t* subcondition : def.subconditions) {
            // The check comes before the call because `definition` is null when its creation
            // failed; the same error then skips the registration and ends the method.
            if (FAILED(hr))
                break;
            hr = definition->AddSubcondition(subcondition);
        }
        if (SUCCEEDED(hr))
            hr = RegisterCondition(definition.Get());
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// The category is asked for its ID before the lock is taken. A duplicate ID answers E_FAIL and
// leaves the first entry in place.
HRESULT COPCAEComponent::RegisterCategory(IOPCEventCategory* category)
{
    if (category == nullptr)
        return E_INVALIDARG;
    DWORD id = 0;
    const HRESULT hr = category->GetID(&id);
    if (FAILED(hr))
        return hr;
    zrl::CriticalSectionLock lock(m_registryLock);
    if (m_categories.count(id) != 0)
        return E_FAIL;
    try {
        m_categories.emplace(id, category);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Definitions are keyed by name, and a name already present answers E_FAIL rather than replacing
// the entry. The try block also covers the string made from the name, since that can run out of
// memory too.
HRESULT COPCAEComponent::RegisterCondition(IOPCConditionDefinition* definition)
{
    if (definition == nullptr)
        return E_INVALIDARG;
    LPWSTR nameText = nullptr;
    const HRESULT hr = definition->GetName(&nameText);
    if (FAILED(hr))
        return hr;
    try {
        const std::u16string name = CoTaskMemToWString(nameText);
        zrl::CriticalSectionLock lock(m_registryLock);
        if (m_conditions.count(name) != 0)
            return E_FAIL;
        m_conditions.emplace(name, definition);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT COPCAEComponent::CreateSourceConditionObject(IOPCSourceCondition** instance)
{
    return CountOutOfMemory(COPCSourceCondition::CreateInstance(instance));
}

// Registers no instances and succeeds. OnStart calls it, so an error from here would make the
// start fail.
HRESULT COPCAEComponent::RegisterSourceConditions()
{
    return S_OK;
}

// ---- Life cycle -------------------------------------------------------------------------------

HRESULT COPCAEComponent::OnStart()
{
    const HRESULT hr = RegisterSourceConditions();
    // Other success codes, such as S_FALSE, are turned into S_OK.
    return FAILED(hr) ? hr : S_OK;
}

// The two locks are taken one after the other, never together. The server objects stay in their
// set and leave it through UnregisterServer; a subscription forgotten here gets E_INVALIDARG if
// RemoveSubscription is called for it later.
HRESULT COPCAEComponent::OnStop()
{
    {
        zrl::CriticalSectionLock lock(m_clientLock);
        m_subscriptions.clear();
    }
    InstanceRegistry instances;
    {
        zrl::CriticalSectionLock lock(m_registryLock);
        // The swap empties the registry in one short step. The generation rises under the same
        // lock, so no cursor can pass its check and still point into the instances that were moved
        // out.
        instances.swap(m_instances);
        ++m_instanceGeneration;
    }
    // The instances go outside the lock.
    instances.clear();
    return S_OK;
}

HRESULT COPCAEComponent::NotifyShutdown(LPCWSTR reason)
{
    // The client lock stays held: the set holds no references, and a server object leaves it
    // (under this lock) only when it is destroyed. One may leave from inside its own call.
    zrl::CriticalSectionLock lock(m_clientLock);
    bool failed = false;
    for (auto it = m_servers.begin(); it != m_servers.end();) {
        IOPCEventServerPrivate* server = *it;
        if (FAILED(server->ShutdownClients(reason)))
            failed = true;
        // Only the pointer's value is compared, so this works even when the server has left the
        // set and is gone. With servers A, B and C in key order, the search after A finds B
        // whether or not A is still there.
        it = m_servers.upper_bound(server);
    }
    return failed ? S_FALSE : S_OK;
}

// Cuts off the server objects first and the subscriptions second. One failed disconnect does not
// stop the rest; the answer is then S_FALSE, which is still a success code.
HRESULT COPCAEComponent::DisconnectClients()
{
    // The sets stay as they are; the objects leave them when they are destroyed, which a
    // disconnect may cause on this thread, hence the walk by key.
    zrl::CriticalSectionLock lock(m_clientLock);
    bool failed = false;
    for (auto it = m_servers.begin(); it != m_servers.end();) {
        IOPCEventServerPrivate* server = *it;
        if (CoDisconnectObject(server, 0) != S_OK)
            failed = true;
        it = m_servers.upper_bound(server);
    }
    for (auto it = m_subscriptions.begin(); it != m_subscriptions.end();) {
        IOPCEventSubscriptionPrivate* subscription = *it;
        if (CoDisconnectObject(subscription, 0) != S_OK)
            failed = true;
        it = m_subscriptions.upper_bound(subscription);
    }
    return failed ? S_FALSE : S_OK;
}

// ---- Categories and conditions ----------------------------------------------------------------

HRESULT COPCAEComponent::QueryEventCategories(DWORD eventType, DWORD* count, DWORD** ids, LPWSTR** descriptions)
{
    if (count == nullptr || ids == nullptr || descriptions == nullptr)
        return E_INVALIDARG;
    // At least one known event type must be asked for. The types are bits 1, 2 and 4, so a mask of
    // 5 selects simple and condition events, while 8 alone is refused.
    if ((eventType & OPC_ALL_EVENTS) == 0)
        return E_INVALIDARG;
    // Held to the end of the method, because `matching` keeps plain pointers to categories owned
    // by the registry.
    zrl::CriticalSectionLock lock(m_registryLock);
    *count = 0;
    *ids = nullptr;
    *descriptions = nullptr;
    std::vector<IOPCEventCategory*> matching;
    try {
        for (const auto& [id, category] : m_categories) {
            DWORD type = 0;
            // A category that cannot tell its type is left out of the list instead of failing the
            // query.
            if (SUCCEEDED(category->GetEventType(&type)) && (type & eventType) != 0)
                matching.push_back(category.Get());
        }
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    // No match is a success with count 0 and null arrays.
    if (matching.empty())
        return S_OK;

    zrl::TaskMemPtr<DWORD> idArray;
    zrl::TaskMemArray<LPWSTR> textArray;
    if (!idArray.allocate(matching.size()) || !textArray.allocate(matching.size()))
        return CountOutOfMemory(E_OUTOFMEMORY);
    // The outputs are set only after both arrays are complete. An error halfway leaves the caller
    // with count 0 and null pointers, never with a partly filled list.
    DWORD written = 0;
    for (IOPCEventCategory* category : matching) {
        HRESULT hr = category->GetID(&idArray[written]);
        if (SUCCEEDED(hr))
            hr = category->GetDescription(&textArray[written]);
        if (FAILED(hr))
            return hr;
        ++written;
    }
    *count = written;
    *ids = idArray.release();
    *descriptions = textArray.release();
    return S_OK;
}

// Hands out a reference of the caller's own, taken under the lock so that the entry cannot go in
// between. An unknown ID is E_INVALIDARG, whereas FindCondition answers E_FAIL for an unknown
// name.
HRESULT COPCAEComponent::FindCategory(DWORD categoryId, IOPCEventCategory** category)
{
    if (category == nullptr)
        return E_INVALIDARG;
    *category = nullptr;
    zrl::CriticalSectionLock lock(m_registryLock);
    const auto it = m_categories.find(categoryId);
    if (it == m_categories.end())
        return E_INVALIDARG;
    *category = it->second.Get();
    (*category)->AddRef();
    return S_OK;
}

HRESULT COPCAEComponent::FindCondition(LPCWSTR name, IOPCConditionDefinition** definition)
{
    if (name == nullptr || definition == nullptr)
        return E_INVALIDARG;
    *definition = nullptr;
    try {
        zrl::CriticalSectionLock lock(m_registryLock);
        // The key string is built inside the try block because its allocation may throw.
        const auto it = m_conditions.find(std::u16string(name));
        if (it == m_conditions.end())
            return E_FAIL;
        *definition = it->second.Get();
        (*definition)->AddRef();
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

// ---- Subscriptions and server objects ---------------------------------------------------------

HRESULT COPCAEComponent::AddSubscription(IOPCEventSubscriptionPrivate* subscription)
{
    if (subscription == nullptr)
        return E_INVALIDARG;
    try {
        zrl::CriticalSectionLock lock(m_clientLock);
        m_subscriptions.insert(subscription);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

// Switches the subscription off before it leaves the set. A pointer that is not in the set, for
// example after a stop, answers E_INVALIDARG and is not called at all.
HRESULT COPCAEComponent::RemoveSubscription(IOPCEventSubscriptionPrivate* subscription)
{
    zrl::CriticalSectionLock lock(m_clientLock);
    const auto it = m_subscriptions.find(subscription);
    if (it == m_subscriptions.end())
        return E_INVALIDARG;
    subscription->SetActive(FALSE);
    // SetActive may have come back here; look again before erasing.
    m_subscriptions.erase(subscription);
    return S_OK;
}

// Only creates the object. Events reach a subscription once AddSubscription has put it into the
// set.
HRESULT COPCAEComponent::CreateSubscription(IOPCEventSubscriptionPrivate** subscription)
{
    if (subscription == nullptr)
        return E_INVALIDARG;
    *subscription = nullptr;
    const HRESULT hr = COPCEventSubscription::CreateInstance(subscription);
    return FAILED(hr) ? CountOutOfMemory(hr) : hr;
}

// Switches off and removes the subscriptions that belong to this server; those that cannot name
// their server stay. SetActive may change the set, which would break the running loop, so each
// removal ends the inner loop and the search starts again from the beginning. It finishes when a
// full pass finds nothing.
HRESULT COPCAEComponent::RemoveServerSubscriptions(IOPCEventServerPrivate* server)
{
    zrl::CriticalSectionLock lock(m_clientLock);
    bool found = true;
    while (found) {
        found = false;
        for (IOPCEventSubscriptionPrivate* subscription : m_subscriptions) {
            zrl::ComPtr<IOPCEventServerPrivate> owner;
            if (FAILED(subscription->GetServer(&owner)) || owner.Get() != server)
                continue;
            owner.Release();
            subscription->SetActive(FALSE);
            // Erased by key, not by iterator, since the call to SetActive may already have removed
            // the entry.
            m_subscriptions.erase(subscription);
            found = true;
            break;
        }
    }
    return S_OK;
}

// The set takes no reference, as one would keep the server object alive for good. The object must
// therefore call UnregisterServer before it goes.
HRESULT COPCAEComponent::RegisterServer(IOPCEventServerPrivate* server)
{
    if (server == nullptr)
        return E_INVALIDARG;
    try {
        zrl::CriticalSectionLock lock(m_clientLock);
        m_servers.insert(server);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCAEComponent::UnregisterServer(IOPCEventServerPrivate* server)
{
    zrl::CriticalSectionLock lock(m_clientLock);
    return m_servers.erase(server) != 0 ? S_OK : E_INVALIDARG;
}

// ---- Events -----------------------------------------------------------------------------------

HRESULT COPCAEComponent::FireEvent(COPCEventNotification* event)
{
    if (event == nullptr)
        return E_INVALIDARG;
    // The client lock is held while the subscriptions take the event, so none can leave and
    // be destroyed meanwhile. A subscription may leave the set from inside its own call (on
    // this thread), so the walk finds its place again by key after each call. Full queues go to
    // their sinks when the scope ends, after the lock.
    //
    // The event is filled once for all of them; when that fails, each subscription tries on its
    // own and answers as it would alone (an inactive one passes, an active one fails).
    COPCEventDeliveryScope deliveries;
    zrl::CriticalSectionLock lock(m_clientLock);
    // Without subscriptions the event is dropped as a success, and the work of filling it is
    // saved.
    if (m_subscriptions.empty())
        return S_OK;
    COPCSharedEvent* filled = nullptr;
    if (FAILED(COPCSharedEvent::Create(event, &filled)))
        filled = nullptr;
    const COPCSharedEventPtr shared(filled);
    bool failed = false;
    for (auto it = m_subscriptions.begin(); it != m_subscriptions.end();) {
        IOPCEventSubscriptionPrivate* subscription = *it;
        // With a shared record, each subscription gets the same filled data; without one, each
        // receives only the raw event and fills its own.
        const HRESULT hr =
            shared ? subscription->ProcessSharedEvent(event, shared.get()) : subscription->ProcessEvent(event);
        // A failing subscription does not keep the event from the others. The caller sees S_FALSE,
        // so FAILED alone does not reveal it.
        if (FAILED(hr))
            failed = true;
        it = m_subscriptions.upper_bound(subscription);
    }
    return failed ? S_FALSE : S_OK;
}

// The local pointer keeps the category alive during the query; the caller receives the reference
// that QueryInterface adds.
HRESULT COPCAEComponent::GetEventCategory(DWORD categoryId, IOPCEventCategoryInfo** category)
{
    if (category == nullptr)
        return E_INVALIDARG;
    *category = nullptr;
    zrl::ComPtr<IOPCEventCategory> found;
    const HRESULT hr = FindCategory(categoryId, &found);
    if (FAILED(hr))
        return hr;
    return found->QueryInterface(IOPCEventCategoryInfo::kIID, reinterpret_cast<void**>(category));
}

// The reference from the creation passes straight to the caller, with no further AddRef. The event
// is not sent until it is given to FireEvent.
HRESULT COPCAEComponent::CreateEventNotification(DWORD kind, IOPCRaisedEvent** event)
{
    if (event == nullptr)
        return E_INVALIDARG;
    *event = nullptr;
    COPCEventNotification* record = nullptr;
    const HRESULT hr = COPCEventNotification::CreateEventNotification(kind, &record);
    if (FAILED(hr))
        return hr;
    *event = record;
    return S_OK;
}

// Accepts only events that turn out to be the component's own record class; any other
// implementation of the interface is refused with E_INVALIDARG.
HRESULT COPCAEComponent::FireEvent(IOPCRaisedEvent* event)
{
    COPCEventNotification* record = COPCEventNotification::FromUnknown(event);
    if (record == nullptr)
        return E_INVALIDARG;
    return FireEvent(record);
}

// The state comes from the host. Without a host the answer is E_FAIL, and on every error `state`
// keeps its old value.
HRESULT COPCAEComponent::GetServerState(DWORD* state)
{
    if (state == nullptr)
        return E_INVALIDARG;
    IOPCServerComponent* host = GetHost();
    if (host == nullptr)
        return E_FAIL;
    OPCSERVERSTATE serverState = OPC_STATUS_FAILED;
    const HRESULT hr = host->GetServerState(&serverState);
    if (FAILED(hr))
        return hr;
    *state = static_cast<DWORD>(serverState);
    return S_OK;
}

HRESULT COPCAEComponent::GetDefaultAlarmMessageFormat(LPWSTR* format)
{
    if (format == nullptr)
        return E_INVALIDARG;
    *format = nullptr;
    // The host's format has priority; the built-in one with two text fields serves only a
    // component that has no host.
    if (IOPCServerComponent* host = GetHost())
        return host->GetDefaultAlarmMessageFormat(format);
    return WStringToCoTaskMem(u"%s %s", format);
}

// ---- Condition instances ----------------------------------------------------------------------

HRESULT COPCAEComponent::FindSourceCondition(LPCWSTR source, LPCWSTR condition, IOPCSourceCondition** instance)
{
    if (source == nullptr || condition == nullptr || instance == nullptr)
        return E_INVALIDARG;
    *instance = nullptr;
    try {
        zrl::CriticalSectionLock lock(m_registryLock);
        const auto [first, last] = m_instances.equal_range(std::u16string(source));
        for (auto it = first; it != last; ++it) {
            LPWSTR nameText = nullptr;
            const HRESULT hr = it->second->GetConditionName(&nameText);
            // An instance that cannot give its name ends the search with its error, even if a
            // later one would match.
            if (FAILED(hr))
                return hr;
            if (CoTaskMemToWString(nameText) == condition) {
                *instance = it->second.Get();
                (*instance)->AddRef();
                return S_OK;
            }
        }
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return E_INVALIDARG;
}

HRESULT COPCAEComponent::QuerySourceConditions(LPCWSTR source, DWORD* count, LPWSTR** conditions)
{
    if (source == nullptr || count == nullptr || conditions == nullptr)
        return E_INVALIDARG;
    *count = 0;
    *conditions = nullptr;
    try {
        // The lock spans counting and copying, so the number of names cannot outgrow the array
        // sized for it.
        zrl::CriticalSectionLock lock(m_registryLock);
        const auto [first, last] = m_instances.equal_range(std::u16string(source));
        const auto n = static_cast<std::size_t>(std::distance(first, last));
        // A source without instances is an error here, not an empty list.
        if (n == 0)
            return E_INVALIDARG;
        zrl::TaskMemArray<LPWSTR> names;
        if (!names.allocate(n))
            return CountOutOfMemory(E_OUTOFMEMORY);
        DWORD written = 0;
        for (auto it = first; it != last; ++it) {
            const HRESULT hr = it->second->GetConditionName(&names[written]);
            if (FAILED(hr))
                return hr;
            ++written;
        }
        *count = written;
        *conditions = names.release();
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

// `instance` may be null when the caller needs no pointer. The object is fully set up before it
// enters the registry, so an enumeration never meets one without its definition or source. If a
// step fails, the local pointer releases the object and nothing is registered.
HRESULT COPCAEComponent::CreateSourceCondition(IOPCConditionDefinition* definition, LPCWSTR areas, LPCWSTR source,
                                               IOPCSourceCondition** instance)
{
    if (instance != nullptr)
        *instance = nullptr;
    zrl::ComPtr<IOPCSourceCondition> created;
    HRESULT hr = CreateSourceConditionObject(&created);
    if (FAILED(hr))
        return hr;
    // Guards against a creation that reports success but delivers no object.
    if (!created)
        return E_FAIL;
    hr = created->SetConditionDefinition(definition);
    if (SUCCEEDED(hr))
        hr = created->SetAreas(areas);
    if (SUCCEEDED(hr))
        hr = created->SetSource(source);
    if (SUCCEEDED(hr))
        hr = created->SetOwner(this);
    if (FAILED(hr))
        return hr;
    try {
        zrl::CriticalSectionLock lock(m_registryLock);
        // The registry gets a reference of its own, and the local one is handed to the caller
        // below or released. A null source is filed under the empty text. Existing entries are not
        // checked, so the same source and condition can be registered twice.
        m_instances.emplace(Text(source), created);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    if (instance != nullptr)
        *instance = created.Detach();
    return S_OK;
}

HRESULT COPCAEComponent::AcknowledgeSourceCondition(IOPCSourceCondition* instance, LPCWSTR acknowledgerID,
                                                    LPCWSTR comment)
{
    if (instance == nullptr)
        return E_INVALIDARG;
    return instance->RecordAcknowledgement(acknowledgerID, comment);
}

// Starts a walk over all instances. The caller loops while IsEnumAtEnd answers S_FALSE, calling
// GetEnumCondition and then NextEnumCondition, and finally frees the cursor with
// CloseConditionEnum. The registry is not locked between these calls.
HRESULT COPCAEComponent::OpenConditionEnum(OPCCONDITIONCURSOR** cursor)
{
    if (cursor == nullptr)
        return E_INVALIDARG;
    *cursor = nullptr;
    if (!zrl::AllocationAllowed())
        return CountOutOfMemory(E_OUTOFMEMORY);
    // Position and generation are read under one lock so that they belong to the same state of the
    // registry. If it is empty, the cursor starts at the end.
    zrl::CriticalSectionLock lock(m_registryLock);
    *cursor = new (std::nothrow) OPCCONDITIONCURSOR{m_instances.begin(), m_instanceGeneration};
    return *cursor != nullptr ? S_OK : CountOutOfMemory(E_OUTOFMEMORY);
}

// Needs no lock, as deleting the cursor does not touch the registry. Null is accepted.
HRESULT COPCAEComponent::CloseConditionEnum(OPCCONDITIONCURSOR* cursor)
{
    delete cursor;
    return S_OK;
}

HRESULT COPCAEComponent::GetEnumCondition(OPCCONDITIONCURSOR* cursor, IOPCSourceCondition** instance)
{
    if (cursor == nullptr || instance == nullptr)
        return E_INVALIDARG;
    *instance = nullptr;
    zrl::CriticalSectionLock lock(m_registryLock);
    // The generation must be tested first: a stale iterator belongs to a container that has been
    // cleared, and comparing it with this registry's end would be undefined.
    if (cursor->generation != m_instanceGeneration || cursor->position == m_instances.end())
        return E_FAIL;
    *instance = cursor->position->second.Get();
    (*instance)->AddRef();
    return S_OK;
}

// Moving a cursor that is stale or at the end does nothing and still answers S_OK, so the return
// value cannot be used to end a loop.
HRESULT COPCAEComponent::NextEnumCondition(OPCCONDITIONCURSOR* cursor)
{
    if (cursor == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_registryLock);
    if (cursor->generation == m_instanceGeneration && cursor->position != m_instances.end())
        ++cursor->position;
    return S_OK;
}

// S_OK means the walk is over and S_FALSE that an instance is waiting. Both are success codes, so
// the caller has to compare the exact value.
HRESULT COPCAEComponent::IsEnumAtEnd(OPCCONDITIONCURSOR* cursor)
{
    if (cursor == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_registryLock);
    if (cursor->generation != m_instanceGeneration)
        return S_OK;
    return cursor->position == m_instances.end() ? S_OK : S_FALSE;
}

// ---- Counters ---------------------------------------------------------------------------------

HRESULT COPCAEComponent::CountCall(DWORD index)
{
    return AddCallCount(index, 1);
}

// The counter table judges the index, and its answer is passed on unchanged.
HRESULT COPCAEComponent::AddCallCount(DWORD index, DWORD amount)
{
    zrl::CriticalSectionLock lock(m_counterLock);
    return m_counters.Add(index, static_cast<LONG>(amount));
}

// The counts and the reset time change under one lock, so no call can be counted between the two.
// The constructor uses this as well, which gives a new component a valid reset time.
HRESULT COPCAEComponent::ResetCounters()
{
    zrl::CriticalSectionLock lock(m_counterLock);
    m_counters.Reset();
    m_resetTime = GetCurrentFileTime();
    return S_OK;
}

HRESULT COPCAEComponent::GetCounter(DWORD index, DWORD* value)
{
    if (value == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_counterLock);
    LONG counted = 0;
    const HRESULT hr = m_counters.Get(index, &counted);
    // The value is written only for an index that the table accepts; otherwise the caller's
    // variable stays as it was.
    if (SUCCEEDED(hr))
        *value = static_cast<DWORD>(counted);
    return hr;
}

// The time is kept as a FILETIME and converted to a local date at each request; E_FAIL means that
// the conversion failed.
HRESULT COPCAEComponent::GetResetTime(DATE* resetTime)
{
    if (resetTime == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_counterLock);
    return FileTimeToLocalDate(m_resetTime, resetTime) ? S_OK : E_FAIL;
}

// Reports no type information, in line with the other dispatch methods, which answer E_NOTIMPL.
// Clients have to call the component through its own interfaces, not by name.
HRESULT COPCAEComponent::GetTypeInfoCount(UINT* count)
{
    if (count == nullptr)
        return E_INVALIDARG;
    *count = 0;
    return S_OK;
}

HRESULT COPCAEComponent::GetTypeInfo(UINT, LCID, ITypeInfo** typeInfo)
{
    // The output is cleared although the call fails, so the caller is not left with a stray
    // pointer to release.
    if (typeInfo != nullptr)
        *typeInfo = nullptr;
    return E_NOTIMPL;
}

HRESULT COPCAEComponent::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*)
{
    return E_NOTIMPL;
}

HRESULT COPCAEComponent::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*)
{
    return E_NOTIMPL;
}
