/*
 * Resolves an item's path and leaf handles into interface pointers that it keeps, then takes the
 * device name and the tag's array shape from them. Initialize fills the path vectors, the leaf
 * pointers and the device name, and ends in Refresh, which can be called again to read the array
 * shape anew. GetPeriodicTaskName builds on the device name, so it belongs after a successful
 * Initialize.
 */
#include "RuntimeLIB/addressspace/OPCItemNode.h"

#include "RuntimeLIB/addressspace/OPCDeviceTag.h"
#include "RuntimeLIB/addressspace/OPCNode.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCStrings.h"

COPCDeviceItemNode::COPCDeviceItemNode() = default;

COPCDeviceItemNode::~COPCDeviceItemNode()
{
    m_leafConfig.Release();
    m_leafElement.Release();
    m_leafNode.Release();
    m_pathFolders.clear();
    m_pathElements.clear();
    m_pathNodes.clear();
}

HRESULT COPCDeviceItemNode::Initialize(IOPCNameSpaceInternal* nameSpace, DWORD count, COPCBranchHandle** path,
                                       COPCLeafHandle* leaf)
{
    HRESULT hr = COPCItemNode::Initialize(nameSpace, count, path, leaf);
    if (FAILED(hr))
        return hr;
    if (nameSpace == nullptr || (count != 0 && path == nullptr))
        return E_INVALIDARG;
    // path[0] gets no entry, so slot i - 1 belongs to path[i]: a count of 3 makes two entries, for
    // path[1] and path[2]. The test keeps a count of 0 from wrapping to a huge size.
    const std::size_t entries = count > 0 ? count - 1 : 0;
    try {
        m_pathNodes.assign(entries, {});
        m_pathElements.assign(entries, {});
        m_pathFolders.assign(entries, {});
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    zrl::ComPtr<IOPCNameSpaceLoader> loader;
    hr = nameSpace->QueryInterface(IOPCNameSpaceLoader::kIID, loader.ReleaseAndGetVoidAddress());
    if (FAILED(hr))
        return hr;
    for (DWORD i = 1; i < count; ++i) {
        zrl::ComPtr<IOPCBranchElement> element;
        hr = loader->GetBranchElement(path[i], &element);
        if (FAILED(hr))
            return hr;
        // Neither result is checked: an element without the interface leaves its slot null, so a
        // slot must be tested before use, as the device name step below does.
        element->QueryInterface(IOPCNode::kIID, m_pathNodes[i - 1].ReleaseAndGetVoidAddress());
        element->QueryInterface(IOPCFolder::kIID, m_pathFolders[i - 1].ReleaseAndGetVoidAddress());
        m_pathElements[i - 1] = std::move(element);
    }
    zrl::ComPtr<IOPCLeafElement> leafElement;
    hr = loader->GetLeafElement(leaf, &leafElement);
    if (FAILED(hr))
        return hr;
    leafElement->QueryInterface(IOPCNode::kIID, m_leafNode.ReleaseAndGetVoidAddress());
    leafElement->QueryInterface(IOPCDeviceTag::kIID, m_leafConfig.ReleaseAndGetVoidAddress());
    m_leafElement = std::move(leafElement);
    if (count > 1 && m_pathNodes[0]) {
        LPWSTR name = nullptr;
        hr = m_pathNodes[0]->GetName(&name);
        if (FAILED(hr))
            return hr;
        m_deviceName = CoTaskMemToWString(name);
    }
    return Refresh();
}

// An object without IOPCDeviceTag, or a tag whose vector is 0, gives S_OK with isArray FALSE and
// leaves count untouched.
HRESULT COPCDeviceItemNode::ReadArrayInfo(IUnknown* configuration, BOOL* isArray, LONG* lowerBound, DWORD* count)
{
    *isArray = FALSE;
    zrl::ComPtr<IOPCDeviceTag> tag;
    if (configuration == nullptr ||
        FAILED(configuration->QueryInterface(IOPCDeviceTag::kIID, tag.ReleaseAndGetVoidAddress())) || !tag)
        return S_OK;
    LONG vector = 0;
    HRESULT hr = tag->GetVector(&vector);
    if (FAILED(hr))
        return hr;
    if (vector == 0)
        return S_OK;
    LONG elements = 0;
    hr = tag->GetVectorBounds(lowerBound, &elements);
    if (FAILED(hr))
        return hr;
    *count = static_cast<DWORD>(elements);
    *isArray = TRUE;
    return S_OK;
}

HRESULT COPCDeviceItemNode::Refresh()
{
    if (!m_leafConfig)
        return S_OK;
    BOOL isArray = FALSE;
    LONG lowerBound = m_arrayLowerBound.load();
    DWORD count = m_arrayCount.load();
    const HRESULT hr = ReadArrayInfo(m_leafConfig.Get(), &isArray, &lowerBound, &count);
    if (FAILED(hr))
        return hr;
    // The bounds are stored only for an array. For a scalar the previous ones stay, so they mean
    // something only while m_isArray is set.
    m_isArray.store(isArray);
    if (isArray) {
        m_arrayLowerBound.store(lowerBound);
        m_arrayCount.store(count);
    }
    return S_OK;
}

std::u16string COPCDeviceItemNode::GetPeriodicTaskName(DWORD rateMs)
{
    // A device "PLC1" at a rate of 500 gives "PLC1@500". The digits are ASCII, so widening each
    // char is exact.
    std::u16string name = m_deviceName;
    name.push_back(u'@');
    for (char c : std::to_string(rateMs))
        name.push_back(static_cast<char16_t>(c));
    return name;
}
