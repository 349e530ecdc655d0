/*
 * Sends the commands that direct a sensor's event messages to this server and switch them on or
 * off. Enabling connects the socket, builds the address command from the socket's own local
 * address and the device's port, and sends it together with the switch-on command. Disabling sends
 * a single command. Both go through SendChecked and ZRLSendCommand, which expect the caller to
 * hold the socket.
 */
#include "Runtime/ZRLEventLogging.h"

#include "Runtime/ZRLStatistics.h"
#include "platform/com/comptr.h"
#include "platform/net/address.h"

#include <algorithm>

namespace {

// A send that delivered nothing or left a socket error is a failure.
HRESULT SendChecked(IZRLDevice* device, IZRLNetworkIO* socket, std::string_view command, bool* nothingSent)
{
    DWORD error = 0;
    // S_FALSE, meaning no byte went out, is turned into E_FAIL below; nothingSent keeps that case
    // apart from a socket error after some bytes were sent.
    const HRESULT hr = ZRLSendCommand(device, socket, command, &error);
    *nothingSent = hr != S_OK;
    if (FAILED(hr))
        return hr;
    if (hr != S_OK || error != 0)
        return E_FAIL;
    return S_OK;
}

} // namespace

std::string ZRLEventAddressCommand(DWORD addressNumber, WORD port)
{
    return "#FSA " + std::to_string(addressNumber) + ' ' + std::to_string(port) + '\r';
}

HRESULT ZRLSendCommand(IZRLDevice* device, IZRLNetworkIO* socket, std::string_view command, DWORD* socketError)
{
    if (device == nullptr || socket == nullptr || socketError == nullptr)
        return E_POINTER;
    *socketError = 0;
    LONG readTimeout = 0;
    LONG writeTimeout = 0;
    HRESULT hr = device->GetReadTimeout(&readTimeout);
    if (SUCCEEDED(hr))
        hr = device->GetWriteTimeout(&writeTimeout);
    if (FAILED(hr))
        return hr;
    // A negative time-out counts as 0; cast directly, -1 would become 4294967295 ms.
    const DWORD readMs = static_cast<DWORD>(std::max<LONG>(readTimeout, 0));
    if (FAILED(socket->SetReadTimeout(readMs)) ||
        FAILED(socket->SetWriteTimeout(static_cast<DWORD>(std::max<LONG>(writeTimeout, 0)))))
        return E_FAIL;
    // Discarding old input needs the connection, so it runs only after Connect returned S_OK.
    if (socket->Connect() != S_OK || ZRLDiscardStaleInput(socket, readMs) != S_OK) {
        socket->GetLastError(socketError);
        return E_FAIL;
    }
    DWORD sent = 0;
    socket->Send(static_cast<DWORD>(command.size()), reinterpret_cast<const BYTE*>(command.data()), &sent);
    socket->GetLastError(socketError);
    return sent > 0 ? S_OK : S_FALSE;
}

HRESULT ZRLEnableEventLogging(IZRLRuntime* runtime, IZRLDevice* device, IZRLNetworkIO* socket)
{
    if (runtime == nullptr || device == nullptr || socket == nullptr)
        return E_POINTER;
    HRESULT hr = socket->Connect();
    // A success code other than S_OK becomes E_FAIL, because S_FALSE from this function means a
    // suspended device.
    if (hr != S_OK)
        return FAILED(hr) ? hr : E_FAIL;
    DWORD local = 0;
    // The local address is known only once the socket is connected, hence the Connect above.
    hr = socket->GetLocalAddress(&local);
    if (FAILED(hr))
        return hr;
    USHORT port = 0;
    hr = device->GetEventLoggingPort(&port);
    if (FAILED(hr))
        return hr;
    const std::string address = ZRLEventAddressCommand(zrl::net::FromNetworkOrder(local), port);

    zrl::ComPtr<IZRLDeviceState> state;
    hr = runtime->GetDeviceState(device, &state);
    if (FAILED(hr))
        return hr;
    if (!state)
        return E_FAIL;
    // The device state is taken before the socket and released after it; the suspended check must
    // hold while the commands go out.
    state->AcquireExclusive();
    if (state->IsAvailable() == 0) {
        state->ReleaseExclusive();
        return S_FALSE;
    }
    // Both commands under one holding of the socket, so that no exchange comes between them.
    socket->LockExclusive();
    bool nothingSent = false;
    hr = SendChecked(device, socket, address, &nothingSent);
    // Only the "#FSS1" outcome counts for the device's time-outs.
    const bool addressSent = SUCCEEDED(hr);
    // Without an accepted address command, sending is not switched on and no time-out result is
    // reported.
    if (addressSent)
        hr = SendChecked(device, socket, kZRLEventSendingOn, &nothingSent);
    socket->UnlockExclusive();
    if (addressSent)
        state->ReportTimeout(nothingSent ? TRUE : FALSE);
    state->ReleaseExclusive();
    return hr;
}

HRESULT ZRLDisableEventLogging(IZRLDevice* device, IZRLNetworkIO* socket)
{
    if (device == nullptr || socket == nullptr)
        return E_POINTER;
    socket->LockExclusive();
    bool nothingSent = false;
    const HRESULT hr = SendChecked(device, socket, kZRLEventSendingOff, &nothingSent);
    socket->UnlockExclusive();
    return hr;
}
