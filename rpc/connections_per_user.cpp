/*
 * Decides whether a new peer's user is below MaxConnectionsPerUser by counting that user's open
 * server-side connections, and traces a refusal only when it is the first since that user was last
 * let in.
 */
#include "rpc/connections_per_user.h"

#include <mutex>
#include <set>

#include "common/server_settings.h"
#include "common/trace.h"

namespace rpc {

namespace {

std::mutex g_mutex;  // guards Refused(); leaf lock
std::set<uid_t>& Refused() {
  static auto* refused = new std::set<uid_t>;  // users refused since they were last let in
  return *refused;
}

std::size_t OpenConnectionsOf(uid_t uid) {
  std::size_t open = 0;
  ForEachConnection([&](Connection& c) {
    if (!c.Closed() && c.GetSide() == Connection::Side::kServer && c.Peer().uid == uid) ++open;
  });
  return open;
}

}  // namespace

bool UserMayConnect(const PeerIdentity& peer) {
  const std::size_t bound = CurrentServerSettings().maxConnectionsPerUser;
  const bool may = OpenConnectionsOf(peer.uid) < bound;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (may) {
    Refused().erase(peer.uid);
  } else if (Refused().insert(peer.uid).second) {
    TraceError("rpc: refused process %d of user %u: the user has %zu connections open (MaxConnectionsPerUser)",
               static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid), bound);
  }
  return may;
}

}  // namespace rpc
