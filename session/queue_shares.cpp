/*
 * Counts each owner's queued records in a map that keeps only owners with at least one record;
 * owner 0 passes without counting.
 */
#include "session/queue_shares.h"

bool QueueShares::TryTake(std::uint64_t owner) {
  if (owner == 0) return true;
  std::lock_guard<std::mutex> hold(lock_);
  size_t& held = held_[owner];
  if (held >= perOwner_) return false;
  ++held;
  return true;
}

void QueueShares::Give(std::uint64_t owner) {
  if (owner == 0) return;
  std::lock_guard<std::mutex> hold(lock_);
  auto it = held_.find(owner);
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
}
