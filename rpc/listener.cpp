#include "rpc/listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "common/group_id.h"
#include "common/trace.h"
#include "platform/class_table.h"
#include "rpc/connection.h"
#include "rpc/connections_per_user.h"
#include "rpc/io_loop.h"
#include "rpc/peer_check.h"
#include "rpc/socket_access.h"
#include "rpc/socket_binding.h"
#include "rpc/socket_directory.h"

namespace rpc {

namespace {

constexpr int kFirstPassedFd = 3;  // systemd's SD_LISTEN_FDS_START

std::mutex g_mutex;  // guards the listener's state (Start/Stop against accepts)
int g_fd = -1;
std::string g_path;
std::string g_group;
uid_t g_uid = 0;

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

// Makes the socket's directory when it is missing and binds the socket there; what
// went wrong is written as an error line.
HRESULT BindPath(const std::string& path, const std::string& clientGroup, int* out) {
  const SocketAccess access = AccessFor(clientGroup);
  std::string error;
  HRESULT hr = EnsureSocketDirectory(path, access, &error);
  if (SUCCEEDED(hr)) hr = BindSocketFile(path, access, out, &error);
  if (FAILED(hr)) TraceError("rpc: %s", error.c_str());
  return hr;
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
  if (!UserMayConnect(peer)) {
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
    const HRESULT hr = BindPath(path, clientGroup, &fd);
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
  GroupIdOf(clientGroup);  // looked up now, while descriptors are to spare, and kept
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
