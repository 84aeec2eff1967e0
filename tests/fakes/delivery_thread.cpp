#include "fakes/delivery_thread.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

struct DeliveryThread::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  bool running = false;  // a task is under way
  bool stop = false;
};

DeliveryThread::DeliveryThread() : state_(std::make_shared<State>()), thread_(Loop, state_) {}

DeliveryThread::~DeliveryThread() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
    // Released from one of our own tasks: the tasks behind it would reach a fake
    // that is gone, so they are dropped and the loop ends after the current one.
    if (std::this_thread::get_id() == thread_.get_id()) dropped.swap(state_->tasks);
  }
  state_->cv.notify_all();
  if (std::this_thread::get_id() == thread_.get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void DeliveryThread::Loop(std::shared_ptr<State> state) {
  std::unique_lock<std::mutex> lock(state->mu);
  for (;;) {
    state->cv.wait(lock, [&] { return state->stop || !state->tasks.empty(); });
    if (state->tasks.empty()) return;  // stopping, and everything has run
    auto task = std::move(state->tasks.front());
    state->tasks.pop_front();
    state->running = true;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A callee's exception stops here, as it would at a component's boundary.
    }
    task = nullptr;  // captured references go before the next task or the end
    lock.lock();
    state->running = false;
    state->cv.notify_all();
  }
}

void DeliveryThread::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->tasks.push_back(std::move(task));
  }
  state_->cv.notify_all();
}

HRESULT DeliveryThread::Call(std::function<HRESULT()> task) {
  auto guarded = [task = std::move(task)]() -> HRESULT {
    try {
      return task();
    } catch (...) {
      return E_UNEXPECTED;
    }
  };
  if (std::this_thread::get_id() == thread_.get_id()) return guarded();
  auto done = std::make_shared<std::promise<HRESULT>>();
  auto result = done->get_future();
  Post([done, guarded] { done->set_value(guarded()); });
  return result.get();
}

bool DeliveryThread::WaitIdle(DWORD timeoutMs) {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return state_->tasks.empty() && !state_->running; });
}
