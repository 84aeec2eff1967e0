// The fixture's own promise: a client reaches a connected session on the simulated
// controller and reads one item over the real link.
#include "e2e_fixture.h"

namespace e2e {
namespace {

using SmokeTest = EndToEndTest;

TEST_F(SmokeTest, ConnectsAndReadsOneItem) {
  ServerClient client = ConnectClient();
  ASSERT_TRUE(client.server);
  const Answer answer = SendCmd(client.server.Get(), u"GET", kSpeedUrl);
  EXPECT_EQ(answer.status, S_OK) << Describe(answer);
  EXPECT_EQ(answer.text, u"100");
}

}  // namespace
}  // namespace e2e
