/*
 * Classifies VARTYPE codes, names them as text and maps VARIANT_BOOL to BOOL, without any shared
 * state. The two checks treat modifier bits differently: the validity test looks at the base type
 * below them, while the numeric test compares the whole code, so an array of numbers is valid but
 * not numeric.
 */
#include "RuntimeLIB/framework/OPCVarType.h"

#include "platform/com/variant.h"

BOOL IsValidVarType(VARTYPE vt) noexcept
{
    // Must come before the masking, which would drop this bit and let a vector pass as its base
    // type.
    if (vt & VT_VECTOR)
        return FALSE;
    const auto base = static_cast<VARTYPE>(vt & VT_TYPEMASK);
    switch (base) {
    // 64-bit integers are no item type, although a VARIANT holds them.
    case VT_I8:
    case VT_UI8:
        return FALSE;
    // A VARIANT holds these only by reference or in an array; they can still be requested.
    case VT_VARIANT:
    case VT_RECORD:
        return TRUE;
    default:
        return zrl::IsValidVariantType(base) ? TRUE : FALSE;
    }
}

BOOL IsNumericVarType(VARTYPE vt) noexcept
{
    switch (vt) {
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DECIMAL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
        return TRUE;
    default:
        return FALSE;
    }
}

std::u16string VarTypeToText(VARTYPE vt)
{
    // VT_ILLEGAL has every bit set, so without this early return it would come out as VT_BSTR_BLOB
    // behind all four prefixes.
    if (vt == VT_ILLEGAL)
        return u"VT_ILLEGAL";
    // Indexed by type code; the null slot 15 ends up as "(Invalid type)".
    static constexpr const char16_t* kLow[32] = {
        u"VT_EMPTY",   u"VT_NULL",        u"VT_I2",       u"VT_I4",    u"VT_R4",      u"VT_R8",      u"VT_CY",
        u"VT_DATE",    u"VT_BSTR",        u"VT_DISPATCH", u"VT_ERROR", u"VT_BOOL",    u"VT_VARIANT", u"VT_UNKNOWN",
        u"VT_DECIMAL", nullptr,           u"VT_I1",       u"VT_UI1",   u"VT_UI2",     u"VT_UI4",     u"VT_I8",
        u"VT_UI8",     u"VT_INT",         u"VT_UINT",     u"VT_VOID",  u"VT_HRESULT", u"VT_PTR",     u"VT_SAFEARRAY",
        u"VT_CARRAY",  u"VT_USERDEFINED", u"VT_LPSTR",    u"VT_LPWSTR"};
    static constexpr const char16_t* kHigh[9] = {
        u"VT_FILETIME",      u"VT_BLOB",        u"VT_STREAM", u"VT_STORAGE", u"VT_STREAMED_OBJECT",
        u"VT_STORED_OBJECT", u"VT_BLOB_OBJECT", u"VT_CF",     u"VT_CLSID"};

    const unsigned base = vt & VT_TYPEMASK;
    const char16_t* name = nullptr;
    if (base < 32)
        name = kLow[base];
    else if (base == VT_RECORD)
        name = u"VT_RECORD";
    else if (base >= VT_FILETIME && base <= VT_CLSID)
        name = kHigh[base - VT_FILETIME];
    else if (base == VT_BSTR_BLOB)
        name = u"VT_BSTR_BLOB";

    std::u16string text = name != nullptr ? name : u"(Invalid type)";
    // Each prefix goes to the front, so the last one added stands leftmost: 0x6003 gives "VT_BYREF
    // | VT_ARRAY | VT_I4".
    if (vt & VT_VECTOR)
        text.insert(0, u"VT_VECTOR | ");
    if (vt & VT_ARRAY)
        text.insert(0, u"VT_ARRAY | ");
    if (vt & VT_BYREF)
        text.insert(0, u"VT_BYREF | ");
    if (vt & VT_RESERVED)
        text.insert(0, u"VT_RESERVED | ");
    return text;
}

BOOL VariantBoolToBool(VARIANT_BOOL value) noexcept
{
    // Any non-zero value counts as true, not just VARIANT_TRUE (-1).
    return value != 0 ? TRUE : FALSE;
}
