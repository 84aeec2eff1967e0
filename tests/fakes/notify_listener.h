// The service manager's end of NOTIFY_SOCKET, for tests of a service's readiness
// reports.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

// An AF_UNIX datagram socket bound to a path or an abstract name, as systemd's
// notify socket. Name() is what NOTIFY_SOCKET must hold to reach it.
class NotifyListener {
 public:
  static constexpr int kWaitMs = 10000;  // a report that must come; reaching it is a failure

  // path: a file-system path, or a name starting with '@' for the abstract namespace.
  explicit NotifyListener(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    name.copy(addr.sun_path, sizeof addr.sun_path - 1);
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    if (name[0] == '@') {
      addr.sun_path[0] = '\0';
      len -= 1;
    }
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~NotifyListener() {
    if (fd_ >= 0) ::close(fd_);
    if (name_[0] != '@') ::unlink(name_.c_str());
  }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  bool Bound() const { return bound_; }
  const std::string& Name() const { return name_; }

  // The next datagram, waiting up to timeoutMs; empty optional when none came.
  std::optional<std::string> Receive(int timeoutMs = kWaitMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
  }
  // Datagrams until one contains `needle`; false when none did within waitMs.
  bool ReceiveContaining(const std::string& needle, std::string* seen = nullptr, int waitMs = kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      std::optional<std::string> d = Receive(static_cast<int>(left.count()));
      if (!d) return false;
      if (seen != nullptr) *seen += *d + "|";
      if (d->find(needle) != std::string::npos) return true;
    }
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};
