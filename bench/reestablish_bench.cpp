// 3: re-establishing. A session holds 10,000 subscriptions; the simulator drops the
// link. From the link's return (the first request the controller receives on the
// new link) to the client's CONNECTED, which the session reports once every
// subscription has been made again, up to 20 to one multi-subscription request.
#include <string>
#include <vector>

#include "bench/benchmarks.h"
#include "common/timing.h"

namespace bench {

namespace {

constexpr int kSubscriptions = 10000;
// What the target counts: 10,000 subscriptions at 20 to a request.
constexpr double kBudgetRequests = 500;
constexpr int kRoundTripsPerRun = 2000;
// Shortens the session's wait before it reconnects (10 s) and every other duration
// alike; what is measured starts only once the link is back.
constexpr DWORD kTimeScale = 5;

std::string ItemUrl(int i) { return "/BENCH/sub/" + std::to_string(i); }

SimConfig ManyItems() {
  SimConfig config;
  config.systemId = "bench-reestablish";
  config.items = {CommandItem()};
  for (int i = 0; i < kSubscriptions; ++i) {
    SimItem item;
    item.url = ItemUrl(i);
    item.property = "Value";
    item.value = "0";
    config.items.push_back(item);
  }
  return config;
}

// Drops the link and measures its re-establishing; figures of one run. The round
// trip of the budget is that of 1b: a session without subscriptions (`plain`).
Figures DropAndMeasure(ControllerSimulator& controller, ConnectedServer& server, CountingSink& items,
                       ConnectedServer& plain) {
  const double roundTrip = Median(CommandRoundTrips(plain, kRoundTripsPerRun));
  const int before = controller.Stats().requests;
  Require(SUCCEEDED(controller.DropLinks()), "DropLinks");
  Require(server.State().WaitStateOtherThan(u"CONNECTED"), "the session did not notice the link's loss");
  Require(controller.WaitStats([&](const SimStats& s) { return s.requests > before; },
                               static_cast<DWORD>(std::chrono::milliseconds(kStepLimit).count())),
          "the link did not come back");
  const Clock::time_point back = Clock::now();
  Require(server.State().WaitState(u"CONNECTED"), "the session did not report CONNECTED again");
  const double millis = std::chrono::duration<double, std::milli>(server.State().LastStateTime() - back).count();

  // Every subscription is live again: a change of the last item reaches its subscriber
  // (a value it never had, so that the database sees a change).
  const long seen = items.Events();
  Require(SUCCEEDED(controller.SetValue({ItemUrl(kSubscriptions - 1), "Value", ""}, "v" + std::to_string(seen))) &&
              items.WaitEvents(seen + 1),
          "the last subscription does not deliver after re-establishing");
  const int requests = controller.Stats().requests - before;
  return {{"time from the link's return to CONNECTED", "ms", millis},
          {"requests it took", "", static_cast<double>(requests)},
          {"command round trip (1b) in the same run, median", "us", roundTrip},
          {"time / (500 x round trip)", "x", millis * 1000 / (kBudgetRequests * roundTrip)}};
}

}  // namespace

Benchmark Reestablishing() {
  Benchmark b;
  b.id = "3";
  b.title = "re-establishing 10,000 subscriptions after the simulator dropped the link";
  b.targets["time / (500 x round trip)"] = {Target::Kind::kAtMost, 1.2};
  b.measure = [](int runs) {
    ScopedTimeScale scale(kTimeScale);
    ServerRig rig;
    ControllerSimulator controller;
    StartController(&controller, ManyItems());
    ConnectedServer server(rig, controller);
    ControllerSimulator plainController;
    SimConfig plainConfig;
    plainConfig.systemId = "bench-reestablish-rtt";
    plainConfig.items = {CommandItem()};
    StartController(&plainController, plainConfig);
    ConnectedServer plain(rig, plainController);
    ComPtr<CountingSink> items = CountingSink::Create();
    std::vector<std::string> urls;
    for (int i = 0; i < kSubscriptions; ++i) urls.push_back(ItemUrl(i));
    server.Subscribe(*items.Get(), urls, "Value", RobContainData::Data);
    std::vector<Figures> all;
    for (int run = 0; run < runs; ++run) all.push_back(DropAndMeasure(controller, server, *items.Get(), plain));
    return all;
  };
  return b;
}

}  // namespace bench
