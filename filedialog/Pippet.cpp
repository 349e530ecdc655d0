#include "filedialog/Pippet.h"

#include "filedialog/BrowseFile.h"
#include "platform/com/activation.h"
#include "platform/com/guid.h"
#include "platform/com/module.h"
#include "platform/com/registrar.h"
#include "platform/registry/registry.h"
#include "platform/registry/text.h"
#include "platform/service/process.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

const std::u16string kImplementedCategories =
    u"CLSID\\" + zrl::GuidToWString(CLSID_BrowseFile) + u"\\Implemented Categories";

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

HRESULT UpdateClassRegistration(bool registering)
{
    const auto script = zrl::FindResourceData(zrl::kRegistryResource, IDR_BROWSEFILE);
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

std::u16string CategoryKey(const CATID& catid)
{
    return kImplementedCategories + u"\\" + zrl::GuidToWString(catid);
}

} // namespace

HRESULT DllRegisterServer()
{
    HRESULT hr = E_OUTOFMEMORY;
    try {
        // There is no type library on this platform: the class registration is all.
        hr = UpdateClassRegistration(true);
        if (FAILED(hr))
            return hr;
        HKEY categories = nullptr;
        if (RegCreateKeyExW(HKEY_CLASSES_ROOT, kImplementedCategories.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_WRITE, nullptr, &categories, nullptr) != ERROR_SUCCESS)
            return hr;
        RegCloseKey(categories);
        for (const CATID* catid : {&CATID_SafeForScripting, &CATID_SafeForInitializing}) {
            HKEY key = nullptr;
            if (RegCreateKeyExW(HKEY_CLASSES_ROOT, CategoryKey(*catid).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_WRITE, nullptr, &key, nullptr) == ERROR_SUCCESS)
                RegCloseKey(key);
        }
    } catch (...) {
        // Failures of the category keys leave them out; the class's result stands.
    }
    return hr;
}

HRESULT DllUnregisterServer()
{
    try {
        RegDeleteKeyW(HKEY_CLASSES_ROOT, CategoryKey(CATID_SafeForScripting).c_str());
        RegDeleteKeyW(HKEY_CLASSES_ROOT, CategoryKey(CATID_SafeForInitializing).c_str());
        RegDeleteKeyW(HKEY_CLASSES_ROOT, kImplementedCategories.c_str());
        return UpdateClassRegistration(false);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(rclsid, CLSID_BrowseFile))
        return CLASS_E_CLASSNOTAVAILABLE;
    return zrl::CreateClassFactory(&zrl::CreateComInstance<zrl::pippet::BrowseFile>, riid, ppv);
}

HRESULT DllCanUnloadNow()
{
    return zrl::GetModule().GetLockCount() == 0 ? S_OK : S_FALSE;
}
