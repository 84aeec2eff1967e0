/*
 * BindSocketFile checks that the path fits a Unix address, asks CheckPath whether what lies there
 * may be replaced, and makes a non-blocking socket. BindThroughPrivateName then binds it inside a
 * fresh mkdtemp directory, sets its mode and group there, and links it at the path. The stale flag
 * from CheckPath travels down to BindAndLink, so the old socket is removed only after the new bind
 * succeeded. On every failure the new socket is closed and *error is set.
 */
#include "rpc/socket_binding.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "rpc/errno_hresult.h"
#include "rpc/socket_directory.h"

namespace rpc {

namespace {

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  // sun_path needs room for the terminating NUL, so a path of exactly its size is refused; the
  // memset provides that NUL.
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.c_str(), path.size());
  return true;
}

// 0 when a connect to path succeeds, else its errno.
int ConnectError(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  // A blocking connect: 0 means a listener accepted, and the probe socket is closed in either
  // case.
  const int e = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

// What is at path may be bound over: S_OK (and *stale when a socket to remove is
// there), else why not.
HRESULT CheckPath(const std::string& path, const sockaddr_un& addr, bool* stale, std::string* error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Nothing there: the path is free and stale stays false.
    if (errno == ENOENT) return S_OK;
    const int e = errno;
    *error = "cannot look at " + path + ": " + std::strerror(e);
    return HresultFromErrno(e);
  }
  // lstat does not follow links, so a symbolic link, even to a socket, is not S_ISSOCK and stays.
  if (!S_ISSOCK(st.st_mode)) {
    *error = path + " is there and is not a socket; it is left alone";
    return HresultFromErrno(EEXIST);
  }
  if (st.st_uid != ::geteuid()) {
    *error = "the socket " + path + " belongs to user " + std::to_string(st.st_uid) +
             ", not to this server's user; it is left alone";
    return E_ACCESSDENIED;
  }
  const int e = ConnectError(addr);
  if (e == 0) {
    *error = "a server already answers on " + path;
    return kAlreadyRunning;
  }
  if (e != ECONNREFUSED) {
    *error = "cannot tell whether a server answers on " + path + " (" + std::strerror(e) + "); it is left alone";
    return HresultFromErrno(e);
  }
  *stale = true;
  return S_OK;
}

// A private directory beside path (0700, the server's) and the socket path inside it.
struct PrivateName {
  std::string dir;
  std::string socket;
};

HRESULT MakePrivateName(const std::string& path, PrivateName* name, std::string* error) {
  // mkdtemp rewrites the XXXXXX in place, hence dir.data(); the directory is created 0700 and
  // owned by this process's user.
  std::string dir = SocketDirectory(path) + "/.XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    const int e = errno;
    *error = "cannot make a private directory beside " + path + ": " + std::strerror(e);
    return HresultFromErrno(e);
  }
  *name = {dir, dir + "/s"};
  return S_OK;
}

// Binds fd at the private name and gives the file its mode and group; an errno.
int BindPrivately(int fd, const PrivateName& name, const SocketAccess& access) {
  sockaddr_un addr;
  // The private name adds the directory and "/s" to the path's directory, so it can be too long
  // even when path itself fitted.
  if (!FillAddress(name.socket, &addr)) return ENAMETOOLONG;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return errno;
  if (::chmod(name.socket.c_str(), access.socketMode) != 0) return errno;
  if (access.group != static_cast<gid_t>(-1) &&
      ::fchownat(AT_FDCWD, name.socket.c_str(), static_cast<uid_t>(-1), access.group, AT_SYMLINK_NOFOLLOW) != 0)
    return errno;
  return ::listen(fd, SOMAXCONN) == 0 ? 0 : errno;
}

// Binds fd at path by way of a private name; an errno.
int BindAndLink(int fd, const std::string& path, const PrivateName& name, const SocketAccess& access, bool stale) {
  int e = BindPrivately(fd, name, access);
  // The stale socket is unlinked only once the private bind has succeeded, just before link, which
  // fails with EEXIST if another server linked at path in between.
  if (e == 0 && stale) ::unlink(path.c_str());
  if (e == 0 && ::link(name.socket.c_str(), path.c_str()) != 0) e = errno;
  ::unlink(name.socket.c_str());
  ::rmdir(name.dir.c_str());
  return e;
}

HRESULT BindThroughPrivateName(int fd, const std::string& path, const sockaddr_un& addr, const SocketAccess& access,
                               bool stale, std::string* error) {
  PrivateName name;
  const HRESULT hr = MakePrivateName(path, &name, error);
  if (FAILED(hr)) return hr;
  const int e = BindAndLink(fd, path, name, access, stale);
  if (e == 0) return S_OK;
  // EEXIST from link together with a listener that answers means another server won the race; any
  // other EEXIST is reported as a bind failure.
  if (e == EEXIST && ConnectError(addr) == 0) {
    *error = "another server bound " + path + " first";
    return kAlreadyRunning;
  }
  *error = "cannot bind a socket at " + path + ": " + std::strerror(e);
  return HresultFromErrno(e);
}

}  // namespace

HRESULT BindSocketFile(const std::string& path, const SocketAccess& access, int* fd, std::string* error) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) {
    *error = "the socket path " + path + " is empty or too long";
    return E_INVALIDARG;
  }
  bool stale = false;
  HRESULT hr = CheckPath(path, addr, &stale, error);
  if (FAILED(hr)) return hr;
  // Non-blocking for the caller's accept loop, and close-on-exec so no launched child inherits it.
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) {
    const int e = errno;
    *error = std::string("cannot make a socket: ") + std::strerror(e);
    return HresultFromErrno(e);
  }
  hr = BindThroughPrivateName(s, path, addr, access, stale, error);
  if (FAILED(hr)) {
    ::close(s);
    return hr;
  }
  *fd = s;
  return S_OK;
}

}  // namespace rpc
