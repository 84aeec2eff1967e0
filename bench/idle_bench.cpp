// 5: idle cost. 100 connected, idle controller sessions over 30 seconds, with the
// real durations (worker passes, dispatch passes, keepalives). The controllers are
// simulators in a child process (this executable started again with
// kServeControllersSwitch), so that this process's CPU clock counts the server
// alone. The network scanner, which belongs to the clients, is told to probe only
// once, when each controller is added.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchmarks.h"
#include "bench/child_process.h"

namespace bench {

namespace {

constexpr int kSessions = 100;
constexpr std::chrono::seconds kSettle{2};
constexpr std::chrono::seconds kWindow{30};
// Probe rounds of the scanner: none within the benchmark.
constexpr ULONG kNoProbeRounds = 24 * 3600 * 1000;

double ProcessCpuSeconds() { return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }

long ContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

}  // namespace

int ServeIdleControllers(int count) {
  std::vector<std::unique_ptr<ControllerSimulator>> controllers;
  for (int i = 0; i < count; ++i) {
    SimConfig config;
    config.systemId = "idle-" + std::to_string(i);
    config.items = {CommandItem()};
    controllers.push_back(std::make_unique<ControllerSimulator>());
    std::string error;
    if (FAILED(controllers.back()->Start(config, &error))) {
      std::fprintf(stderr, "controller %d: %s\n", i, error.c_str());
      return 1;
    }
    std::printf("%u %s\n", static_cast<unsigned>(controllers.back()->Port()), config.systemId.c_str());
  }
  std::fflush(stdout);
  char ignored[256];
  while (read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
  }
  return 0;
}

Benchmark IdleCost(const std::string& self) {
  Benchmark b;
  b.id = "5";
  b.title = "idle cost: 100 connected, idle controller sessions, real durations, 30 s";
  b.targets["server CPU, % of one core"] = {Target::Kind::kAtMost, 1.0};
  b.runs = 1;
  b.measure = [self](int runs) {
    ControllerProcess child(self, kSessions);
    ServerRig rig;
    rig.SetProbeInterval(kNoProbeRounds);
    std::vector<std::unique_ptr<ConnectedServer>> sessions;
    for (int i = 0; i < kSessions; ++i) {
      const auto [port, sysid] = child.Next();
      sessions.push_back(std::make_unique<ConnectedServer>(rig, Controller("127.0.0.1", port, sysid)));
    }
    std::vector<Figures> all;
    for (int run = 0; run < runs; ++run) {
      std::this_thread::sleep_for(kSettle);
      const double cpuStart = ProcessCpuSeconds();
      const long switchesStart = ContextSwitches();
      const Clock::time_point begin = Clock::now();
      std::this_thread::sleep_for(kWindow);
      const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
      const double cpu = ProcessCpuSeconds() - cpuStart;
      all.push_back({{"server CPU, % of one core", "%", cpu / seconds * 100},
                     {"context switches per second", "1/s", static_cast<double>(ContextSwitches() - switchesStart) / seconds}});
    }
    sessions.clear();
    return all;
  };
  return b;
}

}  // namespace bench
