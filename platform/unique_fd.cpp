/*
 * Reset closes any held, non-negative descriptor, then adopts the new one.
 */
#include "platform/unique_fd.h"

#include <unistd.h>

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}
