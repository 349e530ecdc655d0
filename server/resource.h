// Resource ids of the server program: its registry scripts and its string table.
#pragma once

#include "platform/com/types.h"

inline constexpr UINT IDR_OPCSERVERDA = 100;       // scripts/OPCServerDA.rgs
inline constexpr UINT IDR_OPCSERVERAE = 101;       // scripts/OPCServerAE.rgs
inline constexpr UINT IDR_ZAVARALOCALSERVER = 103; // scripts/ZAVARALocalServer.rgs (the application id)
inline constexpr UINT IDS_SERVICENAME = 104;
