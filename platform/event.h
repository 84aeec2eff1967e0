// Events. CreateEvent(manualReset=false) is the auto-reset event the design uses:
// SetEvent releases exactly one waiter (or the next one to wait), then resets.
#pragma once

#include "platform/handle.h"

HANDLE CreateEvent(bool manualReset, bool initialState);
BOOL SetEvent(HANDLE h);
BOOL ResetEvent(HANDLE h);
