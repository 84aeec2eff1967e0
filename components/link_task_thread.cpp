/*
 * Runs posted tasks in order on one thread: Post queues under mu_ and wakes Run, which runs each
 * task with the lock released; Stop sets stopping_, and Run returns only once the queue is empty.
 */
#include "components/link_task_thread.h"

#include <exception>
#include <utility>

std::shared_ptr<LinkTaskThread> LinkTaskThread::Start() {
  try {
    auto runner = std::make_shared<LinkTaskThread>();
    // The lambda holds its own shared_ptr, so the object lives as long as the thread does.
    runner->thread_ = std::thread([runner] { runner->Run(); });
    return runner;
  } catch (const std::exception&) {
    return nullptr;
  }
}

void LinkTaskThread::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void LinkTaskThread::Stop() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

void LinkTaskThread::Run() {
  std::unique_lock<std::mutex> hold(mu_);
  for (;;) {
    wake_.wait(hold, [this] { return stopping_ || !tasks_.empty(); });
    // Reached empty only when stopping_ is set, so queued tasks always run first.
    if (tasks_.empty()) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    hold.unlock();
    task();
    task = nullptr;  // its references go before the lock is taken again
    hold.lock();
  }
}
