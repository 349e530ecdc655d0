// The AE area browser: areas are the branches and sources the leaves of the DA address space.
// Each browser makes a DA server object of its own and translates the AE browse calls into that
// object's address-space browsing, so the browse position lives there and every browser has its
// own. The area and source browse prefixes the client's filter with the alarm marker and leaves
// the matching to the DA side. The browser takes no lock of its own.
#pragma once

#include "RuntimeLIB/ae/OPCAEInterfaces.h"
#include "platform/com/comptr.h"
#include "platform/com/object.h"
#include "platform/opc/opc_ae.h"
#include "platform/opc/opc_da.h"

#include <atomic>

// What the event server object calls, in this order, right after making a browser.
struct IOPCEventAreaBrowserPrivate : IUnknown
{
    ZRL_IID(0xC13722F1, 0x0233, 0x11D3, 0xB0, 0x78, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    // Keeps the server object and makes the browser's own DA server object through the DA
    // component of the server object's component.
    virtual HRESULT Initialize(IOPCEventServerPrivate* server) = 0;
    virtual HRESULT SetComponent(IOPCServerComponent* component) = 0;
    virtual HRESULT SetAEComponent(IOPCAEComponentPrivate* component) = 0;

protected:
    ~IOPCEventAreaBrowserPrivate() = default;
};

// The prefix that marks an area or source browse for the DA side.
inline constexpr char16_t kAlarmBrowsePrefix[] = u"$$ALARM:";

class COPCEventAreaBrowser : public zrl::ComObjectRoot, public IOPCEventAreaBrowser, public IOPCEventAreaBrowserPrivate
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCEventAreaBrowser)
    ZRL_INTERFACE_ENTRY(IOPCEventAreaBrowser)
    ZRL_INTERFACE_ENTRY(IOPCEventAreaBrowserPrivate)
    ZRL_END_INTERFACE_MAP()

    // Process-wide diagnostic counts: live browsers and browsers ever created.
    static LONG GetInstanceCount() noexcept;
    static LONG GetTotalInstanceCount() noexcept;

    COPCEventAreaBrowser() noexcept;
    ~COPCEventAreaBrowser() override;

    // ---- IOPCEventAreaBrowser (entry points)
    HRESULT ChangeBrowsePosition(OPCAEBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) override;
    HRESULT BrowseOPCAreas(OPCAEBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                           IEnumString** ppIEnumString) override;
    HRESULT GetQualifiedAreaName(LPCWSTR szAreaName, LPWSTR* pszQualifiedAreaName) override;
    HRESULT GetQualifiedSourceName(LPCWSTR szSourceName, LPWSTR* pszQualifiedSourceName) override;

    // ---- Implementations
    virtual HRESULT _ChangeBrowsePosition(OPCAEBROWSEDIRECTION direction, LPCWSTR name);
    virtual HRESULT _BrowseOPCAreas(OPCAEBROWSETYPE browseType, LPCWSTR filterCriteria, IEnumString** names);
    virtual HRESULT _GetQualifiedAreaName(LPCWSTR name, LPWSTR* qualifiedName);
    virtual HRESULT _GetQualifiedSourceName(LPCWSTR name, LPWSTR* qualifiedName);

    // ---- IOPCEventAreaBrowserPrivate
    HRESULT Initialize(IOPCEventServerPrivate* server) override;
    HRESULT SetComponent(IOPCServerComponent* component) override;
    HRESULT SetAEComponent(IOPCAEComponentPrivate* component) override;

private:
    template <class Implementation>
    HRESULT EntryWrapper(const char16_t* name, Implementation&& implementation);
    void CountCall(DWORD index) noexcept;

    // Set before the client gets the browser and not changed afterwards.
    zrl::ComPtr<IOPCEventServerPrivate> m_server;
    zrl::ComPtr<IOPCServerComponent> m_component;
    zrl::ComPtr<IOPCAEComponentPrivate> m_ae;
    zrl::ComPtr<IOPCBrowseServerAddressSpace> m_browse;

    static std::atomic<LONG> s_live;
    static std::atomic<LONG> s_total;
};
