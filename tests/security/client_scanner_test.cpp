// The scanner handed to CreateRobBrennicServer is asked about the controller while
// the server object is made, which the server does under its process-wide lock. A
// client that hands in a scanner of its own process would have the server call into
// it there, and could answer as slowly as it likes while every other client's
// create, disconnect and status wait. Only the server's own scanners are taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/robbrennic_fixture.h"

namespace {

using namespace robbrennic_test;

constexpr char kHostileClient[] = HOSTILE_CLIENT_PATH;

using ClientScannerTest = RobbrennicTest;

TEST_F(ClientScannerTest, AScannerOfAClientProcessIsRefusedAndNeverCalled) {
  const Running watch = StartRobbrennic({"watch", kReg1, "Value"}, "watch");  // a victim, keeps the server up
  ASSERT_TRUE(watch.Says("watching")) << watch.Out();

  const Outcome attack = Spawn({kHostileClient, sim_.Address(), std::to_string(sim_.Port()), sim_.SystemId(),
                                "ownscanner:PLANTED-" + sim_.SystemId()});
  EXPECT_EQ(attack.exit, 0) << attack.Passed();
  EXPECT_EQ(Lines(attack.out), std::vector<std::string>{"ownscanner 0x80070005 calls=0"}) << attack.Passed();
  EXPECT_NE(ReadAll(ServerLog()).find("is an object of a client process"), std::string::npos);

  const Outcome victim = Robbrennic({"get", kReg1, "Value"});
  EXPECT_EQ(victim.exit, 0) << victim.Passed();
  EXPECT_EQ(victim.out, "42\n");
  ::kill(watch.pid, SIGINT);
  EXPECT_EQ(Finish(watch).exit, 0);
}

}  // namespace
