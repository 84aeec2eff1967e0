// Network lists of the settings: what reads, what is inside, and that a list that
// does not read admits nothing.
#include "common/ip_networks.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row of the table: the list text given to Parse, the host asked about, and whether Contains
// should say it is inside. The name becomes the test's own name.
struct Case {
  const char* name;
  std::u16string list;
  std::u16string host;
  bool inside;
};

class IpNetworksContains : public ::testing::TestWithParam<Case> {};

TEST_P(IpNetworksContains, TellsInsideFromOutside) {
  std::string bad;
  // Parse writes the entry it could not read into bad. Every row uses a list that reads, so bad
  // must stay empty.
  const IpNetworks networks = IpNetworks::Parse(GetParam().list, &bad);
  EXPECT_EQ(bad, "");
  EXPECT_EQ(networks.Contains(GetParam().host), GetParam().inside);
}

const std::u16string kCell = u"10.0.0.0/8 172.16.0.0/12, 192.168.0.0/16 fc00::/7";

INSTANTIATE_TEST_SUITE_P(
    Table, IpNetworksContains,
    ::testing::Values(Case{"FirstOfNetwork", kCell, u"10.0.0.0", true}, Case{"LastOfNetwork", kCell, u"10.255.255.255", true},
                      Case{"JustBelow", kCell, u"9.255.255.255", false},
                      Case{"TwelveBitPrefixInside", kCell, u"172.31.0.1", true},
                      Case{"TwelveBitPrefixOutside", kCell, u"172.32.0.1", false},
                      Case{"LoopbackIsNotACellNetwork", kCell, u"127.0.0.1", false},
                      Case{"PublicAddress", kCell, u"8.8.8.8", false},
                      Case{"UniqueLocalIpv6", kCell, u"fd12:3456::1", true},
                      Case{"Ipv6Loopback", kCell, u"::1", false},
                      Case{"SingleAddressWithoutLength", u"127.0.0.7", u"127.0.0.7", true},
                      Case{"SingleAddressNotItsNeighbour", u"127.0.0.7", u"127.0.0.8", false},
                      Case{"ZeroLengthTakesEveryIpv4", u"0.0.0.0/0", u"203.0.113.9", true},
                      Case{"NameResolvingInside", u"127.0.0.0/8 ::1", u"localhost", true},
                      Case{"NameResolvingOutside", u"10.0.0.0/8", u"localhost", false},
                      Case{"UnknownName", kCell, u"no-such-host.invalid", false},
                      Case{"EmptyHost", kCell, u"", false}, Case{"EmptyList", u"", u"10.0.0.1", false}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST(IpNetworksParse, AMalformedEntryEmptiesTheListAndIsNamed) {
  for (const char16_t* text : {u"10.0.0.0/8 10.0.0.0/33", u"10.0.0.0/8 ten", u"10.0.0.0/", u"::/129", u"10.0.0.0/8x",
                               u"10.0.0.0/-8"}) {
    std::string bad;
    const IpNetworks networks = IpNetworks::Parse(text, &bad);
    EXPECT_TRUE(networks.Empty()) << std::u16string(text).size();
    EXPECT_FALSE(bad.empty());
    EXPECT_FALSE(networks.Contains(u"10.1.2.3"));
  }
}

}  // namespace
