// Who may connect to the server: its own user, root, and members of the client group
// by their primary group or a supplementary one (as the kernel recorded them when the
// peer connected). The supplementary groups come from a child process that sets its
// own, which needs root; without it that test is skipped.
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/peer_check.h"

namespace {

constexpr uid_t kServerUid = 4321;
constexpr uid_t kOtherUid = 4322;
constexpr gid_t kOtherGid = 4323;

// A group of this machine other than root's: its name and id.
bool SomeGroup(std::string* name, gid_t* gid) {
  ::setgrent();
  bool found = false;
  while (const group* g = ::getgrent()) {
    if (g->gr_gid != 0) {
      *name = g->gr_name;
      *gid = g->gr_gid;
      found = true;
      break;
    }
  }
  ::endgrent();
  return found;
}

// A child process whose supplementary groups are exactly `groups`, connected to the
// other end of a socket pair made after it set them, alive until the object goes.
class ChildWithGroups {
 public:
  explicit ChildWithGroups(const std::vector<gid_t>& groups) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    const std::string path = "/tmp/peer-check-" + std::to_string(::getpid()) + ".sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 1) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls past fork; the raw system call sets this
      // thread's groups without the library's all-threads machinery.
      const bool set = ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      const bool connected = set && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      const char byte = connected ? 1 : 0;
      (void)!::write(ready[1], &byte, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char byte = 0;
    if (::poll(&p, 1, 10000) == 1 && ::read(ready[0], &byte, 1) == 1 && byte == 1)
      accepted_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(ready[0]);
    ::unlink(path.c_str());
  }
  ~ChildWithGroups() {
    if (accepted_ >= 0) ::close(accepted_);
    if (listener_ >= 0) ::close(listener_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ChildWithGroups(const ChildWithGroups&) = delete;
  ChildWithGroups& operator=(const ChildWithGroups&) = delete;

  // The server's end of the child's connection, or -1.
  int Accepted() const { return accepted_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int listener_ = -1;
  int accepted_ = -1;
};

struct PeerCase {
  const char* what;
  uid_t uid;
  bool primaryInGroup;       // the peer's primary group is the client group
  bool supplementaryInGroup; // a member by a supplementary group
  bool groupKnown;           // the configured group exists
  bool allowed;
};

TEST(PeerAllowedTest, AdmitsTheServersUserRootAndGroupMembersOnly) {
  std::string groupName;
  gid_t groupId = 0;
  ASSERT_TRUE(SomeGroup(&groupName, &groupId)) << "no group besides root's on this machine";
  const PeerCase cases[] = {
      {"the server's own user", kServerUid, false, false, true, true},
      {"root", 0, false, false, true, true},
      {"a member by its primary group", kOtherUid, true, false, true, true},
      {"a member by a supplementary group", kOtherUid, false, true, true, true},
      {"a non-member", kOtherUid, false, false, true, false},
      {"a member of a group that does not exist", kOtherUid, true, true, false, false},
  };
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(c.what);
    const rpc::PeerIdentity peer{::getpid(), c.uid, c.primaryInGroup ? groupId : kOtherGid,
                                 c.supplementaryInGroup ? std::vector<gid_t>{kOtherGid, groupId}
                                                        : std::vector<gid_t>{kOtherGid}};
    const std::string group = c.groupKnown ? groupName : "no-such-group-of-this-test";
    EXPECT_EQ(rpc::PeerAllowed(peer, kServerUid, group), c.allowed);
  }
}

TEST(PeerAllowedTest, AnEmptyGroupAdmitsOnlyTheServersUserAndRoot) {
  const pid_t me = ::getpid();
  EXPECT_TRUE(rpc::PeerAllowed({me, kServerUid, kOtherGid, {}}, kServerUid, ""));
  EXPECT_TRUE(rpc::PeerAllowed({me, 0, kOtherGid, {}}, kServerUid, ""));
  EXPECT_FALSE(rpc::PeerAllowed({me, kOtherUid, 0, {}}, kServerUid, ""));
}

TEST(ReadPeerIdentityTest, ThePeersSupplementaryGroupsAreThoseItHadWhenItConnected) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting a child's groups needs root";
  ChildWithGroups child({kOtherGid, kOtherGid + 1});
  ASSERT_GE(child.Accepted(), 0);
  rpc::PeerIdentity peer;
  ASSERT_TRUE(rpc::ReadPeerIdentity(child.Accepted(), &peer));
  EXPECT_EQ(peer.pid, child.Pid());
  EXPECT_EQ(peer.groups, (std::vector<gid_t>{kOtherGid, kOtherGid + 1}));
}

}  // namespace
