// The classes that the test peer serves.
#pragma once

#include "platform/com/types.h"

namespace zrl::test {

inline constexpr CLSID kTestClsid{0x6D1C35A0, 0x3E52, 0x4F7B, {0x9A, 0x61, 0x0B, 0x2E, 0x4C, 0x77, 0x15, 0xD3}};
// Echo objects of every marshalled interface (rpc_test_peer echo): the interface asked for decides.
inline constexpr CLSID kEchoClsid{0x6D1C35A1, 0x3E52, 0x4F7B, {0x9A, 0x61, 0x0B, 0x2E, 0x4C, 0x77, 0x15, 0xD3}};

} // namespace zrl::test
