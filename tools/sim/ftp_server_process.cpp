#include "tools/sim/ftp_server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/sim/sim_timing.h"

namespace {

constexpr char kInterpreter[] = "/usr/bin/python3";

// The server, given address, port, root, user, password and bytes per second as
// arguments: what `python3 -m pyftpdlib -w` serves, with pyftpdlib's throttled data
// channel when the rate is not 0.
constexpr char kServerScript[] = R"(import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer
address, port, root, user, password, rate = sys.argv[1:]
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elradfmwMT")
FTPHandler.authorizer = authorizer
if int(rate) > 0:
    ThrottledDTPHandler.read_limit = ThrottledDTPHandler.write_limit = int(rate)
    FTPHandler.dtp_handler = ThrottledDTPHandler
FTPServer((address, int(port)), FTPHandler).serve_forever()
)";

sockaddr_in SocketAddress(const std::string& address, USHORT port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  return sa;
}

// A port nobody listens on at `address` right now, from the kernel's ephemeral range.
USHORT FreePort(const std::string& address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sa = SocketAddress(address, 0);
  socklen_t length = sizeof sa;
  USHORT port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) == 0) {
    port = ntohs(sa.sin_port);
  }
  close(fd);
  return port;
}

bool WaitReady(int fd, short events) {
  pollfd pfd{fd, events, 0};
  return poll(&pfd, 1, static_cast<int>(Ms(sim_timing::kFtpProbePause))) == 1 && (pfd.revents & events) != 0;
}

// Whether an FTP server greets a connection to address:port, each step bounded by
// the probe pause (a full backlog elsewhere must not hold the probe). Only the
// greeting tells that the server is ours: another listener on the port would accept
// the connection as well.
bool Greets(const std::string& address, USHORT port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in sa = SocketAddress(address, port);
  int connectError = 0;
  socklen_t length = sizeof connectError;
  char reply[3] = {};
  const bool greeted =
      (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 || errno == EINPROGRESS) &&
      WaitReady(fd, POLLOUT) && getsockopt(fd, SOL_SOCKET, SO_ERROR, &connectError, &length) == 0 &&
      connectError == 0 && WaitReady(fd, POLLIN) &&
      recv(fd, reply, sizeof reply, 0) == static_cast<ssize_t>(sizeof reply) &&
      std::string_view(reply, sizeof reply) == "220";
  close(fd);
  return greeted;
}

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void ExecServer(char* const argv[], pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(127);
  const int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
  }
  // Sockets of the simulator and of its host process must not stay open in the
  // server: a listener held here would keep accepting after the simulator closed it.
  close_range(3, ~0u, 0);
  execv(kInterpreter, argv);
  _exit(127);
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "ended by signal " + std::to_string(WTERMSIG(status));
}

}  // namespace

HRESULT FtpServerProcess::Start(const FtpServerSettings& settings, std::string* error) {
  Stop();
  const USHORT port = settings.port != 0 ? settings.port : FreePort(settings.address);
  if (port == 0) {
    *error = "no free port for the FTP server at " + settings.address;
    return E_FAIL;
  }
  const std::string portText = std::to_string(port);
  std::vector<std::string> args = {kInterpreter,   "-c",          kServerScript,
                                   settings.address, portText,     settings.root,
                                   settings.user,  settings.password, std::to_string(settings.bytesPerSecond)};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    *error = "cannot start the FTP server: fork failed";
    return E_FAIL;
  }
  if (pid == 0) ExecServer(argv.data(), parent);
  pid_ = pid;
  port_ = port;
  const HRESULT hr = WaitListening(settings.address, error);
  if (FAILED(hr)) Stop();
  return hr;
}

HRESULT FtpServerProcess::WaitListening(const std::string& address, std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(sim_timing::kFtpStartWait.productionMs);
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *error = "the FTP server " + ExitText(status) + " (" + kInterpreter +
               " with pyftpdlib: is python3-pyftpdlib installed, is the port free?)";
      return E_FAIL;
    }
    if (Greets(address, port_)) return S_OK;
    if (std::chrono::steady_clock::now() >= deadline) {
      *error = "the FTP server does not answer at " + address + ":" + std::to_string(port_);
      return E_FAIL;
    }
    // The child gives no sign of being ready but its greeting: probe again.
    std::this_thread::sleep_for(std::chrono::milliseconds(Ms(sim_timing::kFtpProbePause)));
  }
}

void FtpServerProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(sim_timing::kFtpStopWait));
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(Ms(sim_timing::kFtpProbePause)));
  }
  pid_ = -1;
}
