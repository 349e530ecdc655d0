// The inspection-statistics item node: an item whose value is one figure of a sensor's
// inspection statistics, read with the sensor's text command instead of Modbus frames. The read
// operation recognises such nodes by IZRLInspStatItemNode and reads them by their letter.
#pragma once

#include "Runtime/ZRLItemNode.h"
#include "platform/base/critical_section.h"

struct IZRLDevice;

// The node's interface (the record of its row answers IZRLInspStatItem).
struct IZRLInspStatItemNode : IUnknown
{
    ZRL_IID(0x35AFE6B2, 0xDB73, 0x4A3C, 0x82, 0xA3, 0xBC, 0xD4, 0x19, 0x4B, 0xC0, 0x37);
    // The name of the item's own address-space node, task-allocated.
    virtual HRESULT GetName(LPWSTR* name) = 0;
    // The statistic's letter (the InspectFlag of the item's row).
    virtual HRESULT GetInspectFlag(SHORT* flag) = 0;
    // The device with a new reference (null when the node has none); a null out pointer is
    // accepted.
    virtual HRESULT GetDevice(IZRLDevice** device) = 0;

protected:
    ~IZRLInspStatItemNode() = default;
};
inline constexpr IID IID_IZRLInspStatItemNode = IZRLInspStatItemNode::kIID;

class ZRLInspStatItemNode : public COPCItemNode, public IZRLInspStatItemNode
{
public:
    ZRL_BEGIN_INTERFACE_MAP(ZRLInspStatItemNode)
    ZRL_INTERFACE_ENTRY(IOPCItemNode)
    ZRL_INTERFACE_ENTRY(IZRLInspStatItemNode)
    ZRL_INTERFACE_ENTRY_CHAIN(COPCItemNode)
    ZRL_END_INTERFACE_MAP()

    ZRLInspStatItemNode() = default;
    ~ZRLInspStatItemNode() override = default;

    // Binds the node to its device (the second path entry), its letter and its own name.
    HRESULT Initialize(IOPCNameSpaceInternal* nameSpace, DWORD count, COPCBranchHandle** path,
                       COPCLeafHandle* leaf) override;
    HRESULT SetSimulated(BOOL simulated) override;
    HRESULT PrepareRead(IUnknown* operation, DWORD keyCount, const DWORD* keys) override;
    HRESULT PrepareWrite(IUnknown* operation, DWORD keyCount, const DWORD* keys) override;
    HRESULT GetProperty(IUnknown* operation, DWORD key, FILETIME* timestamp, WORD* quality, VARIANT* value) override;
    // The value is never written to the sensor here; the write operation sends the product
    // number ('p') itself.
    HRESULT SetProperty(IUnknown* operation, DWORD key, const FILETIME& timestamp, WORD quality,
                        const VARIANT* value) override;
    // Statistics are read-only; only the product number ('p') may be written.
    HRESULT GetAccessRights(DWORD key, DWORD* rights) override;
    // "<device>@InspStat@<rate>": never the task of the device's Modbus items.
    std::u16string GetPeriodicTaskName(DWORD rateMs) override;

    // IZRLInspStatItemNode
    HRESULT GetName(LPWSTR* name) override;
    HRESULT GetInspectFlag(SHORT* flag) override;
    HRESULT GetDevice(IZRLDevice** device) override;

private:
    mutable CRITICAL_SECTION m_lock; // a leaf
    zrl::ComPtr<IZRLDevice> m_device ZRL_GUARDED_BY(m_lock);
    // The device's node, whose name the scan-group key carries.
    zrl::ComPtr<IOPCNode> m_deviceNode ZRL_GUARDED_BY(m_lock);
    std::u16string m_name ZRL_GUARDED_BY(m_lock);
    SHORT m_inspectFlag ZRL_GUARDED_BY(m_lock) = 0;
};

// The product-number letter: the one statistic a client may write.
inline constexpr SHORT kZRLProductNumberLetter = u'p';

// A new inspection-statistics item node as its IUnknown (IOPCItemNode identity).
HRESULT CreateZRLInspStatItemNode(IUnknown** itemNode);
