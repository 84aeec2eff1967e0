// The process entry of robbrennicserver.
#include <cstdlib>

#include "common/process_lock.h"
#include "common/timing.h"
#include "host/command_line.h"
#include "host/descriptor_limit.h"
#include "host/service_module.h"

namespace {

// The divisor in ROBBRENNIC_TIME_SCALE (a whole number from 1 to 1000), else 1. Tests
// that run the server as a process of their own set it to shorten every duration of
// common/timing.h, as ScopedTimeScale does in a test process; production leaves it unset.
DWORD TimeScaleFromEnvironment() {
  const char* text = std::getenv("ROBBRENNIC_TIME_SCALE");
  if (text == nullptr) return 1;
  char* end = nullptr;
  const unsigned long divisor = std::strtoul(text, &end, 10);
  return end != text && *end == '\0' && divisor >= 1 && divisor <= 1000 ? static_cast<DWORD>(divisor) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The process-wide lock exists before anything else can run.
  ProcessLock();
  // Set before any thread reads a duration; it lasts as long as the process.
  const ScopedTimeScale scale(TimeScaleFromEnvironment());
  RaiseDescriptorLimit();
  return CServiceModule::Instance().WinMain(CommandLineFromArguments(argc, argv));
}
