/*
 * Keeps a data object's advise connections and notifies their sinks when the data changes. DAdvise
 * stores a copy of the format with a counted sink, and DUnadvise or UnadviseAll removes it.
 * EnumDAdvise and SendOnDataChange both work on the copies made by GetAdvises, so m_mutex is not
 * held while the data object or a sink is called. Entries taken out of the list are declared ahead
 * of the lock and so destroyed after it.
 */
#include "platform/com/dataobject.h"

#include "platform/base/critical_section.h"
#include "platform/com/alloc.h"
#include "platform/com/connection.h"
#include "platform/com/enumerators.h"
#include "platform/com/hglobal.h"

#include <utility>

namespace zrl {

HRESULT DataAdviseHolder::DAdvise(const FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink,
                                  DWORD* pdwConnection) noexcept
{
    if (pdwConnection != nullptr)
        *pdwConnection = 0;
    // Tested before the arguments, so a holder without advise support gives this answer even for
    // null pointers.
    if (!m_adviseSupported)
        return OLE_E_ADVISENOTSUPPORTED;
    if (pformatetc == nullptr || pAdvSink == nullptr || pdwConnection == nullptr)
        return E_INVALIDARG;
    if (!AllocationAllowed())
        return E_OUTOFMEMORY;

    // Filled before the lock is taken, so a format copy that fails leaves the list untouched.
    StatDataEntry entry;
    HRESULT hr = entry.format.Assign(*pformatetc);
    if (FAILED(hr))
        return hr;
    entry.advf = advf;
    entry.sink = pAdvSink;
    {
        zrl::CriticalSectionLock lock(m_mutex);
        try {
            m_advises.reserve(m_advises.size() + 1);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY; // the entry and its sink go after the lock
        }
        // Drawn only once there is room, so a refused call uses up no number. It is copied out
        // before the entry is moved away.
        entry.connection = NextConnectionCookie();
        *pdwConnection = entry.connection;
        m_advises.push_back(std::move(entry));
    }
    return S_OK;
}

HRESULT DataAdviseHolder::DUnadvise(DWORD dwConnection) noexcept
{
    if (!m_adviseSupported)
        return OLE_E_ADVISENOTSUPPORTED;
    StatDataEntry removed; // released after the lock
    {
        zrl::CriticalSectionLock lock(m_mutex);
        for (auto it = m_advises.begin(); it != m_advises.end(); ++it) {
            if (it->connection == dwConnection && dwConnection != 0) {
                removed = std::move(*it);
                m_advises.erase(it);
                return S_OK;
            }
        }
    }
    return OLE_E_NOCONNECTION;
}

HRESULT DataAdviseHolder::EnumDAdvise(IEnumSTATDATA** ppenumAdvise) noexcept
{
    if (ppenumAdvise == nullptr)
        return E_POINTER;
    *ppenumAdvise = nullptr;
    if (!m_adviseSupported)
        return OLE_E_ADVISENOTSUPPORTED;
    std::vector<StatDataEntry> advises;
    const HRESULT hr = GetAdvises(advises);
    if (FAILED(hr))
        return hr;
    return CreateEnumSTATDATA(std::move(advises), ppenumAdvise);
}

HRESULT DataAdviseHolder::GetAdvises(std::vector<StatDataEntry>& advises) const noexcept
{
    if (!AllocationAllowed())
        return E_OUTOFMEMORY;
    std::vector<StatDataEntry> snapshot;
    {
        zrl::CriticalSectionLock lock(m_mutex);
        try {
            // Creates empty entries first and fills them with Assign, because copying an entry can
            // fail with an HRESULT.
            snapshot.resize(m_advises.size());
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        for (std::size_t i = 0; i < m_advises.size(); ++i) {
            const HRESULT hr = snapshot[i].Assign(m_advises[i]);
            if (FAILED(hr))
                return hr; // the partial copy goes after the lock
        }
    }
    advises.swap(snapshot);
    return S_OK;
}

HRESULT DataAdviseHolder::GetAdvise(DWORD connection, StatDataEntry& advise) const noexcept
{
    StatDataEntry found;
    {
        zrl::CriticalSectionLock lock(m_mutex);
        for (const StatDataEntry& entry : m_advises) {
            if (entry.connection == connection && connection != 0) {
                const HRESULT hr = found.Assign(entry);
                if (FAILED(hr))
                    return hr;
                break;
            }
        }
    }
    // Stored connections never have number 0, so 0 here means the search found nothing. The
    // caller's entry is then left unchanged.
    if (found.connection == 0)
        return OLE_E_NOCONNECTION;
    std::swap(advise, found);
    return S_OK;
}

std::size_t DataAdviseHolder::GetAdviseCount() const noexcept
{
    zrl::CriticalSectionLock lock(m_mutex);
    return m_advises.size();
}

void DataAdviseHolder::UnadviseAll() noexcept
{
    std::vector<StatDataEntry> removed;
    // Locals are destroyed in reverse order, so the lock goes before `removed` and the sinks are
    // released outside it.
    zrl::CriticalSectionLock lock(m_mutex);
    removed.swap(m_advises);
}

HRESULT DataAdviseHolder::SendOnDataChange(IDataObject* dataObject) noexcept
{
    if (dataObject == nullptr)
        return E_INVALIDARG;
    // The list is fixed here: a sink that disconnects during the loop is still called from its
    // copy, and one added meanwhile waits for the next change.
    std::vector<StatDataEntry> advises;
    const HRESULT hr = GetAdvises(advises);
    if (FAILED(hr))
        return hr;
    for (StatDataEntry& advise : advises) {
        FORMATETC format = advise.format.Get();
        STGMEDIUM medium{};
        // With ADVF_NODATA the medium stays TYMED_NULL, so the sink gets no data and
        // ReleaseStgMedium has nothing to free.
        medium.tymed = TYMED_NULL;
        // Skipping also passes over the removal below, so an ADVF_ONLYONCE connection whose
        // GetData failed stays for the next change.
        if ((advise.advf & ADVF_NODATA) == 0 && FAILED(dataObject->GetData(&format, &medium)))
            continue;
        advise.sink->OnDataChange(&format, &medium);
        ReleaseStgMedium(&medium);
        // With ADVF_NODATA and ADVF_ONLYONCE together, the sink gets one call without data and is
        // then removed. The result is ignored because the sink may already have disconnected
        // itself during the call.
        if ((advise.advf & ADVF_ONLYONCE) != 0)
            DUnadvise(advise.connection);
    }
    return S_OK;
}

} // namespace zrl
