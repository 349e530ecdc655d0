// Bit and flag helpers.
#pragma once

#include "platform/com/types.h"

#include <tuple>

WORD ReverseBits16(WORD value) noexcept;
// 1 for 0, else 0: turns a "just created" flag into S_OK (created) or S_FALSE (existed).
LONG LogicalNot(LONG value) noexcept;

// One-line accessor of an object's second field.
template <class T>
constexpr auto& SecondFieldGetter(T& object) noexcept
{
    return std::get<1>(object);
}
