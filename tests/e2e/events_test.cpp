// Events end to end: a client subscribes to controller items through the server
// object, the simulated controller changes them, and the client's sinks receive the
// events shaped as each asked (text, bytes or nothing). The event database serves a
// second subscriber and a GET from what it holds, items that share an event id share
// their subscribers, and the controller's subscription ends with the last subscriber.
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "e2e_fixture.h"
#include "platform/codepage.h"

namespace e2e {
namespace {

// The controller's answer to a subscription of an item whose events carry no data.
constexpr HRESULT kSubscribedNoData = MakeHr(0x00048004);
// The event id the default controller gives DO1 and DO2.
constexpr ULONG kSharedEventId = 100;
// Subscription filter: hand the new subscriber the current value at once.
constexpr ULONG kFilterCurrentValue = 0x1;

using EventsTest = EndToEndTest;

std::vector<std::u16string> Texts(const FakeEventSink* sink) {
  std::vector<std::u16string> texts;
  for (const SinkEventRecord& event : sink->Events()) texts.push_back(FromEvent(event).text);
  return texts;
}

TEST_F(EventsTest, ATextSubscriberReceivesEveryNewValue) {
  ServerClient client = ConnectClient();
  auto sink = MakeComObject<FakeEventSink>();
  ULONG cookie = 0;
  const Answer subscribed = Subscribe(client.server.Get(), sink.Get(), kSpeedUrl, RobContainData::Data, &cookie);
  EXPECT_EQ(subscribed.status, S_OK) << Describe(subscribed);
  EXPECT_EQ(subscribed.text, u"SUBSCRIBED");
  EXPECT_NE(cookie, 0u);

  ASSERT_EQ(Controller().SetValue(Key(kSpeedUrl), "321"), S_OK);
  const Answer first = WaitEvent(sink.Get(), 1);
  EXPECT_EQ(first.status, S_OK) << Describe(first);
  EXPECT_EQ(first.vt, VT_BSTR);
  EXPECT_EQ(first.text, u"321");
  ASSERT_EQ(Controller().SetValue(Key(kSpeedUrl), "322"), S_OK);
  EXPECT_EQ(WaitEvent(sink.Get(), 2).text, u"322");
  EXPECT_NE(sink->Events().at(0).eventId, 0u);
}

// Each subscriber gets the event shaped as it asked: bytes exactly as the controller
// sent them, or text with one code unit per byte of the code page (0x80 is the euro
// sign there).
TEST_F(EventsTest, BinaryAndTextSubscribersGetTheSameEventInTheirShape) {
  ServerClient client = ConnectClient();
  auto binary = MakeComObject<FakeEventSink>();
  auto text = MakeComObject<FakeEventSink>();
  ULONG binaryCookie = 0, textCookie = 0;
  ASSERT_EQ(Subscribe(client.server.Get(), binary.Get(), kBlobUrl, RobContainData::BinaryData, &binaryCookie).status,
            S_OK);
  ASSERT_EQ(Subscribe(client.server.Get(), text.Get(), kBlobUrl, RobContainData::Data, &textCookie).status, S_OK);

  const std::string bytes("\x41\x00\xff\x80\x00\x7f", 6);
  ASSERT_EQ(Controller().SetValue(Key(kBlobUrl), bytes), S_OK);
  const Answer asBytes = WaitEvent(binary.Get(), 1);
  EXPECT_EQ(asBytes.vt, VT_BSTR) << Describe(asBytes);
  EXPECT_EQ(asBytes.bytes, bytes);
  const Answer asText = WaitEvent(text.Get(), 1);
  EXPECT_EQ(asText.text, AnsiToWide(bytes)) << Describe(asText);
  ASSERT_EQ(asText.text.size(), bytes.size());
  EXPECT_EQ(asText.text[3], u'\u20ac');
}

// The controller answers the subscription with its no-data status; the events of the
// item then carry nothing, although this subscriber asked for data.
TEST_F(EventsTest, ANoDataItemsEventsComeWithoutData) {
  ServerClient client = ConnectClient();
  auto sink = MakeComObject<FakeEventSink>();
  ULONG cookie = 0;
  const Answer subscribed = Subscribe(client.server.Get(), sink.Get(), kPulseUrl, RobContainData::Data, &cookie);
  EXPECT_EQ(subscribed.status, kSubscribedNoData) << Describe(subscribed);

  ASSERT_EQ(Controller().SetValue(Key(kPulseUrl), "ON"), S_OK);
  const Answer event = WaitEvent(sink.Get(), 1);
  ASSERT_TRUE(event.came);
  EXPECT_EQ(event.vt, VT_EMPTY) << Describe(event);
  EXPECT_EQ(event.status, S_OK);
  EXPECT_NE(sink->Events().at(0).eventId, 0u);
}

// DO1 and DO2 report under one event id, so the server keeps them as one object: the
// subscribers of both hear a change of either, and a report of the value already held
// calls nobody.
TEST_F(EventsTest, ItemsSharingAnEventIdShareTheirSubscribers) {
  ServerClient client = ConnectClient();
  auto do1 = MakeComObject<FakeEventSink>();
  auto do2 = MakeComObject<FakeEventSink>();
  ULONG cookie1 = 0, cookie2 = 0;
  ASSERT_EQ(Subscribe(client.server.Get(), do1.Get(), kDo1Url, RobContainData::Data, &cookie1).status, S_OK);
  ASSERT_EQ(Subscribe(client.server.Get(), do2.Get(), kDo2Url, RobContainData::Data, &cookie2).status, S_OK);

  ASSERT_EQ(Controller().SetValue(Key(kDo2Url), "1"), S_OK);
  EXPECT_EQ(WaitEvent(do1.Get(), 1).text, u"1");
  EXPECT_EQ(WaitEvent(do2.Get(), 1).text, u"1");
  ASSERT_EQ(Controller().SetValue(Key(kDo1Url), "1"), S_OK);  // the value held: nobody is called
  ASSERT_EQ(Controller().SetValue(Key(kDo1Url), "0"), S_OK);
  EXPECT_EQ(WaitEvent(do1.Get(), 2).text, u"0");
  EXPECT_EQ(WaitEvent(do2.Get(), 2).text, u"0");

  EXPECT_EQ(Texts(do1.Get()), (std::vector<std::u16string>{u"1", u"0"}));
  EXPECT_EQ(Texts(do2.Get()), (std::vector<std::u16string>{u"1", u"0"}));
  for (const FakeEventSink* sink : {do1.Get(), do2.Get()})
    for (const SinkEventRecord& event : sink->Events()) EXPECT_EQ(event.eventId, kSharedEventId);
}

TEST_F(EventsTest, ATimerItemReportsARisingCount) {
  ServerClient client = ConnectClient();
  auto sink = MakeComObject<FakeEventSink>();
  ULONG cookie = 0;
  ASSERT_EQ(Subscribe(client.server.Get(), sink.Get(), kCounterUrl, RobContainData::Data, &cookie).status, S_OK);

  constexpr size_t kEvents = 4;
  ASSERT_TRUE(WaitEvent(sink.Get(), kEvents).came);
  const std::vector<std::u16string> texts = Texts(sink.Get());
  for (size_t i = 1; i < kEvents; ++i) {
    EXPECT_EQ(std::stoul(WideToAnsi(texts[i])), std::stoul(WideToAnsi(texts[i - 1])) + 1)
        << "event " << i + 1 << " after " << WideToAnsi(texts[i - 1]);
  }
}

// Once the database holds a value, a second subscriber is answered from it without a
// request to the controller: "TRUE" with the cache status, and (asked with the filter)
// the current value at once. A GET is answered from it too. Later changes reach both.
TEST_F(EventsTest, ASecondSubscriberAndAGetAreServedFromTheEventDatabase) {
  ServerClient client = ConnectClient();
  auto first = MakeComObject<FakeEventSink>();
  auto second = MakeComObject<FakeEventSink>();
  ULONG cookie1 = 0, cookie2 = 0;
  ASSERT_EQ(Subscribe(client.server.Get(), first.Get(), kSpeedUrl, RobContainData::Data, &cookie1).status, S_OK);
  ASSERT_EQ(Controller().SetValue(Key(kSpeedUrl), "250"), S_OK);
  ASSERT_EQ(WaitEvent(first.Get(), 1).text, u"250");

  const int requestsBefore = Controller().Stats().requests;
  const Answer cached = Subscribe(client.server.Get(), second.Get(), kSpeedUrl, RobContainData::Data, &cookie2,
                                  kValue, kFilterCurrentValue);
  EXPECT_EQ(cached.status, ROB_S_ANSWERED_FROM_CACHE) << Describe(cached);
  EXPECT_EQ(cached.text, u"TRUE");
  EXPECT_EQ(WaitEvent(second.Get(), 1).text, u"250");
  const Answer get = SendCmd(client.server.Get(), u"GET", kSpeedUrl);
  EXPECT_EQ(get.status, S_OK) << Describe(get);
  EXPECT_EQ(get.text, u"250");
  EXPECT_EQ(Controller().Stats().requests, requestsBefore) << "the controller was asked";

  ASSERT_EQ(Controller().SetValue(Key(kSpeedUrl), "260"), S_OK);
  EXPECT_EQ(WaitEvent(first.Get(), 2).text, u"260");
  EXPECT_EQ(WaitEvent(second.Get(), 2).text, u"260");
}

// Unsubscribing a subscriber that is not the last is answered by the server alone; the
// last one's unsubscribe goes to the controller, which then reports no more changes.
// A cookie unsubscribed twice is refused the second time.
TEST_F(EventsTest, UnsubscribeStopsEventsAndTheLastOneEndsTheControllersSubscription) {
  ServerClient client = ConnectClient();
  auto first = MakeComObject<FakeEventSink>();
  auto second = MakeComObject<FakeEventSink>();
  ULONG cookie1 = 0, cookie2 = 0;
  ASSERT_EQ(Subscribe(client.server.Get(), first.Get(), kSpeedUrl, RobContainData::Data, &cookie1).status, S_OK);
  ASSERT_EQ(Subscribe(client.server.Get(), second.Get(), kSpeedUrl, RobContainData::Data, &cookie2).status, S_OK);

  int requests = Controller().Stats().requests;
  const Answer notLast = Unsubscribe(client.server.Get(), cookie1);
  EXPECT_EQ(notLast.status, ROB_S_ANSWERED_FROM_CACHE) << Describe(notLast);
  EXPECT_EQ(notLast.text, u"TRUE");
  EXPECT_EQ(Controller().Stats().requests, requests);
  ASSERT_EQ(Controller().SetValue(Key(kSpeedUrl), "7"), S_OK);
  EXPECT_EQ(WaitEvent(second.Get(), 1).text, u"7");
  EXPECT_EQ(first->Events().size(), 0u);  // it stood before `second` in the list

  const Answer last = Unsubscribe(client.server.Get(), cookie2);
  EXPECT_EQ(last.status, S_OK) << Describe(last);
  EXPECT_EQ(last.text, u"TRUE");
  EXPECT_EQ(Controller().Stats().requests, requests + 1);
  ASSERT_EQ(Controller().SetValue(Key(kSpeedUrl), "8"), S_OK);

  // A fresh subscriber makes a new subscription; the change before it reached nobody,
  // or it would have come first.
  auto third = MakeComObject<FakeEventSink>();
  ULONG cookie3 = 0;
  requests = Controller().Stats().requests;
  ASSERT_EQ(Subscribe(client.server.Get(), third.Get(), kSpeedUrl, RobContainData::Data, &cookie3).status, S_OK);
  EXPECT_EQ(Controller().Stats().requests, requests + 1);
  ASSERT_EQ(Controller().SetValue(Key(kSpeedUrl), "9"), S_OK);
  EXPECT_EQ(WaitEvent(third.Get(), 1).text, u"9");
  EXPECT_EQ(Texts(second.Get()), std::vector<std::u16string>{u"7"});
  EXPECT_EQ(Texts(third.Get()), std::vector<std::u16string>{u"9"});

  requests = Controller().Stats().requests;
  const Answer again = Unsubscribe(client.server.Get(), cookie2);
  EXPECT_EQ(again.status, E_INVALIDARG) << Describe(again);
  EXPECT_NE(WideToAnsi(again.text).find("no index for cookie"), std::string::npos) << Describe(again);
  EXPECT_EQ(Controller().Stats().requests, requests);
}

}  // namespace
}  // namespace e2e
