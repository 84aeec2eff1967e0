// Millisecond tick count (monotonic, wraps at 2^32 like the design's) and Sleep.
#pragma once

#include "platform/win_types.h"

DWORD GetTickCount();
void Sleep(DWORD milliseconds);

// Test hook: shifts the tick count by an offset so that wrap-around can be
// exercised without waiting 49 days. 0 in production.
void SetTickCountOffsetForTesting(DWORD offset);
