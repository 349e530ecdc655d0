// Support for IDataObject implementations: the advise holder that keeps the DAdvise
// connections of a data object, and the IDataAdviseHolder interface.
#pragma once

#include "platform/base/critical_section.h"
#include "platform/com/comptr.h"
#include "platform/com/formatetc.h"
#include "platform/com/interfaces.h"

#include <cstddef>
#include <vector>

struct IDataAdviseHolder : IUnknown
{
    ZRL_IID(0x00000110, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
    virtual HRESULT Advise(IDataObject* pDataObject, FORMATETC* pFetc, DWORD advf, IAdviseSink* pAdvise,
                           DWORD* pdwConnection) = 0;
    virtual HRESULT Unadvise(DWORD dwConnection) = 0;
    virtual HRESULT EnumAdvise(IEnumSTATDATA** ppenumAdvise) = 0;
    virtual HRESULT SendOnDataChange(IDataObject* pDataObject, DWORD dwReserved, DWORD advf) = 0;

protected:
    ~IDataAdviseHolder() = default;
};

inline constexpr IID IID_IDataAdviseHolder = IDataAdviseHolder::kIID;

namespace zrl {

// The advise connections of one data object, in the order of their DAdvise. Thread-safe; sinks
// are called only outside its lock (SendOnDataChange, or a caller working on GetAdvises).
class DataAdviseHolder
{
public:
    // A holder made with adviseSupported false answers OLE_E_ADVISENOTSUPPORTED to DAdvise,
    // DUnadvise and EnumDAdvise.
    explicit DataAdviseHolder(bool adviseSupported = true) noexcept : m_adviseSupported(adviseSupported) {}
    DataAdviseHolder(const DataAdviseHolder&) = delete;
    DataAdviseHolder& operator=(const DataAdviseHolder&) = delete;
    ~DataAdviseHolder() = default;

    // Keeps a copy of the FORMATETC (its own target device), advf and the sink with a
    // reference; the connection number comes from NextConnectionCookie. E_INVALIDARG for a null
    // argument. advf is kept and reported; SendOnDataChange honours ADVF_NODATA and
    // ADVF_ONLYONCE.
    HRESULT DAdvise(const FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink, DWORD* pdwConnection) noexcept;
    // OLE_E_NOCONNECTION for 0 or a number that names no connection.
    HRESULT DUnadvise(DWORD dwConnection) noexcept;
    // An enumerator over copies of the connections, also when there is none.
    HRESULT EnumDAdvise(IEnumSTATDATA** ppenumAdvise) noexcept;

    // Copies of the connections, each with a sink reference.
    HRESULT GetAdvises(std::vector<StatDataEntry>& advises) const noexcept;
    // One connection; OLE_E_NOCONNECTION when there is none.
    HRESULT GetAdvise(DWORD connection, StatDataEntry& advise) const noexcept;
    std::size_t GetAdviseCount() const noexcept;
    void UnadviseAll() noexcept;

    // For every connection: asks `dataObject` for its data in the connection's format (not for
    // ADVF_NODATA, which gets an empty medium), calls the sink's OnDataChange and releases the
    // medium; a connection whose GetData fails is skipped. An ADVF_ONLYONCE connection is
    // removed after its call. S_OK, or E_OUTOFMEMORY when no snapshot could be taken.
    HRESULT SendOnDataChange(IDataObject* dataObject) noexcept;

private:
    const bool m_adviseSupported;
    mutable CRITICAL_SECTION m_mutex;
    std::vector<StatDataEntry> m_advises ZRL_GUARDED_BY(m_mutex);
};

} // namespace zrl
