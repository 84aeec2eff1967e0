// The process-wide controls (trace level, dumps, the FTP password) reach every client
// and every controller of the server: a member of the client group who is no
// administrator is refused them, and still reads what is not secret (the FTP user).
// The server runs as root; the client runs as another user of the client group.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

class AdminControlsTest : public RobbrennicTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // nogroup is the client group; the parameter is the admin group ("" for none).
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
    RobbrennicTest::SetUp();
    std::ofstream(dir_.Path() / "robbrennic.xml")
        << "<ClientGroup>nogroup</ClientGroup><AdminGroup>" << GetParam() << "</AdminGroup>";
    ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, kConfigKeyPath, kConfigDirValueName, Utf8ToWide(dir_.Path().string())),
              ERROR_SUCCESS);
  }

  // The hostile client's lines for actions, run as the other user.
  std::vector<std::string> AsOtherUser(const std::vector<std::string>& actions) {
    std::vector<std::string> argv{"/usr/bin/setpriv", std::string("--reuid=") + kOtherUser,
                                  std::string("--regid=") + kOtherUser, "--clear-groups",
                                  kHostileClient,       sim_.Address(),
                                  std::to_string(sim_.Port()), sim_.SystemId()};
    argv.insert(argv.end(), actions.begin(), actions.end());
    const Outcome o = Spawn(argv);
    EXPECT_EQ(o.exit, 0) << o.Passed();
    return Lines(o.out);
  }

  // The server's trace level as root reads it.
  std::string TraceLevel() {
    const Outcome o = Robbrennic({"trace"});
    EXPECT_EQ(o.exit, 0) << o.Passed();
    return o.out;
  }
};

TEST_P(AdminControlsTest, OnlyAdministratorsSetTheTraceLevelDumpOrReadThePassword) {
  const Running watch = StartRobbrennic({"watch", kReg1, "Value"}, "watch");  // the server, started by root
  ASSERT_TRUE(watch.Says("watching")) << watch.Out();
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0711), 0);  // the other user reaches the socket by its name only
  ASSERT_EQ(::chmod(socket_.c_str(), 0666), 0);
  const std::string levelBefore = TraceLevel();

  const std::vector<std::string> lines = AsOtherUser({"password", "miscdata", "trace:0x1234", "dump"});

  const bool admin = std::string(GetParam()) == "nogroup";
  const std::vector<std::string> expected =
      admin ? std::vector<std::string>{"password 0x00000000 celox vindel", "miscdata 0x00000000 celox vindel",
                                       "trace 0x00000000", "dump 0x00000000"}
            : std::vector<std::string>{"password 0x80070005 - -", "miscdata 0x00000000 celox ", "trace 0x80070005",
                                       "dump 0x80070005"};
  EXPECT_EQ(lines, expected);
  if (admin) {
    EXPECT_NE(TraceLevel().find("0x00001234"), std::string::npos);
  } else {
    EXPECT_EQ(TraceLevel(), levelBefore) << "a refused client changed the trace level";
    EXPECT_NE(ReadAll(ServerLog()).find("is not an administrator"), std::string::npos);
  }
  ::kill(watch.pid, SIGINT);
  EXPECT_EQ(Finish(watch).exit, 0);
}

INSTANTIATE_TEST_SUITE_P(AdminGroup, AdminControlsTest, ::testing::Values("", "nogroup"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           return std::string(*p.param ? "ClientGroupIsAdminGroup" : "NoAdminGroup");
                         });

}  // namespace
