// A client application in a process of its own, its standard input and output pipes
// of the test: the test writes lines to it and waits for the lines it prints. The
// process is killed by pid and reaped when the object goes, if it has not ended.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "server_process_fixture.h"

extern char** environ;

namespace rpc_test {

// A child process whose standard input and output are pipes of this test.
class ClientProcess {
 public:
  explicit ClientProcess(std::vector<std::string> argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (std::string& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (pid_ > 0) pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~ClientProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {input_, output_, pidFd_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  bool Started() const { return pid_ > 0 && pidFd_ >= 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int sig) const { ::kill(pid_, sig); }

  // The next line of its output that starts with `prefix` (lines before it are
  // passed over); nullopt when none came within ms or the output ended.
  std::optional<std::string> WaitLine(const std::string& prefix, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (line.rfind(prefix, 0) == 0) return line;
        passed_ = std::move(line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0 || !WaitReadable(output_, static_cast<int>(left.count()))) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // The last line WaitLine passed over (for failure messages).
  const std::string& Passed() const { return passed_; }
  bool Send(const std::string& line) const {
    const std::string text = line + "\n";
    return ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  void CloseInput() {
    ::close(input_);
    input_ = -1;
  }
  // Its exit status once it ended within ms, 128 + the signal that killed it; -1
  // when it did not end.
  int WaitExit(int ms) {
    if (!WaitReadable(pidFd_, ms)) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int pidFd_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
  std::string passed_;
  bool exited_ = false;
};

}  // namespace rpc_test
