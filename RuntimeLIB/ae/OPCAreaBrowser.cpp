/*
 * Answers the alarm and event area-browse calls by forwarding them to the address-space interface
 * of a DA server object. A client call enters through EntryWrapper, which runs it inside
 * TracedEntry; the matching underscore method then counts it, translates its arguments and calls
 * m_browse. Initialize fills m_browse as its last step, and until that has succeeded a browse call
 * with valid arguments returns E_FAIL. The component pointers set afterwards serve tracing and
 * call counting, not the browsing itself.
 */
#include "RuntimeLIB/ae/OPCAreaBrowser.h"

#include "RuntimeLIB/framework/OPCComponent.h"
#include "RuntimeLIB/framework/OPCEntryTrace.h"
#include "RuntimeLIB/framework/OPCTrace.h"

#include <new>
#include <string>

namespace {

// Counter indexes of the browser's calls in the AE component's statistics.
enum : DWORD
{
    // These values go unchanged to the AE component's CountCall, so renumbering one books its
    // calls under another index.
    kStatChangeBrowsePosition = 40,
    kStatBrowseOPCAreas = 41,
    kStatGetQualifiedAreaName = 42,
    kStatGetQualifiedSourceName = 43,
};

} // namespace

// s_live falls again in the destructor while s_total only rises, so their difference is the number
// of browsers already destroyed.
std::atomic<LONG> COPCEventAreaBrowser::s_live{0};
std::atomic<LONG> COPCEventAreaBrowser::s_total{0};

LONG COPCEventAreaBrowser::GetInstanceCount() noexcept
{
    return s_live.load();
}

LONG COPCEventAreaBrowser::GetTotalInstanceCount() noexcept
{
    return s_total.load();
}

COPCEventAreaBrowser::COPCEventAreaBrowser() noexcept
{
    ++s_live;
    ++s_total;
}

COPCEventAreaBrowser::~COPCEventAreaBrowser()
{
    // The DA server object goes with this reference; the server object loses the browser's.
    m_browse.Release();
    m_ae.Release();
    m_component.Release();
    m_server.Release();
    // Counted down last, so a browser still counts as live while its references are being
    // released.
    --s_live;
}

// The template body sits in this source file because its callers are all here. m_component is
// passed as a raw pointer and is null until SetComponent has run.
template <class Implementation>
HRESULT COPCEventAreaBrowser::EntryWrapper(const char16_t* name, Implementation&& implementation)
{
    return TracedEntry(m_component.Get(), name, std::forward<Implementation>(implementation));
}

// Without an AE component the call goes uncounted, but the browse itself still proceeds.
void COPCEventAreaBrowser::CountCall(DWORD index) noexcept
{
    if (m_ae)
        m_ae->CountCall(index);
}

// ---- Entry points ---------------------------------------------------------------------------

HRESULT COPCEventAreaBrowser::ChangeBrowsePosition(OPCAEBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString)
{
    return EntryWrapper(u"IOPCEventAreaBrowser::ChangeBrowsePosition",
                        [&] { return _ChangeBrowsePosition(dwBrowseDirection, szString); });
}

HRESULT COPCEventAreaBrowser::BrowseOPCAreas(OPCAEBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                                             IEnumString** ppIEnumString)
{
    return EntryWrapper(u"IOPCEventAreaBrowser::BrowseOPCAreas",
                        [&] { return _BrowseOPCAreas(dwBrowseFilterType, szFilterCriteria, ppIEnumString); });
}

HRESULT COPCEventAreaBrowser::GetQualifiedAreaName(LPCWSTR szAreaName, LPWSTR* pszQualifiedAreaName)
{
    return EntryWrapper(u"IOPCEventAreaBrowser::GetQualifiedAreaName",
                        [&] { return _GetQualifiedAreaName(szAreaName, pszQualifiedAreaName); });
}

HRESULT COPCEventAreaBrowser::GetQualifiedSourceName(LPCWSTR szSourceName, LPWSTR* pszQualifiedSourceName)
{
    return EntryWrapper(u"IOPCEventAreaBrowser::GetQualifiedSourceName",
                        [&] { return _GetQualifiedSourceName(szSourceName, pszQualifiedSourceName); });
}

// ---- Implementations ------------------------------------------------------------------------

HRESULT COPCEventAreaBrowser::_ChangeBrowsePosition(OPCAEBROWSEDIRECTION direction, LPCWSTR name)
{
    // Counting comes before the argument checks, so rejected calls are included in the statistics.
    CountCall(kStatChangeBrowsePosition);
    // The AE and DA directions are separate enumerations, so they are matched by name instead of
    // being cast. An unknown direction is refused before the DA object is touched.
    OPCBROWSEDIRECTION mapped = OPC_BROWSE_UP;
    switch (direction) {
    case OPCAE_BROWSE_UP:
        mapped = OPC_BROWSE_UP;
        break;
    case OPCAE_BROWSE_DOWN:
        mapped = OPC_BROWSE_DOWN;
        break;
    case OPCAE_BROWSE_TO:
        mapped = OPC_BROWSE_TO;
        break;
    default:
        return E_INVALIDARG;
    }
    if (!m_browse)
        return E_FAIL;
    // The DA object holds the browse position, so a successful move here changes what the later
    // browse and name calls of this browser refer to.
    const HRESULT hr = m_browse->ChangeBrowsePosition(mapped, name);
    // Whatever the DA side says about a branch it refused, the AE client hears one code.
    if (FAILED(hr) && direction != OPCAE_BROWSE_UP)
        return OPC_E_INVALIDBRANCHNAME;
    // A failed move up names no branch, so its DA code reaches the client unchanged, whereas a
    // failed move down or to a branch was replaced above.
    return hr;
}

HRESULT COPCEventAreaBrowser::_BrowseOPCAreas(OPCAEBROWSETYPE browseType, LPCWSTR filterCriteria, IEnumString** names)
{
    CountCall(kStatBrowseOPCAreas);
    OPCBROWSETYPE mapped = OPC_BRANCH;
    switch (browseType) {
    case OPC_AREA:
        mapped = OPC_BRANCH;
        break;
    case OPC_SOURCE:
        mapped = OPC_LEAF;
        break;
    default:
        return E_INVALIDARG;
    }
    if (!m_browse)
        return E_FAIL;
    std::u16string filter;
    try {
        // A filter of Pump* becomes $$ALARM:Pump*, and a null filter leaves the bare prefix, so
        // the DA side can still recognise the alarm browse.
        filter = kAlarmBrowsePrefix;
        if (filterCriteria != nullptr)
            filter += filterCriteria;
    } catch (const std::bad_alloc&) {
        return ClientOutOfMemory(E_OUTOFMEMORY);
    }
    // VT_EMPTY and access rights 0 ask for no restriction by data type or access, which leaves the
    // prefixed text as the filter.
    return m_browse->BrowseOPCItemIDs(mapped, filter.c_str(), VT_EMPTY, 0, names);
}

HRESULT COPCEventAreaBrowser::_GetQualifiedAreaName(LPCWSTR name, LPWSTR* qualifiedName)
{
    CountCall(kStatGetQualifiedAreaName);
    if (!m_browse)
        return E_FAIL;
    // The cast is needed because the DA method takes a non-const string. Areas and sources both
    // resolve through GetItemID, against the DA object's current position.
    return m_browse->GetItemID(const_cast<LPWSTR>(name), qualifiedName);
}

HRESULT COPCEventAreaBrowser::_GetQualifiedSourceName(LPCWSTR name, LPWSTR* qualifiedName)
{
    CountCall(kStatGetQualifiedSourceName);
    if (!m_browse)
        return E_FAIL;
    return m_browse->GetItemID(const_cast<LPWSTR>(name), qualifiedName);
}

// ---- Set-up ---------------------------------------------------------------------------------

HRESULT COPCEventAreaBrowser::Initialize(IOPCEventServerPrivate* server)
{
    if (server == nullptr)
        return E_INVALIDARG;
    m_server = server;

    zrl::ComPtr<IOPCServerComponent> component;
    // This component is used just to reach the DA side and is dropped on return; m_component is
    // set separately by SetComponent.
    HRESULT hr = server->GetComponent(&component);
    if (FAILED(hr))
        return hr;
    // A success code with a null pointer is treated as a failure here and in the later steps, so
    // no step calls through null.
    if (!component)
        return E_FAIL;
    zrl::ComPtr<IOPCComponent> sub;
    hr = component->GetSubComponent(kUserKindDA, &sub);
    if (FAILED(hr))
        return hr;
    if (!sub)
        return E_FAIL;
    zrl::ComPtr<IOPCDAComponent> da;
    hr = sub->QueryInterface(IOPCDAComponent::kIID, reinterpret_cast<void**>(&da));
    if (FAILED(hr))
        return hr;
    zrl::ComPtr<IOPCServer> daServer;
    hr = da->CreateServer(&daServer);
    if (FAILED(hr))
        return hr;
    if (!daServer)
        return E_FAIL;
    // Only the browse interface is kept: the DA server object lives as long as the browser.
    zrl::ComPtr<IOPCBrowseServerAddressSpace> browse;
    hr = daServer->QueryInterface(IOPCBrowseServerAddressSpace::kIID, reinterpret_cast<void**>(&browse));
    if (FAILED(hr))
        return hr;
    // Stored after every step has succeeded, so a failed set-up never leaves a half-made browse
    // interface behind.
    m_browse = std::move(browse);
    return S_OK;
}

HRESULT COPCEventAreaBrowser::SetComponent(IOPCServerComponent* component)
{
    m_component = component;
    return S_OK;
}

HRESULT COPCEventAreaBrowser::SetAEComponent(IOPCAEComponentPrivate* component)
{
    // Passing null here turns call counting off, because CountCall tests the pointer.
    m_ae = component;
    return S_OK;
}
