// A member of the client group who makes objects in the server process without end:
// network scanners (a thread each) or server objects for made-up controllers (a
// session with threads and a link each). Each connection may hold only as many as
// the server's settings allow; past that its creates are refused, traced once, while
// another client is still served.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "hostile_fixture.h"
#include "host/configuration.h"
#include "platform/codepage.h"
#include "platform/registry.h"

namespace {

using namespace robbrennic_test;

class ClientObjectsTest : public HostileClientTest {
 protected:
  // Small bounds, so that a few creates pass them. One server object: the hostile
  // client never connects its own, and the final release of a session that never
  // connected waits out its link's teardown polls before the server may end.
  void SetUp() override {
    HostileClientTest::SetUp();
    std::ofstream(dir_.Path() / "robbrennic.xml")
        << "<MaxClientScanners>3</MaxClientScanners><MaxClientServerObjects>1</MaxClientServerObjects>";
    ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, kConfigKeyPath, kConfigDirValueName, Utf8ToWide(dir_.Path().string())),
              ERROR_SUCCESS);
  }

  // How many lines of the server's log say text.
  size_t LogLines(const std::string& text) {
    const std::string log = ReadAll(ServerLog());
    size_t lines = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++lines;
    return lines;
  }
};

TEST_F(ClientObjectsTest, ScannersPastTheBoundAreRefusedWhileAnotherClientIsServed) {
  StartVictimWatch();
  // The hostile client found the controller with one scanner of its own already.
  EXPECT_EQ(Hostile({"scanners:10"}), std::vector<std::string>{"scanners 0xc004040a*8 0x00000000*2"});
  EXPECT_EQ(LogLines("may make at most 3 scanners (MaxClientScanners); refused"), 1u) << ReadAll(ServerLog());
  ExpectVictimServed();
}

TEST_F(ClientObjectsTest, ServerObjectsPastTheBoundAreRefusedWhileAnotherClientIsServed) {
  // The victim made the controller's object; the hostile client gets it at no cost.
  StartVictimWatch();
  EXPECT_EQ(Hostile({"servers:4"}), std::vector<std::string>{"servers 0xc004040a*3 0x00000000*1"});
  EXPECT_EQ(LogLines("may make at most 1 server objects (MaxClientServerObjects); refused"), 1u)
      << ReadAll(ServerLog());
  ExpectVictimServed();
}

}  // namespace
