// FILETIME: 100 ns intervals since 1601-01-01 UTC, split into two 32-bit halves.
#pragma once

#include <cstdint>

#include "platform/win_types.h"

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using _FILETIME = FILETIME;

// The current time from the real-time clock.
void CoFileTimeNow(FILETIME* ft);

inline std::uint64_t FileTimeToU64(const FILETIME& ft) {
  return (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}
