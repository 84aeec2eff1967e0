// The simulator used from several threads at once: clients on their own threads
// while the owner changes items and reads statistics.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "sim_client.h"
#include "tools/sim/controller_simulator.h"

namespace {

constexpr int kClients = 4;
constexpr int kRequestsEach = 50;
constexpr int kChanges = 100;

TEST(SimConcurrencyTest, ClientsAndOwnerTogetherLoseNothingAndKeepOrder) {
  ControllerSimulator sim;
  std::string error;
  ASSERT_EQ(sim.Start(TestConfig(), &error), S_OK) << error;
  // The latch counts the clients plus the owner thread, so no value changes until every client has
  // subscribed or given up.
  std::latch subscribed(kClients + 1);
  std::vector<int> answered(kClients, 0);
  std::vector<std::vector<std::string>> seen(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      SimClient client;
      // The subscribe request goes out only if Open returned a hello reply.
      const bool open = client.Open(sim.Address(), sim.Port()).has_value() &&
                        client.Request(kLinkServiceTextCommand, RadSubscribeRequest({"/a/RAPID/reg1", "Value", "", false, 0}));
      // Counting down even after a failure keeps the owner from waiting for ever.
      subscribed.count_down();
      if (!open) return;
      for (int i = 0; i < kRequestsEach; ++i) {
        // Each client writes its own index to the blob, so the writes of all clients interleave on
        // the simulator.
        const std::optional<Frame> reply = client.Request(
            kLinkServiceBinaryCommand, RadCommandRequest(u"WRITE", "/a/RAPID/blob", "Data", std::to_string(c)));
        // Only thread c writes answered[c]; it is read only after join.
        answered[c] += reply && reply->status == S_OK ? 1 : 0;
      }
      for (int i = 0; i < kChanges; ++i) {
        const std::optional<Frame> frame = client.Next(FrameType::kEvent);
        const std::optional<ReceivedEvent> event = frame ? ReadEventFrame(*frame) : std::nullopt;
        // Each change must arrive as a buffer of one event. Anything else ends the thread early,
        // which leaves seen[c] short so the comparison below fails.
        if (!event || event->events.size() != 1) return;
        seen[c].push_back(event->events[0].text);
      }
    });
  }
  subscribed.arrive_and_wait();
  for (int i = 0; i < kChanges; ++i) {
    EXPECT_EQ(sim.SetValue({"/RAPID/reg1", "Value", ""}, std::to_string(i)), S_OK);
    // Reading the statistics on the owner thread runs alongside the clients' traffic.
    sim.Stats();
  }
  for (std::thread& t : clients) t.join();

  std::vector<std::string> expected;
  for (int i = 0; i < kChanges; ++i) expected.push_back(std::to_string(i));
  for (int c = 0; c < kClients; ++c) {
    EXPECT_EQ(answered[c], kRequestsEach) << c;
    EXPECT_EQ(seen[c], expected) << c;
  }
  // 4 clients times (50 writes plus 1 subscribe) makes 204 requests.
  EXPECT_TRUE(sim.WaitStats([](const SimStats& s) { return s.requests == kClients * (kRequestsEach + 1); }, kFakeWaitMs));
}

TEST(SimConcurrencyTest, StopWhileClientsAreBusyEndsEveryLink) {
  ControllerSimulator sim;
  std::string error;
  ASSERT_EQ(sim.Start(TestConfig(), &error), S_OK) << error;
  // Stop is called only after every client has opened or failed.
  std::latch open(kClients + 1);
  std::vector<std::thread> clients;
  std::vector<int> closed(kClients, 0);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      SimClient client;
      const bool ok = client.Open(sim.Address(), sim.Port()).has_value();
      open.count_down();
      if (!ok) return;
      // Requests until the simulator goes; then the link must be seen to end.
      while (client.Request(kLinkServiceTextCommand, RadCommandRequest(u"GET", "/a/RAPID/reg1", "Value", ""))) {
      }
      // Each thread records whether its client saw the link end after its last request failed.
      closed[c] = client.WaitClosed() ? 1 : 0;
    });
  }
  open.arrive_and_wait();
  // Stop runs while requests are still in flight on every link.
  sim.Stop();
  for (std::thread& t : clients) t.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(closed[c], 1) << c;
}

}  // namespace
