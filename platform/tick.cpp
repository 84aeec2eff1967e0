#include "platform/tick.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace {

std::atomic<DWORD> g_tickOffset{0};

}  // namespace

DWORD GetTickCount() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t ms =
      static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000u;
  // Unsigned arithmetic: truncation to 32 bits and the offset both wrap modulo 2^32.
  return static_cast<DWORD>(ms) + g_tickOffset.load(std::memory_order_relaxed);
}

void Sleep(DWORD milliseconds) {
  // sleep_for resumes after signals, so the whole interval is slept.
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void SetTickCountOffsetForTesting(DWORD offset) { g_tickOffset.store(offset, std::memory_order_relaxed); }
