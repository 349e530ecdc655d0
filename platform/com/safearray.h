// SAFEARRAY: a descriptor with any number of dimensions, each with its own lower bound, and one
// block of elements.
//
// Layout (as published for OLE Automation):
// - SafeArrayCreate takes the bounds left to right: rgsabound[0] is dimension 1.
// - The descriptor keeps them in reverse order: psa->rgsabound[0] is the LAST dimension
//   (dimension cDims) and psa->rgsabound[cDims - 1] is dimension 1.
// - rgIndices[0] of SafeArrayGetElement, PutElement and PtrOfIndex indexes dimension 1, which
//   varies fastest in memory; the last dimension varies slowest, so SafeArrayRedim (which
//   changes the last dimension) keeps every element that stays in bounds at its index.
// - SafeArrayGetLBound / GetUBound count dimensions from 1.
//
// Element types: VT_I1, UI1, I2, UI2, I4, UI4, I8, UI8, INT, UINT, R4, R8, CY, DATE, BSTR, BOOL,
// ERROR, DECIMAL, VARIANT, UNKNOWN, DISPATCH. BSTR, VARIANT and interface elements are copied,
// released and freed by the array. All memory comes from the task allocator.
#pragma once

#include "platform/com/handle.h"
#include "platform/com/types.h"

#include <cstddef>

// Null when vt is not an element type, a bound is too large or memory runs out. Elements start
// zeroed (null BSTRs and interfaces, VT_EMPTY VARIANTs).
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound) noexcept;
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) noexcept;
// A descriptor without data and without element type; the caller sets cbElements, fFeatures
// and the bounds, then calls SafeArrayAllocData.
HRESULT SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** ppsaOut) noexcept;
// The same with the element type, its size and its feature flags set.
HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** ppsaOut) noexcept;
HRESULT SafeArrayAllocData(SAFEARRAY* psa) noexcept;

// DISP_E_ARRAYISLOCKED while locked. A null array is S_OK.
HRESULT SafeArrayDestroy(SAFEARRAY* psa) noexcept;
HRESULT SafeArrayDestroyData(SAFEARRAY* psa) noexcept;
HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* psa) noexcept;

HRESULT SafeArrayLock(SAFEARRAY* psa) noexcept;
// E_UNEXPECTED when not locked.
HRESULT SafeArrayUnlock(SAFEARRAY* psa) noexcept;
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) noexcept;
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) noexcept;

// pv receives a copy: a new BSTR, an AddRef'd interface pointer, or a copied VARIANT (pv is
// taken as uninitialised and not cleared first).
HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv) noexcept;
// pv is the BSTR itself, the interface pointer itself, or points to the value (a VARIANT*
// for VARIANT elements). The array stores its own copy and releases the old element.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* rgIndices, const void* pv) noexcept;
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, const LONG* rgIndices, void** ppvData) noexcept;

// Deep copy; a null source gives a null copy.
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) noexcept;
// Copies the elements into an array of the same shape and element size (E_INVALIDARG otherwise).
HRESULT SafeArrayCopyData(SAFEARRAY* psaSource, SAFEARRAY* psaTarget) noexcept;
// Changes the last dimension (psa->rgsabound[0]); new elements are zeroed, dropped ones released.
HRESULT SafeArrayRedim(SAFEARRAY* psa, const SAFEARRAYBOUND* psaboundNew) noexcept;

HRESULT SafeArrayGetVartype(const SAFEARRAY* psa, VARTYPE* pvt) noexcept;
UINT SafeArrayGetDim(const SAFEARRAY* psa) noexcept;
UINT SafeArrayGetElemsize(const SAFEARRAY* psa) noexcept;
// nDim counts from 1; DISP_E_BADINDEX outside 1..cDims.
HRESULT SafeArrayGetLBound(const SAFEARRAY* psa, UINT nDim, LONG* plLbound) noexcept;
HRESULT SafeArrayGetUBound(const SAFEARRAY* psa, UINT nDim, LONG* plUbound) noexcept;

namespace zrl {

// Bytes of one element of type vt in an array; 0 when vt is not an element type.
UINT SafeArrayElementSize(VARTYPE vt) noexcept;
// Product of the element counts of all dimensions (0 for a null array).
std::size_t SafeArrayElementCount(const SAFEARRAY* psa) noexcept;

} // namespace zrl

namespace zrl {

struct SafeArrayTraits
{
    using Handle = SAFEARRAY*;
    static constexpr Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle array) noexcept { SafeArrayDestroy(array); }
};

// Owns a SAFEARRAY; SafeArrayDestroy on scope exit unless released.
using SafeArrayHandle = UniqueHandle<SafeArrayTraits>;

} // namespace zrl
