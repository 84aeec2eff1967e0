// Lists of IP networks ("10.0.0.0/8 192.168.125.0/24 fc00::/7"), as an administrator
// writes them in a setting, and the test whether a controller's address lies in one.
// A host name counts as inside only when every address it resolves to is inside.
#pragma once

#include <netinet/in.h>

#include <string>
#include <string_view>
#include <vector>

class IpNetworks {
 public:
  // Reads networks separated by blanks or commas, each an address with an optional
  // prefix length (none: the single address). A malformed entry makes the whole
  // list empty (nothing is inside) and is named in *bad, so a typing error never
  // widens what the list admits.
  static IpNetworks Parse(std::u16string_view text, std::string* bad);

  bool Empty() const { return networks_.empty(); }
  // True when host (an address, or a name that resolves) lies inside the list.
  bool Contains(std::u16string_view host) const;

 private:
  struct Network {
    int family;         // AF_INET or AF_INET6
    in6_addr address;   // an IPv4 address in its first four bytes
    int prefixLength;
  };
  bool ContainsAddress(int family, const void* address) const;

  std::vector<Network> networks_;
};
