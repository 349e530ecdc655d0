/*
 * Turns one column value into the type a binding asks for and answers the status to report.
 * FetchColumn chooses by binding type: numbers, dates and booleans go through ColumnNumber, which
 * reduces the column to a LONGLONG or a double, before they are checked and stored; text and bytes
 * are copied up to the binding's capacity. For supported types the length is set before the
 * outcome is known, so it is filled in for errors and truncations too. A failed numeric conversion
 * leaves the value buffer untouched.
 */
#include "platform/db/column_binding.h"

#include "platform/db/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace zrl::db {

namespace {

// Copies bytes instead of assigning through a cast pointer, because a record offset need not be
// aligned for T.
template <class T>
void Store(BYTE* p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

// Tries an integer first, then a real; on success isReal tells which output was filled. Either
// parse must consume the whole text, so "12abc" fails. "1.5" stops the integer parse at the point
// and is read as a real, as is "9223372036854775808", which overflows LONGLONG.
bool ParseInteger(std::string_view text, LONGLONG& out, double& real, bool& isReal)
{
    text = Trim(text);
    isReal = false;
    if (text.empty())
        return false;
    // from_chars accepts a leading minus but not a plus.
    if (text.front() == '+')
        text.remove_prefix(1);
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec == std::errc() && p == text.data() + text.size())
        return true;
    const auto [q, ec2] = std::from_chars(text.data(), text.data() + text.size(), real);
    isReal = true;
    return ec2 == std::errc() && q == text.data() + text.size();
}

// A column value as a number: an integer, or a real for REAL columns and real-looking text.
enum class NumberKind
{
    None,
    Integer,
    Real
};

NumberKind ColumnNumber(IRowset& rows, int col, ColumnKind columnKind, LONGLONG& i, double& d)
{
    switch (columnKind)
    {
    case ColumnKind::Integer:
        i = rows.Integer(col);
        return NumberKind::Integer;
    case ColumnKind::Real:
        d = rows.Real(col);
        return NumberKind::Real;
    case ColumnKind::Text: {
        const std::string_view view = Trim(rows.Text(col));
        bool isReal = false;
        if (EqualsNoCase(view, "true") || EqualsNoCase(view, "yes"))
        {
            // The numeric value of VARIANT_TRUE, so "yes" reaches a signed integer binding as -1
            // and an unsigned one as a sign mismatch.
            i = -1;
            return NumberKind::Integer;
        }
        if (EqualsNoCase(view, "false") || EqualsNoCase(view, "no"))
        {
            i = 0;
            return NumberKind::Integer;
        }
        if (!ParseInteger(view, i, d, isReal))
            return NumberKind::None;
        return isReal ? NumberKind::Real : NumberKind::Integer;
    }
    // Blobs and NULL have no numeric reading; the callers turn None into
    // DBSTATUS_E_CANTCONVERTVALUE.
    default:
        return NumberKind::None;
    }
}

// Integer of a binding's type, with range and sign checks. Reals round half to even.
template <class T>
DBSTATUS StoreInteger(IRowset& rows, int col, ColumnKind columnKind, BYTE* value)
{
    LONGLONG i = 0;
    double d = 0;
    const NumberKind kind = ColumnNumber(rows, col, columnKind, i, d);
    if (kind == NumberKind::None)
        return DBSTATUS_E_CANTCONVERTVALUE;
    if (kind == NumberKind::Real)
    {
        // NaN would pass the range test below, since both comparisons are false for it, and
        // casting it to an integer is undefined.
        if (!std::isfinite(d))
            return DBSTATUS_E_DATAOVERFLOW;
        // Under the default rounding mode 2.5 becomes 2 and 3.5 becomes 4. Rounding comes before
        // the range checks, so 255.4 still fits a one-byte unsigned target.
        d = std::nearbyint(d);
        // The bounds are -2^63 and 2^63, both exact as doubles. The lower one fits a LONGLONG and
        // the upper one does not, hence < on one side and >= on the other.
        if (d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
            return DBSTATUS_E_DATAOVERFLOW;
        i = static_cast<LONGLONG>(d);
    }
    if constexpr (std::is_unsigned_v<T>)
    {
        // Has to come before the unsigned cast, which would turn -1 into a huge positive number.
        if (i < 0)
            return DBSTATUS_E_SIGNMISMATCH;
        if (static_cast<ULONGLONG>(i) > std::numeric_limits<T>::max())
            return DBSTATUS_E_DATAOVERFLOW;
    }
    else
    {
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
            return DBSTATUS_E_DATAOVERFLOW;
    }
    Store(value, static_cast<T>(i));
    return DBSTATUS_S_OK;
}

DBSTATUS StoreReal(IRowset& rows, int col, ColumnKind columnKind, BYTE* value, bool single)
{
    LONGLONG i = 0;
    double d = 0;
    const NumberKind kind = ColumnNumber(rows, col, columnKind, i, d);
    if (kind == NumberKind::None)
        return DBSTATUS_E_CANTCONVERTVALUE;
    if (kind == NumberKind::Integer)
        d = static_cast<double>(i);
    if (single)
    {
        // Only finite values can overflow: 1e39 is refused, while infinity and NaN are passed on
        // as floats.
        if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
            return DBSTATUS_E_DATAOVERFLOW;
        Store(value, static_cast<float>(d));
    }
    else
    {
        Store(value, d);
    }
    return DBSTATUS_S_OK;
}

} // namespace

std::size_t FixedSize(DBTYPE type) noexcept
{
    switch (type)
    {
    case DBTYPE_I1:
    case DBTYPE_UI1:
        return 1;
    case DBTYPE_I2:
    case DBTYPE_UI2:
    case DBTYPE_BOOL:
        return 2;
    case DBTYPE_I4:
    case DBTYPE_UI4:
    case DBTYPE_R4:
        return 4;
    case DBTYPE_I8:
    case DBTYPE_UI8:
    case DBTYPE_R8:
    case DBTYPE_DATE:
        return 8;
    default:
        return 0;
    }
}

bool IsSupportedBindingType(DBTYPE type) noexcept
{
    // Relies on FixedSize answering 0 for types without a fixed size, so the three variable-length
    // types are named here.
    return FixedSize(type) != 0 || type == DBTYPE_STR || type == DBTYPE_WSTR || type == DBTYPE_BYTES;
}

DBSTATUS FetchColumn(IRowset& rows, int col, ColumnKind columnKind, const DBBINDING& b, BYTE* value, DBLENGTH& length)
{
    length = 0;
    switch (b.wType)
    {
    case DBTYPE_I1:
        length = 1;
        return StoreInteger<std::int8_t>(rows, col, columnKind, value);
    case DBTYPE_UI1:
        length = 1;
        return StoreInteger<std::uint8_t>(rows, col, columnKind, value);
    case DBTYPE_I2:
        length = 2;
        return StoreInteger<std::int16_t>(rows, col, columnKind, value);
    case DBTYPE_UI2:
        length = 2;
        return StoreInteger<std::uint16_t>(rows, col, columnKind, value);
    case DBTYPE_I4:
        length = 4;
        return StoreInteger<std::int32_t>(rows, col, columnKind, value);
    case DBTYPE_UI4:
        length = 4;
        return StoreInteger<std::uint32_t>(rows, col, columnKind, value);
    case DBTYPE_I8:
        length = 8;
        return StoreInteger<std::int64_t>(rows, col, columnKind, value);
    case DBTYPE_UI8:
        length = 8;
        return StoreInteger<std::uint64_t>(rows, col, columnKind, value);
    case DBTYPE_R4:
        length = 4;
        return StoreReal(rows, col, columnKind, value, true);
    case DBTYPE_R8:
    case DBTYPE_DATE:
        length = 8;
        return StoreReal(rows, col, columnKind, value, false);
    case DBTYPE_BOOL: {
        length = sizeof(VARIANT_BOOL);
        LONGLONG i = 0;
        double d = 0;
        const NumberKind kind = ColumnNumber(rows, col, columnKind, i, d);
        if (kind == NumberKind::None)
            return DBSTATUS_E_CANTCONVERTVALUE;
        // Reals are compared without rounding: 0.5 is true here, though an integer binding would
        // deliver 0.
        const bool truth = kind == NumberKind::Integer ? i != 0 : d != 0.0;
        Store(value, truth ? VARIANT_TRUE : VARIANT_FALSE);
        return DBSTATUS_S_OK;
    }
    case DBTYPE_STR: {
        const std::string_view view = rows.Text(col);
        // The full size in bytes without the terminator, even when the copy is cut, so the caller
        // can see how much was there.
        length = view.size();
        if (b.cbMaxLen == 0)
            return view.empty() ? DBSTATUS_S_OK : DBSTATUS_S_TRUNCATED;
        // One byte is kept for the terminator. The zero check above must come first, or the
        // subtraction would wrap around to a huge capacity.
        const std::size_t n = Utf8PrefixLength(view, b.cbMaxLen - 1);
        std::memcpy(value, view.data(), n);
        value[n] = 0;
        return n < view.size() ? DBSTATUS_S_TRUNCATED : DBSTATUS_S_OK;
    }
    case DBTYPE_WSTR: {
        const std::u16string_view view = rows.Text16(col);
        length = view.size() * sizeof(char16_t);
        // cbMaxLen counts bytes, and an odd one is dropped: 7 bytes give 3 units, two for text and
        // one for the terminator.
        const std::size_t capacity = b.cbMaxLen / sizeof(char16_t);
        if (capacity == 0)
            return view.empty() ? DBSTATUS_S_OK : DBSTATUS_S_TRUNCATED;
        const std::size_t n = Utf16PrefixLength(view, capacity - 1);
        std::memcpy(value, view.data(), n * sizeof(char16_t));
        Store(value + n * sizeof(char16_t), char16_t(0));
        return n < view.size() ? DBSTATUS_S_TRUNCATED : DBSTATUS_S_OK;
    }
    case DBTYPE_BYTES: {
        const std::basic_string_view<BYTE> blob = rows.Blob(col);
        length = blob.size();
        const std::size_t n = blob.size() < b.cbMaxLen ? blob.size() : b.cbMaxLen;
        // An empty blob may have a null data pointer, which memcpy must not receive even for zero
        // bytes. Bytes get no terminator, so the whole capacity is usable.
        if (n > 0)
            std::memcpy(value, blob.data(), n);
        return n < blob.size() ? DBSTATUS_S_TRUNCATED : DBSTATUS_S_OK;
    }
    default:
        return DBSTATUS_E_BADACCESSOR;
    }
}

} // namespace zrl::db
