#include "common/group_id.h"

#include <grp.h>

#include <map>
#include <mutex>
#include <vector>

namespace {

std::optional<gid_t> LookUp(const std::string& name) {
  if (name.empty()) return std::nullopt;
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return found->gr_gid;
}

}  // namespace

std::optional<gid_t> GroupIdOf(const std::string& name) {
  static std::mutex mutex;  // a leaf lock, held across the lookup so each name is read once
  static auto* known = new std::map<std::string, std::optional<gid_t>>();  // lives until the process ends
  std::lock_guard<std::mutex> hold(mutex);
  auto it = known->find(name);
  if (it == known->end()) it = known->emplace(name, LookUp(name)).first;
  return it->second;
}
