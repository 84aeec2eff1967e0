// The client side of the benchmarks: the completion callback and the event sinks a
// client hands to the server, kept as lean as a client's can be so that what is
// measured is the server. Both are reference counted: the server and the link may
// let go of them after the benchmark has seen its last completion.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <string>

#include "idl/rob_client_callbacks.h"
#include "idl/rob_types.h"
#include "platform/unknown.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// How long any benchmark step may take before the benchmark counts as failed.
constexpr std::chrono::seconds kStepLimit{120};

// The CPU clock of the calling thread, to be read from any thread while it lives.
clockid_t ThisThreadCpuClock();
// Seconds of CPU time on `clock`.
double CpuSeconds(clockid_t clock);

// Waits until `done` holds; false when it did not within kStepLimit. Whoever changes
// what `done` reads calls Notify.
class Gate {
 public:
  template <class Pred>
  bool Wait(Pred done, std::chrono::milliseconds limit = kStepLimit) {
    std::unique_lock<std::mutex> hold(mu_);
    return cv_.wait_for(hold, limit, done);
  }
  void Notify() {
    std::lock_guard<std::mutex> hold(mu_);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// _IRobCallback that counts completions and failures. With a window, Acquire blocks
// while `window` requests are under way and each completion frees one place, so a
// caller never queues more than the server's command queue takes.
class CountingCallback final : public _IRobCallback {
 public:
  static ComPtr<CountingCallback> Create(std::ptrdiff_t window = 1 << 20);

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override;
  HRESULT Complete(RobCompleteData* data) override;
  HRESULT Progress(LONG*, ULONG, ULONG) override { return S_OK; }

  void Acquire() { places_.acquire(); }
  // Waits until `count` completions have come in.
  bool WaitCompleted(long count);
  // The same, but gives up as soon as nobody but the caller (holding one reference)
  // holds the callback: then no completion can come any more. True when it came.
  bool WaitCompletedWhileHeld(long count);
  long Completed() const { return completed_.load(); }
  long Failed() const { return failed_.load(); }
  HRESULT LastFailure() const { return lastFailure_.load(); }
  // The CPU clock of the thread that made the first completion.
  clockid_t CompletingThreadClock() const { return completingClock_.load(); }

  RobInParams Params(ULONG userDef = 0);

 private:
  explicit CountingCallback(std::ptrdiff_t window) : places_(window) {}
  ~CountingCallback() = default;

  std::atomic<ULONG> refs_{1};
  std::counting_semaphore<1 << 20> places_;
  std::atomic<long> completed_{0};
  std::atomic<long> failed_{0};
  std::atomic<HRESULT> lastFailure_{S_OK};
  std::atomic<clockid_t> completingClock_{0};
  std::atomic<bool> waiting_{false};
  Gate gate_;
  GUID iid_ = IID__IRobCallback;
};

// _IRobObjectEvents that counts controller events (event id not 0) and remembers the
// last connection-state text (event id 0).
class CountingSink final : public _IRobObjectEvents {
 public:
  static ComPtr<CountingSink> Create();

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override;
  HRESULT OnChange(RobEventData* data) override;

  long Events() const { return events_.load(); }
  // Waits until at least `count` controller events have come in; false after `limit`.
  bool WaitEvents(long count, std::chrono::milliseconds limit = kStepLimit);
  // Waits until the connection state reads `state` ("CONNECTED", ...); the state
  // events seen so far count.
  bool WaitState(const std::u16string& state);
  // Waits until the connection state reads anything but `state`.
  bool WaitStateOtherThan(const std::u16string& state);
  // When the last connection-state event came in.
  Clock::time_point LastStateTime();
  // The CPU clock of the thread that delivered the first controller event.
  clockid_t DeliveringThreadClock() const { return deliveringClock_.load(); }

  RobEventParams Params(RobContainData shape, ULONG userDef = 0);

 private:
  CountingSink() = default;
  ~CountingSink() = default;

  std::atomic<ULONG> refs_{1};
  std::atomic<long> events_{0};
  std::atomic<long> waitingFor_{-1};
  std::atomic<clockid_t> deliveringClock_{0};
  std::mutex mu_;
  std::u16string state_;           // guarded by mu_
  Clock::time_point stateTime_{};  // guarded by mu_
  Gate gate_;
  GUID iid_ = IID__IRobObjectEvents;
};

}  // namespace bench
