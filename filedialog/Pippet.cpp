/*
 * Registers the file dialog class for COM and creates its class factory on request. Registration
 * writes the class's own entries first and then adds two category keys below its CLSID key;
 * unregistration goes the other way round. Both build the key names from the same constant, so
 * they address the same keys. The module's lock count decides when the library may be unloaded.
 */
#include "filedialog/Pippet.h"

#include "filedialog/BrowseFile.h"
#include "platform/com/activation.h"
#include "platform/com/guid.h"
#include "platform/com/module.h"
#include "platform/com/registrar.h"
#include "platform/registry/registry.h"
#include "platform/registry/text.h"
#include "platform/service/inproc.h"
#include "platform/service/process.h"

#include <string>

namespace {

const std::u16string kImplementedCategories =
    u"CLSID\\" + zrl::GuidToWString(CLSID_BrowseFile) + u"\\Implemented Categories";

std::u16string CategoryKey(const CATID& catid)
{
    return kImplementedCategories + u"\\" + zrl::GuidToWString(catid);
}

} // namespace

HRESULT DllRegisterServer()
{
    // Returned as it stands if the class registration throws before it yields a result.
    HRESULT hr = E_OUTOFMEMORY;
    try {
        // There is no type library on this platform: the class registration is all.
        hr = zrl::UpdateModuleRegistration(reinterpret_cast<const void*>(&DllRegisterServer), IDR_BROWSEFILE, true);
        if (FAILED(hr))
            return hr;
        HKEY categories = nullptr;
        if (RegCreateKeyExW(HKEY_CLASSES_ROOT, kImplementedCategories.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_WRITE, nullptr, &categories, nullptr) != ERROR_SUCCESS)
            return hr;
        RegCloseKey(categories);
        // Each category is tried by itself, so a failure of the first does not keep the second
        // from being written.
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
        // RegDeleteKeyW does not delete a key that still has subkeys, so both categories go before
        // their parent. The results are ignored so that a key already missing does not stop the
        // rest.
        RegDeleteKeyW(HKEY_CLASSES_ROOT, CategoryKey(CATID_SafeForScripting).c_str());
        RegDeleteKeyW(HKEY_CLASSES_ROOT, CategoryKey(CATID_SafeForInitializing).c_str());
        RegDeleteKeyW(HKEY_CLASSES_ROOT, kImplementedCategories.c_str());
        return zrl::UpdateModuleRegistration(reinterpret_cast<const void*>(&DllRegisterServer), IDR_BROWSEFILE, false);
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
    // The caller's riid names an interface of the factory, not of the dialog object.
    return zrl::CreateClassFactory(&zrl::CreateComInstance<zrl::pippet::BrowseFile>, riid, ppv);
}

HRESULT DllCanUnloadNow()
{
    return zrl::GetModule().GetLockCount() == 0 ? S_OK : S_FALSE;
}
