// PushEvents, the simulator's burst of changes for benchmarks: values move on as
// counters, each client hears only its subscribed items, in the order of the keys,
// grouped into buffers of the asked size; bad arguments change nothing.
#include <gtest/gtest.h>

#include "sim_client.h"
#include "tools/sim/controller_simulator.h"

namespace {

constexpr char kAddr[] = "/127.0.0.1";

const ItemKey kReg1{"/RAPID/reg1", "Value", ""};  // "42"
const ItemKey kText{"/RAPID/text", "Value", ""};  // not a counter
const ItemKey kSig1{"/IO/sig1", "Value", ""};     // "0", event id 40

class SimPushEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sim_.Start(TestConfig(), &error_), S_OK) << error_;
    ASSERT_TRUE(client_.Open(sim_.Address(), sim_.Port()));
  }

  void Subscribe(SimClient& client, const ItemKey& key) {
    const std::optional<Frame> reply =
        client.Request(kLinkServiceTextCommand, RadSubscribeRequest({kAddr + key.url, key.property, "", false, 500}));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, S_OK);
  }

  // The (event id, text) pairs of the next event buffer, in order.
  std::vector<std::pair<ULONG, std::string>> NextBuffer(SimClient& client) {
    std::vector<std::pair<ULONG, std::string>> items;
    const std::optional<Frame> frame = client.Next(FrameType::kEvent);
    if (!frame) return items;
    const std::optional<ReceivedEvent> buffer = ReadEventFrame(*frame);
    EXPECT_TRUE(buffer);
    if (!buffer) return items;
    EXPECT_EQ(buffer->service, kSimEventService);
    for (const RadEvent& e : buffer->events) items.emplace_back(e.eventId, e.text);
    return items;
  }

  std::string error_;
  ControllerSimulator sim_;
  SimClient client_;
};

TEST_F(SimPushEventsTest, SubscribedItemsComeInKeyOrderInBuffersOfTheAskedSize) {
  Subscribe(client_, kText);
  Subscribe(client_, kReg1);
  ASSERT_EQ(sim_.PushEvents({kReg1, kSig1, kText}, 2, 2), S_OK);
  using Items = std::vector<std::pair<ULONG, std::string>>;
  const Items first = NextBuffer(client_);
  const Items second = NextBuffer(client_);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  // The counter goes on from its value; a value that is no counter starts at 1.
  EXPECT_EQ(first[0].second, "43");
  EXPECT_EQ(first[1].second, "1");
  EXPECT_EQ(second[0].second, "44");
  EXPECT_EQ(second[1].second, "2");
  EXPECT_EQ(first[0].first, second[0].first);
  EXPECT_NE(first[0].first, first[1].first);
  // The item nobody subscribed to changed all the same, silently.
  EXPECT_EQ(sim_.Value(kSig1), "2");
  EXPECT_EQ(client_.Kept(FrameType::kEvent), 0u);
}

TEST_F(SimPushEventsTest, OneItemBuffersAndOnlyTheSubscribersOfEachItem) {
  SimClient other;
  ASSERT_TRUE(other.Open(sim_.Address(), sim_.Port()));
  Subscribe(client_, kReg1);
  Subscribe(client_, kSig1);
  Subscribe(other, kSig1);
  ASSERT_EQ(sim_.PushEvents({kReg1, kSig1}, 3, 1), S_OK);
  for (const char* expected : {"43", "1", "44", "2", "45", "3"}) {
    const auto buffer = NextBuffer(client_);
    ASSERT_EQ(buffer.size(), 1u);
    EXPECT_EQ(buffer[0].second, expected);
  }
  for (const char* expected : {"1", "2", "3"}) {
    const auto buffer = NextBuffer(other);
    ASSERT_EQ(buffer.size(), 1u);
    EXPECT_EQ(buffer[0], std::make_pair(ULONG{40}, std::string(expected)));
  }
}

struct BadPush {
  const char* name;
  std::vector<ItemKey> keys;
  int rounds;
  int itemsPerBuffer;
  HRESULT expected;
};

class SimBadPushTest : public SimPushEventsTest, public ::testing::WithParamInterface<BadPush> {};

TEST_P(SimBadPushTest, IsRefusedAndChangesNothing) {
  Subscribe(client_, kReg1);
  const BadPush& bad = GetParam();
  EXPECT_EQ(sim_.PushEvents(bad.keys, bad.rounds, bad.itemsPerBuffer), bad.expected);
  EXPECT_EQ(sim_.Value(kReg1), "42");
  // A request's answer comes after any event the push would have sent.
  ASSERT_TRUE(client_.Request(kLinkServiceTextCommand, RadCommandRequest(u"GET", "/a/RAPID/reg1", "Value", "")));
  EXPECT_EQ(client_.Kept(FrameType::kEvent), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, SimBadPushTest,
    ::testing::Values(BadPush{"UnknownKey", {kReg1, {"/RAPID/none", "Value", ""}}, 1, 1, kSimNotFound},
                      BadPush{"NoItemsPerBuffer", {kReg1}, 1, 0, E_INVALIDARG},
                      BadPush{"MoreItemsPerBufferThanABufferHolds", {kReg1}, 1, 256, E_INVALIDARG},
                      BadPush{"NegativeRounds", {kReg1}, -1, 1, E_INVALIDARG}),
    [](const ::testing::TestParamInfo<BadPush>& param) { return std::string(param.param.name); });

TEST(SimPushEventsStoppedTest, IsRefusedWhenTheSimulatorIsNotRunning) {
  ControllerSimulator sim;
  EXPECT_EQ(sim.PushEvents({kReg1}, 1, 1), E_UNEXPECTED);
}

}  // namespace
