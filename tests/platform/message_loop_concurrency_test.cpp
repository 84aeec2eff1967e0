// Thread message queues and thread timers. Each test runs its loop on a thread of its
// own, so every test starts with a fresh queue and ends by exercising queue removal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/handle.h"
#include "platform/message_loop.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "wait_helpers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testwait::kLongWaitMs;

class MessageLoop : public testwait::NoLeakedObjects {};

// Runs `body` on a new thread and waits for it; the thread's queue is gone afterwards.
void OnFreshThread(const std::function<void()>& body) { std::thread(body).join(); }

// Lets `time` pass on the caller's own clock, so that a timer is certainly due. This is
// about the passing of time, not about another thread having done something.
void LetTimePass(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }

// A loop thread started with BeginThread: makes its queue, says it is ready, then runs
// `loop`. The creator may post to `tid` once Start returns.
class LoopThread {
 public:
  explicit LoopThread(std::function<void()> loop) : loop_(std::move(loop)), ready_(CreateEvent(true, false)) {}
  ~LoopThread() {
    if (handle_ != nullptr) {
      EXPECT_EQ(WaitForSingleObject(handle_, kLongWaitMs), WAIT_OBJECT_0);
      CloseHandle(handle_);
    }
    CloseHandle(ready_);
  }

  void Start() {
    handle_ = BeginThread(&LoopThread::Run, this, &tid_);
    ASSERT_NE(handle_, nullptr);
    ASSERT_EQ(WaitForSingleObject(ready_, kLongWaitMs), WAIT_OBJECT_0);
  }
  bool Join() { return WaitForSingleObject(handle_, kLongWaitMs) == WAIT_OBJECT_0; }
  DWORD tid() const { return tid_; }
  HANDLE handle() const { return handle_; }

 private:
  static unsigned Run(void* self) {
    auto* t = static_cast<LoopThread*>(self);
    EnsureMessageQueue();
    SetEvent(t->ready_);
    t->loop_();
    return 0;
  }

  std::function<void()> loop_;
  HANDLE ready_;
  HANDLE handle_ = nullptr;
  DWORD tid_ = 0;
};

struct Received {
  DWORD message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
};

// ---- posting -------------------------------------------------------------------------

TEST_F(MessageLoop, PostsFromOtherThreadsArriveInOrderAndQuitEndsTheLoop) {
  constexpr int kPosters = 3;
  constexpr int kEach = 400;
  std::vector<Received> got;
  BOOL lastResult = -2;
  DWORD quitCode = 0;
  LoopThread loop([&] {
    MSG m;
    BOOL r;
    while ((r = GetMessage(&m)) == TRUE) got.push_back({m.message, m.wParam, m.lParam, m.time});
    lastResult = r;
    quitCode = static_cast<DWORD>(m.wParam);
  });
  loop.Start();
  const DWORD tickBefore = GetTickCount();
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(PostThreadMessage(loop.tid(), WM_USER + p, static_cast<WPARAM>(i), -i));
      }
    });
  }
  for (auto& t : posters) t.join();
  const DWORD tickAfter = GetTickCount();
  ASSERT_TRUE(PostThreadMessage(loop.tid(), WM_QUIT, 42, 0));
  ASSERT_TRUE(loop.Join());

  EXPECT_EQ(lastResult, FALSE);
  EXPECT_EQ(quitCode, 42u);
  ASSERT_EQ(got.size(), std::size_t{kPosters * kEach});
  int next[kPosters] = {};
  for (const Received& m : got) {
    const int p = static_cast<int>(m.message - WM_USER);
    ASSERT_TRUE(p >= 0 && p < kPosters) << m.message;
    EXPECT_EQ(m.wParam, static_cast<WPARAM>(next[p])) << "poster " << p << " out of order";
    EXPECT_EQ(m.lParam, -static_cast<LPARAM>(next[p]));
    // Unsigned differences, so that a tick count wrap in between does no harm.
    EXPECT_LE(m.time - tickBefore, tickAfter - tickBefore) << "time is not the posting time";
    ++next[p];
  }
}

TEST_F(MessageLoop, PostFailsToAThreadWithoutAQueue) {
  EXPECT_FALSE(PostThreadMessage(0, WM_USER, 0, 0));

  // A live thread that has not touched any message function has no queue yet. Its
  // first PeekMessage makes one.
  HANDLE tidKnown = CreateEvent(true, false);
  HANDLE mayMakeQueue = CreateEvent(true, false);
  HANDLE queueMade = CreateEvent(true, false);
  DWORD tid = 0;
  MSG seen{};
  BOOL got = -2;
  std::thread t([&] {
    tid = GetCurrentThreadId();
    SetEvent(tidKnown);
    WaitForSingleObject(mayMakeQueue, INFINITE);
    MSG m;
    EXPECT_FALSE(PeekMessage(&m, true));
    SetEvent(queueMade);
    got = GetMessage(&seen);
  });
  ASSERT_EQ(WaitForSingleObject(tidKnown, kLongWaitMs), WAIT_OBJECT_0);
  EXPECT_FALSE(PostThreadMessage(tid, WM_USER, 1, 1)) << "a thread without a queue took a message";
  SetEvent(mayMakeQueue);
  ASSERT_EQ(WaitForSingleObject(queueMade, kLongWaitMs), WAIT_OBJECT_0);
  EXPECT_TRUE(PostThreadMessage(tid, WM_USER, 2, 2));
  t.join();
  EXPECT_EQ(got, TRUE);
  EXPECT_EQ(seen.message, WM_USER);
  EXPECT_EQ(seen.wParam, 2u) << "a post refused before the queue existed turned up later";
  // Joined: the thread_local queue went with the thread.
  EXPECT_FALSE(PostThreadMessage(tid, WM_USER, 3, 3));
  for (HANDLE h : {tidKnown, mayMakeQueue, queueMade}) CloseHandle(h);
}

TEST_F(MessageLoop, PostFailsOnceABeginThreadHandleIsSignalled) {
  // No polling here: the queue must be gone by the time the handle is signalled.
  for (int round = 0; round < 20; ++round) {
    LoopThread loop([] {});
    loop.Start();
    ASSERT_TRUE(loop.Join());
    EXPECT_FALSE(PostThreadMessage(loop.tid(), WM_USER, 0, 0)) << "round " << round;
  }
}

TEST_F(MessageLoop, DestroyMessageQueueDropsMessagesAndStopsPosts) {
  OnFreshThread([] {
    const DWORD me = GetCurrentThreadId();
    EnsureMessageQueue();
    ASSERT_TRUE(PostThreadMessage(me, WM_USER, 1, 0));
    DestroyMessageQueue();
    EXPECT_FALSE(PostThreadMessage(me, WM_USER, 2, 0));
    // A message function makes a new, empty queue.
    MSG m;
    EXPECT_FALSE(PeekMessage(&m, true)) << "the old queue's message survived";
    EXPECT_TRUE(PostThreadMessage(me, WM_USER, 3, 0));
    ASSERT_TRUE(PeekMessage(&m, true));
    EXPECT_EQ(m.wParam, 3u);
  });
}

// ---- quit ----------------------------------------------------------------------------

TEST_F(MessageLoop, QuitComesAfterEveryPostedMessage) {
  for (int exitCode : {0, 7, -1}) {
    OnFreshThread([exitCode] {
      const DWORD me = GetCurrentThreadId();
      EnsureMessageQueue();
      ASSERT_TRUE(PostThreadMessage(me, WM_USER + 1, 0, 0));
      ASSERT_TRUE(PostThreadMessage(me, WM_USER + 2, 0, 0));
      PostQuitMessage(exitCode);
      // Posted after the quit and still ahead of it: the quit waits for an empty queue.
      ASSERT_TRUE(PostThreadMessage(me, WM_USER + 3, 0, 0));
      MSG m;
      for (UINT expected : {WM_USER + 1, WM_USER + 2, WM_USER + 3}) {
        ASSERT_EQ(GetMessage(&m), TRUE);
        EXPECT_EQ(m.message, expected);
      }
      ASSERT_EQ(GetMessage(&m), FALSE);
      EXPECT_EQ(m.message, WM_QUIT);
      EXPECT_EQ(static_cast<int>(m.wParam), exitCode);
      EXPECT_FALSE(PeekMessage(&m, true)) << "the quit was delivered twice";
    });
  }
}

TEST_F(MessageLoop, PostedQuitKeepsItsPlaceInTheQueue) {
  OnFreshThread([] {
    const DWORD me = GetCurrentThreadId();
    EnsureMessageQueue();
    ASSERT_TRUE(PostThreadMessage(me, WM_USER, 1, 0));
    ASSERT_TRUE(PostThreadMessage(me, WM_QUIT, 3, 0));
    ASSERT_TRUE(PostThreadMessage(me, WM_USER, 2, 0));
    MSG m;
    ASSERT_EQ(GetMessage(&m), TRUE);
    EXPECT_EQ(m.wParam, 1u);
    ASSERT_EQ(GetMessage(&m), FALSE);
    EXPECT_EQ(m.wParam, 3u);
    ASSERT_EQ(GetMessage(&m), TRUE);
    EXPECT_EQ(m.wParam, 2u);
  });
}

// ---- peek ----------------------------------------------------------------------------

TEST_F(MessageLoop, PeekWithoutRemoveLeavesTheMessage) {
  OnFreshThread([] {
    const DWORD me = GetCurrentThreadId();
    MSG m;
    EXPECT_FALSE(PeekMessage(&m, false));
    ASSERT_TRUE(PostThreadMessage(me, WM_USER, 1, 10));
    ASSERT_TRUE(PostThreadMessage(me, WM_USER, 2, 20));
    const struct {
      bool remove;
      BOOL found;
      WPARAM wParam;
    } steps[] = {{false, TRUE, 1}, {false, TRUE, 1}, {true, TRUE, 1}, {false, TRUE, 2}, {true, TRUE, 2}, {false, FALSE, 0}, {true, FALSE, 0}};
    for (const auto& s : steps) {
      m = MSG{};
      ASSERT_EQ(PeekMessage(&m, s.remove), s.found);
      if (s.found) {
        EXPECT_EQ(m.wParam, s.wParam);
        EXPECT_EQ(m.lParam, static_cast<LPARAM>(s.wParam * 10));
      }
    }
    PostQuitMessage(4);
    ASSERT_TRUE(PeekMessage(&m, false));
    EXPECT_EQ(m.message, WM_QUIT);
    ASSERT_TRUE(PeekMessage(&m, true));
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_EQ(m.wParam, 4u);
    EXPECT_FALSE(PeekMessage(&m, true));
  });
}

// ---- timers --------------------------------------------------------------------------

std::atomic<int> g_noteCalls{0};
void NoteTimer(UINT_PTR, DWORD) { ++g_noteCalls; }
void OtherTimerProc(UINT_PTR, DWORD) { ADD_FAILURE() << "a procedure that was never set as a timer ran"; }

TEST_F(MessageLoop, TimerMessageCarriesIdAndProcAndPeekLeavesItDue) {
  OnFreshThread([] {
    g_noteCalls = 0;
    const UINT_PTR id = SetTimer(40, NoteTimer);
    ASSERT_NE(id, 0u);
    MSG m;
    EXPECT_FALSE(PeekMessage(&m, true)) << "a timer fell due before its period";
    LetTimePass(100ms);  // two and a half periods
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(PeekMessage(&m, false));
      EXPECT_EQ(m.message, WM_TIMER);
      EXPECT_EQ(m.wParam, id);
      EXPECT_EQ(m.lParam, reinterpret_cast<LPARAM>(&NoteTimer));
    }
    ASSERT_TRUE(PeekMessage(&m, true));
    EXPECT_EQ(m.message, WM_TIMER);
    // However many periods passed, one message was waiting and the next period has begun.
    MSG again;
    EXPECT_FALSE(PeekMessage(&again, true)) << "more than one WM_TIMER waiting for one timer";
    EXPECT_EQ(g_noteCalls.load(), 0) << "taking a timer message must not run it";
    DispatchMessage(&m);
    EXPECT_EQ(g_noteCalls.load(), 1);
    EXPECT_TRUE(KillTimer(id));
  });
}

TEST_F(MessageLoop, PostedMessagesComeBeforeDueTimers) {
  OnFreshThread([] {
    const UINT_PTR id = SetTimer(1, NoteTimer);
    LetTimePass(10ms);
    ASSERT_TRUE(PostThreadMessage(GetCurrentThreadId(), WM_USER, 5, 0));
    MSG m;
    ASSERT_EQ(GetMessage(&m), TRUE);
    EXPECT_EQ(m.message, WM_USER);
    ASSERT_EQ(GetMessage(&m), TRUE);
    EXPECT_EQ(m.message, WM_TIMER);
    EXPECT_EQ(m.wParam, id);
  });
}

TEST_F(MessageLoop, DispatchRunsOnlyALiveTimersOwnProcedure) {
  OnFreshThread([] {
    g_noteCalls = 0;
    const UINT_PTR id = SetTimer(1, NoteTimer);
    MSG m;
    ASSERT_EQ(GetMessage(&m), TRUE);
    ASSERT_EQ(m.message, WM_TIMER);
    DispatchMessage(&m);
    EXPECT_EQ(g_noteCalls.load(), 1);

    MSG forged = m;
    forged.lParam = reinterpret_cast<LPARAM>(&OtherTimerProc);
    DispatchMessage(&forged);
    forged = m;
    forged.wParam = id + 1000;
    DispatchMessage(&forged);
    EXPECT_EQ(g_noteCalls.load(), 1);

    // Taken while the timer lived, dispatched after it was killed: runs nothing.
    ASSERT_TRUE(KillTimer(id));
    DispatchMessage(&m);
    EXPECT_EQ(g_noteCalls.load(), 1);
    EXPECT_FALSE(KillTimer(id)) << "killed twice";
    EXPECT_FALSE(KillTimer(0));
  });
}

// Periodic firing: two timers of one loop, counted by their procedures.
struct PeriodicState {
  std::atomic<UINT_PTR> fastId{0};
  std::atomic<UINT_PTR> slowId{0};
  int fast = 0;  // loop thread only
  int slow = 0;  // loop thread only
  Clock::time_point start;
  Clock::duration fastFifth{};
  HANDLE done = nullptr;
  int wrongIds = 0;
};
// The running test's state: a TIMERPROC has no context argument.
PeriodicState* g_periodic = nullptr;

void CheckPeriodicDone() {
  if (g_periodic->fast >= 5 && g_periodic->slow >= 3) SetEvent(g_periodic->done);
}
void FastTimer(UINT_PTR id, DWORD) {
  if (id != g_periodic->fastId) ++g_periodic->wrongIds;
  if (++g_periodic->fast == 5) g_periodic->fastFifth = Clock::now() - g_periodic->start;
  CheckPeriodicDone();
}
void SlowTimer(UINT_PTR id, DWORD) {
  if (id != g_periodic->slowId) ++g_periodic->wrongIds;
  ++g_periodic->slow;
  CheckPeriodicDone();
}

TEST_F(MessageLoop, PeriodicTimersFireRepeatedly) {
  PeriodicState state;
  g_periodic = &state;
  g_periodic->done = CreateEvent(true, false);
  int timerMessages = 0;
  int wrongProcs = 0;
  LoopThread loop([&] {
    g_periodic->start = Clock::now();
    g_periodic->fastId = SetTimer(5, FastTimer);
    g_periodic->slowId = SetTimer(7, SlowTimer);
    MSG m;
    while (GetMessage(&m)) {
      if (m.message == WM_TIMER) {
        ++timerMessages;
        const LPARAM expected = reinterpret_cast<LPARAM>(m.wParam == g_periodic->fastId ? &FastTimer : &SlowTimer);
        if (m.lParam != expected) ++wrongProcs;
      }
      DispatchMessage(&m);
    }
    KillTimer(g_periodic->fastId);
    KillTimer(g_periodic->slowId);
  });
  loop.Start();
  ASSERT_EQ(WaitForSingleObject(g_periodic->done, kLongWaitMs), WAIT_OBJECT_0);
  ASSERT_TRUE(PostThreadMessage(loop.tid(), WM_QUIT, 0, 0));
  ASSERT_TRUE(loop.Join());
  EXPECT_NE(g_periodic->fastId.load(), g_periodic->slowId.load());
  EXPECT_GE(g_periodic->fast, 5);
  EXPECT_GE(g_periodic->slow, 3);
  EXPECT_EQ(timerMessages, g_periodic->fast + g_periodic->slow) << "every WM_TIMER taken was dispatched once";
  EXPECT_EQ(g_periodic->wrongIds, 0);
  EXPECT_EQ(wrongProcs, 0);
  // Each period starts when the previous message is taken, so five firings cannot
  // come sooner than five periods.
  EXPECT_GE(g_periodic->fastFifth, 25ms);
  CloseHandle(g_periodic->done);
}

struct KillState {
  std::atomic<UINT_PTR> id{0};
  std::atomic<int> calls{0};
  std::atomic<BOOL> killResult{FALSE};
  HANDLE killed = nullptr;
};
// The running test's state: a TIMERPROC has no context argument.
KillState* g_kill = nullptr;

void KillOnThird(UINT_PTR id, DWORD) {
  if (++g_kill->calls == 3) {
    g_kill->killResult = KillTimer(id);
    SetEvent(g_kill->killed);
  }
}

TEST_F(MessageLoop, KillTimerStopsIt) {
  KillState state;
  g_kill = &state;
  g_kill->killed = CreateEvent(true, false);
  HANDLE started = CreateEvent(true, false);
  BOOL secondKill = TRUE;
  LoopThread loop([&] {
    g_kill->id = SetTimer(5, KillOnThird);
    SetEvent(started);
    MSG m;
    while (GetMessage(&m)) DispatchMessage(&m);
    secondKill = KillTimer(g_kill->id);
  });
  loop.Start();
  ASSERT_EQ(WaitForSingleObject(started, kLongWaitMs), WAIT_OBJECT_0);
  // Another thread cannot kill this thread's timer.
  OnFreshThread([] {
    EnsureMessageQueue();
    EXPECT_FALSE(KillTimer(g_kill->id));
  });
  ASSERT_EQ(WaitForSingleObject(g_kill->killed, kLongWaitMs), WAIT_OBJECT_0);
  std::this_thread::sleep_for(50ms);  // ten periods in which nothing may fire
  ASSERT_TRUE(PostThreadMessage(loop.tid(), WM_QUIT, 0, 0));
  ASSERT_TRUE(loop.Join());
  EXPECT_EQ(g_kill->calls.load(), 3);
  EXPECT_TRUE(g_kill->killResult.load());
  EXPECT_FALSE(secondKill);
  CloseHandle(started);
  CloseHandle(g_kill->killed);
}

// Quit while timers are due: the loop ends at once, and no timer work runs after the quit.
struct QuitState {
  int calls = 0;  // loop thread only
  int callsAtQuit = -1;
  bool timerWasDue = false;
  UINT_PTR dueId = 0;
};
// The running test's state: a TIMERPROC has no context argument.
QuitState* g_quit = nullptr;

void QuitOnThird(UINT_PTR, DWORD) {
  if (++g_quit->calls != 3) return;
  LetTimePass(20ms);  // both timers (5 ms and 1 ms) are due again now
  MSG m;
  g_quit->timerWasDue = PeekMessage(&m, false) && m.message == WM_TIMER;
  g_quit->dueId = m.wParam;
  PostQuitMessage(9);
  g_quit->callsAtQuit = g_quit->calls;
}

TEST_F(MessageLoop, QuitWhileATimerIsDueEndsTheLoopWithoutMoreTimerWork) {
  QuitState state;
  g_quit = &state;
  BOOL last = TRUE;
  WPARAM code = 0;
  int loopsAfterQuit = 0;
  OnFreshThread([&] {
    const UINT_PTR a = SetTimer(5, QuitOnThird);
    const UINT_PTR b = SetTimer(1, QuitOnThird);
    MSG m;
    while ((last = GetMessage(&m)) != FALSE) {
      if (g_quit->callsAtQuit >= 0) ++loopsAfterQuit;
      DispatchMessage(&m);
    }
    code = m.wParam;
    EXPECT_TRUE(g_quit->dueId == a || g_quit->dueId == b);
  });
  EXPECT_TRUE(g_quit->timerWasDue) << "the test did not reach a due timer";
  EXPECT_EQ(last, FALSE);
  EXPECT_EQ(code, 9u);
  EXPECT_EQ(loopsAfterQuit, 0);
  EXPECT_EQ(g_quit->calls, 3);
  EXPECT_EQ(g_quit->callsAtQuit, 3);
}

}  // namespace
