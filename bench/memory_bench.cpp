// 4: memory. The heap bytes in use (malloc's own count, chunk overhead included) that
// 100,000 subscribed items with one subscriber add to a connected session. The link
// answers every SUBSCRIBE at once, so that only the server's memory is counted (a
// simulator in the same process would add its own subscription records).
#include <malloc.h>

#include <string>
#include <vector>

#include "bench/benchmarks.h"
#include "bench/instant_link.h"

namespace bench {

namespace {

constexpr int kItems = 100000;

// Every arena together: allocations of every thread.
double HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

}  // namespace

Benchmark MemoryPerItem() {
  Benchmark b;
  b.id = "4";
  b.title = "memory: heap per subscribed item, one subscriber, 100,000 items";
  b.targets["bytes per subscribed item"] = {Target::Kind::kAtMost, 512};
  b.runs = 3;
  b.measure = [](int runs) {
    InstantLinkClass linkClass;
    ServerRig rig(&linkClass);
    ControllerSimulator controller;  // for the scanner only
    SimConfig config;
    config.systemId = "bench-memory";
    StartController(&controller, config);
    std::vector<std::string> urls;
    for (int i = 0; i < kItems; ++i) urls.push_back("/BENCH/mem/" + std::to_string(i));

    std::vector<Figures> all;
    for (int run = 0; run < runs; ++run) {
      // A session of its own each run, so that every run starts from an empty database.
      ConnectedServer server(rig, controller);
      ComPtr<CountingSink> sink = CountingSink::Create();
      malloc_trim(0);
      const double before = HeapInUse();
      server.Subscribe(*sink.Get(), urls, "Value", RobContainData::Data);
      const double after = HeapInUse();
      all.push_back({{"bytes per subscribed item", "B", (after - before) / kItems}});
    }
    return all;
  };
  return b;
}

}  // namespace bench
