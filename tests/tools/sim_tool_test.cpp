// The robctrl-sim executable: options, the data file, commands on standard input and
// on the control socket, and a clean end on "quit" and on SIGTERM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <utility>

#include "sim_client.h"

// Passed to posix_spawn so the child gets this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Reads lines from a descriptor, each wait bounded.
class LineReader {
 public:
  // The -1 default lets SimProcess hold readers before Start gives them descriptors; the reader
  // never closes its fd.
  explicit LineReader(int fd = -1) : fd_(fd) {}
  // Gives back a whole line without its newline. A partial line stays buffered for the next call;
  // on a timeout, end of stream or read error the result is nullopt.
  std::optional<std::string> Line(DWORD timeoutMs = kFakeWaitMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      // The buffer is checked first, so lines already read come back without waiting.
      const size_t eol = in_.find('\n');
      if (eol != std::string::npos) {
        std::string line = in_.substr(0, eol);
        in_.erase(0, eol + 1);
        return line;
      }
      if (!ReadMore(deadline)) return std::nullopt;
    }
  }
  // Everything not yet taken, up to the end of the stream.
  std::string Rest(DWORD timeoutMs = kFakeWaitMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Reads until end of stream, an error or the deadline. An open stream with no data holds this
    // for the whole timeout.
    while (ReadMore(deadline)) {
    }
    // Any partial last line is included, and the buffer is left empty.
    return std::exchange(in_, {});
  }

 private:
  bool ReadMore(Clock::time_point deadline) {
    // The time left is recomputed on every call, so one deadline bounds a whole Line or Rest, not
    // each read.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd pfd{fd_, POLLIN, 0};
    if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[4096];
    const ssize_t n = read(fd_, chunk, sizeof chunk);
    // 0 is end of stream and negative is an error; both end the reading.
    if (n <= 0) return false;
    in_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string in_;
};

// robctrl-sim as a child with its three standard streams on pipes.
class SimProcess {
 public:
  // A child still running, because Wait never reaped it, is killed and reaped. The pipe ends still
  // open are then closed.
  ~SimProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) close(fd);
    }
  }

  bool Start(std::vector<std::string> args) {
    int in[2], out[2], err[2];
    // Under dup2 the three standard descriptors lose close-on-exec, while every original pipe end
    // closes at exec, so the child keeps only stdin, stdout and stderr.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    args.insert(args.begin(), ROB_SIM_EXECUTABLE);
    std::vector<char*> argv;
    // Each pointer points into args, which stays alive until posix_spawn returns.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const bool started = posix_spawn(&pid_, ROB_SIM_EXECUTABLE, &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends, so it sees end of stream once the child exits, and
    // closing in_ later gives the child end of input.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    stdout_ = LineReader(out_);
    stderr_ = LineReader(err_);
    // The descriptors are kept even when spawning failed; only the result tells the caller.
    return started;
  }

  bool Say(const std::string& line) {
    const std::string text = line + "\n";
    // True only when the whole line went out in one write.
    return write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  void CloseStdin() {
    close(in_);
    in_ = -1;
  }
  LineReader& Out() { return stdout_; }
  LineReader& Err() { return stderr_; }
  void Signal(int sig) { kill(pid_, sig); }

  // The exit status, or -1 when the process does not end in time.
  int Wait(DWORD timeoutMs = kFakeWaitMs) {
    // A pidfd becomes readable when the process ends, which bounds the wait; waitpid then reaps
    // it.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    pollfd pfd{pidfd, POLLIN, 0};
    const bool ended = pidfd >= 0 && poll(&pfd, 1, static_cast<int>(timeoutMs)) == 1;
    if (pidfd >= 0) close(pidfd);
    int status = 0;
    // On a timeout pid_ is kept, so the destructor still kills the child.
    if (!ended || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    // A child ended by a signal reports 128 plus the signal number; SIGKILL gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  LineReader stdout_, stderr_;
};

// "robctrl-sim: controller ID listening at ADDRESS:PORT" -> PORT.
USHORT ListeningPort(const std::optional<std::string>& line, const std::string& id, const std::string& address) {
  std::smatch m;
  if (!line || !std::regex_match(*line, m, std::regex("robctrl-sim: controller (.*) listening at (.*):(\\d+)")) ||
      m[1] != id || m[2] != address) {
    ADD_FAILURE() << (line ? *line : "(no line)");
    return 0;
  }
  return static_cast<USHORT>(std::stoul(m[3]));
}

TEST(SimToolTest, ServesTheDataFileAndTakesCommandsOnStandardInput) {
  SimProcess sim;
  // Port 0 lets the tool pick a free port and print it; the client's hello then carries version
  // 7.3 as major and minor.
  ASSERT_TRUE(sim.Start({"--port", "0", "--address", "127.0.0.6", "--sysid", "tool-1", "--version", "7.3", "--data",
                         ROB_SIM_EXAMPLE_DATA}));
  const USHORT port = ListeningPort(sim.Out().Line(), "tool-1", "127.0.0.6");
  ASSERT_NE(port, 0);
  SimClient client;
  const std::optional<Frame> hello = client.Open("127.0.0.6", port);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->controllerMajor, 7);
  EXPECT_EQ(hello->controllerMinor, 3);
  const std::optional<Frame> reply =
      client.Request(kLinkServiceTextCommand, RadCommandRequest(u"GET", "/x/DHROOT", "EnvironmentVar", "TEMP"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(Text(reply->bytes), "/hd0a/temp");

  ASSERT_TRUE(sim.Say("get /RAPID/T_ROB1/user/reg1 Value"));
  // Commands on standard input answer on standard output, one line each; this value comes from the
  // data file.
  EXPECT_EQ(sim.Out().Line(), "ok 42");
  ASSERT_TRUE(sim.Say("restart tool-2"));
  EXPECT_EQ(sim.Out().Line(), "ok");
  // A restart under a new sysid drops the connected client.
  EXPECT_TRUE(client.WaitClosed());
  ASSERT_TRUE(sim.Say("bogus"));
  EXPECT_EQ(sim.Out().Line().value_or("").rfind("error", 0), 0u);
  ASSERT_TRUE(sim.Say("quit"));
  EXPECT_EQ(sim.Out().Line(), "ok");
  EXPECT_EQ(sim.Wait(), 0);
}

TEST(SimToolTest, EndOfStandardInputKeepsItRunningUntilSigterm) {
  SimProcess sim;
  ASSERT_TRUE(sim.Start({"--port", "0"}));
  // Without options the tool reports the id sim-1 at 127.0.0.1.
  const USHORT port = ListeningPort(sim.Out().Line(), "sim-1", "127.0.0.1");
  ASSERT_NE(port, 0);
  sim.CloseStdin();
  SimClient client;
  ASSERT_TRUE(client.Open("127.0.0.1", port));
  sim.Signal(SIGTERM);
  // On SIGTERM the tool sends a Bye frame to the connected client before it exits with 0.
  EXPECT_TRUE(client.Next(FrameType::kBye));
  EXPECT_EQ(sim.Wait(), 0);
}

TEST(SimToolTest, ControlSocketTakesCommandsAndGoesAwayWithTheTool) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("robctrl-sim-test-" + std::to_string(getpid()) + ".sock")).string();
  SimProcess sim;
  ASSERT_TRUE(sim.Start({"--port", "0", "--control", path}));
  ASSERT_NE(ListeningPort(sim.Out().Line(), "sim-1", "127.0.0.1"), 0);

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  LineReader answers(fd);
  // All three commands go in one write and the answers come back in order; the status line
  // reflects the sysid set by the restart.
  const std::string commands = "restart ctrl-x\nstatus\nquit\n";
  ASSERT_EQ(write(fd, commands.data(), commands.size()), static_cast<ssize_t>(commands.size()));
  EXPECT_EQ(answers.Line(), "ok");
  EXPECT_NE(answers.Line().value_or("").find("sysid=ctrl-x"), std::string::npos);
  EXPECT_EQ(answers.Line(), "ok");
  EXPECT_EQ(sim.Wait(), 0);
  close(fd);
  // The socket file is gone once the tool has ended.
  EXPECT_FALSE(std::filesystem::exists(path));
}

// One failing start: the test name, the arguments, a piece of text expected on standard error, and
// the exit status.
struct BadStart {
  const char* name;
  std::vector<std::string> args;
  const char* error;
  int status;
};

class SimToolBadStartTest : public ::testing::TestWithParam<BadStart> {};

TEST_P(SimToolBadStartTest, ExitsWithAReason) {
  SimProcess sim;
  // The tool must end by itself within the wait; standard error is then read to its end.
  ASSERT_TRUE(sim.Start(GetParam().args));
  EXPECT_EQ(sim.Wait(), GetParam().status);
  const std::string err = sim.Err().Rest();
  EXPECT_NE(err.find(GetParam().error), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Args, SimToolBadStartTest,
    ::testing::Values(BadStart{"UnknownOption", {"--bogus"}, "unrecognized option", 2},
                      BadStart{"PortOutOfRange", {"--port", "70000"}, "bad value for --port", 2},
                      BadStart{"BadVersion", {"--version", "7"}, "bad value for --version", 2},
                      BadStart{"StrayArgument", {"extra"}, "unexpected argument extra", 2},
                      BadStart{"MissingDataFile", {"--data", "/nonexistent/x.json"}, "cannot read", 2},
                      BadStart{"AddressOffThisMachine", {"--port", "0", "--address", "8.8.8.8"}, "127.0.0.0/8", 1},
                      BadStart{"FtpRateNotANumber", {"--ftp-rate", "fast"}, "bad value for --ftp-rate", 2},
                      BadStart{"NegativeFtpRate", {"--port", "0", "--ftp-rate", "-4096"}, "the FTP rate must be", 1}),
    [](const ::testing::TestParamInfo<BadStart>& p) { return p.param.name; });

}  // namespace
