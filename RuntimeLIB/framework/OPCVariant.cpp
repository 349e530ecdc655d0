/*
 * Converts VARIANTs between scalar and array forms, moves single elements in and out of SAFEARRAYs
 * and compares values. ConvertVariant settles the bool-as-digit case and hands over to
 * ConvertVariantCore, which runs each scalar or element through ConvertScalar. Element reads and
 * writes ask COPCSafeArray::GetVartype for the type, because it decides which buffer or pointer
 * the SAFEARRAY call needs. New arrays are held by a COPCSafeArray until complete, so an element
 * that fails leaves the destination as it was.
 */
#include "RuntimeLIB/framework/OPCVariant.h"

#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"

#include <cstring>

namespace {

// ---- VARIANT helpers ----------------------------------------------------------------------

// The array a VT_ARRAY VARIANT holds (through its pointer when it is by reference).
SAFEARRAY* ArrayOf(const VARIANT& v) noexcept
{
    // Null means either "not an array" or "array pointer is null", so callers check the result.
    // The array still belongs to the VARIANT.
    if ((v.vt & VT_ARRAY) == 0)
        return nullptr;
    if (v.vt & VT_BYREF)
        return v.pparray != nullptr ? *v.pparray : nullptr;
    return v.parray;
}

// Takes over `psa` as the destination's new value.
HRESULT AssignArray(VARIANT* destination, VARTYPE elementType, SAFEARRAY* psa) noexcept
{
    // The old value is released first. If that fails, psa is destroyed here, because the caller
    // has already detached it and nobody else would free it.
    const HRESULT hr = VariantClear(destination);
    if (FAILED(hr)) {
        SafeArrayDestroy(psa);
        return hr;
    }
    destination->vt = static_cast<VARTYPE>(VT_ARRAY | elementType);
    destination->parray = psa;
    return S_OK;
}

// Equality of two VARIANTs that must hold plain scalar values.
bool ScalarEqual(const VARIANT& a, const VARIANT& b) noexcept
{
    // No numeric coercion: a VT_I4 of 5 and a VT_R8 of 5.0 are different.
    if (a.vt != b.vt)
        return false;
    switch (a.vt) {
    case VT_EMPTY:
    case VT_NULL:
        return true;
    case VT_I1:
    case VT_UI1:
        return a.bVal == b.bVal;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
        return a.iVal == b.iVal;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
        return a.lVal == b.lVal;
    case VT_I8:
    case VT_UI8:
    case VT_CY:
        return a.llVal == b.llVal;
    // Floating-point comparison: a NaN differs from another NaN, and +0.0 equals -0.0.
    case VT_R4:
        return a.fltVal == b.fltVal;
    case VT_R8:
    case VT_DATE:
        return a.dblVal == b.dblVal;
    case VT_BSTR: {
        // Byte lengths take in embedded nulls. A null BSTR has length 0, so it equals an empty
        // string, and memcmp is never given its pointer.
        const UINT length = SysStringByteLen(a.bstrVal);
        return length == SysStringByteLen(b.bstrVal) && (length == 0 || std::memcmp(a.bstrVal, b.bstrVal, length) == 0);
    }
    // Same interface pointer, not same object state.
    case VT_DISPATCH:
    case VT_UNKNOWN:
        return a.punkVal == b.punkVal;
    default:
        return false;
    }
}

} // namespace

// ---- VARIANT conversion -------------------------------------------------------------------

HRESULT ConvertVariant(VARIANT* destination, const VARIANT* source, DWORD flags, VARTYPE vt) noexcept
{
    if (destination == nullptr || source == nullptr)
        return E_INVALIDARG;
    // VARIANT_TRUE is -1, so a direct conversion would not give "1"; the value goes through a
    // VT_I4 of 1 or 0 instead. Only a plain VT_BOOL qualifies, not an array or a reference.
    if ((flags & kConvertBoolAsDigits) && source->vt == VT_BOOL && vt == VT_BSTR) {
        VARIANT digit;
        VariantInit(&digit);
        digit.vt = VT_I4;
        digit.lVal = source->boolVal != VARIANT_FALSE ? 1 : 0;
        return ConvertVariantCore(destination, &digit, flags & 0xFFFFu, vt);
    }
    return ConvertVariantCore(destination, source, flags, vt);
}

HRESULT ConvertVariantCore(VARIANT* destination, const VARIANT* source, DWORD flags, VARTYPE vt) noexcept
{
    if (destination == nullptr || source == nullptr)
        return E_INVALIDARG;
    const bool sourceIsArray = (source->vt & VT_ARRAY) != 0;
    const bool targetIsArray = (vt & VT_ARRAY) != 0;
    const auto elementType = static_cast<VARTYPE>(vt & ~VT_ARRAY);

    if (!sourceIsArray && !targetIsArray)
        return ConvertScalar(destination, source, flags, vt);

    // A scalar becomes a one-element vector with lower bound 0: a VT_I4 of 7 converted to VT_ARRAY
    // | VT_R8 gives 7.0 at index 0.
    if (!sourceIsArray) {
        zrl::UniqueVariant element;
        HRESULT hr = ConvertScalar(element.get(), source, flags, elementType);
        if (FAILED(hr))
            return hr;
        COPCSafeArray array;
        if (!array.CreateVector(elementType, 0, 1))
            return DISP_E_BADVARTYPE;
        hr = array.PutElement(0, element.get());
        if (FAILED(hr))
            return hr;
        return AssignArray(destination, elementType, array.Detach());
    }

    SAFEARRAY* psa = ArrayOf(*source);
    if (psa == nullptr)
        return E_INVALIDARG;
    if (SafeArrayGetDim(psa) != 1)
        return DISP_E_BADVARTYPE;
    // These defaults describe an empty range (-1 - 0 + 1 = 0 elements), should a bound query fail.
    LONG lower = 0;
    LONG upper = -1;
    SafeArrayGetLBound(psa, 1, &lower);
    SafeArrayGetUBound(psa, 1, &upper);

    // An array turned into a scalar yields its first element only, the one at the lower bound; for
    // an empty array that index is out of range and the read's error is returned.
    if (!targetIsArray) {
        zrl::UniqueVariant element;
        const HRESULT hr = GetSafeArrayElement(source, &lower, element.get());
        if (FAILED(hr))
            return hr;
        return ConvertScalar(destination, element.get(), flags, vt);
    }

    // Only an in-place request for the identical type can be skipped; a separate destination still
    // needs its own copy, made element by element.
    if (destination == source && source->vt == vt)
        return S_OK;
    // Widened to 64 bits because the difference of two LONG bounds may not fit a LONG. Bounds 5
    // and 7 give 3 elements.
    const auto count = static_cast<ULONG>(static_cast<long long>(upper) - lower + 1);
    COPCSafeArray result;
    if (!result.CreateVector(elementType, lower, count))
        return DISP_E_BADVARTYPE;
    for (ULONG i = 0; i < count; ++i) {
        // The result keeps the source's lower bound, so with lower 5 and i = 2 both arrays are
        // accessed at index 7.
        const LONG index = static_cast<LONG>(lower + static_cast<long long>(i));
        zrl::UniqueVariant element;
        HRESULT hr = GetSafeArrayElement(source, &index, element.get());
        if (FAILED(hr))
            return hr;
        zrl::UniqueVariant converted;
        hr = ConvertScalar(converted.get(), element.get(), flags, elementType);
        if (SUCCEEDED(hr))
            hr = result.PutElement(index, converted.get());
        if (FAILED(hr))
            return hr;
    }
    // Built aside, so a conversion in place never reads a half-written array.
    return AssignArray(destination, elementType, result.Detach());
}

HRESULT ConvertScalar(VARIANT* destination, const VARIANT* source, DWORD flags, VARTYPE vt) noexcept
{
    if (destination == nullptr || source == nullptr)
        return E_INVALIDARG;
    // Negative signed sources are refused for these targets. Pairs not listed in the switch are
    // left to VariantChangeType's own checks.
    const bool toUnsigned = vt == VT_UI1 || vt == VT_UI2 || vt == VT_UI4;
    bool overflow = false;
    switch (source->vt) {
    case VT_I2:
        overflow = toUnsigned && source->iVal < 0;
        break;
    case VT_I4:
        overflow = toUnsigned && source->lVal < 0;
        break;
    case VT_I1:
        // Plain char may be unsigned on some platforms; the cast makes sure that the sign is seen.
        overflow = toUnsigned && static_cast<signed char>(source->cVal) < 0;
        break;
    case VT_UI1:
        overflow = vt == VT_I1 && source->bVal >= 128;
        break;
    case VT_UI2:
        overflow = (vt == VT_I2 && source->uiVal > 32767) || (vt == VT_I1 && source->uiVal >= 128);
        break;
    case VT_UI4:
        // For example 3000000000 exceeds 0x7FFFFFFF and would turn into -1294967296 as a VT_I4.
        overflow = (vt == VT_I2 && source->ulVal > 32767) || (vt == VT_I4 && source->ulVal > 0x7FFFFFFFu) ||
                   (vt == VT_I1 && source->ulVal >= 128);
        break;
    default:
        break;
    }
    // Returned before VariantChangeType runs, so the destination is untouched on overflow.
    if (overflow)
        return DISP_E_OVERFLOW;
    return VariantChangeType(destination, source, static_cast<USHORT>(flags & 0xFFFFu), vt);
}

HRESULT GetSafeArrayElement(const VARIANT* array, const LONG* indices, VARIANT* element) noexcept
{
    if (array == nullptr || indices == nullptr || element == nullptr || (array->vt & VT_ARRAY) == 0)
        return E_INVALIDARG;
    SAFEARRAY* psa = ArrayOf(*array);
    if (psa == nullptr)
        return E_INVALIDARG;
    VARTYPE type = COPCSafeArray::GetVartype(psa);
    // The array tells nothing about its type, so the VARIANT's own vt without its modifiers is
    // used.
    if (type == VT_EMPTY)
        type = static_cast<VARTYPE>(array->vt & ~(VT_ARRAY | VT_BYREF));

    // Initialised, not cleared: a value the caller still held here would leak.
    VariantInit(element);
    HRESULT hr = S_OK;
    switch (type) {
    case VT_VARIANT:
        hr = SafeArrayGetElement(psa, indices, element);
        // Resets the element so that the caller can clear it after a failure too.
        if (FAILED(hr))
            VariantInit(element);
        return hr;
    case VT_DECIMAL: {
        // A DECIMAL is 16 bytes and overlays the whole VARIANT, vt included. It is therefore read
        // into a local, and vt is set after decVal, whose assignment overwrites it.
        DECIMAL value{};
        hr = SafeArrayGetElement(psa, indices, &value);
        if (SUCCEEDED(hr)) {
            element->decVal = value;
            element->vt = VT_DECIMAL;
        }
        return hr;
    }
    default:
        // Every other element fits the VARIANT's 8 value bytes.
        if (SafeArrayGetElemsize(psa) > sizeof(element->llVal))
            return DISP_E_BADVARTYPE;
        hr = SafeArrayGetElement(psa, indices, &element->llVal);
        // The type is set only on success; after a failure the element stays VT_EMPTY and clearing
        // it frees nothing. A string or interface read this way is the caller's own copy or
        // reference, to be released with VariantClear.
        if (SUCCEEDED(hr))
            element->vt = type;
        return hr;
    }
}

HRESULT PutSafeArrayElement(SAFEARRAY* psa, const LONG* indices, VARIANT* value) noexcept
{
    if (psa == nullptr || indices == nullptr || value == nullptr)
        return E_INVALIDARG;
    // Array values are refused even when the elements are VARIANTs, which could hold one.
    if (value->vt & VT_ARRAY)
        return DISP_E_BADVARTYPE;
    VARTYPE type = COPCSafeArray::GetVartype(psa);
    if (type == VT_VARIANT)
        return SafeArrayPutElement(psa, indices, value);
    // With no known element type, the value's own type is taken and no conversion happens.
    if (type == VT_EMPTY)
        type = value->vt;
    // The array stores raw elements of its own type, so a value of another type is converted
    // first rather than reinterpreted.
    if (value->vt != type) {
        // Plain VariantChangeType, without ConvertScalar's extra overflow checks;
        // ConvertVariantCore applies those before it puts an element.
        const HRESULT hr = VariantChangeType(value, value, 0, type);
        if (FAILED(hr))
            return hr;
    }
    // SafeArrayPutElement expects BSTRs and interface pointers themselves, but the address of
    // other values. It stores a copy or adds a reference, so the caller still owns the value.
    switch (type) {
    case VT_BSTR:
        return SafeArrayPutElement(psa, indices, value->bstrVal);
    case VT_UNKNOWN:
    case VT_DISPATCH:
        return SafeArrayPutElement(psa, indices, value->punkVal);
    case VT_DECIMAL:
        return SafeArrayPutElement(psa, indices, &value->decVal);
    default:
        if (SafeArrayGetElemsize(psa) > sizeof(value->llVal))
            return DISP_E_BADVARTYPE;
        return SafeArrayPutElement(psa, indices, &value->llVal);
    }
}

// ---- VARIANT equality ---------------------------------------------------------------------

bool SerializeSafeArray(const VARIANT& a, const VARIANT& b) noexcept
{
    // An object equals itself whatever it holds, even a NaN that ScalarEqual would call different.
    if (&a == &b)
        return true;
    // Modifiers count too: an array held by reference never equals one held directly.
    if (a.vt != b.vt)
        return false;
    if (a.vt & VT_ARRAY)
        return COPCSafeArray::AreEqual(ArrayOf(a), ArrayOf(b));
    // One level of indirection is followed, and the inner values must be scalars; inner arrays
    // compare as different unless both sides point to the same VARIANT.
    if (a.vt == VT_VARIANT || a.vt == (VT_VARIANT | VT_BYREF)) {
        if (a.pvarVal == b.pvarVal)
            return true;
        return a.pvarVal != nullptr && b.pvarVal != nullptr && ScalarEqual(*a.pvarVal, *b.pvarVal);
    }
    return ScalarEqual(a, b);
}

// ---- COPCSafeArray ------------------------------------------------------------------------

bool COPCSafeArray::CreateVector(VARTYPE vt, LONG lowerBound, ULONG count) noexcept
{
    // The new array is created before the old one is given up. When creation fails the owner
    // receives null and the result is false.
    m_array.reset(SafeArrayCreateVector(vt, lowerBound, count));
    return static_cast<bool>(m_array);
}

void COPCSafeArray::Destroy() noexcept
{
    m_array.reset();
}

HRESULT COPCSafeArray::DestroyArray() noexcept
{
    // SafeArrayDestroy fails while the array is locked, and ownership is then kept for a later
    // attempt. On success the handle is released, not reset, since a reset would destroy the array
    // twice.
    const HRESULT hr = SafeArrayDestroy(m_array.get());
    if (SUCCEEDED(hr))
        static_cast<void>(m_array.release());
    return hr;
}

SAFEARRAY* COPCSafeArray::Detach() noexcept
{
    // From here on the caller must destroy the array or pass it on, as ConvertVariantCore does
    // with AssignArray.
    return m_array.release();
}

HRESULT COPCSafeArray::AccessData(void** data) noexcept
{
    // Locks the array; each successful call needs an UnaccessData before the array can be
    // destroyed.
    return SafeArrayAccessData(Get(), data);
}

HRESULT COPCSafeArray::UnaccessData() noexcept
{
    return SafeArrayUnaccessData(Get());
}

UINT COPCSafeArray::GetDim() const noexcept
{
    return Get() != nullptr ? SafeArrayGetDim(Get()) : 0;
}

UINT COPCSafeArray::GetElemsize() const noexcept
{
    return Get() != nullptr ? SafeArrayGetElemsize(Get()) : 0;
}

LONG COPCSafeArray::GetLBound(UINT dimension) const noexcept
{
    LONG bound = 0;
    // 0 is also a legitimate bound, so the result alone does not reveal a failure.
    if (Get() == nullptr || FAILED(SafeArrayGetLBound(Get(), dimension, &bound)))
        return 0;
    return bound;
}

LONG COPCSafeArray::GetUBound(UINT dimension) const noexcept
{
    LONG bound = 0;
    if (Get() == nullptr || FAILED(SafeArrayGetUBound(Get(), dimension, &bound)))
        return 0;
    return bound;
}

ULONG COPCSafeArray::GetElementCount() const noexcept
{
    if (Get() == nullptr)
        return 0;
    ULONG count = 1;
    // A 3 by 4 array gives 12, and one empty dimension makes the product 0. With 8-byte elements,
    // GetDataSize then returns 96.
    for (UINT i = 0; i < Get()->cDims; ++i)
        count *= Get()->rgsabound[i].cElements;
    return count;
}

ULONG COPCSafeArray::GetDataSize() const noexcept
{
    return GetElementCount() * GetElemsize();
}

HRESULT COPCSafeArray::PutElement(const LONG* indices, VARIANT* value) noexcept
{
    return PutSafeArrayElement(Get(), indices, value);
}

HRESULT COPCSafeArray::PutElement(LONG index, VARIANT* value) noexcept
{
    // Passes a single index, so the array must have one dimension.
    return PutSafeArrayElement(Get(), &index, value);
}

BOOL COPCSafeArray::IsEqual(const SAFEARRAY* other) const noexcept
{
    return AreEqual(Get(), other) ? TRUE : FALSE;
}

bool COPCSafeArray::AreEqual(const SAFEARRAY* a, const SAFEARRAY* b) noexcept
{
    // Also makes two null arrays equal.
    if (a == b)
        return true;
    if (a == nullptr || b == nullptr)
        return false;
    const VARTYPE vt = GetVartype(a);
    if (vt != GetVartype(b) || a->cDims != b->cDims || a->cbElements != b->cbElements)
        return false;
    // Lower bounds matter as well as sizes: 0..2 and 1..3 both have three elements but are
    // different.
    for (UINT i = 0; i < a->cDims; ++i) {
        if (a->rgsabound[i].cElements != b->rgsabound[i].cElements ||
            a->rgsabound[i].lLbound != b->rgsabound[i].lLbound)
            return false;
    }
    const std::size_t count = zrl::SafeArrayElementCount(a);
    if (count == 0)
        return true;
    if (a->pvData == nullptr || b->pvData == nullptr)
        return a->pvData == b->pvData;
    // Equal strings usually sit at different addresses, so the texts are compared and not the
    // stored pointers.
    if (vt == VT_BSTR) {
        const auto* x = static_cast<const BSTR*>(a->pvData);
        const auto* y = static_cast<const BSTR*>(b->pvData);
        for (std::size_t i = 0; i < count; ++i)
            if (zrl::BstrView(x[i]) != zrl::BstrView(y[i]))
                return false;
        return true;
    }
    // Recurses through SerializeSafeArray, so arrays nested in the elements are compared in depth.
    if (vt == VT_VARIANT) {
        const auto* x = static_cast<const VARIANT*>(a->pvData);
        const auto* y = static_cast<const VARIANT*>(b->pvData);
        for (std::size_t i = 0; i < count; ++i)
            if (!SerializeSafeArray(x[i], y[i]))
                return false;
        return true;
    }
    // Bytewise, unlike ScalarEqual: in a float array, NaNs with the same bits are equal while +0.0
    // and -0.0 differ.
    return std::memcmp(a->pvData, b->pvData, count * a->cbElements) == 0;
}

VARTYPE COPCSafeArray::GetVartype(const SAFEARRAY* psa) noexcept
{
    if (psa == nullptr)
        return VT_EMPTY;
    VARTYPE vt = VT_EMPTY;
    // A success that reports VT_EMPTY is treated like a failure and falls through to the feature
    // flags.
    if (SUCCEEDED(SafeArrayGetVartype(psa, &vt)) && vt != VT_EMPTY)
        return vt;
    if (psa->fFeatures & FADF_VARIANT)
        return VT_VARIANT;
    if (psa->fFeatures & FADF_BSTR)
        return VT_BSTR;
    if (psa->fFeatures & FADF_RECORD)
        return VT_RECORD;
    return VT_EMPTY;
}
