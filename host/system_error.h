// System error codes (registry results, errno values) as HRESULTs and as the
// process's exit status.
#pragma once

#include <cstdint>

#include "platform/hresult.h"
#include "platform/win_types.h"

// The error code as a failure HRESULT in the Win32 facility; 0 stays S_OK.
constexpr HRESULT HResultFromWin32(LONG error) {
  return error <= 0 ? error : MakeHr((static_cast<std::uint32_t>(error) & 0xFFFFu) | 0x80070000u);
}

// The exit status for a result: 0 for 0, otherwise the low byte, or 1 when that byte
// is 0, so that no failure ever leaves the process with the status of success.
constexpr int ExitStatusOf(LONG result) {
  if (result == 0) return 0;
  const int low = static_cast<int>(static_cast<std::uint32_t>(result) & 0xFFu);
  return low != 0 ? low : 1;
}
