// What a server that binds its socket path does with what it finds there: it replaces
// only a socket of its own user that nobody answers on (a connect refused), and leaves
// anything else where it is (a file, a symbolic link, another user's socket, a socket
// it may not open) and fails. The socket it binds has the mode and group it was asked
// for, set without following anything planted at the path.
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "fakes/scoped_env.h"
#include "rpc/listener.h"
#include "stranger_process.h"

namespace {

namespace fs = std::filesystem;
using security_test::kStranger;

constexpr char kServer[] = ROBBRENNICSERVER_PATH;
constexpr int kBoundMs = 20000;  // a server run that must end; reaching it is a failure
constexpr char kGroup[] = "daemon";

sockaddr_un Address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  return address;
}

// A socket bound at path; listening (a live server) or not (once closed, a stale file).
int BoundSocket(const std::string& path, bool listen) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = Address(path);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      (listen && ::listen(fd, 1) != 0)) {
    ADD_FAILURE() << "cannot bind " << path;
  }
  return fd;
}

void StaleSocket(const std::string& path) { ::close(BoundSocket(path, false)); }

bool Answers(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = Address(path);
  const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answered;
}

struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

class SocketPathTakeoverTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.Path().empty()); }
  void TearDown() override { rpc::StopListening(); }

  std::string Path() const { return (dir_.Path() / "s.sock").string(); }
  std::string Elsewhere() const { return (dir_.Path() / "elsewhere").string(); }

  ScopedTempDir dir_{"socket_path_takeover"};
};

// Something planted at the socket path before the server binds it.
struct Planted {
  const char* name;
  std::function<void(const std::string& path, const std::string& elsewhere)> plant;
};

void PrintTo(const Planted& p, std::ostream* os) { *os << p.name; }

class LeftAloneTest : public SocketPathTakeoverTest, public ::testing::WithParamInterface<Planted> {};

TEST_P(LeftAloneTest, TheServerFailsAndLeavesItThere) {
  GetParam().plant(Path(), Elsewhere());
  const struct stat before = Lstat(Path());
  EXPECT_TRUE(FAILED(rpc::StartListening(Path(), kGroup)));
  const struct stat after = Lstat(Path());
  EXPECT_EQ(after.st_ino, before.st_ino) << "it was replaced";
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_FALSE(fs::exists(Elsewhere())) << "something went through a link";
}

INSTANTIATE_TEST_SUITE_P(
    Planted, LeftAloneTest,
    ::testing::Values(Planted{"AFile",
                              [](const std::string& path, const std::string&) {
                                std::ofstream(path) << "precious";
                                ::chmod(path.c_str(), 0640);
                              }},
                      Planted{"ASymbolicLink",
                              [](const std::string& path, const std::string& elsewhere) {
                                ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
                              }},
                      Planted{"AStaleSocketOfAnotherUser",
                              [](const std::string& path, const std::string&) {
                                StaleSocket(path);
                                ASSERT_EQ(::lchown(path.c_str(), kStranger, kStranger), 0);
                              }}),
    [](const ::testing::TestParamInfo<Planted>& run) { return std::string(run.param.name); });

// The server runs as the stranger; the socket at its path is the stranger's, but
// closed to it (mode 0): a connect fails with EACCES, which says nothing about whether
// a server answers there.
TEST_F(SocketPathTakeoverTest, ALiveSocketTheServerMayNotOpenIsLeftThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  ASSERT_EQ(::chown(dir_.Path().c_str(), kStranger, kStranger), 0);
  const std::vector<std::string> env{"ROBBRENNIC_REGISTRY=" + (dir_.Path() / "registry").string(),
                                     "ROBBRENNIC_UNIT_DIR=" + (dir_.Path() / "units").string(),
                                     "ROBBRENNIC_SOCKET=" + Path()};
  ASSERT_EQ(security_test::RunAsStranger({kServer, "-RegServer"}, env, kBoundMs).exit, 0);
  const int live = BoundSocket(Path(), true);
  ASSERT_EQ(::lchown(Path().c_str(), kStranger, kStranger), 0);
  ASSERT_EQ(::chmod(Path().c_str(), 0), 0);
  const struct stat before = Lstat(Path());

  const security_test::StrangerRun run = security_test::RunAsStranger({kServer}, env, kBoundMs);
  EXPECT_GT(run.exit, 0) << "the server did not fail\n" << run.output;
  EXPECT_NE(run.output.find(Path()), std::string::npos) << run.output;
  EXPECT_EQ(Lstat(Path()).st_ino, before.st_ino) << "it was replaced";
  ::close(live);
}

struct Access {
  const char* name;
  const char* group;
  mode_t mode;
  bool ofTheGroup;  // the socket's group is kGroup
};

void PrintTo(const Access& a, std::ostream* os) { *os << a.name; }

class BoundSocketTest : public SocketPathTakeoverTest, public ::testing::WithParamInterface<Access> {};

TEST_P(BoundSocketTest, AStaleSocketOfItsOwnIsReplacedWithTheModeAndGroupAskedFor) {
  const group* g = ::getgrnam(kGroup);
  ASSERT_NE(g, nullptr) << "this machine has no group " << kGroup;
  const gid_t groupId = g->gr_gid;
  StaleSocket(Path());
  const ino_t stale = Lstat(Path()).st_ino;
  ASSERT_EQ(rpc::StartListening(Path(), GetParam().group), S_OK);
  const struct stat bound = Lstat(Path());
  EXPECT_TRUE(S_ISSOCK(bound.st_mode));
  EXPECT_NE(bound.st_ino, stale);
  EXPECT_EQ(bound.st_mode & 07777, GetParam().mode);
  EXPECT_EQ(bound.st_uid, ::geteuid());
  if (GetParam().ofTheGroup) {
    EXPECT_EQ(bound.st_gid, groupId);
  }
  EXPECT_TRUE(Answers(Path()));
  rpc::StopListening();
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path())));
}

// Without a group (none configured, or one the machine does not know) the socket is
// the server's user's alone.
INSTANTIATE_TEST_SUITE_P(Groups, BoundSocketTest,
                         ::testing::Values(Access{"ClientGroup", kGroup, 0660, true},
                                           Access{"NoGroup", "", 0600, false},
                                           Access{"UnknownGroup", "no-such-group-here", 0600, false}),
                         [](const ::testing::TestParamInfo<Access>& run) { return std::string(run.param.name); });

}  // namespace
