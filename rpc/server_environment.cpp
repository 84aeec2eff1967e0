/*
 * Builds a server's environment from a client's environment list. An entry is kept if its name
 * matches a listed name exactly or begins with a listed prefix.
 */
#include "rpc/server_environment.h"

#include <string_view>

namespace rpc {

namespace {

constexpr std::string_view kKeptNames[] = {"PATH", "LANG", "LANGUAGE", "TZ"};
constexpr std::string_view kKeptPrefixes[] = {"ROBBRENNIC_", "LC_"};

bool Kept(std::string_view name) {
  for (std::string_view kept : kKeptNames) {
    if (name == kept) return true;
  }
  for (std::string_view prefix : kKeptPrefixes) {
    // The name must be longer than the prefix, so "LC_" alone is dropped and "LC_TIME" is kept.
    if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> ServerEnvironment(char* const* env) {
  std::vector<std::string> kept;
  for (char* const* e = env; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    // An entry with no '=' has no name, so it is skipped.
    if (eq != std::string_view::npos && Kept(entry.substr(0, eq))) kept.emplace_back(entry);
  }
  return kept;
}

}  // namespace rpc
