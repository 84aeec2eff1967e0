// LockServer of the server's class objects. A lock belongs to the client that took it
// (its connection; every caller in this process is one owner) and holds the module
// until the same client unlocks, or until its connection closes. An unlock without a
// lock of the caller's own changes nothing and answers ROB_E_NOT_HELD, so no client
// can end a server started on demand under the others, and the module's count never
// goes below what its holders took.
//
// Threads: any. One leaf mutex guards the table; it is let go before the module is
// unlocked (the last unlock may end the process's run).
#pragma once

#include "platform/call_context.h"
#include "platform/hresult.h"
#include "platform/win_types.h"

// LockServer(lock) for the caller of the call this thread serves.
HRESULT LockServerForCaller(BOOL lock);
// owner has gone: the locks it still held are released.
void ReleaseServerLocksOf(OwnerId owner);
// How many locks owner holds.
LONG ServerLocksOf(OwnerId owner);
