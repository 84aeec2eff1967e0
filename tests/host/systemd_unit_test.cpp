// The service's unit file: its text, installing and removing it.
#include "host/systemd_unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "host_test_support.h"

namespace {

using hosttest::HostTest;

constexpr char16_t kService[] = u"RobBrennicServer";
constexpr char kSocket[] = "/run/robbrennic/robbrennicserver.sock";
const std::vector<std::string> kBothUnits = {"robbrennicserver.service", "robbrennicserver.socket"};

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(UnitFile, TextNamesTheExecutableWithoutArgumentsAndTheRegistry) {
  EXPECT_EQ(UnitFileText("/opt/robbrennic/bin/robbrennicserver", "/var/lib/robbrennic/registry"),
            "# Written by robbrennicserver -Service; removed by -RegServer and -UnregServer.\n"
            "[Unit]\n"
            "Description=Vandor Industrial robot communication server\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "Environment=\"ROBBRENNIC_REGISTRY=/var/lib/robbrennic/registry\"\n"
            "ExecStart=\"/opt/robbrennic/bin/robbrennicserver\"\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(UnitFile, SocketUnitListensOnThePathForTheGroup) {
  EXPECT_EQ(SocketUnitText("/run/robbrennic/robbrennicserver.sock", "robbrennic"),
            "# Written by robbrennicserver -Service; removed by -RegServer and -UnregServer.\n"
            "[Unit]\n"
            "Description=Vandor Industrial robot communication server (client socket)\n"
            "\n"
            "[Socket]\n"
            "ListenStream=/run/robbrennic/robbrennicserver.sock\n"
            "SocketMode=0660\n"
            "SocketGroup=robbrennic\n"
            "RemoveOnStop=yes\n"
            "\n"
            "[Install]\n"
            "WantedBy=sockets.target\n");
  EXPECT_NE(SocketUnitText("/run/50%/s.sock", "g%").find("ListenStream=/run/50%%/s.sock\nSocketMode=0660\nSocketGroup=g%%\n"),
            std::string::npos);
}

TEST(UnitFile, PathCharactersSystemdWouldExpandAreEscaped) {
  const std::string text = UnitFileText("/opt/my dir/100%/$HOME/a\"b\\c", "/srv/my reg/50%/$X/a\"b\\c");
  EXPECT_NE(text.find("ExecStart=\"/opt/my dir/100%%/$$HOME/a\\\"b\\\\c\"\n"), std::string::npos) << text;
  // Environment= expands no variables: only the specifier and the quoting are escaped.
  EXPECT_NE(text.find("Environment=\"ROBBRENNIC_REGISTRY=/srv/my reg/50%%/$X/a\\\"b\\\\c\"\n"), std::string::npos)
      << text;
}

TEST(UnitFile, DirectoryDefaultsToTheSystemOne) {
  {
    hosttest::ScopedEnv env("ROBBRENNIC_UNIT_DIR", "");
    EXPECT_EQ(UnitDirectory(), "/etc/systemd/system");
  }
  hosttest::ScopedEnv env("ROBBRENNIC_UNIT_DIR", "/tmp/units");
  EXPECT_EQ(UnitDirectory(), "/tmp/units");
  EXPECT_EQ(UnitFilePath(kService), "/tmp/units/robbrennicserver.service");
}

class UnitInstall : public HostTest {};

TEST_F(UnitInstall, InstallTwiceLeavesOneUnitAsFirstWritten) {
  EXPECT_FALSE(IsServiceInstalled(kService));
  ASSERT_TRUE(InstallService(kService, "/first/robbrennicserver", kSocket, "robbrennic"));
  EXPECT_TRUE(IsServiceInstalled(kService));
  ASSERT_TRUE(InstallService(kService, "/second/robbrennicserver", kSocket, "robbrennic"));
  EXPECT_EQ(Sorted(UnitFiles()), kBothUnits);
  EXPECT_EQ(hosttest::ReadFile(Units() / "robbrennicserver.socket"), SocketUnitText(kSocket, "robbrennic"));
  EXPECT_EQ(hosttest::ReadFile(Units() / "robbrennicserver.service"),
            UnitFileText("/first/robbrennicserver", Registry().string()));
}

// systemd itself reads both units without a complaint (where its analyzer is installed).
TEST_F(UnitInstall, SystemdAcceptsBothUnits) {
  if (std::system("command -v systemd-analyze > /dev/null 2>&1") != 0) GTEST_SKIP() << "no systemd-analyze";
  ASSERT_TRUE(InstallService(kService, ROBBRENNICSERVER_PATH, kSocket, "robbrennic"));
  const std::string command = "cd '" + Units().string() +
                              "' && systemd-analyze verify ./robbrennicserver.socket ./robbrennicserver.service 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST_F(UnitInstall, UninstallDeletesTheUnit) {
  ASSERT_TRUE(InstallService(kService, "/bin/x", kSocket, "robbrennic"));
  EXPECT_TRUE(UninstallService(kService));
  EXPECT_FALSE(IsServiceInstalled(kService));
  EXPECT_TRUE(UnitFiles().empty());
}

TEST_F(UnitInstall, UninstallWithoutUnitSucceedsSilently) {
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(UninstallService(kService));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(UnitInstall, MissingUnitDirectoryIsReported) {
  hosttest::ScopedEnv env("ROBBRENNIC_UNIT_DIR", (root_ / "absent").string());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(InstallService(kService, "/bin/x", kSocket, "robbrennic"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "RobBrennicServer: Couldn't open service manager\n");
}

TEST_F(UnitInstall, UnitThatCannotBeWrittenIsReported) {
  // The temporary file's name is taken by a directory, so the unit cannot be written.
  std::filesystem::create_directories(Units() / "robbrennicserver.service.tmp");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(InstallService(kService, "/bin/x", kSocket, "robbrennic"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "RobBrennicServer: Couldn't create service\n");
  EXPECT_FALSE(IsServiceInstalled(kService));
  EXPECT_FALSE(std::filesystem::exists(Units() / "robbrennicserver.socket")) << "no socket without its service";
}

TEST_F(UnitInstall, DirectoryOfTheUnitNameIsNotAnInstalledService) {
  std::filesystem::create_directories(Units() / "robbrennicserver.service");
  EXPECT_FALSE(IsServiceInstalled(kService));
}

}  // namespace
