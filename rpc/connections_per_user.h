// How many connections one user may have open to the server (the setting
// MaxConnectionsPerUser): the listener asks before it serves a new peer, so that no
// user can take the server's descriptors and threads from the others. The first
// refusal of a user is traced; the next one again only after the user was let in.
//
// Threads: the I/O loop thread (the listener's accepts).
#pragma once

#include "rpc/connection.h"

namespace rpc {

// Whether peer may have one more connection: its user's open server connections are
// fewer than the bound.
bool UserMayConnect(const PeerIdentity& peer);

}  // namespace rpc
