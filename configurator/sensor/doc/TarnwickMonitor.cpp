/*
 * Tells the monitor which OPC server to use, by a fixed class ID and a name.
 */
#include "configurator/sensor/doc/TarnwickDoc.h"

namespace {

constexpr CLSID kServerDAClass{0xC628E37B, 0x5FF0, 0x4B45, {0x94, 0xB0, 0x61, 0x1D, 0x76, 0x01, 0x00, 0xAC}};

} // namespace

BOOL CTarnwickDoc::GetDAServerClass(CLSID& clsid, CString& name)
{
    clsid = kServerDAClass;
    name = "ZRL OPC Server";
    return TRUE;
}
