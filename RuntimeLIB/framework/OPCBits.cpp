#include "RuntimeLIB/framework/OPCBits.h"

WORD ReverseBits16(WORD value) noexcept
{
    WORD result = 0;
    for (int bit = 0; bit < 16; ++bit) {
        result = static_cast<WORD>((result << 1) | (value & 1u));
        value = static_cast<WORD>(value >> 1);
    }
    return result;
}

LONG LogicalNot(LONG value) noexcept
{
    return value == 0 ? 1 : 0;
}
