/*
 * Chooses the socket's mode, directory mode and group for a client group, keeping the SocketAccess
 * defaults when the group is unknown or this process may not give its files that group.
 */
#include "rpc/socket_access.h"

#include <unistd.h>

#include <optional>
#include <vector>

#include "common/group_id.h"

namespace rpc {

namespace {

bool MayGiveGroup(gid_t gid) {
  if (::geteuid() == 0 || ::getegid() == gid) return true;
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
  if (count <= 0 || ::getgroups(count, groups.data()) != count) return false;
  for (gid_t g : groups) {
    if (g == gid) return true;
  }
  return false;
}

}  // namespace

SocketAccess AccessFor(const std::string& clientGroup) {
  const std::optional<gid_t> gid = GroupIdOf(clientGroup);
  if (!gid || !MayGiveGroup(*gid)) return {};
  return {0660, 0750, *gid};
}

}  // namespace rpc
