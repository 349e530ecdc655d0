// The device runtime's private interface: the per-device objects that the operations and the
// event set-up use. Each look-up answers S_OK with a new reference, E_FAIL when the device has
// no entry (not started, or its object could not be made) and E_POINTER for an empty out
// pointer. A returned object stays usable after the device side stopped; its sockets are then
// closed.
#pragma once

#include "Runtime/ZRLDevice.h"
#include "Runtime/ZRLDeviceState.h"
#include "Runtime/ZRLNetworkIO.h"

struct IZRLRuntime : IUnknown
{
    ZRL_IID(0x89CEB628, 0x66EA, 0x4A47, 0x90, 0x5B, 0xBF, 0x97, 0xB8, 0x43, 0xAE, 0x3D);
    virtual HRESULT GetDeviceState(IZRLDevice* device, IZRLDeviceState** state) = 0;
    // The socket to the device's Modbus/TCP port.
    virtual HRESULT GetNetworkIO(IZRLDevice* device, IZRLNetworkIO** socket) = 0;
    // The socket to the device's text-command port.
    virtual HRESULT GetFixedPortNetworkIO(IZRLDevice* device, IZRLNetworkIO** socket) = 0;
    // The listening socket on the device's event port.
    virtual HRESULT GetEventNetworkIO(IZRLDevice* device, IZRLNetworkIO** socket) = 0;

protected:
    ~IZRLRuntime() = default;
};
