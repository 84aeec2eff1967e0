/*
 * Implements the COM objects a benchmark client hands to the server: a completion callback and an
 * event sink. Each starts with one reference and deletes itself at zero, and both answer
 * QueryInterface through one helper for IUnknown and their own interface. They count what arrives
 * in atomics and wake waiters through a Gate whose predicates re-read those counters. Each also
 * records the CPU clock of the first thread that calls it, so a benchmark can later read that
 * server thread's CPU time with CpuSeconds.
 */
#include "bench/client_objects.h"

#include "platform/bstr.h"

namespace bench {

clockid_t ThisThreadCpuClock() {
  clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
  // If pthread_getcpuclockid fails, the clock stays CLOCK_THREAD_CPUTIME_ID, which measures
  // whichever thread reads it rather than this one.
  pthread_getcpuclockid(pthread_self(), &clock);
  return clock;
}

double CpuSeconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

namespace {

template <class Itf>
HRESULT AnswerQuery(Itf* self, REFIID riid, const IID& own, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid != IID_IUnknown && riid != own) {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  self->AddRef();
  *ppv = self;
  return S_OK;
}

}  // namespace

ComPtr<CountingCallback> CountingCallback::Create(std::ptrdiff_t window) {
  return ComPtr<CountingCallback>::Attach(new CountingCallback(window));
}

ULONG CountingCallback::Release() {
  const ULONG left = --refs_;
  if (left == 0) delete this;
  // With one reference left, the only holder may be a caller in WaitCompletedWhileHeld, and this
  // notify lets its predicate see refs_ == 1 and give up.
  if (left == 1 && waiting_.load()) gate_.Notify();
  return left;
}

HRESULT CountingCallback::QueryInterface(REFIID riid, void** ppv) {
  return AnswerQuery<_IRobCallback>(this, riid, IID__IRobCallback, ppv);
}

// The gate is only touched while somebody waits, so that a completion costs the
// completing thread no more than a counter and a semaphore release.
HRESULT CountingCallback::Complete(RobCompleteData* data) {
  if (completingClock_.load(std::memory_order_relaxed) == 0) completingClock_.store(ThisThreadCpuClock());
  if (data && FAILED(data->status)) {
    failed_.fetch_add(1);
    lastFailure_.store(data->status);
  }
  completed_.fetch_add(1);
  // Gives back the place Acquire took, so a windowed caller may send one more command.
  places_.release();
  if (waiting_.load()) gate_.Notify();
  return S_OK;
}

bool CountingCallback::WaitCompleted(long count) {
  waiting_.store(true);
  const bool done = gate_.Wait([&] { return completed_.load() >= count; });
  waiting_.store(false);
  return done;
}

bool CountingCallback::WaitCompletedWhileHeld(long count) {
  waiting_.store(true);
  gate_.Wait([&] { return completed_.load() >= count || refs_.load() == 1; });
  waiting_.store(false);
  return completed_.load() >= count;
}

RobInParams CountingCallback::Params(ULONG userDef) {
  return RobInParams{&iid_, this, RobCallType::Async, 0, userDef, 0, 0};
}

ComPtr<CountingSink> CountingSink::Create() { return ComPtr<CountingSink>::Attach(new CountingSink()); }

ULONG CountingSink::Release() {
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT CountingSink::QueryInterface(REFIID riid, void** ppv) {
  return AnswerQuery<_IRobObjectEvents>(this, riid, IID__IRobObjectEvents, ppv);
}

HRESULT CountingSink::OnChange(RobEventData* data) {
  if (!data) return E_POINTER;
  // Event id 0 carries the connection-state text, and trailing NULs are trimmed so WaitState
  // compares the bare text: u"CONNECTED\0" is stored as u"CONNECTED".
  if (data->eventId == 0) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      const BSTR text = data->data.vt == VT_BSTR ? data->data.bstrVal : nullptr;
      state_.assign(text ? text : u"", SysStringLen(text));
      while (!state_.empty() && state_.back() == u'\0') state_.pop_back();
      stateTime_ = Clock::now();
    }
    gate_.Notify();
    return S_OK;
  }
  if (deliveringClock_.load(std::memory_order_relaxed) == 0) deliveringClock_.store(ThisThreadCpuClock());
  const long seen = events_.fetch_add(1) + 1;
  // waitingFor_ is -1 while nobody waits, so a delivery skips the gate's mutex. During a wait for
  // 5, the fifth event and every later one notify.
  const long wanted = waitingFor_.load(std::memory_order_relaxed);
  if (wanted >= 0 && seen >= wanted) gate_.Notify();
  return S_OK;
}

bool CountingSink::WaitEvents(long count, std::chrono::milliseconds limit) {
  waitingFor_.store(count);
  const bool done = gate_.Wait([&] { return events_.load() >= count; }, limit);
  waitingFor_.store(-1);
  return done;
}

bool CountingSink::WaitState(const std::u16string& state) {
  return gate_.Wait([&] {
    std::lock_guard<std::mutex> hold(mu_);
    return state_ == state;
  });
}

bool CountingSink::WaitStateOtherThan(const std::u16string& state) {
  return gate_.Wait([&] {
    std::lock_guard<std::mutex> hold(mu_);
    return state_ != state;
  });
}

Clock::time_point CountingSink::LastStateTime() {
  std::lock_guard<std::mutex> hold(mu_);
  return stateTime_;
}

RobEventParams CountingSink::Params(RobContainData shape, ULONG userDef) {
  return RobEventParams{&iid_, this, 0, 0, userDef, shape};
}

}  // namespace bench
