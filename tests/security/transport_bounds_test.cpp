// A member of the client group who opens connection after connection, each with a
// frame begun and never ended, must not take the server from the others: past the
// bound of connections per user its new ones are closed at once, and a frame not
// completed in time costs the connection. Another user's client is served meanwhile.
// The server runs as root; the hostile client runs as another user of the client group.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "client/robbrennic_fixture.h"
#include "host/configuration.h"
#include "platform/codepage.h"
#include "platform/registry.h"

namespace {

using namespace robbrennic_test;

constexpr char kHostileClient[] = HOSTILE_CLIENT_PATH;
constexpr char kOtherUser[] = "65534";  // nobody, whose group is nogroup
constexpr int kBound = 4;               // connections per user
constexpr int kPartial = 12;            // the hostile client's connections beside its own

class TransportBoundsTest : public RobbrennicTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
    RobbrennicTest::SetUp();
    std::ofstream(dir_.Path() / "robbrennic.xml") << "<ClientGroup>nogroup</ClientGroup><MaxConnectionsPerUser>"
                                                  << kBound << "</MaxConnectionsPerUser>"
                                                  << "<FrameCompletionTime>3000</FrameCompletionTime>";
    ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, kConfigKeyPath, kConfigDirValueName, Utf8ToWide(dir_.Path().string())),
              ERROR_SUCCESS);
  }

  bool LogSays(const std::string& text) {
    return PollUntil([&] { return ReadAll(ServerLog()).find(text) != std::string::npos; }, kLongWaitMs);
  }
};

TEST_F(TransportBoundsTest, ConnectionsAndBegunFramesOfOneUserLeaveTheOthersServed) {
  const Running watch = StartRobbrennic({"watch", kReg1, "Value"}, "watch");  // the server, started by root
  ASSERT_TRUE(watch.Says("watching")) << watch.Out();
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0711), 0);  // the other user reaches the socket by its name only
  ASSERT_EQ(::chmod(socket_.c_str(), 0666), 0);

  const Running hostile =
      Launch({"/usr/bin/setpriv", std::string("--reuid=") + kOtherUser, std::string("--regid=") + kOtherUser,
              "--clear-groups", kHostileClient, sim_.Address(), std::to_string(sim_.Port()), sim_.SystemId(),
              "partial:" + std::to_string(kPartial)},
             "hostile");
  EXPECT_TRUE(LogSays("of user 65534: the user has " + std::to_string(kBound) + " connections open"));
  const Outcome victim = Robbrennic({"get", kReg1, "Value"});  // while the hostile's frames hang
  EXPECT_EQ(victim.exit, 0) << victim.Passed();
  EXPECT_EQ(victim.out, "42\n");

  const Outcome attack = Finish(hostile);
  EXPECT_EQ(attack.exit, 0) << attack.Passed();
  EXPECT_EQ(Lines(attack.out), std::vector<std::string>{"partial " + std::to_string(kPartial) + " closed=" +
                                                        std::to_string(kPartial)});
  EXPECT_TRUE(LogSays("did not send the rest of a frame in time"));
  ::kill(watch.pid, SIGINT);
  EXPECT_EQ(Finish(watch).exit, 0);
}

}  // namespace
