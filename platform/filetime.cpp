#include "platform/filetime.h"

#include <time.h>

namespace {

// Seconds from 1601-01-01 to 1970-01-01, both UTC.
constexpr std::uint64_t kEpochDeltaSeconds = 11644473600ull;
constexpr std::uint64_t kTicksPerSecond = 10'000'000ull;  // 100 ns units

}  // namespace

void CoFileTimeNow(FILETIME* ft) {
  if (!ft) return;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // A clock set before 1601 cannot happen on a running controller PC; clamp rather than wrap.
  const std::int64_t secs = static_cast<std::int64_t>(ts.tv_sec) + static_cast<std::int64_t>(kEpochDeltaSeconds);
  const std::uint64_t t =
      secs < 0 ? 0 : static_cast<std::uint64_t>(secs) * kTicksPerSecond + static_cast<std::uint64_t>(ts.tv_nsec) / 100;
  ft->dwLowDateTime = static_cast<DWORD>(t);
  ft->dwHighDateTime = static_cast<DWORD>(t >> 32);
}
