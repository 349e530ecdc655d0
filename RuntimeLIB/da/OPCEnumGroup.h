// The enumerator of IOPCServer::CreateGroupEnumerator: one snapshot of a server object's groups,
// offered as IEnumUnknown (the groups) and IEnumString (their names) through two tear-offs that
// share the snapshot, the position and the lock. Internal groups ("$$...") are never listed.
#pragma once

#include "RuntimeLIB/da/OPCDAInterfaces.h"
#include "RuntimeLIB/da/OPCEnumInterfaces.h"
#include "platform/com/comptr.h"
#include "platform/com/enumerators.h"
#include "platform/com/object.h"

class COPCEnumGroup;

class COPCEnumGroupUnknown : public zrl::TearOffRoot<COPCEnumGroup>, public IEnumUnknown
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCEnumGroupUnknown)
    ZRL_INTERFACE_ENTRY(IEnumUnknown)
    ZRL_END_INTERFACE_MAP()

    HRESULT Next(ULONG celt, IUnknown** rgelt, ULONG* pceltFetched) override;
    HRESULT Skip(ULONG celt) override;
    HRESULT Reset() override;
    HRESULT Clone(IEnumUnknown** ppEnum) override;
};

class COPCEnumGroupString : public zrl::TearOffRoot<COPCEnumGroup>, public IEnumString
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCEnumGroupString)
    ZRL_INTERFACE_ENTRY(IEnumString)
    ZRL_END_INTERFACE_MAP()

    HRESULT Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) override;
    HRESULT Skip(ULONG celt) override;
    HRESULT Reset() override;
    HRESULT Clone(IEnumString** ppEnum) override;
};

class COPCEnumGroup : public zrl::ComObjectRoot, public IOPCEnumGroupInit
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCEnumGroup)
    ZRL_INTERFACE_ENTRY(IOPCEnumGroupInit)
    ZRL_INTERFACE_ENTRY_CACHED_TEAR_OFF(IEnumUnknown, COPCEnumGroupUnknown, m_unknownTearOff)
    ZRL_INTERFACE_ENTRY_CACHED_TEAR_OFF(IEnumString, COPCEnumGroupString, m_stringTearOff)
    ZRL_END_INTERFACE_MAP()

    COPCEnumGroup() = default;
    ~COPCEnumGroup() override = default;

    void FinalRelease() noexcept;

    // IOPCEnumGroupInit
    HRESULT SetServer(IOPCInternalServer* server) override;
    HRESULT SetGroups(LONG count, IOPCInternalGroup** groups) override;
    HRESULT SetPosition(LONG position) override;
    HRESULT SetScope(DWORD scope) override;

    // The work of both enumeration interfaces.
    HRESULT NextUnknown(ULONG celt, IUnknown** rgelt, ULONG* pceltFetched);
    HRESULT NextString(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched);
    HRESULT Skip(ULONG celt);
    HRESULT Reset();
    // A copy at the same position, asked for `riid` (the interface Clone was called through).
    HRESULT Clone(REFIID riid, void** ppEnum);

    // Creates an empty enumerator and asks it for `riid`; failures are counted as out-of-memory
    // results.
    static HRESULT Create(REFIID riid, void** out);

private:
    // The next snapshot entry; E_FAIL at the end.
    HRESULT NextGroup(zrl::ComPtr<IOPCInternalGroup>& group) ZRL_REQUIRES(ObjectCriticalSection());
    bool ListsNothing() const noexcept ZRL_REQUIRES(ObjectCriticalSection());

    zrl::ComPtr<IOPCInternalServer> m_server ZRL_GUARDED_BY(ObjectCriticalSection());
    zrl::EnumCursor<zrl::ComPtr<IOPCInternalGroup>> m_groups ZRL_GUARDED_BY(ObjectCriticalSection());
    DWORD m_scope ZRL_GUARDED_BY(ObjectCriticalSection()) = 0;

    // Last: the tear-offs go before the fields they work on.
    zrl::TearOffCache<COPCEnumGroupUnknown> m_unknownTearOff;
    zrl::TearOffCache<COPCEnumGroupString> m_stringTearOff;
};
