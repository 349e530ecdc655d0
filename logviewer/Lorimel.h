// The library's entry points, exported for COM activation and self-registration.
#pragma once

#include "platform/com/types.h"

#define ZRL_LORIMEL_API extern "C" __attribute__((visibility("default")))

// Resource id of the class's registry script.
inline constexpr UINT IDR_TRACEVIEW = 101;

ZRL_LORIMEL_API HRESULT DllRegisterServer();
ZRL_LORIMEL_API HRESULT DllUnregisterServer();
ZRL_LORIMEL_API HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
ZRL_LORIMEL_API HRESULT DllCanUnloadNow();
