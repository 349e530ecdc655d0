// Declarations of the standard COM interfaces the system implements or calls, with their
// published interface ids. Implementations live beside this header.
#pragma once

#include "platform/com/types.h"

// Declares the interface's id as a static member, which adds nothing to the object's size. The
// eight tail bytes are separate parameters because braces do not protect commas in a macro
// argument. The use supplies the closing semicolon.
#define ZRL_IID(d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7)                                                            \
    static constexpr IID kIID                                                                                          \
    {                                                                                                                  \
        d1, d2, d3,                                                                                                    \
        {                                                                                                              \
            b0, b1, b2, b3, b4, b5, b6, b7                                                                             \
        }                                                                                                              \
    }

using DISPID = LONG;
using HGLOBAL = void*;
using HBITMAP = void*;
using HENHMETAFILE = void*;

// Names only: the declarations below use pointers to these types, which need no definition.
struct ITypeInfo;
struct IStream;
struct IStorage;
struct IMoniker;

// ---- Class objects ----------------------------------------------------------------------

struct IClassFactory : IUnknown
{
    ZRL_IID(0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
    // Order matters in each interface here: a method's position fixes its vtable slot. After the
    // three IUnknown methods this one is slot 3 and LockServer slot 4, so reordering or inserting
    // breaks binary callers.
    virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT LockServer(BOOL fLock) = 0;

protected:
    // Protected, so a holder of an interface pointer cannot delete through it and must call
    // Release. The other interfaces here follow the same pattern.
    ~IClassFactory() = default;
};

// ---- Automation -------------------------------------------------------------------------

struct DISPPARAMS
{
    // Arguments are stored last first: for f(10, 20, 30), rgvarg[0] is 30 and rgvarg[2] is 10.
    // Named arguments come at the front, matched by index with rgdispidNamedArgs.
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    // Named arguments are included in cArgs, so this never exceeds it in a valid call.
    UINT cNamedArgs;
};

// Filled by Invoke when it answers DISP_E_EXCEPTION. The caller then owns the three strings and
// frees them with SysFreeString.
struct EXCEPINFO
{
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    void* pvReserved;
    // When set, the caller runs this before reading the strings, which lets the callee put off
    // building them.
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    // Carries the error when wCode is 0; only one of the two is used at a time.
    SCODE scode;
};

// Bits that may be combined in wFlags: a caller that cannot tell a call from a property read
// passes METHOD | PROPERTYGET, which is 3.
inline constexpr WORD DISPATCH_METHOD = 0x1;
inline constexpr WORD DISPATCH_PROPERTYGET = 0x2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
inline constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;
// GetIDsOfNames stores this for each name it does not know.
inline constexpr DISPID DISPID_UNKNOWN = -1;
// The default member, used when an expression names the object alone.
inline constexpr DISPID DISPID_VALUE = 0;

struct IDispatch : IUnknown
{
    ZRL_IID(0x00020400, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
    virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
    virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
    // rgszNames[0] is the member and any further names are its parameters; rgDispId needs room for
    // cNames results.
    virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) = 0;
    // puArgErr receives an index into rgvarg, so it counts from the last argument.
    virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                           VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;

protected:
    ~IDispatch() = default;
};

// ---- Enumerators ------------------------------------------------------------------------

struct IEnumUnknown : IUnknown
{
    ZRL_IID(0x00000100, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
    // Returns S_OK only when all celt items were delivered and S_FALSE when fewer were: with 5
    // left, two calls for 3 give 3 and then 2. pceltFetched may be null only for celt 1. The
    // caller releases each pointer received.
    virtual HRESULT Next(ULONG celt, IUnknown** rgelt, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
    // The clone starts at the current position and then advances on its own.
    virtual HRESULT Clone(IEnumUnknown** ppenum) = 0;

protected:
    ~IEnumUnknown() = default;
};

struct IEnumString : IUnknown
{
    ZRL_IID(0x00000101, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
    // Each string is allocated with the task allocator, and the caller frees it with
    // CoTaskMemFree.
    virtual HRESULT Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumString** ppenum) = 0;

protected:
    ~IEnumString() = default;
};

struct IEnumGUID : IUnknown
{
    ZRL_IID(0x0002E000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
    // Items are plain values, so the caller has nothing to free. The IEnumCLSID alias shares this
    // interface and its id.
    virtual HRESULT Next(ULONG celt, GUID* rgelt, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumGUID** ppenum) = 0;

protected:
    ~IEnumGUID() = default;
};
using IEnumCLSID = IEnumGUID;

// ---- Connection points ------------------------------------------------------------------

struct CONNECTDATA
{
    // Holds a reference that the receiver of the enumeration must release.
    IUnknown* pUnk;
    DWORD dwCookie;
};

// Declared ahead because the connection point and its container refer to each other.
struct IConnectionPointContainer;

struct IEnumConnections : IUnknown
{
    ZRL_IID(0xB196B287, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
    virtual HRESULT Next(ULONG cConnections, CONNECTDATA* rgcd, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG cConnections) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnections** ppEnum) = 0;

protected:
    ~IEnumConnections() = default;
};

struct IConnectionPoint : IUnknown
{
    ZRL_IID(0xB196B286, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
    virtual HRESULT GetConnectionInterface(IID* pIID) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
    // Asks the sink for the interface this point serves and keeps a reference to it until Unadvise
    // is called with the cookie stored here.
    virtual HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
    virtual HRESULT Unadvise(DWORD dwCookie) = 0;
    virtual HRESULT EnumConnections(IEnumConnections** ppEnum) = 0;

protected:
    ~IConnectionPoint() = default;
};

struct IEnumConnectionPoints : IUnknown
{
    ZRL_IID(0xB196B285, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
    // Each connection point handed out carries a reference for the caller to release.
    virtual HRESULT Next(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG cConnections) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnectionPoints** ppEnum) = 0;

protected:
    ~IEnumConnectionPoints() = default;
};

struct IConnectionPointContainer : IUnknown
{
    ZRL_IID(0xB196B284, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07);
    virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
    // riid names the outgoing interface that the sink implements, not one that the container
    // itself offers.
    virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;

protected:
    ~IConnectionPointContainer() = default;
};

// ---- Data objects -----------------------------------------------------------------------

struct DVTARGETDEVICE
{
    // Size in bytes of the whole block, including the data that runs past the declared end of the
    // structure.
    DWORD tdSize;
    // This and the next three offsets count from the start of the structure, so a byte copy of the
    // block keeps them valid; 0 means the item is absent.
    WORD tdDriverNameOffset;
    WORD tdDeviceNameOffset;
    WORD tdPortNameOffset;
    WORD tdExtDevmodeOffset;
    // Declared with one element but extends to tdSize. The fixed part is 4 + 4 * 2 = 12 bytes,
    // while sizeof is 16 with padding, so size checks use offsetof.
    BYTE tdData[1];
};

struct FORMATETC
{
    CLIPFORMAT cfFormat;
    // Null when the data does not depend on a device. Plain assignment copies only the pointer, so
    // CopyFormatEtc is needed for a second owner.
    DVTARGETDEVICE* ptd;
    DWORD dwAspect;
    // -1 stands for the whole object; other values matter only for aspects split into pages.
    LONG lindex;
    // A request may combine media: TYMED_HGLOBAL | TYMED_FILE is 3 and accepts either.
    DWORD tymed;
};

// Powers of two, so that a FORMATETC can offer several; a filled STGMEDIUM names just one.
enum TYMED : DWORD
{
    TYMED_NULL = 0,
    TYMED_HGLOBAL = 1,
    TYMED_FILE = 2,
    TYMED_ISTREAM = 4,
    TYMED_ISTORAGE = 8,
    TYMED_GDI = 16,
    TYMED_MFPICT = 32,
    TYMED_ENHMF = 64,
};

enum DVASPECT : DWORD
{
    DVASPECT_CONTENT = 1,
    DVASPECT_THUMBNAIL = 2,
    DVASPECT_ICON = 4,
    DVASPECT_DOCPRINT = 8,
};

// Flags for one connection, combined by OR: PRIMEFIRST | ONLYONCE is 6 and asks for one immediate
// notice, then ends the connection. The ADVFCACHE values use separate bits, so both groups fit in
// one DWORD.
enum ADVF : DWORD
{
    ADVF_NODATA = 1,
    ADVF_PRIMEFIRST = 2,
    ADVF_ONLYONCE = 4,
    ADVF_DATAONSTOP = 64,
    ADVFCACHE_NOHANDLER = 8,
    ADVFCACHE_FORCEBUILTIN = 16,
    ADVFCACHE_ONSAVE = 32,
};

// Chooses the list EnumFormatEtc returns: formats readable through GetData or formats accepted by
// SetData.
enum DATADIR : DWORD
{
    DATADIR_GET = 1,
    DATADIR_SET = 2,
};

struct STGMEDIUM
{
    // Tells which union member is valid, so it has to be set together with that member.
    DWORD tymed;
    union
    {
        HBITMAP hBitmap;
        void* hMetaFilePict;
        HENHMETAFILE hEnhMetaFile;
        HGLOBAL hGlobal;
        LPOLESTR lpszFileName;
        IStream* pstm;
        IStorage* pstg;
    };
    IUnknown* pUnkForRelease;
};

// The notifications return void, so a sink has no way to report failure to the data object.
struct IAdviseSink : IUnknown
{
    ZRL_IID(0x0000010F, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
    // Both arguments stay the caller's; a sink that needs the data later must copy it before
    // returning.
    virtual void OnDataChange(FORMATETC* pFormatetc, STGMEDIUM* pStgmed) = 0;
    virtual void OnViewChange(DWORD dwAspect, LONG lindex) = 0;
    virtual void OnRename(IMoniker* pmk) = 0;
    virtual void OnSave() = 0;
    virtual void OnClose() = 0;

protected:
    ~IAdviseSink() = default;
};

// An entry returned by an enumerator hands over two things to clean up: the target device inside
// formatetc and the reference in pAdvSink.
struct STATDATA
{
    FORMATETC formatetc;
    DWORD advf;
    IAdviseSink* pAdvSink;
    DWORD dwConnection;
};

struct IEnumFORMATETC : IUnknown
{
    ZRL_IID(0x00000103, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
    virtual HRESULT Next(ULONG celt, FORMATETC* rgelt, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumFORMATETC** ppenum) = 0;

protected:
    ~IEnumFORMATETC() = default;
};

struct IEnumSTATDATA : IUnknown
{
    ZRL_IID(0x00000105, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
    virtual HRESULT Next(ULONG celt, STATDATA* rgelt, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumSTATDATA** ppenum) = 0;

protected:
    ~IEnumSTATDATA() = default;
};

struct IDataObject : IUnknown
{
    ZRL_IID(0x0000010E, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
    // The callee allocates the medium and the caller ends it with ReleaseStgMedium; in GetDataHere
    // the caller supplies the storage instead.
    virtual HRESULT GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) = 0;
    virtual HRESULT GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) = 0;
    virtual HRESULT QueryGetData(FORMATETC* pformatetc) = 0;
    virtual HRESULT GetCanonicalFormatEtc(FORMATETC* pformatectIn, FORMATETC* pformatetcOut) = 0;
    // With fRelease TRUE a successful call passes the medium to the callee, which then frees it;
    // otherwise the caller keeps it.
    virtual HRESULT SetData(FORMATETC* pformatetc, STGMEDIUM* pmedium, BOOL fRelease) = 0;
    virtual HRESULT EnumFormatEtc(DWORD dwDirection, IEnumFORMATETC** ppenumFormatEtc) = 0;
    // The number stored in pdwConnection is what DUnadvise takes to end this connection.
    virtual HRESULT DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink, DWORD* pdwConnection) = 0;
    virtual HRESULT DUnadvise(DWORD dwConnection) = 0;
    virtual HRESULT EnumDAdvise(IEnumSTATDATA** ppenumAdvise) = 0;

protected:
    ~IDataObject() = default;
};

// ---- Persistence ------------------------------------------------------------------------

struct IPersist : IUnknown
{
    ZRL_IID(0x0000010C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
    virtual HRESULT GetClassID(CLSID* pClassID) = 0;

protected:
    ~IPersist() = default;
};

struct IPersistFile : IPersist
{
    ZRL_IID(0x0000010B, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
    // S_OK means changed and S_FALSE unchanged. Both are success codes, so compare with S_OK
    // instead of using SUCCEEDED.
    virtual HRESULT IsDirty() = 0;
    virtual HRESULT Load(LPCOLESTR pszFileName, DWORD dwMode) = 0;
    // A null name saves to the current file. fRemember decides whether a given name becomes the
    // current one, which separates Save As from saving a copy.
    virtual HRESULT Save(LPCOLESTR pszFileName, BOOL fRemember) = 0;
    virtual HRESULT SaveCompleted(LPCOLESTR pszFileName) = 0;
    // The string comes from the task allocator and the caller frees it.
    virtual HRESULT GetCurFile(LPOLESTR* ppszFileName) = 0;

protected:
    ~IPersistFile() = default;
};

// ---- Component categories ---------------------------------------------------------------

struct CATEGORYINFO
{
    CATID catid;
    LCID lcid;
    // The 128 units include the NUL, leaving 127 for text.
    OLECHAR szDescription[128];
};

struct ICatRegister : IUnknown
{
    ZRL_IID(0x0002E012, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
    virtual HRESULT RegisterCategories(ULONG cCategories, CATEGORYINFO rgCategoryInfo[]) = 0;
    virtual HRESULT UnRegisterCategories(ULONG cCategories, CATID rgcatid[]) = 0;
    // Impl categories state what the class provides; the Req methods below state what it needs
    // from its host.
    virtual HRESULT RegisterClassImplCategories(REFCLSID rclsid, ULONG cCategories, CATID rgcatid[]) = 0;
    virtual HRESULT UnRegisterClassImplCategories(REFCLSID rclsid, ULONG cCategories, CATID rgcatid[]) = 0;
    virtual HRESULT RegisterClassReqCategories(REFCLSID rclsid, ULONG cCategories, CATID rgcatid[]) = 0;
    virtual HRESULT UnRegisterClassReqCategories(REFCLSID rclsid, ULONG cCategories, CATID rgcatid[]) = 0;

protected:
    ~ICatRegister() = default;
};

// These names copy each interface's kIID, so the id is written once and both spellings compare
// equal.
inline constexpr IID IID_IClassFactory = IClassFactory::kIID;
inline constexpr IID IID_IDispatch = IDispatch::kIID;
inline constexpr IID IID_IEnumUnknown = IEnumUnknown::kIID;
inline constexpr IID IID_IEnumString = IEnumString::kIID;
inline constexpr IID IID_IEnumGUID = IEnumGUID::kIID;
inline constexpr IID IID_IConnectionPoint = IConnectionPoint::kIID;
inline constexpr IID IID_IConnectionPointContainer = IConnectionPointContainer::kIID;
inline constexpr IID IID_IEnumConnections = IEnumConnections::kIID;
inline constexpr IID IID_IEnumConnectionPoints = IEnumConnectionPoints::kIID;
inline constexpr IID IID_IDataObject = IDataObject::kIID;
inline constexpr IID IID_IAdviseSink = IAdviseSink::kIID;
inline constexpr IID IID_IEnumFORMATETC = IEnumFORMATETC::kIID;
inline constexpr IID IID_IEnumSTATDATA = IEnumSTATDATA::kIID;
inline constexpr IID IID_IPersist = IPersist::kIID;
inline constexpr IID IID_IPersistFile = IPersistFile::kIID;
inline constexpr IID IID_ICatRegister = ICatRegister::kIID;
