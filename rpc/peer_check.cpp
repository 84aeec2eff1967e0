#include "rpc/peer_check.h"

#include <grp.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

namespace rpc {

namespace {

// The supplementary groups of the peer of fd, as the kernel recorded them when it
// connected (SO_PEERGROUPS); no file is opened, so a server out of descriptors still
// tells members from strangers.
std::vector<gid_t> PeerGroups(int fd) {
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE) break;
    groups.resize(size / sizeof(gid_t) + 1);
  }
  return {};
}

}  // namespace

bool GroupId(const std::string& name, gid_t* gid) {
  if (name.empty()) return false;
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  *gid = found->gr_gid;
  return true;
}

bool ReadPeerIdentity(int fd, PeerIdentity* peer) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return false;
  peer->pid = cred.pid;
  peer->uid = cred.uid;
  peer->gid = cred.gid;
  peer->groups = PeerGroups(fd);
  return true;
}

bool PeerAllowed(const PeerIdentity& peer, uid_t serverUid, const std::string& group) {
  if (peer.uid == serverUid || peer.uid == 0) return true;
  gid_t gid;
  if (!GroupId(group, &gid)) return false;
  if (peer.gid == gid) return true;
  for (gid_t g : peer.groups) {
    if (g == gid) return true;
  }
  return false;
}

}  // namespace rpc
