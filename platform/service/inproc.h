// What every in-process class library of ours shares: registration of its classes from an
// embedded registry script with the library's own path, and the name lookup of a dispatch
// interface that offers one method.
#pragma once

#include "platform/com/interfaces.h"
#include "platform/com/types.h"

#include <span>
#include <string>
#include <string_view>

namespace zrl {

// The canonical path of the shared library that holds `symbol`, whatever program loaded it.
bool ModulePathOf(const void* symbol, std::u16string& path);

// Applies (or, with registering false, removes) the REGISTRY resource `scriptId` with %MODULE%
// standing for the library that holds `symbol`.
HRESULT UpdateModuleRegistration(const void* symbol, UINT scriptId, bool registering);

// IDispatch::GetIDsOfNames for an object with one method: the first name is the method (any
// case), the names after it its parameters, whose ids are their positions.
HRESULT GetIDsOfOneMethod(REFIID riid, LPOLESTR* names, UINT count, DISPID* ids, std::u16string_view method,
                          DISPID methodId, std::span<const std::u16string_view> parameters) noexcept;

} // namespace zrl
