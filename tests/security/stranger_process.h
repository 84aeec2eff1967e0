// A program run as another user of the machine (nobody, 65534: neither root nor the
// test's user) through setpriv, with only the environment given, its standard output
// and error collected, ended by pid at a bound. Running it needs root.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace security_test {

inline constexpr uid_t kStranger = 65534;
inline constexpr char kStrangerName[] = "nobody";
inline constexpr char kSetpriv[] = "/usr/bin/setpriv";

struct StrangerRun {
  int exit = -1;  // -1: it was killed at the bound, or ended by a signal
  std::string output;  // standard output and error together
};

// Runs argv as the stranger until it ends, at most boundMs (then it is killed).
inline StrangerRun RunAsStranger(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                 int boundMs) {
  std::vector<std::string> words{kSetpriv, "--reuid=" + std::to_string(kStranger),
                                 "--regid=" + std::to_string(kStranger), "--clear-groups", "--"};
  words.insert(words.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  std::vector<std::string> envText = env;
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  StrangerRun run;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return run;
  }
  const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  bool ended = false;
  bool eof = false;
  while (!(ended && eof)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p[2] = {{out[0], static_cast<short>(eof ? 0 : POLLIN), 0},
                   {pidFd, static_cast<short>(ended ? 0 : POLLIN), 0}};
    if (::poll(p, 2, static_cast<int>(left)) <= 0) continue;
    ended = ended || p[1].revents != 0;
    if (p[0].revents != 0) {
      char buffer[4096];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n > 0) run.output.append(buffer, static_cast<size_t>(n));
      eof = n <= 0;
    }
  }
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (ended && WIFEXITED(status)) run.exit = WEXITSTATUS(status);
  ::close(pidFd);
  ::close(out[0]);
  return run;
}

}  // namespace security_test
