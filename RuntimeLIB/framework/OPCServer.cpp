/*
 * Answers a client's calls for its locale, its name and error texts. Each public IOPCCommon method
 * hands the method of the same name with a leading underscore to EntryWrapper, which traces it
 * when a server component is set. The underscore methods first count the call in the statistics of
 * the server's kind and then take m_cs, which guards the locale set, the current locale and the
 * client name. Error texts come from the server's own table where it knows the code, otherwise
 * from the system.
 */
#include "RuntimeLIB/framework/OPCServer.h"

#include "RuntimeLIB/framework/OPCComponentHost.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "RuntimeLIB/framework/OPCSystem.h"
#include "RuntimeLIB/framework/OPCTrace.h"
#include "platform/com/alloc.h"

#include <algorithm>
#include <new>

namespace {

struct ErrorText
{
    DWORD code;
    const char16_t* text;
};

constexpr ErrorText kErrorTexts[] = {
    {0xC0040001u, u"The value of the handle is invalid."},
    {0xC0040004u, u"The server cannot convert the data between the requested data type and the canonical data type."},
    {0xC0040005u, u"The requested operation cannot be done on a public group."},
    {0xC0040006u, u"The Items AccessRights do not allow the operation."},
    {0xC0040007u, u"The item is no longer available in the server address space."},
    {0xC0040008u, u"The item definition doesn't conform to the server's syntax."},
    {0xC0040009u, u"The filter string was not valid."},
    {0xC004000Au, u"The item's access path is not known to the server."},
    {0xC004000Bu, u"The value was out of range."},
    {0xC004000Cu, u"Duplicate name not allowed."},
    {0xC0040010u, u"The server's configuration file is an invalid format."},
    {0xC0040011u, u"The server could not locate the requested object."},
    {0xC0040204u, u"The time does not match the latest active time."},
    {0xC0040205u, u"A refresh is currently in progress."},
    {0xC0040206u, u"Information is not available."},
    {0x0004000Du, u"The server does not support the requested data rate but will use the closest available rate."},
    {0x0004000Eu, u"A value passed to WRITE was accepted but the output was clamped."},
    {0x0004000Fu, u"The operation cannot be completed because the object still has references that exist."},
    {0x00040200u, u"The condition has already been acknowleged."},
    {0x00040201u, u"The buffer time parameter was invalid."},
    {0x00040202u, u"The max size parameter was invalid."},
};

// This code has two meanings, so it stays out of the table: GetOPCErrorText picks the area text
// for an AE server and the property text for any other kind.
constexpr DWORD kPropertyOrAreaCode = 0xC0040203u;

// First counter of the IOPCCommon calls in each kind's statistics table.
constexpr DWORD kDACallCounters = 6;
constexpr DWORD kAECallCounters = 22;

// These values are offsets added to the first counter of the server's kind: _SetClientName is 4,
// so it raises counter 10 for DA and 26 for AE. Another order here would count calls under the
// wrong entry.
enum : DWORD
{
    kCallSetLocaleID,
    kCallGetLocaleID,
    kCallQueryAvailableLocaleIDs,
    kCallGetErrorString,
    kCallSetClientName,
};

} // namespace

COPCServer::COPCServer()
{
    if (COPCComponentHost* host = COPCComponentHost::GetInstance())
        m_stopwatch = host->GetStopwatch();
    // Nothing adds to the set later, so _SetLocaleID accepts just these two values, 0x800 and 0.
    m_locales.insert(kLocaleSystemDefault);
    m_locales.insert(kLocaleNeutral);
}

COPCServer::~COPCServer()
{
    m_serverComponent.Release();
    m_daStatistics.Release();
    m_aeStatistics.Release();
}

std::u16string COPCServer::GetClientName() const
{
    zrl::CriticalSectionLock lock(m_cs);
    return m_clientName;
}

void COPCServer::CountCall(DWORD call) noexcept
{
    // An AE server without AE statistics counts nothing; it does not fall back to the DA table.
    if (m_kind == kServerKindAE) {
        if (m_aeStatistics)
            m_aeStatistics->AddCallCount(kAECallCounters + call, 1);
    } else if (m_daStatistics) {
        m_daStatistics->AddToCounter(kDACallCounters + call, 1);
    }
}

// ---- Entry wrappers ---------------------------------------------------------------------------

HRESULT COPCServer::SetLocaleID(LCID dwLcid)
{
    return EntryWrapper(u"IOPCCommon::SetLocaleID", [&] { return _SetLocaleID(dwLcid); });
}

HRESULT COPCServer::GetLocaleID(LCID* pdwLcid)
{
    return EntryWrapper(u"IOPCCommon::GetLocaleID", [&] { return _GetLocaleID(pdwLcid); });
}

HRESULT COPCServer::QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid)
{
    return EntryWrapper(u"IOPCCommon::QueryAvailableLocaleIDs",
                        [&] { return _QueryAvailableLocaleIDs(pdwCount, pdwLcid); });
}

HRESULT COPCServer::GetErrorString(HRESULT dwError, LPWSTR* ppString)
{
    return EntryWrapper(u"IOPCCommon::GetErrorString", [&] { return _GetErrorString(dwError, ppString); });
}

HRESULT COPCServer::SetClientName(LPCWSTR szName)
{
    return EntryWrapper(u"IOPCCommon::SetClientName", [&] { return _SetClientName(szName); });
}

// ---- Implementations --------------------------------------------------------------------------

HRESULT COPCServer::_SetLocaleID(LCID locale)
{
    CountCall(kCallSetLocaleID);
    zrl::CriticalSectionLock lock(m_cs, zrl::kLockCountersSecond);
    // The call has been counted by now, even if it is refused here. A refusal leaves the previous
    // locale in force.
    if (m_locales.find(locale) == m_locales.end())
        return E_INVALIDARG;
    m_locale = locale;
    return S_OK;
}

HRESULT COPCServer::_GetLocaleID(LCID* locale)
{
    CountCall(kCallGetLocaleID);
    zrl::CriticalSectionLock lock(m_cs);
    if (locale == nullptr)
        return E_INVALIDARG;
    *locale = m_locale;
    return S_OK;
}

HRESULT COPCServer::_QueryAvailableLocaleIDs(DWORD* count, LCID** locales)
{
    CountCall(kCallQueryAvailableLocaleIDs);
    zrl::CriticalSectionLock lock(m_cs);
    // Each output that was passed is cleared before the arguments are judged, so a failing call
    // leaves no stale count or pointer behind.
    if (count != nullptr)
        *count = 0;
    if (locales != nullptr)
        *locales = nullptr;
    if (count == nullptr || locales == nullptr)
        return E_INVALIDARG;
    if (m_locales.empty())
        return E_FAIL;
    LCID* array = zrl::TaskAllocArray<LCID>(m_locales.size());
    if (array == nullptr)
        return CountOutOfMemory(E_OUTOFMEMORY);
    // A std::set runs in ascending order, so the client receives 0 and then 0x800, with a count of
    // 2. The outputs are filled only after the allocation has succeeded.
    std::copy(m_locales.begin(), m_locales.end(), array);
    *locales = array;
    *count = static_cast<DWORD>(m_locales.size());
    return S_OK;
}

HRESULT COPCServer::_GetErrorString(HRESULT code, LPWSTR* text)
{
    CountCall(kCallGetErrorString);
    zrl::CriticalSectionLock lock(m_cs);
    // The locale is read under m_cs, and the virtual FormatSystemError also runs with the lock
    // held, so an override must not wait for a thread that needs m_cs.
    return FormatSystemError(code, m_locale, text);
}

HRESULT COPCServer::_SetClientName(LPCWSTR name)
{
    CountCall(kCallSetClientName);
    zrl::CriticalSectionLock lock(m_cs, zrl::kLockCountersSecond);
    if (name == nullptr)
        return E_INVALIDARG;
    // The assignment may allocate. The exception must not reach the COM caller, and the old name
    // survives a failure.
    try {
        m_clientName = name;
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCServer::GetOPCErrorText(HRESULT code, LCID /*locale*/, const char16_t** text)
{
    if (text == nullptr)
        return E_POINTER;
    *text = nullptr;
    const DWORD value = static_cast<DWORD>(code);
    if (value == kPropertyOrAreaCode) {
        *text = m_kind == kServerKindAE ? u"The string was not recognized as an area name."
                                        : u"The server does not recognize the passed property ID.";
        return S_OK;
    }
    for (const ErrorText& entry : kErrorTexts) {
        if (entry.code == value) {
            *text = entry.text;
            return S_OK;
        }
    }
    // A separate code lets FormatSystemError tell an unlisted code, which it looks up in the
    // system, from a real failure, which it passes on.
    return kNoOPCErrorText;
}

HRESULT COPCServer::FormatSystemError(HRESULT code, LCID locale, LPWSTR* text)
{
    if (text == nullptr)
        return E_INVALIDARG;
    *text = nullptr;
    const char16_t* known = nullptr;
    const HRESULT hr = GetOPCErrorText(code, locale, &known);
    // 0xC004000B, for example, is found in the table and copied here; 0x80070005 is not listed and
    // goes on to the system's messages.
    if (SUCCEEDED(hr))
        return WStringToCoTaskMem(known, text);
    if (hr != kNoOPCErrorText)
        return hr;
    char buffer[1024];
    // No insert arguments are passed, so inserts are left unexpanded. The returned length bounds
    // the text, and 0 means that the system gave none.
    const DWORD length = FormatSystemMessage(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                             static_cast<DWORD>(code), locale, buffer, sizeof buffer, nullptr);
    if (length == 0)
        return E_FAIL;
    try {
        return WStringToCoTaskMem(AnsiToWString(std::string_view(buffer, length)), text);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
}
