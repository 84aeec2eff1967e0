/*
 * Checks a SimConfig before it is served, and builds the item for an environment variable.
 * CheckConfig runs its checks in a fixed order and returns the first message, or empty when all
 * pass: loopback address, lengths of system id and controller name, user and password, items, FTP
 * root, FTP rate. Items are checked one by one and then for repeats of the same url, property and
 * argument.
 */
#include "tools/sim/sim_config.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>

#include "components/link_protocol.h"
#include "tools/sim/sim_items.h"
#include "tools/sim/sim_rad.h"

namespace {

constexpr size_t kMaxCredential = 127;  // what the server keeps of user and password
constexpr size_t kMaxCounterDigits = 18;

// Blanks are the space and the controls tab through carriage return: tab, line feed, vertical tab,
// form feed and return.
bool HasBlank(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

bool AllDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The credentials reply is read as blank-separated fields.
std::string CheckCredential(const char* what, const std::string& value) {
  if (value.empty() || value.size() > kMaxCredential || HasBlank(value)) {
    return std::string(what) + " must be 1 to 127 characters without blanks";
  }
  return {};
}

std::string CheckItem(const SimItem& item) {
  const std::string name = "item " + item.url + " " + item.property;
  if (item.url.empty() || item.url.front() != '/') return name + ": the url must start with '/'";
  if (item.value.size() > kMaxEventText) return name + ": the value is longer than an event can carry";
  // Only items with a timer must hold a counter, of at most 18 decimal digits.
  if (item.timerMs != 0 && (!AllDigits(item.value) || item.value.size() > kMaxCounterDigits)) {
    return name + ": a timer item's value must be a decimal counter";
  }
  return {};
}

std::string CheckItems(const std::vector<SimItem>& items) {
  std::set<std::tuple<std::string, std::string, std::string>> keys;
  for (const SimItem& item : items) {
    std::string error = CheckItem(item);
    if (!error.empty()) return error;
    // The key folds the case of url, property and argument, so "/DHROOT Name" and "/dhroot NAME"
    // with the same argument count as one; emplace gives false on a repeat.
    if (!keys.emplace(FoldCase(item.url), FoldCase(item.property), FoldCase(item.argument)).second) {
      return "item " + item.url + " " + item.property + " " + item.argument + " is given twice";
    }
  }
  return {};
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Addressed as url "/DHROOT", property "EnvironmentVar", with the variable's name as the argument
// a GET carries.
SimItem EnvironmentItem(std::string name, std::string value) {
  SimItem item;
  item.url = "/DHROOT";
  item.property = "EnvironmentVar";
  item.argument = std::move(name);
  item.value = std::move(value);
  return item;
}

bool IsLoopbackAddress(std::string_view address) {
  in_addr parsed{};
  const std::string text(address);
  return inet_pton(AF_INET, text.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

std::string CheckConfig(const SimConfig& config) {
  if (!IsLoopbackAddress(config.address)) return "the address must be an IPv4 address in 127.0.0.0/8";
  if (config.systemId.empty() || config.systemId.size() > link_protocol::kMaxTextBytes) {
    return "the system id must be 1 to 255 characters";
  }
  if (config.controllerName.size() > link_protocol::kMaxTextBytes) return "the controller name is longer than 255";
  // All three checks run when the list is built; the loop only returns the first non-empty
  // message, in this order.
  for (const std::string& error : {CheckCredential("the user", config.user),
                                   CheckCredential("the password", config.password), CheckItems(config.items)}) {
    if (!error.empty()) return error;
  }
  if (!config.ftpRoot.empty() && !IsDirectory(config.ftpRoot)) return "the FTP root " + config.ftpRoot + " is no directory";
  // 0 turns throttling off; any other rate must lie within both bounds, which are themselves
  // allowed.
  if (config.ftpBytesPerSecond != 0 &&
      (config.ftpBytesPerSecond < kMinFtpBytesPerSecond || config.ftpBytesPerSecond > kMaxFtpBytesPerSecond)) {
    return "the FTP rate must be 0 (no limit) or " + std::to_string(kMinFtpBytesPerSecond) + " to " +
           std::to_string(kMaxFtpBytesPerSecond) + " bytes a second";
  }
  return {};
}
