// FakeCalls: what a fake remembers about the calls it received, and what it answers.
// One instance per fake, indexed by the fake's operation enumeration (which ends in
// kCount). Every call counts itself and takes its scripted result; tests wait for a
// number of calls instead of sleeping. The fake's own recorded arguments are
// guarded by the same lock (Enter's update, Locked).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "platform/hresult.h"
#include "platform/win_types.h"

// A wait that must succeed in a passing test; reaching it is the failure.
constexpr DWORD kFakeWaitMs = 10000;

template <class Op>
class FakeCalls {
  static constexpr std::size_t kOps = static_cast<std::size_t>(Op::kCount);

 public:
  // The result of every later call of op (S_OK until set).
  void SetResult(Op op, HRESULT hr) {
    std::lock_guard<std::mutex> lock(mu_);
    results_[Index(op)] = hr;
  }
  // The result of one coming call of op; queued results go first, in order.
  void QueueResult(Op op, HRESULT hr) {
    std::lock_guard<std::mutex> lock(mu_);
    queued_[Index(op)].push_back(hr);
  }
  int Count(Op op) const {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_[Index(op)];
  }
  // True once op has been called at least n times; false after timeoutMs.
  bool WaitFor(Op op, int n, DWORD timeoutMs = kFakeWaitMs) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return counts_[Index(op)] >= n; });
  }

  // --- Fake side --------------------------------------------------------------------
  // Counts one call of op and returns its scripted result. `update` (recording the
  // arguments) runs under the lock, before waiters wake.
  template <class F>
  HRESULT Enter(Op op, F&& update) {
    std::lock_guard<std::mutex> lock(mu_);
    update();
    ++counts_[Index(op)];
    cv_.notify_all();
    auto& queue = queued_[Index(op)];
    if (queue.empty()) return results_[Index(op)];
    const HRESULT hr = queue.front();
    queue.pop_front();
    return hr;
  }
  HRESULT Enter(Op op) {
    return Enter(op, [] {});
  }
  // Runs f under the lock and returns what it returns.
  template <class F>
  auto Locked(F&& f) const {
    std::lock_guard<std::mutex> lock(mu_);
    return f();
  }

 private:
  static std::size_t Index(Op op) { return static_cast<std::size_t>(op); }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::array<int, kOps> counts_{};
  std::array<HRESULT, kOps> results_{};
  std::array<std::deque<HRESULT>, kOps> queued_{};
};
