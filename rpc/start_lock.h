// The lock that the clients starting a server share, so that two starting at once end
// up with one server: the file beside the socket (its path and ".lock"), made 0600 and
// never opened through a symbolic link, taken with a bounded wait. Without the right
// to make or open it there is no lock; starting still works, and a second server finds
// the first listening and ends.
#pragma once

#include <chrono>
#include <string>

#include "platform/hresult.h"

namespace rpc {

class StartLock {
 public:
  StartLock() = default;
  ~StartLock();  // lets go of the lock
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;

  // Takes the lock of the server at socketPath, waiting until deadline at most. S_OK
  // when it is held, S_FALSE when this user has no lock there; kServerExecFailure with
  // *error when the path is a symbolic link or another holds the lock past deadline.
  HRESULT Take(const std::string& socketPath, std::chrono::steady_clock::time_point deadline, std::string* error);

 private:
  int fd_ = -1;
};

}  // namespace rpc
