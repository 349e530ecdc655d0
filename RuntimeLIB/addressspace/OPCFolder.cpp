/*
 * Implements the text, simulate flag and record data of address-space folders, and the root
 * folder, whose item path and separator are empty strings. Folder members are read and written
 * under the address-space lock. A folder counts as simulated when its own flag or one further up
 * the parent chain is set.
 */
#include "RuntimeLIB/addressspace/OPCNode.h"

#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCStrings.h"

// ---- COPCFolder / COPCRootFolder -------------------------------------------------------------

HRESULT COPCFolder::GetText(LPWSTR* text)
{
    COPCAddressSpaceLock lock;
    return OutText(m_text, text);
}

HRESULT COPCFolder::GetSimulateFlag(DWORD* flag)
{
    if (flag == nullptr)
        return E_INVALIDARG;
    COPCAddressSpaceLock lock;
    *flag = m_simulate;
    return S_OK;
}

HRESULT COPCFolder::IsSimulated()
{
    // The lock stays held during the walk up, so the parent's call takes it again on the same
    // thread; it has to be re-entrant.
    COPCAddressSpaceLock lock;
    if (m_simulate != 0)
        return S_OK;
    zrl::ComPtr<IOPCFolder> parent = QueryInterfaceAs<IOPCFolder>(m_parent);
    return parent ? parent->IsSimulated() : S_FALSE;
}

void COPCFolder::SetSimulateFlag(DWORD flag)
{
    COPCAddressSpaceLock lock;
    m_simulate = flag;
}

void COPCFolder::SetText(std::u16string text)
{
    COPCAddressSpaceLock lock;
    m_text = std::move(text);
}

void COPCFolder::SetFromRecord(const char* name, LONG sequence, SHORT simulate)
{
    COPCAddressSpaceLock lock;
    m_name = AnsiToWString(name);
    m_id = sequence;
    m_simulate = simulate != 0 ? 1 : 0;
}

HRESULT COPCRootFolder::GetItemPath(OPCNODEREF, OPCNODEREF, LPWSTR* path)
{
    return OutText(u"", path);
}

HRESULT COPCRootFolder::GetSeparator(LPWSTR* text)
{
    return OutText(u"", text);
}

// The change scope opens before the lock, and Deliver runs after the lock is released, even when a
// removal failed. The first removal error ends both loops and takes precedence over a delivery
// error.
HRESULT COPCRootFolder::HideAllChildren()
{
    COPCItemChangeScope scope;
    HRESULT hr = S_OK;
    {
        COPCAddressSpaceLock lock;
        for (auto it = m_branches.begin(); SUCCEEDED(hr) && it != m_branches.end(); ++it)
            hr = it->second->Remove(TRUE, TRUE);
        for (auto it = m_leaves.begin(); SUCCEEDED(hr) && it != m_leaves.end(); ++it)
            hr = it->second->Remove(TRUE, TRUE);
    }
    const HRESULT delivered = scope.Deliver();
    if (FAILED(hr))
        return hr;
    return FAILED(delivered) ? delivered : S_OK;
}

HRESULT CreateRootFolder(IUnknown* outer, REFIID riid, void** ppv)
{
    const HRESULT hr = zrl::CreateComInstance<COPCRootFolder>(outer, riid, ppv);
    return CountOutOfMemory(hr);
}
