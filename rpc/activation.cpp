#include "rpc/activation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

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
#include "rpc/server_launch.h"
#include "rpc/server_trust.h"
#include "rpc/socket_path.h"
#include "rpc/start_lock.h"

namespace rpc {

namespace {

constexpr auto kStartPoll = std::chrono::milliseconds(10);

std::mutex g_mutex;  // guards g_server; held while connecting, never while calling
std::shared_ptr<Connection> g_server;
thread_local std::string t_errorText;  // ActivationErrorText()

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

std::string Said(const std::string& words) { return words.empty() ? "it said nothing" : "it said: " + words; }

// Waits until the server started listens on socketPath: a connected socket, or -1 with
// *error when it ended first or the deadline passed.
int AwaitListening(ServerLaunch& server, const std::string& socketPath, std::chrono::steady_clock::time_point deadline,
                   std::string* error) {
  while (true) {
    int fd = ConnectTo(socketPath);
    if (fd >= 0) return fd;
    if (server.Ended(kStartPoll)) {
      // It may have ended because another server listened first.
      fd = ConnectTo(socketPath);
      if (fd < 0) *error = "the server ended before it listened on " + socketPath + ": " + Said(server.LastWords());
      return fd;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      *error = "the server did not listen on " + socketPath + " within the start wait: " + Said(server.LastWords());
      return -1;
    }
  }
}

// Starts the class's server unless another starter did meanwhile: a connected socket,
// or -1 with *hr and *error.
int StartServer(REFCLSID clsid, const std::string& socketPath, HRESULT* hr, std::string* error) {
  const std::string exe = LocalServerPath(clsid);
  if (exe.empty()) {
    *hr = REGDB_E_CLASSNOTREG;
    *error = "no server is registered to be started for the class";
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(timing::kServerStartWait));
  StartLock lock;
  const HRESULT locked = lock.Take(socketPath, deadline, error);
  int fd = FAILED(locked) ? -1 : ConnectTo(socketPath);
  if (fd < 0 && SUCCEEDED(locked)) {
    ServerLaunch server;
    if (SUCCEEDED(server.Start(exe, error))) fd = AwaitListening(server, socketPath, deadline, error);
  }
  if (fd < 0) *hr = kServerExecFailure;
  return fd;
}

// A connected socket to the server, started when nothing listens: -1 with *hr and
// *error when there is none.
int ReachServer(REFCLSID clsid, const std::string& path, HRESULT* hr, std::string* error) {
  const int fd = ConnectTo(path);
  if (fd >= 0) return fd;
  // A socket this user may not open is a server that is there but not for this user:
  // starting another would not help.
  if (errno == EACCES || errno == EPERM) {
    *hr = E_ACCESSDENIED;
    *error = "this user may not open the server's socket " + path;
    return -1;
  }
  return StartServer(clsid, path, hr, error);
}

}  // namespace

void EnableRemoteActivation() { SetRemoteActivationHook(&ActivateRemote); }

std::shared_ptr<Connection> ServerConnection(REFCLSID clsid, HRESULT* hr) {
  std::lock_guard<std::mutex> lock(g_mutex);
  t_errorText.clear();
  if (g_server && !g_server->Closed()) return g_server;
  g_server.reset();
  const std::string path = ServerSocketPath();
  const int fd = ReachServer(clsid, path, hr, &t_errorText);
  if (fd < 0) return nullptr;
  // Who answers is checked before anything is sent to it.
  PeerIdentity peer;
  const HRESULT trusted = ReadPeerIdentity(fd, &peer) ? CheckServerPeer(peer, path, &t_errorText) : E_ACCESSDENIED;
  if (FAILED(trusted)) {
    if (t_errorText.empty()) t_errorText = "no credentials of the process answering on " + path;
    ::close(fd);
    *hr = trusted;
    return nullptr;
  }
  g_server = Connection::Start(fd, Connection::Side::kClient, peer);
  if (!g_server) *hr = E_FAIL;
  return g_server;
}

std::string ActivationErrorText() { return t_errorText; }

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
