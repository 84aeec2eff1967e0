// Subscriptions on the simulator: the answer text "word flags eventid", events on
// change with the item's fields, shared event ids, no-data items, timer items,
// unsubscribing (also all at once), and multi-subscription answers.
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/filetime.h"
#include "sim_client.h"
#include "tools/sim/controller_simulator.h"

namespace {

// Host part put in front of every item path in Target and in the unsubscribe urls.
constexpr char kAddr[] = "/127.0.0.1";

// The -1 defaults mark an answer that did not scan. Scan returns {"", -1, -1} unless it read all
// three fields.
struct Answer {
  std::string word;
  long flags = -1;
  long eventId = -1;
};

// The answer text as the server reads it: "%s %ld %ld".
Answer Scan(const std::string& text) {
  char word[64] = {};
  Answer a;
  // For example, "SUBSCRIBED 1 40" gives word SUBSCRIBED, flags 1 and eventId 40.
  if (std::sscanf(text.c_str(), "%63s %ld %ld", word, &a.flags, &a.eventId) != 3) return {};
  a.word = word;
  return a;
}

// Each test gets a fresh simulator and one connected client; other clients are opened inside the
// tests that need them.
class SimSubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sim_.Start(TestConfig(), &error_), S_OK) << error_;
    ASSERT_TRUE(client_.Open(sim_.Address(), sim_.Port()));
  }

  static SubscribeTarget Target(const std::string& item, const std::string& property, bool noData = false) {
    // The char array joins the std::string through std::string's operator+. The data field is left
    // empty, and the trailing 500 is passed as it stands for every target.
    return {kAddr + item, property, "", noData, 500};
  }
  // Takes the client as a parameter so a second client can subscribe in the same test.
  Frame Subscribe(SimClient& client, const SubscribeTarget& target) {
    const std::optional<Frame> reply = client.Request(kLinkServiceTextCommand, RadSubscribeRequest(target));
    EXPECT_TRUE(reply);
    return reply.value_or(Frame{});
  }
  Frame Unsubscribe(const std::string& url, LONG eventId) {
    const std::optional<Frame> reply = client_.Request(kLinkServiceTextCommand, RadUnsubscribeRequest(url, eventId));
    EXPECT_TRUE(reply);
    return reply.value_or(Frame{});
  }
  // The next event buffer's single item.
  std::optional<RadEvent> NextEvent(SimClient& client) {
    // Waits for the next event frame. It returns nullopt on a timeout, or when the buffer does not
    // hold exactly one item; service and kind are checked as well.
    const std::optional<Frame> frame = client.Next(FrameType::kEvent);
    if (!frame) return std::nullopt;
    const std::optional<ReceivedEvent> event = ReadEventFrame(*frame);
    EXPECT_TRUE(event);
    if (!event || event->events.size() != 1) return std::nullopt;
    EXPECT_EQ(event->service, kSimEventService);
    EXPECT_EQ(event->kind, kRadKindSingle);
    return event->events.front();
  }
  // A request round trip: any event the simulator sent before it has arrived by then.
  void Sync(SimClient& client) {
    // The reply itself is discarded; only its arrival matters.
    ASSERT_TRUE(client.Request(kLinkServiceTextCommand, RadCommandRequest(u"GET", "/a/RAPID/reg1", "Value", "")));
  }

  std::string error_;
  ControllerSimulator sim_;
  SimClient client_;
};

TEST_F(SimSubscriptionTest, SubscribeAnswersWordFlagsAndEventId) {
  const Frame reply = Subscribe(client_, Target("/RAPID/reg1", "Value"));
  EXPECT_EQ(reply.status, S_OK);
  EXPECT_EQ(reply.count, 0u);
  const Answer a = Scan(Text(reply.bytes));
  EXPECT_EQ(a.word, "SUBSCRIBED");
  EXPECT_EQ(a.flags, 0);
  EXPECT_GT(a.eventId, 0);
}

TEST_F(SimSubscriptionTest, ChangeSendsAnEventWithTheItemsFields) {
  // The id is the answer's third field and must match the id on the event.
  const long id = Scan(Text(Subscribe(client_, Target("/RAPID/text", "Value")).bytes)).eventId;
  FILETIME before;
  // The event's time must fall between two clock readings taken around SetValue; they are compared
  // as 64-bit counts.
  CoFileTimeNow(&before);
  ASSERT_EQ(sim_.SetValue({"/RAPID/text", "Value", ""}, "\xC4pfel"), S_OK);
  const std::optional<RadEvent> event = NextEvent(client_);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->status, S_OK);
  EXPECT_EQ(event->eventId, static_cast<ULONG>(id));
  EXPECT_EQ(event->text, "\xC4pfel");  // Windows-1252 bytes as they are
  FILETIME after;
  CoFileTimeNow(&after);
  EXPECT_GE(FileTimeToU64(event->time), FileTimeToU64(before));
  EXPECT_LE(FileTimeToU64(event->time), FileTimeToU64(after));
}

TEST_F(SimSubscriptionTest, SetByOneClientReachesEverySubscriberButNotOthers) {
  SimClient other;
  ASSERT_TRUE(other.Open(sim_.Address(), sim_.Port()));
  ASSERT_EQ(Subscribe(client_, Target("/RAPID/reg1", "Value")).status, S_OK);
  // The SET comes from the other client. The subscriber gets the event and the setter, which holds
  // no subscription, gets none.
  const std::optional<Frame> reply =
      other.Request(kLinkServiceTextCommand, RadCommandRequest(u"SET", "/127.0.0.1/RAPID/reg1", "Value", "7"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, S_OK);
  const std::optional<RadEvent> event = NextEvent(client_);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->text, "7");
  // Sync comes before Kept, so a stray event would already be counted.
  Sync(other);
  EXPECT_EQ(other.Kept(FrameType::kEvent), 0u);
}

TEST_F(SimSubscriptionTest, EmptyValueTravelsAsOneNul) {
  ASSERT_EQ(Subscribe(client_, Target("/RAPID/reg1", "Value")).status, S_OK);
  ASSERT_EQ(sim_.SetValue({"/RAPID/reg1", "Value", ""}, ""), S_OK);
  const std::optional<RadEvent> event = NextEvent(client_);
  ASSERT_TRUE(event);
  // An empty value does not arrive as zero bytes; its text is a single NUL.
  EXPECT_EQ(event->text, std::string(1, '\0'));
}

TEST_F(SimSubscriptionTest, ItemsSharingAnEventIdSayItInTheFlagsAndReportUnderIt) {
  const Answer one = Scan(Text(Subscribe(client_, Target("/IO/sig1", "Value")).bytes));
  const Answer two = Scan(Text(Subscribe(client_, Target("/IO/sig2", "Value")).bytes));
  // Flags 1 marks an id shared between items. Both answers carry 40, and a change on sig2 is
  // reported under 40.
  EXPECT_EQ(one.flags, 1);
  EXPECT_EQ(two.flags, 1);
  EXPECT_EQ(one.eventId, 40);
  EXPECT_EQ(two.eventId, 40);
  ASSERT_EQ(sim_.SetValue({"/IO/sig2", "Value", ""}, "5"), S_OK);
  const std::optional<RadEvent> event = NextEvent(client_);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->eventId, 40u);
  EXPECT_EQ(event->text, "5");
  // One subscription per id: the second item did not double the events.
  Sync(client_);
  EXPECT_EQ(client_.Kept(FrameType::kEvent), 0u);
}

TEST_F(SimSubscriptionTest, NoDataItemAnswers48004AndStillReportsChanges) {
  const Frame reply = Subscribe(client_, Target("/IO/pulse", "State"));
  // The no-data status still comes with a real id, and changes are still reported under it.
  EXPECT_EQ(reply.status, kSimSubscribedNoData);
  const Answer a = Scan(Text(reply.bytes));
  EXPECT_EQ(a.word, "SUBSCRIBED");
  ASSERT_GT(a.eventId, 0);
  ASSERT_EQ(sim_.SetValue({"/IO/pulse", "State", ""}, "OFF"), S_OK);
  const std::optional<RadEvent> event = NextEvent(client_);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->eventId, static_cast<ULONG>(a.eventId));
}

TEST_F(SimSubscriptionTest, ItemWithoutPropertyIsSubscribedWithTheEmptyFieldsLeftOut) {
  // Empty property and data, noData set, and a trailing 0.
  const Frame reply = Subscribe(client_, {std::string(kAddr) + "/RAPID/bare", "", "", true, 0});
  EXPECT_EQ(reply.status, S_OK);
  EXPECT_EQ(Scan(Text(reply.bytes)).word, "SUBSCRIBED");
}

TEST_F(SimSubscriptionTest, UnknownItemAnswersAFailureAndNoId) {
  const Frame reply = Subscribe(client_, Target("/RAPID/none", "Value"));
  EXPECT_EQ(reply.status, kSimNotFound);
  // Scan reads eventId 0 rather than -1, so the failure answer still has all three fields.
  EXPECT_EQ(Scan(Text(reply.bytes)).eventId, 0);
}

TEST_F(SimSubscriptionTest, TimerItemReportsACountThatGoesUp) {
  // No SetValue is needed: the timer item sends events by itself. std::stoul throws if an event
  // text is not a number.
  const long id = Scan(Text(Subscribe(client_, Target("/SYS/clock", "Tick")).bytes)).eventId;
  const std::optional<RadEvent> first = NextEvent(client_);
  const std::optional<RadEvent> second = NextEvent(client_);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->eventId, static_cast<ULONG>(id));
  // Two events in a row differ by exactly 1.
  EXPECT_EQ(std::stoul(second->text), std::stoul(first->text) + 1);
}

TEST_F(SimSubscriptionTest, UnsubscribeStopsTheEvents) {
  const long id = Scan(Text(Subscribe(client_, Target("/RAPID/reg1", "Value")).bytes)).eventId;
  const Frame reply = Unsubscribe(std::string(kAddr) + "/RAPID/reg1", id);
  EXPECT_EQ(reply.status, S_OK);
  // A successful unsubscribe answers the text TRUE.
  EXPECT_EQ(Text(reply.bytes), "TRUE");
  ASSERT_EQ(sim_.SetValue({"/RAPID/reg1", "Value", ""}, "9"), S_OK);
  Sync(client_);
  EXPECT_EQ(client_.Kept(FrameType::kEvent), 0u);
  // A second time the id is not subscribed any more.
  EXPECT_EQ(Unsubscribe(std::string(kAddr) + "/RAPID/reg1", id).status, kSimNotFound);
}

TEST_F(SimSubscriptionTest, UnsubscribeAllDropsEverySubscriptionOfThisClientOnly) {
  SimClient other;
  ASSERT_TRUE(other.Open(sim_.Address(), sim_.Port()));
  ASSERT_EQ(Subscribe(client_, Target("/RAPID/reg1", "Value")).status, S_OK);
  ASSERT_EQ(Subscribe(client_, Target("/IO/sig1", "Value")).status, S_OK);
  ASSERT_EQ(Subscribe(other, Target("/RAPID/reg1", "Value")).status, S_OK);
  EXPECT_EQ(sim_.Stats().subscriptions, 3);
  // This url and negative id form the unsubscribe-all request. The count drops from 3 to 1 because
  // only the other client's subscription survives.
  const Frame reply = Unsubscribe("/xxx/", -15);
  EXPECT_EQ(reply.status, S_OK);
  EXPECT_EQ(sim_.Stats().subscriptions, 1);
  ASSERT_EQ(sim_.SetValue({"/RAPID/reg1", "Value", ""}, "1"), S_OK);
  ASSERT_EQ(sim_.SetValue({"/IO/sig1", "Value", ""}, "1"), S_OK);
  // The other client's subscription to reg1 still gets its event.
  EXPECT_TRUE(NextEvent(other));
  Sync(client_);
  EXPECT_EQ(client_.Kept(FrameType::kEvent), 0u);
}

TEST_F(SimSubscriptionTest, SubscriptionsEndWithTheirConnection) {
  ASSERT_EQ(Subscribe(client_, Target("/RAPID/reg1", "Value")).status, S_OK);
  client_.Close();
  ASSERT_TRUE(sim_.WaitStats([](const SimStats& s) { return s.open == 0; }, kFakeWaitMs));
  // client_ reconnects as a new connection, and the subscription it held before closing does not
  // come back.
  ASSERT_TRUE(client_.Open(sim_.Address(), sim_.Port()));
  ASSERT_EQ(sim_.SetValue({"/RAPID/reg1", "Value", ""}, "2"), S_OK);
  Sync(client_);
  EXPECT_EQ(client_.Kept(FrameType::kEvent), 0u);
}

TEST_F(SimSubscriptionTest, MultiSubscriptionAnswersOneItemPerSubscribeItem) {
  const std::optional<Frame> reply = client_.Request(
      kLinkServiceMultiSubscription,
      RadMultiSubscribeRequest({Target("/RAPID/reg1", "Value"), Target("/IO/pulse", "State"), Target("/RAPID/none", "X"),
                                Target("/IO/sig2", "Value")}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, S_OK);
  EXPECT_EQ(reply->count, 4u);
  // There is one answer per target, in request order.
  const std::optional<std::vector<RadSubAnswer>> answers = ReadSubAnswers(reply->bytes);
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->size(), 4u);
  EXPECT_EQ((*answers)[0].status, S_OK);
  EXPECT_EQ(Scan((*answers)[0].text).word, "SUBSCRIBED");
  EXPECT_EQ((*answers)[1].status, kSimSubscribedNoData);
  EXPECT_EQ((*answers)[2].status, kSimNotFound);
  // Like a single failed subscription, the failed item's text carries id 0.
  EXPECT_EQ(Scan((*answers)[2].text).eventId, 0);
  EXPECT_EQ(Scan((*answers)[3].text).flags, 1);
  EXPECT_EQ(Scan((*answers)[3].text).eventId, 40);
  // Every item's pad is 0, so its payload sits right after its header either way.
  for (size_t at = 0; at < reply->bytes.size(); at += (size_t{reply->bytes[at]} << 8) | reply->bytes[at + 1]) {
    EXPECT_EQ(reply->bytes[at + 2], 0x20) << at;
  }
  // The subscriptions hold.
  ASSERT_EQ(sim_.SetValue({"/RAPID/reg1", "Value", ""}, "3"), S_OK);
  const std::optional<RadEvent> event = NextEvent(client_);
  ASSERT_TRUE(event);
  // The first item's subscription is live under the id its answer gave.
  EXPECT_EQ(event->eventId, static_cast<ULONG>(Scan((*answers)[0].text).eventId));
}

TEST_F(SimSubscriptionTest, MultiSubscriptionOfOneItemAnswersThePlainText) {
  const std::optional<Frame> reply =
      client_.Request(kLinkServiceMultiSubscription, RadMultiSubscribeRequest({Target("/IO/pulse", "State")}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, kSimSubscribedNoData);
  EXPECT_EQ(reply->count, 1u);
  EXPECT_EQ(Scan(Text(reply->bytes)).word, "SUBSCRIBED");
}

TEST_F(SimSubscriptionTest, MultiSubscriptionWithAForeignItemFailsThatItemOnly) {
  std::vector<BYTE> request = RadMultiSubscribeRequest({Target("/RAPID/reg1", "Value"), Target("/IO/sig1", "Value")});
  // Make the second item an UNSUBSCRIBE-type (1) item: byte 3 of its header.
  const size_t second = 12 + ((size_t{request[12]} << 8) | request[13]) + (request[14] & 7);
  request[second + 3] = kRadItemCommand << 1;
  const std::optional<Frame> reply = client_.Request(kLinkServiceMultiSubscription, request);
  ASSERT_TRUE(reply);
  const std::optional<std::vector<RadSubAnswer>> answers = ReadSubAnswers(reply->bytes);
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->size(), 2u);
  // Only the altered item fails, with E_INVALIDARG; the first one still subscribes.
  EXPECT_EQ((*answers)[0].status, S_OK);
  EXPECT_EQ((*answers)[1].status, E_INVALIDARG);
}

}  // namespace
