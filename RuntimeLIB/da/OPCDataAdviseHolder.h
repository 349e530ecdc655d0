// The server's own IDataAdviseHolder: the DA 1.0 advises of one runtime group, in the order of
// their Advise. ADVF flags are kept and reported only. Sinks are called from a snapshot, never
// under the holder's lock.
#pragma once

#include "platform/base/critical_section.h"
#include "platform/com/comptr.h"
#include "platform/com/dataobject.h"
#include "platform/com/formatetc.h"
#include "platform/com/object.h"

#include <vector>

class COPCDataAdviseHolder : public zrl::ComObjectRoot, public IDataAdviseHolder
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCDataAdviseHolder)
    ZRL_INTERFACE_ENTRY(IDataAdviseHolder)
    ZRL_END_INTERFACE_MAP()

    // E_OUTOFMEMORY (counted) when it cannot be allocated.
    static HRESULT CreateInstance(IDataAdviseHolder** holder);

    // The data object is not used: renderings come from the one given to SendOnDataChange.
    HRESULT Advise(IDataObject* dataObject, FORMATETC* format, DWORD advf, IAdviseSink* sink,
                   DWORD* connection) override;
    // OLE_E_NOCONNECTION for 0 or a number that names no advise.
    HRESULT Unadvise(DWORD connection) override;
    // An enumerator over a copy of the advises, also when there is none.
    HRESULT EnumAdvise(IEnumSTATDATA** advises) override;
    // One rendering per advise in its own format; a failed rendering skips that advise.
    HRESULT SendOnDataChange(IDataObject* dataObject, DWORD reserved, DWORD advf) override;

private:
    CRITICAL_SECTION m_mutex;
    std::vector<zrl::StatDataEntry> m_advises ZRL_GUARDED_BY(m_mutex);
};
