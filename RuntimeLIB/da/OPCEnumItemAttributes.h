// The IEnumOPCItemAttributes of IOPCItemMgt::CreateEnumerator: a snapshot of a group's items,
// each record filled by its item when Next hands it out.
#pragma once

#include "RuntimeLIB/da/OPCDAInterfaces.h"
#include "RuntimeLIB/da/OPCEnumInterfaces.h"
#include "RuntimeLIB/da/OPCRuntimeGroupInterfaces.h"
#include "platform/com/comptr.h"
#include "platform/com/enumerators.h"
#include "platform/com/object.h"
#include "platform/opc/opc_da.h"

#include <atomic>

class COPCEnumItemAttributes : public zrl::ComObjectRoot,
                               public IEnumOPCItemAttributes,
                               public IOPCEnumItemAttributesInit
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCEnumItemAttributes)
    ZRL_INTERFACE_ENTRY(IEnumOPCItemAttributes)
    ZRL_INTERFACE_ENTRY(IOPCEnumItemAttributesInit)
    ZRL_END_INTERFACE_MAP()

    COPCEnumItemAttributes() = default;
    ~COPCEnumItemAttributes() override = default;

    void FinalRelease() noexcept;

    // IEnumOPCItemAttributes
    HRESULT Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) override;
    HRESULT Skip(ULONG celt) override;
    HRESULT Reset() override;
    HRESULT Clone(IEnumOPCItemAttributes** ppEnum) override;

    // IOPCEnumItemAttributesInit
    HRESULT SetItems(LONG count, IOPCInternalGroupItem** items) override;
    HRESULT SetPosition(LONG position) override;
    HRESULT SetGroup(IOPCInternalGroup* group) override;
    HRESULT SetHost(IOPCDAComponent* component) override;

    // Creates an empty enumerator and asks it for `riid`; failures are counted as out-of-memory
    // results.
    static HRESULT Create(REFIID riid, void** out);

private:
    void CountCall(DWORD index) const;

    std::atomic<IOPCDAComponent*> m_host{nullptr}; // not held
    zrl::ComPtr<IOPCInternalGroup> m_group ZRL_GUARDED_BY(ObjectCriticalSection());
    zrl::EnumCursor<zrl::ComPtr<IOPCInternalGroupItem>> m_items ZRL_GUARDED_BY(ObjectCriticalSection());
};
