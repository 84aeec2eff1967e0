// IoLoop: the one thread of this process that reads every transport connection and
// writes what a connection could not write at once. It never runs a call: complete
// frames are handed to the connection (Connection::OnReadable), which passes calls,
// one-way messages and releases to the call pool.
//
// A connection whose calls wait (rpc/call_admission.h) is not read until its calls
// make room, and a connection that started a frame must complete it by a deadline;
// the loop wakes for the first of those deadlines and for connections to resume.
//
// Ownership: one loop per process (Instance), started with the first connection and
// never destroyed. The loop holds a reference on every connection it watches and
// drops it when the connection is closed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace rpc {

class Connection;

class IoLoop {
 public:
  static IoLoop& Instance();

  // Starts watching conn's socket for input. False when the loop cannot run.
  bool Watch(const std::shared_ptr<Connection>& conn);
  // What to watch conn's socket for: input (unless its frames wait), room to write.
  void SetInterest(Connection* conn, bool read, bool write);
  // Any thread: conn's frames may go on; the loop thread runs conn->OnResume().
  void Resume(std::shared_ptr<Connection> conn);
  // Loop thread only: the connection on fd has its OnFrameDeadline() run once `at`
  // has passed, unless a later call moves or clears the deadline.
  using Clock = std::chrono::steady_clock;
  void SetFrameDeadline(int fd, Clock::time_point at);
  void ClearFrameDeadline(int fd);
  // A listening socket: onAccept runs on the loop thread whenever it is readable.
  bool WatchListener(int fd, void (*onAccept)(int fd));
  void ForgetListener(int fd);

 private:
  IoLoop();
  void Run();
  void Forget(int fd);
  std::shared_ptr<Connection> Find(int fd);
  // Loop thread: the wait until the first frame deadline (-1: none), and the
  // connections whose deadline passed.
  int NextTimeoutMs() const;
  void PassDeadlines();
  void RunResumes();

  int epoll_ = -1;
  int wake_ = -1;  // eventfd: connections to resume
  std::mutex mutex_;  // guards the tables and resumes_; leaf lock
  std::unordered_map<int, std::shared_ptr<Connection>> connections_;
  std::unordered_map<int, void (*)(int)> listeners_;
  std::vector<std::shared_ptr<Connection>> resumes_;
  std::unordered_map<int, Clock::time_point> deadlines_;  // loop thread only
  std::thread thread_;
};

}  // namespace rpc
