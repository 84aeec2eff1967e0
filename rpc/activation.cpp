#include "rpc/activation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/timing.h"
#include "idl/rob_guids.h"
#include "platform/class_table.h"
#include "platform/codepage.h"
#include "platform/registry.h"
#include "rpc/call_pool.h"
#include "rpc/connection.h"
#include "rpc/interface_table.h"
#include "rpc/marshal.h"
#include "rpc/peer_check.h"
#include "rpc/socket_path.h"

namespace rpc {

namespace {

constexpr auto kStartPoll = std::chrono::milliseconds(10);

std::mutex g_mutex;  // guards g_server; held while connecting, never while calling
std::shared_ptr<Connection> g_server;

// A connected socket to path, or -1 (errno says why).
int ConnectTo(const std::string& path) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// The executable registered for clsid; a class without its own registration (the
// scanner, which the server serves beside its own classes) is served by the server.
std::string LocalServerPath(REFCLSID requested) {
  for (const CLSID* c : {&requested, &CLSID_RobBrennicServer}) {
    const std::u16string key = u"CLSID\\" + Utf8ToWide(GuidToString(*c)) + u"\\LocalServer32";
    std::u16string path;
    if (RegGetString(HKEY_CLASSES_ROOT, key.c_str(), nullptr, &path) == ERROR_SUCCESS && !path.empty())
      return WideToUtf8(path);
  }
  return {};
}


// Starts exe detached (a grandchild, so it is nobody's zombie), with standard input
// from /dev/null and its output appended to $ROBBRENNIC_SERVER_LOG or discarded.
bool Spawn(const std::string& exe) {
  const char* log = std::getenv(kServerLogVariable);
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = log != nullptr ? ::open(log, O_WRONLY | O_CREAT | O_APPEND, 0644) : ::open("/dev/null", O_WRONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::close_range(3, ~0U, 0);
    ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

// Starts the class's server unless another starter did meanwhile; a connected socket or -1.
int StartServer(REFCLSID clsid, const std::string& socketPath, HRESULT* hr) {
  const std::string exe = LocalServerPath(clsid);
  if (exe.empty()) {
    *hr = REGDB_E_CLASSNOTREG;
    return -1;
  }
  // Without write access beside the socket there is no lock; starting still works,
  // and a second server finds the first listening and ends.
  const int lock = ::open((socketPath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  int fd = ConnectTo(socketPath);
  if (fd < 0 && Spawn(exe)) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(timing::kServerStartWait));
    while ((fd = ConnectTo(socketPath)) < 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(kStartPoll);
  }
  if (lock >= 0) ::close(lock);
  if (fd < 0) *hr = kServerExecFailure;
  return fd;
}

}  // namespace

void EnableRemoteActivation() { SetRemoteActivationHook(&ActivateRemote); }

std::shared_ptr<Connection> ServerConnection(REFCLSID clsid, HRESULT* hr) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_server && !g_server->Closed()) return g_server;
  g_server.reset();
  const std::string path = ServerSocketPath();
  int fd = ConnectTo(path);
  // A socket this user may not open is a server that is there but not for this user:
  // starting another would not help.
  if (fd < 0 && (errno == EACCES || errno == EPERM)) {
    *hr = E_ACCESSDENIED;
    return nullptr;
  }
  if (fd < 0) fd = StartServer(clsid, path, hr);
  if (fd < 0) return nullptr;
  PeerIdentity peer;
  ReadPeerIdentity(fd, &peer);
  g_server = Connection::Start(fd, Connection::Side::kClient, peer);
  if (!g_server) *hr = E_FAIL;
  return g_server;
}

HRESULT ActivateRemote(REFCLSID clsid, DWORD /*clsctx*/, REFIID riid, void** ppv) {
  HRESULT hr = S_OK;
  // A server that was ending when we reached it cuts us off: the second try reaches
  // (or starts) its successor.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<Connection> conn = ServerConnection(clsid, &hr);
    if (!conn) return hr;
    MarshalCtx ctx(conn.get());
    WireWriter frame = Connection::NewFrame();
    frame.U64(0);
    frame.U8(kActivatorIndex);
    frame.U16(kActivatorGetClassObject);
    frame.Guid(clsid);
    hr = CallRemote(ctx, std::move(frame), kActivatorIndex, kActivatorGetClassObject, InterfaceOut{&riid, ppv});
    if (hr != RPC_E_DISCONNECTED) break;
  }
  return hr;
}

HRESULT EndServerConnections(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  ForEachConnection([](Connection& c) {
    if (c.GetSide() == Connection::Side::kClient) c.Close("the application ends its connections");
  });
  if (CallPool::OnPoolThread()) return RPC_E_WRONG_THREAD;
  return CallPool::Instance().WaitIdle(deadline) ? S_OK : RPC_E_TIMEOUT;
}

}  // namespace rpc
