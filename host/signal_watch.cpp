/*
 * Runs a thread that waits on a signalfd for SIGTERM and SIGINT, and on an eventfd that Stop
 * writes to. Start blocks the signals, makes both descriptors and starts the thread. Watch calls
 * the handler with each signal it reads. Stop wakes the thread, joins it and closes both
 * descriptors.
 */
#include "host/signal_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "host/system_error.h"

namespace {

sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace

HRESULT CSignalWatch::Start(Handler handler) {
  if (Running()) return E_UNEXPECTED;
  const sigset_t set = WatchedSignals();
  sigset_t previous;
  // Blocked before the descriptors exist, so no signal falls between the two.
  ::pthread_sigmask(SIG_BLOCK, &set, &previous);
  signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  // errno is saved here because eventfd may overwrite it; when signalfd failed, its error is the
  // one returned.
  const int signalError = errno;
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  const int error = signalFd_ < 0 ? signalError : errno;
  // On failure both descriptors are closed and the previous mask is restored, so the signals keep
  // their default action.
  if (signalFd_ < 0 || stopFd_ < 0) {
    CloseFd(&signalFd_);
    CloseFd(&stopFd_);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return HResultFromWin32(error);
  }
  handler_ = handler;
  try {
    thread_ = std::thread([this] { Watch(); });
  } catch (const std::system_error& e) {
    CloseFd(&signalFd_);
    CloseFd(&stopFd_);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return HResultFromWin32(e.code().value());
  }
  return S_OK;
}

void CSignalWatch::Stop() {
  if (!Running()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stopFd_, &one, sizeof one);
  thread_.join();
  CloseFd(&signalFd_);
  CloseFd(&stopFd_);
}

void CSignalWatch::Watch() {
  pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A Stop request ends the loop before any signal that became readable in the same wake-up is
    // handled.
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    if (fds[0].revents != 0 && ::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      handler_(static_cast<int>(info.ssi_signo));
    }
  }
}
