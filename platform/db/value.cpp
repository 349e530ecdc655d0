/*
 * Fills a command's parameter list, either value by value or from a caller's binary record
 * described by OLE DB bindings. SetFromBindings walks the bindings, reads the status, length and
 * value at their offsets through Load, reduces the many bound types to the few kinds CDBValue
 * holds, and stores each through Set. Ordinals count from 1 while the vector counts from 0, and
 * Set and Get do that conversion.
 */
#include "platform/db/value.h"

#include "platform/db/text.h"

#include <cstring>

CDBValue CDBValue::WideText(std::u16string_view text)
{
    return Text(zrl::db::Utf16ToUtf8(text));
}

// Gaps are filled with NULL: setting position 3 in an empty list makes three values, the first two
// NULL. Position 0 is ignored.
void CParameters::Set(std::size_t ordinal, CDBValue value)
{
    if (ordinal == 0)
        return;
    if (m_values.size() < ordinal)
        m_values.resize(ordinal);
    m_values[ordinal - 1] = std::move(value);
}

const CDBValue& CParameters::Get(std::size_t ordinal) const
{
    // Get returns a reference, so the NULL for a position out of range must outlive the call.
    // References to stored values last only until the list is next changed.
    static const CDBValue kNull;
    return ordinal == 0 || ordinal > m_values.size() ? kNull : m_values[ordinal - 1];
}

namespace {

template <class T>
T Load(const BYTE* p)
{
    // Copied byte by byte because an offset in the record need not be aligned for T.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

// The list is not cleared first: positions without a binding keep their earlier values, and after
// an error the bindings already read stay set.
HRESULT CParameters::SetFromBindings(const DBBINDING* bindings, std::size_t count, const void* record)
{
    const auto* base = static_cast<const BYTE*>(record);
    for (std::size_t i = 0; i < count; ++i)
    {
        const DBBINDING& b = bindings[i];
        if (b.iOrdinal == 0)
            return DB_E_BADBINDINFO;
        // The status is tested before anything else, so for a NULL the value and length in the
        // record are not read.
        if (b.dwPart & DBPART_STATUS)
        {
            const DBSTATUS status = Load<DBSTATUS>(base + b.obStatus);
            if (status == DBSTATUS_S_ISNULL)
            {
                Set(b.iOrdinal, CDBValue());
                continue;
            }
            if (status != DBSTATUS_S_OK)
                return DB_E_BADBINDINFO;
        }
        if (!(b.dwPart & DBPART_VALUE))
            return DB_E_BADBINDINFO;
        const BYTE* value = base + b.obValue;
        const bool hasLength = (b.dwPart & DBPART_LENGTH) != 0;
        const DBLENGTH length = hasLength ? Load<DBLENGTH>(base + b.obLength) : 0;
        const DBTYPE type = static_cast<DBTYPE>(b.wType & ~DBTYPE_BYREF);
        if ((b.wType & DBTYPE_BYREF) && type != DBTYPE_STR && type != DBTYPE_WSTR && type != DBTYPE_BYTES)
            return DB_E_BADBINDINFO;
        if (b.wType & DBTYPE_BYREF)
        {
            // By reference, the record holds a pointer in place of the data, while the length
            // still comes from the record itself. A null pointer gives NULL.
            value = Load<const BYTE*>(value);
            if (value == nullptr)
            {
                Set(b.iOrdinal, CDBValue());
                continue;
            }
        }
        switch (type)
        {
        case DBTYPE_I1:
            Set(b.iOrdinal, CDBValue::Integer(Load<std::int8_t>(value)));
            break;
        case DBTYPE_UI1:
            Set(b.iOrdinal, CDBValue::Integer(Load<std::uint8_t>(value)));
            break;
        case DBTYPE_I2:
            Set(b.iOrdinal, CDBValue::Integer(Load<std::int16_t>(value)));
            break;
        case DBTYPE_UI2:
            Set(b.iOrdinal, CDBValue::Integer(Load<std::uint16_t>(value)));
            break;
        case DBTYPE_I4:
            Set(b.iOrdinal, CDBValue::Integer(Load<std::int32_t>(value)));
            break;
        case DBTYPE_UI4:
            Set(b.iOrdinal, CDBValue::Integer(Load<std::uint32_t>(value)));
            break;
        case DBTYPE_I8:
            Set(b.iOrdinal, CDBValue::Integer(Load<std::int64_t>(value)));
            break;
        case DBTYPE_BOOL:
            // Any nonzero value counts as true and is stored as -1, so a bound 1 does not stay 1.
            Set(b.iOrdinal, CDBValue::Bool(Load<VARIANT_BOOL>(value) != 0));
            break;
        case DBTYPE_R4:
            Set(b.iOrdinal, CDBValue::Real(Load<float>(value)));
            break;
        case DBTYPE_R8:
            Set(b.iOrdinal, CDBValue::Real(Load<double>(value)));
            break;
        case DBTYPE_DATE:
            Set(b.iOrdinal, CDBValue::Date(Load<double>(value)));
            break;
        case DBTYPE_STR: {
            const auto* text = reinterpret_cast<const char*>(value);
            // A bound length wins and may take in zero bytes. Without one the text ends at its
            // terminator or at cbMaxLen; if cbMaxLen is 0 too, the terminator must be there.
            std::size_t n = hasLength ? length : ::strnlen(text, b.cbMaxLen ? b.cbMaxLen : SIZE_MAX);
            if (hasLength && b.cbMaxLen && n > b.cbMaxLen)
                return DB_E_BADBINDINFO;
            Set(b.iOrdinal, CDBValue::Text(std::string(text, n)));
            break;
        }
        case DBTYPE_WSTR: {
            std::u16string wide;
            if (hasLength)
            {
                if (b.cbMaxLen && length > b.cbMaxLen)
                    return DB_E_BADBINDINFO;
                // Lengths are in bytes, not characters: 10 bytes give 5 units, and an odd last
                // byte is dropped.
                wide.resize(length / sizeof(char16_t));
                std::memcpy(wide.data(), value, wide.size() * sizeof(char16_t));
            }
            else
            {
                const std::size_t maxUnits = b.cbMaxLen ? b.cbMaxLen / sizeof(char16_t) : SIZE_MAX;
                for (std::size_t k = 0; k < maxUnits; ++k)
                {
                    const char16_t c = Load<char16_t>(value + k * sizeof(char16_t));
                    if (c == 0)
                        break;
                    wide += c;
                }
            }
            Set(b.iOrdinal, CDBValue::WideText(wide));
            break;
        }
        case DBTYPE_BYTES: {
            // Bytes have no terminator, so without a bound length the whole of cbMaxLen is taken.
            const std::size_t n = hasLength ? length : b.cbMaxLen;
            if (hasLength && b.cbMaxLen && n > b.cbMaxLen)
                return DB_E_BADBINDINFO;
            Set(b.iOrdinal, CDBValue::Blob(CDBValue::Bytes(value, value + n)));
            break;
        }
        default:
            // Types without a case above, such as DBTYPE_UI8, are refused rather than converted.
            return DB_E_BADBINDINFO;
        }
    }
    return S_OK;
}
