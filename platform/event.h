// Events. CreateEvent(manualReset=false) is the auto-reset event the design uses:
// SetEvent releases exactly one waiter (or, with none waiting, the next wait), then
// the event is reset; sets do not add up. A manual-reset event releases every waiter
// and stays signalled until ResetEvent.
//
// Waiter and signaller may each hold their own handle (DuplicateHandle) and close it
// whenever they are done; the event lives until the last handle is closed.
#pragma once

#include "platform/handle.h"

// Null only when memory runs out.
HANDLE CreateEvent(bool manualReset, bool initialState);
// FALSE for a null handle or one that is not an event.
BOOL SetEvent(HANDLE h);
BOOL ResetEvent(HANDLE h);
