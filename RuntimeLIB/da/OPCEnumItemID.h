// The IEnumString of IOPCBrowseServerAddressSpace::BrowseOPCItemIDs: walks the address space
// lazily from a browse position, one element per request, and keeps what it produced so that
// Reset replays it before the walk goes on.
#pragma once

#include "RuntimeLIB/da/OPCEnumInterfaces.h"
#include "platform/com/comptr.h"
#include "platform/com/object.h"
#include "platform/opc/opc_da.h"

#include <atomic>
#include <string>
#include <vector>

class COPCEnumItemID : public zrl::ComObjectRoot, public IEnumString, public IOPCEnumItemIDInit
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCEnumItemID)
    ZRL_INTERFACE_ENTRY(IEnumString)
    ZRL_INTERFACE_ENTRY(IOPCEnumItemIDInit)
    ZRL_END_INTERFACE_MAP()

    COPCEnumItemID() = default;
    ~COPCEnumItemID() override = default;

    HRESULT FinalConstruct() noexcept;
    void FinalRelease() noexcept;

    // IEnumString (Next and Reset also serve IOPCEnumItemIDInit)
    HRESULT Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) override;
    HRESULT Skip(ULONG celt) override;
    HRESULT Reset() override;
    HRESULT Clone(IEnumString** ppEnum) override;

    // IOPCEnumItemIDInit
    HRESULT SetAccessRightsFilter(DWORD rights) override;
    HRESULT SetNameSpace(IOPCNameSpaceInternal* nameSpace) override;
    HRESULT SetBrowseFilterType(DWORD type) override;
    HRESULT SetDataTypeFilter(VARTYPE vt) override;
    HRESULT SetFilterCriteria(LPCWSTR criteria) override;
    HRESULT SetPosition(COPCBranchHandle* position) override;
    HRESULT SetHost(IOPCDAComponent* component) override;

    // Creates an empty enumerator and asks it for its private interface; failures are counted
    // as out-of-memory results.
    static HRESULT Create(IOPCEnumItemIDInit** out);

private:
    HRESULT Restart() ZRL_REQUIRES(ObjectCriticalSection());
    void Clear() ZRL_REQUIRES(ObjectCriticalSection());
    void ReleaseStart() noexcept ZRL_REQUIRES(ObjectCriticalSection());
    COPCBranchHandle* StartPosition() const noexcept ZRL_REQUIRES(ObjectCriticalSection())
    {
        return m_start != nullptr ? m_start : m_startLent;
    }
    HRESULT GetNext(std::u16string& text) ZRL_REQUIRES(ObjectCriticalSection());
    HRESULT FetchNext(std::u16string& text) ZRL_REQUIRES(ObjectCriticalSection());
    HRESULT NextBranch(COPCBranchHandle** branch) ZRL_REQUIRES(ObjectCriticalSection());
    HRESULT NextLeaf(COPCLeafHandle** leaf) ZRL_REQUIRES(ObjectCriticalSection());
    COPCBranchHandle* CurrentBranch() const noexcept ZRL_REQUIRES(ObjectCriticalSection())
    {
        return m_stack.empty() ? StartPosition() : m_stack.back();
    }
    void CountCall(DWORD index) const;

    std::atomic<IOPCDAComponent*> m_host{nullptr}; // not held
    zrl::ComPtr<IOPCNameSpaceInternal> m_nameSpace ZRL_GUARDED_BY(ObjectCriticalSection());
    OPCNAMESPACETYPE m_organization ZRL_GUARDED_BY(ObjectCriticalSection()) = OPC_NS_HIERARCHIAL;
    COPCBranchHandle* m_root ZRL_GUARDED_BY(ObjectCriticalSection()) = nullptr;
    // The start position. The creator only lends its reference and gives it back when the
    // client's browse position is reset (a new configuration), possibly while this enumerator
    // lives on; so the walk starts from a copy of its own, made as soon as the namespace is known.
    COPCBranchHandle* m_start ZRL_GUARDED_BY(ObjectCriticalSection()) = nullptr; // owned copy
    // As given, until there is a namespace to copy it.
    COPCBranchHandle* m_startLent ZRL_GUARDED_BY(ObjectCriticalSection()) = nullptr;
    DWORD m_filterType ZRL_GUARDED_BY(ObjectCriticalSection()) = OPC_FLAT;
    std::u16string m_criteria ZRL_GUARDED_BY(ObjectCriticalSection());
    VARTYPE m_dataType ZRL_GUARDED_BY(ObjectCriticalSection()) = VT_EMPTY;
    DWORD m_rights ZRL_GUARDED_BY(ObjectCriticalSection()) = 0;

    // -1 none fetched yet, 0 m_leaf held, 1 no more leaves here.
    LONG m_leafState ZRL_GUARDED_BY(ObjectCriticalSection()) = -1;
    COPCLeafHandle* m_leaf ZRL_GUARDED_BY(ObjectCriticalSection()) = nullptr;
    // -1 descend next, 0 next sibling next, 1 walk ended.
    LONG m_branchState ZRL_GUARDED_BY(ObjectCriticalSection()) = -1;
    std::vector<COPCBranchHandle*> m_stack ZRL_GUARDED_BY(ObjectCriticalSection());
    HRESULT m_lastResult ZRL_GUARDED_BY(ObjectCriticalSection()) = E_FAIL;

    std::size_t m_replay ZRL_GUARDED_BY(ObjectCriticalSection()) = 0;
    std::vector<std::u16string> m_produced ZRL_GUARDED_BY(ObjectCriticalSection());
    bool m_walkEnded ZRL_GUARDED_BY(ObjectCriticalSection()) = false;
    bool m_enumerationEnded ZRL_GUARDED_BY(ObjectCriticalSection()) = false;
};
