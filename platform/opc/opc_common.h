// OPC Common: the interfaces every OPC server (DA and AE alike) offers for locale, error texts
// and shutdown notification, and the server browser's interfaces.
#pragma once

#include "platform/com/interfaces.h"
#include "platform/com/types.h"
#include "platform/opc/opc_categories.h"

// Handles exchanged between OPC clients and servers are opaque 32-bit numbers.
using OPCHANDLE = DWORD;

// Implemented by the client and advised on the server's IConnectionPointContainer.
struct IOPCShutdown : IUnknown
{
    ZRL_IID(0xF31DFDE1, 0x07B6, 0x11D2, 0xB2, 0xD8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB);
    virtual HRESULT ShutdownRequest(LPCWSTR szReason) = 0;

protected:
    ~IOPCShutdown() = default;
};

struct IOPCCommon : IUnknown
{
    ZRL_IID(0xF31DFDE2, 0x07B6, 0x11D2, 0xB2, 0xD8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB);
    virtual HRESULT SetLocaleID(LCID dwLcid) = 0;
    virtual HRESULT GetLocaleID(LCID* pdwLcid) = 0;
    virtual HRESULT QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid) = 0;
    virtual HRESULT GetErrorString(HRESULT dwError, LPWSTR* ppString) = 0;
    virtual HRESULT SetClientName(LPCWSTR szName) = 0;

protected:
    ~IOPCCommon() = default;
};

struct IOPCServerList : IUnknown
{
    ZRL_IID(0x13486D50, 0x4821, 0x11D2, 0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1, 0x00, 0x00);
    virtual HRESULT EnumClassesOfCategories(ULONG cImplemented, CATID* rgcatidImpl, ULONG cRequired, CATID* rgcatidReq,
                                            IEnumGUID** ppenumClsid) = 0;
    virtual HRESULT GetClassDetails(REFCLSID clsid, LPOLESTR* ppszProgID, LPOLESTR* ppszUserType) = 0;
    virtual HRESULT CLSIDFromProgID(LPCOLESTR szProgId, CLSID* clsid) = 0;

protected:
    ~IOPCServerList() = default;
};

// IEnumGUID under its own identity, so that it can be marshalled without the system's one.
struct IOPCEnumGUID : IUnknown
{
    ZRL_IID(0x55C382C8, 0x21C7, 0x4E88, 0x96, 0xC1, 0xBE, 0xCF, 0xB1, 0xE3, 0xF4, 0x83);
    virtual HRESULT Next(ULONG celt, GUID* rgelt, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IOPCEnumGUID** ppenum) = 0;

protected:
    ~IOPCEnumGUID() = default;
};

// Not derived from IOPCServerList: it enumerates with IOPCEnumGUID and also reports the
// version-independent ProgID.
struct IOPCServerList2 : IUnknown
{
    ZRL_IID(0x9DD0B56C, 0xAD9E, 0x43EE, 0x83, 0x05, 0x48, 0x7F, 0x31, 0x88, 0xBF, 0x7A);
    virtual HRESULT EnumClassesOfCategories(ULONG cImplemented, CATID* rgcatidImpl, ULONG cRequired, CATID* rgcatidReq,
                                            IOPCEnumGUID** ppenumClsid) = 0;
    virtual HRESULT GetClassDetails(REFCLSID clsid, LPOLESTR* ppszProgID, LPOLESTR* ppszUserType,
                                    LPOLESTR* ppszVerIndProgID) = 0;
    virtual HRESULT CLSIDFromProgID(LPCOLESTR szProgId, CLSID* clsid) = 0;

protected:
    ~IOPCServerList2() = default;
};

inline constexpr IID IID_IOPCShutdown = IOPCShutdown::kIID;
inline constexpr IID IID_IOPCCommon = IOPCCommon::kIID;
inline constexpr IID IID_IOPCServerList = IOPCServerList::kIID;
inline constexpr IID IID_IOPCEnumGUID = IOPCEnumGUID::kIID;
inline constexpr IID IID_IOPCServerList2 = IOPCServerList2::kIID;
