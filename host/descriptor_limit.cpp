/*
 * Raises the soft RLIMIT_NOFILE to the hard limit once at start; when even the query fails the
 * result is 0, not a limit.
 */
#include "host/descriptor_limit.h"

#include <cerrno>
#include <cstring>

#include "common/trace.h"

rlim_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    TraceError("Couldn't raise the limit of open descriptors from %llu: %s", static_cast<unsigned long long>(before),
               std::strerror(errno));
    // On refusal the old soft limit stays in force, so that is what the caller gets.
    return before;
  }
  return limit.rlim_cur;
}
