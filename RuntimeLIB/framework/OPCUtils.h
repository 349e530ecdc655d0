// Small helpers shared by the whole server: FILETIME comparisons, dates, VARIANT conversion with
// the server's overflow rules, VARIANT equality, SAFEARRAY access, VARTYPE names, task-allocator
// strings and the process-wide out-of-memory counter.
#pragma once

#include "platform/com/types.h"

#include <string>
#include <string_view>
#include <tuple>

// ---- Timestamps (unsigned 64-bit order) ---------------------------------------------------

inline constexpr FILETIME kZeroFileTime{0, 0};

bool FileTimeEqual(const FILETIME& a, const FILETIME& b) noexcept;
bool FileTimeNotEqual(const FILETIME& a, const FILETIME& b) noexcept;
bool FileTimeLess(const FILETIME& a, const FILETIME& b) noexcept;
bool FileTimeLessOrEqual(const FILETIME& a, const FILETIME& b) noexcept;
bool FileTimeGreater(const FILETIME& a, const FILETIME& b) noexcept;
bool FileTimeGreaterOrEqual(const FILETIME& a, const FILETIME& b) noexcept;
bool IsFileTimeSet(const FILETIME& a) noexcept;

// ---- Dates --------------------------------------------------------------------------------

// FALSE on an invalid field (year above 9999, no such day, hour above 23, minute or second
// above 59); the DATE is left untouched then.
BOOL SystemTimeToDate(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second,
                      DATE* date) noexcept;
// UTC FILETIME to a local-time DATE, milliseconds dropped.
BOOL FileTimeToLocalDate(const FILETIME& fileTime, DATE* date) noexcept;

// ---- VARIANT conversion -------------------------------------------------------------------

// Flag of ConvertVariant above the VariantChangeType flags: a VT_BOOL becomes "1" / "0" as text.
inline constexpr DWORD kConvertBoolAsDigits = 0x10000;

// Scalars, arrays and the mixes of both; destination may be the source itself.
HRESULT ConvertVariant(VARIANT* destination, const VARIANT* source, DWORD flags, VARTYPE vt) noexcept;
HRESULT ConvertVariantCore(VARIANT* destination, const VARIANT* source, DWORD flags,
                           VARTYPE vt) noexcept;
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

// ---- VARTYPE ------------------------------------------------------------------------------

BOOL IsValidVarType(VARTYPE vt) noexcept;
BOOL IsNumericVarType(VARTYPE vt) noexcept;
std::u16string VarTypeToText(VARTYPE vt);
BOOL VariantBoolToBool(VARIANT_BOOL value) noexcept;

// ---- Task-allocator strings ---------------------------------------------------------------

// A new CoTaskMem copy of the text with its terminator; with nullForEmpty an empty text gives a
// null pointer. On failure *out is null and the result is E_OUTOFMEMORY (counted).
HRESULT WStringToCoTaskMem(std::u16string_view text, LPWSTR* out, bool nullForEmpty = false) noexcept;
// Stores a copy of the text and frees the old string (when there is one); on failure the old
// string stays.
HRESULT ReplaceCoTaskMemString(std::u16string_view text, LPWSTR* inOut) noexcept;
// Copies the text and frees the block; the text must not be null.
std::u16string CoTaskMemToWString(LPWSTR text);
void CoTaskMemToWString(std::u16string& out, LPWSTR text);
// UTF-8 to UTF-16; invalid sequences become U+FFFD. A null text is empty.
std::u16string AnsiToWString(const char* text);
std::u16string AnsiToWString(std::string_view text);
std::u16string ConcatWString(const WCHAR* text, const std::u16string& tail);

// ---- Others -------------------------------------------------------------------------------

// Returns hr; an E_OUTOFMEMORY raises the process-wide counter first. Nothing lowers it.
HRESULT CountOutOfMemory(HRESULT hr) noexcept;
LONG GetOutOfMemoryCount() noexcept;

WORD ReverseBits16(WORD value) noexcept;
// 1 for 0, else 0: turns a "just created" flag into S_OK (created) or S_FALSE (existed).
LONG LogicalNot(LONG value) noexcept;

// One-line accessor of an object's second field.
template <class T>
constexpr auto& SecondFieldGetter(T& object) noexcept
{
    return std::get<1>(object);
}

// Just after the first character of the UTF-8 text that is one of the set's characters, or
// null when there is none.
const char* FindNextSwitch(const char* text, const char* set) noexcept;

// ---- COPCSafeArray ------------------------------------------------------------------------

// Owns at most one SAFEARRAY and destroys it on destruction.
class COPCSafeArray
{
public:
    explicit COPCSafeArray(SAFEARRAY* psa = nullptr) noexcept : m_psa(psa) {}
    ~COPCSafeArray() { Destroy(); }
    COPCSafeArray(const COPCSafeArray&) = delete;
    COPCSafeArray& operator=(const COPCSafeArray&) = delete;

    SAFEARRAY* Get() const noexcept { return m_psa; }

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

    BOOL IsEqual(const SAFEARRAY* other) const noexcept;
    static bool AreEqual(const SAFEARRAY* a, const SAFEARRAY* b) noexcept;

    // The element type: the array's own record of it, else what its feature flags tell,
    // else VT_EMPTY.
    static VARTYPE GetVartype(const SAFEARRAY* psa) noexcept;

private:
    SAFEARRAY* m_psa;
};
