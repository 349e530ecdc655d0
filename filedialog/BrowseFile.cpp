/*
 * Shows a file-open dialog to script callers and returns the chosen path as a BSTR. A late-bound
 * caller gets the method's id from GetIDsOfNames; Invoke then checks the call, converts both
 * arguments to strings and passes them to DoModal, which early-bound callers reach directly.
 * DoModal hands the dialog fixed UTF-8 buffers filled by CopyNarrow and converts the answer back
 * to UTF-16.
 */
#include "filedialog/BrowseFile.h"

#include "filedialog/commdlg.h"
#include "platform/com/bstr.h"
#include "platform/com/guid.h"
#include "platform/com/variant.h"
#include "platform/registry/text.h"
#include "platform/service/inproc.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace zrl::pippet {

namespace {

constexpr DISPID kDispidDoModal = 1;
constexpr HRESULT kDispENoNamedArgs = MakeHResult(0x80020007u);
constexpr HRESULT kDispEParamNotOptional = MakeHResult(0x8002000Fu);

// Copies `text` (up to its first NUL) as UTF-8 into `buffer`, cut at a character boundary so
// that at least `zeros` zero bytes follow it.
template <std::size_t N>
void CopyNarrow(std::u16string_view text, std::array<char, N>& buffer, std::size_t zeros)
{
    buffer.fill('\0');
    text = text.substr(0, text.find(u'\0'));
    std::string narrow;
    if (!registry::Utf16ToUtf8(text, narrow))
        narrow.clear();
    // With N 64 and zeros 2 the limit is 62. If a two-byte character sits at bytes 61 and 62, byte
    // 62 is a continuation byte, so length drops to 61 and the character is left out whole.
    std::size_t length = std::min(narrow.size(), N - zeros);
    // Back off over continuation bytes so that no character is split.
    while (length > 0 && length < narrow.size() && (static_cast<unsigned char>(narrow[length]) & 0xC0u) == 0x80u)
        --length;
    std::copy_n(narrow.data(), length, buffer.data());
}

} // namespace

HRESULT BrowseFile::GetTypeInfoCount(UINT* pctinfo) noexcept
{
    if (pctinfo == nullptr)
        return E_POINTER;
    *pctinfo = 0;
    return S_OK;
}

HRESULT BrowseFile::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) noexcept
{
    if (ppTInfo != nullptr)
        *ppTInfo = nullptr;
    return E_NOTIMPL;
}

HRESULT BrowseFile::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) noexcept
{
    // Invoke refuses named arguments, so the ids of these parameters can be looked up but not used
    // in a call.
    static constexpr std::u16string_view kParameters[] = {u"FileName", u"Filter"};
    return zrl::GetIDsOfOneMethod(riid, rgszNames, cNames, rgDispId, u"DoModal", kDispidDoModal, kParameters);
}

HRESULT BrowseFile::Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                           VARIANT* pVarResult, EXCEPINFO*, UINT* puArgErr) noexcept
{
    if (!IsEqualGUID(riid, GUID_NULL))
        return DISP_E_UNKNOWNINTERFACE;
    if (dispIdMember != kDispidDoModal || (wFlags & DISPATCH_METHOD) == 0)
        return DISP_E_MEMBERNOTFOUND;
    if (pDispParams == nullptr)
        return E_INVALIDARG;
    if (pDispParams->cNamedArgs != 0)
        return kDispENoNamedArgs;
    if (pDispParams->cArgs != 2)
        return DISP_E_BADPARAMCOUNT;
    if (pDispParams->rgvarg == nullptr)
        return E_INVALIDARG;

    // Arguments arrive last first: rgvarg[1] is FileName, rgvarg[0] Filter.
    zrl::UniqueVariant args[2];
    HRESULT hr = S_OK;
    // The loop ends at the first bad argument, and puArgErr then holds its rgvarg index: 0 for
    // Filter, 1 for FileName.
    for (UINT i = 0; i < 2 && SUCCEEDED(hr); ++i) {
        const VARIANT& given = pDispParams->rgvarg[i];
        if (given.vt == VT_ERROR && given.scode == DISP_E_PARAMNOTFOUND)
            hr = kDispEParamNotOptional;
        else if (FAILED(VariantChangeType(args[i].get(), &given, 0, VT_BSTR)))
            hr = DISP_E_TYPEMISMATCH;
        if (FAILED(hr) && puArgErr != nullptr)
            *puArgErr = i;
    }
    BSTR path = nullptr;
    if (SUCCEEDED(hr))
        hr = DoModal(args[1]->bstrVal, args[0]->bstrVal, &path);
    // DoModal leaves path null whenever it fails, so there is nothing to free here.
    if (FAILED(hr))
        return hr;
    // The caller's variant takes over the string; when the caller wants no result, it must be
    // freed here or it would leak.
    if (pVarResult != nullptr) {
        VariantClear(pVarResult);
        pVarResult->vt = VT_BSTR;
        pVarResult->bstrVal = path;
    } else {
        SysFreeString(path);
    }
    return S_OK;
}

HRESULT BrowseFile::DoModal(BSTR FileName, BSTR Filter, BSTR* PathSelected) noexcept
{
    if (PathSelected == nullptr)
        return E_POINTER;
    *PathSelected = nullptr;

    std::array<char, kFileNameBufferSize> file{};
    std::array<char, kFilterBufferSize> filter{};
    // The method is noexcept, so an exception that got out would end the host process.
    try {
        CopyNarrow(BstrView(FileName), file, 1);
        // Two zeros close the list even when the last pattern lacks its "?".
        CopyNarrow(BstrView(Filter), filter, 2);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    // "Text?*.txt?" becomes Text, NUL, *.txt, NUL, the pairs the dialog expects. This has to
    // follow CopyNarrow, which stops at the first NUL.
    std::replace(filter.begin(), filter.end(), '?', '\0');

    OPENFILENAMEA ofn{};
    ofn.lStructSize = OPENFILENAME_SIZE_VERSION_400A;
    ofn.lpstrFilter = filter.data();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.Flags = OFN_HIDEREADONLY;

    BSTR result = nullptr;
    if (GetOpenFileNameA(&ofn) == 1) {
        std::u16string wide;
        try {
            if (!registry::Utf8ToUtf16(std::string_view(file.data(), strnlen(file.data(), file.size())), wide))
                wide.clear();
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        result = AllocBstr(wide);
    } else {
        // Reached on a cancel and also when the dialog fails or cannot be shown. The result comes
        // from FileName, not from the buffer, which holds a size instead of a path after
        // FNERR_BUFFERTOOSMALL.
        result = AllocBstr(BstrView(FileName));
    }
    if (result == nullptr)
        return E_OUTOFMEMORY;
    *PathSelected = result;
    return S_OK;
}

HRESULT BrowseFile::InterfaceSupportsErrorInfo(REFIID riid) noexcept
{
    return IsEqualGUID(riid, IID_IBrowseFile) ? S_OK : S_FALSE;
}

} // namespace zrl::pippet
