// VARIANT life cycle and OLE Automation type conversion.
//
// Text is always read and written the way locale 0x409 (English, United States) does it, whatever
// the process locale or the LCID passed in: '.' decimal point, ',' thousands separator, dates as
// "M/D/YYYY h:mm:ss AM". Stored and wire values must never follow the user's settings.
//
// Conversion rules of VariantChangeType(Ex):
// - a value out of the target's range gives DISP_E_OVERFLOW, a pair that cannot convert
//   DISP_E_TYPEMISMATCH, an unknown or invalid VARTYPE DISP_E_BADVARTYPE;
// - on failure the destination is left as it was (so an in-place conversion keeps its value);
// - floating point and decimal values round half to even when the target has fewer digits;
// - VT_EMPTY gives 0, "" or false; VT_NULL converts only to VT_NULL and VT_EMPTY;
//   VT_ERROR only to VT_ERROR and VT_EMPTY; any value converts to VT_EMPTY;
// - VT_BOOL is -1 (true) or 0; its text is "-1"/"0", or "True"/"False" with VARIANT_ALPHABOOL
//   or VARIANT_LOCALBOOL; text to VT_BOOL accepts "True"/"False" in any case, "#TRUE#"/"#FALSE#"
//   and numbers (non-zero is true);
// - doubles print with up to 15 significant digits (floats 7), in plain notation when that fits
//   in as many digit positions, else as "1.5E+20" / "2.5E-16";
// - text to numbers accepts blanks around, a sign, ',' between groups of three integer digits,
//   a decimal point, an exponent, and "&H" (hex) / "&O" (octal) integers;
// - VT_ARRAY sources convert element by element into a new array of the same shape; a scalar
//   never converts to an array or back; VT_BYREF sources are read through their pointer;
// - a VT_DISPATCH source is read through its value property unless VARIANT_NOVALUEPROP is set.
#pragma once

#include "platform/com/types.h"

#include <string>

// VariantChangeType flags.
inline constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
inline constexpr USHORT VARIANT_ALPHABOOL = 0x02;
inline constexpr USHORT VARIANT_NOUSEROVERRIDE = 0x04;
inline constexpr USHORT VARIANT_CALENDAR_HIJRI = 0x08;
inline constexpr USHORT VARIANT_LOCALBOOL = 0x10;
inline constexpr USHORT VARIANT_CALENDAR_THAI = 0x20;
inline constexpr USHORT VARIANT_CALENDAR_GREGORIAN = 0x40;
inline constexpr USHORT VARIANT_USE_NLS = 0x80;

inline constexpr ULONG LOCALE_NOUSEROVERRIDE = 0x80000000u;
inline constexpr LCID LOCALE_INVARIANT = 0x007F;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;

// DECIMAL sign byte of a negative value.
inline constexpr BYTE DECIMAL_NEG = 0x80;

// Zeroes the whole VARIANT (type VT_EMPTY); does not look at what it held.
void VariantInit(VARIANTARG* pvarg) noexcept;
// Frees what the VARIANT owns (BSTR, interface reference, array) and makes it VT_EMPTY. A
// VT_BYREF value owns nothing. DISP_E_ARRAYISLOCKED leaves a locked array in place.
HRESULT VariantClear(VARIANTARG* pvarg) noexcept;
// Deep copy: clears the destination first. When the copy fails, the destination holds
// VT_ERROR with the failure in scode.
HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) noexcept;
// VariantCopy that copies the value a VT_BYREF source points to.
HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc) noexcept;
// pvargDest may be pvargSrc (converted in place).
HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc, USHORT wFlags, VARTYPE vt) noexcept;
// Every LCID behaves as 0x409.
HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc, LCID lcid, USHORT wFlags,
                            VARTYPE vt) noexcept;

// Single conversions with the rules above (dwFlags takes the VARIANT_* and LOCALE_* flags).
HRESULT VarBstrFromR8(DOUBLE dblIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut) noexcept;
HRESULT VarBstrFromR4(FLOAT fltIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut) noexcept;
// Time only ("6:00:00 PM") when the date is 30 December 1899, date only ("1/2/2000") at
// midnight; rounded to the second; E_INVALIDARG outside 1 January 100 to 31 December 9999.
HRESULT VarBstrFromDate(DATE dateIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut) noexcept;
HRESULT VarBstrFromCy(CY cyIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut) noexcept;
HRESULT VarBstrFromDec(const DECIMAL* pdecIn, LCID lcid, ULONG dwFlags, BSTR* pbstrOut) noexcept;
HRESULT VarR8FromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, DOUBLE* pdblOut) noexcept;
// "M/D/YYYY", "M/D/YY" (00-29 are 2000-2029), "YYYY-MM-DD", each optionally followed by a time
// "H:MM[:SS[.fff]]" with an optional AM/PM (after a blank, or a 'T' after an ISO date); or a
// time alone (on 30 December 1899).
HRESULT VarDateFromStr(LPCOLESTR strIn, LCID lcid, ULONG dwFlags, DATE* pdateOut) noexcept;

namespace zrl {

// The texts VarBstrFromR8 / VarBstrFromR4 produce, as narrow strings.
std::string FormatDouble(double value);
std::string FormatFloat(float value);

// True when vt is a type a VARIANT may hold: a scalar type (VT_EMPTY to VT_UINT, 64-bit integers
// included), VT_ARRAY of a safe-array element type, or VT_BYREF of a scalar other than VT_EMPTY and
// VT_NULL or of VT_VARIANT. Checked before a VARIANT is copied, cleared or converted.
bool IsValidVariantType(VARTYPE vt) noexcept;

// An owned VARIANT: cleared on scope exit unless release() hands the value on. Movable, not
// copyable (VariantCopy can fail, so a copy is made where its result is looked at).
class UniqueVariant
{
public:
    UniqueVariant() noexcept { VariantInit(&m_value); }
    ~UniqueVariant() { VariantClear(&m_value); }
    UniqueVariant(UniqueVariant&& other) noexcept : m_value(other.release()) {}
    UniqueVariant& operator=(UniqueVariant&& other) noexcept
    {
        if (this != &other) {
            VariantClear(&m_value);
            m_value = other.release();
        }
        return *this;
    }
    UniqueVariant(const UniqueVariant&) = delete;
    UniqueVariant& operator=(const UniqueVariant&) = delete;

    VARIANT* get() noexcept { return &m_value; }
    const VARIANT* get() const noexcept { return &m_value; }
    VARIANT* operator->() noexcept { return &m_value; }
    const VARIANT* operator->() const noexcept { return &m_value; }
    VARIANT& operator*() noexcept { return m_value; }
    const VARIANT& operator*() const noexcept { return m_value; }

    // Clears the value and gives its address to a call that fills it.
    VARIANT* put() noexcept
    {
        VariantClear(&m_value);
        return &m_value;
    }
    // Hands the value to the caller, who clears it from now on; this one is left VT_EMPTY.
    [[nodiscard]] VARIANT release() noexcept
    {
        const VARIANT value = m_value;
        VariantInit(&m_value);
        return value;
    }

private:
    VARIANT m_value;
};

} // namespace zrl
