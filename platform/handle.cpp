#include "platform/handle.h"

#include <chrono>

#include "platform/kernel_object.h"

namespace {

std::atomic<std::size_t> g_liveObjects{0};

}  // namespace

KernelObject::KernelObject() { g_liveObjects.fetch_add(1, std::memory_order_relaxed); }

KernelObject::~KernelObject() { g_liveObjects.fetch_sub(1, std::memory_order_relaxed); }

std::size_t LiveKernelObjectsForTesting() { return g_liveObjects.load(std::memory_order_relaxed); }

DWORD SignalObject::Wait(DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!signalled_) {
    if (milliseconds == 0) return WAIT_TIMEOUT;
    if (milliseconds == INFINITE) {
      cv_.wait(lock, [this] { return signalled_; });
    } else {
      // Steady clock: a wall-clock step must neither cut a wait short nor stretch it.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
      // The predicate is checked once more after the deadline, so a signal that races
      // with the time-out is still taken rather than left for nobody.
      if (!cv_.wait_until(lock, deadline, [this] { return signalled_; })) return WAIT_TIMEOUT;
    }
  }
  if (!manualReset_) signalled_ = false;
  return WAIT_OBJECT_0;
}

void SignalObject::Signal() {
  std::lock_guard<std::mutex> lock(mu_);
  if (signalled_) return;
  signalled_ = true;
  // Auto-reset wakes one, which is enough: every waiter re-checks signalled_ under
  // mu_, and whichever takes it (the woken one or a newcomer) resets it, so one
  // Signal releases exactly one wait and none is lost.
  if (manualReset_) {
    cv_.notify_all();
  } else {
    cv_.notify_one();
  }
}

void SignalObject::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  signalled_ = false;
}

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) {
  if (h == nullptr) return WAIT_FAILED;
  return h->Wait(milliseconds);
}

BOOL CloseHandle(HANDLE h) {
  if (h == nullptr) return FALSE;
  h->Release();
  return TRUE;
}

HANDLE DuplicateHandle(HANDLE h) {
  if (h == nullptr) return nullptr;
  h->AddRef();
  return h;
}
