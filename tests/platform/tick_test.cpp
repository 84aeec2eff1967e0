#include <gtest/gtest.h>

#include <chrono>

#include "platform/tick.h"

namespace {

// Puts the offset back even when an assertion ends the test early.
struct OffsetGuard {
  ~OffsetGuard() { SetTickCountOffsetForTesting(0); }
};

}  // namespace

TEST(Tick, ElapsedTimeSurvivesTheWrapAtTwoToTheThirtyTwo) {
  OffsetGuard guard;
  SetTickCountOffsetForTesting(0);
  // Place the count 20 ms below the wrap, then watch it pass. A preemption between
  // placing and reading could already carry it over; place it again then.
  DWORD earlier = 0;
  for (int attempt = 0; attempt < 10 && earlier < 0xFFFF0000u; ++attempt) {
    SetTickCountOffsetForTesting(0);
    SetTickCountOffsetForTesting(DWORD{0xFFFFFFFF - 20} - GetTickCount());
    earlier = GetTickCount();
  }
  ASSERT_GE(earlier, 0xFFFF0000u);
  DWORD later = earlier;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (later >= earlier && std::chrono::steady_clock::now() < deadline) later = GetTickCount();
  ASSERT_LT(later, earlier) << "the count did not wrap";
  const DWORD elapsed = later - earlier;
  EXPECT_GE(elapsed, 1u);
  EXPECT_LE(elapsed, 1000u);
}

TEST(Tick, OffsetShiftsTheCount) {
  OffsetGuard guard;
  SetTickCountOffsetForTesting(0);
  const DWORD plain = GetTickCount();
  SetTickCountOffsetForTesting(1'000'000);
  const DWORD shifted = GetTickCount();
  EXPECT_GE(DWORD(shifted - plain), 1'000'000u);
  EXPECT_LE(DWORD(shifted - plain), 1'001'000u);
  SetTickCountOffsetForTesting(0);
  EXPECT_LE(DWORD(GetTickCount() - plain), 1'000u);
}

TEST(Tick, SleepWaitsAtLeastTheInterval) {
  const auto s0 = std::chrono::steady_clock::now();
  const DWORD t0 = GetTickCount();
  Sleep(30);
  const DWORD ticks = GetTickCount() - t0;
  const auto slept = std::chrono::steady_clock::now() - s0;
  EXPECT_GE(ticks, 30u);
  EXPECT_GE(slept, std::chrono::milliseconds(30));
  // The tick runs on the same clock as steady_clock, and its readings lie inside the
  // steady interval, so it cannot have counted more (give or take rounding).
  const auto sleptMs = std::chrono::duration_cast<std::chrono::milliseconds>(slept).count();
  EXPECT_LE(static_cast<long long>(ticks), sleptMs + 1);
}

TEST(Tick, SleepZeroReturns) {
  const auto s0 = std::chrono::steady_clock::now();
  Sleep(0);
  EXPECT_LT(std::chrono::steady_clock::now() - s0, std::chrono::seconds(1));
}
