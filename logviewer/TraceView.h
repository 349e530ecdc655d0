// The scriptable trace-log viewer class.
#pragma once

#include "platform/com/interfaces.h"
#include "platform/com/object.h"
#include "platform/com/types.h"

inline constexpr CLSID CLSID_TraceView{0xD3EF73B6, 0x7A4E, 0x4D66, {0xA9, 0x7D, 0x13, 0x0C, 0xBA, 0xB8, 0x76, 0xC0}};
inline constexpr GUID LIBID_Lorimel{0x27EAEFB9, 0xF5ED, 0x40CA, {0x97, 0x49, 0xD1, 0xE5, 0x89, 0x44, 0x8A, 0x79}};

struct _TraceView : IDispatch
{
    ZRL_IID(0x72B02BC9, 0xC90D, 0x4F63, 0x98, 0xB1, 0x32, 0x54, 0x60, 0xB4, 0xC9, 0xCD);
    // Shows the log and returns once the user has closed its window; *pResult is VARIANT_TRUE
    // when the log and its style sheet were both read. Both parameters are read, never changed.
    virtual HRESULT ShowLogFile(BSTR* XMLfile, VARIANT_BOOL* ShowFileErrors, VARIANT_BOOL* pResult) = 0;

protected:
    ~_TraceView() = default;
};

inline constexpr IID IID__TraceView = _TraceView::kIID;

namespace zrl::lorimel {

inline constexpr DISPID kDispidShowLogFile = 0x60030000;

class TraceView : public ComObjectRoot, public _TraceView
{
public:
    ZRL_BEGIN_INTERFACE_MAP(TraceView)
    ZRL_INTERFACE_ENTRY(_TraceView)
    ZRL_INTERFACE_ENTRY2(IDispatch, _TraceView)
    ZRL_END_INTERFACE_MAP()

    // No type information here; late binding knows ShowLogFile and its parameters XMLfile (0)
    // and ShowFileErrors (1), passed by position.
    HRESULT GetTypeInfoCount(UINT* pctinfo) noexcept override;
    HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) noexcept override;
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) noexcept override;
    HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                   VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) noexcept override;

    // E_POINTER for a null parameter; RPC_E_WRONG_THREAD when the calling thread cannot show
    // windows; S_OK otherwise, with the result in *pResult.
    HRESULT ShowLogFile(BSTR* XMLfile, VARIANT_BOOL* ShowFileErrors, VARIANT_BOOL* pResult) noexcept override;
};

} // namespace zrl::lorimel
