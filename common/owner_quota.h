// OwnerQuota: how many of something each client connection (OwnerId) holds, against a
// bound per owner: records in a session's command queue, objects a client made. What
// this process does itself and callers in this process (kInProcessOwner) are not
// counted.
//
// Threads: any; its own mutex, a leaf lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "platform/call_context.h"

class OwnerQuota {
 public:
  explicit OwnerQuota(size_t perOwner) : perOwner_(perOwner) {}

  // Counts one more for owner; false, with nothing counted, when owner holds its
  // bound already.
  bool TryTake(OwnerId owner) { return TryTake(owner, perOwner_); }
  // The same against the bound in force now, for a user whose bound is a setting that
  // may change: an owner above a lowered bound keeps what it holds, and takes no more
  // until it is below it.
  bool TryTake(OwnerId owner, size_t bound);
  // One of owner's is given back.
  void Give(OwnerId owner);

 private:
  const size_t perOwner_;
  std::mutex lock_;  // guards held_
  std::unordered_map<OwnerId, size_t> held_;  // owners that hold at least one
};
