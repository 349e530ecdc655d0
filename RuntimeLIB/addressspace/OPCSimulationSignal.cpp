/*
 * Produces the values of simulated signals: read and write counters, random numbers, periodic
 * waves and a manually set value. Read and Write check the pointers and pass on to ReadProperty
 * and WriteProperty, which take the object's lock for key 0 and call the OnRead or OnWrite of the
 * concrete type. Waves share one OnRead that turns the clock into a fraction of the period and
 * lets Level shape it. Settings arrive as a row that CheckRow must accept before ApplyRow stores
 * it. The creation functions at the end build the object for a row, or update one that already
 * exists.
 */
#include "RuntimeLIB/addressspace/OPCSimulationSignal.h"

#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "platform/base/critical_section.h"
#include "platform/com/comtime.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_quality.h"

#include <cmath>
#include <numbers>

namespace {

// Relies on the periodic types being numbered without gaps from ramp to step. A periodic type
// numbered outside that range would skip the period check in CheckRow.
bool IsPeriodicType(LONG type) noexcept
{
    return type >= kSignalRamp && type <= kSignalStep;
}

bool IsValidPeriod(double period) noexcept
{
    // The period is a divisor in PhaseFraction, so zero, NaN and infinity are refused along with
    // negative values.
    return std::isfinite(period) && period > 0.0;
}

// A ratio of 0 would make the triangle divide by zero at the start of the period.
bool IsValidRatio(double ratio) noexcept
{
    // NaN fails both comparisons and is refused too.
    return ratio > 0.0 && ratio <= 1.0;
}

// One step would divide by zero (the levels are spread over steps - 1 intervals).
bool IsValidStepCount(LONG steps) noexcept
{
    return steps >= 2;
}

HRESULT CheckRow(const SimulationSignalDefinition& row) noexcept
{
    // The unsigned cast lets one comparison reject both ends: a type of -1 becomes 4294967295 and
    // fails like any number above the step type.
    if (static_cast<ULONG>(row.Type) > static_cast<ULONG>(kSignalStep))
        return E_INVALIDARG;
    // A field is checked only for the types that use it, so a counter row with a period of 0
    // passes.
    if (IsPeriodicType(row.Type) && !IsValidPeriod(row.Period))
        return E_INVALIDARG;
    if ((row.Type == kSignalSquare || row.Type == kSignalTriangle) && !IsValidRatio(row.Ratio))
        return E_INVALIDARG;
    if (row.Type == kSignalStep && !IsValidStepCount(row.NumSteps))
        return E_INVALIDARG;
    return S_OK;
}

template <class T>
HRESULT MakeSignal(zrl::ComPtr<IOPCSimulationSignal>& out, COPCClock& clock) noexcept
{
    zrl::ComPtr<zrl::ComObject<T>> object;
    const HRESULT hr = zrl::CreateObject(object, clock);
    if (SUCCEEDED(hr))
        out = static_cast<IOPCSimulationSignal*>(object.Get());
    return hr;
}

HRESULT MakeSignalOfType(LONG type, zrl::ComPtr<IOPCSimulationSignal>& out, COPCClock& clock) noexcept
{
    switch (type) {
    case kSignalReadCount:
        return MakeSignal<COPCReadCountSignal>(out, clock);
    case kSignalWriteCount:
        return MakeSignal<COPCWriteCountSignal>(out, clock);
    case kSignalRandom:
        return MakeSignal<COPCRandomSignal>(out, clock);
    case kSignalRamp:
        return MakeSignal<COPCRampSignal>(out, clock);
    case kSignalSine:
        return MakeSignal<COPCSineSignal>(out, clock);
    case kSignalSquare:
        return MakeSignal<COPCSquareSignal>(out, clock);
    case kSignalTriangle:
        return MakeSignal<COPCTriangleSignal>(out, clock);
    case kSignalStep:
        return MakeSignal<COPCStepSignal>(out, clock);
    default:
        return E_INVALIDARG;
    }
}

// VariantInit does not free earlier contents, so the output must not own anything, such as a
// string, when it comes in.
void DeliverI4(LONG count, VARIANT* out) noexcept
{
    VariantInit(out);
    out->vt = VT_I4;
    out->lVal = count;
}

} // namespace

// ---- COPCSimulationSignal -----------------------------------------------------------------

HRESULT COPCSimulationSignal::Read(DWORD key, FILETIME* timestamp, WORD* quality, VARIANT* value) noexcept
{
    if (timestamp == nullptr || quality == nullptr || value == nullptr)
        return E_INVALIDARG;
    return ReadProperty(key, timestamp, quality, value);
}

HRESULT COPCSimulationSignal::Write(DWORD key, const FILETIME* timestamp, WORD quality, const VARIANT* value) noexcept
{
    if (timestamp == nullptr || value == nullptr)
        return E_INVALIDARG;
    return WriteProperty(key, timestamp, quality, value);
}

HRESULT COPCSimulationSignal::ReadProperty(DWORD key, FILETIME* timestamp, WORD* quality, VARIANT* value) noexcept
{
    // Only key 0 stands for the signal's value. Other keys are turned down before the lock is
    // taken.
    if (key != 0)
        return kSignalNotHandled;
    // The lock is held for the whole OnRead call, so overrides use their fields without locking.
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    return OnRead(timestamp, quality, value);
}

HRESULT COPCSimulationSignal::WriteProperty(DWORD key, const FILETIME* timestamp, WORD quality,
                                            const VARIANT* value) noexcept
{
    if (key != 0)
        return kSignalNotHandled;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    return OnWrite(timestamp, quality, value);
}

// Fallback for types without their own OnRead: an empty value with quality 0, which OPC clients
// see as bad.
HRESULT COPCSimulationSignal::OnRead(FILETIME* timestamp, WORD* quality, VARIANT* value) noexcept
{
    *timestamp = Now();
    *quality = 0;
    VariantInit(value);
    return S_OK;
}

HRESULT COPCSimulationSignal::OnWrite(const FILETIME*, WORD, const VARIANT*) noexcept
{
    // A type that does not override this accepts a write and discards it.
    return S_OK;
}

// All checks come before the first change, and ApplyRow cannot report failure, so a rejected row
// leaves the old settings complete. The type must match because an object cannot change its class;
// CreateSimulationSignal replaces the object instead.
HRESULT COPCSimulationSignal::Configure(const SimulationSignalDefinition& row) noexcept
{
    HRESULT hr = CheckRow(row);
    if (FAILED(hr))
        return hr;
    if (row.Type != GetSignalType())
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    ApplyRow(row);
    return S_OK;
}

// ---- Counters -----------------------------------------------------------------------------

HRESULT COPCReadCountSignal::OnRead(FILETIME* timestamp, WORD* quality, VARIANT* value) noexcept
{
    // Wraps instead of overflowing after 2^31 reads.
    m_count = static_cast<LONG>(static_cast<ULONG>(m_count) + 1u);
    *timestamp = Now();
    *quality = OPC_QUALITY_GOOD;
    DeliverI4(m_count, value);
    return S_OK;
}

HRESULT COPCReadCountSignal::OnWrite(const FILETIME*, WORD, const VARIANT* value) noexcept
{
    // No conversion is tried: a 16-bit integer or a by-reference value is refused and the count
    // stays.
    if (value->vt != VT_I4)
        return E_FAIL;
    // The count is raised before it is delivered, so after writing 10 the next read returns 11.
    m_count = value->lVal;
    return S_OK;
}

HRESULT COPCWriteCountSignal::OnRead(FILETIME* timestamp, WORD* quality, VARIANT* value) noexcept
{
    *timestamp = Now();
    *quality = OPC_QUALITY_GOOD;
    DeliverI4(m_count, value);
    return S_OK;
}

HRESULT COPCWriteCountSignal::OnWrite(const FILETIME*, WORD, const VARIANT*) noexcept
{
    // The written value is ignored; only the write itself counts. Adding as unsigned makes
    // 2147483647 wrap to -2147483648 without signed overflow.
    m_count = static_cast<LONG>(static_cast<ULONG>(m_count) + 1u);
    return S_OK;
}

// ---- Manual value -------------------------------------------------------------------------

COPCManualSignal::COPCManualSignal(COPCClock& clock) noexcept : COPCSimulationSignal(clock), m_timestamp(clock.Now()) {}

COPCManualSignal::~COPCManualSignal() = default;

HRESULT COPCManualSignal::SetValue(double value) noexcept
{
    const FILETIME now = Now();
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    VARIANT* stored = m_value.put();
    stored->vt = VT_R8;
    stored->dblVal = value;
    m_quality = OPC_QUALITY_GOOD;
    m_timestamp = now;
    return S_OK;
}

HRESULT COPCManualSignal::OnRead(FILETIME* timestamp, WORD* quality, VARIANT* value) noexcept
{
    *timestamp = m_timestamp;
    *quality = m_quality;
    // VariantCopy clears its destination first, so the caller's uninitialised variant has to be
    // made empty before the copy.
    VariantInit(value);
    return VariantCopy(value, m_value.get());
}

HRESULT COPCManualSignal::OnWrite(const FILETIME* timestamp, WORD quality, const VARIANT* value) noexcept
{
    // The writer's timestamp and quality are kept as given, while SetValue stamps the current time
    // and good quality.
    m_timestamp = *timestamp;
    m_quality = quality;
    // The value is kept past the call, so a by-reference value is copied from what it points
    // to, never as the caller's pointer.
    const HRESULT hr = VariantCopyInd(m_value.get(), value);
    // A failed copy still counts as a write. Later reads return an error variant carrying the
    // failure code.
    if (FAILED(hr)) {
        VARIANT* stored = m_value.put();
        stored->vt = VT_ERROR;
        stored->scode = hr;
    }
    return S_OK;
}

// ---- Level signals ------------------------------------------------------------------------

HRESULT COPCLevelSignal::SetPosition(double position) noexcept
{
    // Each setter locks on its own, so a read may fall between two setter calls. Configure changes
    // all settings under one lock.
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_position = position;
    return S_OK;
}

HRESULT COPCLevelSignal::SetAmplitude(double amplitude) noexcept
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_amplitude = amplitude;
    return S_OK;
}

void COPCLevelSignal::ApplyRow(const SimulationSignalDefinition& row) noexcept
{
    m_position = row.Position;
    m_amplitude = row.Amplitude;
}

void COPCLevelSignal::Deliver(double value, VARIANT* out) noexcept
{
    VariantInit(out);
    out->vt = VT_R8;
    out->dblVal = value;
}

HRESULT COPCRandomSignal::OnRead(FILETIME* timestamp, WORD* quality, VARIANT* value) noexcept
{
    // 0 to 32767, the range the amplitude is scaled over.
    const auto r = static_cast<double>(m_random() % 32768u);
    *timestamp = Now();
    *quality = OPC_QUALITY_GOOD;
    // Amplitude is the full span above position. With position 5 and amplitude 10, a draw of 0
    // gives 5 and 32767 gives 15.
    Deliver(r * m_amplitude * (1.0 / 32767.0) + m_position, value);
    return S_OK;
}

// ---- Periodic signals ---------------------------------------------------------------------

HRESULT COPCPeriodicSignal::SetPeriod(double period) noexcept
{
    if (!IsValidPeriod(period))
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_period = period;
    return S_OK;
}

HRESULT COPCPeriodicSignal::SetPhase(double phase) noexcept
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_phase = phase;
    return S_OK;
}

void COPCPeriodicSignal::ApplyRow(const SimulationSignalDefinition& row) noexcept
{
    // Only the most derived ApplyRow is called, so each override has to pass the row to its base
    // or those settings stay old.
    COPCLevelSignal::ApplyRow(row);
    m_period = row.Period;
    m_phase = row.Phase;
}

// The phase is in radians for every shape, as it is for the sine: a phase of 2π shifts any
// wave by one whole period.
double COPCPeriodicSignal::PhaseFraction(const FILETIME& now, double period, double phase) noexcept
{
    // FILETIME counts 100-nanosecond ticks in two 32-bit halves. The result is in seconds, and
    // therefore so is the period. Time runs from the clock's epoch, not from creation, so signals
    // with equal period and phase stay in step.
    const double t =
        (static_cast<double>(now.dwHighDateTime) * 4294967296.0 + static_cast<double>(now.dwLowDateTime)) * 1e-7;
    // At t = 23, period 10 and phase π this is 0.3 + 0.5 = 0.8.
    double fraction = std::fmod(t, period) / period + phase / (2.0 * std::numbers::pi);
    // Brings the sum back into 0 to 1, also for negative phases: -0.2 becomes 0.8. An infinite
    // phase gives NaN here, which the negated comparison below turns into 0.
    fraction -= std::floor(fraction);
    // Rounding may land exactly on the next period's start.
    if (!(fraction < 1.0) || fraction < 0.0)
        fraction = 0.0;
    return fraction;
}

HRESULT COPCPeriodicSignal::OnRead(FILETIME* timestamp, WORD* quality, VARIANT* value) noexcept
{
    // One clock reading serves both timestamp and value, so the two belong to the same instant.
    const FILETIME now = Now();
    *timestamp = now;
    *quality = OPC_QUALITY_GOOD;
    // With position 5 and amplitude 10, a ramp runs from 5 up towards 15, while a sine, whose
    // level goes from -1 to 1, swings between -5 and 15.
    Deliver(Level(PhaseFraction(now, m_period, m_phase)) * m_amplitude + m_position, value);
    return S_OK;
}

double COPCRampSignal::Level(double fraction) const noexcept
{
    return fraction;
}

double COPCSineSignal::Level(double fraction) const noexcept
{
    return std::sin(2.0 * std::numbers::pi * fraction);
}

HRESULT COPCStepSignal::SetNumSteps(LONG steps) noexcept
{
    if (!IsValidStepCount(steps))
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_steps = steps;
    return S_OK;
}

void COPCStepSignal::ApplyRow(const SimulationSignalDefinition& row) noexcept
{
    COPCPeriodicSignal::ApplyRow(row);
    m_steps = row.NumSteps;
}

double COPCStepSignal::Level(double fraction) const noexcept
{
    // The fraction stays below 1, so the floor is at most steps - 1 and the top level is exactly
    // 1. With 5 steps, 0.5 gives floor(2.5) / 4 = 0.5.
    return std::floor(fraction * m_steps) / (m_steps - 1);
}

HRESULT COPCRatioSignal::SetRatio(double ratio) noexcept
{
    if (!IsValidRatio(ratio))
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_ratio = ratio;
    return S_OK;
}

void COPCRatioSignal::ApplyRow(const SimulationSignalDefinition& row) noexcept
{
    COPCPeriodicSignal::ApplyRow(row);
    m_ratio = row.Ratio;
}

double COPCSquareSignal::Level(double fraction) const noexcept
{
    // The ratio is the low share of the period and comes first: 0.25 means a quarter low, then
    // high. A ratio of 1 stays low throughout.
    return fraction < m_ratio ? 0.0 : 1.0;
}

double COPCTriangleSignal::Level(double fraction) const noexcept
{
    // With a ratio of 0.25 the wave peaks a quarter into the period; 0.125 on the way up and 0.625
    // on the way down both give 0.5. At a ratio of 1 each fraction takes this branch, so the
    // division by 1 - ratio is not reached.
    if (fraction <= m_ratio)
        return fraction / m_ratio;
    return (1.0 - fraction) / (1.0 - m_ratio);
}

// ---- Creation -----------------------------------------------------------------------------

HRESULT CreateSimulationSignal(const SimulationSignalDefinition& row, IOPCSimulationSignal** inOut,
                               COPCClock& clock) noexcept
{
    if (inOut == nullptr)
        return E_INVALIDARG;
    HRESULT hr = CheckRow(row);
    if (FAILED(hr))
        return hr;

    zrl::ComPtr<IOPCSimulationSignal> signal(*inOut);
    if (signal != nullptr) {
        auto* own = dynamic_cast<COPCSimulationSignal*>(signal.Get());
        // Configure and GetSignalType are reached through the class, so another implementation of
        // the interface cannot be updated and is refused.
        if (own == nullptr)
            return E_NOINTERFACE;
        // The same object is kept and changed in place, so other holders of the pointer see the
        // new settings.
        if (own->GetSignalType() == row.Type)
            return own->Configure(row);
    }

    // A new signal, or one of another type than the row now asks for.
    zrl::ComPtr<IOPCSimulationSignal> created;
    hr = MakeSignalOfType(row.Type, created, clock);
    if (FAILED(hr))
        return CountOutOfMemory(hr);
    auto* fresh = dynamic_cast<COPCSimulationSignal*>(created.Get());
    hr = fresh != nullptr ? fresh->Configure(row) : E_UNEXPECTED;
    if (FAILED(hr))
        return hr;
    const bool replaced = signal != nullptr;
    // The old reference is given up only once the replacement is configured. Every earlier failure
    // leaves the caller's pointer as it was.
    if (IOPCSimulationSignal* old = *inOut)
        old->Release();
    *inOut = created.Detach();
    // S_FALSE tells the caller that the pointer now names a different object. SUCCEEDED accepts
    // both codes, so test for S_FALSE explicitly.
    return replaced ? S_FALSE : S_OK;
}

// The pointer is output only: its former content is overwritten without a Release, so it must not
// hold a reference on entry.
HRESULT CreateManualSignal(IOPCSimulationSignal** signal, COPCClock& clock) noexcept
{
    if (signal == nullptr)
        return E_INVALIDARG;
    *signal = nullptr;
    zrl::ComPtr<IOPCSimulationSignal> created;
    const HRESULT hr = MakeSignal<COPCManualSignal>(created, clock);
    if (FAILED(hr))
        return CountOutOfMemory(hr);
    *signal = created.Detach();
    return S_OK;
}
