// The data-item configuration that the address space reads from a leaf when it makes the
// leaf's runtime item node. The address space declares it; the plug-in's data items give it.
#pragma once

#include "RuntimeLIB/addressspace/OPCConversion.h"
#include "RuntimeLIB/addressspace/OPCSimulationSignal.h"
#include "platform/com/interfaces.h"
#include "platform/com/types.h"

// What the address space and the alarms side ask a data tag: simulation, conversion, alarm
// definitions, manual value, vector bounds. Every operation takes the address-space lock.
struct IOPCDeviceTag : IUnknown
{
    ZRL_IID(0x8B548821, 0xD873, 0x11D2, 0xB0, 0x76, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    virtual HRESULT GetSimulationSignal(IOPCSimulationSignal** signal) = 0;
    virtual HRESULT GetConversion(IOPCConversion** conversion) = 0;
    virtual HRESULT GetSimulate(LONG* simulate) = 0;
    virtual HRESULT GetUseConversion(LONG* useConversion) = 0;
    // S_OK when the tag or one of its folders up to the device is simulated, else S_FALSE.
    virtual HRESULT IsSimulated() = 0;
    virtual HRESULT SetConversion(IOPCConversion* conversion) = 0;
    virtual HRESULT SetSimulationSignal(IOPCSimulationSignal* signal) = 0;
    // S_FALSE unless the conversion is in use and answers a numeric range.
    virtual HRESULT GetEURange(double* low, double* high) = 0;
    virtual HRESULT SetDigitalAlarmDefinition(IUnknown* definition) = 0;
    virtual HRESULT SetLimitAlarmDefinition(IUnknown* definition) = 0;
    virtual HRESULT GetGenerateAlarms() = 0;
    virtual HRESULT GetMessagePrefix(LPWSTR* prefix) = 0;
    virtual HRESULT GetDigitalAlarmDefinition(IUnknown** definition) = 0;
    virtual HRESULT GetLimitAlarmDefinition(IUnknown** definition) = 0;
    virtual HRESULT GetManualMode(LONG* manual) = 0;
    virtual HRESULT GetManualValue(VARIANT* value) = 0;
    virtual HRESULT GetVector(LONG* vector) = 0;
    // E_FAIL (outputs untouched) for a scalar item.
    virtual HRESULT GetVectorBounds(LONG* lowerBound, LONG* count) = 0;
    virtual HRESULT GetAttachedObject(IUnknown** object) = 0;
    virtual HRESULT SetAttachedObject(IUnknown* object) = 0;
    virtual HRESULT GetTagFlag() = 0;
    virtual HRESULT GetTagValue(LONG* value) = 0;

protected:
    ~IOPCDeviceTag() = default;
};

inline constexpr IID IID_IOPCDeviceTag = IOPCDeviceTag::kIID;
