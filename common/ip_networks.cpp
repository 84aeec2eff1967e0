/*
 * Parses an administrator's list of IPv4 and IPv6 networks and tests host addresses against it.
 * Parse splits the text at blanks, commas and tabs, and ParseNetwork turns each entry into a
 * family, a 16-byte address and a prefix length. Contains takes a literal address directly or
 * resolves a name first. ContainsAddress then compares the leading bits with SamePrefix.
 */
#include "common/ip_networks.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/codepage.h"

namespace {

int AddressBits(int family) { return family == AF_INET ? 32 : 128; }

// Reads "address[/length]"; false for anything else.
bool ParseNetwork(const std::string& entry, int* family, in6_addr* address, int* prefixLength) {
  const size_t slash = entry.find('/');
  const std::string host = entry.substr(0, slash);
  *address = in6_addr{};
  // An IPv4 literal fills the first four bytes of the zeroed in6_addr, so both families share one
  // field.
  if (inet_pton(AF_INET, host.c_str(), address) == 1) *family = AF_INET;
  else if (inet_pton(AF_INET6, host.c_str(), address) == 1) *family = AF_INET6;
  else return false;
  *prefixLength = AddressBits(*family);
  // With no slash the entry is a single host: prefix 32 for IPv4 or 128 for IPv6.
  if (slash == std::string::npos) return true;
  const std::string length = entry.substr(slash + 1);
  if (length.empty() || length.size() > 3 || length.find_first_not_of("0123456789") != std::string::npos) return false;
  *prefixLength = std::stoi(length);
  return *prefixLength <= AddressBits(*family);
}

// True when the first bits of a and b agree.
bool SamePrefix(const void* a, const void* b, int bits) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  const int whole = bits / 8;
  if (std::memcmp(x, y, whole) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  // E.g. with bits 20, whole is 2 and rest is 4, so mask 0xF0 compares the high four bits of the
  // third byte.
  const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (x[whole] & mask) == (y[whole] & mask);
}

}  // namespace

IpNetworks IpNetworks::Parse(std::u16string_view text, std::string* bad) {
  IpNetworks list;
  const std::string all = WideToUtf8(text);
  size_t at = 0;
  while (at < all.size()) {
    const size_t end = all.find_first_of(" ,\t", at);
    const std::string entry = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? all.size() : end + 1;
    // Consecutive separators, as in "a, b", leave empty entries, which are skipped.
    if (entry.empty()) continue;
    Network n{};
    if (!ParseNetwork(entry, &n.family, &n.address, &n.prefixLength)) {
      if (bad) *bad = entry;
      return IpNetworks();
    }
    list.networks_.push_back(n);
  }
  return list;
}

bool IpNetworks::ContainsAddress(int family, const void* address) const {
  for (const Network& n : networks_) {
    if (n.family == family && SamePrefix(&n.address, address, n.prefixLength)) return true;
  }
  return false;
}

bool IpNetworks::Contains(std::u16string_view host) const {
  if (networks_.empty() || host.empty()) return false;
  const std::string name = WideToUtf8(host);
  in6_addr literal{};
  if (inet_pton(AF_INET, name.c_str(), &literal) == 1) return ContainsAddress(AF_INET, &literal);
  if (inet_pton(AF_INET6, name.c_str(), &literal) == 1) return ContainsAddress(AF_INET6, &literal);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return false;
  // A resolution with no addresses counts as outside, and the loop stops at the first address
  // outside the list.
  bool inside = found != nullptr;
  for (const addrinfo* a = found; a != nullptr && inside; a = a->ai_next) {
    if (a->ai_family == AF_INET)
      inside = ContainsAddress(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
    else if (a->ai_family == AF_INET6)
      inside = ContainsAddress(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
    else
      inside = false;
  }
  ::freeaddrinfo(found);
  return inside;
}
