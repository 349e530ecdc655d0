// Basic Windows-shaped types shared by every layer: fixed-width integers with the Windows names
// and sizes (LONG is 32 bits here too), HRESULT, GUID, FILETIME, VARIANT and SAFEARRAY.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zrl {}

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using INT = std::int32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using CHAR = char;
using UCHAR = std::uint8_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using FLOAT = float;
using DOUBLE = double;
using BOOL = std::int32_t;
using BOOLEAN = std::uint8_t;
using SCODE = std::int32_t;
using HRESULT = std::int32_t;
using LCID = DWORD;
using DATE = double;
using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
using PROPID = DWORD;
using CLIPFORMAT = WORD;
using DWORD_PTR = std::uintptr_t;
using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using SIZE_T = std::size_t;
using LPVOID = void*;
using LPCVOID = const void*;

using WCHAR = char16_t;
using OLECHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using LPSTR = char*;
using LPCSTR = const char*;
using BSTR = OLECHAR*;

// BOOL truth is 1 while VARIANT_BOOL truth is -1 (0xFFFF, every bit set), so the two must not be
// compared with each other: VARIANT_TRUE == TRUE is false.
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// ---- HRESULT ------------------------------------------------------------------------------

constexpr bool SUCCEEDED(HRESULT hr) noexcept
{
    // The sign bit alone decides, so S_FALSE (1) counts as success as much as S_OK does; code that
    // must tell the two apart has to compare the value itself.
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) noexcept
{
    return hr < 0;
}
// Failure codes have the top bit set and do not fit a signed 32-bit integer, so they are written
// unsigned and converted here modulo 2^32: 0x80004005 becomes -2147467259, which FAILED sees as
// negative.
constexpr HRESULT MakeHResult(std::uint32_t value) noexcept
{
    return static_cast<HRESULT>(value);
}
constexpr HRESULT HRESULT_FROM_WIN32(std::uint32_t err) noexcept
{
    // Zero stays S_OK, and a value with the top bit set is taken as an HRESULT already and passes
    // unchanged. Anything else keeps its low 16 bits under the prefix 0x8007: 5 becomes
    // 0x80070005.
    return err == 0 || (err & 0x80000000u) ? static_cast<HRESULT>(err)
                                           : static_cast<HRESULT>((err & 0xFFFFu) | 0x80070000u);
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFFu);
inline constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002u);
inline constexpr HRESULT E_POINTER = MakeHResult(0x80004003u);
inline constexpr HRESULT E_ABORT = MakeHResult(0x80004004u);
inline constexpr HRESULT E_FAIL = MakeHResult(0x80004005u);
// E_ACCESSDENIED, E_HANDLE, E_OUTOFMEMORY and E_INVALIDARG equal HRESULT_FROM_WIN32 of 5, 6, 14
// and 87, so a converted Win32 error compares equal to them.
inline constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005u);
inline constexpr HRESULT E_HANDLE = MakeHResult(0x80070006u);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHResult(0x80040111u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154u);
inline constexpr HRESULT CO_E_NOTINITIALIZED = MakeHResult(0x800401F0u);
inline constexpr HRESULT CO_E_CLASSSTRING = MakeHResult(0x800401F3u);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = MakeHResult(0x80040200u);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = MakeHResult(0x80040201u);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = MakeHResult(0x80040202u);
inline constexpr HRESULT DV_E_FORMATETC = MakeHResult(0x80040064u);
inline constexpr HRESULT DV_E_TYMED = MakeHResult(0x80040069u);
inline constexpr HRESULT DV_E_LINDEX = MakeHResult(0x80040068u);
inline constexpr HRESULT DV_E_DVASPECT = MakeHResult(0x8004006Bu);
inline constexpr HRESULT OLE_E_ADVISENOTSUPPORTED = MakeHResult(0x80040003u);
inline constexpr HRESULT OLE_E_NOCONNECTION = MakeHResult(0x80040004u);
inline constexpr HRESULT DATA_S_SAMEFORMATETC = MakeHResult(0x00040130u);
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MakeHResult(0x80020001u);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeHResult(0x80020003u);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = MakeHResult(0x80020004u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHResult(0x80020005u);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = MakeHResult(0x80020006u);
inline constexpr HRESULT DISP_E_BADVARTYPE = MakeHResult(0x80020008u);
inline constexpr HRESULT DISP_E_EXCEPTION = MakeHResult(0x80020009u);
inline constexpr HRESULT DISP_E_OVERFLOW = MakeHResult(0x8002000Au);
inline constexpr HRESULT DISP_E_BADINDEX = MakeHResult(0x8002000Bu);
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = MakeHResult(0x8002000Du);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeHResult(0x8002000Eu);
inline constexpr HRESULT DISP_E_DIVBYZERO = MakeHResult(0x80020012u);
inline constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = MakeHResult(0x8002802Bu);
inline constexpr HRESULT TYPE_E_LIBNOTREGISTERED = MakeHResult(0x8002801Du);
inline constexpr HRESULT RPC_E_DISCONNECTED = MakeHResult(0x80010108u);
inline constexpr HRESULT RPC_E_SYS_CALL_FAILED = MakeHResult(0x80010100u);
inline constexpr HRESULT RPC_E_INVALIDMETHOD = MakeHResult(0x80010104u);
inline constexpr HRESULT RPC_E_SERVERFAULT = MakeHResult(0x80010105u);
inline constexpr HRESULT RPC_E_TIMEOUT = MakeHResult(0x8001011Fu);
inline constexpr HRESULT RPC_E_INVALID_DATA = MakeHResult(0x8001000Fu);
inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = MakeHResult(0x80080005u);
inline constexpr HRESULT CO_E_SERVER_STOPPING = MakeHResult(0x80080008u);
inline constexpr HRESULT RPC_E_CHANGED_MODE = MakeHResult(0x80010106u);
inline constexpr HRESULT CO_E_OBJNOTCONNECTED = MakeHResult(0x800401FDu);
inline constexpr HRESULT E_PENDING = MakeHResult(0x8000000Au);
inline constexpr HRESULT STG_E_INVALIDFUNCTION = MakeHResult(0x80030001u);
inline constexpr HRESULT STG_E_MEDIUMFULL = MakeHResult(0x80030070u);
// Has the same value as CONNECT_E_ADVISELIMIT, so the two cannot be told apart by value, nor both
// be cases of one switch.
inline constexpr HRESULT SELFREG_E_CLASS = MakeHResult(0x80040201u);

// ---- GUID ---------------------------------------------------------------------------------

struct GUID
{
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];

    // Written out because a hand-written operator<=> does not give a type its operator==.
    friend constexpr bool operator==(const GUID& a, const GUID& b) noexcept
    {
        if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
            return false;
        for (int i = 0; i < 8; ++i)
            if (a.Data4[i] != b.Data4[i])
                return false;
        return true;
    }
    // Orders by field value, Data1 first, and not by the bytes in memory: Data1 0x100 sorts after
    // 0x1 here, while memcmp on a little-endian machine would put it first. Equal GUIDs come out
    // equal, so the order agrees with operator== and suits sorted containers.
    friend constexpr std::strong_ordering operator<=>(const GUID& a, const GUID& b) noexcept
    {
        if (auto c = a.Data1 <=> b.Data1; c != 0)
            return c;
        if (auto c = a.Data2 <=> b.Data2; c != 0)
            return c;
        if (auto c = a.Data3 <=> b.Data3; c != 0)
            return c;
        for (int i = 0; i < 8; ++i)
            if (auto c = a.Data4[i] <=> b.Data4[i]; c != 0)
                return c;
        return std::strong_ordering::equal;
    }
};
using IID = GUID;
using CLSID = GUID;
using CATID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFCATID = const CATID&;

inline constexpr GUID GUID_NULL{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// ---- IUnknown -----------------------------------------------------------------------------

// Every interface declares its identity as a static member kIID; IIDOf<T>() reads it.
struct IUnknown
{
    static constexpr IID kIID{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

    // The order of these three virtual functions fixes the first slots of the vtable of the
    // interfaces derived from this one, so it must not change.
    virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    // Protected and not virtual: deleting through an IUnknown pointer does not compile, so outside
    // code ends its use with Release, and no destructor entry is added to the vtable.
    ~IUnknown() = default;
};

template <class T>
constexpr const IID& IIDOf() noexcept
{
    // An interface that derives from another and declares no kIID of its own still compiles here
    // and yields the inherited one, so a new interface must declare its own.
    return T::kIID;
}

inline constexpr IID IID_IUnknown = IUnknown::kIID;

// ---- Time ---------------------------------------------------------------------------------

struct FILETIME
{
    // The two halves form one 64-bit count, (high << 32) | low, with the high half widened before
    // the shift. The structure itself is aligned to 4 bytes, not 8.
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

struct SYSTEMTIME
{
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// ---- VARIANT ------------------------------------------------------------------------------

enum VARENUM : VARTYPE
{
    // Zero, so a zero-filled VARIANT is an empty one.
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_DECIMAL = 14,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_PTR = 26,
    VT_SAFEARRAY = 27,
    VT_CARRAY = 28,
    VT_USERDEFINED = 29,
    VT_LPSTR = 30,
    VT_LPWSTR = 31,
    VT_RECORD = 36,
    VT_INT_PTR = 37,
    VT_UINT_PTR = 38,
    VT_FILETIME = 64,
    VT_BLOB = 65,
    VT_STREAM = 66,
    VT_STORAGE = 67,
    VT_STREAMED_OBJECT = 68,
    VT_STORED_OBJECT = 69,
    VT_BLOB_OBJECT = 70,
    VT_CF = 71,
    VT_CLSID = 72,
    VT_VERSIONED_STREAM = 73,
    VT_BSTR_BLOB = 0x0FFF,
    VT_VECTOR = 0x1000,
    // A flag to combine with an element type, like VT_VECTOR and VT_BYREF: VT_ARRAY | VT_BSTR is
    // 0x2008, and masking that with VT_TYPEMASK gives back 8, VT_BSTR.
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_RESERVED = 0x8000,
    VT_ILLEGAL = 0xFFFF,
    VT_ILLEGALMASKED = 0x0FFF,
    VT_TYPEMASK = 0x0FFF,
};

// Currency: a 64-bit integer scaled by 10,000.
union CY
{
    struct
    {
        // Lo comes first, which matches the low half of int64 on a little-endian machine. An
        // amount of 1.5 is stored as 15000, so Lo is 15000 and Hi 0; -1 is -10000, so Lo is
        // 0xFFFFD8F0 and Hi -1.
        ULONG Lo;
        LONG Hi;
    };
    LONGLONG int64;
};

struct DECIMAL
{
    // Overlays vt when the DECIMAL sits in a VARIANT, so it carries no part of the number. The
    // value is the 96-bit integer Hi32:Lo64 divided by ten to the power of scale: 1.25 is 125 with
    // scale 2.
    USHORT wReserved;
    BYTE scale;
    BYTE sign;
    ULONG Hi32;
    ULONGLONG Lo64;
};

struct SAFEARRAYBOUND
{
    // Valid indices run from lLbound to lLbound + cElements - 1: 3 elements from lower bound 1 are
    // 1, 2 and 3. With cElements 0 there is no valid index.
    ULONG cElements;
    LONG lLbound;
};

// Feature flags of a SAFEARRAY.
inline constexpr USHORT FADF_AUTO = 0x0001;
inline constexpr USHORT FADF_STATIC = 0x0002;
inline constexpr USHORT FADF_EMBEDDED = 0x0004;
inline constexpr USHORT FADF_FIXEDSIZE = 0x0010;
inline constexpr USHORT FADF_RECORD = 0x0020;
inline constexpr USHORT FADF_HAVEIID = 0x0040;
inline constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
inline constexpr USHORT FADF_BSTR = 0x0100;
inline constexpr USHORT FADF_UNKNOWN = 0x0200;
inline constexpr USHORT FADF_DISPATCH = 0x0400;
inline constexpr USHORT FADF_VARIANT = 0x0800;

// rgsabound holds cDims entries; the array is allocated with room for all of them. The
// element type lives beside the descriptor (SafeArrayGetVartype reads it), as the feature
// flags promise.
struct SAFEARRAY
{
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    void* pvData;
    VARTYPE vt;
    // sizeof covers one entry, so copying a SAFEARRAY by assignment loses the bounds of the
    // further dimensions.
    SAFEARRAYBOUND rgsabound[1];
};

struct IDispatch;
struct IRecordInfo;

struct VARIANT
{
    union
    {
        struct
        {
            // Tells which member of the union below is in use; reading another one reinterprets
            // its bytes.
            VARTYPE vt;
            WORD wReserved1;
            WORD wReserved2;
            WORD wReserved3;
            union
            {
                LONGLONG llVal;
                LONG lVal;
                BYTE bVal;
                SHORT iVal;
                FLOAT fltVal;
                DOUBLE dblVal;
                VARIANT_BOOL boolVal;
                SCODE scode;
                CY cyVal;
                DATE date;
                BSTR bstrVal;
                IUnknown* punkVal;
                IDispatch* pdispVal;
                SAFEARRAY* parray;
                BYTE* pbVal;
                SHORT* piVal;
                LONG* plVal;
                LONGLONG* pllVal;
                FLOAT* pfltVal;
                DOUBLE* pdblVal;
                VARIANT_BOOL* pboolVal;
                SCODE* pscode;
                CY* pcyVal;
                DATE* pdate;
                BSTR* pbstrVal;
                IUnknown** ppunkVal;
                IDispatch** ppdispVal;
                SAFEARRAY** pparray;
                VARIANT* pvarVal;
                void* byref;
                CHAR cVal;
                USHORT uiVal;
                ULONG ulVal;
                ULONGLONG ullVal;
                INT intVal;
                UINT uintVal;
                DECIMAL* pdecVal;
                CHAR* pcVal;
                USHORT* puiVal;
                ULONG* pulVal;
                ULONGLONG* pullVal;
                INT* pintVal;
                UINT* puintVal;
                struct
                {
                    // With two pointers this is the widest member, which makes a VARIANT 24 bytes
                    // on a 64-bit platform: 8 for vt and the reserved words, 16 for the union.
                    void* pvRecord;
                    IRecordInfo* pRecInfo;
                };
            };
        };
        // Starts at the same address as vt, so storing a DECIMAL overwrites the type tag: write
        // decVal first and set vt to VT_DECIMAL after it.
        DECIMAL decVal;
    };
};
using VARIANTARG = VARIANT;

// wchar_t and long are wider on 64-bit Linux, so these checks stop a change of alias that would
// break the Windows sizes.
static_assert(sizeof(WCHAR) == 2);
static_assert(sizeof(LONG) == 4 && sizeof(DWORD) == 4);
