// CThread: the base of the server's worker threads (session worker, event dispatch,
// inbound IPC dispatch). Start runs the derived Run on a new thread and lists the
// thread in the thread table; the derived Run polls the stop request, sets its run
// phase and removes its record when it ends.
//
// Lifetime: the owner requests the stop and waits for the thread (each owner picks
// its own wait) before deleting the object; the destructor then waits at most
// kThreadDestructorWait more and closes the handle. The wait must happen while the
// derived part still exists (in the derived destructor at the latest): a thread that
// has not yet entered Run would otherwise dispatch to the base's empty Run. A Run
// that is still going when its object is destroyed must not touch the object again.
#pragma once

#include <atomic>

#include "platform/handle.h"
#include "platform/win_types.h"

class CThread {
 public:
  // Run request values.
  static constexpr LONG kMade = 0;
  static constexpr LONG kStartRequested = 1;
  static constexpr LONG kStopRequested = 3;
  // Run phase values.
  static constexpr LONG kNotRunning = 0;
  static constexpr LONG kRunning = 1;
  static constexpr LONG kFinished = 2;

  CThread() = default;
  virtual ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  virtual void Run(bool stopWhenIdle) {}

  // Starts the thread and lists it under `name`. 0 when a thread was made, else -1.
  int Start(const OLECHAR* name);
  static unsigned ThreadRoutine(void* arg);

  void RequestStop() { runRequest_.store(kStopRequested); }
  bool StopRequested() const { return runRequest_.load() == kStopRequested; }
  // Removes this thread's record from the thread table (end of Run).
  void Unregister();

  HANDLE Handle() const { return handle_; }
  DWORD ThreadId() const { return threadId_; }
  LONG RunRequest() const { return runRequest_.load(); }
  LONG RunPhase() const { return runPhase_.load(); }

 protected:
  void SetRunPhase(LONG phase) { runPhase_.store(phase); }

 private:
  HANDLE handle_ = nullptr;
  DWORD threadId_ = 0;
  std::atomic<LONG> runRequest_{kMade};
  std::atomic<LONG> runPhase_{kNotRunning};
};
