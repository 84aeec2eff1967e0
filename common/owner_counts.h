// Counts kept per owner (OwnerId: the connection of the client that made them, or
// every caller in this process as one): connect calls, clients of a server object,
// module locks. An owner gives back only what it took, so no client can count down
// what another holds, and no count goes below 0; an owner that goes is given back
// everything it still held at once.
//
// Not locked: its user guards it.
#pragma once

#include <map>

#include "platform/call_context.h"
#include "platform/win_types.h"

class OwnerCounts {
 public:
  void Add(OwnerId owner);
  // One of owner's back; false, and nothing changes, when owner holds none.
  bool Release(OwnerId owner);
  // Everything owner held, given back: how many that was (0 when none).
  LONG ReleaseAll(OwnerId owner);
  LONG Of(OwnerId owner) const;
  LONG Total() const { return total_; }
  void Clear();

 private:
  std::map<OwnerId, LONG> counts_;  // only owners that hold at least one
  LONG total_ = 0;
};
