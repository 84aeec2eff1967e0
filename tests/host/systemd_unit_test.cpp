// The service's unit file: its text, installing and removing it.
#include "host/systemd_unit.h"

#include <gtest/gtest.h>

#include <string>

#include "host_test_support.h"

namespace {

using hosttest::HostTest;

constexpr char16_t kService[] = u"RobBrennicServer";

TEST(UnitFile, TextNamesTheExecutableWithoutArgumentsAndTheRegistry) {
  EXPECT_EQ(UnitFileText("/opt/robbrennic/bin/robbrennicserver", "/var/lib/robbrennic/registry"),
            "# Written by robbrennicserver -Service; removed by -RegServer and -UnregServer.\n"
            "[Unit]\n"
            "Description=Vandor Industrial robot communication server\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "Environment=\"ROBBRENNIC_REGISTRY=/var/lib/robbrennic/registry\"\n"
            "ExecStart=\"/opt/robbrennic/bin/robbrennicserver\"\n");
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
  ASSERT_TRUE(InstallService(kService, "/first/robbrennicserver"));
  EXPECT_TRUE(IsServiceInstalled(kService));
  ASSERT_TRUE(InstallService(kService, "/second/robbrennicserver"));
  EXPECT_EQ(UnitFiles(), std::vector<std::string>{"robbrennicserver.service"});
  EXPECT_EQ(hosttest::ReadFile(Units() / "robbrennicserver.service"),
            UnitFileText("/first/robbrennicserver", Registry().string()));
}

TEST_F(UnitInstall, UninstallDeletesTheUnit) {
  ASSERT_TRUE(InstallService(kService, "/bin/x"));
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
  EXPECT_FALSE(InstallService(kService, "/bin/x"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "RobBrennicServer: Couldn't open service manager\n");
}

TEST_F(UnitInstall, UnitThatCannotBeWrittenIsReported) {
  // The temporary file's name is taken by a directory, so the unit cannot be written.
  std::filesystem::create_directories(Units() / "robbrennicserver.service.tmp");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(InstallService(kService, "/bin/x"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "RobBrennicServer: Couldn't create service\n");
  EXPECT_FALSE(IsServiceInstalled(kService));
}

TEST_F(UnitInstall, DirectoryOfTheUnitNameIsNotAnInstalledService) {
  std::filesystem::create_directories(Units() / "robbrennicserver.service");
  EXPECT_FALSE(IsServiceInstalled(kService));
}

}  // namespace
