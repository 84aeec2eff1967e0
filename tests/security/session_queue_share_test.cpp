// Every client of a controller queues its requests on that controller's session. A
// client that queues faster than the controller answers (here: while the session waits
// for an answer the controller withholds) must not take the whole queue: past its
// share its own requests are refused at once, and the others' are still taken and
// answered - in turn with the flood, not behind all of it.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "hostile_fixture.h"

namespace {

using namespace robbrennic_test;

// More requests than the whole queue holds.
constexpr int kFlood = 3000;
// The records one client may have queued: half the queue of 2000.
constexpr int kShare = 1000;

constexpr char kReg2[] = "/RAPID/T_ROB1/user/reg2";

class SessionQueueShareTest : public HostileClientTest {
 protected:
  // reg2 counts the flood's SETs that reached the controller.
  void Configure(SimConfig* config) override { config->items.push_back({kReg2, "Value", "", "0"}); }
};

TEST_F(SessionQueueShareTest, AFloodingClientGetsItsShareAndTheOthersAreStillServed) {
  // The session's worker takes the hostile client's subscription and waits for the
  // controller's answer meanwhile: every later request stays queued.
  StartVictimWatch();
  ASSERT_EQ(sim_.SetAnswering(false), S_OK);
  const std::vector<std::string> attack =
      Hostile({"subscribe:/RAPID/T_ROB1/user/nosuch", "flood:" + std::to_string(kFlood)});
  // Refused first (the codes in numeric order), then taken; the subscription itself
  // counts until the worker has taken it.
  ASSERT_EQ(attack.size(), 2u);
  EXPECT_EQ(attack[0], "subscribe 0x00000000");
  std::smatch flood;
  const bool parsed = std::regex_match(attack[1], flood, std::regex("flood 0xc0040409\\*(\\d+) 0x00000000\\*(\\d+)"));
  EXPECT_TRUE(parsed) << attack[1];
  const int taken = parsed ? std::stoi(flood[2]) : 0;
  EXPECT_TRUE(taken == kShare || taken == kShare - 1) << attack[1];
  EXPECT_EQ(parsed ? taken + std::stoi(flood[1]) : 0, kFlood) << attack[1];
  // Another client's requests wait their turn behind the share and are answered.
  std::vector<std::string> get{kTool, "--address", sim_.Address(), "--port", std::to_string(sim_.Port()),
                               "--sysid", sim_.SystemId(), "--timeout", "60000", "get", kReg1, "Value"};
  const Running victim = Launch(get, "victim");
  EXPECT_EQ(sim_.SetAnswering(true), S_OK);
  ExpectVictimServed(Finish(victim));
}

// The session takes one record of each client in turn. A client that has its share
// queued (SETs of reg2 to 1, 2, ..) while the controller withholds an answer holds the
// victim's GET, queued after them, back by one of them: the victim reads 1, where
// taking the records in the order they came would give it the flood's last value.
TEST_F(SessionQueueShareTest, AnotherClientsRequestWaitsForOneOfTheFloodNotForAllOfIt) {
  // The victim connects while the controller answers, then waits to be told.
  const Running victim = LaunchHostile({"pause", std::string("get:") + kReg2}, "victim");
  EXPECT_TRUE(victim.Says("paused\n")) << victim.Out();
  EXPECT_EQ(sim_.SetAnswering(false), S_OK);
  // The worker takes the subscription and waits for the controller meanwhile; the
  // subscription and the SETs make up the share. The hostile stays: its Disconnect
  // would wait behind its flood.
  const Running hostile = LaunchHostile(
      {"subscribe:" + std::string(kMissing), "setflood:" + std::to_string(kShare - 1), "hold"}, "hostile");
  EXPECT_TRUE(hostile.Says("hold\n")) << hostile.Out();
  EXPECT_EQ(Lines(hostile.Out()), (std::vector<std::string>{"subscribe 0x00000000", "setflood 0x00000000*999", "hold"}));
  ::kill(victim.pid, SIGUSR1);
  EXPECT_TRUE(victim.Says("queued 0x00000000\n")) << victim.Out();
  EXPECT_EQ(sim_.SetAnswering(true), S_OK);
  const Outcome served = Finish(victim);
  EXPECT_EQ(served.exit, 0) << served.Passed();
  EXPECT_EQ(served.out, "paused\nresumed\nqueued 0x00000000\nget 0x00000000 1\n");
  ::kill(hostile.pid, SIGKILL);
  Finish(hostile);
}

}  // namespace
