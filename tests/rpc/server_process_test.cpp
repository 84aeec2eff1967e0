// The built robbrennicserver as a real second process, reached through the client
// library from this test process: started on demand by activation, ended after the
// last client object goes, and, when killed, failing the client's calls with a
// facility-RPC code rather than leaving them waiting. Each test has its own
// registry, socket, unit directory and server log, and kills by pid whatever server
// it started that is still running.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <list>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "client/rob_client.h"
#include "fakes/scoped_env.h"
#include "rpc/activation.h"
#include "rpc/connection.h"

extern char** environ;

namespace {

constexpr char kServer[] = ROBBRENNICSERVER_PATH;
constexpr int kLongWaitMs = 20000;  // a wait that must end; reaching it is a failure

bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

class ServerProcessTest : public ::testing::Test {
 protected:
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
      ::close(pidFd_);
    }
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

TEST_F(ServerProcessTest, StartedOnDemandAndEndsAfterTheLastClientObjectGoes) {
  ComPtr<IUnknown> scanner;
  ASSERT_EQ(RobCreateScanner(u"127.0.0.1", 1, &scanner), S_OK);
  WatchServer();
  ComPtr<IOrrinLookup> lookup;
  ASSERT_EQ(scanner->QueryInterface(IID_IOrrinLookup, reinterpret_cast<void**>(lookup.ReleaseAndGetAddressOf())), S_OK);
  ULONG count = 99;
  ASSERT_EQ(lookup->GetCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(ServerEnded(0));
  lookup.Reset();
  scanner.Reset();
  // The scanner holds no module lock of the server; its last client leaving (its
  // connection ending, as when the process exits) ends it.
  HRESULT hr = S_OK;
  rpc::ServerConnection(CLSID_Orrin, &hr)->Close("the client leaves");
  EXPECT_TRUE(ServerEnded(kLongWaitMs));
}

TEST_F(ServerProcessTest, KilledServerFailsTheClientsCallsWithAnRpcCode) {
  ComPtr<IUnknown> scanner;
  ASSERT_EQ(RobCreateScanner(u"127.0.0.1", 1, &scanner), S_OK);
  WatchServer();
  ComPtr<IOrrinLookup> lookup;
  ASSERT_EQ(scanner->QueryInterface(IID_IOrrinLookup, reinterpret_cast<void**>(lookup.ReleaseAndGetAddressOf())), S_OK);
  ASSERT_EQ(::kill(serverPid_, SIGKILL), 0);
  ASSERT_TRUE(ServerEnded(kLongWaitMs));
  auto call = std::async(std::launch::async, [&] {
    ULONG count = 0;
    return lookup->GetCount(&count);
  });
  ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the call hangs";
  const HRESULT hr = call.get();
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ((static_cast<std::uint32_t>(hr) >> 16) & 0x1FFF, 1u) << std::hex << hr;  // FACILITY_RPC
}

}  // namespace
