// IoLoop: the one thread of this process that reads every transport connection and
// writes what a connection could not write at once. It never runs a call: complete
// frames are handed to the connection (Connection::OnReadable), which passes calls,
// one-way messages and releases to the call pool.
//
// Ownership: one loop per process (Instance), started with the first connection and
// never destroyed. The loop holds a reference on every connection it watches and
// drops it when the connection is closed.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace rpc {

class Connection;

class IoLoop {
 public:
  static IoLoop& Instance();

  // Starts watching conn's socket for input. False when the loop cannot run.
  bool Watch(const std::shared_ptr<Connection>& conn);
  // Also watch for room to write (when want), or stop doing so.
  void WantWrite(Connection* conn, bool want);
  // A listening socket: onAccept runs on the loop thread whenever it is readable.
  bool WatchListener(int fd, void (*onAccept)(int fd));
  void ForgetListener(int fd);

 private:
  IoLoop();
  void Run();
  void Forget(int fd);

  int epoll_ = -1;
  std::mutex mutex_;  // guards the tables; leaf lock
  std::unordered_map<int, std::shared_ptr<Connection>> connections_;
  std::unordered_map<int, void (*)(int)> listeners_;
  std::thread thread_;
};

}  // namespace rpc
