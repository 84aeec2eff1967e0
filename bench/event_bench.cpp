// 2: the event path. The simulator pushes bursts of changes of many subscribed items;
// they travel the real path: the link's reader thread, the session, the data
// handler's queue, the dispatch thread, the event database, the client's OnChange.
#include <string>
#include <vector>

#include "bench/benchmarks.h"

namespace bench {

namespace {

constexpr int kItemsPerShape = 1000;
constexpr long kEventsPerRun = 200000;
// Events pushed and not yet delivered, at most: below the data handler's event queue
// limit (CBrennicDataHndl::kEventQueueLimit), so that no event is refused and the
// figure is the path's pace rather than that of a queue that overflows.
constexpr long kInFlight = 3000;
// How long the last events of a run may take once everything has been pushed.
constexpr std::chrono::milliseconds kDrainLimit{10000};

struct Shape {
  RobContainData data;
  const char* name;
};
constexpr Shape kShapes[] = {
    {RobContainData::Data, "Data"}, {RobContainData::BinaryData, "BinaryData"}, {RobContainData::NoData, "NoData"}};
constexpr int kBufferSizes[] = {1, 50};

std::string ItemUrl(const Shape& shape, int i) { return std::string("/BENCH/") + shape.name + "/" + std::to_string(i); }

SimConfig EventConfig() {
  SimConfig config;
  config.systemId = "bench-events";
  config.items = {CommandItem()};
  for (const Shape& shape : kShapes) {
    for (int i = 0; i < kItemsPerShape; ++i) {
      SimItem item;
      item.url = ItemUrl(shape, i);
      item.property = "Value";
      item.value = "0";
      config.items.push_back(item);
    }
  }
  return config;
}

// One subscriber's items of one shape, subscribed.
struct Subscribed {
  ComPtr<CountingSink> sink = CountingSink::Create();
  std::vector<ItemKey> keys;
};

struct Pace {
  double eventsPerSecond;
  double readerMicrosPerEvent;
  double dispatchMicrosPerEvent;
};

// Pushes kEventsPerRun events to `target` in bursts of one round over its items, each
// burst once the path has room for it.
Pace Push(ControllerSimulator& controller, Subscribed& target, int itemsPerBuffer, clockid_t reader) {
  const long perRound = static_cast<long>(target.keys.size());
  const long start = target.sink->Events();
  // The dispatch thread's clock is known once it has delivered one event.
  Require(SUCCEEDED(controller.PushEvents(target.keys, 1, itemsPerBuffer)) && target.sink->WaitEvents(start + perRound),
          "the first burst was not delivered");
  const clockid_t dispatch = target.sink->DeliveringThreadClock();
  const long first = target.sink->Events();
  const double readerStart = CpuSeconds(reader);
  const double dispatchStart = CpuSeconds(dispatch);
  const Clock::time_point begin = Clock::now();
  long pushed = 0;
  while (pushed < kEventsPerRun) {
    Require(target.sink->WaitEvents(first + pushed + perRound - kInFlight), "events stopped coming");
    Require(SUCCEEDED(controller.PushEvents(target.keys, 1, itemsPerBuffer)), "PushEvents failed");
    pushed += perRound;
  }
  Require(target.sink->WaitEvents(first + pushed, kDrainLimit), "events were lost");
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  const auto events = static_cast<double>(pushed);
  return {events / seconds, (CpuSeconds(reader) - readerStart) * 1e6 / events,
          (CpuSeconds(dispatch) - dispatchStart) * 1e6 / events};
}

// The link's reader thread completes the requests: a command's completion tells its
// CPU clock.
clockid_t ReaderThreadClock(ConnectedServer& server) {
  ComPtr<CountingCallback> callback = CountingCallback::Create();
  RobInParams in = callback->Params();
  CComBSTR get(u"GET");
  CComBSTR url(server.Url(kItemUrl));
  CComBSTR property(u"Value");
  Require(SUCCEEDED(server->SendCmd(&in, get, url, property, nullptr)) && callback->WaitCompleted(1),
          "the command did not complete");
  return callback->CompletingThreadClock();
}

}  // namespace

Benchmark EventDelivery() {
  Benchmark b;
  b.id = "2";
  b.title = "event path: simulator -> link reader -> session -> dispatch -> OnChange, one subscriber";
  b.targets["events/s, Data, 1 item/buffer"] = {Target::Kind::kAtLeast, 300000};
  b.measure = [](int runs) {
    ServerRig rig;
    ControllerSimulator controller;
    StartController(&controller, EventConfig());
    ConnectedServer server(rig, controller);
    const clockid_t reader = ReaderThreadClock(server);
    std::vector<Subscribed> subscribers(std::size(kShapes));
    for (size_t s = 0; s < std::size(kShapes); ++s) {
      std::vector<std::string> urls;
      for (int i = 0; i < kItemsPerShape; ++i) {
        urls.push_back(ItemUrl(kShapes[s], i));
        subscribers[s].keys.push_back({urls.back(), "Value", ""});
      }
      server.Subscribe(*subscribers[s].sink.Get(), urls, "Value", kShapes[s].data);
    }
    std::vector<Figures> all;
    for (int run = 0; run < runs; ++run) {
      Figures figures;
      for (int itemsPerBuffer : kBufferSizes) {
        for (size_t s = 0; s < std::size(kShapes); ++s) {
          const std::string variant =
              std::string(kShapes[s].name) + ", " + std::to_string(itemsPerBuffer) + " item" +
              (itemsPerBuffer == 1 ? "" : "s") + "/buffer";
          const Pace pace = Push(controller, subscribers[s], itemsPerBuffer, reader);
          figures.push_back({"events/s, " + variant, "1/s", pace.eventsPerSecond});
          figures.push_back({"  link reader CPU per event, " + variant, "us", pace.readerMicrosPerEvent});
          figures.push_back({"  dispatch CPU per event, " + variant, "us", pace.dispatchMicrosPerEvent});
        }
      }
      all.push_back(std::move(figures));
    }
    return all;
  };
  return b;
}

}  // namespace bench
