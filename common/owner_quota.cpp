/*
 * Counts, per client connection, what it holds against a bound; the in-process owner is never
 * counted, so its takes always succeed and its gives do nothing.
 */
#include "common/owner_quota.h"

bool OwnerQuota::TryTake(OwnerId owner, size_t bound) {
  if (owner == kInProcessOwner) return true;
  std::lock_guard<std::mutex> hold(lock_);
  auto it = held_.find(owner);
  const size_t held = it == held_.end() ? 0 : it->second;
  if (held >= bound) return false;
  ++held_[owner];
  return true;
}

void OwnerQuota::Give(OwnerId owner) {
  if (owner == kInProcessOwner) return;
  std::lock_guard<std::mutex> hold(lock_);
  auto it = held_.find(owner);
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
}
