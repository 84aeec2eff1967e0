/*
 * Serializes server starts with an exclusive flock on a file beside the socket. Take opens it
 * without blocking and polls every kRetry until the deadline, and the destructor's close lets the
 * lock go.
 */
#include "rpc/start_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "rpc/activation.h"

namespace rpc {

namespace {

// How often a held lock is tried again.
constexpr auto kRetry = std::chrono::milliseconds(10);

}  // namespace

StartLock::~StartLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

HRESULT StartLock::Take(const std::string& socketPath, std::chrono::steady_clock::time_point deadline,
                        std::string* error) {
  const std::string path = socketPath + ".lock";
  // With O_NOFOLLOW a symbolic link as the last component fails with ELOOP, which is reported
  // instead of being taken as no lock.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd_ < 0 && errno == ELOOP) {
    *error = "the starters' lock " + path + " is a symbolic link; it is not followed";
    return kServerExecFailure;
  }
  if (fd_ < 0) return S_FALSE;
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means another holder and EINTR an interruption, so both retry; any other error
    // means no lock.
    if (errno != EWOULDBLOCK && errno != EINTR) return S_FALSE;
    if (std::chrono::steady_clock::now() >= deadline) {
      *error = "another process held the starters' lock " + path + " for the whole start wait";
      return kServerExecFailure;
    }
    std::this_thread::sleep_for(kRetry);
  }
  return S_OK;
}

}  // namespace rpc
