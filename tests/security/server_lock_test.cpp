// LockServer's locks belong to the client that took them. Another client's unlocks are
// refused (ROB_E_NOT_HELD) and change nothing: they neither end a server started on
// demand under its clients nor take the module's count below 0, after which it would
// never end. A lock that a client leaves behind goes with its connection, so the server
// still ends after its last client.
#include <gtest/gtest.h>

#include "security/hostile_fixture.h"

namespace {

using namespace robbrennic_test;

using ServerLockTest = HostileClientTest;

TEST_F(ServerLockTest, AnotherClientsUnlocksLeaveTheServerToItsClients) {
  const Running watch = StartVictimWatch();
  const std::vector<std::string> unlocks(6, "unlock");

  EXPECT_EQ(Hostile(unlocks), std::vector<std::string>(6, "unlock 0xc0040408"));

  ExpectVictimHears(watch, "45");
  // A lock left behind by a client that went: the server ends after the victim all the
  // same (TearDown waits for it).
  EXPECT_EQ(Hostile({"lock"}), std::vector<std::string>{"lock 0x00000000"});
  StopVictim(watch);
}

}  // namespace
