// The basic types live in the header-only base that the registry shares.
#pragma once

#include "platform/base/types.h"
