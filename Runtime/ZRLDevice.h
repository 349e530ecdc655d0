// The device record's interface, IZRLDevice, as the device side uses it; it is declared with
// the records.
#pragma once

#include "Runtime/ZRLRecords.h"
