// The directory of the server's socket (/run/robbrennic for the default path, here a
// private one of the same shape): a server of root makes it when it is missing, open
// to the client group only; a server of a user who may not make it fails, telling on
// one line what to set instead.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/scoped_env.h"
#include "rpc/listener.h"
#include "rpc/socket_path.h"
#include "stranger_process.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using security_test::kStranger;

constexpr char kServer[] = ROBBRENNICSERVER_PATH;
constexpr int kBoundMs = 20000;  // a server run that must end; reaching it is a failure
constexpr char kGroup[] = "daemon";

class SocketDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the directory is made by a server of root";
    ASSERT_FALSE(dir_.Path().empty());
    ASSERT_TRUE(fs::create_directory(Run()));
  }
  void TearDown() override { rpc::StopListening(); }

  fs::path Run() const { return dir_.Path() / "run"; }
  fs::path SocketDir() const { return Run() / "robbrennic"; }
  std::string Socket() const { return (SocketDir() / "robbrennicserver.sock").string(); }

  ScopedTempDir dir_{"socket_directory"};
};

TEST_F(SocketDirectoryTest, AServerOfRootMakesTheMissingDirectoryForTheClientGroup) {
  const group* g = ::getgrnam(kGroup);
  ASSERT_NE(g, nullptr) << "this machine has no group " << kGroup;
  const gid_t groupId = g->gr_gid;
  ASSERT_EQ(rpc::StartListening(Socket(), kGroup), S_OK);
  struct stat st {};
  ASSERT_EQ(::lstat(SocketDir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, groupId);
  ASSERT_EQ(::lstat(Socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST_F(SocketDirectoryTest, AServerOfAUserWhoMayNotMakeItSaysWhatToSet) {
  ASSERT_EQ(::chown(dir_.Path().c_str(), kStranger, kStranger), 0);  // its registry; run/ stays root's
  const std::vector<std::string> env{"ROBBRENNIC_REGISTRY=" + (dir_.Path() / "registry").string(),
                                     "ROBBRENNIC_UNIT_DIR=" + (dir_.Path() / "units").string(),
                                     std::string(rpc::kSocketPathVariable) + "=" + Socket()};
  ASSERT_EQ(security_test::RunAsStranger({kServer, "-RegServer"}, env, kBoundMs).exit, 0);
  const security_test::StrangerRun run = security_test::RunAsStranger({kServer}, env, kBoundMs);
  EXPECT_GT(run.exit, 0) << run.output;
  EXPECT_FALSE(fs::exists(SocketDir()));
  std::string told;
  for (size_t at = 0; at < run.output.size();) {
    const size_t end = run.output.find('\n', at);
    const std::string line = run.output.substr(at, end - at);
    if (line.find(rpc::kSocketPathVariable) != std::string::npos) told = line;
    at = end == std::string::npos ? run.output.size() : end + 1;
  }
  EXPECT_THAT(told, HasSubstr(SocketDir().string())) << run.output;
}

}  // namespace
