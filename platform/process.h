// Process identity and liveness.
#pragma once

#include "platform/win_types.h"

DWORD GetCurrentProcessId();
// True unless the process is known to be gone (kill(pid, 0) fails with ESRCH);
// a process we may not signal (EPERM) and an exited child not yet reaped both
// count as alive. Id 0 and ids beyond pid_t's range are never alive.
bool IsProcessAlive(DWORD pid);
