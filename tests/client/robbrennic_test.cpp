// The robbrennic tool as its users run it: a process of its own that starts the
// registered server on demand, against a simulated controller of this process on a
// loopback address of its own. Each test registers the server in a private registry
// with a private socket (in the environment, which the tool and through it the server
// inherit), and stops by pid every process it started or caused to start.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <list>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/scoped_env.h"
#include "tools/sim/controller_simulator.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr char kTool[] = ROBBRENNIC_PATH;
constexpr char kServer[] = ROBBRENNICSERVER_PATH;
constexpr int kLongWaitMs = 60000;  // a process that must end; reaching it is a failure
constexpr char kReg1[] = "/RAPID/T_ROB1/user/reg1";
constexpr char kMissing[] = "/RAPID/T_ROB1/user/nosuch";

// A loopback address of this test alone: this process and a count.
std::string PrivateAddress() {
  static int count = 0;
  return "127.93." + std::to_string(::getpid() % 250 + 1) + "." + std::to_string(++count % 250 + 1);
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether the process behind pidFd ended within ms.
bool Ended(int pidFd, int ms) {
  pollfd p{pidFd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// Waits for a process through its pidfd, bounded; kills it by pid when the bound
// passed. Whether it ended by itself.
bool EndWithin(pid_t pid, int ms) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // already gone
  const bool ended = Ended(fd, ms);
  if (!ended) {
    ::kill(pid, SIGKILL);
    Ended(fd, kLongWaitMs);
  }
  ::close(fd);
  return ended;
}

struct Outcome {
  int exit = -1;  // -1: it did not end by itself, or died of a signal
  std::string out, err;

  size_t ErrLines() const { return static_cast<size_t>(std::count(err.begin(), err.end(), '\n')); }
  // Standard output's one JSON object (null when it is not one).
  Json OutJson() const {
    Json j = Json::parse(out, nullptr, false);
    return j.is_discarded() ? Json() : j;
  }
  std::string Passed() const { return "exit " + std::to_string(exit) + "\nstdout: " + out + "\nstderr: " + err; }
};

std::set<std::string> Keys(const Json& object) {
  std::set<std::string> keys;
  if (object.is_object())
    for (const auto& item : object.items()) keys.insert(item.key());
  return keys;
}

class RobbrennicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    const fs::path& d = dir_.Path();
    socket_ = (d / "s.sock").string();
    env_.emplace_back("ROBBRENNIC_REGISTRY", (d / "registry").string());
    env_.emplace_back("ROBBRENNIC_SOCKET", socket_);
    env_.emplace_back("ROBBRENNIC_SERVER_LOG", (d / "server.log").string());
    env_.emplace_back("ROBBRENNIC_UNIT_DIR", (d / "units").string());
    ASSERT_EQ(Spawn({kServer, "-RegServer"}).exit, 0);

    SimConfig config;
    config.address = PrivateAddress();
    config.systemId = "CLI-" + std::to_string(::getpid());
    config.items.push_back({kReg1, "Value", "", "42"});
    std::string error;
    ASSERT_EQ(sim_.Start(config, &error), S_OK) << error;
  }

  // The server ends by itself after its last client; one still there is killed.
  void TearDown() override {
    for (pid_t pid : ServerPids())
      EXPECT_TRUE(EndWithin(pid, kLongWaitMs)) << "the server " << pid << " did not end after its last client";
  }

  // The servers of this test's socket that are running now.
  std::vector<pid_t> ServerPids() const {
    std::vector<pid_t> pids;
    std::error_code ec;
    const fs::path server = fs::canonical(kServer, ec);
    for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code gone;
      if (fs::read_symlink(e.path() / "exe", gone) != server) continue;
      std::string environment = ReadAll(e.path() / "environ");
      std::replace(environment.begin(), environment.end(), '\0', '\n');
      if (("\n" + environment).find("\nROBBRENNIC_SOCKET=" + socket_ + "\n") != std::string::npos)
        pids.push_back(std::stoi(name));
    }
    return pids;
  }

  // Runs argv to its end (bounded), its standard output and error in files.
  Outcome Spawn(std::vector<std::string> argv) {
    const std::string out = (dir_.Path() / "out").string(), err = (dir_.Path() / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (std::string& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Outcome o;
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      return o;
    }
    const bool ended = EndWithin(pid, kLongWaitMs);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(ended) << argv[0] << " did not end";
    if (ended && WIFEXITED(status)) o.exit = WEXITSTATUS(status);
    o.out = ReadAll(out);
    o.err = ReadAll(err);
    return o;
  }

  // robbrennic's command line with the simulator as its controller, then args.
  std::vector<std::string> ToolArgv(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{kTool, "--address", sim_.Address(), "--port", std::to_string(sim_.Port()),
                                  "--sysid", sim_.SystemId(), "--timeout", "20000"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  Outcome Robbrennic(const std::vector<std::string>& args) { return Spawn(ToolArgv(args)); }

  ScopedTempDir dir_{"robbrennic_test"};
  std::string socket_;
  std::list<ScopedEnv> env_;
  ControllerSimulator sim_;
};

TEST_F(RobbrennicTest, SetChangesTheValueThatGetReads) {
  Outcome o = Robbrennic({"get", kReg1, "Value"});
  EXPECT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(o.out, "42\n");
  o = Robbrennic({"set", kReg1, "Value", "43"});
  EXPECT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(sim_.Value({kReg1, "Value", ""}), "43");
  o = Robbrennic({"get", kReg1, "Value"});
  EXPECT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(o.out, "43\n");
}

TEST_F(RobbrennicTest, JsonResultsAreOneObjectEach) {
  Outcome o = Robbrennic({"--json", "get", kReg1, "Value"});
  ASSERT_EQ(o.exit, 0) << o.Passed();
  Json j = o.OutJson();
  EXPECT_EQ(Keys(j), (std::set<std::string>{"command", "url", "property", "status", "value"})) << o.out;
  EXPECT_EQ(j.value("value", ""), "42");
  EXPECT_EQ(j.value("url", ""), kReg1);
  EXPECT_EQ(j.value("status", ""), "0x00000000");

  o = Robbrennic({"--json", "set", kReg1, "Value", "7"});
  ASSERT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(Keys(o.OutJson()), (std::set<std::string>{"command", "url", "property", "status", "answer"})) << o.out;
  EXPECT_EQ(sim_.Value({kReg1, "Value", ""}), "7");

  o = Robbrennic({"--json", "status"});
  ASSERT_EQ(o.exit, 0) << o.Passed();
  j = o.OutJson();
  for (const char* key : {"sysid", "address", "connected"}) EXPECT_TRUE(j.contains(key)) << key << " in " << o.out;
  EXPECT_EQ(j.value("sysid", ""), sim_.SystemId());
  EXPECT_EQ(j.value("connected", false), true);
}

TEST_F(RobbrennicTest, AFailureIsAJsonErrorObjectAndOneLineOnStandardError) {
  const Outcome o = Robbrennic({"--json", "get", kMissing, "Value"});
  EXPECT_EQ(o.exit, 1) << o.Passed();
  EXPECT_EQ(o.ErrLines(), 1u) << o.err;
  const Json j = o.OutJson();
  EXPECT_EQ(Keys(j), std::set<std::string>{"error"}) << o.out;
  EXPECT_EQ(Keys(j.value("error", Json())), (std::set<std::string>{"hresult", "message", "while"})) << o.out;
  EXPECT_EQ(j.value("error", Json()).value("hresult", ""), "0x80070490");
}

// What robbrennic says and how it ends, for runs that differ only in their arguments.
struct Case {
  const char* name;
  std::vector<std::string> args;  // after the simulator's address, port and sysid unless bare
  bool bare;                      // the arguments alone
  int exit;
  const char* stdoutHas;  // in standard output ("" for anything)
  const char* stderrHas;  // in standard error; nullptr: nothing is checked
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RobbrennicCaseTest : public RobbrennicTest, public ::testing::WithParamInterface<Case> {};

TEST_P(RobbrennicCaseTest, EndsWithItsStatusAndOneClearLine) {
  const Case& c = GetParam();
  std::vector<std::string> argv{kTool};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const Outcome o = c.bare ? Spawn(argv) : Robbrennic(c.args);
  EXPECT_EQ(o.exit, c.exit) << o.Passed();
  EXPECT_NE(o.out.find(c.stdoutHas), std::string::npos) << o.Passed();
  if (c.stderrHas != nullptr) {
    EXPECT_NE(o.err.find(c.stderrHas), std::string::npos) << o.Passed();
  }
  if (c.exit == 0) {
    EXPECT_EQ(o.err, "");
  }
  // A failure the server reported is one line with its code; a usage error may add a hint.
  if (c.exit == 1) {
    EXPECT_EQ(o.ErrLines(), 1u) << o.Passed();
    EXPECT_EQ(o.err.rfind("robbrennic: 0x8", 0), 0u) << o.Passed();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RobbrennicCaseTest,
    ::testing::Values(
        Case{"UnknownItem", {"get", kMissing, "Value"}, false, 1, "", "0x80070490"},
        Case{"UnknownItemSet", {"set", kMissing, "Value", "1"}, false, 1, "", "0x80070490"},
        Case{"Version", {"--version"}, true, 0, "robbrennic 1.0", nullptr},
        Case{"Help", {"--help"}, true, 0, "Exit status", nullptr},
        Case{"NoCommand", {}, false, 2, "", "subcommand is required"},
        Case{"UnknownCommand", {"fetch", kReg1, "Value"}, false, 2, "", "subcommand"},
        Case{"MissingProperty", {"get", kReg1}, false, 2, "", "property is required"},
        Case{"UnknownOption", {"--bogus", "get", kReg1, "Value"}, false, 2, "", "--bogus"},
        Case{"NoSysid", {"get", kReg1, "Value"}, true, 2, "", "--sysid is required"},
        Case{"OddHexDigits", {"set", kReg1, "Value", "abc", "--hex"}, false, 2, "", "even number of hex digits"},
        Case{"TraceLevelNotANumber", {"trace", "loud"}, false, 2, "", "not a number: loud"},
        Case{"UnknownDump", {"dump", "everything"}, false, 2, "", "everything"}),
    [](const ::testing::TestParamInfo<Case>& run) { return std::string(run.param.name); });

// A controller nobody answers for: the tool gives up after its --timeout.
TEST_F(RobbrennicTest, AControllerNobodyAnswersForFailsWithinTheTimeout) {
  const Outcome o = Spawn({kTool, "--address", PrivateAddress(), "--port", std::to_string(sim_.Port()), "--sysid",
                           "NOBODY", "--timeout", "1500", "get", kReg1, "Value"});
  EXPECT_EQ(o.exit, 1) << o.Passed();
  EXPECT_EQ(o.ErrLines(), 1u) << o.Passed();
  EXPECT_EQ(o.err.rfind("robbrennic: 0x8", 0), 0u) << o.Passed();
}

TEST_F(RobbrennicTest, WithoutARegisteredServerItFailsWithOneLine) {
  ScopedEnv empty("ROBBRENNIC_REGISTRY", (dir_.Path() / "empty-registry").string());
  const Outcome o = Robbrennic({"get", kReg1, "Value"});
  EXPECT_EQ(o.exit, 1) << o.Passed();
  EXPECT_EQ(o.ErrLines(), 1u) << o.Passed();
  EXPECT_EQ(o.err.rfind("robbrennic: 0x8", 0), 0u) << o.Passed();
  EXPECT_TRUE(ServerPids().empty()) << "a server started without being registered";
}

// Reads fd until its text holds `needle`, it ends, or ms passed; the text read.
std::string ReadUntil(int fd, const std::string& needle, int ms) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (text.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char chunk[512];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

// A watch runs in a process of its own until interrupted; status, from another
// process, counts its connection, its process and its subscriptions.
TEST_F(RobbrennicTest, StatusShowsTheClientsAndSubscriptionsOfAWatchInAnotherProcess) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string err = (dir_.Path() / "watch.err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv = ToolArgv({"--json", "watch", kReg1, "Value"});
  std::vector<char*> args;
  for (std::string& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  pid_t watch = 0;
  const int spawned = ::posix_spawn(&watch, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ASSERT_EQ(spawned, 0);
  const std::string watched = ReadUntil(fds[0], "\"subscribed\"", kLongWaitMs);

  const Outcome o = Robbrennic({"--json", "status"});
  ::kill(watch, SIGINT);
  EXPECT_TRUE(EndWithin(watch, kLongWaitMs)) << "the watch did not end on its interrupt";
  ::waitpid(watch, nullptr, 0);
  ::close(fds[0]);

  ASSERT_NE(watched.find("\"subscribed\""), std::string::npos) << watched << ReadAll(err);
  ASSERT_EQ(o.exit, 0) << o.Passed();
  const Json j = o.OutJson();
  for (const char* key : {"clients", "clientProcesses", "items", "subscriptions", "stateSubscribers", "ipcSlots"})
    EXPECT_TRUE(j.contains(key) && j[key].is_number_integer()) << key << " in " << o.out;
  // The watch's connection and status's own, from two processes.
  EXPECT_GE(j.value("clients", 0), 2) << o.out;
  EXPECT_GE(j.value("clientProcesses", 0), 2) << o.out;
  EXPECT_GE(j.value("items", 0), 1) << o.out;
  EXPECT_GE(j.value("subscriptions", 0), 1) << o.out;
  EXPECT_GE(j.value("stateSubscribers", 0), 1) << o.out;
}

}  // namespace
