/*
 * Runs one detached thread that waits on an epoll set holding an eventfd, the listening sockets
 * and the connection sockets, each event keyed by its descriptor in data.fd. A listener's
 * readiness runs its accept callback; a connection's runs OnWritable, then OnReadable. Other
 * threads queue connections in resumes_ and bump the eventfd, and the loop runs their OnResume.
 * After each batch of events the passed frame deadlines run, and the next wait times out at the
 * earliest deadline left. Whenever a connection reports Closed after one of these callbacks, it is
 * taken off epoll and out of the table.
 */
#include "rpc/io_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/trace.h"
#include "rpc/connection.h"

namespace rpc {

IoLoop& IoLoop::Instance() {
  // Allocated and never deleted, so the `this` the detached thread captured stays valid for the
  // life of the process.
  static auto* loop = new IoLoop;
  return *loop;
}

IoLoop::IoLoop() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    TraceError("rpc: epoll_create1 failed errno=%d", errno);
    // With epoll_ left at -1 no thread starts, and Watch and WatchListener answer false.
    return;
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_;
  // wake_ is checked first so epoll_ctl is never handed a failed descriptor; either failure leaves
  // the loop unusable, as above.
  if (wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
    TraceError("rpc: the I/O loop's wake-up failed errno=%d", errno);
    ::close(epoll_);
    epoll_ = -1;
    return;
  }
  thread_ = std::thread([this] { Run(); });
  thread_.detach();
}

bool IoLoop::Watch(const std::shared_ptr<Connection>& conn) {
  if (epoll_ < 0) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The table entry goes in before the epoll registration so an event arriving at once finds its
    // connection; when registration fails, Forget takes the entry out again.
    connections_[conn->Fd()] = conn;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = conn->Fd();
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, conn->Fd(), &ev) == 0) return true;
  Forget(conn->Fd());
  return false;
}

// A socket not read is still watched for the peer's hang-up.
void IoLoop::SetInterest(Connection* conn, bool read, bool write) {
  epoll_event ev{};
  ev.events = EPOLLRDHUP | (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u);
  ev.data.fd = conn->Fd();
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, conn->Fd(), &ev);
}

void IoLoop::Resume(std::shared_ptr<Connection> conn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    resumes_.push_back(std::move(conn));
  }
  const std::uint64_t one = 1;
  // EAGAIN means the eventfd counter is full, so a wake-up is already pending and the queued
  // connection is still seen.
  if (::write(wake_, &one, sizeof one) < 0 && errno != EAGAIN) TraceError("rpc: waking the I/O loop failed errno=%d", errno);
}

void IoLoop::SetFrameDeadline(int fd, Clock::time_point at) { deadlines_[fd] = at; }

void IoLoop::ClearFrameDeadline(int fd) { deadlines_.erase(fd); }

int IoLoop::NextTimeoutMs() const {
  if (deadlines_.empty()) return -1;
  Clock::time_point first = Clock::time_point::max();
  for (const auto& [fd, at] : deadlines_) first = std::min(first, at);
  // Rounded up so the loop does not wake just short of the deadline and spin: 0.3 ms left waits 1
  // ms. A deadline already passed gives a negative count, clamped to 0 so epoll_wait returns at
  // once; the wait is capped at 60000 ms.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60000));
}

// A connection gone meanwhile has its deadline dropped; one whose socket number was
// taken again by a newer connection checks the deadline against its own frame.
void IoLoop::PassDeadlines() {
  const Clock::time_point now = Clock::now();
  std::vector<int> passed;
  for (const auto& [fd, at] : deadlines_) {
    // Collected first because the pass below erases entries and OnFrameDeadline may set or clear
    // deadlines, which would break iteration over the map.
    if (at <= now) passed.push_back(fd);
  }
  for (int fd : passed) {
    deadlines_.erase(fd);
    if (std::shared_ptr<Connection> conn = Find(fd)) {
      conn->OnFrameDeadline(now);
      if (conn->Closed()) Forget(fd);
    }
    PassDeadlines();
  }
}

void IoLoop::RunResumes() {
  std::uint64_t count;
  // A non-blocking eventfd read returns the counter and resets it; reading until it fails empties
  // it, however many Resume calls bumped it.
  while (::read(wake_, &count, sizeof count) > 0) {
  }
  std::vector<std::shared_ptr<Connection>> resumes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapped out under the lock so OnResume runs without holding mutex_; a connection queued
    // twice has OnResume run twice.
    resumes.swap(resumes_);
  }
  for (const std::shared_ptr<Connection>& conn : resumes) {
    conn->OnResume();
    if (conn->Closed()) Forget(conn->Fd());
  }
}

std::shared_ptr<Connection> IoLoop::Find(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = connections_.find(fd);
  return it == connections_.end() ? nullptr : it->second;
}

bool IoLoop::WatchListener(int fd, void (*onAccept)(int fd)) {
  if (epoll_ < 0) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_[fd] = onAccept;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
  ForgetListener(fd);
  return false;
}

void IoLoop::ForgetListener(int fd) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.erase(fd);
}

void IoLoop::Forget(int fd) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  std::shared_ptr<Connection> dropped;  // the last reference may go here, outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  // Moving the reference into dropped, which is declared before the lock, keeps a possible
  // destruction of the connection until after the lock guard has released mutex_.
  dropped = std::move(it->second);
  connections_.erase(it);
}

void IoLoop::Run() {
  epoll_event events[64];
  while (true) {
    const int n = ::epoll_wait(epoll_, events, 64, NextTimeoutMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      TraceError("rpc: epoll_wait failed errno=%d", errno);
      return;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_) {
        RunResumes();
        continue;
      }
      std::shared_ptr<Connection> conn;
      void (*onAccept)(int) = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto it = connections_.find(fd); it != connections_.end()) conn = it->second;
        // A descriptor found among the listeners is served only as a listener.
        if (auto it = listeners_.find(fd); it != listeners_.end()) onAccept = it->second;
      }
      if (onAccept != nullptr) {
        onAccept(fd);
        continue;
      }
      if (!conn) continue;
      // Room to write is handled before input in the same event.
      if (events[i].events & EPOLLOUT) conn->OnWritable();
      // Hang-up and error conditions are passed to OnReadable too, so the Closed check that
      // follows drops a connection that ended.
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) conn->OnReadable();
      if (conn->Closed()) Forget(fd);
    }
    // Also runs when epoll_wait timed out with no events, which is how a deadline wakes the loop.
    PassDeadlines();
  }
}

}  // namespace rpc
