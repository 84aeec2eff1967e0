// A connect count belongs to the client that connected: a client's Disconnect without
// a Connect of its own is refused (ROB_E_NOT_HELD) and changes nothing, so it neither
// closes the controller link under the clients that connected nor takes their server
// object out of the table.
#include <gtest/gtest.h>

#include "security/hostile_fixture.h"

namespace {

using namespace robbrennic_test;

using ConnectCountTest = HostileClientTest;

TEST_F(ConnectCountTest, DisconnectsWithoutAConnectLeaveTheVictimsLinkAndObject) {
  const Running watch = StartVictimWatch();

  EXPECT_EQ(Hostile({"noconnect", "disconnect", "disconnect"}),
            (std::vector<std::string>{"disconnect 0xc0040408", "disconnect 0xc0040408"}));

  ExpectVictimHears(watch, "43");
  const Outcome get = Robbrennic({"get", kReg1, "Value"});
  EXPECT_EQ(get.exit, 0) << get.Passed();
  EXPECT_NE(get.out.find("43"), std::string::npos) << get.Passed();
  // The server object of the victim is the one a new client gets: its session counts
  // the victim's connect besides the new client's own.
  EXPECT_EQ(SessionStatus().value("clients", 0), 2) << "a new client got a new server object";
  StopVictim(watch);
}

}  // namespace
