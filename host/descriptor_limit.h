// The server's limit of open descriptors. Every client connection, every controller
// link and every file in transfer takes descriptors, and the soft limit a process
// inherits (often 1024) is far below what the system allows it: the server raises it
// to its hard limit at start, so that many clients do not run it out of descriptors.
#pragma once

#include <sys/resource.h>

// Raises the soft limit of RLIMIT_NOFILE to the hard limit; the limit in force after
// (the one it had when raising failed, which is traced).
rlim_t RaiseDescriptorLimit();
