// The configuration file reader on arbitrary file contents: it must never crash,
// and whatever the file says, the settings it leaves obey the reader's own rules.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/configuration.h"

namespace {

bool IsPriorityClass(DWORD c) {
  return c == IDLE_PRIORITY_CLASS || c == BELOW_NORMAL_PRIORITY_CLASS || c == NORMAL_PRIORITY_CLASS ||
         c == ABOVE_NORMAL_PRIORITY_CLASS || c == HIGH_PRIORITY_CLASS || c == REALTIME_PRIORITY_CLASS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ServerConfiguration config;
  ApplyConfigurationBytes(std::string_view(reinterpret_cast<const char*>(data), size), &config);
  // The send interval always ends below the receive interval (or at 0 with it).
  const bool intervalsOk = config.receiveInterval == 0 ? config.sendInterval == 0
                                                       : config.sendInterval < config.receiveInterval;
  if (!intervalsOk || !IsPriorityClass(config.priorityClass)) __builtin_trap();
  if (config.ftpDefaultUser.size() > kMaxConfigValueChars || config.ftpDefaultPassword.size() > kMaxConfigValueChars)
    __builtin_trap();
  return 0;
}
