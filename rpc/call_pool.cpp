/*
 * Runs posted tasks on detached worker threads that share one mutex. Post queues a task in the
 * lane-fair queue and either wakes an idle worker or starts a new one. Each Worker takes tasks
 * until the queue is empty and then idles, and the last worker to go idle wakes WaitIdle.
 */
#include "rpc/call_pool.h"

#include <memory>
#include <thread>

#include "common/timing.h"
#include "common/trace.h"

namespace rpc {

namespace {
thread_local bool t_poolThread = false;
}  // namespace

CallPool& CallPool::Instance() {
  static auto* pool = new CallPool;
  return *pool;
}

void CallPool::Post(OwnerId lane, std::function<void()> task) {
  auto held = std::make_unique<std::function<void()>>(std::move(task));
  std::unique_lock<std::mutex> lock(mutex_);
  tasks_.Add(held.release(), {lane});
  // With idle_ 2 and two queued tasks the idle workers suffice and one is woken; with idle_ 1 a
  // thread is started instead, unless kMaxPoolThreads already run, and that thread takes the task
  // itself.
  if (idle_ >= tasks_.Size() || threads_ >= kMaxPoolThreads) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  ++threads_;
  lock.unlock();
  try {
    std::thread([this] { Worker(); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the task waits for one of the running ones.
    TraceError("rpc: could not start a call thread");
    std::lock_guard<std::mutex> undo(mutex_);
    --threads_;
  }
}

std::size_t CallPool::Threads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

bool CallPool::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return idleChanged_.wait_until(lock, deadline, [this] { return tasks_.Size() == 0 && idle_ == threads_; });
}

bool CallPool::OnPoolThread() { return t_poolThread; }

void CallPool::Worker() {
  t_poolThread = true;
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    if (tasks_.Size() == 0) {
      ++idle_;
      if (idle_ == threads_) idleChanged_.notify_all();
      const bool woken = wake_.wait_for(lock, std::chrono::milliseconds(Ms(timing::kPoolIdleExit)),
                                        [this] { return tasks_.Size() != 0; });
      --idle_;
      // Only a wait that timed out with nothing queued ends the thread, and only above
      // kPoolKeepThreads; a thread at that floor loops back to idle.
      if (!woken && threads_ > kPoolKeepThreads) {
        --threads_;
        return;
      }
      continue;
    }
    std::unique_ptr<std::function<void()>> task(tasks_.TakeNext());
    // The lock is released while the task runs, so a task may itself Post without blocking on
    // mutex_.
    lock.unlock();
    (*task)();
    task.reset();  // what the task captured goes before the lock is taken again
    lock.lock();
  }
}

}  // namespace rpc
