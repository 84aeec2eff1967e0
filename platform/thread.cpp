#include "platform/thread.h"

#include <unistd.h>

#include <new>
#include <system_error>
#include <thread>

#include "platform/kernel_object.h"
#include "platform/message_loop.h"

namespace {

// A thread's object is a manual-reset signal: set once, when the routine has returned,
// and never reset. Two references while the thread runs: the creator's handle and the
// thread's own, which it drops as its last act, so the creator may close its handle
// at any time.
class ThreadObject final : public SignalObject {
 public:
  ThreadObject(ThreadRoutine routine, void* arg) : SignalObject(/*manualReset=*/true, false), routine_(routine), arg_(arg) {}

  // Body of the new thread. Holds the thread's own reference on entry.
  void Run() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      tid_ = ::gettid();
      started_ = true;
      cv_.notify_all();
    }
    const DWORD code = routine_(arg_);
    // Before the handle is signalled: whoever sees the thread as ended must also see
    // posts to it fail.
    DestroyMessageQueue();
    {
      std::lock_guard<std::mutex> lock(mu_);
      exitCode_ = code;
      signalled_ = true;
      cv_.notify_all();
    }
    Release();
  }

  // The creator waits here so that it knows the thread id before BeginThread returns.
  // Waiters on the handle share cv_; they re-check signalled_ and sleep on.
  DWORD WaitStarted() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return started_; });
    return tid_;
  }

  bool ExitCode(DWORD* code) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!signalled_) return false;
    *code = exitCode_;
    return true;
  }

 private:
  const ThreadRoutine routine_;
  void* const arg_;
  bool started_ = false;  // guarded by mu_
  DWORD tid_ = 0;         // guarded by mu_
  DWORD exitCode_ = 0;    // guarded by mu_; valid once signalled_
};

}  // namespace

HANDLE BeginThread(ThreadRoutine routine, void* arg, DWORD* threadId) {
  if (routine == nullptr) return nullptr;
  auto* obj = new (std::nothrow) ThreadObject(routine, arg);
  if (obj == nullptr) return nullptr;
  obj->AddRef();  // the thread's own reference, dropped at the end of Run
  try {
    std::thread([obj] { obj->Run(); }).detach();
  } catch (const std::system_error&) {
    obj->Release();  // the thread's, never used
    obj->Release();  // the caller's
    return nullptr;
  }
  const DWORD tid = obj->WaitStarted();
  if (threadId != nullptr) *threadId = tid;
  return obj;
}

BOOL GetExitCodeThread(HANDLE h, DWORD* code) {
  auto* t = dynamic_cast<ThreadObject*>(h);
  if (t == nullptr || code == nullptr) return FALSE;
  return t->ExitCode(code) ? TRUE : FALSE;
}

DWORD GetCurrentThreadId() { return static_cast<DWORD>(::gettid()); }
