// Process identity and liveness.
#pragma once

#include "platform/win_types.h"

DWORD GetCurrentProcessId();
// True unless the process is known to be gone (kill(pid, 0) fails with ESRCH).
bool IsProcessAlive(DWORD pid);
