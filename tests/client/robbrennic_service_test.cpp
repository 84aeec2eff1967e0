// The server as systemd runs it from the units -Service writes: the socket unit's
// listening socket handed over on the first client (systemd-socket-activate does what
// the socket unit does), readiness on the notify socket, serving on after its last
// client, and a clean end on the stop signal.
#include "fakes/notify_listener.h"
#include "robbrennic_fixture.h"

namespace robbrennic_test {
namespace {

constexpr char kSocketActivate[] = "/usr/bin/systemd-socket-activate";

TEST_F(RobbrennicTest, AServiceStartedOnItsSocketServesAndOutlivesItsClients) {
  if (::access(kSocketActivate, X_OK) != 0) GTEST_SKIP() << "no " << kSocketActivate;
  std::error_code ec;
  fs::create_directories(dir_.Path() / "units", ec);
  ASSERT_EQ(Spawn({kServer, "-Service"}).exit, 0);
  NotifyListener notify((dir_.Path() / "notify").string());
  ASSERT_TRUE(notify.Bound());
  // Only what is named here reaches the server, as with a unit's environment.
  const Running manager = Launch({kSocketActivate, "-l", socket_, "-E", "ROBBRENNIC_REGISTRY", "-E",
                                  "ROBBRENNIC_SOCKET", "-E", "NOTIFY_SOCKET=" + notify.Name(), kServer},
                                 "manager");
  ASSERT_TRUE(PollUntil([&] { return fs::exists(socket_); }, kLongWaitMs)) << "nothing listens on the socket";
  EXPECT_TRUE(ServerPids().empty()) << "the server started before its first client";

  Outcome o = Robbrennic({"get", kReg1, "Value"});
  EXPECT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(o.out, "42\n");
  std::string seen;
  EXPECT_TRUE(notify.ReceiveContaining("READY=1", &seen)) << seen;
  // The socket's process became the server; its last client gone, it serves on.
  EXPECT_EQ(ServerPids(), std::vector<pid_t>{manager.pid});
  o = Robbrennic({"set", kReg1, "Value", "43"});
  EXPECT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(sim_.Value({kReg1, "Value", ""}), "43");
  EXPECT_EQ(ServerPids(), std::vector<pid_t>{manager.pid}) << "another server served the second client";

  ASSERT_EQ(::kill(manager.pid, SIGTERM), 0);
  EXPECT_TRUE(notify.ReceiveContaining("STOPPING=1", &seen)) << seen;
  EXPECT_EQ(Finish(manager).exit, 0);
}

}  // namespace
}  // namespace robbrennic_test
