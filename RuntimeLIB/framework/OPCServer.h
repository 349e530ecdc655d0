// The common base of the client-facing server objects (the DA and the AE server object): the OPC
// Common interface IOPCCommon with the server's entry-wrapper tracing, and the error texts that
// IOPCServer::GetErrorString shares.
#pragma once

#include "RuntimeLIB/framework/OPCEntryTrace.h"
#include "RuntimeLIB/framework/OPCInterfaces.h"
#include "platform/com/comptr.h"
#include "platform/opc/opc_common.h"
#include "platform/service/sync.h"

#include <set>
#include <string>
#include <utility>

class COPCStopwatch;

// GetOPCErrorText: the code is not one of the OPC codes the server explains.
inline constexpr HRESULT kNoOPCErrorText = MakeHResult(0xC0040403u);

inline constexpr LCID kLocaleSystemDefault = 0x800;
inline constexpr LCID kLocaleNeutral = 0;

// Component kinds of a server object.
inline constexpr DWORD kServerKindDA = 0;
inline constexpr DWORD kServerKindAE = 1;

class COPCServer : public IOPCCommon
{
public:
    COPCServer();
    virtual ~COPCServer();
    COPCServer(const COPCServer&) = delete;
    COPCServer& operator=(const COPCServer&) = delete;

    void SetComponent(DWORD kind) noexcept { m_kind = kind; }
    DWORD GetComponentKind() const noexcept { return m_kind; }

    // ---- IOPCCommon (entry wrappers)
    HRESULT SetLocaleID(LCID dwLcid) override;
    HRESULT GetLocaleID(LCID* pdwLcid) override;
    HRESULT QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid) override;
    HRESULT GetErrorString(HRESULT dwError, LPWSTR* ppString) override;
    HRESULT SetClientName(LPCWSTR szName) override;

    // A new CoTaskMem text for the code: the server's own text of an OPC code, else the
    // system's message (E_FAIL when it has none).
    virtual HRESULT FormatSystemError(HRESULT code, LCID locale, LPWSTR* text);
    virtual HRESULT _GetErrorString(HRESULT code, LPWSTR* text);
    virtual HRESULT _GetLocaleID(LCID* locale);
    virtual HRESULT _QueryAvailableLocaleIDs(DWORD* count, LCID** locales);
    virtual HRESULT _SetClientName(LPCWSTR name);
    virtual HRESULT _SetLocaleID(LCID locale);
    // S_OK with a static text, or kNoOPCErrorText. The locale is not used: the texts exist in
    // one language.
    virtual HRESULT GetOPCErrorText(HRESULT code, LCID locale, const char16_t** text);

    std::u16string GetClientName() const;

protected:
    // Set by the derived server object; each may be null.
    void SetAEStatistics(IOPCAEComponentPrivate* statistics) noexcept { m_aeStatistics = statistics; }
    void SetDAStatistics(IOPCDAComponent* statistics) noexcept { m_daStatistics = statistics; }
    void SetServerComponent(IOPCServerComponent* component) noexcept { m_serverComponent = component; }
    IOPCServerComponent* GetServerComponent() const noexcept { return m_serverComponent.Get(); }
    COPCStopwatch* GetStopwatch() const noexcept { return m_stopwatch; }

    // Traces "Entering <name>", runs the implementation and traces "Leaving <name>" with its
    // result, when the object has a server component; otherwise just runs it.
    template <class Implementation>
    HRESULT EntryWrapper(const char16_t* name, Implementation&& implementation)
    {
        return TracedEntry(m_serverComponent.Get(), name, std::forward<Implementation>(implementation));
    }

private:
    // Raises the statistics counter of a call (0 = _SetLocaleID ... 4 = _SetClientName).
    void CountCall(DWORD call) noexcept;

    DWORD m_kind = kServerKindDA;
    COPCStopwatch* m_stopwatch = nullptr;
    std::set<LCID> m_locales ZRL_GUARDED_BY(m_cs);
    LCID m_locale ZRL_GUARDED_BY(m_cs) = kLocaleSystemDefault;
    std::u16string m_clientName ZRL_GUARDED_BY(m_cs) = u"$NotAssigned";
    mutable CRITICAL_SECTION m_cs;
    // Set while the derived object is made, before any client call: read without the lock.
    zrl::ComPtr<IOPCAEComponentPrivate> m_aeStatistics;
    zrl::ComPtr<IOPCDAComponent> m_daStatistics;
    zrl::ComPtr<IOPCServerComponent> m_serverComponent;
};
