/*
 * Keeps a per-owner count map that holds only owners with a nonzero count, with total_ equal to
 * the sum of the map.
 */
#include "common/owner_counts.h"

void OwnerCounts::Add(OwnerId owner) {
  ++counts_[owner];
  ++total_;
}

bool OwnerCounts::Release(OwnerId owner) {
  auto held = counts_.find(owner);
  if (held == counts_.end()) return false;
  // Erasing at zero means Of and ReleaseAll see an absent owner as holding none.
  if (--held->second == 0) counts_.erase(held);
  --total_;
  return true;
}

LONG OwnerCounts::ReleaseAll(OwnerId owner) {
  auto held = counts_.find(owner);
  if (held == counts_.end()) return 0;
  const LONG count = held->second;
  counts_.erase(held);
  total_ -= count;
  return count;
}

LONG OwnerCounts::Of(OwnerId owner) const {
  auto held = counts_.find(owner);
  return held == counts_.end() ? 0 : held->second;
}

void OwnerCounts::Clear() {
  counts_.clear();
  total_ = 0;
}
