/*
 * Ties the items of the configured address space to alarms. On start it takes the address space
 * and its root handle from the configuration, gets a server from the DA component, makes one alarm
 * source per usable alarm definition, then walks the branches and adds each alarm-generating item
 * to the source of the definition it refers to. The same walk, with another step per item, creates
 * the condition instances. The sources sit in three maps keyed by definition ID under
 * m_bindingLock; walks also hold the registry lock. Stopping disconnects the sources before the
 * server and address space are let go.
 */
#include "RuntimeLIB/ae/OPCAEComponentImpl.h"

#include "RuntimeLIB/addressspace/OPCDeviceTag.h"
#include "RuntimeLIB/addressspace/OPCNode.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/base/critical_section.h"
#include "platform/com/object.h"
#include "platform/com/taskmem.h"

#include <new>

namespace {

// The bit WalkBranch tests on each branch; without it the branch is skipped together with its
// leaves and everything below.
constexpr DWORD kAlarmSubtreeFlag = kBrowseSubtreeB;

} // namespace

HRESULT COPCAEComponentImpl::CreateInstance(IUnknown* outer, REFIID riid, void** ppv)
{
    return zrl::CreateComInstance<COPCAEComponentImpl>(outer, riid, ppv);
}

COPCAEComponentImpl::COPCAEComponentImpl() {}

// Only the root handle needs explicit work here, since it is a plain handle; it has to go back
// while m_nameSpace still holds the address space that issued it.
COPCAEComponentImpl::~COPCAEComponentImpl()
{
    // A component destroyed while started still hands its root handle back.
    if (m_nameSpace && m_root != nullptr)
        m_nameSpace->ReleaseBranchHandle(m_root);
    m_root = nullptr;
}

// ---- Start and stop ---------------------------------------------------------------------------

HRESULT COPCAEComponentImpl::OnStart()
{
    // StartAlarms can fail with the root handle, the server or some sources already held, so a
    // failed start is followed by Stop. The caller still gets the first error, because the result
    // of Stop is not looked at.
    const HRESULT hr = StartAlarms();
    if (FAILED(hr)) {
        Stop();
        return hr;
    }
    return S_OK;
}

// Turns a successful call that delivered no configuration into E_FAIL, so callers may use the
// pointer after checking only the result. A component without a host gets E_UNEXPECTED.
HRESULT COPCAEComponentImpl::GetStore(zrl::ComPtr<IOPCConfiguration>& configuration)
{
    IOPCServerComponent* host = GetHost();
    if (host == nullptr)
        return E_UNEXPECTED;
    const HRESULT hr = host->GetConfiguration(&configuration);
    if (FAILED(hr))
        return hr;
    return configuration ? S_OK : E_FAIL;
}

// The order matters: the root handle is needed by both walks, the DA server is handed to each
// source in AddAlarmSource, and the sources must be in their maps before AttachAlarmItems looks
// them up. An error returns at once and leaves the members set so far for OnStart to deal with.
HRESULT COPCAEComponentImpl::StartAlarms()
{
    zrl::ComPtr<IOPCConfiguration> configuration;
    HRESULT hr = GetStore(configuration);
    if (FAILED(hr))
        return hr;
    // Not tested for null here, because GetStore has already failed when there is no host.
    IOPCServerComponent* host = GetHost();
    zrl::ComPtr<IOPCNameSpaceInternal> nameSpace;
    hr = configuration->GetNameSpace(&nameSpace);
    if (FAILED(hr))
        return hr;
    // A store without an address space has no items to watch; the events still flow.
    if (nameSpace) {
        // The loader interface is what GetItemRecord uses to get from a leaf handle to its
        // element, so an address space that does not offer it fails the start.
        zrl::ComPtr<IOPCNameSpaceLoader> loader;
        hr = nameSpace->QueryInterface(IOPCNameSpaceLoader::kIID, reinterpret_cast<void**>(&loader));
        if (FAILED(hr))
            return hr;
        m_nameSpace = nameSpace;
        m_nameSpaceLoader = loader;
        hr = m_nameSpace->GetRootHandle(&m_root);
        if (FAILED(hr))
            return hr;
    }

    zrl::ComPtr<IOPCComponent> daComponent;
    hr = host->GetSubComponent(kUserKindDA, &daComponent);
    if (FAILED(hr))
        return hr;
    if (!daComponent)
        return E_FAIL;
    zrl::ComPtr<IOPCDAComponent> da;
    hr = daComponent->QueryInterface(IOPCDAComponent::kIID, reinterpret_cast<void**>(&da));
    if (FAILED(hr))
        return hr;
    hr = da->CreateServer(&m_server);
    if (FAILED(hr))
        return hr;

    // RegisterSourceConditions does nothing while m_root is null, so the address space and its
    // root are in place before the base class starts.
    hr = COPCAEComponent::OnStart();
    if (FAILED(hr))
        return hr;
    hr = CreateAlarmSources();
    if (FAILED(hr))
        return hr;
    return AttachAlarmItems();
}

// Sources go first because they were given the server and the component. The root handle is
// returned before m_nameSpace is released, and clearing it keeps the destructor from returning it
// a second time.
HRESULT COPCAEComponentImpl::OnStop()
{
    DisconnectAlarmSources();
    if (m_nameSpace && m_root != nullptr)
        m_nameSpace->ReleaseBranchHandle(m_root);
    m_root = nullptr;
    m_server.Release();
    m_nameSpaceLoader.Release();
    m_nameSpace.Release();
    return COPCAEComponent::OnStop();
}

// Disconnects under the lock, then swaps the maps into locals, so the members are empty when the
// lock is released. The locals are declared outside the locked block, so the references drop only
// after it, and a source's final release does not run under m_bindingLock.
HRESULT COPCAEComponentImpl::DisconnectAlarmSources()
{
    SourceMap digital;
    SourceMap limit;
    SourceMap third;
    {
        zrl::CriticalSectionLock lock(m_bindingLock);
        for (SourceMap* map : {&m_digitalSources, &m_limitSources, &m_thirdSources})
            for (auto& [id, source] : *map)
                source->Disconnect();
        digital.swap(m_digitalSources);
        limit.swap(m_limitSources);
        third.swap(m_thirdSources);
    }
    // The sources go outside the lock.
    return S_OK;
}

// Kinds are 0 for digital, 1 for limit and 2 for the third map; a higher kind or an unknown ID
// gives an empty pointer. The result holds its own reference, so the object outlives a later
// DisconnectAlarmSources, though it is disconnected by then.
zrl::ComPtr<IOPCAlarmSource> COPCAEComponentImpl::FindAlarmSource(DWORD kind, DWORD definitionId)
{
    zrl::CriticalSectionLock lock(m_bindingLock);
    SourceMap* maps[] = {&m_digitalSources, &m_limitSources, &m_thirdSources};
    if (kind >= 3)
        return {};
    const auto it = maps[kind]->find(definitionId);
    return it != maps[kind]->end() ? it->second : zrl::ComPtr<IOPCAlarmSource>();
}

// Counts per map, so a definition ID present in two kinds counts twice.
std::size_t COPCAEComponentImpl::AlarmSourceCount()
{
    zrl::CriticalSectionLock lock(m_bindingLock);
    return m_digitalSources.size() + m_limitSources.size() + m_thirdSources.size();
}

// ---- Alarm sources ----------------------------------------------------------------------------

HRESULT COPCAEComponentImpl::CreateAlarmSources()
{
    zrl::CriticalSectionLock lock(m_bindingLock);
    zrl::ComPtr<IOPCConfiguration> configuration;
    HRESULT hr = GetStore(configuration);
    if (FAILED(hr))
        return hr;
    const struct
    {
        HRESULT (IOPCConfiguration::*list)(DWORD*, DWORD**);
        HRESULT (IOPCConfiguration::*get)(DWORD, IUnknown**);
        SourceMap* map;
    } kinds[] = {
        {&IOPCConfiguration::GetDigitalAlarmDefinitionIDs, &IOPCConfiguration::GetDigitalAlarmDefinition,
         &m_digitalSources},
        {&IOPCConfiguration::GetLimitAlarmDefinitionIDs, &IOPCConfiguration::GetLimitAlarmDefinition, &m_limitSources},
        {&IOPCConfiguration::GetSpareDefinition4IDs, &IOPCConfiguration::GetSpareDefinition4, &m_thirdSources},
    };
    for (const auto& kind : kinds) {
        DWORD count = 0;
        zrl::TaskMemPtr<DWORD> ids;
        hr = (configuration.Get()->*kind.list)(&count, ids.put());
        if (FAILED(hr))
            return hr;
        for (DWORD i = 0; i < count; ++i) {
            // The result of AddAlarmSource is dropped on purpose here: AttachItem later finds no
            // entry for that ID and passes over its items.
            zrl::ComPtr<IUnknown> definition;
            // A definition that cannot be had or served is left out; its items stay unwatched.
            if (SUCCEEDED((configuration.Get()->*kind.get)(ids[i], &definition)) && definition)
                AddAlarmSource(definition.Get(), *kind.map);
        }
    }
    return S_OK;
}

// Reads all settings before creating the source, and enters the source in the map only after it
// has been configured and connected, so AttachItem never meets a half-prepared one. The map key is
// the definition's own ID, which AttachItem asks for again.
HRESULT COPCAEComponentImpl::AddAlarmSource(IUnknown* definitionObject, SourceMap& map)
{
    zrl::ComPtr<IOPCAlarmDefinition> definition;
    HRESULT hr = definitionObject->QueryInterface(IOPCAlarmDefinition::kIID, reinterpret_cast<void**>(&definition));
    if (FAILED(hr))
        return hr;
    double updateRate = 0.0;
    double deadband = 0.0;
    DWORD id = 0;
    if (FAILED(hr = definition->GetUpdateRate(&updateRate)) || FAILED(hr = definition->GetDeadband(&deadband)) ||
        FAILED(hr = definition->GetID(&id)))
        return hr;
    zrl::ComPtr<IUnknown> made;
    if (FAILED(hr = definition->CreateAlarmSource(&made)))
        return hr;
    zrl::ComPtr<IOPCAlarmSource> source;
    // Covers two cases: a failed QueryInterface keeps its own code, while a successful creation
    // that delivered no object becomes E_FAIL.
    if (!made || FAILED(hr = made->QueryInterface(IOPCAlarmSource::kIID, reinterpret_cast<void**>(&source))))
        return FAILED(hr) ? hr : E_FAIL;
    if (FAILED(hr = source->SetComponent(static_cast<IOPCAEComponentPrivate*>(this))) ||
        FAILED(hr = source->SetServer(m_server.Get())) || FAILED(hr = source->SetDefinition(definition.Get())) ||
        FAILED(hr = source->SetUpdateRate(updateRate)) || FAILED(hr = source->SetDeadband(deadband)) ||
        FAILED(hr = source->Connect()))
        return hr;
    try {
        map.insert_or_assign(id, source);
    } catch (const std::bad_alloc&) {
        // Connect has already succeeded, and a source that is not in the map would be out of reach
        // for DisconnectAlarmSources, so it is disconnected here.
        source->Disconnect();
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

// Opens or closes an update on every source, so that the items added during the walk are committed
// together. Takes m_bindingLock again when called from AttachAlarmItems, which the owning thread
// may do with a critical section.
HRESULT COPCAEComponentImpl::SetAlarmSourceBatch(BOOL begin)
{
    zrl::CriticalSectionLock lock(m_bindingLock);
    // A source whose group refuses its items watches what it accepted; the start goes on.
    for (SourceMap* map : {&m_digitalSources, &m_limitSources, &m_thirdSources})
        for (auto& [id, source] : *map) {
            if (begin)
                source->BeginUpdate();
            else
                source->CommitUpdate();
        }
    return S_OK;
}

HRESULT COPCAEComponentImpl::AttachAlarmItems()
{
    // Held across the whole walk, since AttachItem searches the maps without locking. WalkBranch
    // takes the registry lock inside it, so the order is binding lock, then registry lock; code
    // needing both must keep to that.
    zrl::CriticalSectionLock lock(m_bindingLock);
    HRESULT hr = SetAlarmSourceBatch(TRUE);
    if (FAILED(hr))
        return hr;
    hr = S_OK;
    if (m_nameSpace && m_root != nullptr)
        hr = AttachBranchAlarms(m_root);
    // Runs after a failed walk too, so each BeginUpdate gets its CommitUpdate; the walk's result
    // is the one returned.
    SetAlarmSourceBatch(FALSE);
    return hr;
}

HRESULT COPCAEComponentImpl::AttachBranchAlarms(COPCBranchHandle* branch)
{
    return WalkBranch(branch, &COPCAEComponentImpl::AttachItemAlarms);
}

// Handles one leaf for the walk. An item can join up to one source per kind; S_FALSE from a getter
// means no definition of that kind and moves on to the next, while a failure ends the whole walk.
HRESULT COPCAEComponentImpl::AttachItemAlarms(COPCLeafHandle* item)
{
    const struct
    {
        HRESULT (COPCAEComponentImpl::*get)(COPCLeafHandle*, IUnknown**);
        SourceMap* map;
    } kinds[] = {
        {&COPCAEComponentImpl::GetItemDigitalDefinition, &m_digitalSources},
        {&COPCAEComponentImpl::GetItemLimitDefinition, &m_limitSources},
        {&COPCAEComponentImpl::GetItemThirdDefinition, &m_thirdSources},
    };
    for (const auto& kind : kinds) {
        zrl::ComPtr<IUnknown> definition;
        HRESULT hr = (this->*kind.get)(item, &definition);
        if (FAILED(hr))
            return hr;
        if (hr != S_OK || !definition)
            continue;
        hr = AttachItem(item, definition.Get(), *kind.map);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// Adds the item to the source already made for its definition. Items sharing a definition share
// the source: two tags that both refer to limit definition 7 end up in the one source stored under
// 7 in m_limitSources.
HRESULT COPCAEComponentImpl::AttachItem(COPCLeafHandle* item, IUnknown* definitionObject, SourceMap& map)
{
    zrl::ComPtr<IOPCDeviceTag> record;
    HRESULT hr = GetAlarmRecord(item, record);
    if (hr != S_OK)
        return hr;
    std::u16string areas;
    if (FAILED(hr = BuildAreaList(item, areas)))
        return hr;
    zrl::TaskMemPtr<OLECHAR> itemIDText;
    if (FAILED(hr = m_nameSpace->GetLeafItemID(m_root, item, itemIDText.put())))
        return hr;
    zrl::ComPtr<IOPCAlarmDefinition> definition;
    if (FAILED(hr = definitionObject->QueryInterface(IOPCAlarmDefinition::kIID, reinterpret_cast<void**>(&definition))))
        return hr;
    zrl::TaskMemPtr<OLECHAR> conditionText;
    if (FAILED(hr = definition->GetConditionName(conditionText.put())))
        return hr;
    DWORD id = 0;
    // The string copies can throw, and an exception must not leave through the HRESULT interface,
    // so it becomes a counted E_OUTOFMEMORY. Missing texts are passed on as empty strings.
    try {
        const std::u16string itemID = itemIDText ? itemIDText.get() : u"";
        const std::u16string conditionName = conditionText ? conditionText.get() : u"";
        if (FAILED(hr = definition->GetID(&id)))
            return hr;
        const auto it = map.find(id);
        // No source: its creation failed, and the item stays unwatched.
        if (it == map.end())
            return S_OK;
        zrl::ComPtr<IUnknown> node;
        record->QueryInterface(IUnknown::kIID, reinterpret_cast<void**>(&node));
        return it->second->AddItem(node.Get(), itemID.c_str(), itemID.c_str(), areas.c_str(), conditionName.c_str(),
                                   nullptr);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
}

// ---- Condition instances ----------------------------------------------------------------------

HRESULT COPCAEComponentImpl::RegisterSourceConditions()
{
    if (!m_nameSpace || m_root == nullptr)
        return S_OK;
    zrl::CriticalSectionLock lock(RegistryLock());
    return RegisterBranchSourceConditions(m_root);
}

HRESULT COPCAEComponentImpl::RegisterBranchSourceConditions(COPCBranchHandle* branch)
{
    return WalkBranch(branch, &COPCAEComponentImpl::RegisterItemSourceConditions);
}

// Depth-first walk shared by attaching and registering: the leaves of a branch first, then its
// child branches. Holds the registry lock throughout, re-entered at each level. The first failure
// stops everything and is returned unchanged.
HRESULT COPCAEComponentImpl::WalkBranch(COPCBranchHandle* branch,
                                        HRESULT (COPCAEComponentImpl::*itemStep)(COPCLeafHandle*))
{
    zrl::CriticalSectionLock lock(RegistryLock());
    DWORD flags = 0;
    HRESULT hr = m_nameSpace->GetBranchFlags(branch, &flags);
    if (FAILED(hr))
        return hr;
    // Only branches with an alarm-generating item somewhere below carry the flag.
    if ((flags & kAlarmSubtreeFlag) == 0)
        return S_OK;

    COPCLeafHandle* leaf = nullptr;
    hr = m_nameSpace->GetFirstLeaf(branch, &leaf);
    // The end of the list arrives as an error code, so it is compared before the FAILED test; the
    // other way round every walk would end as a failure.
    while (hr != OPC_E_NS_NOMOREELEMENTS) {
        if (FAILED(hr))
            return hr;
        // Only failures stop the loop; an S_FALSE from the step, such as for an item without
        // alarms, goes on to the next leaf.
        hr = (this->*itemStep)(leaf);
        if (FAILED(hr)) {
            m_nameSpace->ReleaseLeafHandle(leaf);
            return hr;
        }
        COPCLeafHandle* next = nullptr;
        // The next handle is fetched from the current one, so the current one is released only
        // afterwards. If fetching fails, the old handle is still returned before the loop reports
        // the error.
        hr = m_nameSpace->GetNextLeaf(leaf, &next);
        m_nameSpace->ReleaseLeafHandle(leaf);
        leaf = next;
    }

    COPCBranchHandle* child = nullptr;
    hr = m_nameSpace->GetFirstBranch(branch, &child);
    while (hr != OPC_E_NS_NOMOREELEMENTS) {
        if (FAILED(hr))
            return hr;
        hr = WalkBranch(child, itemStep);
        if (hr != S_OK) {
            m_nameSpace->ReleaseBranchHandle(child);
            return hr;
        }
        COPCBranchHandle* next = nullptr;
        hr = m_nameSpace->GetNextBranch(child, &next);
        m_nameSpace->ReleaseBranchHandle(child);
        child = next;
    }
    return S_OK;
}

// S_FALSE means the leaf has no element or its element is not a device tag; callers treat that as
// an item to skip, not as an error.
HRESULT COPCAEComponentImpl::GetItemRecord(COPCLeafHandle* item, zrl::ComPtr<IOPCDeviceTag>& record)
{
    zrl::ComPtr<IOPCLeafElement> element;
    const HRESULT hr = m_nameSpaceLoader->GetLeafElement(item, &element);
    if (FAILED(hr))
        return hr;
    if (!element)
        return S_FALSE;
    if (FAILED(element->QueryInterface(IOPCDeviceTag::kIID, reinterpret_cast<void**>(&record))))
        return S_FALSE;
    return S_OK;
}

// The tag answers GetGenerateAlarms through its result code: S_OK means yes. For any other answer
// the record is released, so a caller holds one only together with S_OK.
HRESULT COPCAEComponentImpl::GetAlarmRecord(COPCLeafHandle* item, zrl::ComPtr<IOPCDeviceTag>& record)
{
    HRESULT hr = GetItemRecord(item, record);
    if (hr != S_OK)
        return hr;
    hr = record->GetGenerateAlarms();
    if (hr != S_OK)
        record.Release();
    return hr;
}

// Gives S_OK with a definition, S_FALSE with null when the item has no alarms or no reference of
// this kind, or the failure code. The output is cleared first, so it is null on the early returns.
HRESULT COPCAEComponentImpl::GetItemDefinition(COPCLeafHandle* item, HRESULT (IOPCDeviceTag::*get)(IUnknown**),
                                               IUnknown** definition)
{
    if (definition == nullptr)
        return E_INVALIDARG;
    *definition = nullptr;
    zrl::ComPtr<IOPCDeviceTag> record;
    HRESULT hr = GetAlarmRecord(item, record);
    if (hr != S_OK)
        return hr;
    hr = (record.Get()->*get)(definition);
    if (FAILED(hr))
        return hr;
    return *definition != nullptr ? S_OK : S_FALSE;
}

HRESULT COPCAEComponentImpl::GetItemDigitalDefinition(COPCLeafHandle* item, IUnknown** definition)
{
    return GetItemDefinition(item, &IOPCDeviceTag::GetDigitalAlarmDefinition, definition);
}

HRESULT COPCAEComponentImpl::GetItemLimitDefinition(COPCLeafHandle* item, IUnknown** definition)
{
    return GetItemDefinition(item, &IOPCDeviceTag::GetLimitAlarmDefinition, definition);
}

HRESULT COPCAEComponentImpl::GetItemThirdDefinition(COPCLeafHandle* item, IUnknown** definition)
{
    if (definition == nullptr)
        return E_INVALIDARG;
    *definition = nullptr;
    // The record is fetched only so that a failure reading the item still reaches the caller;
    // otherwise the answer is S_FALSE and AttachItemAlarms passes over this kind.
    zrl::ComPtr<IOPCDeviceTag> record;
    const HRESULT hr = GetAlarmRecord(item, record);
    // The data-tag record carries no reference of the third kind.
    return FAILED(hr) ? hr : S_FALSE;
}

// The definitions only decide whether an instance is made; the condition names are fixed. An item
// with both a digital and a limit reference gets two instances, DIGITAL_EXCEPTION and
// LIMIT_EXCEEDED, under the same source name.
HRESULT COPCAEComponentImpl::RegisterItemSourceConditions(COPCLeafHandle* item)
{
    zrl::ComPtr<IOPCDeviceTag> record;
    HRESULT hr = GetAlarmRecord(item, record);
    if (hr != S_OK)
        return FAILED(hr) ? hr : S_OK;
    // The third kind gets no condition instance.
    const struct
    {
        HRESULT (IOPCDeviceTag::*get)(IUnknown**);
        LPCWSTR condition;
    } kinds[] = {
        {&IOPCDeviceTag::GetDigitalAlarmDefinition, u"DIGITAL_EXCEPTION"},
        {&IOPCDeviceTag::GetLimitAlarmDefinition, u"LIMIT_EXCEEDED"},
    };
    for (const auto& kind : kinds) {
        zrl::ComPtr<IUnknown> definition;
        hr = (record.Get()->*kind.get)(&definition);
        if (FAILED(hr))
            return hr;
        if (definition) {
            hr = RegisterItemCondition(item, kind.condition);
            if (FAILED(hr))
                return hr;
        }
    }
    return S_OK;
}

// Uses the item ID as the source name, the same text AttachItem gives the alarm source. The
// condition must already be registered: a failed lookup goes back through the walk and ends it.
HRESULT COPCAEComponentImpl::RegisterItemCondition(COPCLeafHandle* item, LPCWSTR conditionName)
{
    zrl::ComPtr<IOPCConditionDefinition> definition;
    HRESULT hr = FindCondition(conditionName, &definition);
    if (FAILED(hr))
        return hr;
    std::u16string areas;
    hr = BuildAreaList(item, areas);
    if (FAILED(hr))
        return hr;
    LPWSTR itemID = nullptr;
    hr = m_nameSpace->GetLeafItemID(m_root, item, &itemID);
    if (FAILED(hr))
        return hr;
    std::u16string source;
    try {
        source = CoTaskMemToWString(itemID);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return CreateSourceCondition(definition.Get(), areas.c_str(), source.c_str(), nullptr);
}

// Climbs from the item's parent towards the root and joins the branch names with line feeds,
// innermost first. An item in Line1 below Plant gives "Line1", a line feed, then "Plant"; one
// directly under the root gives an empty list, as the root's name is left out.
HRESULT COPCAEComponentImpl::BuildAreaList(COPCLeafHandle* item, std::u16string& areas)
{
    areas.clear();
    if (!m_nameSpace)
        return E_UNEXPECTED;
    COPCBranchHandle* branch = nullptr;
    HRESULT hr = m_nameSpace->GetLeafParent(item, &branch);
    if (FAILED(hr))
        return hr;
    try {
        while (branch != nullptr && m_nameSpace->IsRootBranch(branch) != S_OK) {
            LPWSTR name = nullptr;
            hr = m_nameSpace->GetBranchName(branch, &name);
            if (FAILED(hr))
                return hr;
            // Added only between names, so the list has no leading or trailing separator.
            if (!areas.empty())
                areas += u'\n';
            areas += CoTaskMemToWString(name);
            hr = m_nameSpace->GetBranchParent(branch, &branch);
            if (FAILED(hr))
                return hr;
        }
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}
