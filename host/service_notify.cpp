/*
 * Sends a state report to systemd as one datagram on a new AF_UNIX socket made for each call.
 * NotifySocketName reads the environment, NotifyAddress turns the name into a socket address, and
 * NotifyServiceManager opens the socket, sends, and closes it.
 */
#include "host/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "host/system_error.h"

namespace {

const char* NotifySocketName() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  return name != nullptr && *name != '\0' ? name : nullptr;
}

// Fills *addr from the socket name; the address length, or 0 when the name is unusable.
socklen_t NotifyAddress(std::string_view name, sockaddr_un* addr) {
  *addr = {};
  addr->sun_family = AF_UNIX;
  // A name gives 0 when it is shorter than two bytes, when it is as long as sun_path or longer
  // (which leaves no room for a path's terminator), or when it starts with neither '@' nor '/'.
  if (name.size() < 2 || name.size() >= sizeof addr->sun_path || (name[0] != '@' && name[0] != '/')) return 0;
  std::memcpy(addr->sun_path, name.data(), name.size());
  if (name[0] == '@') addr->sun_path[0] = '\0';  // abstract: no terminator, the length counts
  // Example: "/run/n" is 6 bytes plus its terminator, so 7 path bytes; "@n" counts only its 2
  // bytes.
  const size_t pathBytes = name.size() + (name[0] == '@' ? 0 : 1);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + pathBytes);
}

}  // namespace

bool StartedByServiceManager() { return NotifySocketName() != nullptr; }

HRESULT NotifyServiceManager(std::string_view state) {
  const char* name = NotifySocketName();
  if (name == nullptr) return S_FALSE;
  sockaddr_un addr;
  const socklen_t length = NotifyAddress(name, &addr);
  if (length == 0) return E_INVALIDARG;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HResultFromWin32(errno);
  ssize_t sent = 0;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), length);
  } while (sent < 0 && errno == EINTR);
  const int error = sent < 0 ? errno : 0;
  ::close(fd);
  return error != 0 ? HResultFromWin32(error) : S_OK;
}
