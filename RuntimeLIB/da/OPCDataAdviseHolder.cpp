/*
 * Keeps a list of advises, each a format, flags, a sink and a connection number, and tells the
 * sinks when data changes. Advise adds an entry and Unadvise removes it by number, while
 * EnumAdvise and SendOnDataChange copy the list under m_mutex and work on the copy after leaving
 * it. A sink may therefore call back into the holder during a notification, and changes it makes
 * there count from the next one.
 */
#include "RuntimeLIB/da/OPCDataAdviseHolder.h"

#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "platform/base/critical_section.h"
#include "platform/com/connection.h"
#include "platform/com/enumerators.h"
#include "platform/com/hglobal.h"

HRESULT COPCDataAdviseHolder::CreateInstance(IDataAdviseHolder** holder)
{
    return CountOutOfMemory(zrl::CreateComInstance<COPCDataAdviseHolder>(nullptr, IDataAdviseHolder::kIID,
                                                                         reinterpret_cast<void**>(holder)));
}

HRESULT COPCDataAdviseHolder::Advise(IDataObject* /*dataObject*/, FORMATETC* format, DWORD advf, IAdviseSink* sink,
                                     DWORD* connection)
{
    if (format == nullptr || sink == nullptr || connection == nullptr)
        return E_INVALIDARG;
    *connection = 0;
    zrl::StatDataEntry entry;
    HRESULT hr = entry.format.Assign(*format);
    if (FAILED(hr))
        return CountOutOfMemory(hr);
    entry.advf = advf;
    entry.sink = sink;
    entry.connection = zrl::NextConnectionCookie();
    // Read before the push_back below, because the entry is moved from there.
    const DWORD number = entry.connection;
    {
        zrl::CriticalSectionLock lock(m_mutex);
        try {
            m_advises.push_back(std::move(entry));
        } catch (const std::bad_alloc&) {
            return CountOutOfMemory(E_OUTOFMEMORY);
        }
    }
    *connection = number;
    return S_OK;
}

HRESULT COPCDataAdviseHolder::Unadvise(DWORD connection)
{
    // Declared outside the locked block so that the sink's reference, perhaps its last, is dropped
    // after m_mutex is left.
    zrl::ComPtr<IAdviseSink> released;
    {
        zrl::CriticalSectionLock lock(m_mutex);
        // A connection of 0 ends the loop at once, leaving released empty and so giving
        // OLE_E_NOCONNECTION.
        for (auto it = m_advises.begin(); connection != 0 && it != m_advises.end(); ++it) {
            if (it->connection == connection) {
                released = std::move(it->sink);
                m_advises.erase(it);
                break;
            }
        }
    }
    return released ? S_OK : OLE_E_NOCONNECTION;
}

HRESULT COPCDataAdviseHolder::EnumAdvise(IEnumSTATDATA** advises)
{
    if (advises == nullptr)
        return E_POINTER;
    *advises = nullptr;
    std::vector<zrl::StatDataEntry> copies;
    {
        zrl::CriticalSectionLock lock(m_mutex);
        try {
            copies.resize(m_advises.size());
        } catch (const std::bad_alloc&) {
            return CountOutOfMemory(E_OUTOFMEMORY);
        }
        for (std::size_t i = 0; i < m_advises.size(); ++i) {
            const HRESULT hr = copies[i].Assign(m_advises[i]);
            if (FAILED(hr))
                return CountOutOfMemory(hr);
        }
    }
    return CountOutOfMemory(zrl::CreateEnumSTATDATA(std::move(copies), advises));
}

HRESULT COPCDataAdviseHolder::SendOnDataChange(IDataObject* dataObject, DWORD /*reserved*/, DWORD /*advf*/)
{
    if (dataObject == nullptr)
        return S_OK;
    std::vector<zrl::StatDataEntry> copies;
    {
        zrl::CriticalSectionLock lock(m_mutex);
        try {
            copies.resize(m_advises.size());
        } catch (const std::bad_alloc&) {
            return S_OK;
        }
        for (std::size_t i = 0; i < m_advises.size(); ++i)
            copies[i].Assign(m_advises[i]);
    }
    for (zrl::StatDataEntry& advise : copies) {
        // Advise refuses a null sink, so an empty one here means that the copy of this entry did
        // not complete.
        if (!advise.sink)
            continue;
        FORMATETC format = advise.format.Get();
        STGMEDIUM medium{};
        if (FAILED(dataObject->GetData(&format, &medium)))
            continue;
        advise.sink->OnDataChange(&format, &medium);
        // The medium belongs to this method and is freed as soon as the sink returns, so a sink
        // that needs the data later must copy it during the call.
        ReleaseStgMedium(&medium);
    }
    return S_OK;
}
