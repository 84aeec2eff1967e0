// The built robbrennicserver executable, run as a child process against a private
// registry and unit directory: registration switches, the mode decision, running as
// a local server or as a notify service, the configured priority, and a clean end
// on SIGTERM or SIGINT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/configuration.h"
#include "host/registry_scripts.h"
#include "host_test_support.h"
#include "platform/codepage.h"
#include "platform/registry.h"

extern char** environ;

namespace {

using hosttest::HostTest;
using hosttest::kLongWaitMs;
using hosttest::NotifyListener;

constexpr char kServer[] = ROBBRENNICSERVER_PATH;

// One run of the server with its standard output and error on pipes.
class ServerProcess {
 public:
  ServerProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      all[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    }
    all.erase("NOTIFY_SOCKET");  // only the tests that play systemd set it
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> envText;
    for (const auto& [k, v] : all) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (std::string& s : argv) args.push_back(s.data());
    args.push_back(nullptr);

    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) pid_ = 0;
    if (pid_ != 0) pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~ServerProcess() {
    if (pid_ != 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_, err_, pidFd_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool Started() const { return pid_ != 0 && pidFd_ >= 0; }
  pid_t Pid() const { return pid_; }

  // Reads standard output until it holds `needle`; false at its end or after the wait.
  bool WaitForOutput(const std::string& needle) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongWaitMs);
    while (out_text_.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      char buffer[512];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      out_text_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  // The exit status once the process has ended; empty when it did not end within the
  // wait (it is then killed) or was ended by a signal.
  std::optional<int> WaitForExit() {
    pollfd p{pidFd_, POLLIN, 0};
    if (::poll(&p, 1, kLongWaitMs) != 1) return std::nullopt;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    exited_ = true;
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
  }

  // Everything on the standard output / error so far (after the exit: all of it).
  std::string Output() { return out_text_ + Drain(out_); }
  std::string Errors() { return Drain(err_); }

 private:
  static std::string Drain(int fd) {
    std::string text;
    pollfd p{fd, POLLIN, 0};
    char buffer[4096];
    while (::poll(&p, 1, 0) == 1) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

  pid_t pid_ = 0;
  int pidFd_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool exited_ = false;
  std::string out_text_;
};

class ServerProcessTest : public HostTest {
 protected:
  std::map<std::string, std::string> Env() const {
    return {{"ROBBRENNIC_REGISTRY", Registry().string()},
            {"ROBBRENNIC_UNIT_DIR", Units().string()},
            {"ROBBRENNIC_SOCKET", Socket().string()}};
  }
  // Runs a registration (or any run that ends by itself) and gives its exit status.
  std::optional<int> RunToEnd(std::vector<std::string> args) {
    args.insert(args.begin(), kServer);
    ServerProcess p(args, Env());
    if (!p.Started()) return std::nullopt;
    return p.WaitForExit();
  }
  bool Registered() const {
    std::u16string path;
    return RegGetString(HKEY_CLASSES_ROOT, AppIdKeyPath().c_str(), nullptr, &path) == ERROR_SUCCESS;
  }
  void Configure(const std::string& xml) {
    hosttest::WriteFile(root_ / "robbrennic.xml", xml);
    ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, kConfigKeyPath, kConfigDirValueName, Utf8ToWide(root_.string())),
              ERROR_SUCCESS);
  }
};

TEST_F(ServerProcessTest, WithoutAppIdEndsAtOnceWithNonZeroStatus) {
  EXPECT_EQ(RunToEnd({}), 2);  // the registry's "not found"
}

TEST_F(ServerProcessTest, SwitchFollowedByAnotherTokenRegistersNothing) {
  EXPECT_EQ(RunToEnd({"/RegServer", "/x"}), 2);  // served instead, and found no AppID
  EXPECT_FALSE(Registered());
}

TEST_F(ServerProcessTest, LowerCaseSwitchAtTheEndRegisters) {
  EXPECT_EQ(RunToEnd({"/x", "/regserver"}), 0);
  EXPECT_TRUE(Registered());
}

TEST_F(ServerProcessTest, ServiceSwitchRegistersAndEndsWithoutServing) {
  EXPECT_EQ(RunToEnd({"-Service"}), 0);
  EXPECT_TRUE(std::filesystem::exists(Units() / "robbrennicserver.service"));
  EXPECT_EQ(RunToEnd({"-UnregServer"}), 0);
  EXPECT_FALSE(Registered());
  EXPECT_TRUE(UnitFiles().empty());
}

class HelpSwitch : public ServerProcessTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HelpSwitch, PrintsTheSwitchesAndEndsWithoutRegisteringOrServing) {
  ServerProcess server({kServer, GetParam()}, Env());
  ASSERT_TRUE(server.Started());
  EXPECT_EQ(server.WaitForExit(), 0);
  const std::string out = server.Output();
  for (const char* word : {"-RegServer", "-UnregServer", "-Service", "--help", "last"})
    EXPECT_NE(out.find(word), std::string::npos) << word << " missing from:\n" << out;
  EXPECT_FALSE(Registered());
  EXPECT_TRUE(UnitFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Spellings, HelpSwitch, ::testing::Values("--help", "-help", "/?", "-?"));

class LocalServerStop : public ServerProcessTest, public ::testing::WithParamInterface<int> {};

TEST_P(LocalServerStop, EndsCleanlyOnTheSignal) {
  ASSERT_EQ(RunToEnd({"-RegServer"}), 0);
  ServerProcess server({kServer}, Env());
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(server.WaitForOutput("Service started\n"));
  ASSERT_EQ(::kill(server.Pid(), GetParam()), 0);
  EXPECT_EQ(server.WaitForExit(), 0);
  EXPECT_EQ(server.Output(), "Service started\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, LocalServerStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& p) { return std::string(p.param == SIGTERM ? "SIGTERM" : "SIGINT"); });

TEST_F(ServerProcessTest, ServiceReportsReadyAndStopsOnSigterm) {
  ASSERT_EQ(RunToEnd({"-Service"}), 0);
  NotifyListener listener((root_ / "notify").string());
  ASSERT_TRUE(listener.Bound());
  auto env = Env();
  env["NOTIFY_SOCKET"] = listener.Name();
  ServerProcess server({kServer}, env);
  ASSERT_TRUE(server.Started());
  std::string seen;
  ASSERT_TRUE(listener.ReceiveContaining("READY=1", &seen)) << seen;
  ASSERT_EQ(::kill(server.Pid(), SIGTERM), 0);
  EXPECT_TRUE(listener.ReceiveContaining("STOPPING=1", &seen)) << seen;
  EXPECT_TRUE(listener.ReceiveContaining("STATUS=Stopped", &seen)) << seen;
  EXPECT_EQ(server.WaitForExit(), 0);
  EXPECT_EQ(server.Output(), "");  // a service logs to syslog
}

TEST_F(ServerProcessTest, ServiceStartedByHandRunsAsLocalServer) {
  ASSERT_EQ(RunToEnd({"-Service"}), 0);
  ServerProcess server({kServer}, Env());
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(server.WaitForOutput("Service started\n"));
  ASSERT_EQ(::kill(server.Pid(), SIGTERM), 0);
  EXPECT_EQ(server.WaitForExit(), 0);
}

// The nice value of every thread of a process, from /proc.
std::vector<int> NiceValues(pid_t pid) {
  std::vector<int> values;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    const std::string stat = hosttest::ReadFile(task.path() / "stat");
    // Field 19 is the nice value; the fields after the command's ")" start at field 3.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && rest >> field; ++i) {
    }
    values.push_back(std::stoi(field));
  }
  return values;
}

// True once every thread of the process has the nice value, looking until the long
// wait is over: the server sets it right after its readiness line, and nothing it
// writes tells when that is done.
bool AllThreadsReachNice(pid_t pid, int nice) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongWaitMs);
  for (;;) {
    const std::vector<int> values = NiceValues(pid);
    if (values.size() >= 2 && std::all_of(values.begin(), values.end(), [nice](int n) { return n == nice; })) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(ServerProcessTest, ConfiguredPriorityReachesEveryThread) {
  ASSERT_EQ(RunToEnd({"-RegServer"}), 0);
  Configure("<SrvPriority>Low</SrvPriority>");
  ServerProcess server({kServer}, Env());
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(server.WaitForOutput("Service started\n"));
  EXPECT_TRUE(AllThreadsReachNice(server.Pid(), 19));  // the main thread and the signal watch at least
  ASSERT_EQ(::kill(server.Pid(), SIGTERM), 0);
  EXPECT_EQ(server.WaitForExit(), 0);
}

TEST_F(ServerProcessTest, RefusedPriorityIsTracedAndTheServerRunsOn) {
  // Without CAP_SYS_NICE (and with no RLIMIT_NICE room) the high priority class
  // cannot be had. For root, setpriv takes the capability away.
  std::vector<std::string> argv = {kServer};
  if (::geteuid() == 0) {
    const std::vector<std::string> drop = {"/usr/bin/setpriv", "--bounding-set=-sys_nice", "--inh-caps=-sys_nice"};
    ServerProcess probe({drop[0], drop[1], drop[2], "/bin/true"}, Env());
    if (!probe.Started() || probe.WaitForExit() != 0) GTEST_SKIP() << "setpriv cannot drop CAP_SYS_NICE here";
    argv.insert(argv.begin(), drop.begin(), drop.end());
  }
  ASSERT_EQ(RunToEnd({"-RegServer"}), 0);
  ServerProcess server(argv, Env());
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(server.WaitForOutput("Service started\n"));
  ASSERT_EQ(::kill(server.Pid(), SIGTERM), 0);
  EXPECT_EQ(server.WaitForExit(), 0);
  EXPECT_NE(server.Errors().find("Error: Error set high priority, LastError=0xd\n"), std::string::npos);
}

}  // namespace
