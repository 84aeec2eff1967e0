// The service's unit file: its text, installing and removing it.
#include "host/systemd_unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host_test_support.h"

namespace {

using hosttest::HostTest;

// The service name is UTF-16; the unit files written for it are named in lower case, as kBothUnits
// shows.
constexpr char16_t kService[] = u"RobBrennicServer";
constexpr char kSocket[] = "/run/robbrennic/robbrennicserver.sock";
// Listed already sorted, so it compares equal to Sorted(UnitFiles()) whatever order the directory
// yields.
const std::vector<std::string> kBothUnits = {"robbrennicserver.service", "robbrennicserver.socket"};

// Takes its argument by value, so sorting leaves the caller's vector as it was.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The whole text is compared exactly: the executable becomes ExecStart=, the registry path becomes
// Environment=, and the third argument becomes Nice=. Any change to a directive has to be made
// here too.
TEST(UnitFile, TextRunsTheExecutableAsItsOwnConfinedUser) {
  EXPECT_EQ(UnitFileText("/opt/robbrennic/bin/robbrennicserver", "/var/lib/robbrennic/registry", -10),
            "# Written by robbrennicserver -Service; removed by -RegServer and -UnregServer.\n"
            "[Unit]\n"
            "Description=Vandor Industrial robot communication server\n"
            "# The socket unit owns the socket; the service never binds it itself.\n"
            "Requires=%N.socket\n"
            "After=%N.socket\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "User=robbrennic\n"
            "Group=robbrennic\n"
            "Environment=\"ROBBRENNIC_REGISTRY=/var/lib/robbrennic/registry\"\n"
            "ExecStart=\"/opt/robbrennic/bin/robbrennicserver\"\n"
            "# SrvPriority when -Service ran: the service may not raise its own priority.\n"
            "Nice=-10\n"
            "UMask=0077\n"
            "LimitNOFILE=65536\n"
            "# The service reads the registry and its configuration and writes no file: the\n"
            "# trace goes to the journal.\n"
            "NoNewPrivileges=yes\n"
            "CapabilityBoundingSet=\n"
            "AmbientCapabilities=\n"
            "ProtectSystem=strict\n"
            "ProtectHome=yes\n"
            "PrivateTmp=yes\n"
            "PrivateDevices=yes\n"
            "DevicePolicy=closed\n"
            "PrivateMounts=yes\n"
            "ProtectKernelTunables=yes\n"
            "ProtectKernelModules=yes\n"
            "ProtectKernelLogs=yes\n"
            "ProtectControlGroups=yes\n"
            "ProtectClock=yes\n"
            "ProtectHostname=yes\n"
            "ProtectProc=invisible\n"
            "ProcSubset=pid\n"
            "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
            "RestrictNamespaces=yes\n"
            "RestrictRealtime=yes\n"
            "RestrictSUIDSGID=yes\n"
            "LockPersonality=yes\n"
            "MemoryDenyWriteExecute=yes\n"
            "RemoveIPC=yes\n"
            "KeyringMode=private\n"
            "SystemCallArchitectures=native\n"
            "SystemCallFilter=@system-service\n"
            "SystemCallFilter=~@privileged\n"
            "SystemCallErrorNumber=EPERM\n"
            "# No PrivateUsers: in a user namespace of its own the service would read every\n"
            "# client's credentials as nobody's. No PrivateNetwork or IPAddressDeny: the\n"
            "# controllers may be anywhere on the network.\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

// The priority is written as given, with no clamping: 19 and 0 both appear unchanged.
TEST(UnitFile, NiceIsThePriorityGiven) {
  EXPECT_NE(UnitFileText("/bin/x", "/r", 19).find("\nNice=19\n"), std::string::npos);
  EXPECT_NE(UnitFileText("/bin/x", "/r", 0).find("\nNice=0\n"), std::string::npos);
}

// Compares the socket unit text whole for the usual path and group.
TEST(UnitFile, SocketUnitListensOnThePathForTheGroup) {
  EXPECT_EQ(SocketUnitText("/run/robbrennic/robbrennicserver.sock", "robbrennic"),
            "# Written by robbrennicserver -Service; removed by -RegServer and -UnregServer.\n"
            "[Unit]\n"
            "Description=Vandor Industrial robot communication server (client socket)\n"
            "\n"
            "[Socket]\n"
            "ListenStream=/run/robbrennic/robbrennicserver.sock\n"
            "SocketUser=robbrennic\n"
            "SocketGroup=robbrennic\n"
            "SocketMode=0660\n"
            "DirectoryMode=0755\n"
            "RemoveOnStop=yes\n"
            "\n"
            "[Install]\n"
            "WantedBy=sockets.target\n");
  // A "%" in the path or the group is doubled to "%%", since systemd would expand it as a
  // specifier; SocketUser stays the service's user whatever group is passed.
  EXPECT_NE(SocketUnitText("/run/50%/s.sock", "g%").find("ListenStream=/run/50%%/s.sock\nSocketUser=robbrennic\nSocketGroup=g%%\n"),
            std::string::npos);
}

// Traced for ExecStart: "100%" becomes "100%%", "$HOME" becomes "$$HOME" so systemd does not
// expand the variable, and inside the quotes a"b becomes a\"b and b\c becomes b\\c.
TEST(UnitFile, PathCharactersSystemdWouldExpandAreEscaped) {
  const std::string text = UnitFileText("/opt/my dir/100%/$HOME/a\"b\\c", "/srv/my reg/50%/$X/a\"b\\c", 0);
  EXPECT_NE(text.find("ExecStart=\"/opt/my dir/100%%/$$HOME/a\\\"b\\\\c\"\n"), std::string::npos) << text;
  // Environment= expands no variables: only the specifier and the quoting are escaped.
  EXPECT_NE(text.find("Environment=\"ROBBRENNIC_REGISTRY=/srv/my reg/50%%/$X/a\\\"b\\\\c\"\n"), std::string::npos)
      << text;
}

// An empty ROBBRENNIC_UNIT_DIR counts as unset and falls back to the system directory; a set value
// replaces it, and UnitFilePath joins it with the lower-case name and ".service".
TEST(UnitFile, DirectoryDefaultsToTheSystemOne) {
  {
    hosttest::ScopedEnv env("ROBBRENNIC_UNIT_DIR", "");
    EXPECT_EQ(UnitDirectory(), "/etc/systemd/system");
  }
  hosttest::ScopedEnv env("ROBBRENNIC_UNIT_DIR", "/tmp/units");
  EXPECT_EQ(UnitDirectory(), "/tmp/units");
  EXPECT_EQ(UnitFilePath(kService), "/tmp/units/robbrennicserver.service");
}

// No members of its own; Units(), Registry(), UnitFiles() and root_ all come from HostTest.
class UnitInstall : public HostTest {};

// The second install, with another executable, leaves the service unit holding the first path and
// still only the two units: installing over an existing unit rewrites nothing.
TEST_F(UnitInstall, InstallTwiceLeavesOneUnitAsFirstWritten) {
  EXPECT_FALSE(IsServiceInstalled(kService));
  ASSERT_TRUE(InstallService(kService, "/first/robbrennicserver", kSocket, "robbrennic", -10));
  EXPECT_TRUE(IsServiceInstalled(kService));
  ASSERT_TRUE(InstallService(kService, "/second/robbrennicserver", kSocket, "robbrennic", -10));
  EXPECT_EQ(Sorted(UnitFiles()), kBothUnits);
  EXPECT_EQ(hosttest::ReadFile(Units() / "robbrennicserver.socket"), SocketUnitText(kSocket, "robbrennic"));
  EXPECT_EQ(hosttest::ReadFile(Units() / "robbrennicserver.service"),
            UnitFileText("/first/robbrennicserver", Registry().string(), -10));
}

// std::system runs the line in the shell; "command -v" exits with 0 only when the program is found
// on PATH, and all output is thrown away.
bool HaveSystemdAnalyze() { return std::system("command -v systemd-analyze > /dev/null 2>&1") == 0; }

// What a shell command prints (standard output and error), and its exit status.
std::string RunInShell(const std::string& command, int* status) {
  // Appending 2>&1 merges the error stream into the pipe, so the report holds both.
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  // When popen fails there is no child: status is -1 and the output empty.
  if (pipe == nullptr) {
    *status = -1;
    return output;
  }
  char buffer[4096];
  // Reads until fread returns 0 at end of stream, appending only the n bytes each read filled.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  *status = ::pclose(pipe);
  return output;
}

// systemd itself reads both units without a complaint (where its analyzer is installed).
TEST_F(UnitInstall, SystemdAcceptsBothUnits) {
  // Without the analyzer the test is skipped, not failed.
  if (!HaveSystemdAnalyze()) GTEST_SKIP() << "no systemd-analyze";
  ASSERT_TRUE(InstallService(kService, ROBBRENNICSERVER_PATH, kSocket, "robbrennic", -10));
  int status = 0;
  // The cd makes the relative ./ names point at the files just written; both units go to one
  // verify because the service requires its socket unit.
  const std::string report =
      RunInShell("cd '" + Units().string() + "' && systemd-analyze verify ./robbrennicserver.socket ./robbrennicserver.service",
                 &status);
  EXPECT_EQ(status, 0) << report;
}

// systemd's own measure of what the service could do to the machine if it were taken
// over: 2.0 or lower is what it calls OK.
TEST_F(UnitInstall, SystemdRatesTheServiceExposureAtMost2) {
  if (!HaveSystemdAnalyze()) GTEST_SKIP() << "no systemd-analyze";
  ASSERT_TRUE(InstallService(kService, ROBBRENNICSERVER_PATH, kSocket, "robbrennic", -10));
  int status = 0;
  // --offline=yes rates the file itself, without asking a running systemd.
  const std::string report = RunInShell(
      "cd '" + Units().string() + "' && systemd-analyze security --offline=yes ./robbrennicserver.service", &status);
  ASSERT_EQ(status, 0) << report;
  constexpr char kOverall[] = "Overall exposure level for robbrennicserver.service: ";
  const size_t at = report.find(kOverall);
  ASSERT_NE(at, std::string::npos) << report;
  // sizeof kOverall counts the terminating null, hence the - 1 to land just past the prefix;
  // strtod then reads the number that follows, for instance "1.9 OK" gives 1.9.
  EXPECT_LE(std::strtod(report.c_str() + at + sizeof kOverall - 1, nullptr), 2.0) << report;
}

// Uninstalling removes both units, leaving the directory empty.
TEST_F(UnitInstall, UninstallDeletesTheUnit) {
  ASSERT_TRUE(InstallService(kService, "/bin/x", kSocket, "robbrennic", -10));
  EXPECT_TRUE(UninstallService(kService));
  EXPECT_FALSE(IsServiceInstalled(kService));
  EXPECT_TRUE(UnitFiles().empty());
}

// Having nothing to remove counts as success and writes nothing to the error stream.
TEST_F(UnitInstall, UninstallWithoutUnitSucceedsSilently) {
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(UninstallService(kService));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A unit directory that does not exist makes the install fail with the message shown on the error
// stream.
TEST_F(UnitInstall, MissingUnitDirectoryIsReported) {
  hosttest::ScopedEnv env("ROBBRENNIC_UNIT_DIR", (root_ / "absent").string());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(InstallService(kService, "/bin/x", kSocket, "robbrennic", -10));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "RobBrennicServer: Couldn't open service manager\n");
}

// The unit is written through a file named with ".tmp"; a directory at that name makes the write
// fail.
TEST_F(UnitInstall, UnitThatCannotBeWrittenIsReported) {
  // The temporary file's name is taken by a directory, so the unit cannot be written.
  std::filesystem::create_directories(Units() / "robbrennicserver.service.tmp");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(InstallService(kService, "/bin/x", kSocket, "robbrennic", -10));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "RobBrennicServer: Couldn't create service\n");
  EXPECT_FALSE(IsServiceInstalled(kService));
  // A failed service unit must not leave the socket unit behind on its own.
  EXPECT_FALSE(std::filesystem::exists(Units() / "robbrennicserver.socket")) << "no socket without its service";
}

// Only a file at the unit's path counts as installed; a directory of the same name does not.
TEST_F(UnitInstall, DirectoryOfTheUnitNameIsNotAnInstalledService) {
  std::filesystem::create_directories(Units() / "robbrennicserver.service");
  EXPECT_FALSE(IsServiceInstalled(kService));
}

}  // namespace
