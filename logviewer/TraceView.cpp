/*
 * Lets late-bound scripts and direct COM callers show a log window. A script's call resolves its
 * names in GetIDsOfNames; Invoke then checks the call, converts the two arguments and passes them
 * to the member ShowLogFile, which direct callers reach through the interface. That member turns
 * the path into UTF-8 and runs the viewer function of the same name.
 */
#include "logviewer/TraceView.h"

#include "logviewer/viewer.h"
#include "platform/com/bstr.h"
#include "platform/com/guid.h"
#include "platform/com/variant.h"
#include "platform/registry/text.h"
#include "platform/service/inproc.h"

#include <string>

namespace zrl::lorimel {

namespace {

constexpr HRESULT kDispENoNamedArgs = MakeHResult(0x80020007u);
constexpr HRESULT kDispEParamNotOptional = MakeHResult(0x8002000Fu);

} // namespace

HRESULT TraceView::GetTypeInfoCount(UINT* pctinfo) noexcept
{
    if (pctinfo == nullptr)
        return E_POINTER;
    *pctinfo = 0;
    return S_OK;
}

HRESULT TraceView::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) noexcept
{
    if (ppTInfo != nullptr)
        *ppTInfo = nullptr;
    return E_NOTIMPL;
}

HRESULT TraceView::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) noexcept
{
    static constexpr std::u16string_view kParameters[] = {u"XMLfile", u"ShowFileErrors"};
    return zrl::GetIDsOfOneMethod(riid, rgszNames, cNames, rgDispId, u"ShowLogFile", kDispidShowLogFile, kParameters);
}

HRESULT TraceView::Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                          VARIANT* pVarResult, EXCEPINFO*, UINT* puArgErr) noexcept
{
    if (!IsEqualGUID(riid, GUID_NULL))
        return DISP_E_UNKNOWNINTERFACE;
    if (dispIdMember != kDispidShowLogFile || (wFlags & DISPATCH_METHOD) == 0)
        return DISP_E_MEMBERNOTFOUND;
    if (pDispParams == nullptr)
        return E_INVALIDARG;
    if (pDispParams->cNamedArgs != 0)
        return kDispENoNamedArgs;
    if (pDispParams->cArgs != 2)
        return DISP_E_BADPARAMCOUNT;
    if (pDispParams->rgvarg == nullptr)
        return E_INVALIDARG;

    // Arguments arrive last first: rgvarg[1] is XMLfile, rgvarg[0] ShowFileErrors. By-reference
    // arguments are read through.
    zrl::UniqueVariant file;
    zrl::UniqueVariant errors;
    HRESULT hr = S_OK;
    const VARTYPE wanted[2] = {VT_BOOL, VT_BSTR};
    // Both arrays keep the reversed order of rgvarg: index 0 is the flag, index 1 the path.
    VARIANT* converted[2] = {errors.get(), file.get()};
    for (UINT i = 0; i < 2 && SUCCEEDED(hr); ++i) {
        const VARIANT& given = pDispParams->rgvarg[i];
        // An argument the caller left out arrives as this error value; testing it before the
        // conversion reports it as missing, not as a wrong type.
        if (given.vt == VT_ERROR && given.scode == DISP_E_PARAMNOTFOUND)
            hr = kDispEParamNotOptional;
        else if (FAILED(VariantChangeType(converted[i], &given, 0, wanted[i])))
            hr = DISP_E_TYPEMISMATCH;
        // The index counts in rgvarg's order, so a bad path reports 1 and a bad flag 0.
        if (FAILED(hr) && puArgErr != nullptr)
            *puArgErr = i;
    }
    VARIANT_BOOL result = VARIANT_FALSE;
    if (SUCCEEDED(hr))
        hr = ShowLogFile(&file->bstrVal, &errors->boolVal, &result);
    if (FAILED(hr))
        return hr;
    if (pVarResult != nullptr) {
        // The caller must have initialised this variant, since VariantClear frees whatever it says
        // it holds.
        VariantClear(pVarResult);
        pVarResult->vt = VT_BOOL;
        pVarResult->boolVal = result;
    }
    return S_OK;
}

HRESULT TraceView::ShowLogFile(BSTR* XMLfile, VARIANT_BOOL* ShowFileErrors, VARIANT_BOOL* pResult) noexcept
{
    if (XMLfile == nullptr || ShowFileErrors == nullptr || pResult == nullptr)
        return E_POINTER;
    *pResult = VARIANT_FALSE;
    // An exception leaving a noexcept method would end the process, so each one becomes a result
    // code.
    try {
        std::string path;
        if (!registry::Utf16ToUtf8(BstrView(*XMLfile), path))
            return E_INVALIDARG;
        bool shown = false;
        // The namespace is spelled out because the plain name would find this member function.
        const HRESULT hr = lorimel::ShowLogFile(std::filesystem::path(path), *ShowFileErrors != VARIANT_FALSE, shown);
        if (FAILED(hr))
            return hr;
        *pResult = shown ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

} // namespace zrl::lorimel
