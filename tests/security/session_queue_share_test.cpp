// Every client of a controller queues its requests on that controller's session. A
// client that queues faster than the controller answers (here: while the session waits
// for an answer the controller withholds) must not take the whole queue: past its
// share its own requests are refused at once, and the others' are still taken and
// answered.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "client/robbrennic_fixture.h"

namespace {

using namespace robbrennic_test;

constexpr char kHostileClient[] = HOSTILE_CLIENT_PATH;
// More requests than the whole queue holds.
constexpr int kFlood = 3000;
// The records one client may have queued: half the queue of 2000.
constexpr int kShare = 1000;

using SessionQueueShareTest = RobbrennicTest;

TEST_F(SessionQueueShareTest, AFloodingClientGetsItsShareAndTheOthersAreStillServed) {
  const Running watch = StartRobbrennic({"watch", kReg1, "Value"}, "watch");  // a victim, keeps the server up
  ASSERT_TRUE(watch.Says("watching")) << watch.Out();

  // The session's worker takes the hostile client's subscription and waits for the
  // controller's answer meanwhile: every later request stays queued.
  ASSERT_EQ(sim_.SetAnswering(false), S_OK);
  const Outcome attack = Spawn({kHostileClient, sim_.Address(), std::to_string(sim_.Port()), sim_.SystemId(),
                                "subscribe:/RAPID/T_ROB1/user/nosuch", "flood:" + std::to_string(kFlood)});
  EXPECT_EQ(attack.exit, 0) << attack.Passed();
  // Refused first (the codes in numeric order), then taken; the subscription itself
  // counts until the worker has taken it.
  const std::string lines = attack.out;
  std::smatch flood;
  const bool parsed = std::regex_match(
      lines, flood, std::regex("subscribe 0x00000000\nflood 0xc0040408\\*(\\d+) 0x00000000\\*(\\d+)\n"));
  EXPECT_TRUE(parsed) << attack.Passed();
  const int taken = parsed ? std::stoi(flood[2]) : 0;
  EXPECT_TRUE(taken == kShare || taken == kShare - 1) << lines;
  EXPECT_EQ(parsed ? taken + std::stoi(flood[1]) : 0, kFlood) << lines;

  // Another client's requests wait their turn behind the share and are answered.
  std::vector<std::string> get{kTool, "--address", sim_.Address(), "--port", std::to_string(sim_.Port()),
                               "--sysid", sim_.SystemId(), "--timeout", "60000", "get", kReg1, "Value"};
  const Running victim = Launch(get, "victim");
  EXPECT_EQ(sim_.SetAnswering(true), S_OK);
  const Outcome answered = Finish(victim);
  EXPECT_EQ(answered.exit, 0) << answered.Passed();
  EXPECT_EQ(answered.out, "42\n");
  ::kill(watch.pid, SIGINT);
  EXPECT_EQ(Finish(watch).exit, 0);
}

}  // namespace
