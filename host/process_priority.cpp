/*
 * Maps a priority class to a nice value and gives it to each thread listed under /proc/self/task,
 * since on Linux each thread carries its own nice value.
 */
#include "host/process_priority.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>

#include "host/configuration.h"

std::optional<int> NiceValueOf(DWORD priorityClass) {
  switch (priorityClass) {
    case IDLE_PRIORITY_CLASS: return 19;
    case BELOW_NORMAL_PRIORITY_CLASS: return 10;
    case NORMAL_PRIORITY_CLASS: return 0;
    case ABOVE_NORMAL_PRIORITY_CLASS: return -5;
    case HIGH_PRIORITY_CLASS: return -10;
    case REALTIME_PRIORITY_CLASS: return -20;
    default: return std::nullopt;
  }
}

LONG SetProcessPriorityClass(DWORD priorityClass) {
  const std::optional<int> nice = NiceValueOf(priorityClass);
  // An unknown class is refused before any thread is touched.
  if (!nice) return EINVAL;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return errno;
  LONG error = 0;
  while (const dirent* e = ::readdir(tasks)) {
    // Entry names are thread ids; any name that is not a number parses to 0 and is skipped.
    const id_t tid = static_cast<id_t>(std::strtoul(e->d_name, nullptr, 10));
    if (tid == 0) continue;  // "." and ".."
    // A thread that ended since the listing (ESRCH) needs no priority.
    if (::setpriority(PRIO_PROCESS, tid, *nice) != 0 && errno != ESRCH && error == 0) error = errno;
  }
  ::closedir(tasks);
  // Only the first refusal is kept, but every later thread is still tried after it.
  return error;
}
