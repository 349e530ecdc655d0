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
    HRESULT Restart();
    void Clear();
    void ReleaseStart() noexcept;
    COPCBranchHandle* StartPosition() const noexcept { return m_start != nullptr ? m_start : m_startLent; }
    HRESULT GetNext(std::u16string& text);
    HRESULT FetchNext(std::u16string& text);
    HRESULT NextBranch(COPCBranchHandle** branch);
    HRESULT NextLeaf(COPCLeafHandle** leaf);
    COPCBranchHandle* CurrentBranch() const noexcept { return m_stack.empty() ? StartPosition() : m_stack.back(); }
    void CountCall(DWORD index) const;

    // Everything below is guarded by the object lock, except the host.
    std::atomic<IOPCDAComponent*> m_host{nullptr}; // not held
    zrl::ComPtr<IOPCNameSpaceInternal> m_nameSpace;
    OPCNAMESPACETYPE m_organization = OPC_NS_HIERARCHIAL;
    COPCBranchHandle* m_root = nullptr;
    // The start position. The creator only lends its reference and gives it back when the
    // client's browse position is reset (a new configuration), possibly while this enumerator
    // lives on; so the walk starts from a copy of its own, made as soon as the namespace is known.
    COPCBranchHandle* m_start = nullptr;     // owned copy
    COPCBranchHandle* m_startLent = nullptr; // as given, until there is a namespace to copy it
    DWORD m_filterType = OPC_FLAT;
    std::u16string m_criteria;
    VARTYPE m_dataType = VT_EMPTY;
    DWORD m_rights = 0;

    LONG m_leafState = -1; // -1 none fetched yet, 0 m_leaf held, 1 no more leaves here
    COPCLeafHandle* m_leaf = nullptr;
    LONG m_branchState = -1; // -1 descend next, 0 next sibling next, 1 walk ended
    std::vector<COPCBranchHandle*> m_stack;
    HRESULT m_lastResult = E_FAIL;

    std::size_t m_replay = 0;
    std::vector<std::u16string> m_produced;
    bool m_walkEnded = false;
    bool m_enumerationEnded = false;
};
