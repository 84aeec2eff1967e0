#include "rpc/io_loop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "common/trace.h"
#include "rpc/connection.h"

namespace rpc {

IoLoop& IoLoop::Instance() {
  static auto* loop = new IoLoop;
  return *loop;
}

IoLoop::IoLoop() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    TraceError("rpc: epoll_create1 failed errno=%d", errno);
    return;
  }
  thread_ = std::thread([this] { Run(); });
  thread_.detach();
}

bool IoLoop::Watch(const std::shared_ptr<Connection>& conn) {
  if (epoll_ < 0) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_[conn->Fd()] = conn;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = conn->Fd();
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, conn->Fd(), &ev) == 0) return true;
  Forget(conn->Fd());
  return false;
}

void IoLoop::WantWrite(Connection* conn, bool want) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | (want ? EPOLLOUT : 0u);
  ev.data.fd = conn->Fd();
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, conn->Fd(), &ev);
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
  dropped = std::move(it->second);
  connections_.erase(it);
}

void IoLoop::Run() {
  epoll_event events[64];
  while (true) {
    const int n = ::epoll_wait(epoll_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      TraceError("rpc: epoll_wait failed errno=%d", errno);
      return;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      std::shared_ptr<Connection> conn;
      void (*onAccept)(int) = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto it = connections_.find(fd); it != connections_.end()) conn = it->second;
        if (auto it = listeners_.find(fd); it != listeners_.end()) onAccept = it->second;
      }
      if (onAccept != nullptr) {
        onAccept(fd);
        continue;
      }
      if (!conn) continue;
      if (events[i].events & EPOLLOUT) conn->OnWritable();
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) conn->OnReadable();
      if (conn->Closed()) Forget(fd);
    }
  }
}

}  // namespace rpc
