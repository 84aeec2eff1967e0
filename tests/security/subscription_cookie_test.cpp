// A subscription cookie is a counter that any client can guess; it belongs to the
// client that subscribed. Another client's UnsubscribeOnEvent of it is refused with
// E_ACCESSDENIED and ends nothing: the victim keeps its event subscription and its
// connection-state watcher.
#include <gtest/gtest.h>

#include "security/hostile_fixture.h"

namespace {

using namespace robbrennic_test;

using SubscriptionCookieTest = HostileClientTest;

TEST_F(SubscriptionCookieTest, GuessedCookiesEndNoSubscriptionOfTheVictim) {
  const Running watch = StartVictimWatch();
  std::vector<std::string> actions;
  for (int cookie = 1; cookie <= 10; ++cookie) actions.push_back("unsubscribe:" + std::to_string(cookie));

  const std::vector<std::string> lines = Hostile(actions);

  ASSERT_EQ(lines.size(), actions.size());
  int refused = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The victim's cookies are refused; the others are no subscription at all.
    const bool denied = lines[i] == actions[i] + " 0x80070005";
    EXPECT_TRUE(denied || lines[i] == actions[i] + " 0x80070057") << lines[i];
    refused += denied ? 1 : 0;
  }
  EXPECT_EQ(refused, 2) << "the victim's item and connection-state subscriptions";

  ExpectVictimHears(watch, "44");
  const Json status = SessionStatus();
  EXPECT_EQ(status.value("subscriptions", 0), 1) << status.dump();
  EXPECT_EQ(status.value("stateSubscribers", 0), 1) << status.dump();
  StopVictim(watch);
}

}  // namespace
