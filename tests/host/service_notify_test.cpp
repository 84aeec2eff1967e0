// The notify protocol: state reports reach a socket of the test's own, as they
// would reach systemd.
#include "host/service_notify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "host/service_module.h"
#include "host_test_support.h"

namespace {

using hosttest::NotifyListener;
using hosttest::ScopedEnv;

// Each test gets a temporary directory of its own to bind a path socket in; TearDown removes it
// through the error_code overload, so a failed removal does not throw during teardown.
class Notify : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = hosttest::MakeTempDir("notify_test");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

// NOTIFY_SOCKET is what both StartedByServiceManager and NotifyServiceManager look at; once it
// names the listener, the state line arrives at the listener unchanged.
TEST_F(Notify, ReadinessReachesAPathSocket) {
  NotifyListener listener((dir_ / "notify").string());
  ASSERT_TRUE(listener.Bound());
  ScopedEnv env("NOTIFY_SOCKET", listener.Name());
  EXPECT_TRUE(StartedByServiceManager());
  ASSERT_EQ(NotifyServiceManager("READY=1"), S_OK);
  EXPECT_EQ(listener.Receive(), "READY=1");
}

// A leading "@" names an abstract socket; the process id in the name keeps test processes that run
// at the same time apart.
TEST_F(Notify, ReadinessReachesAnAbstractSocket) {
  NotifyListener listener("@robbrennic-notify-test-" + std::to_string(::getpid()));
  ASSERT_TRUE(listener.Bound());
  ScopedEnv env("NOTIFY_SOCKET", listener.Name());
  ASSERT_EQ(NotifyServiceManager("STOPPING=1"), S_OK);
  EXPECT_EQ(listener.Receive(), "STOPPING=1");
}

// An unset and an empty NOTIFY_SOCKET both mean no service manager: nothing is sent, and S_FALSE
// rather than an error comes back.
TEST_F(Notify, WithoutSocketNothingIsSent) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(StartedByServiceManager());
  EXPECT_EQ(NotifyServiceManager("READY=1"), S_FALSE);
  ScopedEnv empty("NOTIFY_SOCKET", "");
  EXPECT_FALSE(StartedByServiceManager());
  EXPECT_EQ(NotifyServiceManager("READY=1"), S_FALSE);
}

// Each name is refused before anything is sent: a relative path, a path of 121 characters (longer
// than a Linux sockaddr_un path of 108 bytes can hold), and a bare "@" with no name after it.
TEST_F(Notify, UnusableSocketNamesAreRefused) {
  for (const std::string& name : {std::string("relative/notify"), "/" + std::string(120, 'n'), std::string("@")}) {
    SCOPED_TRACE(name);
    ScopedEnv env("NOTIFY_SOCKET", name);
    EXPECT_EQ(NotifyServiceManager("READY=1"), E_INVALIDARG);
  }
}

// No socket bound at the path makes the send itself fail, unlike the S_FALSE of an absent
// variable.
TEST_F(Notify, NobodyListeningIsAFailure) {
  ScopedEnv env("NOTIFY_SOCKET", (dir_ / "nobody").string());
  EXPECT_TRUE(FAILED(NotifyServiceManager("READY=1")));
}

TEST(ServiceStateReport, EachStateHasItsReport) {
  EXPECT_EQ(ServiceStateReport(SERVICE_START_PENDING), "STATUS=Starting");
  EXPECT_EQ(ServiceStateReport(SERVICE_RUNNING), "READY=1\nSTATUS=Running");
  EXPECT_EQ(ServiceStateReport(SERVICE_STOP_PENDING), "STOPPING=1\nSTATUS=Stopping");
  EXPECT_EQ(ServiceStateReport(SERVICE_STOPPED), "STATUS=Stopped");
}

}  // namespace
