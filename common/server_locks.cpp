/*
 * Records LockServer calls per owner in one OwnerCounts under a leaf mutex and mirrors each into
 * the module lock count, which is changed only after the mutex is left.
 */
#include "common/server_locks.h"

#include <mutex>

#include "common/module_lock.h"
#include "common/owner_counts.h"
#include "common/status_codes.h"
#include "common/trace.h"

namespace {

std::mutex g_mutex;  // a leaf lock; guards Locks()

OwnerCounts& Locks() {
  static auto* locks = new OwnerCounts();  // lives as long as the process
  return *locks;
}

}  // namespace

HRESULT LockServerForCaller(BOOL lock) {
  const OwnerId owner = CurrentCallOwner();
  bool held = true;
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    if (lock)
      Locks().Add(owner);
    else
      held = Locks().Release(owner);
  }
  if (!held) {
    TraceError("LockServer(FALSE) refused: connection=%llu holds no lock\n", static_cast<unsigned long long>(owner));
    return ROB_E_NOT_HELD;
  }
  if (lock)
    LockModule();
  else
    UnlockModule();
  return S_OK;
}

void ReleaseServerLocksOf(OwnerId owner) {
  LONG held = 0;
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    held = Locks().ReleaseAll(owner);
  }
  // Each lock the owner held becomes one UnlockModule; the last may run the unlocked handler, so
  // this happens outside the mutex.
  for (LONG i = 0; i < held; ++i) UnlockModule();
}

LONG ServerLocksOf(OwnerId owner) {
  std::lock_guard<std::mutex> hold(g_mutex);
  return Locks().Of(owner);
}
