// The server as systemd runs it from the units -Service writes: the socket unit's
// listening socket handed over on the first client (systemd-socket-activate does what
// the socket unit does), readiness on the notify socket, serving on after its last
// client, and a clean end on the stop signal; and as the unit runs it, as a user of
// its own without privileges.
#include <pwd.h>
#include <sys/stat.h>

#include "fakes/notify_listener.h"
#include "host/registry_scripts.h"
#include "host/service_account.h"
#include "platform/codepage.h"
#include "platform/registry.h"
#include "robbrennic_fixture.h"

namespace robbrennic_test {
namespace {

constexpr char kSocketActivate[] = "/usr/bin/systemd-socket-activate";
constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr char kNice[] = "/usr/bin/nice";

// The value of a field ("Uid:", "CapEff:") of a process's status in /proc.
std::string StatusField(pid_t pid, const std::string& field) {
  for (const std::string& line : Lines(ReadAll("/proc/" + std::to_string(pid) + "/status")))
    if (line.rfind(field, 0) == 0) return line.substr(line.find_first_not_of(" \t", field.size()));
  return {};
}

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

// What the unit does, done by hand: root registers under the unit's umask, and the
// socket's process becomes the server as another user (here nobody, named as the
// service's user), with no capability and no way to gain one, at the nice value of
// the configured priority. It reads the registry root wrote, keeps that priority
// without the right to raise it, and serves.
TEST_F(RobbrennicTest, AServiceAsAnUnprivilegedUserServesFromTheRegistryRootWrote) {
  if (::access(kSocketActivate, X_OK) != 0 || ::access(kSetpriv, X_OK) != 0 || ::access(kNice, X_OK) != 0)
    GTEST_SKIP() << "needs " << kSocketActivate << ", " << kSetpriv << " and " << kNice;
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process as another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  // The service reaches its registry through the test's directory; the registration
  // the fixture made is replaced by one made as the unit's umask would.
  fs::permissions(dir_.Path(), fs::perms(0755));
  fs::remove_all(dir_.Path() / "registry");
  fs::create_directories(dir_.Path() / "units");
  const mode_t umask = ::umask(077);
  const Outcome registered = Spawn({kServer, "-Service"});
  ::umask(umask);
  ASSERT_EQ(registered.exit, 0) << registered.Passed();
  ASSERT_EQ(RegSetString(HKEY_CLASSES_ROOT, AppIdKeyPath().c_str(), kServiceUserValueName, u"nobody"), ERROR_SUCCESS);

  NotifyListener notify("@robbrennic-service-test-" + std::to_string(::getpid()));
  ASSERT_TRUE(notify.Bound());
  const Running manager =
      Launch({kSocketActivate, "-l", socket_, "-E", "ROBBRENNIC_REGISTRY", "-E", "ROBBRENNIC_SOCKET", "-E",
              "NOTIFY_SOCKET=" + notify.Name(), kNice, "-n", "-10", kSetpriv, "--reuid=" + std::to_string(uid),
              "--regid=" + std::to_string(gid), "--clear-groups", "--inh-caps=-all", "--bounding-set=-all",
              "--no-new-privs", kServer},
             "manager");
  ASSERT_TRUE(PollUntil([&] { return fs::exists(socket_); }, kLongWaitMs)) << "nothing listens on the socket";

  const Outcome o = Robbrennic({"get", kReg1, "Value"});
  EXPECT_EQ(o.exit, 0) << o.Passed() << "\nserver: " << ReadAll(dir_.Path() / "manager.err");
  EXPECT_EQ(o.out, "42\n");
  std::string seen;
  EXPECT_TRUE(notify.ReceiveContaining("READY=1", &seen)) << seen;
  ASSERT_EQ(ServerPids(), std::vector<pid_t>{manager.pid});
  EXPECT_EQ(StatusField(manager.pid, "Uid:"), std::to_string(uid) + "\t" + std::to_string(uid) + "\t" +
                                                   std::to_string(uid) + "\t" + std::to_string(uid));
  EXPECT_EQ(StatusField(manager.pid, "CapEff:"), "0000000000000000");

  ASSERT_EQ(::kill(manager.pid, SIGTERM), 0);
  EXPECT_TRUE(notify.ReceiveContaining("STOPPING=1", &seen)) << seen;
  const Outcome end = Finish(manager);
  EXPECT_EQ(end.exit, 0) << end.Passed();
  EXPECT_EQ(end.err.find("Error"), std::string::npos) << end.err;
}

}  // namespace
}  // namespace robbrennic_test
