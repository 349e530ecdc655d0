// The Win32 error codes and the last-error slot live in the header-only base.
#pragma once

#include "platform/base/lasterror.h"
#include "platform/base/winerror.h"
