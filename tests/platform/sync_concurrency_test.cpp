// Handles, events, threads and critical sections across threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/critical_section.h"
#include "platform/event.h"
#include "platform/handle.h"
#include "platform/kernel_object.h"
#include "platform/thread.h"
#include "wait_helpers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testwait::kLongWaitMs;
using testwait::LiveObjectsReturnTo;
using testwait::Tally;

// Used as a pause after a release point: a thread that should still be blocked would usually have
// run and shown in its Tally by then, so a failure is a real extra release, while a pass is only
// strong evidence.
constexpr auto kQuiet = 30ms;  // how long we watch for something that must not happen

// The fixture supplies baseline_, the live kernel-object count at the start of each test, which
// tests compare against LiveKernelObjectsForTesting().
class Sync : public testwait::NoLeakedObjects {};

// A zero timeout polls without blocking, but on a set auto-reset event the successful poll
// consumes the signal, so two calls in a row give true and then false.
bool IsSignalled(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

// ---- handles -------------------------------------------------------------------------

TEST_F(Sync, NullAndWrongKindHandlesFail) {
  // Covers the zero, short and INFINITE paths; a null handle must fail at once on each, or the
  // INFINITE case would hang the test.
  for (DWORD ms : {DWORD{0}, DWORD{5}, INFINITE}) {
    EXPECT_EQ(WaitForSingleObject(nullptr, ms), WAIT_FAILED) << ms;
  }
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_EQ(DuplicateHandle(nullptr), nullptr);
  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_FALSE(ResetEvent(nullptr));
  // Sentinel that every failing GetExitCodeThread call below must leave untouched.
  DWORD code = 12345;
  EXPECT_FALSE(GetExitCodeThread(nullptr, &code));
  EXPECT_EQ(code, 12345u);
  EXPECT_EQ(BeginThread(nullptr, nullptr, nullptr), nullptr);

  // An event is not a thread, and a thread's handle cannot be set from outside.
  HANDLE ev = CreateEvent(true, true);
  ASSERT_NE(ev, nullptr);
  EXPECT_FALSE(GetExitCodeThread(ev, &code));
  EXPECT_EQ(code, 12345u);
  // The manual-reset gate keeps the thread alive, so its handle can be probed while it is still
  // unsignalled.
  HANDLE gate = CreateEvent(true, false);
  HANDLE th = BeginThread(
      [](void* g) -> unsigned {
        WaitForSingleObject(static_cast<HANDLE>(g), INFINITE);
        return 0;
      },
      gate, nullptr);
  ASSERT_NE(th, nullptr);
  // A thread's handle refuses SetEvent and ResetEvent both while running and after exit; the
  // thread alone decides when it becomes signalled.
  EXPECT_FALSE(SetEvent(th));
  EXPECT_FALSE(IsSignalled(th));
  EXPECT_FALSE(ResetEvent(th));
  SetEvent(gate);
  EXPECT_EQ(WaitForSingleObject(th, kLongWaitMs), WAIT_OBJECT_0);
  // After exit the handle is signalled for good: ResetEvent still fails and the poll below still
  // succeeds.
  EXPECT_FALSE(ResetEvent(th));
  EXPECT_TRUE(IsSignalled(th));
  EXPECT_TRUE(CloseHandle(th));
  EXPECT_TRUE(CloseHandle(gate));
  EXPECT_TRUE(CloseHandle(ev));
}

TEST_F(Sync, DuplicateIsTheSameObjectUntilTheLastClose) {
  HANDLE h = CreateEvent(false, false);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(LiveKernelObjectsForTesting(), baseline_ + 1);
  // DuplicateHandle returns the same handle value and adds a reference instead of creating an
  // object, so the live count stays at baseline_ + 1 and the first close does not free it.
  HANDLE d = DuplicateHandle(h);
  EXPECT_EQ(d, h);
  EXPECT_EQ(LiveKernelObjectsForTesting(), baseline_ + 1);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(LiveKernelObjectsForTesting(), baseline_ + 1) << "freed while a duplicate is open";
  EXPECT_TRUE(SetEvent(d));
  EXPECT_TRUE(IsSignalled(d));
  EXPECT_TRUE(CloseHandle(d));
  EXPECT_EQ(LiveKernelObjectsForTesting(), baseline_);
}

// ---- events: state, one thread -------------------------------------------------------

enum class Op { Set, Reset, Signalled, NotSignalled };

// One scripted scenario: the event's creation flags and a list of steps, where Signalled and
// NotSignalled are zero-timeout waits and so consume an auto-reset signal.
struct EventCase {
  const char* name;
  bool manualReset;
  bool initialState;
  std::vector<Op> ops;
};

TEST_F(Sync, EventStateFollowsSetResetAndWaits) {
  const EventCase cases[] = {
      {"auto, initially clear", false, false, {Op::NotSignalled, Op::NotSignalled}},
      {"auto, initially set: one wait takes it", false, true, {Op::Signalled, Op::NotSignalled}},
      {"auto, set before wait is kept for the wait", false, false, {Op::Set, Op::Signalled, Op::NotSignalled}},
      {"auto, sets do not add up", false, false, {Op::Set, Op::Set, Op::Set, Op::Signalled, Op::NotSignalled}},
      {"auto, reset clears a pending set", false, false, {Op::Set, Op::Reset, Op::NotSignalled}},
      {"auto, set again after a wait took it", false, false,
       {Op::Set, Op::Signalled, Op::NotSignalled, Op::Set, Op::Signalled, Op::NotSignalled}},
      {"manual, stays set through waits", true, false, {Op::Set, Op::Signalled, Op::Signalled, Op::Signalled}},
      {"manual, initially set until reset", true, true, {Op::Signalled, Op::Reset, Op::NotSignalled, Op::NotSignalled}},
      {"manual, reset of a clear event", true, false, {Op::Reset, Op::NotSignalled, Op::Set, Op::Signalled}},
  };
  // Each case gets a fresh event. For example "sets do not add up" runs three sets and then one
  // wait succeeds and the next times out, because the signal is a flag, not a count.
  for (const EventCase& c : cases) {
    HANDLE h = CreateEvent(c.manualReset, c.initialState);
    ASSERT_NE(h, nullptr) << c.name;
    // The step index goes into every message so a failure names the exact step within its case.
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
      switch (c.ops[i]) {
        case Op::Set:
          EXPECT_TRUE(SetEvent(h)) << c.name << " step " << i;
          break;
        case Op::Reset:
          EXPECT_TRUE(ResetEvent(h)) << c.name << " step " << i;
          break;
        case Op::Signalled:
          EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0) << c.name << " step " << i;
          break;
        case Op::NotSignalled:
          EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT) << c.name << " step " << i;
          break;
      }
    }
    EXPECT_TRUE(CloseHandle(h));
  }
}

TEST_F(Sync, TimedWaitLastsAtLeastItsTimeOut) {
  HANDLE gate = CreateEvent(true, false);
  HANDLE running = BeginThread(
      [](void* g) -> unsigned {
        WaitForSingleObject(static_cast<HANDLE>(g), INFINITE);
        return 0;
      },
      gate, nullptr);
  ASSERT_NE(running, nullptr);
  HANDLE autoEv = CreateEvent(false, false);
  HANDLE manualEv = CreateEvent(true, false);
  const struct {
    const char* name;
    HANDLE h;
  } objects[] = {{"auto-reset event", autoEv}, {"manual-reset event", manualEv}, {"running thread", running}};
  for (const auto& o : objects) {
    // The lower bound shows a wait never returns early; the 5 s upper bound only catches a wait
    // that hangs far past its timeout.
    for (DWORD ms : {DWORD{1}, DWORD{20}, DWORD{60}}) {
      const auto start = Clock::now();
      EXPECT_EQ(WaitForSingleObject(o.h, ms), WAIT_TIMEOUT) << o.name << " " << ms;
      const auto elapsed = Clock::now() - start;
      EXPECT_GE(elapsed, std::chrono::milliseconds(ms)) << o.name << " " << ms;
      EXPECT_LT(elapsed, std::chrono::milliseconds(ms) + 5s) << o.name << " " << ms;
    }
  }
  // Opening the gate lets the thread finish so its handle can be waited on and closed.
  SetEvent(gate);
  EXPECT_EQ(WaitForSingleObject(running, kLongWaitMs), WAIT_OBJECT_0);
  for (HANDLE h : {running, autoEv, manualEv, gate}) EXPECT_TRUE(CloseHandle(h));
}

// ---- events across threads -----------------------------------------------------------

TEST_F(Sync, AutoResetReleasesExactlyOneWaiterPerSet) {
  // For n waiters, n sets are issued one at a time; after set k the test waits until k threads are
  // out, then pauses kQuiet to see whether a second one slipped through. With 3 waiters the count
  // must read 1, 2, 3.
  for (int waiters : {2, 3, 5}) {
    HANDLE ev = CreateEvent(false, false);
    Tally released;
    std::atomic<int> badResults{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i) {
      threads.emplace_back([&] {
        // A failed wait is counted instead of asserted, and Add still runs, so the main loop's
        // WaitFor is not left waiting on that thread.
        if (WaitForSingleObject(ev, kLongWaitMs) != WAIT_OBJECT_0) ++badResults;
        released.Add();
      });
    }
    for (int k = 1; k <= waiters; ++k) {
      ASSERT_TRUE(SetEvent(ev));
      ASSERT_TRUE(released.WaitFor(k)) << waiters << " waiters, set " << k;
      std::this_thread::sleep_for(kQuiet);
      EXPECT_EQ(released.Count(), k) << waiters << " waiters: one set released more than one";
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(badResults.load(), 0);
    // Each set was taken by exactly one waiter, so none is left pending.
    EXPECT_FALSE(IsSignalled(ev)) << "a set was left over after every waiter took one";
    EXPECT_TRUE(CloseHandle(ev));
  }
}

TEST_F(Sync, ManualResetReleasesEveryWaiter) {
  HANDLE ev = CreateEvent(true, false);
  Tally released;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      EXPECT_EQ(WaitForSingleObject(ev, kLongWaitMs), WAIT_OBJECT_0);
      released.Add();
    });
  }
  ASSERT_TRUE(SetEvent(ev));
  EXPECT_TRUE(released.WaitFor(4));
  for (auto& t : threads) t.join();
  // Unlike auto-reset, the event stays set after releasing all four waiters.
  EXPECT_TRUE(IsSignalled(ev));
  EXPECT_TRUE(CloseHandle(ev));
}

TEST_F(Sync, SetOnAnotherThreadBeforeTheWaitIsNotLost) {
  HANDLE ev = CreateEvent(false, false);
  // The set finishes and its thread is joined before the wait starts, so the wait can only succeed
  // if the stored signal survived; the poll below shows the wait consumed it.
  std::thread([ev] { SetEvent(ev); }).join();
  EXPECT_EQ(WaitForSingleObject(ev, kLongWaitMs), WAIT_OBJECT_0);
  EXPECT_FALSE(IsSignalled(ev));
  EXPECT_TRUE(CloseHandle(ev));
}

// Two threads hand a turn back and forth through two auto-reset events. Each side sets
// the other's event at an arbitrary point relative to the other's wait, so a lost
// wake-up shows as a timed-out wait.
TEST_F(Sync, PingPongLosesNoWakeUp) {
  constexpr int kRounds = 3000;
  HANDLE ping = CreateEvent(false, false);
  HANDLE pong = CreateEvent(false, false);
  std::atomic<int> failures{0};
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Returning on the first timeout ends this side; the main loop then fails its own wait and
      // breaks, so both threads stop.
      if (WaitForSingleObject(ping, kLongWaitMs) != WAIT_OBJECT_0) {
        ++failures;
        return;
      }
      SetEvent(pong);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    // The other thread may not be waiting yet, so this relies on an auto-reset set being held
    // until the next wait.
    SetEvent(ping);
    // Alternate the infinite and the timed path.
    const DWORD r = WaitForSingleObject(pong, i % 2 == 0 ? kLongWaitMs : INFINITE);
    // After a failure this side stops setting ping; the other thread then times out, counts a
    // failure and returns, so the join below still completes.
    if (r != WAIT_OBJECT_0) {
      ++failures;
      break;
    }
  }
  other.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(CloseHandle(ping));
  EXPECT_TRUE(CloseHandle(pong));
}

TEST_F(Sync, WaiterClosesItsHandleFirstSignallerSetsLater) {
  HANDLE mine = CreateEvent(false, false);
  // theirs refers to the same object as mine; closing it on the waiter's thread must leave mine
  // fully usable.
  HANDLE theirs = DuplicateHandle(mine);
  std::thread waiter([theirs] {
    EXPECT_EQ(WaitForSingleObject(theirs, 10), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(theirs));
  });
  waiter.join();
  EXPECT_TRUE(SetEvent(mine));
  EXPECT_TRUE(IsSignalled(mine));
  EXPECT_TRUE(CloseHandle(mine));
}

// The signaller sets and closes at once, usually before the waiter has woken, so the
// waiter's close is the one that frees the event, on the waiter's thread.
TEST_F(Sync, SignallerClosesRightAfterSettingWhileWaiterWakes) {
  // Repeated 200 times to vary which close runs last.
  for (int round = 0; round < 200; ++round) {
    HANDLE signaller = CreateEvent(false, false);
    HANDLE waiterHandle = DuplicateHandle(signaller);
    std::thread waiter([waiterHandle] {
      EXPECT_EQ(WaitForSingleObject(waiterHandle, kLongWaitMs), WAIT_OBJECT_0);
      EXPECT_TRUE(CloseHandle(waiterHandle));
    });
    EXPECT_TRUE(SetEvent(signaller));
    EXPECT_TRUE(CloseHandle(signaller));
    waiter.join();
    // ASSERT stops at the first round whose event was not freed, so the report names that round.
    ASSERT_EQ(LiveKernelObjectsForTesting(), baseline_) << "round " << round;
  }
}

// The creator lets go first; holders on other threads set, reset, duplicate and close
// at the same time, and the last of them frees the event (checked by the fixture).
TEST_F(Sync, ManyHoldersCloseConcurrently) {
  constexpr int kHolders = 8;
  HANDLE ev = CreateEvent(true, false);
  std::atomic<int> failedCalls{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kHolders; ++i) {
    // Each duplicate is taken on this thread before ev is closed, so every holder already has its
    // own reference when the creator lets go.
    HANDLE dup = DuplicateHandle(ev);
    threads.emplace_back([dup, &failedCalls] {
      for (int j = 0; j < 200; ++j) {
        HANDLE extra = DuplicateHandle(dup);
        // Other holders are setting and resetting the same object at the same time, so only
        // success of each call is checked, never the event's state.
        if (!SetEvent(extra) || !ResetEvent(dup) || !CloseHandle(extra)) ++failedCalls;
      }
      if (!CloseHandle(dup)) ++failedCalls;
    });
  }
  EXPECT_TRUE(CloseHandle(ev));
  for (auto& t : threads) t.join();
  EXPECT_EQ(failedCalls.load(), 0);
}

// ---- threads -------------------------------------------------------------------------

struct GatedRoutine {
  // The event RunGated waits on before returning.
  HANDLE gate = nullptr;
  // The value RunGated returns as the thread's exit code.
  DWORD exitCode = 0;
  // Written by the thread itself before it blocks, to compare with the id BeginThread handed out.
  DWORD seenId = 0;
  // Optional; told after exitCode has been read, for callers that closed the thread's handle.
  Tally* done = nullptr;
};

unsigned RunGated(void* p) {
  auto* r = static_cast<GatedRoutine*>(p);
  // Recorded before the gate wait, so the value is in place before the test can see the thread as
  // ended.
  r->seenId = GetCurrentThreadId();
  WaitForSingleObject(r->gate, INFINITE);
  // *r may be gone once `done` is told (nobody holds this thread's handle then).
  const DWORD code = r->exitCode;
  if (r->done != nullptr) r->done->Add();
  return code;
}

TEST_F(Sync, ThreadHandleIsSignalledWithTheExitCodeWhenTheRoutineReturns) {
  // A spread of small values and values with the high bit set, so the full DWORD must pass through
  // unchanged.
  for (DWORD exitCode : {DWORD{0}, DWORD{1}, DWORD{259}, DWORD{0x80004005u}, DWORD{0xFFFFFFFFu}}) {
    GatedRoutine r;
    r.gate = CreateEvent(true, false);
    r.exitCode = exitCode;
    HANDLE th = BeginThread(RunGated, &r, nullptr);
    ASSERT_NE(th, nullptr);
    EXPECT_FALSE(IsSignalled(th));
    DWORD code = 777;
    EXPECT_FALSE(GetExitCodeThread(th, &code)) << "running thread reported an exit code";
    EXPECT_EQ(code, 777u);
    SetEvent(r.gate);
    ASSERT_EQ(WaitForSingleObject(th, kLongWaitMs), WAIT_OBJECT_0);
    EXPECT_TRUE(IsSignalled(th)) << "a thread's handle must stay signalled";
    ASSERT_TRUE(GetExitCodeThread(th, &code));
    EXPECT_EQ(code, exitCode);
    EXPECT_TRUE(CloseHandle(th));
    EXPECT_TRUE(CloseHandle(r.gate));
  }
}

TEST_F(Sync, ThreadIdIsKnownBeforeBeginThreadReturnsAndMatchesTheThread) {
  // GetCurrentThreadId matches the kernel thread id from gettid, which the /proc check below
  // relies on.
  EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(::gettid()));
  GatedRoutine r;
  r.gate = CreateEvent(true, false);
  DWORD tid = 0;
  HANDLE th = BeginThread(RunGated, &r, &tid);
  ASSERT_NE(th, nullptr);
  // The routine is held at the gate, so only the hand-over can have filled tid.
  ASSERT_NE(tid, 0u);
  EXPECT_NE(tid, GetCurrentThreadId());
  // /proc/self/task has one entry per thread of the process, so an existing entry shows tid is a
  // live thread here.
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  EXPECT_EQ(::access(task.c_str(), F_OK), 0) << "not a live thread of this process: " << tid;
  SetEvent(r.gate);
  ASSERT_EQ(WaitForSingleObject(th, kLongWaitMs), WAIT_OBJECT_0);
  // seenId was written before the gate wait and is read after the thread ended, so this compares
  // the routine's own id with the handed-out one.
  EXPECT_EQ(r.seenId, tid);
  EXPECT_TRUE(CloseHandle(th));
  EXPECT_TRUE(CloseHandle(r.gate));
}

TEST_F(Sync, ThreadIdsDiffer) {
  constexpr int kThreads = 6;
  // All routines share one gate, so all six threads are alive together and their ids must differ.
  GatedRoutine rs[kThreads];
  HANDLE gate = CreateEvent(true, false);
  HANDLE th[kThreads];
  DWORD ids[kThreads];
  for (int i = 0; i < kThreads; ++i) {
    rs[i].gate = gate;
    th[i] = BeginThread(RunGated, &rs[i], &ids[i]);
    ASSERT_NE(th[i], nullptr);
  }
  SetEvent(gate);
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(WaitForSingleObject(th[i], kLongWaitMs), WAIT_OBJECT_0);
    EXPECT_EQ(rs[i].seenId, ids[i]);
    // Each id is compared with every earlier one: 6 threads give 15 comparisons.
    for (int j = 0; j < i; ++j) EXPECT_NE(ids[i], ids[j]);
    EXPECT_TRUE(CloseHandle(th[i]));
  }
  EXPECT_TRUE(CloseHandle(gate));
}

TEST_F(Sync, ClosingARunningThreadsHandleLetsItRunOnAndFreeItself) {
  constexpr int kThreads = 16;
  HANDLE gate = CreateEvent(true, false);
  Tally done;
  GatedRoutine rs[kThreads];
  for (auto& r : rs) {
    r.gate = gate;
    r.done = &done;
    HANDLE th = BeginThread(RunGated, &r, nullptr);
    ASSERT_NE(th, nullptr);
    EXPECT_TRUE(CloseHandle(th));
  }
  // One object for the gate plus one per thread: closing a handle does not free a thread still
  // held at the gate.
  EXPECT_EQ(LiveKernelObjectsForTesting(), baseline_ + 1 + kThreads) << "a running thread must keep its object";
  SetEvent(gate);
  EXPECT_TRUE(done.WaitFor(kThreads));
  // done counts routines that reached Add, but a thread's object can only go once the thread
  // itself ends after that, so the count is checked with LiveObjectsReturnTo instead of compared
  // once.
  EXPECT_TRUE(LiveObjectsReturnTo(baseline_ + 1)) << "ended threads kept their objects";
  EXPECT_TRUE(CloseHandle(gate));
}

TEST_F(Sync, EveryWaiterOnAThreadIsReleasedWhenItEnds) {
  GatedRoutine r;
  r.gate = CreateEvent(true, false);
  r.exitCode = 5;
  HANDLE th = BeginThread(RunGated, &r, nullptr);
  ASSERT_NE(th, nullptr);
  Tally released;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    // Duplicates are made while th is open; th is closed before the gate opens, so only the
    // waiters' handles keep the thread's object.
    HANDLE dup = DuplicateHandle(th);
    waiters.emplace_back([dup, &released] {
      EXPECT_EQ(WaitForSingleObject(dup, kLongWaitMs), WAIT_OBJECT_0);
      DWORD code = 0;
      // Each waiter reads the exit code through its own duplicate once the wait returns.
      EXPECT_TRUE(GetExitCodeThread(dup, &code));
      EXPECT_EQ(code, 5u);
      EXPECT_TRUE(CloseHandle(dup));
      released.Add();
    });
  }
  EXPECT_TRUE(CloseHandle(th));
  SetEvent(r.gate);
  EXPECT_TRUE(released.WaitFor(3));
  for (auto& t : waiters) t.join();
  EXPECT_TRUE(CloseHandle(r.gate));
}

// ---- critical section ----------------------------------------------------------------

bool TryEnterFromAnotherThread(CriticalSection& cs) {
  // Runs TryEnter on a fresh thread and joins it, so ownership is tested from a thread other than
  // the caller; a successful entry is left at once so the caller sees no change.
  bool got = false;
  std::thread([&] {
    got = cs.TryEnter();
    if (got) cs.Leave();
  }).join();
  return got;
}

TEST_F(Sync, CriticalSectionIsReentrantForItsOwnerOnly) {
  CriticalSection cs;
  cs.Enter();
  cs.Enter();
  EXPECT_TRUE(cs.TryEnter());  // a third level, same thread
  EXPECT_FALSE(TryEnterFromAnotherThread(cs));
  // Three entries need three Leave calls; after two the count is one and the section is still
  // owned.
  cs.Leave();
  cs.Leave();
  EXPECT_FALSE(TryEnterFromAnotherThread(cs)) << "released before the outermost Leave";
  cs.Leave();
  // Only after the third Leave can another thread enter.
  EXPECT_TRUE(TryEnterFromAnotherThread(cs));
}

TEST_F(Sync, CriticalSectionBlocksAnotherThreadUntilFullyLeft) {
  CriticalSection cs;
  Tally entered;
  cs.Enter();
  cs.Enter();
  std::thread other([&] {
    // The other thread should stay blocked here until both levels this thread entered are left.
    CriticalSectionLock lock(cs);
    entered.Add();
  });
  // One pause with two levels held and one with one level held, so a section freed by the first
  // Leave shows as an early entry.
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(entered.Count(), 0);
  cs.Leave();
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(entered.Count(), 0) << "entered while the owner still held one level";
  cs.Leave();
  EXPECT_TRUE(entered.WaitFor(1));
  other.join();
}

TEST_F(Sync, CriticalSectionKeepsAPlainCounterExact) {
  constexpr int kThreads = 4;
  // 4 × 20000 gives 80000 increments; any lost update from an unprotected read-modify-write leaves
  // the total short.
  constexpr int kEach = 20000;
  CriticalSection cs;
  long counter = 0;  // deliberately not atomic: the section is what protects it
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) {
        CriticalSectionLock outer(cs);
        CriticalSectionLock inner(cs);  // nested, as callers re-enter their own locks
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, long{kThreads} * kEach);
}

}  // namespace
