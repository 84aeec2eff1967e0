// The built robbrennicserver as a real second process for the transport tests: each
// test gets its own registry, socket, unit directory and server log (in the
// environment, so the client processes a test starts inherit them), registers the
// server there, and kills by pid whatever server it started that is still running.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/rob_client.h"
#include "fakes/scoped_env.h"
#include "rpc/activation.h"
#include "rpc/connection.h"

extern char** environ;

namespace rpc_test {

inline constexpr char kServer[] = ROBBRENNICSERVER_PATH;
inline constexpr int kLongWaitMs = 20000;  // a wait that must end; reaching it is a failure

inline bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

class ServerProcessTest : public ::testing::Test {
 protected:
  // A test writes to the standard input of client processes it may just have killed:
  // that write must fail, not end the test process.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    const auto& d = dir_.Path();
    env_.emplace_back("ROBBRENNIC_REGISTRY", (d / "registry").string());
    env_.emplace_back("ROBBRENNIC_SOCKET", (d / "s.sock").string());
    env_.emplace_back("ROBBRENNIC_SERVER_LOG", (d / "server.log").string());
    env_.emplace_back("ROBBRENNIC_UNIT_DIR", (d / "units").string());
    ASSERT_EQ(Run({kServer, "-RegServer"}), 0);
    ASSERT_EQ(RobClientInitialize(), S_OK);
  }
  void TearDown() override {
    if (pidFd_ >= 0) {
      if (!WaitReadable(pidFd_, 0)) ::kill(serverPid_, SIGKILL);
      EXPECT_TRUE(WaitReadable(pidFd_, kLongWaitMs)) << "the server does not end";
      ::close(pidFd_);
    }
    // This process's connection to that server is not reused by the next test, whose
    // server listens elsewhere.
    rpc::CloseAllConnections("the test ends");
  }

  // Runs argv to its end; its exit status.
  static int Run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The server this process is connected to, by its pid (peer credentials), watched
  // through a pidfd: it is not this process's child.
  void WatchServer() {
    HRESULT hr = S_OK;
    auto conn = rpc::ServerConnection(CLSID_Orrin, &hr);
    ASSERT_TRUE(conn) << std::hex << hr;
    serverPid_ = conn->Peer().pid;
    ASSERT_GT(serverPid_, 0);
    pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, serverPid_, 0));
    ASSERT_GE(pidFd_, 0);
  }
  bool ServerEnded(int ms) { return WaitReadable(pidFd_, ms); }

  ScopedTempDir dir_{"rpc_server_process"};
  std::list<ScopedEnv> env_;
  pid_t serverPid_ = 0;
  int pidFd_ = -1;
};

}  // namespace rpc_test
