// Per device: exclusive use (one exchange at a time) and suspension after TimeoutsToSuspend
// consecutive time-outs for SuspendPeriod milliseconds.
//
// A caller's exchange: AcquireExclusive, IsAvailable (leave the device alone on 0), the
// exchange, ReportTimeout with its outcome, ReleaseExclusive on every way out. The exclusive
// use is taken before a socket's own exclusive use and never while the state lock is held.
#pragma once

#include "Runtime/ZRLDevice.h"
#include "RuntimeLIB/framework/OPCClock.h"
#include "RuntimeLIB/framework/OPCHandle.h"
#include "platform/com/comptr.h"
#include "platform/com/object.h"

struct IZRLDeviceState : IUnknown
{
    ZRL_IID(0x699AC966, 0x0C4A, 0x4DC7, 0x83, 0x1F, 0xCC, 0x2F, 0xB5, 0xA1, 0x10, 0x93);
    // A truth value, not a failure code: 1 when the device may be used, 0 while suspended.
    virtual HRESULT IsAvailable() = 0;
    virtual HRESULT ReportTimeout(BOOL timedOut) = 0;
    virtual HRESULT Init(IZRLDevice* device) = 0;
    virtual HRESULT AcquireExclusive() = 0;
    virtual HRESULT ReleaseExclusive() = 0;

protected:
    ~IZRLDeviceState() = default;
};

class ZRLDeviceState : public zrl::ComObjectRoot, public IZRLDeviceState
{
public:
    ZRL_BEGIN_INTERFACE_MAP(ZRLDeviceState)
    ZRL_INTERFACE_ENTRY(IZRLDeviceState)
    ZRL_END_INTERFACE_MAP()

    // Longest suspension accepted from the configuration: one day. Longer (or negative)
    // periods are configuration errors, not requests to silence a device for weeks.
    static constexpr LONG kMaxSuspendPeriodMs = 24 * 60 * 60 * 1000;
    // Above this many time-outs in a row the setting is a typing error.
    static constexpr LONG kMaxTimeoutsToSuspend = 1000;

    explicit ZRLDeviceState(COPCClock& clock = GetSystemClock()) noexcept : m_clock(&clock) {}

    HRESULT FinalConstruct() noexcept;

    HRESULT IsAvailable() override;
    HRESULT ReportTimeout(BOOL timedOut) override;
    // E_INVALIDARG (nothing kept) for a negative or absurd TimeoutsToSuspend or SuspendPeriod.
    HRESULT Init(IZRLDevice* device) override;
    HRESULT AcquireExclusive() override;
    HRESULT ReleaseExclusive() override;

    // Takes the device when it is free within `timeoutMs`; S_OK, or S_FALSE when it is not.
    HRESULT TryAcquireExclusive(DWORD timeoutMs);

    // For tests and diagnostics.
    LONG GetTimeoutCount() const;
    bool IsSuspended() const;

private:
    COPCClock* m_clock;
    mutable CRITICAL_SECTION m_cs; // state lock
    zrl::ComPtr<IZRLDevice> m_device;
    LONG m_timeoutsToSuspend ZRL_GUARDED_BY(m_cs) = 0;
    DWORD m_suspendPeriod ZRL_GUARDED_BY(m_cs) = 0;
    BOOL m_suspended ZRL_GUARDED_BY(m_cs) = FALSE;
    LONG m_timeoutCount ZRL_GUARDED_BY(m_cs) = 0;
    FILETIME m_suspensionStart ZRL_GUARDED_BY(m_cs){};
    FILETIME m_suspensionEnd ZRL_GUARDED_BY(m_cs){};
    COPCSemaphore m_exclusive;
};
