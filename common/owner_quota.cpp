#include "common/owner_quota.h"

bool OwnerQuota::TryTake(OwnerId owner) {
  if (owner == kInProcessOwner) return true;
  std::lock_guard<std::mutex> hold(lock_);
  size_t& held = held_[owner];
  if (held >= perOwner_) return false;
  ++held;
  return true;
}

void OwnerQuota::Give(OwnerId owner) {
  if (owner == kInProcessOwner) return;
  std::lock_guard<std::mutex> hold(lock_);
  auto it = held_.find(owner);
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
}
