// CallPool: the threads that run incoming calls, one-way deliveries and releases of
// the transport, in this process. It starts with no thread, adds one whenever a task
// arrives and every thread is busy, up to kMaxPoolThreads; past that bound tasks wait
// for the next free thread, the connections they came from taking turns (one task of
// each, common/fair_order.h), so that a connection with many calls holds another's up
// by one of them, not by all. A thread that has been idle for kPoolIdleExit ends,
// down to kPoolKeepThreads.
//
// Ownership: one pool per process (Instance), never destroyed, since its threads may
// run while static destructors do. Post may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "common/fair_order.h"
#include "platform/call_context.h"

namespace rpc {

constexpr std::size_t kMaxPoolThreads = 64;
constexpr std::size_t kPoolKeepThreads = 2;

class CallPool {
 public:
  static CallPool& Instance();

  // A task of the connection `lane` (its connection id).
  void Post(OwnerId lane, std::function<void()> task);

  std::size_t Threads();

  // Waits until no task runs or waits, or the deadline passes; whether it came.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);
  // Whether the calling thread is one of the pool's (a task asking that).
  static bool OnPoolThread();

 private:
  void Worker();

  std::mutex mutex_;  // leaf lock: no task runs under it
  std::condition_variable wake_;
  std::condition_variable idleChanged_;
  FairOrder<std::function<void()>> tasks_;  // owns the tasks it holds
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace rpc
