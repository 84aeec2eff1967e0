// The scanner handed to CreateRobBrennicServer is asked about the controller while
// the server object is made, which the server does under its process-wide lock. A
// client that hands in a scanner of its own process would have the server call into
// it there, and could answer as slowly as it likes while every other client's
// create, disconnect and status wait. Only the server's own scanners are taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostile_fixture.h"

namespace {

using namespace robbrennic_test;

using ClientScannerTest = HostileClientTest;

TEST_F(ClientScannerTest, AScannerOfAClientProcessIsRefusedAndNeverCalled) {
  StartVictimWatch();
  EXPECT_EQ(Hostile({"ownscanner:PLANTED-" + sim_.SystemId()}), std::vector<std::string>{"ownscanner 0x80070005 calls=0"});
  EXPECT_NE(ReadAll(ServerLog()).find("is an object of a client process"), std::string::npos);
  ExpectVictimServed();
}

}  // namespace
