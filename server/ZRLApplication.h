// The sensor server's application object and its table of COM classes.
#pragma once

#include "RuntimeLIB/framework/OPCComponentHost.h"
#include "platform/com/module.h"

#include <span>

inline constexpr CLSID CLSID_OPCServerDA{0xC628E37B, 0x5FF0, 0x4B45, {0x94, 0xB0, 0x61, 0x1D, 0x76, 0x01, 0x00, 0xAC}};
inline constexpr CLSID CLSID_OPCServerAE{0x4F4BFD29, 0xEDF5, 0x43C1, {0x92, 0x40, 0x01, 0x89, 0x5C, 0xC0, 0xE2, 0x5F}};
inline constexpr GUID APPID_ZRLOPCServer{0xA4737780, 0xAB2E, 0x4E2A, {0x89, 0xD8, 0xB5, 0x96, 0xBF, 0x84, 0xA1, 0x22}};
inline constexpr GUID LIBID_ZRLOPCServer{0x4C2AD033, 0xE345, 0x4056, {0xA8, 0xB0, 0x5D, 0xA1, 0xE5, 0x0E, 0x28, 0xB9}};

// Differs from the component host only in the factory of the server component: the plug-in has
// exactly one, id 0.
class ZRLApplication : public COPCComponentHost
{
public:
    // Registers the makers of the DA and AE sub-components and of the DA runtime groups.
    ZRLApplication();

    // E_FAIL for any id but 0, leaving the out pointer untouched.
    HRESULT CreateComponent(DWORD id, IOPCServerComponent** component) override;
};

// The process's application object.
extern ZRLApplication theApp;

// The creatable classes: OPCServerDA (script 100) and OPCServerAE (script 101), in this order.
std::span<const zrl::ObjectMapEntry> GetServerObjectMap() noexcept;
