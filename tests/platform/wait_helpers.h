// Helpers for tests that watch other threads: they wait for a condition, never sleep
// in the hope that something has happened.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "platform/kernel_object.h"
#include "platform/win_types.h"

namespace testwait {

constexpr DWORD kLongWaitMs = 10000;  // a wait that must succeed; reaching it is a failure

// Counts things that happen on other threads; tests wait for a count.
class Tally {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kLongWaitMs), [&] { return n_ >= n; });
  }
  int Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A thread frees its own object after its handle is signalled, so there is nothing to
// wait on for that last step: look until it has happened, with a generous limit.
inline bool LiveObjectsReturnTo(std::size_t target) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (LiveKernelObjectsForTesting() > target) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return LiveKernelObjectsForTesting() == target;
}

// Fixture: every test must give back every kernel object it made, threads included.
class NoLeakedObjects : public ::testing::Test {
 protected:
  void SetUp() override { baseline_ = LiveKernelObjectsForTesting(); }
  void TearDown() override { EXPECT_TRUE(LiveObjectsReturnTo(baseline_)) << "kernel objects leaked"; }
  std::size_t baseline_ = 0;
};

}  // namespace testwait
