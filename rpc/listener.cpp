#include "rpc/listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/trace.h"
#include "platform/class_table.h"
#include "rpc/connection.h"
#include "rpc/io_loop.h"
#include "rpc/peer_check.h"

namespace rpc {

namespace {

constexpr int kFirstPassedFd = 3;  // systemd's SD_LISTEN_FDS_START
constexpr HRESULT kAlreadyRunning = MakeHr(0x800700B7);  // HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)

std::mutex g_mutex;  // guards the listener's state (Start/Stop against accepts)
int g_fd = -1;
std::string g_path;
std::string g_group;
uid_t g_uid = 0;

HRESULT ErrnoHr(int e) { return MakeHr(0x80070000u | (static_cast<unsigned>(e) & 0xFFFF)); }

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.c_str(), path.size());
  return true;
}

// True when a server answers on path.
bool SomeoneListens(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return answered;
}

int PassedSocket() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (pid == nullptr || fds == nullptr || std::atol(pid) != ::getpid() || std::atoi(fds) < 1) return -1;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  ::fcntl(kFirstPassedFd, F_SETFD, FD_CLOEXEC);
  ::fcntl(kFirstPassedFd, F_SETFL, ::fcntl(kFirstPassedFd, F_GETFL) | O_NONBLOCK);
  return kFirstPassedFd;
}

HRESULT BindPath(const std::string& path, int* out) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return E_INVALIDARG;
  if (SomeoneListens(addr)) return kAlreadyRunning;
  ::unlink(path.c_str());  // a socket file left by a server that is gone
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ErrnoHr(errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0660) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    const int e = errno;
    ::close(fd);
    return ErrnoHr(e);
  }
  *out = fd;
  return S_OK;
}

void Admit(int fd) {
  PeerIdentity peer;
  std::string group;
  uid_t uid;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    group = g_group;
    uid = g_uid;
  }
  if (!ReadPeerIdentity(fd, &peer)) {
    TraceError("rpc: no credentials for a connecting peer; refused");
    ::close(fd);
    return;
  }
  if (!PeerAllowed(peer, uid, group)) {
    TraceError("rpc: refused process %d of user %u: not the server's user, root or a member of group %s",
               static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid), group.c_str());
    ::close(fd);
    return;
  }
  if (!Connection::Start(fd, Connection::Side::kServer, peer)) TraceError("rpc: could not serve process %d", peer.pid);
}

void OnAcceptable(int listenFd) {
  while (true) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN, or out of descriptors: the next readiness tries again
    }
    Admit(fd);
  }
}

// obj is the object's identity (its IUnknown), which is what the connections hold.
// It is not touched: the monitor may name an object whose final release has begun.
HRESULT DisconnectEverywhere(IUnknown* obj) {
  ForEachConnection([&](Connection& c) { c.DisconnectObject(obj); });
  return S_OK;
}

}  // namespace

HRESULT StartListening(const std::string& path, const std::string& clientGroup) {
  int fd = PassedSocket();
  std::string bound;
  if (fd < 0) {
    const HRESULT hr = BindPath(path, &fd);
    if (FAILED(hr)) return hr;
    bound = path;
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fd = fd;
    g_path = bound;
    g_group = clientGroup;
    g_uid = ::geteuid();
  }
  SetDisconnectObjectHook(&DisconnectEverywhere);
  if (!IoLoop::Instance().WatchListener(fd, &OnAcceptable)) {
    StopListening();
    return E_FAIL;
  }
  return S_OK;
}

void StopListening() {
  int fd;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    fd = std::exchange(g_fd, -1);
    path = std::exchange(g_path, {});
  }
  if (fd < 0) return;
  // The name goes first: once the socket is closed, a client may start the next
  // server, whose socket of the same name must not be the one removed.
  if (!path.empty()) ::unlink(path.c_str());
  IoLoop::Instance().ForgetListener(fd);
  ::close(fd);
}

std::string ListeningPath() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_path;
}

}  // namespace rpc
