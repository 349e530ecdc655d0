// Component categories that OPC servers register under, with their registered descriptions,
// and the class of the OPC server browser that clients use to find them.
#pragma once

#include "platform/com/types.h"

inline constexpr CATID CATID_OPCDAServer10{
    0x63D5F430, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
inline constexpr CATID CATID_OPCDAServer20{
    0x63D5F432, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
inline constexpr CATID CATID_OPCDAServer30{
    0xCC603642, 0x66D7, 0x48F1, {0xB6, 0x9A, 0xB6, 0x25, 0xE7, 0x36, 0x52, 0xD7}};
inline constexpr CATID CATID_XMLDAServer10{
    0x3098EDA4, 0xA006, 0x48B2, {0xA2, 0x7F, 0x24, 0x74, 0x53, 0x95, 0x94, 0x08}};
inline constexpr CATID CATID_OPCAEServer10{
    0x58E13251, 0xAC87, 0x11D1, {0x84, 0xD5, 0x00, 0x60, 0x8C, 0xB8, 0xA7, 0xE9}};

inline constexpr LPCWSTR OPC_CATEGORY_DESCRIPTION_DA10 = u"OPC Data Access Servers Version 1.0";
inline constexpr LPCWSTR OPC_CATEGORY_DESCRIPTION_DA20 = u"OPC Data Access Servers Version 2.0";
inline constexpr LPCWSTR OPC_CATEGORY_DESCRIPTION_DA30 = u"OPC Data Access Servers Version 3.0";
inline constexpr LPCWSTR OPC_CATEGORY_DESCRIPTION_XMLDA10 = u"OPC XML Data Access Servers Version 1.0";
inline constexpr LPCWSTR OPC_CATEGORY_DESCRIPTION_AE10 = u"OPC Alarm & Event Server Version 1.0";

// The server browser ("OpcEnum"): implements IOPCServerList and IOPCServerList2.
inline constexpr CLSID CLSID_OpcServerList{
    0x13486D51, 0x4821, 0x11D2, {0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1, 0x00, 0x00}};
