#include "platform/message_loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/thread.h"
#include "platform/tick.h"

// Locks, and their order:
//   Registry::mu  - the process-wide map from thread id to queue.
//   Queue::mu     - one thread's posted messages, quit flag and timers.
// The two are never held together: a poster copies the queue's shared_ptr out of the
// map, lets go of Registry::mu, then takes Queue::mu. Both are leaves: no other lock
// is taken under them, and a TIMERPROC is called with neither held (it may post, set
// or kill timers).
//
// Lifetime: the owning thread's thread_local slot and the map each hold a shared_ptr
// to the queue; a poster holds one for the length of its post. When the thread ends
// (or DestroyMessageQueue is called) the map entry is removed and the queue is marked
// closed, so a post that found it just before fails instead of vanishing; the memory
// goes with the last shared_ptr.

namespace {

using Clock = std::chrono::steady_clock;

struct Timer {
  UINT_PTR id;
  std::chrono::milliseconds period;
  TIMERPROC proc;
  Clock::time_point due;
};

// Posts come from any thread. Timers and the quit flag are touched only by the owner,
// but share mu so that the owner reads one consistent state; only the owner waits on cv.
struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<MSG> posted;     // guarded by mu
  std::vector<Timer> timers;  // guarded by mu
  bool quit = false;          // guarded by mu
  int quitCode = 0;           // guarded by mu
  bool closed = false;        // guarded by mu
};

struct Registry {
  std::mutex mu;
  std::unordered_map<DWORD, std::shared_ptr<Queue>> byThread;  // guarded by mu
};

// Never destroyed: a detached thread may still post or end while the process exits.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

std::atomic<UINT_PTR> g_nextTimerId{1};

// The calling thread's queue, if it has one. Its destructor runs at thread exit.
struct QueueSlot {
  std::shared_ptr<Queue> queue;
  DWORD tid = 0;

  QueueSlot() = default;
  QueueSlot(const QueueSlot&) = delete;
  QueueSlot& operator=(const QueueSlot&) = delete;
  ~QueueSlot() { Drop(); }

  void Drop() {
    if (!queue) return;
    {
      Registry& r = TheRegistry();
      std::lock_guard<std::mutex> lock(r.mu);
      auto it = r.byThread.find(tid);
      if (it != r.byThread.end() && it->second == queue) r.byThread.erase(it);
    }
    {
      std::lock_guard<std::mutex> lock(queue->mu);
      queue->closed = true;
      queue->posted.clear();
      queue->timers.clear();
    }
    queue.reset();
  }
};

thread_local QueueSlot t_slot;

Queue& OwnQueue() {
  if (!t_slot.queue) {
    auto q = std::make_shared<Queue>();
    const DWORD tid = GetCurrentThreadId();
    {
      Registry& r = TheRegistry();
      std::lock_guard<std::mutex> lock(r.mu);
      // A thread id is reused only after its thread has ended and dropped its entry,
      // so assignment never displaces a live queue.
      r.byThread[tid] = q;
    }
    t_slot.tid = tid;
    t_slot.queue = std::move(q);
  }
  return *t_slot.queue;
}

// Picks the next message in the documented order. Called with q.mu held. When nothing
// is there, *wakeAt is when the earliest timer falls due (time_point::max() without timers).
bool NextMessage(Queue& q, bool remove, MSG* out, Clock::time_point* wakeAt) {
  if (!q.posted.empty()) {
    *out = q.posted.front();
    if (remove) q.posted.pop_front();
    return true;
  }
  if (q.quit) {
    *out = MSG{WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, GetTickCount()};
    if (remove) q.quit = false;
    return true;
  }
  // Timer messages are made here, when the queue is read with nothing else in it, so
  // a timer can never have more than one waiting however long the loop was busy.
  const Clock::time_point now = Clock::now();
  Timer* due = nullptr;
  for (Timer& t : q.timers) {
    if (t.due <= now && (due == nullptr || t.due < due->due)) due = &t;
  }
  if (due != nullptr) {
    *out = MSG{WM_TIMER, due->id, reinterpret_cast<LPARAM>(due->proc), GetTickCount()};
    // The next period counts from now: a loop that fell behind gets one message, not a burst.
    if (remove) due->due = now + due->period;
    return true;
  }
  *wakeAt = Clock::time_point::max();
  for (const Timer& t : q.timers) *wakeAt = std::min(*wakeAt, t.due);
  return false;
}

}  // namespace

void EnsureMessageQueue() { OwnQueue(); }

BOOL PostThreadMessage(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<Queue> q;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.byThread.find(threadId);
    if (it == r.byThread.end()) return FALSE;
    q = it->second;
  }
  const MSG m{msg, wParam, lParam, GetTickCount()};
  {
    std::lock_guard<std::mutex> lock(q->mu);
    if (q->closed) return FALSE;
    q->posted.push_back(m);
  }
  // Outside the lock so that the woken owner does not block on it; q keeps cv alive.
  q->cv.notify_one();
  return TRUE;
}

BOOL GetMessage(MSG* msg) {
  if (msg == nullptr) return -1;
  Queue& q = OwnQueue();
  std::unique_lock<std::mutex> lock(q.mu);
  for (;;) {
    Clock::time_point wakeAt;
    if (NextMessage(q, /*remove=*/true, msg, &wakeAt)) return msg->message == WM_QUIT ? FALSE : TRUE;
    // Woken by a post, by the earliest timer falling due, or spuriously; each case
    // simply looks again.
    if (wakeAt == Clock::time_point::max()) {
      q.cv.wait(lock);
    } else {
      q.cv.wait_until(lock, wakeAt);
    }
  }
}

BOOL PeekMessage(MSG* msg, bool remove) {
  if (msg == nullptr) return FALSE;
  Queue& q = OwnQueue();
  std::lock_guard<std::mutex> lock(q.mu);
  Clock::time_point wakeAt;
  return NextMessage(q, remove, msg, &wakeAt) ? TRUE : FALSE;
}

void PostQuitMessage(int exitCode) {
  Queue& q = OwnQueue();
  std::lock_guard<std::mutex> lock(q.mu);
  q.quit = true;
  q.quitCode = exitCode;
  // No notify: only the owner waits on its queue, and the owner is the caller.
}

UINT_PTR SetTimer(UINT elapseMs, TIMERPROC proc) {
  Queue& q = OwnQueue();
  const UINT_PTR id = g_nextTimerId.fetch_add(1, std::memory_order_relaxed);
  const std::chrono::milliseconds period(std::max<UINT>(elapseMs, 1));
  std::lock_guard<std::mutex> lock(q.mu);
  q.timers.push_back(Timer{id, period, proc, Clock::now() + period});
  return id;
}

BOOL KillTimer(UINT_PTR id) {
  if (!t_slot.queue) return FALSE;
  Queue& q = *t_slot.queue;
  std::lock_guard<std::mutex> lock(q.mu);
  auto it = std::find_if(q.timers.begin(), q.timers.end(), [id](const Timer& t) { return t.id == id; });
  if (it == q.timers.end()) return FALSE;
  q.timers.erase(it);
  return TRUE;
}

LRESULT DispatchMessage(const MSG* msg) {
  if (msg == nullptr || msg->message != WM_TIMER || !t_slot.queue) return 0;
  // Only a live timer of this thread is run, and only with the procedure it was set
  // with: a message taken before KillTimer, or an lParam that is not a TIMERPROC we
  // were given, runs nothing.
  TIMERPROC proc = nullptr;
  {
    Queue& q = *t_slot.queue;
    std::lock_guard<std::mutex> lock(q.mu);
    for (const Timer& t : q.timers) {
      if (t.id == msg->wParam && reinterpret_cast<LPARAM>(t.proc) == msg->lParam) {
        proc = t.proc;
        break;
      }
    }
  }
  if (proc != nullptr) proc(msg->wParam, GetTickCount());
  return 0;
}

void DestroyMessageQueue() { t_slot.Drop(); }
