// The group's IDataObject: every call goes to the runtime group's data object, which keeps the
// DA 1.0 advises and builds the streams. A tear-off made on the first request for the interface
// and kept by the group, with the group's identity and reference count.
#pragma once

#include "platform/com/interfaces.h"

class COPCGroup;

class COPCDataObjectTearOff : public IDataObject
{
public:
    explicit COPCDataObjectTearOff(COPCGroup* group) noexcept : m_group(group) {}
    virtual ~COPCDataObjectTearOff() = default;
    COPCDataObjectTearOff(const COPCDataObjectTearOff&) = delete;
    COPCDataObjectTearOff& operator=(const COPCDataObjectTearOff&) = delete;

    // IUnknown: the group's.
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IDataObject (entry points)
    HRESULT GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) override;
    HRESULT GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) override;
    HRESULT QueryGetData(FORMATETC* pformatetc) override;
    HRESULT GetCanonicalFormatEtc(FORMATETC* pformatectIn, FORMATETC* pformatetcOut) override;
    HRESULT SetData(FORMATETC* pformatetc, STGMEDIUM* pmedium, BOOL fRelease) override;
    HRESULT EnumFormatEtc(DWORD dwDirection, IEnumFORMATETC** ppenumFormatEtc) override;
    HRESULT DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink, DWORD* pdwConnection) override;
    HRESULT DUnadvise(DWORD dwConnection) override;
    HRESULT EnumDAdvise(IEnumSTATDATA** ppenumAdvise) override;

    // Implementations
    virtual HRESULT _DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink, DWORD* pdwConnection);
    virtual HRESULT _DUnadvise(DWORD dwConnection);
    virtual HRESULT _EnumDAdvise(IEnumSTATDATA** ppenumAdvise);
    virtual HRESULT _EnumFormatEtc(DWORD dwDirection, IEnumFORMATETC** ppenumFormatEtc);
    virtual HRESULT _GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium);
    virtual HRESULT _GetCanonicalFormatEtc(FORMATETC* pformatectIn, FORMATETC* pformatetcOut);
    virtual HRESULT _GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium);
    virtual HRESULT _QueryGetData(FORMATETC* pformatetc);
    virtual HRESULT _SetData(FORMATETC* pformatetc, STGMEDIUM* pmedium, BOOL fRelease);

private:
    // The runtime group's data object after the group's checks (counted call, removed flag).
    HRESULT Target(DWORD counter, IDataObject** target);

    COPCGroup* m_group; // not counted: the group owns this object
};
