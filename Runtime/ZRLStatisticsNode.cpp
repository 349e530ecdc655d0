/*
 * Ties an address-space item to one inspection figure of a device. Initialize must run first: it
 * finds the device through the path and the letter and name through the item's own leaf.
 * PrepareRead and PrepareWrite then hand the device to the operation, and GetProperty later picks
 * this node's figure out of the operation's response by letter. The node does no socket work
 * itself. Its bound members are shared under m_lock.
 */
#include "Runtime/ZRLStatisticsNode.h"

#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/base/critical_section.h"
#include "platform/com/alloc.h"
#include "platform/com/variant.h"

namespace {

// Yields null when the loader interface or the handle is missing or the lookup brings no element;
// the lookup's result code is not passed on.
zrl::ComPtr<IOPCBranchElement> BranchElement(IOPCNameSpaceInternal* nameSpace, COPCBranchHandle* handle)
{
    auto loader = QueryInterfaceAs<IOPCNameSpaceLoader>(nameSpace);
    zrl::ComPtr<IOPCBranchElement> element;
    if (loader && handle != nullptr)
        loader->GetBranchElement(handle, &element);
    return element;
}

zrl::ComPtr<IOPCLeafElement> LeafElement(IOPCNameSpaceInternal* nameSpace, COPCLeafHandle* leaf)
{
    auto loader = QueryInterfaceAs<IOPCNameSpaceLoader>(nameSpace);
    zrl::ComPtr<IOPCLeafElement> element;
    if (loader && leaf != nullptr)
        loader->GetLeafElement(leaf, &element);
    return element;
}

} // namespace

HRESULT ZRLInspStatItemNode::Initialize(IOPCNameSpaceInternal* nameSpace, DWORD count, COPCBranchHandle** path,
                                        COPCLeafHandle* leaf)
{
    HRESULT hr = COPCItemNode::Initialize(nameSpace, count, path, leaf);
    if (FAILED(hr))
        return hr;
    // The device is looked up at path[1], so a path of fewer than two entries cannot be used.
    if (count < 2 || path == nullptr)
        return E_FAIL;
    // A device entry that is not a device leaves the node without one; the operations are
    // then given none.
    const auto element = BranchElement(nameSpace, path[1]);
    auto device = QueryInterfaceAs<IZRLDevice>(element.Get());
    auto node = QueryInterfaceAs<IOPCNode>(element.Get());
    {
        // Held only for the two assignments, so the lookups before and after it call into other
        // objects without the lock.
        const zrl::CriticalSectionLock lock(m_lock);
        m_device = std::move(device);
        m_deviceNode = std::move(node);
    }
    const auto own = LeafElement(nameSpace, leaf);
    auto record = QueryInterfaceAs<IZRLInspStatItem>(own.Get());
    if (!record)
        return E_NOINTERFACE;
    SHORT flag = 0;
    if (FAILED(hr = record->GetRequestLetter(&flag)))
        return hr;
    auto identity = QueryInterfaceAs<IOPCNode>(own.Get());
    if (!identity)
        return E_NOINTERFACE;
    LPWSTR name = nullptr;
    if (FAILED(hr = identity->GetName(&name)))
        return hr;
    std::u16string text = TakeCoTaskText(name);
    // Letter and name are stored together as the last step: a failure above leaves both as they
    // were, and a reader under the lock sees no half-made change.
    const zrl::CriticalSectionLock lock(m_lock);
    m_inspectFlag = flag;
    m_name = std::move(text);
    return S_OK;
}

HRESULT ZRLInspStatItemNode::SetSimulated(BOOL simulated)
{
    return COPCItemNode::SetSimulated(simulated);
}

HRESULT ZRLInspStatItemNode::PrepareRead(IUnknown* operation, DWORD keyCount, const DWORD* keys)
{
    // A simulated node, or a request for other properties only, needs no device, so the operation
    // is left untouched and need not support the read interface.
    if (IsSimulatedNode() || !zrl::AsksForValue(keyCount, keys))
        return S_OK;
    auto read = QueryInterfaceAs<IZRLItemReadOperation>(operation);
    if (!read)
        return E_NOINTERFACE;
    // GetDevice adds a reference, which keeps the device alive through SetDevice even if
    // Initialize rebinds the node meanwhile.
    zrl::ComPtr<IZRLDevice> device;
    GetDevice(&device);
    return read->SetDevice(device.Get());
}

HRESULT ZRLInspStatItemNode::PrepareWrite(IUnknown* operation, DWORD keyCount, const DWORD* keys)
{
    if (IsSimulatedNode() || !zrl::AsksForValue(keyCount, keys))
        return S_OK;
    // The write counterpart of PrepareRead differs only in the interface asked for; an operation
    // without it is refused with E_NOINTERFACE.
    auto write = QueryInterfaceAs<IZRLItemWriteOperation>(operation);
    if (!write)
        return E_NOINTERFACE;
    zrl::ComPtr<IZRLDevice> device;
    GetDevice(&device);
    return write->SetDevice(device.Get());
}

HRESULT ZRLInspStatItemNode::GetProperty(IUnknown* operation, DWORD key, FILETIME* timestamp, WORD* quality,
                                         VARIANT* value)
{
    const HRESULT base = COPCItemNode::GetProperty(operation, key, timestamp, quality, value);
    // The base class answers first. Only its "unknown property" result for the value key leads on
    // to the statistics; any other outcome, success or failure, is returned as it is.
    if (base != OPC_E_INVALID_PID || key != kItemKeyValue)
        return base;
    if (value == nullptr)
        return E_INVALIDARG;
    auto read = QueryInterfaceAs<IZRLItemReadOperation>(operation);
    if (!read)
        return E_NOINTERFACE;
    SHORT flag = 0;
    GetInspectFlag(&flag);
    DWORD figure = 0;
    // The operation must already hold the response, since nothing is fetched here. A failure
    // returns before the variant is changed.
    const HRESULT hr = read->GetZRLResponse(static_cast<WORD>(flag), timestamp, quality, &figure);
    if (FAILED(hr))
        return hr;
    // Whatever the variant owns, such as a string, must be freed before its type is overwritten.
    // The caller therefore has to pass an initialised variant.
    if (value->vt != VT_EMPTY)
        ClearVariant(value);
    value->vt = VT_I4;
    // The figure travels as unsigned bits and becomes signed again here: 0xFFFFFFFF is -1.
    value->lVal = static_cast<LONG>(figure);
    return hr;
}

HRESULT ZRLInspStatItemNode::SetProperty(IUnknown* operation, DWORD key, const FILETIME& timestamp, WORD quality,
                                         const VARIANT* value)
{
    const HRESULT base = COPCItemNode::SetProperty(operation, key, timestamp, quality, value);
    // The base's refusal of the value key is turned into success, so that storing a value is not
    // reported as an error.
    if (base != OPC_E_INVALID_PID || key != kItemKeyValue)
        return base;
    return S_OK;
}

HRESULT ZRLInspStatItemNode::GetAccessRights(DWORD key, DWORD* rights)
{
    const HRESULT hr = COPCItemNode::GetAccessRights(key, rights);
    if (SUCCEEDED(hr) && key == kItemKeyValue) {
        SHORT flag = 0;
        GetInspectFlag(&flag);
        // Masking can only remove rights: readable and writable (3) becomes readable (1), and an
        // item the base made unreadable stays so.
        if (flag != kZRLProductNumberLetter)
            *rights &= OPC_READABLE;
    }
    return hr;
}

std::u16string ZRLInspStatItemNode::GetPeriodicTaskName(DWORD rateMs)
{
    zrl::ComPtr<IOPCNode> node;
    {
        // The node is copied under the lock and asked for its name afterwards, so m_lock is not
        // held during a call into another object.
        const zrl::CriticalSectionLock lock(m_lock);
        node = m_deviceNode;
    }
    std::u16string deviceName;
    LPWSTR name = nullptr;
    if (node && SUCCEEDED(node->GetName(&name)))
        deviceName = TakeCoTaskText(name);
    // Without a device node, or if its name cannot be read, the key is formed with an empty device
    // name.
    return zrl::ScanGroupKey(deviceName, zrl::kScanPathInspStat, rateMs);
}

HRESULT ZRLInspStatItemNode::GetName(LPWSTR* name)
{
    if (name == nullptr)
        return E_INVALIDARG;
    std::u16string copy;
    {
        // Only the copy needs the lock; the task allocation for the caller happens after it is
        // released.
        const zrl::CriticalSectionLock lock(m_lock);
        copy = m_name;
    }
    return WStringToCoTaskMem(copy, name);
}

HRESULT ZRLInspStatItemNode::GetInspectFlag(SHORT* flag)
{
    if (flag == nullptr)
        return E_INVALIDARG;
    const zrl::CriticalSectionLock lock(m_lock);
    *flag = m_inspectFlag;
    return S_OK;
}

HRESULT ZRLInspStatItemNode::GetDevice(IZRLDevice** device)
{
    if (device == nullptr)
        return S_OK;
    // The reference is added under the lock. Otherwise Initialize could replace the device, and
    // its last reference could go, between reading the pointer and AddRef.
    const zrl::CriticalSectionLock lock(m_lock);
    *device = m_device.Get();
    if (*device != nullptr)
        (*device)->AddRef();
    return S_OK;
}

HRESULT CreateZRLInspStatItemNode(IUnknown** itemNode)
{
    if (itemNode == nullptr)
        return E_POINTER;
    *itemNode = nullptr;
    // The class inherits IUnknown through more than one interface, so the pointer is obtained as
    // IOPCItemNode, which converts without ambiguity. The reference from the creation passes to
    // the caller.
    IOPCItemNode* node = nullptr;
    const HRESULT hr =
        zrl::CreateComInstance<ZRLInspStatItemNode>(nullptr, IOPCItemNode::kIID, reinterpret_cast<void**>(&node));
    if (FAILED(hr))
        return hr;
    *itemNode = node;
    return S_OK;
}
