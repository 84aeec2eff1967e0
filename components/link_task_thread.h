// LinkTaskThread: a thread of the controller link that runs posted tasks one after
// another, in the order they were posted. The link has two: its reporter, which makes
// every Status report and completes the requests a link loss cut off, and its
// delivery thread, which runs Complete and Event for what the I/O threads read.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class LinkTaskThread {
 public:
  // Null when the thread cannot be made.
  static std::shared_ptr<LinkTaskThread> Start();

  // Never runs the task on the caller's thread, so callers may post while holding locks.
  void Post(std::function<void()> task);

  // Runs what is queued, then ends the thread. Joins it, unless called on it: then
  // the thread finishes the queue on its own (it holds its own reference).
  void Stop();

 private:
  void Run();

  std::mutex mu_;  // leaf
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::thread thread_;
};
