// The object behind a HANDLE. Private to the platform layer: the rest of the code
// sees only HANDLE and the functions of handle.h, event.h and thread.h.
//
// Ownership: every HANDLE given out is one reference. CloseHandle drops it,
// DuplicateHandle adds one, and a running thread holds one on its own object, so
// the object is freed by whoever lets go last, on whichever thread that is.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "platform/handle.h"

struct KernelObject {
 public:
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  void AddRef() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }

  // acq_rel so that everything done through any reference happens before the delete.
  void Release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Blocks until the object is signalled or `milliseconds` pass (INFINITE: no limit,
  // 0: look once). Returns WAIT_OBJECT_0 or WAIT_TIMEOUT.
  virtual DWORD Wait(DWORD milliseconds) = 0;

 protected:
  KernelObject();
  virtual ~KernelObject();

 private:
  std::atomic<ULONG> refs_{1};  // the creator's handle
};

// A signalled/non-signalled state with waiters: the common part of events and
// threads. An auto-reset object is reset by the one wait it releases; a manual-reset
// one stays signalled until Reset.
//
// mu_ is a leaf lock: nothing else is taken while it is held, and waiters sleep on
// cv_ with it released.
class SignalObject : public KernelObject {
 public:
  DWORD Wait(DWORD milliseconds) override;

  void Signal();
  void Reset();

 protected:
  SignalObject(bool manualReset, bool initialState) : manualReset_(manualReset), signalled_(initialState) {}

  std::mutex mu_;
  std::condition_variable cv_;
  const bool manualReset_;
  bool signalled_;  // guarded by mu_
};

// Objects created and not yet freed, all kinds together. For tests that check that
// closed handles and ended threads give their memory back.
std::size_t LiveKernelObjectsForTesting();
