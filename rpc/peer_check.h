// Who may use the server: the peer process of an accepted connection, by the
// credentials the kernel gives (SO_PEERCRED). Allowed are the server's own user,
// root, and members of the configured client group (primary or supplementary).
#pragma once

#include <string>

#include "rpc/connection.h"

namespace rpc {

// The credentials of the process at the other end of socket fd; false when the
// kernel gives none.
bool ReadPeerIdentity(int fd, PeerIdentity* peer);

// True when peer may connect to a server running as serverUid. An empty or unknown
// group admits nobody beyond the server's user and root.
bool PeerAllowed(const PeerIdentity& peer, uid_t serverUid, const std::string& group);

// The id of the group of this name; false for an empty or unknown name.
bool GroupId(const std::string& name, gid_t* gid);

}  // namespace rpc
