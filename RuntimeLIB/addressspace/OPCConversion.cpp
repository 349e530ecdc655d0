/*
 * Scales values between a device's instrument range and engineering units, linearly or by square
 * root, with optional clamping in the direction from the device. ToDevice and FromDevice both go
 * through Convert, which copies the settings under the lock and then works on the copy, once for a
 * single value or element by element for an array; results are doubles. Ranges are checked
 * wherever they are set, because the formulas divide by a range's span. CreateConversion makes or
 * reconfigures an object from a definition row.
 */
#include "RuntimeLIB/addressspace/OPCConversion.h"

#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "RuntimeLIB/framework/OPCVariant.h"
#include "platform/base/critical_section.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"

#include <cmath>
#include <new>

namespace {

bool IsOrdered(double low, double high) noexcept
{
    // False for equal ends and for an end that is not a number.
    return low < high || low > high;
}

// A range may run downwards, so the clamp works on its ordered ends. A value that is not a
// number goes to the range's configured low end, where the values below the instrument range
// belong.
double Clamp(double y, double low, double high) noexcept
{
    if (std::isnan(y))
        return low;
    // For a range from 100 down to 0, lower is 0 and upper is 100: 120 gives 100 and -5 gives 0,
    // while a NaN has already returned 100, the configured low end.
    const double lower = low < high ? low : high;
    const double upper = low < high ? high : low;
    if (!(y >= lower))
        return lower;
    if (y > upper)
        return upper;
    return y;
}

// Stores y as VT_R8, clearing an output of another type first.
void StoreDouble(VARIANT* out, double y) noexcept
{
    if (out->vt != VT_R8) {
        const HRESULT hr = VariantClear(out);
        if (FAILED(hr)) {
            out->vt = VT_ERROR;
            out->scode = hr;
        }
    }
    out->vt = VT_R8;
    out->dblVal = y;
}

SAFEARRAY* ArrayOf(const VARIANT& value) noexcept
{
    // A by-reference array holds a pointer to the array pointer, and either may be null. The
    // result is borrowed from the variant and must not be destroyed by the caller.
    if (value.vt & VT_BYREF)
        return value.pparray != nullptr ? *value.pparray : nullptr;
    return value.parray;
}

bool IsValidRow(const ConversionDefinition& row) noexcept
{
    // The clamp range must ascend. The other two may run downwards, such as 100 to 0, but their
    // ends must differ, since each span is a divisor in one direction.
    return row.LowClamp < row.HighClamp && IsOrdered(row.LowEU, row.HighEU) && IsOrdered(row.LowIR, row.HighIR);
}

} // namespace

// ---- IOPCConversion -----------------------------------------------------------------------

HRESULT COPCConversion::GetName(LPWSTR* name) noexcept
{
    if (name == nullptr)
        return E_INVALIDARG;
    *name = nullptr;
    try {
        std::u16string copy;
        {
            // Only the copy is made under the lock; the string handed to the caller is allocated
            // after it is released.
            zrl::CriticalSectionLock lock(m_lock);
            copy = m_name;
        }
        return WStringToCoTaskMem(copy, name, false);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
}

HRESULT COPCConversion::SetName(LPCWSTR name) noexcept
{
    try {
        std::u16string copy = name != nullptr ? std::u16string(name) : std::u16string();
        // The new text is built before the lock is taken, and the swap cannot throw. The old text
        // is freed after the lock is left, because copy is destroyed after lock.
        zrl::CriticalSectionLock lock(m_lock);
        m_name.swap(copy);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
}

HRESULT COPCConversion::ToDevice(const VARIANT* in, VARIANT* out) noexcept
{
    return Convert(Direction::ToDevice, in, out);
}

HRESULT COPCConversion::FromDevice(const VARIANT* in, VARIANT* out) noexcept
{
    return Convert(Direction::FromDevice, in, out);
}

HRESULT COPCConversion::GetCanonicalDataType(VARTYPE* type) noexcept
{
    if (type == nullptr)
        return E_INVALIDARG;
    *type = VT_R8;
    return S_OK;
}

HRESULT COPCConversion::SetClampMode(LONG mode) noexcept
{
    zrl::CriticalSectionLock lock(m_lock);
    // Stored unchecked: a mode that ToEngineeringUnits does not list leaves results unclamped.
    m_settings.clampMode = mode;
    return S_OK;
}

HRESULT COPCConversion::GetClampMode(LONG* mode) noexcept
{
    if (mode == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_lock);
    *mode = m_settings.clampMode;
    return S_OK;
}

HRESULT COPCConversion::SetConversionType(LONG type) noexcept
{
    zrl::CriticalSectionLock lock(m_lock);
    // Stored unchecked as well; a type the formulas do not list passes values through unscaled.
    m_settings.conversionType = type;
    return S_OK;
}

HRESULT COPCConversion::GetConversionType(LONG* type) noexcept
{
    if (type == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_lock);
    *type = m_settings.conversionType;
    return S_OK;
}

// ---- IOPCConversionClamp ------------------------------------------------------------------

HRESULT COPCConversion::GetClampRange(double* low, double* high) noexcept
{
    if (low == nullptr || high == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_lock);
    *low = m_settings.clampLow;
    *high = m_settings.clampHigh;
    return S_OK;
}

HRESULT COPCConversion::SetClampRange(double low, double high) noexcept
{
    // Also refuses an end that is not a number, which would make clamping meaningless.
    if (!(low < high))
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_lock);
    m_settings.clampLow = low;
    m_settings.clampHigh = high;
    return S_OK;
}

// ---- IOPCConversionRanges -----------------------------------------------------------------

HRESULT COPCConversion::GetEURange(double* low, double* high) noexcept
{
    if (low == nullptr || high == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_lock);
    *low = m_settings.euLow;
    *high = m_settings.euHigh;
    return S_OK;
}

HRESULT COPCConversion::GetIRRange(double* low, double* high) noexcept
{
    if (low == nullptr || high == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_lock);
    *low = m_settings.irLow;
    *high = m_settings.irHigh;
    return S_OK;
}

HRESULT COPCConversion::SetEURange(double low, double high) noexcept
{
    // Low may exceed high, but equal ends are refused: ToDeviceUnits divides by this span, as
    // ToEngineeringUnits does by the one in SetIRRange.
    if (!IsOrdered(low, high))
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_lock);
    m_settings.euLow = low;
    m_settings.euHigh = high;
    return S_OK;
}

HRESULT COPCConversion::SetIRRange(double low, double high) noexcept
{
    if (!IsOrdered(low, high))
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_lock);
    m_settings.irLow = low;
    m_settings.irHigh = high;
    return S_OK;
}

// ---- Configuration ------------------------------------------------------------------------

HRESULT COPCConversion::Configure(const ConversionDefinition& row) noexcept
{
    if (!IsValidRow(row))
        return E_INVALIDARG;
    // Filled outside the lock and stored in one assignment, so a concurrent conversion sees the
    // old set or the new one, never a mixture. An invalid row leaves the old set in force.
    Settings settings;
    settings.conversionType = row.Type;
    settings.clampMode = row.Clamping;
    settings.clampLow = row.LowClamp;
    settings.clampHigh = row.HighClamp;
    settings.euLow = row.LowEU;
    settings.euHigh = row.HighEU;
    settings.irLow = row.LowIR;
    settings.irHigh = row.HighIR;
    zrl::CriticalSectionLock lock(m_lock);
    m_settings = settings;
    return S_OK;
}

COPCConversion::Settings COPCConversion::GetSettings() const
{
    zrl::CriticalSectionLock lock(m_lock);
    return m_settings;
}

double COPCConversion::ToEngineeringUnits(const Settings& s, double x) noexcept
{
    double y = x;
    // With an instrument range of 4 to 20 and units of 0 to 100, linear takes 12 to 8/16 = 0.5 and
    // so 50; square root takes 8 to sqrt(4/16) = 0.5, also 50. Below irLow in an ascending range
    // the root is NaN, which Clamp turns into the low end when clamping is on.
    switch (s.conversionType) {
    case kConversionLinear:
        y = (x - s.irLow) / (s.irHigh - s.irLow) * (s.euHigh - s.euLow) + s.euLow;
        break;
    case kConversionSquareRoot:
        y = std::sqrt((x - s.irLow) / (s.irHigh - s.irLow)) * (s.euHigh - s.euLow) + s.euLow;
        break;
    default:
        break;
    }
    switch (s.clampMode) {
    case kClampEURange:
        return Clamp(y, s.euLow, s.euHigh);
    case kClampClampRange:
        return Clamp(y, s.clampLow, s.clampHigh);
    default:
        return y;
    }
}

double COPCConversion::ToDeviceUnits(const Settings& s, double x) noexcept
{
    // The inverse formulas, with squaring in place of the root: for the ranges 4 to 20 and 0 to
    // 100, 50 becomes 12 linearly and 0.25 * 16 + 4 = 8 otherwise. Clamping is not applied here,
    // so a linear 110 becomes 21.6.
    switch (s.conversionType) {
    case kConversionLinear:
        return (x - s.euLow) / (s.euHigh - s.euLow) * (s.irHigh - s.irLow) + s.irLow;
    case kConversionSquareRoot: {
        const double fraction = (x - s.euLow) / (s.euHigh - s.euLow);
        return fraction * fraction * (s.irHigh - s.irLow) + s.irLow;
    }
    default:
        return x;
    }
}

// ---- Conversion of values -----------------------------------------------------------------

HRESULT COPCConversion::Convert(Direction direction, const VARIANT* in, VARIANT* out) noexcept
{
    if (in == nullptr || out == nullptr)
        return E_INVALIDARG;
    // One snapshot serves the whole call, so all elements of an array use the same settings even
    // if a setter runs meanwhile.
    Settings settings;
    {
        zrl::CriticalSectionLock lock(m_lock);
        settings = m_settings;
    }
    if (in->vt & VT_ARRAY)
        return ConvertArray(direction, settings, in, out);
    return ConvertOne(direction, settings, in, out);
}

HRESULT COPCConversion::ConvertOne(Direction direction, const Settings& settings, const VARIANT* in,
                                   VARIANT* out) noexcept
{
    // The input is converted into a temporary first, so a failure leaves the output untouched and
    // both pointers may name the same variant.
    zrl::UniqueVariant local;
    const HRESULT hr = ConvertVariant(local.get(), in, 0, VT_R8);
    if (FAILED(hr))
        return hr;
    const double x = local->dblVal;
    StoreDouble(out, direction == Direction::FromDevice ? ToEngineeringUnits(settings, x) : ToDeviceUnits(settings, x));
    return S_OK;
}

// Element by element over a one-dimensional array; the result keeps the lower bound. The new
// array is built before the output is touched, so the input may be the output itself.
HRESULT COPCConversion::ConvertArray(Direction direction, const Settings& settings, const VARIANT* in,
                                     VARIANT* out) noexcept
{
    SAFEARRAY* source = ArrayOf(*in);
    if (source == nullptr)
        return E_INVALIDARG;
    // Only vectors are item values; other shapes have no defined element order here.
    if (SafeArrayGetDim(source) != 1)
        return E_INVALIDARG;
    LONG lower = 0;
    LONG upper = 0;
    HRESULT hr = SafeArrayGetLBound(source, 1, &lower);
    if (SUCCEEDED(hr))
        hr = SafeArrayGetUBound(source, 1, &upper);
    if (FAILED(hr))
        return hr;
    // Widened to 64 bits so that the subtraction cannot overflow. Bounds 0 and 9 give 10; an empty
    // array with bounds 0 and -1 gives 0.
    const auto count = static_cast<ULONG>(static_cast<LONGLONG>(upper) - lower + 1);
    SAFEARRAY* target = SafeArrayCreateVector(VT_R8, lower, count);
    if (target == nullptr)
        return DISP_E_BADVARTYPE;

    hr = S_OK;
    // A 64-bit counter can pass an upper bound equal to the largest LONG, where a LONG counter
    // would overflow.
    for (LONGLONG index = lower; index <= upper; ++index) {
        const auto i = static_cast<LONG>(index);
        zrl::UniqueVariant element;
        hr = GetSafeArrayElement(in, &i, element.get());
        if (FAILED(hr))
            break;
        zrl::UniqueVariant converted;
        hr = ConvertOne(direction, settings, element.get(), converted.get());
        if (SUCCEEDED(hr))
            hr = PutSafeArrayElement(target, &i, converted.get());
        if (FAILED(hr))
            break;
    }

    // Even on failure the output holds the elements converted so far.
    const HRESULT cleared = VariantClear(out);
    // If clearing failed, the variant is reset without releasing its content, so that the new
    // array can be stored.
    if (FAILED(cleared))
        VariantInit(out);
    // The output now owns the array, on failure too, so the caller has to clear it whatever is
    // returned. If input and output are the same variant, source is no longer valid here.
    out->vt = VT_ARRAY | VT_R8;
    out->parray = target;
    return hr;
}

// ---- Creation -----------------------------------------------------------------------------

HRESULT CreateConversion(const ConversionDefinition& row, IOPCConversion** inOut) noexcept
{
    if (inOut == nullptr)
        return E_INVALIDARG;
    zrl::ComPtr<IOPCConversion> conversion(*inOut);
    // A null *inOut asks for a new object; otherwise the existing one is reconfigured in place and
    // the caller's pointer stays as it is.
    const bool created = conversion == nullptr;
    if (created) {
        zrl::ComPtr<zrl::ComObject<COPCConversion>> object;
        const HRESULT hr = zrl::CreateObject(object);
        if (FAILED(hr))
            return CountOutOfMemory(hr);
        conversion = static_cast<IOPCConversion*>(object.Get());
    }

    HRESULT hr = S_OK;
    if (auto* own = dynamic_cast<COPCConversion*>(conversion.Get())) {
        hr = own->Configure(row);
    } else {
        // Another implementation: only its own interfaces can set it, one value at a time.
        zrl::ComPtr<IOPCConversionClamp> clamp;
        zrl::ComPtr<IOPCConversionRanges> ranges;
        // Both interfaces are obtained before anything is set. A setter that fails later leaves
        // the values set before it in place, unlike Configure, which applies all or nothing.
        hr = conversion.As(clamp);
        if (SUCCEEDED(hr))
            hr = conversion.As(ranges);
        if (SUCCEEDED(hr))
            hr = conversion->SetConversionType(row.Type);
        if (SUCCEEDED(hr))
            hr = conversion->SetClampMode(row.Clamping);
        if (SUCCEEDED(hr))
            hr = clamp->SetClampRange(row.LowClamp, row.HighClamp);
        if (SUCCEEDED(hr))
            hr = ranges->SetEURange(row.LowEU, row.HighEU);
        if (SUCCEEDED(hr))
            hr = ranges->SetIRRange(row.LowIR, row.HighIR);
    }
    if (FAILED(hr))
        return hr;
    // Only a new object's reference is handed over, and only once it is configured; after a
    // failure *inOut is still null.
    if (created)
        *inOut = conversion.Detach();
    return S_OK;
}
