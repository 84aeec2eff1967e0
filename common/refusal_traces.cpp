/*
 * Remembers, per owner, the kinds already refused, in a map that is never destroyed; insert's
 * second flag says whether the kind is new for that owner.
 */
#include "common/refusal_traces.h"

#include <map>
#include <mutex>
#include <set>
#include <string>

namespace {

std::mutex g_mutex;  // guards Traced()
std::map<OwnerId, std::set<std::string>>& Traced() {
  static auto* traced = new std::map<OwnerId, std::set<std::string>>;
  return *traced;
}

}  // namespace

bool FirstRefusalOf(OwnerId owner, const char* kind) {
  if (owner == kInProcessOwner) return true;
  std::lock_guard<std::mutex> lock(g_mutex);
  return Traced()[owner].insert(kind).second;
}

void ForgetRefusals(OwnerId owner) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Traced().erase(owner);
}
