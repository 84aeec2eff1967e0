// The server as systemd runs it from the units -Service writes: the socket unit's
// listening socket handed over on the first client (systemd-socket-activate does what
// the socket unit does), readiness on the notify socket, serving on after its last
// client, and a clean end on the stop signal.
#include <sys/socket.h>
#include <sys/un.h>

#include "robbrennic_fixture.h"

namespace robbrennic_test {
namespace {

constexpr char kSocketActivate[] = "/usr/bin/systemd-socket-activate";

// The service manager's end of NOTIFY_SOCKET: a datagram socket the test reads.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path.string()) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof address.sun_path) return;
    path_.copy(address.sun_path, path_.size());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool Bound() const { return bound_; }
  const std::string& Path() const { return path_; }

  // Reads messages until one holds `text` or the long wait passed; *seen gathers them.
  bool Receive(const std::string& text, std::string* seen) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongWaitMs);
    while (seen->find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return false;
      char message[4096];
      const ssize_t n = ::recv(fd_, message, sizeof message, 0);
      if (n > 0) seen->append(message, static_cast<size_t>(n)).append("\n");
    }
    return true;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(RobbrennicTest, AServiceStartedOnItsSocketServesAndOutlivesItsClients) {
  if (::access(kSocketActivate, X_OK) != 0) GTEST_SKIP() << "no " << kSocketActivate;
  std::error_code ec;
  fs::create_directories(dir_.Path() / "units", ec);
  ASSERT_EQ(Spawn({kServer, "-Service"}).exit, 0);
  NotifySocket notify(dir_.Path() / "notify");
  ASSERT_TRUE(notify.Bound());
  // Only what is named here reaches the server, as with a unit's environment.
  const Running manager = Launch({kSocketActivate, "-l", socket_, "-E", "ROBBRENNIC_REGISTRY", "-E",
                                  "ROBBRENNIC_SOCKET", "-E", "NOTIFY_SOCKET=" + notify.Path(), kServer},
                                 "manager");
  ASSERT_TRUE(PollUntil([&] { return fs::exists(socket_); }, kLongWaitMs)) << "nothing listens on the socket";
  EXPECT_TRUE(ServerPids().empty()) << "the server started before its first client";

  Outcome o = Robbrennic({"get", kReg1, "Value"});
  EXPECT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(o.out, "42\n");
  std::string seen;
  EXPECT_TRUE(notify.Receive("READY=1", &seen)) << seen;
  // The socket's process became the server; its last client gone, it serves on.
  EXPECT_EQ(ServerPids(), std::vector<pid_t>{manager.pid});
  o = Robbrennic({"set", kReg1, "Value", "43"});
  EXPECT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(sim_.Value({kReg1, "Value", ""}), "43");
  EXPECT_EQ(ServerPids(), std::vector<pid_t>{manager.pid}) << "another server served the second client";

  ASSERT_EQ(::kill(manager.pid, SIGTERM), 0);
  EXPECT_TRUE(notify.Receive("STOPPING=1", &seen)) << seen;
  EXPECT_EQ(Finish(manager).exit, 0);
}

}  // namespace
}  // namespace robbrennic_test
