#include "RuntimeLIB/ae/OPCAEComponentImpl.h"

#include "RuntimeLIB/addressspace/OPCDeviceTag.h"
#include "RuntimeLIB/addressspace/OPCNode.h"
#include "RuntimeLIB/framework/OPCUtils.h"
#include "platform/com/object.h"

#include <new>

namespace {

constexpr DWORD kAlarmSubtreeFlag = kBrowseSubtreeB;

} // namespace

HRESULT COPCAEComponentImpl::CreateInstance(IUnknown* outer, REFIID riid, void** ppv)
{
    return zrl::CreateComInstance<COPCAEComponentImpl>(outer, riid, ppv);
}

COPCAEComponentImpl::COPCAEComponentImpl()
{
    InitializeCriticalSection(&m_bindingLock);
}

COPCAEComponentImpl::~COPCAEComponentImpl()
{
    // A component destroyed while started still hands its root handle back.
    if (m_nameSpace && m_root != nullptr)
        m_nameSpace->ReleaseBranchHandle(m_root);
    m_root = nullptr;
    DeleteCriticalSection(&m_bindingLock);
}

// ---- Start and stop ---------------------------------------------------------------------------

HRESULT COPCAEComponentImpl::OnStart()
{
    const HRESULT hr = StartAlarms();
    if (FAILED(hr)) {
        Stop();
        return hr;
    }
    return S_OK;
}

HRESULT COPCAEComponentImpl::StartAlarms()
{
    IOPCServerComponent* host = GetHost();
    if (host == nullptr)
        return E_UNEXPECTED;

    zrl::ComPtr<IOPCConfiguration> configuration;
    HRESULT hr = host->GetConfiguration(&configuration);
    if (FAILED(hr))
        return hr;
    if (!configuration)
        return E_FAIL;
    zrl::ComPtr<IOPCNameSpaceInternal> nameSpace;
    hr = configuration->GetNameSpace(&nameSpace);
    if (FAILED(hr))
        return hr;
    // A store without an address space has no items to watch; the events still flow.
    if (nameSpace) {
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

    return COPCAEComponent::OnStart();
}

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

HRESULT COPCAEComponentImpl::DisconnectAlarmSources()
{
    std::map<DWORD, zrl::ComPtr<IUnknown>> digital;
    std::map<DWORD, zrl::ComPtr<IUnknown>> limit;
    std::map<DWORD, zrl::ComPtr<IUnknown>> third;
    {
        zrl::CriticalSectionLock lock(m_bindingLock);
        digital.swap(m_digitalSources);
        limit.swap(m_limitSources);
        third.swap(m_thirdSources);
    }
    return S_OK;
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
    while (hr != OPC_E_NS_NOMOREELEMENTS) {
        if (FAILED(hr))
            return hr;
        hr = RegisterItemSourceConditions(leaf);
        if (FAILED(hr)) {
            m_nameSpace->ReleaseLeafHandle(leaf);
            return hr;
        }
        COPCLeafHandle* next = nullptr;
        hr = m_nameSpace->GetNextLeaf(leaf, &next);
        m_nameSpace->ReleaseLeafHandle(leaf);
        leaf = next;
    }

    COPCBranchHandle* child = nullptr;
    hr = m_nameSpace->GetFirstBranch(branch, &child);
    while (hr != OPC_E_NS_NOMOREELEMENTS) {
        if (FAILED(hr))
            return hr;
        hr = RegisterBranchSourceConditions(child);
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

HRESULT COPCAEComponentImpl::GetItemDefinition(COPCLeafHandle* item,
                                               HRESULT (IOPCDeviceTag::*get)(IUnknown**),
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
    zrl::ComPtr<IOPCDeviceTag> record;
    const HRESULT hr = GetAlarmRecord(item, record);
    // The data-tag record carries no reference of the third kind.
    return FAILED(hr) ? hr : S_FALSE;
}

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
