#include "common/thread_base.h"

#include "common/thread_table.h"
#include "common/timing.h"
#include "platform/thread.h"

CThread::~CThread() {
  runRequest_.store(kStopRequested);
  if (handle_) {
    WaitForSingleObject(handle_, Ms(timing::kThreadDestructorWait));
    CloseHandle(handle_);
    handle_ = nullptr;
  }
}

int CThread::Start(const OLECHAR* name) {
  runRequest_.store(kStartRequested);
  // The table lock is held until the record exists, so a thread whose Run ends at
  // once still finds its record to remove.
  ThreadTable& table = ThreadTable::Instance();
  CriticalSectionLock lock(table.Lock());
  handle_ = BeginThread(&CThread::ThreadRoutine, this, &threadId_);
  if (!handle_) return -1;
  table.Add(handle_, threadId_, name);
  return 0;
}

unsigned CThread::ThreadRoutine(void* arg) {
  if (!arg) return 0xFFFFFFFFu;
  static_cast<CThread*>(arg)->Run(false);
  return 0;
}

void CThread::Unregister() {
  ThreadTable& table = ThreadTable::Instance();
  CriticalSectionLock lock(table.Lock());
  table.Remove(handle_);
}
