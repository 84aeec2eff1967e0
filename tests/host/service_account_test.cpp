// The service's user: how registration asks systemd-sysusers for it, and that a unit
// directory of a test's own never adds an account. A stand-in systemd-sysusers on
// PATH writes down its arguments instead of creating anyone.
#include "host/service_account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "host/systemd_unit.h"
#include "host_test_support.h"

namespace {

namespace fs = std::filesystem;
using hosttest::HostTest;

class ServiceAccount : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    const fs::path bin = root_ / "bin";
    fs::create_directories(bin);
    hosttest::WriteFile(bin / "systemd-sysusers", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + Called().string() + "'\n");
    ::chmod((bin / "systemd-sysusers").c_str(), 0755);
    path_.emplace("PATH", bin.string());
  }
  void TearDown() override {
    path_.reset();
    HostTest::TearDown();
  }

  // The arguments the stand-in was called with, a line each; absent when it was not called.
  fs::path Called() const { return root_ / "sysusers-called"; }

  std::optional<hosttest::ScopedEnv> path_;
};

TEST_F(ServiceAccount, AMissingUserIsDeclaredToSysusersAsASystemUserOfItsOwn) {
  if (ServiceUserExists()) GTEST_SKIP() << "this machine has the user " << kServiceUser << " already";
  // The stand-in creates nobody, so the user is still missing afterwards.
  EXPECT_FALSE(CreateServiceUser());
  EXPECT_EQ(hosttest::ReadFile(Called()), "--inline\nu robbrennic - \"robbrennic server\" -\n");
}

TEST_F(ServiceAccount, AUnitDirectoryOfItsOwnAddsNoAccount) {
  ASSERT_TRUE(InstallService(u"RobBrennicServer", "/bin/x", Socket().string(), "robbrennic", -10));
  EXPECT_FALSE(fs::exists(Called()));
}

}  // namespace
