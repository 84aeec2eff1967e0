/*
 * Holds the test time scale as one atomic divisor, read by Ms and swapped by ScopedTimeScale.
 */
#include "common/timing.h"

#include <atomic>

namespace {
std::atomic<DWORD> g_divisor{1};
}

DWORD Ms(Duration d) {
  DWORD ms = d.productionMs / g_divisor.load(std::memory_order_relaxed);
  // Integer division can reach zero; for example 500 ms with divisor 1000 gives 0, raised to 1.
  return ms > 0 ? ms : 1;
}

ScopedTimeScale::ScopedTimeScale(DWORD divisor)
    : previous_(g_divisor.exchange(divisor > 0 ? divisor : 1, std::memory_order_relaxed)) {}

ScopedTimeScale::~ScopedTimeScale() { g_divisor.store(previous_, std::memory_order_relaxed); }
