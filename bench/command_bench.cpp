// 1a and 1b: the command path, from a client's SendCmd on the server object to the
// client's Complete.
#include <barrier>
#include <memory>
#include <thread>

#include "bench/benchmarks.h"
#include "bench/instant_link.h"
#include "bench/loopback_echo.h"
#include "components/link_protocol.h"
#include "platform/bstr.h"
#include "platform/codepage.h"
#include "requests/command_request.h"

namespace bench {

namespace {

// Commands per run of 1a, shared out among the calling threads.
constexpr long kThroughputCommands = 200000;
// Commands under way at once, all threads together: well inside the session's
// command queue (CAsynchServerThread::kQueueCapacity).
constexpr long kThroughputWindow = 1024;
// Round trips sent before any run is timed, on both the server and the echo, so the first measured
// run does not start cold.
constexpr int kWarmupRoundTrips = 1000;
constexpr int kMeasuredRoundTrips = 5000;

// One GET of the command item, as a client calls it.
struct GetCommand {
  // Builds the three BSTR arguments once, so the timed loops pay no string conversion per command.
  explicit GetCommand(const ConnectedServer& server)
      : url(server.Url(kItemUrl)), property(Utf8ToWide(kItemProperty)) {}
  CComBSTR word{u"GET"};
  CComBSTR url;
  CComBSTR property;
};

// Commands per second with `threads` callers, each keeping its share of the window
// under way.
double Throughput(ConnectedServer& server, int threads) {
  // Integer shares: with 8 threads each sends 200000 / 8 = 25000 commands and keeps at most 1024 /
  // 8 = 128 under way. The final check multiplies perThread back, so it matches whatever the
  // division yields.
  const long perThread = kThroughputCommands / threads;
  std::vector<ComPtr<CountingCallback>> callbacks;
  for (int t = 0; t < threads; ++t) callbacks.push_back(CountingCallback::Create(kThroughputWindow / threads));
  const GetCommand get(server);
  // The barrier counts the callers plus this thread, so the clock starts only once every caller is
  // ready, and thread start-up stays out of the figure.
  std::barrier start(threads + 1);
  std::vector<std::thread> callers;
  std::atomic<long> refused{0};
  for (int t = 0; t < threads; ++t) {
    // Each thread has a callback of its own, so windows and completions are counted per thread.
    // The raw pointer stays valid because callbacks outlives the joins.
    callers.emplace_back([&, callback = callbacks[t].Get()] {
      RobInParams in = callback->Params();
      start.arrive_and_wait();
      for (long i = 0; i < perThread; ++i) {
        // Blocks while this thread's window is full, until a Complete frees a place.
        callback->Acquire();
        if (FAILED(server->SendCmd(&in, get.word, get.url, get.property, nullptr))) refused.fetch_add(1);
      }
      // The thread ends only after its last completion, so the joined time covers SendCmd through
      // Complete for every command.
      callback->WaitCompleted(perThread);
    });
  }
  start.arrive_and_wait();
  const Clock::time_point begin = Clock::now();
  for (std::thread& caller : callers) caller.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  long completed = 0;
  for (const auto& callback : callbacks) {
    Require(callback->Failed() == 0, "a command failed");
    completed += callback->Completed();
  }
  Require(refused.load() == 0 && completed == perThread * threads, "commands were refused or not completed");
  // For example, 200000 commands in 0.8 s give 250000 commands/s.
  return static_cast<double>(completed) / seconds;
}

}  // namespace

SimItem CommandItem() {
  SimItem item;
  item.url = kItemUrl;
  item.property = kItemProperty;
  item.value = "42";
  return item;
}

// Encodes a REQUEST frame whose zero-filled body has the command's size, so the echo in 1b carries
// as many bytes as the GET does on the link.
size_t RequestFrameSize(const ConnectedServer& server) {
  const GetCommand get(server);
  const CommandRequest request(get.word, get.url, get.property, nullptr);
  std::vector<BYTE> buffer(request.Size(), 0);
  return link_protocol::Encode(link_protocol::RequestFrame(1, request.Service(), buffer.data(), buffer.size())).size();
}

std::vector<double> CommandRoundTrips(ConnectedServer& server, int count) {
  ComPtr<CountingCallback> callback = CountingCallback::Create();
  RobInParams in = callback->Params();
  const GetCommand get(server);
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(count));
  // i starts at 1 because the callback's completion count is cumulative: the i-th wait is for i
  // completions in all, so each command is timed alone from the call to its completion.
  for (int i = 1; i <= count; ++i) {
    const Clock::time_point start = Clock::now();
    Require(SUCCEEDED(server->SendCmd(&in, get.word, get.url, get.property, nullptr)), "SendCmd refused");
    Require(callback->WaitCompleted(i), "a command did not complete");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  Require(callback->Failed() == 0, "a command failed");
  return micros;
}

Benchmark CommandThroughput() {
  Benchmark b;
  b.id = "1a";
  b.title = "command path: SendCmd to Complete, link answering at once on the worker";
  b.targets["commands/s, 1 calling thread"] = {Target::Kind::kAtLeast, 200000};
  b.measure = [](int runs) {
    InstantLinkClass linkClass;
    ServerRig rig(&linkClass);
    // The scanner must know the controller; the link never talks to it.
    ControllerSimulator controller;
    SimConfig config;
    config.systemId = "bench-instant";
    StartController(&controller, config);
    ConnectedServer server(rig, controller);
    Throughput(server, 1);  // warm-up: allocator, caches, the worker's first passes
    std::vector<Figures> all;
    for (int run = 0; run < runs; ++run) {
      // Each run measures 1 thread and then 8 on the same server and controller, so both figures
      // of a run share its state.
      all.push_back({{"commands/s, 1 calling thread", "1/s", Throughput(server, 1)},
                     {"commands/s, 8 calling threads", "1/s", Throughput(server, 8)}});
    }
    return all;
  };
  return b;
}

Benchmark CommandRoundTrip() {
  Benchmark b;
  b.id = "1b";
  b.title = "command path: SendCmd to Complete over the TCP link to the simulator (loopback)";
  b.targets["median round trip / median echo"] = {Target::Kind::kAtMost, 2.5};
  b.measure = [](int runs) {
    ServerRig rig;
    ControllerSimulator controller;
    SimConfig config;
    config.systemId = "bench-rtt";
    config.items = {CommandItem()};
    StartController(&controller, config);
    ConnectedServer server(rig, controller);
    LoopbackEcho echo;
    const size_t frameBytes = RequestFrameSize(server);
    CommandRoundTrips(server, kWarmupRoundTrips);
    echo.RoundTrips(frameBytes, kWarmupRoundTrips);
    std::vector<Figures> all;
    for (int run = 0; run < runs; ++run) {
      const std::vector<double> command = CommandRoundTrips(server, kMeasuredRoundTrips);
      // The echo is timed right after the commands in every run, so the ratio compares both under
      // the same machine load. For example, a 60 us median against a 30 us echo gives 2.0, within
      // the 2.5 target.
      const std::vector<double> floor = echo.RoundTrips(frameBytes, kMeasuredRoundTrips);
      all.push_back({{"round trip, median", "us", Median(command)},
                     {"round trip, 99th percentile", "us", Percentile(command, 99)},
                     {"echo of " + std::to_string(frameBytes) + " bytes, median", "us", Median(floor)},
                     {"echo, 99th percentile", "us", Percentile(floor, 99)},
                     {"median round trip / median echo", "x", Median(command) / Median(floor)}});
    }
    return all;
  };
  return b;
}

}  // namespace bench
