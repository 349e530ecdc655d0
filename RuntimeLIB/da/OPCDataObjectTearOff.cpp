/*
 * Forwards the group's IDataObject calls to the data object of the runtime group. Each entry point
 * hands its name and a lambda to the group's EntryWrapper, and the lambda calls the underscore
 * method of the same name. That method asks Target for the runtime data object and, if it gets
 * one, passes the arguments on unchanged. The object has no state but the pointer to its group,
 * whose lock, removed flag and reference count it uses.
 */
#include "RuntimeLIB/da/OPCDataObjectTearOff.h"

#include "RuntimeLIB/da/OPCGroup.h"

namespace {

// Numbers that Target passes to the group's CountCall, one for each underscore method. A new
// method needs a number of its own, or its calls are counted with those of another.
enum : DWORD
{
    kStatDAdvise = 65,
    kStatDUnadvise = 66,
    kStatEnumDAdvise = 67,
    kStatGetData = 68,
    kStatQueryGetData = 69,
    kStatGetDataHere = 70,
    kStatGetCanonicalFormatEtc = 71,
    kStatSetData = 72,
    kStatEnumFormatEtc = 73,
};

} // namespace

HRESULT COPCDataObjectTearOff::QueryInterface(REFIID riid, void** ppv)
{
    // COM identity requires this detour: a query for IUnknown through this interface must give the
    // same pointer as one through the group's other interfaces.
    return static_cast<IOPCItemMgt*>(m_group)->QueryInterface(riid, ppv);
}

ULONG COPCDataObjectTearOff::AddRef()
{
    // A client that holds only IDataObject thereby keeps the group alive, and with it this object.
    return static_cast<IOPCItemMgt*>(m_group)->AddRef();
}

ULONG COPCDataObjectTearOff::Release()
{
    // The last release can destroy the group and this object along with it, so no member may be
    // touched after this call.
    return static_cast<IOPCItemMgt*>(m_group)->Release();
}

// ---- Entry points ---------------------------------------------------------------------------------

HRESULT COPCDataObjectTearOff::GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium)
{
    // The lambda captures the parameters by reference, here and in the other entry points, so it
    // has to run before the entry point returns.
    return m_group->EntryWrapper(u"IDataObject::GetData", [&] { return _GetData(pformatetcIn, pmedium); });
}

HRESULT COPCDataObjectTearOff::GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium)
{
    return m_group->EntryWrapper(u"IDataObject::GetDataHere", [&] { return _GetDataHere(pformatetc, pmedium); });
}

HRESULT COPCDataObjectTearOff::QueryGetData(FORMATETC* pformatetc)
{
    return m_group->EntryWrapper(u"IDataObject::QueryGetData", [&] { return _QueryGetData(pformatetc); });
}

HRESULT COPCDataObjectTearOff::GetCanonicalFormatEtc(FORMATETC* pformatectIn, FORMATETC* pformatetcOut)
{
    return m_group->EntryWrapper(u"IDataObject::GetCanonicalFormatEtc",
                                 [&] { return _GetCanonicalFormatEtc(pformatectIn, pformatetcOut); });
}

HRESULT COPCDataObjectTearOff::SetData(FORMATETC* pformatetc, STGMEDIUM* pmedium, BOOL fRelease)
{
    return m_group->EntryWrapper(u"IDataObject::SetData", [&] { return _SetData(pformatetc, pmedium, fRelease); });
}

HRESULT COPCDataObjectTearOff::EnumFormatEtc(DWORD dwDirection, IEnumFORMATETC** ppenumFormatEtc)
{
    return m_group->EntryWrapper(u"IDataObject::EnumFormatEtc",
                                 [&] { return _EnumFormatEtc(dwDirection, ppenumFormatEtc); });
}

HRESULT COPCDataObjectTearOff::DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink, DWORD* pdwConnection)
{
    return m_group->EntryWrapper(u"IDataObject::DAdvise",
                                 [&] { return _DAdvise(pformatetc, advf, pAdvSink, pdwConnection); });
}

HRESULT COPCDataObjectTearOff::DUnadvise(DWORD dwConnection)
{
    return m_group->EntryWrapper(u"IDataObject::DUnadvise", [&] { return _DUnadvise(dwConnection); });
}

HRESULT COPCDataObjectTearOff::EnumDAdvise(IEnumSTATDATA** ppenumAdvise)
{
    return m_group->EntryWrapper(u"IDataObject::EnumDAdvise", [&] { return _EnumDAdvise(ppenumAdvise); });
}

// ---- Implementations ------------------------------------------------------------------------------

// The removed flag is tested under the group's state lock; the runtime group is called after the
// lock is left, because an advise may prime its sink (a client) at once.
HRESULT COPCDataObjectTearOff::Target(DWORD counter, IDataObject** target)
{
    // Counted before the check, so calls refused for a removed group are included.
    m_group->CountCall(counter);
    *target = nullptr;
    zrl::CriticalSectionLock lock(m_group->m_stateCs);
    if (m_group->m_removed.load() || !m_group->m_runtimeDataObject)
        return E_FAIL;
    // The caller gets a reference of its own, which keeps the data object usable after the lock is
    // left, even if the group lets go of it meanwhile.
    return m_group->m_runtimeDataObject.CopyTo(target);
}

HRESULT COPCDataObjectTearOff::_DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink, DWORD* pdwConnection)
{
    zrl::ComPtr<IDataObject> target;
    const HRESULT hr = Target(kStatDAdvise, &target);
    if (FAILED(hr)) {
        // The runtime group is not reached on this path, so the output is cleared here. A null
        // pointer is tolerated, and the caller still sees the error from Target.
        if (pdwConnection != nullptr)
            *pdwConnection = 0;
        return hr;
    }
    return target->DAdvise(pformatetc, advf, pAdvSink, pdwConnection);
}

HRESULT COPCDataObjectTearOff::_DUnadvise(DWORD dwConnection)
{
    zrl::ComPtr<IDataObject> target;
    const HRESULT hr = Target(kStatDUnadvise, &target);
    // When Target fails, target is still null, so the result must be tested before the pointer is
    // used.
    return FAILED(hr) ? hr : target->DUnadvise(dwConnection);
}

HRESULT COPCDataObjectTearOff::_EnumDAdvise(IEnumSTATDATA** ppenumAdvise)
{
    zrl::ComPtr<IDataObject> target;
    const HRESULT hr = Target(kStatEnumDAdvise, &target);
    // The same rule as in _DAdvise: a refused call leaves a null enumerator instead of whatever
    // the caller's variable held.
    if (FAILED(hr)) {
        if (ppenumAdvise != nullptr)
            *ppenumAdvise = nullptr;
        return hr;
    }
    return target->EnumDAdvise(ppenumAdvise);
}

HRESULT COPCDataObjectTearOff::_EnumFormatEtc(DWORD dwDirection, IEnumFORMATETC** ppenumFormatEtc)
{
    zrl::ComPtr<IDataObject> target;
    const HRESULT hr = Target(kStatEnumFormatEtc, &target);
    if (FAILED(hr)) {
        if (ppenumFormatEtc != nullptr)
            *ppenumFormatEtc = nullptr;
        return hr;
    }
    return target->EnumFormatEtc(dwDirection, ppenumFormatEtc);
}

HRESULT COPCDataObjectTearOff::_GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium)
{
    zrl::ComPtr<IDataObject> target;
    const HRESULT hr = Target(kStatGetDataHere, &target);
    // The caller supplies the medium for this call, and a refusal leaves it as it was passed in.
    return FAILED(hr) ? hr : target->GetDataHere(pformatetc, pmedium);
}

HRESULT COPCDataObjectTearOff::_GetCanonicalFormatEtc(FORMATETC* pformatectIn, FORMATETC* pformatetcOut)
{
    zrl::ComPtr<IDataObject> target;
    const HRESULT hr = Target(kStatGetCanonicalFormatEtc, &target);
    return FAILED(hr) ? hr : target->GetCanonicalFormatEtc(pformatectIn, pformatetcOut);
}

HRESULT COPCDataObjectTearOff::_GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium)
{
    zrl::ComPtr<IDataObject> target;
    const HRESULT hr = Target(kStatGetData, &target);
    // On a refusal pmedium is not written, so the caller must look at the result before it reads
    // or releases the medium.
    return FAILED(hr) ? hr : target->GetData(pformatetcIn, pmedium);
}

HRESULT COPCDataObjectTearOff::_QueryGetData(FORMATETC* pformatetc)
{
    zrl::ComPtr<IDataObject> target;
    const HRESULT hr = Target(kStatQueryGetData, &target);
    // A removed group answers E_FAIL whatever the format, since the format is looked at only by
    // the runtime data object.
    return FAILED(hr) ? hr : target->QueryGetData(pformatetc);
}

HRESULT COPCDataObjectTearOff::_SetData(FORMATETC* pformatetc, STGMEDIUM* pmedium, BOOL fRelease)
{
    zrl::ComPtr<IDataObject> target;
    const HRESULT hr = Target(kStatSetData, &target);
    // With fRelease set, ownership of the medium passes to the callee only on success. After a
    // refusal here the caller still owns it and has to free it.
    return FAILED(hr) ? hr : target->SetData(pformatetc, pmedium, fRelease);
}
