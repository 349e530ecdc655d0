/*
 * Answers COM's activation and self-registration calls: registering and unregistering pass the
 * same registry script with opposite flags, and a request for the viewer class gets a factory that
 * makes TraceView objects.
 */
#include "logviewer/Lorimel.h"

#include "logviewer/TraceView.h"
#include "platform/com/activation.h"
#include "platform/com/guid.h"
#include "platform/com/module.h"
#include "platform/com/registrar.h"
#include "platform/registry/text.h"
#include "platform/service/inproc.h"
#include "platform/service/process.h"

#include <string>

HRESULT DllRegisterServer()
{
    try {
        return zrl::UpdateModuleRegistration(reinterpret_cast<const void*>(&DllRegisterServer), IDR_TRACEVIEW, true);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT DllUnregisterServer()
{
    try {
        return zrl::UpdateModuleRegistration(reinterpret_cast<const void*>(&DllRegisterServer), IDR_TRACEVIEW, false);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    // The output is already null here, so a refused class id leaves no stale pointer.
    if (!IsEqualCLSID(rclsid, CLSID_TraceView))
        return CLASS_E_CLASSNOTAVAILABLE;
    return zrl::CreateClassFactory(&zrl::CreateComInstance<zrl::lorimel::TraceView>, riid, ppv);
}

HRESULT DllCanUnloadNow()
{
    // S_FALSE, while the lock count is not zero, tells COM to keep the library loaded.
    return zrl::GetModule().GetLockCount() == 0 ? S_OK : S_FALSE;
}
