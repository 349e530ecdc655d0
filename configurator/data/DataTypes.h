// Common types of the configurator: text, owned VARIANTs, the cancel exception, message-box codes.
// Texts are UTF-8 (the program's "ANSI code page"); numbers are formatted in the C locale.
#pragma once

#include "platform/com/types.h"
#include "platform/com/variant.h"

#include <exception>
#include <string>
#include <string_view>
#include <vector>

using CString = std::string;

std::u16string ToUtf16(std::string_view utf8);
std::string ToUtf8(std::u16string_view utf16);

// An owned VARIANT: cleared when destroyed, deep-copied when copied.
class COleVariant : public VARIANT
{
public:
    COleVariant() noexcept { VariantInit(this); }
    COleVariant(const VARIANT& source)
    {
        VariantInit(this);
        VariantCopy(this, &source);
    }
    COleVariant(const COleVariant& source) : COleVariant(static_cast<const VARIANT&>(source)) {}
    COleVariant(COleVariant&& source) noexcept;
    explicit COleVariant(LONG value) noexcept;
    explicit COleVariant(double value) noexcept;
    explicit COleVariant(std::string_view utf8);
    static COleVariant Bool(bool value) noexcept;
    static COleVariant Short(SHORT value) noexcept;
    static COleVariant Null() noexcept;
    ~COleVariant() { VariantClear(this); }

    COleVariant& operator=(const VARIANT& source);
    COleVariant& operator=(const COleVariant& source) { return *this = static_cast<const VARIANT&>(source); }
    COleVariant& operator=(COleVariant&& source) noexcept;

    void Clear() noexcept { VariantClear(this); }
    // Hands the value over, leaving this one empty.
    VARIANT Detach() noexcept;
    bool IsEmpty() const noexcept { return vt == VT_EMPTY; }
    // The text of a VT_BSTR value (UTF-8), empty otherwise.
    CString GetText() const;
};

// Value equality as the row tree compares stored and pending values (same type and value).
bool VariantEquals(const VARIANT& a, const VARIANT& b) noexcept;

// A cancelled operation, or a failure that was already shown to the user: not shown again.
class CUserException : public std::exception
{
public:
    const char* what() const noexcept override { return "operation cancelled"; }
};

// Message-box styles and answers (the Windows values).
inline constexpr UINT MB_OK = 0x0;
inline constexpr UINT MB_YESNO = 0x4;
inline constexpr UINT MB_ICONSTOP = 0x10;
inline constexpr UINT MB_ICONERROR = MB_ICONSTOP;
inline constexpr UINT MB_ICONQUESTION = 0x20;
inline constexpr UINT MB_ICONEXCLAMATION = 0x30;
inline constexpr UINT MB_ICONINFORMATION = 0x40;
inline constexpr UINT MB_DEFBUTTON2 = 0x100;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
