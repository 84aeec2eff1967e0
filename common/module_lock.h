// The module's lock count: one lock for every live server object and every
// LockServer(TRUE) still outstanding. The host installs the handler that ends a
// process started on demand when the count falls to 0 (it posts the quit message to
// the main thread); the handler runs on whichever thread made the last unlock.
#pragma once

#include "platform/win_types.h"

void LockModule();
void UnlockModule();
LONG ModuleLockCount();
// Null removes the handler. Set it before the first object is made.
void SetModuleUnlockedHandler(void (*handler)());
