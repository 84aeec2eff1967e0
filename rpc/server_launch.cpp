#include "rpc/server_launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rpc/activation.h"
#include "rpc/server_environment.h"

extern char** environ;

namespace rpc {

namespace {

constexpr size_t kTailBytes = 16384;  // how much of the end of its output is kept or read
constexpr size_t kErrorLinesQuoted = 3;
constexpr char kErrorPrefix[] = "Error: ";

// What the children of a start use; everything is made before fork, since only
// async-signal-safe calls may follow it in a process that runs other threads.
struct ExecPlan {
  const char* exe;
  char* const* argv;
  char* const* envp;
  int out;          // becomes the server's standard output and error
  bool outIsPipe;   // the starter reads it, and will close it
  int link;         // the intermediate child's end of its socket pair with the starter
  int starterEnd;   // the starter's end, which the children must not hold
};

void WriteText(int fd, const char* text) { [[maybe_unused]] const ssize_t n = ::write(fd, text, std::strlen(text)); }

[[noreturn]] void RunServer(const ExecPlan& plan) {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (plan.outIsPipe) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
  }
  // Above the standard descriptors first: the starter may have had them closed.
  const int out = ::fcntl(plan.out, F_DUPFD, 3);
  const int in = ::open("/dev/null", O_RDONLY);
  ::dup2(in, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(out, STDERR_FILENO);
  ::close_range(3, ~0U, 0);
  ::execve(plan.exe, plan.argv, plan.envp);
  WriteText(STDERR_FILENO, kErrorPrefix);
  WriteText(STDERR_FILENO, "cannot run ");
  WriteText(STDERR_FILENO, plan.exe);
  WriteText(STDERR_FILENO, "\n");
  ::_exit(127);
}

// Starts the server in a session of its own, hands its pid to the starter and waits
// until the starter has opened it (the starter closes its end), then ends.
[[noreturn]] void RunIntermediate(const ExecPlan& plan) {
  ::close(plan.starterEnd);  // its end of file tells when the starter is done
  ::setsid();
  const pid_t server = ::fork();
  if (server == 0) RunServer(plan);
  if (::write(plan.link, &server, sizeof server) == static_cast<ssize_t>(sizeof server)) {
    char none;
    while (::read(plan.link, &none, 1) < 0 && errno == EINTR) {
    }
  }
  ::_exit(0);
}

// Forks the intermediate child and opens the server's pidfd (-1 when the system has
// none to give); whether the server was started.
bool Launch(const ExecPlan& plan, int* pidFd) {
  const pid_t child = ::fork();
  if (child == 0) RunIntermediate(plan);
  ::close(plan.link);
  if (child < 0) {
    ::close(plan.starterEnd);
    return false;
  }
  pid_t server = -1;
  ssize_t n;
  while ((n = ::read(plan.starterEnd, &server, sizeof server)) < 0 && errno == EINTR) {
  }
  const bool started = n == static_cast<ssize_t>(sizeof server) && server > 0;
  if (started) *pidFd = static_cast<int>(::syscall(SYS_pidfd_open, server, 0));
  ::close(plan.starterEnd);  // the intermediate child ends
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return started;
}

std::string LastWordsOf(const std::string& text) {
  std::vector<std::string> errors;
  std::string last;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    if (line.rfind(kErrorPrefix, 0) == 0) errors.push_back(line.substr(sizeof kErrorPrefix - 1));
    if (!line.empty()) last = line;
    at = end + 1;
  }
  if (errors.empty()) return last;
  std::string words;
  for (size_t i = errors.size() > kErrorLinesQuoted ? errors.size() - kErrorLinesQuoted : 0; i < errors.size(); ++i)
    words += (words.empty() ? "" : " / ") + errors[i];
  return words;
}

// The end of what was appended to the log at fd from offset start on.
std::string LogSince(int fd, off_t start) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= start) return {};
  const off_t from = std::max(start, st.st_size - static_cast<off_t>(kTailBytes));
  std::string text(static_cast<size_t>(st.st_size - from), '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), from);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

}  // namespace

ServerLaunch::~ServerLaunch() {
  for (int fd : {pidFd_, log_, output_}) {
    if (fd >= 0) ::close(fd);
  }
}

HRESULT ServerLaunch::OpenOutput(int* out, std::string* error) {
  const char* log = std::getenv(kServerLogVariable);
  if (log != nullptr && *log != '\0') {
    log_ = ::open(log, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st {};
    if (log_ < 0 || ::fstat(log_, &st) != 0) {
      const int e = errno;
      *error = std::string("cannot open the server log ") + log + ": " +
               (e == ELOOP ? "it is a symbolic link, which is not followed" : std::strerror(e));
      return kServerExecFailure;
    }
    logStart_ = st.st_size;
    *out = log_;
    return S_OK;
  }
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe for the server's output: ") + std::strerror(errno);
    return kServerExecFailure;
  }
  output_ = pipe[0];
  ::fcntl(output_, F_SETFL, ::fcntl(output_, F_GETFL) | O_NONBLOCK);
  *out = pipe[1];
  return S_OK;
}

HRESULT ServerLaunch::Start(const std::string& exe, std::string* error) {
  int out = -1;
  const HRESULT hr = OpenOutput(&out, error);
  if (FAILED(hr)) return hr;
  std::vector<std::string> env = ServerEnvironment(environ);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exeCopy = exe;
  char* argv[] = {exeCopy.data(), nullptr};
  int link[2];
  // Without a pidfd (pidFd_ stays -1) the server's end goes unnoticed, and the wait for
  // it lasts to the start wait's deadline.
  const bool started = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) == 0 &&
                       Launch({exe.c_str(), argv, envp.data(), out, output_ >= 0, link[1], link[0]}, &pidFd_);
  if (output_ >= 0) ::close(out);  // the server has its end of the pipe
  if (!started) {
    *error = "cannot start the server " + exe;
    return kServerExecFailure;
  }
  return S_OK;
}

void ServerLaunch::ReadOutput() {
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(output_, buffer, sizeof buffer)) > 0) {
    captured_.append(buffer, static_cast<size_t>(n));
    if (captured_.size() > 2 * kTailBytes) captured_.erase(0, captured_.size() - kTailBytes);
  }
  if (n == 0) {  // every writer is gone
    ::close(output_);
    output_ = -1;
  }
}

bool ServerLaunch::Ended(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p[2] = {{pidFd_, POLLIN, 0}, {output_, POLLIN, 0}};
    ::poll(p, 2, static_cast<int>(std::max<long long>(left, 0)));
    if (output_ >= 0 && p[1].revents != 0) ReadOutput();
    if (p[0].revents != 0) {
      if (output_ >= 0) ReadOutput();
      return true;
    }
    if (left <= 0) return false;
  }
}

std::string ServerLaunch::LastWords() { return LastWordsOf(log_ >= 0 ? LogSince(log_, logStart_) : captured_); }

}  // namespace rpc
