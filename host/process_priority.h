// The process priority class on Linux: each class is a nice value, given to every
// thread of the process (on Linux the nice value belongs to a thread; threads
// started later inherit their creator's).
//
//   class                          nice
//   IDLE_PRIORITY_CLASS            19
//   BELOW_NORMAL_PRIORITY_CLASS    10
//   NORMAL_PRIORITY_CLASS           0
//   ABOVE_NORMAL_PRIORITY_CLASS    -5
//   HIGH_PRIORITY_CLASS           -10
//   REALTIME_PRIORITY_CLASS       -20   (the strongest nice value, not a real-time
//                                         scheduling policy: a busy server must not
//                                         be able to starve the machine)
//
// A negative value needs CAP_SYS_NICE or a matching RLIMIT_NICE; without either the
// system refuses it.
#pragma once

#include <optional>

#include "platform/win_types.h"

// The nice value of a priority class; empty for a value that is no priority class.
std::optional<int> NiceValueOf(DWORD priorityClass);

// Sets the process's priority class. 0 on success, otherwise the system error code
// (errno) of the first thread that refused it, or EINVAL for an unknown class.
LONG SetProcessPriorityClass(DWORD priorityClass);
