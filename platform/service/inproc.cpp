/*
 * Lets an in-process library register itself and answer name lookups. Registration finds the
 * embedded script, works out the library's path from a symbol inside it, and gives both to the
 * registrar. The name lookup stands apart and works only on its arguments.
 */
#include "platform/service/inproc.h"

#include "platform/com/guid.h"
#include "platform/com/registrar.h"
#include "platform/registry/text.h"
#include "platform/service/process.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace zrl {

bool ModulePathOf(const void* symbol, std::u16string& path)
{
    Dl_info info{};
    if (::dladdr(symbol, &info) == 0 || info.dli_fname == nullptr)
        return false;
    // dladdr may report a relative path or a symbolic link; canonical resolves both, and with an
    // error code a failure becomes false instead of an exception.
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::canonical(info.dli_fname, ec);
    return !ec && registry::Utf8ToUtf16(full.string(), path);
}

HRESULT UpdateModuleRegistration(const void* symbol, UINT scriptId, bool registering)
{
    const auto script = FindResourceData(kRegistryResource, scriptId);
    if (!script)
        return HRESULT_FROM_WIN32(1814); // ERROR_RESOURCE_NAME_NOT_FOUND
    std::u16string module;
    if (!ModulePathOf(symbol, module))
        return E_FAIL;
    CRegistrar registrar;
    // The replacement must be in place before the script is applied, because the script refers to
    // it.
    HRESULT hr = registrar.AddReplacement(u"MODULE", module.c_str());
    if (SUCCEEDED(hr))
        hr = registrar.ResourceRegisterSz(*script, registering);
    return hr;
}

HRESULT GetIDsOfOneMethod(REFIID riid, LPOLESTR* names, UINT count, DISPID* ids, std::u16string_view method,
                          DISPID methodId, std::span<const std::u16string_view> parameters) noexcept
{
    if (!IsEqualGUID(riid, GUID_NULL))
        return DISP_E_UNKNOWNINTERFACE;
    if (count == 0)
        return S_OK;
    if (names == nullptr || ids == nullptr)
        return E_POINTER;
    HRESULT hr = S_OK;
    try {
        // For a method "Run" with parameters "a" and "b", the names "run" and "b" give methodId
        // and 1. An unknown name gets DISPID_UNKNOWN and the loop goes on, so the caller can see
        // which names failed.
        for (UINT i = 0; i < count; ++i) {
            ids[i] = DISPID_UNKNOWN;
            const std::u16string_view name = names[i] != nullptr ? std::u16string_view(names[i]) : u"";
            if (i == 0 && registry::EqualFolded(name, method)) {
                ids[i] = methodId;
            } else if (i > 0 && ids[0] == methodId) {
                for (std::size_t p = 0; p < parameters.size(); ++p) {
                    if (registry::EqualFolded(name, parameters[p]))
                        ids[i] = static_cast<DISPID>(p);
                }
            }
            if (ids[i] == DISPID_UNKNOWN)
                hr = DISP_E_UNKNOWNNAME;
        }
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return hr;
}

} // namespace zrl
