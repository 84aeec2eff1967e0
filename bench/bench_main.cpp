// robbrennic-bench: the server's performance figures (docs/performance.md).
//
//   robbrennic-bench [--runs N] [--only ID[,ID...]] [--trace LEVEL]
//
// Runs the benchmarks 1a, 1b, 2, 3, 4, 5, 6a, 6b, 6c, 6d in turn (or those --only names), each N
// times (default 5; the memory and idle benchmarks fewer, see their files), and
// prints the median of every figure next to its target. Exit status 0 when every
// target is met, 1 otherwise, 2 for bad options. The server's trace lines go to
// standard error; --trace sets the server's trace level (common/trace.h bits, hex).
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchmarks.h"
#include "common/trace.h"
#include "platform/apartment.h"

namespace {

struct Options {
  int runs = 5;
  std::set<std::string> only;
  DWORD traceLevel = kInitialTraceLevel;
};

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      options->runs = std::atoi(argv[++i]);
      if (options->runs < 1) return false;
    } else if (arg == "--trace" && i + 1 < argc) {
      options->traceLevel = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 16));
    } else if (arg == "--only" && i + 1 < argc) {
      std::stringstream list(argv[++i]);
      for (std::string id; std::getline(list, id, ',');) options->only.insert(id);
    } else {
      return false;
    }
  }
  return true;
}

std::string CpuModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown CPU";
}

// The figures depend on what else runs: the load average is printed with them.
std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void PrintMachine() {
  utsname name{};
  uname(&name);
  std::printf("machine: %s, %u logical CPUs, %s %s %s; load average %s\n\n", CpuModel().c_str(),
              std::thread::hardware_concurrency(), name.sysname, name.release, name.machine, LoadAverage().c_str());
}

// This executable, for the child process of the idle benchmark.
std::string SelfPath() {
  std::vector<char> path(4096);
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
  return n > 0 ? std::string(path.data(), static_cast<size_t>(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == bench::kServeControllersSwitch)
    return bench::ServeIdleControllers(std::atoi(argv[2]));
  if (argc > 1 && std::string(argv[1]) == bench::kTransportClientSwitch) return bench::RunTransportClient(argc, argv);

  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr, "usage: %s [--runs N] [--only 1a,1b,2,3,4,5,6a,6b,6c,6d] [--trace LEVEL]\n", argv[0]);
    return 2;
  }
  SetTraceLevelValue(options.traceLevel);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  PrintMachine();
  const std::vector<bench::Benchmark> all = {bench::CommandThroughput(), bench::CommandRoundTrip(),
                                             bench::EventDelivery(),     bench::Reestablishing(),
                                             bench::MemoryPerItem(),     bench::IdleCost(SelfPath()),
                                             bench::TransportCalls(SelfPath()), bench::TransportEvents(SelfPath()),
                                             bench::TransportIdle(SelfPath()), bench::TransportFlood(SelfPath())};
  std::vector<std::string> missed;
  for (const bench::Benchmark& benchmark : all) {
    if (!options.only.empty() && options.only.count(benchmark.id) == 0) continue;
    if (!bench::RunAndReport(benchmark, options.runs)) missed.push_back(benchmark.id);
  }
  CoUninitialize();
  if (missed.empty()) {
    std::printf("every target met\n");
    return 0;
  }
  std::printf("targets missed or benchmarks failed:");
  for (const std::string& id : missed) std::printf(" %s", id.c_str());
  std::printf("\n");
  return 1;
}
