// A waiting call (a Sync path or FTP credential call) holds one of the server's call
// threads until its record is answered. A client that asks for a refused record and no
// time-out must not keep those threads: the refusal wakes it, so the server keeps
// serving the other clients.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/robbrennic_fixture.h"

namespace {

using namespace robbrennic_test;

constexpr char kHostileClient[] = HOSTILE_CLIENT_PATH;
// The calls at once: as many as the server has call threads.
constexpr int kCallThreads = 64;
// The hostile client's calls are answered at once; one still running by then is stuck.
constexpr int kAnsweredWithinMs = 20000;

using WaitingCallsTest = RobbrennicTest;

TEST_F(WaitingCallsTest, RefusedPathsWithoutTimeOutWakeTheirCallersAndTheServerServesTheOthers) {
  const Running watch = StartRobbrennic({"watch", kReg1, "Value"}, "watch");  // a victim, keeps the server up
  ASSERT_TRUE(watch.Says("watching")) << watch.Out();

  const Running hostile = Launch({kHostileClient, sim_.Address(), std::to_string(sim_.Port()), sim_.SystemId(),
                                  "emptypath:" + std::to_string(kCallThreads)},
                                 "hostile");
  const Outcome attack = Finish(hostile, kAnsweredWithinMs);
  EXPECT_EQ(attack.exit, 0) << attack.Passed();
  EXPECT_EQ(Lines(attack.out),
            std::vector<std::string>{"emptypath 0x80070057*" + std::to_string(kCallThreads)})
      << attack.Passed();

  const Outcome victim = Robbrennic({"get", kReg1, "Value"});
  EXPECT_EQ(victim.exit, 0) << victim.Passed();
  EXPECT_EQ(victim.out, "42\n");
  ::kill(watch.pid, SIGINT);
  EXPECT_EQ(Finish(watch).exit, 0);
}

}  // namespace
