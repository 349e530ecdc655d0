// VARTYPE checks and names.
#pragma once

#include "platform/com/types.h"

#include <string>

// Whether items accept `vt` as a requested data type: the base type (VT_ARRAY and VT_BYREF are not
// looked at) is one a VARIANT holds (zrl::IsValidVariantType) other than VT_I8 and VT_UI8, or
// VT_VARIANT or VT_RECORD; never with VT_VECTOR. Whether a value can be delivered in it is asked
// separately.
BOOL IsValidVarType(VARTYPE vt) noexcept;
BOOL IsNumericVarType(VARTYPE vt) noexcept;
std::u16string VarTypeToText(VARTYPE vt);
BOOL VariantBoolToBool(VARIANT_BOOL value) noexcept;
