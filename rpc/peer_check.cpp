#include "rpc/peer_check.h"

#include <grp.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace rpc {

namespace {

// The supplementary groups of a live process, from /proc/<pid>/status.
std::vector<gid_t> GroupsOf(pid_t pid) {
  std::vector<gid_t> groups;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Groups:", 0) != 0) continue;
    std::istringstream fields(line.substr(7));
    unsigned long g;
    while (fields >> g) groups.push_back(static_cast<gid_t>(g));
    break;
  }
  return groups;
}

bool GroupId(const std::string& name, gid_t* gid) {
  if (name.empty()) return false;
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  *gid = found->gr_gid;
  return true;
}

}  // namespace

bool ReadPeerIdentity(int fd, PeerIdentity* peer) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return false;
  peer->pid = cred.pid;
  peer->uid = cred.uid;
  peer->gid = cred.gid;
  return true;
}

bool PeerAllowed(const PeerIdentity& peer, uid_t serverUid, const std::string& group) {
  if (peer.uid == serverUid || peer.uid == 0) return true;
  gid_t gid;
  if (!GroupId(group, &gid)) return false;
  if (peer.gid == gid) return true;
  for (gid_t g : GroupsOf(peer.pid)) {
    if (g == gid) return true;
  }
  return false;
}

}  // namespace rpc
