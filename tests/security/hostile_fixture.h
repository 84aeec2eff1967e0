// A hostile client beside a victim, both processes of their own against the real
// server (started on demand by the victim) and the simulated controller. The victim is
// robbrennic; the hostile client is tests/security/hostile_client.cpp, which prints one
// line for each action it was given.
#pragma once

#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/robbrennic_fixture.h"

namespace robbrennic_test {

inline constexpr char kHostileClient[] = HOSTILE_CLIENT_PATH;

class HostileClientTest : public RobbrennicTest {
 protected:
  // A victim still watching when the test ends (also by a failed assertion) is stopped
  // by its pid, so that the server ends after its last client.
  void TearDown() override {
    while (!victims_.empty()) StopVictim(victims_.back());
    RobbrennicTest::TearDown();
  }

  // The hostile client's lines for actions; it must end by itself within ms, with
  // status 0.
  std::vector<std::string> Hostile(const std::vector<std::string>& actions, int ms = kLongWaitMs) {
    const Outcome o = Finish(LaunchHostile(actions, "hostile"), ms);
    EXPECT_EQ(o.exit, 0) << o.Passed();
    return Lines(o.out);
  }

  // The hostile client with actions, left running (Finish it).
  Running LaunchHostile(const std::vector<std::string>& actions, const std::string& name) {
    std::vector<std::string> argv{kHostileClient, sim_.Address(), std::to_string(sim_.Port()), sim_.SystemId()};
    argv.insert(argv.end(), actions.begin(), actions.end());
    return Launch(argv, name);
  }

  // The victim: robbrennic watching reg1, once it has subscribed.
  Running StartVictimWatch() {
    Running watch = StartRobbrennic({"watch", kReg1, "Value"}, "victim");
    victims_.push_back(watch);
    EXPECT_TRUE(watch.Says("watching")) << watch.Out();
    return watch;
  }

  // The victim still hears the controller: a new value of reg1 reaches its watch.
  void ExpectVictimHears(const Running& watch, const std::string& value) {
    ASSERT_EQ(sim_.SetValue({kReg1, "Value", ""}, value), S_OK);
    EXPECT_TRUE(watch.Says(" " + value + "\n")) << "the victim missed an event\n" << watch.Out();
  }

  // Another client reads reg1 and gets the controller's value.
  void ExpectVictimServed(const Outcome& victim) {
    EXPECT_EQ(victim.exit, 0) << victim.Passed();
    EXPECT_EQ(victim.out, "42\n");
  }
  void ExpectVictimServed() { ExpectVictimServed(Robbrennic({"get", kReg1, "Value"})); }

  // What the session of the controller's server object holds, as robbrennic status
  // tells it (the status tool's own connect counts among the clients).
  Json SessionStatus() {
    const Outcome o = Robbrennic({"--json", "status"});
    EXPECT_EQ(o.exit, 0) << o.Passed();
    return o.OutJson();
  }

  // Ends the victim's watch as a user would; it must end well. Taken by value: it may
  // be one of victims_, which this forgets.
  void StopVictim(const Running watch) {
    const pid_t pid = watch.pid;
    victims_.erase(std::remove_if(victims_.begin(), victims_.end(), [pid](const Running& r) { return r.pid == pid; }),
                   victims_.end());
    ::kill(pid, SIGINT);
    EXPECT_EQ(Finish(watch).exit, 0);
  }

 private:
  std::vector<Running> victims_;  // started and not yet stopped
};

}  // namespace robbrennic_test
