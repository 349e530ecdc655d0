#include "logviewer/Lorimel.h"

#include "logviewer/TraceView.h"
#include "platform/com/activation.h"
#include "platform/com/guid.h"
#include "platform/com/module.h"
#include "platform/com/registrar.h"
#include "platform/registry/text.h"
#include "platform/service/process.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

// The full path of this library, whatever the program that loaded it.
bool ModulePath(std::u16string& path)
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&DllRegisterServer), &info) == 0 || info.dli_fname == nullptr)
        return false;
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::canonical(info.dli_fname, ec);
    return !ec && zrl::registry::Utf8ToUtf16(full.string(), path);
}

HRESULT UpdateRegistration(bool registering)
{
    const auto script = zrl::FindResourceData(zrl::kRegistryResource, IDR_TRACEVIEW);
    if (!script)
        return HRESULT_FROM_WIN32(1814); // ERROR_RESOURCE_NAME_NOT_FOUND
    std::u16string module;
    if (!ModulePath(module))
        return E_FAIL;
    CRegistrar registrar;
    HRESULT hr = registrar.AddReplacement(u"MODULE", module.c_str());
    if (SUCCEEDED(hr))
        hr = registrar.ResourceRegisterSz(*script, registering);
    return hr;
}

} // namespace

HRESULT DllRegisterServer()
{
    try {
        return UpdateRegistration(true);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT DllUnregisterServer()
{
    try {
        return UpdateRegistration(false);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(rclsid, CLSID_TraceView))
        return CLASS_E_CLASSNOTAVAILABLE;
    return zrl::CreateClassFactory(&zrl::CreateComInstance<zrl::lorimel::TraceView>, riid, ppv);
}

HRESULT DllCanUnloadNow()
{
    return zrl::GetModule().GetLockCount() == 0 ? S_OK : S_FALSE;
}
