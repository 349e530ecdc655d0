// Value conversions between device units and engineering units (EU). A conversion works in
// double precision: every input is first turned into VT_R8, and the output is VT_R8 or a
// one-dimensional array of VT_R8.
#pragma once

#include "platform/base/critical_section.h"
#include "platform/com/interfaces.h"
#include "platform/com/object.h"
#include "platform/com/types.h"

#include <string>

struct IOPCConversion : IUnknown
{
    ZRL_IID(0x811E5261, 0xCCA4, 0x11D2, 0xB0, 0x75, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    // A task-allocated copy of the name (an empty name gives an empty string).
    virtual HRESULT GetName(LPWSTR* name) = 0;
    virtual HRESULT SetName(LPCWSTR name) = 0;
    // EU -> device units; never clamped. The caller owns both VARIANTs.
    virtual HRESULT ToDevice(const VARIANT* in, VARIANT* out) = 0;
    // Device units -> EU, clamped by the clamp mode.
    virtual HRESULT FromDevice(const VARIANT* in, VARIANT* out) = 0;
    // Always VT_R8.
    virtual HRESULT GetCanonicalDataType(VARTYPE* type) = 0;
    virtual HRESULT SetClampMode(LONG mode) = 0;
    virtual HRESULT GetClampMode(LONG* mode) = 0;
    virtual HRESULT SetConversionType(LONG type) = 0;
    virtual HRESULT GetConversionType(LONG* type) = 0;

protected:
    ~IOPCConversion() = default;
};

struct IOPCConversionClamp : IUnknown
{
    ZRL_IID(0xC2BD9831, 0xCCC4, 0x11D2, 0xB0, 0x75, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    virtual HRESULT GetClampRange(double* low, double* high) = 0;
    // E_INVALIDARG unless low < high (so also for an end that is not a number).
    virtual HRESULT SetClampRange(double low, double high) = 0;

protected:
    ~IOPCConversionClamp() = default;
};

struct IOPCConversionRanges : IUnknown
{
    ZRL_IID(0xC98D2121, 0xCCC4, 0x11D2, 0xB0, 0x75, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    virtual HRESULT GetEURange(double* low, double* high) = 0;
    virtual HRESULT GetIRRange(double* low, double* high) = 0;
    // E_INVALIDARG when the ends are equal or one is not a number; a downward range inverts
    // the scaling.
    virtual HRESULT SetEURange(double low, double high) = 0;
    virtual HRESULT SetIRRange(double low, double high) = 0;

protected:
    ~IOPCConversionRanges() = default;
};

inline constexpr IID IID_IOPCConversion = IOPCConversion::kIID;
inline constexpr IID IID_IOPCConversionClamp = IOPCConversionClamp::kIID;
inline constexpr IID IID_IOPCConversionRanges = IOPCConversionRanges::kIID;

inline constexpr LONG kConversionNone = 0;
inline constexpr LONG kConversionLinear = 1;
inline constexpr LONG kConversionSquareRoot = 2;

inline constexpr LONG kClampNone = 0;
inline constexpr LONG kClampEURange = 1;
inline constexpr LONG kClampClampRange = 2;

// The settings of one Conversions row, by column.
struct ConversionDefinition
{
    LONG Type = 0;
    double LowEU = 0.0;
    double HighEU = 0.0;
    double LowIR = 0.0;
    double HighIR = 0.0;
    LONG Clamping = 0;
    double LowClamp = 0.0;
    double HighClamp = 0.0;
};

// With *inOut null, creates a conversion and stores it there (one reference); otherwise
// refills the conversion given. The row is applied as a whole: readers on other threads see
// either the old or the new settings, and a rejected row (equal EU or instrument ends, clamp
// low not below clamp high) changes nothing and answers E_INVALIDARG; a conversion created by
// this call is then released and *inOut is null again. Out of memory is counted.
HRESULT CreateConversion(const ConversionDefinition& row, IOPCConversion** inOut) noexcept;

class COPCConversion : public zrl::ComObjectRoot,
                       public IOPCConversion,
                       public IOPCConversionClamp,
                       public IOPCConversionRanges
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCConversion)
    ZRL_INTERFACE_ENTRY(IOPCConversion)
    ZRL_INTERFACE_ENTRY(IOPCConversionClamp)
    ZRL_INTERFACE_ENTRY(IOPCConversionRanges)
    ZRL_END_INTERFACE_MAP()

    struct Settings
    {
        LONG conversionType = kConversionNone;
        LONG clampMode = kClampEURange;
        double clampLow = 0.0;
        double clampHigh = 1.0;
        double irLow = 0.0;
        double irHigh = 10000.0;
        double euLow = 0.0;
        double euHigh = 1.0;
    };

    // IOPCConversion
    HRESULT GetName(LPWSTR* name) noexcept override;
    HRESULT SetName(LPCWSTR name) noexcept override;
    HRESULT ToDevice(const VARIANT* in, VARIANT* out) noexcept override;
    HRESULT FromDevice(const VARIANT* in, VARIANT* out) noexcept override;
    HRESULT GetCanonicalDataType(VARTYPE* type) noexcept override;
    HRESULT SetClampMode(LONG mode) noexcept override;
    HRESULT GetClampMode(LONG* mode) noexcept override;
    HRESULT SetConversionType(LONG type) noexcept override;
    HRESULT GetConversionType(LONG* type) noexcept override;

    // IOPCConversionClamp
    HRESULT GetClampRange(double* low, double* high) noexcept override;
    HRESULT SetClampRange(double low, double high) noexcept override;

    // IOPCConversionRanges
    HRESULT GetEURange(double* low, double* high) noexcept override;
    HRESULT GetIRRange(double* low, double* high) noexcept override;
    HRESULT SetEURange(double low, double high) noexcept override;
    HRESULT SetIRRange(double low, double high) noexcept override;

    // Replaces all settings in one step; E_INVALIDARG (and nothing changed) for a row the
    // setters would refuse.
    HRESULT Configure(const ConversionDefinition& row) noexcept;

    Settings GetSettings() const;

    static double ToEngineeringUnits(const Settings& settings, double x) noexcept;
    static double ToDeviceUnits(const Settings& settings, double x) noexcept;

private:
    enum class Direction
    {
        ToDevice,
        FromDevice
    };

    HRESULT Convert(Direction direction, const VARIANT* in, VARIANT* out) noexcept;
    static HRESULT ConvertOne(Direction direction, const Settings& settings, const VARIANT* in, VARIANT* out) noexcept;
    static HRESULT ConvertArray(Direction direction, const Settings& settings, const VARIANT* in,
                                VARIANT* out) noexcept;

    // Leaf lock: readers copy the settings under it and convert outside it, so a reload that
    // refills the object is never seen half-applied.
    mutable CRITICAL_SECTION m_lock;
    Settings m_settings;
    std::u16string m_name;
};
