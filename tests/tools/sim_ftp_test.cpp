// The simulator's FTP server: the root is served to the configured user with write
// access, follows the simulator to a new address, and ends with it. Spoken to on the
// FTP control connection only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "sim_client.h"
#include "tools/sim/controller_simulator.h"

namespace {

// One FTP control connection; every reply line is awaited with a bound.
class FtpControl {
 public:
  // The socket is closed only if Connect created one.
  ~FtpControl() {
    if (fd_ >= 0) close(fd_);
  }
  // IPv4 only. Returns false when socket or connect fails; when the socket fails, the && keeps
  // connect from being called.
  bool Connect(const std::string& address, USHORT port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  // The final line of the next reply ("NNN text"), or "" when none comes.
  std::string Reply() {
    // Lines already buffered in in_ are used first; the socket is read only when no complete line
    // is held.
    for (;;) {
      const size_t eol = in_.find("\r\n");
      if (eol != std::string::npos) {
        std::string line = in_.substr(0, eol);
        in_.erase(0, eol + 2);
        // An FTP reply's final line has a space after its three-digit code. A line with anything
        // else there, such as "220-", belongs to a multi-line reply and is skipped.
        if (line.size() >= 4 && line[3] == ' ') return line;
        continue;  // a continuation line
      }
      pollfd pfd{fd_, POLLIN, 0};
      char chunk[512];
      // Each wait is bounded by kFakeWaitMs. A timeout or a poll error gives "", which no
      // reply-code check accepts.
      if (poll(&pfd, 1, static_cast<int>(kFakeWaitMs)) <= 0) return {};
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      // A closed peer or a failed recv also gives "".
      if (n <= 0) return {};
      in_.append(chunk, static_cast<size_t>(n));
    }
  }
  std::string Say(const std::string& command) {
    const std::string line = command + "\r\n";
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A short send counts as failure and
    // returns "" without waiting for a reply.
    if (send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return {};
    return Reply();
  }
  bool Login(const std::string& user, const std::string& password) {
    // rfind(code, 0) == 0 tests the prefix. PASS is not sent when USER did not get 331, because of
    // the short-circuit.
    return Say("USER " + user).rfind("331", 0) == 0 && Say("PASS " + password).rfind("230", 0) == 0;
  }

 private:
  int fd_ = -1;
  std::string in_;
};

// The arguments each child of this process was started with.
std::vector<std::vector<std::string>> ChildArguments() {
  std::vector<std::vector<std::string>> children;
  std::error_code ec;
  // Errors while listing /proc go into ec instead of throwing, which leaves the result empty.
  for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Only /proc entries whose names are all digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream statFile(e.path() / "stat");
    const std::string stat{std::istreambuf_iterator<char>(statFile), {}};
    const size_t commEnd = stat.rfind(')');  // "pid (comm) state ppid ..."; comm may hold blanks
    // After the closing parenthesis come the state field and then the parent pid, read in that
    // order below.
    std::istringstream fields(commEnd == std::string::npos ? "" : stat.substr(commEnd + 1));
    char state = 0;
    pid_t parent = 0;
    // Only processes whose parent is this test process are kept; unreadable stat files fail the
    // read and are skipped.
    if (!(fields >> state >> parent) || parent != getpid()) continue;
    std::ifstream cmdline(e.path() / "cmdline");
    std::vector<std::string> args;
    // cmdline holds the arguments separated by NUL bytes.
    for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
    children.push_back(args);
  }
  return children;
}

// True when a TCP connect to the address and port fails, that is, when nothing listens there.
bool Refused(const std::string& address, USHORT port) {
  FtpControl probe;
  return !probe.Connect(address, port);
}

class SimFtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the string's own buffer is passed to it.
    std::string dir = (std::filesystem::temp_directory_path() / "robctrl-sim-ftp-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    root_ = dir;
    // hello.txt holds 5 bytes, which is what SIZE must report.
    std::ofstream(root_ / "hello.txt") << "hello";
    SimConfig config = TestConfig();
    // A user and a password of its own make the login below test the configured credentials.
    config.user = "robot";
    config.password = "s3cret";
    config.ftpRoot = root_.string();
    ASSERT_EQ(sim_.Start(config, &error_), S_OK) << error_;
    // A non-zero FtpPort shows that the FTP server is up once Start returns.
    ASSERT_NE(sim_.FtpPort(), 0);
  }
  void TearDown() override {
    // The simulator is stopped before the root is removed, so the server no longer serves the
    // directory as it goes away.
    sim_.Stop();
    std::filesystem::remove_all(root_);
  }

  std::filesystem::path root_;
  std::string error_;
  ControllerSimulator sim_;
};

TEST_F(SimFtpTest, ServesTheRootToTheConfiguredUserWithWriteAccess) {
  FtpControl ftp;
  ASSERT_TRUE(ftp.Connect(sim_.Address(), sim_.FtpPort()));
  // The 220 greeting must be read before the first command.
  ASSERT_EQ(ftp.Reply().substr(0, 3), "220");
  ASSERT_TRUE(ftp.Login("robot", "s3cret"));
  EXPECT_EQ(ftp.Say("TYPE I").substr(0, 3), "200");
  EXPECT_EQ(ftp.Say("SIZE hello.txt"), "213 5");
  EXPECT_EQ(ftp.Say("MKD made").substr(0, 3), "257");
  // The directory made over FTP appears under the root on disk, which shows write access.
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "made"));
}

TEST_F(SimFtpTest, FollowsTheSimulatorToItsNewAddress) {
  const USHORT port = sim_.FtpPort();
  ASSERT_EQ(sim_.MoveTo("127.0.0.3", &error_), S_OK) << error_;
  // The FTP port stays the same across the move, just as the link port does.
  EXPECT_EQ(sim_.FtpPort(), port);
  EXPECT_TRUE(Refused("127.0.0.1", port));
  FtpControl ftp;
  ASSERT_TRUE(ftp.Connect("127.0.0.3", port));
  ASSERT_EQ(ftp.Reply().substr(0, 3), "220");
  EXPECT_TRUE(ftp.Login("robot", "s3cret"));
}

TEST_F(SimFtpTest, EndsWithTheSimulator) {
  const USHORT port = sim_.FtpPort();
  sim_.Stop();
  // Stop resets FtpPort to 0, and the old port no longer takes connections.
  EXPECT_EQ(sim_.FtpPort(), 0);
  EXPECT_TRUE(Refused("127.0.0.1", port));
}

// Throttling is pyftpdlib's: what is checked here is that the configured rate is what
// the server process is started with (0: none).
TEST(SimFtpRateTest, TheConfiguredRateIsGivenToTheFtpServer) {
  // The loop checks both no throttling (0) and a set rate.
  for (const long long rate : {0LL, 4096LL}) {
    SimConfig config = TestConfig();
    config.ftpRoot = std::filesystem::temp_directory_path().string();
    config.ftpBytesPerSecond = rate;
    ControllerSimulator sim;
    std::string error;
    ASSERT_EQ(sim.Start(config, &error), S_OK) << error;
    const std::string port = std::to_string(sim.FtpPort());
    std::vector<std::string> server;
    // The server is found as the child whose arguments include its port number; if several match,
    // the last one wins.
    for (const std::vector<std::string>& args : ChildArguments())
      if (std::find(args.begin(), args.end(), port) != args.end()) server = args;
    ASSERT_FALSE(server.empty()) << "no child serves FTP at port " << port;
    // The rate is expected as the server's last argument.
    EXPECT_EQ(server.back(), std::to_string(rate));
    sim.Stop();
  }
}

TEST(SimFtpPortTest, TakenFtpPortFailsTheStartWithAReason) {
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
  // listening socket keeps it taken.
  const int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  socklen_t length = sizeof sa;
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  ASSERT_EQ(getsockname(blocker, reinterpret_cast<sockaddr*>(&sa), &length), 0);

  SimConfig config = TestConfig();
  config.ftpRoot = std::filesystem::temp_directory_path().string();
  // The FTP server is told to use the taken port, so it cannot start.
  config.ftpPort = ntohs(sa.sin_port);
  ControllerSimulator sim;
  std::string error;
  EXPECT_EQ(sim.Start(config, &error), E_FAIL);
  // The reason names the FTP server's exit, and Port 0 shows that no link listener is left open
  // after the failed start.
  EXPECT_NE(error.find("FTP server exited"), std::string::npos) << error;
  EXPECT_EQ(sim.Port(), 0);
  close(blocker);
}

}  // namespace
