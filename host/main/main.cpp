// The process entry of robbrennicserver.
#include "common/process_lock.h"
#include "host/command_line.h"
#include "host/service_module.h"

int main(int argc, char** argv) {
  // The process-wide lock exists before anything else can run.
  ProcessLock();
  return CServiceModule::Instance().WinMain(CommandLineFromArguments(argc, argv));
}
