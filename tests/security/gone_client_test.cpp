// What a client holds belongs to its connection, and goes with it: when a client is
// killed, its connect count, subscriptions, connection-state watcher, IPC slot and
// LockServer lock are settled as soon as its connection closes, not at the monitor's
// next sweep, and nothing of the victim's goes with them (a process id that the
// kernel gives again plays no part: the server goes by connections).
#include <signal.h>

#include <gtest/gtest.h>

#include "security/hostile_fixture.h"

namespace {

using namespace robbrennic_test;

constexpr int kSettleMs = 10000;  // well within the 30 s between sweeps

using GoneClientTest = HostileClientTest;

// The figures of the session that a client's handles make.
std::vector<int> Held(const Json& status) {
  return {status.value("clients", -1), status.value("subscriptions", -1), status.value("stateSubscribers", -1),
          status.value("ipcSlots", -1)};
}

TEST_F(GoneClientTest, AKilledClientsHandlesAreSettledAtOnceAndTheVictimKeepsItsOwn) {
  const Running watch = StartVictimWatch();
  const std::vector<int> victimAlone = Held(SessionStatus());  // the status tool's own connect counts too
  ASSERT_EQ(victimAlone, (std::vector<int>{2, 1, 1, 0}));

  const Running hostile = Launch({kHostileClient, sim_.Address(), std::to_string(sim_.Port()), sim_.SystemId(),
                                  "watch", "ipcopen", "lock", "hold"},
                                 "hostile");
  ASSERT_TRUE(hostile.Says("hold\n")) << hostile.Out();
  EXPECT_EQ(Held(SessionStatus()), (std::vector<int>{3, 2, 2, 1})) << hostile.Out();

  ASSERT_EQ(::kill(hostile.pid, SIGKILL), 0);
  Finish(hostile);

  std::vector<int> held;
  EXPECT_TRUE(PollUntil([&] { return (held = Held(SessionStatus())) == victimAlone; }, kSettleMs))
      << "still held: clients " << held[0] << ", subscriptions " << held[1] << ", watchers " << held[2]
      << ", slots " << held[3];
  ExpectVictimHears(watch, "46");
  StopVictim(watch);  // the server then ends: the killed client's lock went with it
}

}  // namespace
