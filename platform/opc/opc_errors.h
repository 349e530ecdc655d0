// Result codes of OPC Data Access 1.0-3.0 and OPC Alarms and Events 1.x, all in FACILITY_ITF.
// DA and AE share the value 0xC0040203 (unknown property id / unknown area name); a server
// tells them apart by which kind of connection asked.
#pragma once

#include "platform/com/types.h"

// ---- Data Access 1.0 / 2.0 -----------------------------------------------------------------
inline constexpr HRESULT OPC_E_INVALIDHANDLE = MakeHResult(0xC0040001u);
// Taken apart, 0xC0040004 has the top bit set, which makes the signed HRESULT negative and FAILED
// true; bits 16 to 26 hold 4, the facility; the low word 0x0004 is the code itself.
inline constexpr HRESULT OPC_E_BADTYPE = MakeHResult(0xC0040004u);
inline constexpr HRESULT OPC_E_PUBLIC = MakeHResult(0xC0040005u);
inline constexpr HRESULT OPC_E_BADRIGHTS = MakeHResult(0xC0040006u);
inline constexpr HRESULT OPC_E_UNKNOWNITEMID = MakeHResult(0xC0040007u);
inline constexpr HRESULT OPC_E_INVALIDITEMID = MakeHResult(0xC0040008u);
inline constexpr HRESULT OPC_E_INVALIDFILTER = MakeHResult(0xC0040009u);
inline constexpr HRESULT OPC_E_UNKNOWNPATH = MakeHResult(0xC004000Au);
inline constexpr HRESULT OPC_E_RANGE = MakeHResult(0xC004000Bu);
inline constexpr HRESULT OPC_E_DUPLICATENAME = MakeHResult(0xC004000Cu);
// The OPC_S_ codes leave the top bit clear, so SUCCEEDED holds for 0x0004000D. A test against S_OK
// would take it for a failure; a caller that cares about the difference compares with the exact
// code.
inline constexpr HRESULT OPC_S_UNSUPPORTEDRATE = MakeHResult(0x0004000Du);
inline constexpr HRESULT OPC_S_CLAMP = MakeHResult(0x0004000Eu);
inline constexpr HRESULT OPC_S_INUSE = MakeHResult(0x0004000Fu);
inline constexpr HRESULT OPC_E_INVALIDCONFIGFILE = MakeHResult(0xC0040010u);
inline constexpr HRESULT OPC_E_NOTFOUND = MakeHResult(0xC0040011u);
inline constexpr HRESULT OPC_E_INVALID_PID = MakeHResult(0xC0040203u);

// ---- Data Access 3.0 -----------------------------------------------------------------------
inline constexpr HRESULT OPC_E_DEADBANDNOTSET = MakeHResult(0xC0040400u);
inline constexpr HRESULT OPC_E_DEADBANDNOTSUPPORTED = MakeHResult(0xC0040401u);
inline constexpr HRESULT OPC_E_NOBUFFERING = MakeHResult(0xC0040402u);
inline constexpr HRESULT OPC_E_INVALIDCONTINUATIONPOINT = MakeHResult(0xC0040403u);
// A success code in a block of errors: a client still has results to take over and free.
inline constexpr HRESULT OPC_S_DATAQUEUEOVERFLOW = MakeHResult(0x00040404u);
inline constexpr HRESULT OPC_E_RATENOTSET = MakeHResult(0xC0040405u);
inline constexpr HRESULT OPC_E_NOTSUPPORTED = MakeHResult(0xC0040406u);

// ---- Alarms and Events ---------------------------------------------------------------------
inline constexpr HRESULT OPC_S_ALREADYACKED = MakeHResult(0x00040200u);
inline constexpr HRESULT OPC_S_INVALIDBUFFERTIME = MakeHResult(0x00040201u);
inline constexpr HRESULT OPC_S_INVALIDMAXSIZE = MakeHResult(0x00040202u);
// Has the low word 0x0203 in common with OPC_E_INVALID_PID and OPC_E_INVALIDBRANCHNAME. The upper
// bits alone tell them apart, so compare whole HRESULTs, not HRESULT_CODE.
inline constexpr HRESULT OPC_S_INVALIDKEEPALIVETIME = MakeHResult(0x00040203u);
// Because the value equals OPC_E_INVALID_PID, one switch cannot have both names as case labels.
inline constexpr HRESULT OPC_E_INVALIDBRANCHNAME = MakeHResult(0xC0040203u);
inline constexpr HRESULT OPC_E_INVALIDTIME = MakeHResult(0xC0040204u);
inline constexpr HRESULT OPC_E_BUSY = MakeHResult(0xC0040205u);
inline constexpr HRESULT OPC_E_NOINFO = MakeHResult(0xC0040206u);
