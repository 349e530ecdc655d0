// Simulation signals: item values made without a device. Counters of reads and writes, noise,
// periodic waves computed from the clock, and the manual value that holds what was written.
// Every generating signal delivers quality good and the clock's current time.
#pragma once

#include "RuntimeLIB/framework/OPCClock.h"
#include "platform/com/interfaces.h"
#include "platform/com/object.h"
#include "platform/com/types.h"
#include "platform/com/variant.h"

#include <random>

// Key 0 is the signal's value; any other key is an OPC item property ID, which the generic
// signals leave to the caller with kSignalNotHandled.
struct IOPCSimulationSignal : IUnknown
{
    ZRL_IID(0xA1DE0590, 0xFAF1, 0x11D1, 0x9C, 0x26, 0x00, 0xA0, 0x24, 0xE7, 0xBC, 0x48);
    // `value` is an out-parameter: its previous contents are not freed.
    virtual HRESULT Read(DWORD key, FILETIME* timestamp, WORD* quality, VARIANT* value) = 0;
    virtual HRESULT Write(DWORD key, const FILETIME* timestamp, WORD quality, const VARIANT* value) = 0;

protected:
    ~IOPCSimulationSignal() = default;
};

struct IOPCSignalLevel : IUnknown
{
    ZRL_IID(0x4F00D0E1, 0xD2FC, 0x11D2, 0xB0, 0x75, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    virtual HRESULT SetPosition(double position) = 0;
    virtual HRESULT SetAmplitude(double amplitude) = 0;

protected:
    ~IOPCSignalLevel() = default;
};

struct IOPCSignalPeriod : IUnknown
{
    ZRL_IID(0x7D3298F1, 0xD2FC, 0x11D2, 0xB0, 0x75, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    // Seconds; E_INVALIDARG unless finite and above 0.
    virtual HRESULT SetPeriod(double period) = 0;
    // Radians, for every wave shape.
    virtual HRESULT SetPhase(double phase) = 0;

protected:
    ~IOPCSignalPeriod() = default;
};

struct IOPCSignalRatio : IUnknown
{
    ZRL_IID(0xD3B37A31, 0xD2FC, 0x11D2, 0xB0, 0x75, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    // The fraction of the period spent low (square) or rising (triangle); E_INVALIDARG unless
    // above 0 and at most 1.
    virtual HRESULT SetRatio(double ratio) = 0;

protected:
    ~IOPCSignalRatio() = default;
};

struct IOPCSignalSteps : IUnknown
{
    ZRL_IID(0xECEA1231, 0xD2FC, 0x11D2, 0xB0, 0x75, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    // E_INVALIDARG below 2.
    virtual HRESULT SetNumSteps(LONG steps) = 0;

protected:
    ~IOPCSignalSteps() = default;
};

struct IOPCManualSignal : IUnknown
{
    ZRL_IID(0x5C4C0E30, 0x8D80, 0x11D4, 0xB0, 0xD8, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    // Stores the value as VT_R8 with quality good and the current time.
    virtual HRESULT SetValue(double value) = 0;

protected:
    ~IOPCManualSignal() = default;
};

inline constexpr IID IID_IOPCSimulationSignal = IOPCSimulationSignal::kIID;
inline constexpr IID IID_IOPCSignalLevel = IOPCSignalLevel::kIID;
inline constexpr IID IID_IOPCSignalPeriod = IOPCSignalPeriod::kIID;
inline constexpr IID IID_IOPCSignalRatio = IOPCSignalRatio::kIID;
inline constexpr IID IID_IOPCSignalSteps = IOPCSignalSteps::kIID;
inline constexpr IID IID_IOPCManualSignal = IOPCManualSignal::kIID;

// Answer of Read/Write for a key the signal leaves to its caller.
inline constexpr HRESULT kSignalNotHandled = MakeHResult(0xC0040401u);

// Signal types, by the Type column of a SimulationSignals row.
inline constexpr LONG kSignalReadCount = 0;
inline constexpr LONG kSignalWriteCount = 1;
inline constexpr LONG kSignalRandom = 2;
inline constexpr LONG kSignalRamp = 3;
inline constexpr LONG kSignalSine = 4;
inline constexpr LONG kSignalSquare = 5;
inline constexpr LONG kSignalTriangle = 6;
inline constexpr LONG kSignalStep = 7;
// Not a row type: the manual-value signal of items without a signal ID.
inline constexpr LONG kSignalManual = -1;

// The settings of one SimulationSignals row, by column.
struct SimulationSignalDefinition
{
    LONG Type = 0;
    double Position = 0.0;
    double Amplitude = 0.0;
    double Period = 0.0;
    double Phase = 0.0;
    double Ratio = 0.0;
    LONG NumSteps = 0;
};

// With *inOut null, creates the signal of the row's type and stores it there (one reference).
// Otherwise refills the signal given, in one step: readers see either the old or the new
// settings. A rejected row (type outside 0..7, period, ratio or step count out of range) changes
// nothing and answers E_INVALIDARG; a signal created by this call is then released and *inOut
// is null again. When the given signal is of another type than the row's, a new signal of the
// row's type replaces it in *inOut (the old reference is released) and the answer is S_FALSE:
// the caller must then replace its own entry. Out of memory is counted. `clock` must outlive
// the signal.
HRESULT CreateSimulationSignal(const SimulationSignalDefinition& row, IOPCSimulationSignal** inOut,
                               COPCClock& clock = GetSystemClock()) noexcept;

// A new manual-value signal: VT_EMPTY, quality 0 and the creation time until the first write.
// Out of memory is counted.
HRESULT CreateManualSignal(IOPCSimulationSignal** signal, COPCClock& clock = GetSystemClock()) noexcept;

// ---- Classes ------------------------------------------------------------------------------

class COPCSimulationSignal : public zrl::ComObjectRoot, public IOPCSimulationSignal
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCSimulationSignal)
    ZRL_INTERFACE_ENTRY(IOPCSimulationSignal)
    ZRL_END_INTERFACE_MAP()

    HRESULT Read(DWORD key, FILETIME* timestamp, WORD* quality, VARIANT* value) noexcept override;
    HRESULT Write(DWORD key, const FILETIME* timestamp, WORD quality, const VARIANT* value) noexcept override;

    // A row type, or kSignalManual.
    virtual LONG GetSignalType() const noexcept = 0;
    // Checks the whole row first, then applies the settings of this class under the lock.
    HRESULT Configure(const SimulationSignalDefinition& row) noexcept;

protected:
    explicit COPCSimulationSignal(COPCClock& clock) noexcept : m_clock(&clock) {}

    // Key 0 goes to OnRead/OnWrite under the lock; other keys are not handled.
    virtual HRESULT ReadProperty(DWORD key, FILETIME* timestamp, WORD* quality, VARIANT* value) noexcept;
    virtual HRESULT WriteProperty(DWORD key, const FILETIME* timestamp, WORD quality, const VARIANT* value) noexcept;
    // `value` is initialised here, not cleared.
    virtual HRESULT OnRead(FILETIME* timestamp, WORD* quality, VARIANT* value) noexcept;
    virtual HRESULT OnWrite(const FILETIME* timestamp, WORD quality, const VARIANT* value) noexcept;
    // Stores the row's settings of this class; runs under the lock after CheckRow.
    virtual void ApplyRow(const SimulationSignalDefinition& /*row*/) noexcept {}

    FILETIME Now() const noexcept { return m_clock->Now(); }

private:
    COPCClock* m_clock;
};

class COPCReadCountSignal : public COPCSimulationSignal
{
public:
    explicit COPCReadCountSignal(COPCClock& clock = GetSystemClock()) noexcept : COPCSimulationSignal(clock) {}
    LONG GetSignalType() const noexcept override { return kSignalReadCount; }

protected:
    HRESULT OnRead(FILETIME* timestamp, WORD* quality, VARIANT* value) noexcept override;
    HRESULT OnWrite(const FILETIME* timestamp, WORD quality, const VARIANT* value) noexcept override;

private:
    LONG m_count = 0;
};

class COPCWriteCountSignal : public COPCSimulationSignal
{
public:
    explicit COPCWriteCountSignal(COPCClock& clock = GetSystemClock()) noexcept : COPCSimulationSignal(clock) {}
    LONG GetSignalType() const noexcept override { return kSignalWriteCount; }

protected:
    HRESULT OnRead(FILETIME* timestamp, WORD* quality, VARIANT* value) noexcept override;
    HRESULT OnWrite(const FILETIME* timestamp, WORD quality, const VARIANT* value) noexcept override;

private:
    LONG m_count = 0;
};

class COPCManualSignal : public COPCSimulationSignal, public IOPCManualSignal
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCManualSignal)
    ZRL_INTERFACE_ENTRY(IOPCSimulationSignal)
    ZRL_INTERFACE_ENTRY(IOPCManualSignal)
    ZRL_END_INTERFACE_MAP()

    explicit COPCManualSignal(COPCClock& clock = GetSystemClock()) noexcept;
    ~COPCManualSignal() override;
    LONG GetSignalType() const noexcept override { return kSignalManual; }

    HRESULT SetValue(double value) noexcept override;

protected:
    HRESULT OnRead(FILETIME* timestamp, WORD* quality, VARIANT* value) noexcept override;
    HRESULT OnWrite(const FILETIME* timestamp, WORD quality, const VARIANT* value) noexcept override;

private:
    zrl::UniqueVariant m_value;
    WORD m_quality = 0;
    FILETIME m_timestamp;
};

// Position and amplitude.
class COPCLevelSignal : public COPCSimulationSignal, public IOPCSignalLevel
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCLevelSignal)
    ZRL_INTERFACE_ENTRY(IOPCSimulationSignal)
    ZRL_INTERFACE_ENTRY(IOPCSignalLevel)
    ZRL_END_INTERFACE_MAP()

    HRESULT SetPosition(double position) noexcept override;
    HRESULT SetAmplitude(double amplitude) noexcept override;

protected:
    using COPCSimulationSignal::COPCSimulationSignal;
    void ApplyRow(const SimulationSignalDefinition& row) noexcept override;
    // Delivers level × amplitude + position as VT_R8 with quality good.
    static void Deliver(double value, VARIANT* out) noexcept;

    double m_position = 0.0;
    double m_amplitude = 1.0;
};

class COPCRandomSignal : public COPCLevelSignal
{
public:
    explicit COPCRandomSignal(COPCClock& clock = GetSystemClock()) noexcept : COPCLevelSignal(clock) {}
    LONG GetSignalType() const noexcept override { return kSignalRandom; }

protected:
    HRESULT OnRead(FILETIME* timestamp, WORD* quality, VARIANT* value) noexcept override;

private:
    // Never seeded, as the process-wide rand() it stands in for; one per signal.
    std::minstd_rand m_random;
};

// Period (seconds) and phase (radians).
class COPCPeriodicSignal : public COPCLevelSignal, public IOPCSignalPeriod
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCPeriodicSignal)
    ZRL_INTERFACE_ENTRY(IOPCSimulationSignal)
    ZRL_INTERFACE_ENTRY(IOPCSignalPeriod)
    ZRL_INTERFACE_ENTRY_CHAIN(COPCLevelSignal)
    ZRL_END_INTERFACE_MAP()

    HRESULT SetPeriod(double period) noexcept override;
    HRESULT SetPhase(double phase) noexcept override;

    // The position within the period, from 0 up to (not including) 1, at `now`.
    static double PhaseFraction(const FILETIME& now, double period, double phase) noexcept;

protected:
    using COPCLevelSignal::COPCLevelSignal;
    HRESULT OnRead(FILETIME* timestamp, WORD* quality, VARIANT* value) noexcept override;
    void ApplyRow(const SimulationSignalDefinition& row) noexcept override;
    // The wave's level, from 0 to 1 (-1 to 1 for the sine), at the phase fraction.
    virtual double Level(double fraction) const noexcept = 0;

    double m_period = 1.0;
    double m_phase = 0.0;
};

class COPCRampSignal : public COPCPeriodicSignal
{
public:
    explicit COPCRampSignal(COPCClock& clock = GetSystemClock()) noexcept : COPCPeriodicSignal(clock) {}
    LONG GetSignalType() const noexcept override { return kSignalRamp; }

protected:
    double Level(double fraction) const noexcept override;
};

class COPCSineSignal : public COPCPeriodicSignal
{
public:
    explicit COPCSineSignal(COPCClock& clock = GetSystemClock()) noexcept : COPCPeriodicSignal(clock) {}
    LONG GetSignalType() const noexcept override { return kSignalSine; }

protected:
    double Level(double fraction) const noexcept override;
};

class COPCStepSignal : public COPCPeriodicSignal, public IOPCSignalSteps
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCStepSignal)
    ZRL_INTERFACE_ENTRY(IOPCSimulationSignal)
    ZRL_INTERFACE_ENTRY(IOPCSignalSteps)
    ZRL_INTERFACE_ENTRY_CHAIN(COPCPeriodicSignal)
    ZRL_END_INTERFACE_MAP()

    explicit COPCStepSignal(COPCClock& clock = GetSystemClock()) noexcept : COPCPeriodicSignal(clock) {}
    LONG GetSignalType() const noexcept override { return kSignalStep; }

    HRESULT SetNumSteps(LONG steps) noexcept override;

protected:
    void ApplyRow(const SimulationSignalDefinition& row) noexcept override;
    double Level(double fraction) const noexcept override;

private:
    LONG m_steps = 3;
};

// Duty ratio of square and triangle.
class COPCRatioSignal : public COPCPeriodicSignal, public IOPCSignalRatio
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCRatioSignal)
    ZRL_INTERFACE_ENTRY(IOPCSimulationSignal)
    ZRL_INTERFACE_ENTRY(IOPCSignalRatio)
    ZRL_INTERFACE_ENTRY_CHAIN(COPCPeriodicSignal)
    ZRL_END_INTERFACE_MAP()

    HRESULT SetRatio(double ratio) noexcept override;

protected:
    using COPCPeriodicSignal::COPCPeriodicSignal;
    void ApplyRow(const SimulationSignalDefinition& row) noexcept override;

    double m_ratio = 0.5;
};

class COPCSquareSignal : public COPCRatioSignal
{
public:
    explicit COPCSquareSignal(COPCClock& clock = GetSystemClock()) noexcept : COPCRatioSignal(clock) {}
    LONG GetSignalType() const noexcept override { return kSignalSquare; }

protected:
    double Level(double fraction) const noexcept override;
};

class COPCTriangleSignal : public COPCRatioSignal
{
public:
    explicit COPCTriangleSignal(COPCClock& clock = GetSystemClock()) noexcept : COPCRatioSignal(clock) {}
    LONG GetSignalType() const noexcept override { return kSignalTriangle; }

protected:
    double Level(double fraction) const noexcept override;
};
