#include "configurator/data/Utilities.h"

#include "configurator/data/DataHooks.h"
#include "configurator/data/Messages.h"
#include "platform/com/bstr.h"
#include "platform/com/comtime.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>

VARTYPE DBTypeToVarType(DBTYPE type) noexcept
{
    switch (type)
    {
    case DBTYPE_I1:
    case DBTYPE_I2: return VT_I2;
    case DBTYPE_I4:
    case DBTYPE_UI2: return VT_I4;
    case DBTYPE_R4: return VT_R4;
    case DBTYPE_R8:
    case DBTYPE_UI4:
    case DBTYPE_I8:
    case DBTYPE_UI8: return VT_R8;
    case DBTYPE_CY: return VT_CY;
    case DBTYPE_DATE:
    case DBTYPE_FILETIME:
    case DBTYPE_DBDATE:
    case DBTYPE_DBTIME:
    case DBTYPE_DBTIMESTAMP: return VT_DATE;
    case DBTYPE_BOOL: return VT_BOOL;
    case DBTYPE_VARIANT: return VT_VARIANT;
    case DBTYPE_IUNKNOWN: return static_cast<VARTYPE>(VT_ARRAY | VT_UI1);
    case DBTYPE_UI1: return VT_UI1;
    case DBTYPE_STR:
    case DBTYPE_WSTR: return VT_BSTR;
    default: return VT_EMPTY;
    }
}

CString VarTypeName(VARTYPE vt)
{
    switch (vt)
    {
    case VT_EMPTY: return "VT_EMPTY";
    case VT_NULL: return "VT_NULL";
    case VT_I2: return "VT_I2";
    case VT_I4: return "VT_I4";
    case VT_R4: return "VT_R4";
    case VT_R8: return "VT_R8";
    case VT_CY: return "VT_CY";
    case VT_DATE: return "VT_DATE";
    case VT_BSTR: return "VT_BSTR";
    case VT_BOOL: return "VT_BOOL";
    case VT_UI1: return "VT_UI1";
    case VT_VARIANT: return "VT_VARIANT";
    default: return "VT_" + std::to_string(vt);
    }
}

CString VariantToText(const VARIANT& value)
{
    if (value.vt == VT_BSTR)
        return static_cast<const COleVariant&>(value).GetText();
    if (value.vt == VT_EMPTY || value.vt == VT_NULL)
        return {};
    COleVariant text;
    if (FAILED(VariantChangeTypeEx(&text, &value, 0x409, 0, VT_BSTR)))
        return "?";
    return text.GetText();
}

BOOL TryChangeVariantType(VARIANT& value, VARTYPE target) noexcept
{
    if (target == VT_VARIANT || value.vt == target)
        return TRUE;
    if (value.vt == VT_BOOL)
    {
        // Booleans convert as 1/0, whatever their stored sign.
        SHORT b = value.boolVal ? 1 : 0;
        value.vt = VT_I2;
        value.iVal = b;
    }
    if (value.vt == VT_R8 && std::isnan(value.dblVal) && target != VT_BSTR)
        return FALSE;
    HRESULT hr = VariantChangeTypeEx(&value, &value, 0x409, 0, target);
    if (FAILED(hr))
        return FALSE;
    if (target == VT_BOOL && value.boolVal != 0)
        value.boolVal = VARIANT_TRUE;
    return TRUE;
}

void ChangeVariantType(VARIANT& value, VARTYPE target, BOOL report)
{
    VARTYPE source = value.vt;
    COleVariant original(value);
    if (TryChangeVariantType(value, target))
        return;
    VariantCopy(&value, &original);
    if (report)
        GetDataPrompts().MessageBox(
            FormatMessageText(50019, {VarTypeName(source), VarTypeName(target), VariantToText(original)}) + "\n" +
                "Type mismatch.",
            MB_OK | MB_ICONERROR);
    throw CUserException();
}

namespace {

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

bool EqualsNoCaseAscii(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool IsNumberText(std::string_view text)
{
    if (text.empty())
        return false;
    double value = 0;
    std::string_view digits = text;
    if (digits.front() == '+')
        digits.remove_prefix(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc() && end == digits.data() + digits.size() && std::isfinite(value);
}

} // namespace

void EvaluateDefaultValue(VARIANT& out, std::string_view defaultText)
{
    VariantClear(&out);
    std::string_view text = Trim(defaultText);
    // SQLite keeps parentheses around expression defaults; a literal in them is still a literal.
    while (text.size() >= 2 && text.front() == '(' && text.back() == ')')
        text = Trim(text.substr(1, text.size() - 2));
    if (text.empty())
        return;
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front())
    {
        CString inner;
        char quote = text.front();
        for (std::size_t i = 1; i + 1 < text.size(); ++i)
        {
            inner += text[i];
            if (text[i] == quote && i + 2 < text.size() && text[i + 1] == quote)
                ++i; // a doubled quote stands for one
        }
        static_cast<COleVariant&>(out) = COleVariant(std::string_view(inner));
        return;
    }
    if (EqualsNoCaseAscii(text, "True") || EqualsNoCaseAscii(text, "Yes"))
    {
        out.vt = VT_BOOL;
        out.boolVal = VARIANT_TRUE;
        return;
    }
    if (EqualsNoCaseAscii(text, "False") || EqualsNoCaseAscii(text, "No"))
    {
        out.vt = VT_BOOL;
        out.boolVal = VARIANT_FALSE;
        return;
    }
    if (EqualsNoCaseAscii(text, "Date()+Time()") || EqualsNoCaseAscii(text, "Getdate()") ||
        EqualsNoCaseAscii(text, "CURRENT_TIMESTAMP"))
    {
        SYSTEMTIME now{};
        GetLocalTime(&now);
        DOUBLE date = 0;
        SystemTimeToVariantTime(&now, &date);
        out.vt = VT_DATE;
        out.date = date;
        return;
    }
    if (IsNumberText(text))
    {
        static_cast<COleVariant&>(out) = COleVariant(text);
        return;
    }
    // Anything else (an expression) is no default: it is never run.
}

namespace {

char Fold(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }

bool Counts(std::string_view text, std::size_t at, std::string_view search, BOOL matchCase, BOOL wholeWord)
{
    for (std::size_t i = 0; i < search.size(); ++i)
        if (matchCase ? text[at + i] != search[i] : Fold(text[at + i]) != Fold(search[i]))
            return false;
    if (wholeWord)
    {
        if (at > 0 && IsWordChar(text[at - 1]))
            return false;
        if (at + search.size() < text.size() && IsWordChar(text[at + search.size()]))
            return false;
    }
    return true;
}

} // namespace

BOOL FindText(std::string_view text, std::string_view search, BOOL matchCase, BOOL wholeWord)
{
    if (search.empty() || search.size() > text.size())
        return FALSE;
    for (std::size_t at = 0; at + search.size() <= text.size(); ++at)
        if (Counts(text, at, search, matchCase, wholeWord))
            return TRUE;
    return FALSE;
}

int ReplaceText(CString& text, std::string_view search, std::string_view replacement, BOOL matchCase,
                BOOL wholeWord)
{
    if (search.empty())
        return 0;
    CString out;
    int count = 0;
    std::size_t at = 0;
    while (at < text.size())
    {
        if (at + search.size() <= text.size() && Counts(text, at, search, matchCase, wholeWord))
        {
            out += replacement;
            at += search.size();
            ++count;
        }
        else
            out += text[at++];
    }
    text = std::move(out);
    return count;
}

BOOL VariantToDBValue(const VARIANT& value, DBTYPE columnType, CDBValue& out)
{
    if (value.vt == VT_EMPTY || value.vt == VT_NULL)
    {
        out = CDBValue();
        return TRUE;
    }
    if (value.vt & (VT_ARRAY | VT_BYREF) || value.vt == VT_UNKNOWN || value.vt == VT_DISPATCH)
    {
        return FALSE;
    }
    COleVariant v(value);
    switch (columnType)
    {
    case DBTYPE_I1:
    case DBTYPE_I2:
    case DBTYPE_I4:
    case DBTYPE_UI1:
    case DBTYPE_UI2:
    case DBTYPE_UI4:
    case DBTYPE_I8:
        if (!TryChangeVariantType(v, VT_I4))
            return FALSE;
        out = CDBValue::Integer(v.lVal);
        return TRUE;
    case DBTYPE_BOOL:
        if (!TryChangeVariantType(v, VT_BOOL))
            return FALSE;
        out = CDBValue::Bool(v.boolVal != 0);
        return TRUE;
    case DBTYPE_R4:
    case DBTYPE_R8:
    case DBTYPE_DATE:
        if (!TryChangeVariantType(v, VT_R8) || !std::isfinite(v.dblVal))
            return FALSE;
        out = CDBValue::Real(v.dblVal);
        return TRUE;
    case DBTYPE_STR:
    case DBTYPE_WSTR:
    case DBTYPE_BSTR:
        if (!TryChangeVariantType(v, VT_BSTR))
            return FALSE;
        out = CDBValue::Text(v.GetText());
        return TRUE;
    default: return FALSE;
    }
}

COleVariant DBValueToVariant(const CDBValue& value, DBTYPE columnType)
{
    COleVariant v;
    if (value.IsNull())
        return v;
    if (value.IsInteger())
    {
        v.vt = VT_I4;
        v.lVal = static_cast<LONG>(value.AsInteger());
        if (value.AsInteger() != v.lVal)
        {
            v.vt = VT_R8;
            v.dblVal = static_cast<double>(value.AsInteger());
        }
    }
    else if (value.IsReal())
        v = COleVariant(value.AsReal());
    else if (value.IsText())
        v = COleVariant(std::string_view(value.AsText()));
    else
        return v;
    VARTYPE target = DBTypeToVarType(columnType);
    if (target != VT_EMPTY && target != VT_VARIANT && !TryChangeVariantType(v, target))
        v.Clear();
    return v;
}
