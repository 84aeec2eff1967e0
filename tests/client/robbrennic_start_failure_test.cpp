// robbrennic when the server it starts ends before listening (its socket's directory
// cannot be made): it says so at once, on its one line, in the server's own words.
#include <chrono>
#include <string>

#include "robbrennic_fixture.h"

namespace robbrennic_test {
namespace {

constexpr auto kAtOnce = std::chrono::seconds(5);  // half the start wait the tool no longer sits out

TEST_F(RobbrennicTest, AServerThatEndsBeforeListeningIsQuotedAtOnce) {
  const std::string socket = (dir_.Path() / "missing" / "robbrennic" / "s.sock").string();
  ScopedEnv path("ROBBRENNIC_SOCKET", socket);
  const auto start = std::chrono::steady_clock::now();
  const Outcome o = Robbrennic({"get", kReg1, "Value"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce) << o.Passed();
  EXPECT_EQ(o.exit, 1) << o.Passed();
  EXPECT_EQ(o.ErrLines(), 1u) << o.Passed();
  EXPECT_EQ(o.err.rfind("robbrennic: 0x80080005", 0), 0u) << o.Passed();
  EXPECT_NE(o.err.find("couldn't listen on " + socket), std::string::npos) << o.Passed();
}

}  // namespace
}  // namespace robbrennic_test
