// VARTYPE checks and names.
#pragma once

#include "platform/com/types.h"

#include <string>

// Declares the stateless VARTYPE checks, type naming and the VARIANT_BOOL conversion.
BOOL IsValidVarType(VARTYPE vt) noexcept;
BOOL IsNumericVarType(VARTYPE vt) noexcept;
std::u16string VarTypeToText(VARTYPE vt);
BOOL VariantBoolToBool(VARIANT_BOOL value) noexcept;
