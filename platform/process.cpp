#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

bool IsProcessAlive(DWORD pid) {
  // As GetProcessVersion's 0, id 0 is the calling process (kill() would take it for
  // the caller's process group).
  if (pid == 0) return true;
  // kill() gives negative ids the meaning "a process group" or "every process"; they
  // name no one process, so such an id is never alive.
  if (pid > static_cast<DWORD>(std::numeric_limits<pid_t>::max())) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // EPERM: it exists but belongs to someone else. Only ESRCH says it is gone.
  return errno != ESRCH;
}
