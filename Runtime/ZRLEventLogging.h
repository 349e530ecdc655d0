// Switching a sensor's event sending on and off through its text-command socket: "#FSA" tells it
// where to send (the server's address as seen on that socket, and the event port), "#FSS1" and
// "#FSS0" switch the sending on and off. The sensor does not answer them; whatever it sends
// anyway is discarded before the next command.
//
// A failure is returned and leaves EventLoggingEnabled as configured, so the next start of the
// device side tries again.
#pragma once

#include "Runtime/ZRLDeviceRuntime.h"
#include "platform/com/types.h"

#include <string>
#include <string_view>

inline constexpr std::string_view kZRLEventSendingOn = "#FSS1\r";
inline constexpr std::string_view kZRLEventSendingOff = "#FSS0\r";

// "#FSA <address> <port>\r"; the address as one number, first octet most significant.
std::string ZRLEventAddressCommand(DWORD addressNumber, WORD port);

// Sets the device's time-outs on the socket, connects it and sends the command.
// S_OK when at least one byte was sent, S_FALSE when none was, E_FAIL when the socket could not be
// set up or connected; `socketError` gets the socket's last error (0, 1121 or Winsock).
// The caller holds the socket's exclusive use.
HRESULT ZRLSendCommand(IZRLDevice* device, IZRLNetworkIO* socket, std::string_view command, DWORD* socketError);

// "#FSA" and "#FSS1" under the device's and then the socket's exclusive use. S_OK when both
// went out; S_FALSE when the device is suspended (nothing sent); a failure otherwise.
HRESULT ZRLEnableEventLogging(IZRLRuntime* runtime, IZRLDevice* device, IZRLNetworkIO* socket);

// "#FSS0" under the socket's exclusive use. S_OK when it went out, else a failure.
HRESULT ZRLDisableEventLogging(IZRLDevice* device, IZRLNetworkIO* socket);
