// Process identity and liveness.
#pragma once

#include "platform/win_types.h"

DWORD GetCurrentProcessId();
// True unless the process is known to be gone (kill(pid, 0) fails with ESRCH);
// a process we may not signal (EPERM) and an exited child not yet reaped both
// count as alive. Id 0 is the calling process, as GetProcessVersion takes it: a
// client that gives 0 names no process whose end could be watched. Ids beyond
// pid_t's range are never alive.
bool IsProcessAlive(DWORD pid);
