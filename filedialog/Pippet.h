// The library's entry points, exported for COM activation and self-registration.
#pragma once

#include "platform/com/types.h"

#define ZRL_PIPPET_API extern "C" __attribute__((visibility("default")))

// Resource id of the class's registry script.
inline constexpr UINT IDR_BROWSEFILE = 103;

ZRL_PIPPET_API HRESULT DllRegisterServer();
ZRL_PIPPET_API HRESULT DllUnregisterServer();
ZRL_PIPPET_API HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
ZRL_PIPPET_API HRESULT DllCanUnloadNow();
