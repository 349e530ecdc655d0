// VARIANT conversion with the server's overflow rules, VARIANT equality, SAFEARRAY element
// access and the SAFEARRAY owner.
#pragma once

#include "platform/com/safearray.h"
#include "platform/com/types.h"

// ---- VARIANT conversion -------------------------------------------------------------------

// Flag of ConvertVariant above the VariantChangeType flags: a VT_BOOL becomes "1" / "0" as text.
inline constexpr DWORD kConvertBoolAsDigits = 0x10000;

// Scalars, arrays and the mixes of both; destination may be the source itself.
HRESULT ConvertVariant(VARIANT* destination, const VARIANT* source, DWORD flags, VARTYPE vt) noexcept;
HRESULT ConvertVariantCore(VARIANT* destination, const VARIANT* source, DWORD flags, VARTYPE vt) noexcept;
// VariantChangeType that refuses, with DISP_E_OVERFLOW, the integer conversions that would wrap.
HRESULT ConvertScalar(VARIANT* destination, const VARIANT* source, DWORD flags, VARTYPE vt) noexcept;

// Reads one element of the array that `array` holds into `element`, which is taken as
// uninitialised and receives a value of the array's element type (for an array of VARIANTs, a
// copy of the element itself).
HRESULT GetSafeArrayElement(const VARIANT* array, const LONG* indices, VARIANT* element) noexcept;
// Stores `value` in the array. A value of another type than the array's elements is first
// converted in place to that type (the caller's VARIANT changes).
HRESULT PutSafeArrayElement(SAFEARRAY* psa, const LONG* indices, VARIANT* value) noexcept;

// ---- VARIANT equality ---------------------------------------------------------------------

// Equality used to detect value changes: same type and same contents (see the .cpp for the
// rules per type). VariantEqual is the same test under its other name.
bool SerializeSafeArray(const VARIANT& a, const VARIANT& b) noexcept;
inline bool VariantEqual(const VARIANT& a, const VARIANT& b) noexcept
{
    return SerializeSafeArray(a, b);
}

// ---- COPCSafeArray ------------------------------------------------------------------------

// Queries and element puts on an owned SAFEARRAY; the owning is zrl::SafeArrayHandle's.
class COPCSafeArray
{
public:
    explicit COPCSafeArray(SAFEARRAY* psa = nullptr) noexcept : m_array(psa) {}
    COPCSafeArray(const COPCSafeArray&) = delete;
    COPCSafeArray& operator=(const COPCSafeArray&) = delete;

    SAFEARRAY* Get() const noexcept { return m_array.get(); }

    // Replaces any array already owned.
    bool CreateVector(VARTYPE vt, LONG lowerBound, ULONG count) noexcept;
    void Destroy() noexcept;
    // The owner is cleared only when SafeArrayDestroy succeeds.
    HRESULT DestroyArray() noexcept;
    SAFEARRAY* Detach() noexcept;

    HRESULT AccessData(void** data) noexcept;
    HRESULT UnaccessData() noexcept;

    UINT GetDim() const noexcept;
    UINT GetElemsize() const noexcept;
    // Dimensions count from 1; 0 when there is no such dimension.
    LONG GetLBound(UINT dimension = 1) const noexcept;
    LONG GetUBound(UINT dimension = 1) const noexcept;
    // Product of all dimensions' element counts: 1 without dimensions, 0 without an array.
    ULONG GetElementCount() const noexcept;
    ULONG GetDataSize() const noexcept;

    HRESULT PutElement(const LONG* indices, VARIANT* value) noexcept;
    HRESULT PutElement(LONG index, VARIANT* value) noexcept;

    // Part of the class's published surface, though the server compares through AreEqual.
    BOOL IsEqual(const SAFEARRAY* other) const noexcept;
    static bool AreEqual(const SAFEARRAY* a, const SAFEARRAY* b) noexcept;

    // The element type: the array's own record of it, else what its feature flags tell,
    // else VT_EMPTY.
    static VARTYPE GetVartype(const SAFEARRAY* psa) noexcept;

private:
    zrl::SafeArrayHandle m_array;
};
