/*
 * Ensures that the directory holding the server's socket exists before the bind.
 * EnsureSocketDirectory finds it with SocketDirectory and creates it 0700. Only after that does it
 * widen access through SetAccess, on a descriptor that will not follow a symbolic link. If that
 * step fails, the new directory is removed again and the caller gets the errno as an HRESULT, plus
 * CannotMake's line naming what to set instead.
 */
#include "rpc/socket_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/server_settings.h"
#include "platform/codepage.h"
#include "rpc/errno_hresult.h"
#include "rpc/socket_path.h"

namespace rpc {

namespace {

// Gives the directory just made (0700 until now) its group and mode; an errno.
int SetAccess(const std::string& dir, const SocketAccess& access) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  // A group of (gid_t)-1 skips fchown; fchmod runs only when fchown succeeded or was skipped, so
  // errno is the failing call's.
  const bool ok = (access.group == static_cast<gid_t>(-1) || ::fchown(fd, static_cast<uid_t>(-1), access.group) == 0) &&
                  ::fchmod(fd, access.directoryMode) == 0;
  // errno is saved before close, which may overwrite it.
  const int e = errno;
  ::close(fd);
  return ok ? 0 : e;
}

std::string CannotMake(const std::string& dir, int e) {
  return "cannot make " + dir + ", the directory of the server's socket (" + std::strerror(e) + "): set " +
         kSocketPathVariable + ", or SocketPath under HKEY_LOCAL_MACHINE\\" + WideToUtf8(kServerSettingsKeyPath) +
         ", to a socket in a directory this user may write";
}

}  // namespace

std::string SocketDirectory(const std::string& socketPath) {
  // "/run/x/s.sock" gives "/run/x"; a bare "s.sock" gives "", hence ".".
  const std::string dir = std::filesystem::path(socketPath).parent_path().string();
  return dir.empty() ? "." : dir;
}

HRESULT EnsureSocketDirectory(const std::string& socketPath, const SocketAccess& access, std::string* error) {
  const std::string dir = SocketDirectory(socketPath);
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return S_OK;
    const int e = errno;
    *error = CannotMake(dir, e);
    return HresultFromErrno(e);
  }
  // A directory found already present returned earlier, so only one made here is changed or
  // removed.
  if (const int e = SetAccess(dir, access); e != 0) {
    ::rmdir(dir.c_str());
    *error = CannotMake(dir, e);
    return HresultFromErrno(e);
  }
  return S_OK;
}

}  // namespace rpc
