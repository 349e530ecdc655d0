// The scriptable file-open dialog class.
#pragma once

#include "platform/com/interfaces.h"
#include "platform/com/object.h"
#include "platform/com/types.h"

inline constexpr CLSID CLSID_BrowseFile{0x9D6BD878, 0xB8EB, 0x47E5, {0xAB, 0x1C, 0x87, 0xD7, 0x41, 0x73, 0xBA, 0xAA}};
inline constexpr GUID LIBID_PIPPETLib{0xF5A7372D, 0x15A5, 0x44E1, {0x9D, 0x2A, 0xD8, 0x6E, 0x5E, 0x6C, 0xF3, 0x96}};
inline constexpr CATID CATID_SafeForScripting{
    0x7DD95801, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};
inline constexpr CATID CATID_SafeForInitializing{
    0x7DD95802, 0x9882, 0x11CF, {0x9F, 0xA9, 0x00, 0xAA, 0x00, 0x6C, 0x42, 0xC4}};

struct ISupportErrorInfo : IUnknown
{
    ZRL_IID(0xDF0B3D60, 0x548F, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19);
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;

protected:
    ~ISupportErrorInfo() = default;
};

struct IBrowseFile : IDispatch
{
    ZRL_IID(0x10F665EF, 0xC786, 0x4896, 0xBA, 0x38, 0xD2, 0x8C, 0x81, 0xCA, 0x35, 0xEA);
    // PathSelected receives the chosen path, or FileName when the user cancels.
    virtual HRESULT DoModal(BSTR FileName, BSTR Filter, BSTR* PathSelected) = 0;

protected:
    ~IBrowseFile() = default;
};

inline constexpr IID IID_IBrowseFile = IBrowseFile::kIID;
inline constexpr IID IID_ISupportErrorInfo = ISupportErrorInfo::kIID;

namespace zrl::pippet {

// Sizes of the working buffers, terminating zeros included.
inline constexpr std::size_t kFileNameBufferSize = 260;
inline constexpr std::size_t kFilterBufferSize = 64;

class BrowseFile : public ComObjectRoot, public IBrowseFile, public ISupportErrorInfo
{
public:
    ZRL_BEGIN_INTERFACE_MAP(BrowseFile)
    ZRL_INTERFACE_ENTRY(IBrowseFile)
    ZRL_INTERFACE_ENTRY2(IDispatch, IBrowseFile)
    ZRL_INTERFACE_ENTRY(ISupportErrorInfo)
    ZRL_END_INTERFACE_MAP()

    // There is no type library here: no type information; late binding knows DoModal (1) and
    // its parameters FileName (0) and Filter (1), passed by position.
    HRESULT GetTypeInfoCount(UINT* pctinfo) noexcept override;
    HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) noexcept override;
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) noexcept override;
    HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                   VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) noexcept override;

    // Text longer than a buffer holds is cut at a character boundary. E_POINTER for a null
    // PathSelected, E_OUTOFMEMORY when the result cannot be made; S_OK otherwise.
    HRESULT DoModal(BSTR FileName, BSTR Filter, BSTR* PathSelected) noexcept override;

    HRESULT InterfaceSupportsErrorInfo(REFIID riid) noexcept override;
};

} // namespace zrl::pippet
