#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

#include "platform/filetime.h"

namespace {

constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000;  // 1970-01-01 in 100 ns since 1601
constexpr std::int64_t kPerSecond = 10'000'000;

}  // namespace

TEST(FileTime, NowAgreesWithTheSystemClock) {
  const std::int64_t before = std::time(nullptr);
  FILETIME ft{};
  CoFileTimeNow(&ft);
  const std::int64_t after = std::time(nullptr);
  const auto now = static_cast<std::int64_t>(FileTimeToU64(ft));
  // time() may read a coarser clock than CoFileTimeNow; a margin of two seconds covers that.
  EXPECT_GE(now, kUnixEpochAsFileTime + (before - 2) * kPerSecond);
  EXPECT_LE(now, kUnixEpochAsFileTime + (after + 2) * kPerSecond);
}

TEST(FileTime, HalvesSplitTheSixtyFourBitValue) {
  FILETIME ft{};
  CoFileTimeNow(&ft);
  // Any date after 1970 needs more than 32 bits, so both halves carry the value.
  EXPECT_GT(ft.dwHighDateTime, 0x019DB1DEu);  // high half of 1970-01-01
  EXPECT_EQ(FileTimeToU64(ft) >> 32, ft.dwHighDateTime);
  EXPECT_EQ(static_cast<DWORD>(FileTimeToU64(ft)), ft.dwLowDateTime);
}

TEST(FileTime, SuccessiveReadingsDoNotGoBackNoticeably) {
  FILETIME a{}, b{};
  CoFileTimeNow(&a);
  CoFileTimeNow(&b);
  // The real-time clock may be stepped, so allow a second either way but no more.
  const std::int64_t diff =
      static_cast<std::int64_t>(FileTimeToU64(b)) - static_cast<std::int64_t>(FileTimeToU64(a));
  EXPECT_GE(diff, -kPerSecond);
  EXPECT_LE(diff, kPerSecond);
}

TEST(FileTime, ResolutionIsFinerThanASecond) {
  // A clock read only to the second would step by 10,000,000 units at a time.
  FILETIME a{}, b{};
  CoFileTimeNow(&a);
  bool changed = false;
  for (int i = 0; i < 10'000'000 && !changed; ++i) {
    CoFileTimeNow(&b);
    changed = FileTimeToU64(b) != FileTimeToU64(a);
  }
  ASSERT_TRUE(changed);
  EXPECT_LT(FileTimeToU64(b) - FileTimeToU64(a), static_cast<std::uint64_t>(kPerSecond / 10));
}
