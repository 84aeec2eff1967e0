// The robbrennic tool as its users run it: a process of its own that starts the
// registered server on demand, against a simulated controller of this process on a
// loopback address of its own. Each test registers the server in a private registry
// with a private socket (in the environment, which the tool and through it the server
// inherit), and stops by pid every process it started or caused to start.
#pragma once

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
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/scoped_env.h"
#include "tools/sim/controller_simulator.h"

extern char** environ;

namespace robbrennic_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline constexpr char kTool[] = ROBBRENNIC_PATH;
inline constexpr char kServer[] = ROBBRENNICSERVER_PATH;
inline constexpr int kLongWaitMs = 60000;  // a process that must end; reaching it is a failure
inline constexpr char kReg1[] = "/RAPID/T_ROB1/user/reg1";
inline constexpr char kMissing[] = "/RAPID/T_ROB1/user/nosuch";

// A loopback address of this test alone: this process and a count.
inline std::string PrivateAddress() {
  static int count = 0;
  return "127.93." + std::to_string(::getpid() % 250 + 1) + "." + std::to_string(++count % 250 + 1);
}

inline std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether the process behind pidFd ended within ms.
inline bool Ended(int pidFd, int ms) {
  pollfd p{pidFd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// Waits for a process through its pidfd, bounded; kills it by pid when the bound
// passed. Whether it ended by itself.
inline bool EndWithin(pid_t pid, int ms) {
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

// Polls until `done` holds, at most ms; whether it did. For what a process of its own
// writes to a file, which this process cannot be told about otherwise.
template <typename Done>
bool PollUntil(Done done, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Every line of a text, without its newline.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each line parsed as JSON (null for a line that is not JSON).
inline std::vector<Json> JsonLines(const std::string& text) {
  std::vector<Json> objects;
  for (const std::string& line : Lines(text)) {
    Json j = Json::parse(line, nullptr, false);
    objects.push_back(j.is_discarded() ? Json() : j);
  }
  return objects;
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

inline std::set<std::string> Keys(const Json& object) {
  std::set<std::string> keys;
  if (object.is_object())
    for (const auto& item : object.items()) keys.insert(item.key());
  return keys;
}

// A process started and not yet waited for; its output goes to files of its own.
struct Running {
  pid_t pid = -1;
  fs::path out, err;

  std::string Out() const { return ReadAll(out); }
  // Whether standard output holds `text` within ms.
  bool Says(const std::string& text, int ms = kLongWaitMs) const {
    return PollUntil([&] { return Out().find(text) != std::string::npos; }, ms);
  }
};

class RobbrennicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    const fs::path& d = dir_.Path();
    socket_ = (d / "s.sock").string();
    env_.emplace_back("ROBBRENNIC_REGISTRY", (d / "registry").string());
    env_.emplace_back("ROBBRENNIC_SOCKET", socket_);
    env_.emplace_back("ROBBRENNIC_SERVER_LOG", ServerLog().string());
    env_.emplace_back("ROBBRENNIC_UNIT_DIR", (d / "units").string());
    ASSERT_EQ(Spawn({kServer, "-RegServer"}).exit, 0);

    SimConfig config;
    config.address = PrivateAddress();
    config.systemId = "CLI-" + std::to_string(::getpid());
    config.items.push_back({kReg1, "Value", "", "42"});
    Configure(&config);
    std::string error;
    ASSERT_EQ(sim_.Start(config, &error), S_OK) << error;
  }

  // What a group of tests adds to the simulated controller.
  virtual void Configure(SimConfig* /*config*/) {}

  // The server ends by itself after its last client; one still there is killed.
  void TearDown() override {
    for (pid_t pid : ServerPids())
      EXPECT_TRUE(EndWithin(pid, kLongWaitMs)) << "the server " << pid << " did not end after its last client";
  }

  fs::path ServerLog() const { return dir_.Path() / "server.log"; }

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

  // Kills (SIGKILL) the one server this test's tools started.
  void KillServer() {
    const std::vector<pid_t> servers = ServerPids();
    ASSERT_EQ(servers.size(), 1u);
    ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
  }

  // The tool's end when its server went while it waited: exit 1 and one line with
  // RPC_E_DISCONNECTED that names what it was doing.
  static void ExpectServerWent(const Outcome& o, const std::string& step) {
    EXPECT_EQ(o.exit, 1) << o.Passed();
    EXPECT_EQ(o.ErrLines(), 1u) << o.Passed();
    EXPECT_EQ(o.err.rfind("robbrennic: 0x80010108", 0), 0u) << o.Passed();
    EXPECT_NE(o.err.find("(" + step), std::string::npos) << o.Passed();
  }

  // Starts argv with its standard output and error in files named after `name`; with
  // a terminal (a pseudo-terminal's device), standard error goes there instead and
  // the test reads it from the terminal's other end.
  Running Launch(std::vector<std::string> argv, const std::string& name, const std::string& terminal = "") {
    Running r{-1, dir_.Path() / (name + ".out"), terminal.empty() ? dir_.Path() / (name + ".err") : fs::path()};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, r.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (terminal.empty()) {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, r.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
    }
    std::vector<char*> args;
    for (std::string& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    if (::posix_spawn(&r.pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      r.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return r;
  }

  // Waits for a launched process to end (bounded: one still running then is killed).
  Outcome Finish(const Running& r, int ms = kLongWaitMs) {
    Outcome o;
    if (r.pid < 0) return o;
    const bool ended = EndWithin(r.pid, ms);
    int status = 0;
    ::waitpid(r.pid, &status, 0);
    EXPECT_TRUE(ended) << "process " << r.pid << " did not end";
    if (ended && WIFEXITED(status)) o.exit = WEXITSTATUS(status);
    o.out = ReadAll(r.out);
    o.err = ReadAll(r.err);
    return o;
  }

  // Runs argv to its end (bounded).
  Outcome Spawn(std::vector<std::string> argv) { return Finish(Launch(std::move(argv), "run")); }

  // The arguments that make robbrennic reach the simulator, then args.
  std::vector<std::string> ToolArgs(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{kTool, "--address", sim_.Address(), "--port", std::to_string(sim_.Port()),
                                  "--sysid", sim_.SystemId(), "--timeout", "20000"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // robbrennic with the simulator as its controller, then args.
  Outcome Robbrennic(const std::vector<std::string>& args) { return Spawn(ToolArgs(args)); }
  // The same, left running in the background.
  Running StartRobbrennic(const std::vector<std::string>& args, const std::string& name,
                          const std::string& terminal = "") {
    return Launch(ToolArgs(args), name, terminal);
  }

  ScopedTempDir dir_{"robbrennic_test"};
  std::string socket_;
  std::list<ScopedEnv> env_;
  ControllerSimulator sim_;
};

// What robbrennic says and how it ends, for runs that differ only in their arguments.
struct Case {
  const char* name;
  std::vector<std::string> args;  // after the simulator's address, port and sysid unless bare
  bool bare;                      // the arguments alone
  int exit;
  const char* stdoutHas;  // in standard output ("" for anything)
  const char* stderrHas;  // in standard error; nullptr: nothing is checked
};

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

inline std::string CaseName(const ::testing::TestParamInfo<Case>& run) { return run.param.name; }

// Runs a case and checks its exit status and texts: success says nothing on standard
// error; a failure the server reported is one line with its code; a usage error may
// add a hint.
class RobbrennicCaseTest : public RobbrennicTest, public ::testing::WithParamInterface<Case> {
 protected:
  void RunCase() {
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
    // A failure the server reported is one line with its code; a usage error one line too.
    if (c.exit != 0) {
      EXPECT_EQ(o.ErrLines(), 1u) << o.Passed();
      EXPECT_EQ(o.err.rfind(c.exit == 1 ? "robbrennic: 0x8" : "robbrennic: ", 0), 0u) << o.Passed();
    }
  }
};

}  // namespace robbrennic_test
