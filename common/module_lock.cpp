/*
 * Keeps the module's lock count in an atomic; the unlock that brings it to 0 calls the installed
 * handler, if any, on that thread.
 */
#include "common/module_lock.h"

#include <atomic>

namespace {

std::atomic<LONG> g_lockCount{0};
std::atomic<void (*)()> g_unlockedHandler{nullptr};

}  // namespace

void LockModule() { ++g_lockCount; }

void UnlockModule() {
  if (--g_lockCount != 0) return;
  if (void (*handler)() = g_unlockedHandler.load()) handler();
}

LONG ModuleLockCount() { return g_lockCount.load(); }

void SetModuleUnlockedHandler(void (*handler)()) { g_unlockedHandler.store(handler); }
