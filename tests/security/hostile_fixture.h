// What the hostile-client tests share: a victim that keeps the server up while the
// hostile client runs (a robbrennic watch of reg1, stopped by pid at the end whatever
// happened), the hostile client against the same controller, and the victim's check
// that the server still serves it the controller's real value.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

#include "client/robbrennic_fixture.h"

namespace robbrennic_test {

inline constexpr char kHostileClient[] = HOSTILE_CLIENT_PATH;

class HostileClientTest : public RobbrennicTest {
 protected:
  void SetUp() override {
    RobbrennicTest::SetUp();
    if (HasFatalFailure()) return;
    watch_ = StartRobbrennic({"watch", kReg1, "Value"}, "watch");
    ASSERT_TRUE(watch_.Says("watching")) << watch_.Out();
  }

  void TearDown() override {
    if (watch_.pid > 0) {
      ::kill(watch_.pid, SIGINT);
      EXPECT_EQ(Finish(watch_).exit, 0);
    }
    RobbrennicTest::TearDown();
  }

  // The hostile client against the simulator, running `actions`.
  Running LaunchHostile(const std::vector<std::string>& actions) {
    std::vector<std::string> argv{kHostileClient, sim_.Address(), std::to_string(sim_.Port()), sim_.SystemId()};
    argv.insert(argv.end(), actions.begin(), actions.end());
    return Launch(argv, "hostile");
  }
  // The same, run to its end (bounded by ms).
  Outcome Hostile(const std::vector<std::string>& actions, int ms = kLongWaitMs) {
    return Finish(LaunchHostile(actions), ms);
  }

  // Another client reads reg1 and gets the controller's value.
  void ExpectVictimServed(const Outcome& victim) {
    EXPECT_EQ(victim.exit, 0) << victim.Passed();
    EXPECT_EQ(victim.out, "42\n");
  }
  void ExpectVictimServed() { ExpectVictimServed(Robbrennic({"get", kReg1, "Value"})); }

 private:
  Running watch_;
};

}  // namespace robbrennic_test
