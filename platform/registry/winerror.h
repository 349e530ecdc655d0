// The Win32 error codes live in the header-only base.
#pragma once

#include "platform/base/winerror.h"
