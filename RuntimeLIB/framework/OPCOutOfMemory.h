// The process-wide out-of-memory counter the diagnostics read.
#pragma once

#include "platform/com/types.h"

// Returns hr; an E_OUTOFMEMORY raises the process-wide counter first. Nothing lowers it.
HRESULT CountOutOfMemory(HRESULT hr) noexcept;
LONG GetOutOfMemoryCount() noexcept;
