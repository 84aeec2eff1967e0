// A waiting call (a Sync path or FTP credential call) holds one of the server's call
// threads until its record is answered. A client that asks for a refused record and no
// time-out must not keep those threads: the refusal wakes it, so the server keeps
// serving the other clients.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostile_fixture.h"

namespace {

using namespace robbrennic_test;

// The calls at once: as many as the server has call threads.
constexpr int kCallThreads = 64;
// The hostile client's calls are answered at once; one still running by then is stuck.
constexpr int kAnsweredWithinMs = 20000;

using WaitingCallsTest = HostileClientTest;

TEST_F(WaitingCallsTest, RefusedPathsWithoutTimeOutWakeTheirCallersAndTheServerServesTheOthers) {
  StartVictimWatch();
  EXPECT_EQ(Hostile({"emptypath:" + std::to_string(kCallThreads)}, kAnsweredWithinMs),
            std::vector<std::string>{"emptypath 0x80070057*" + std::to_string(kCallThreads)});
  ExpectVictimServed();
}

}  // namespace
