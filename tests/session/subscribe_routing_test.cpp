// The worker's SubscribeOnEvent and Unsubscribe on a session made the way the server
// object makes it, with its real data handler: the cookie table routes each cookie to
// its owner (kind 1: the event database, whose requests reach the controller through
// the session; kind 4: the connection-state subscribers), and every refusal carries
// its own error text to the client. The test thread plays the worker; the fake link
// answers SUBSCRIBE and UNSUBSCRIBE on its own thread.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "common/timing.h"
#include "construction_harness.h"
#include "controller_query_harness.h"
#include "platform/codepage.h"
#include "requests/wire_bytes.h"

namespace {

using construction_test::ConstructionHarness;
using worker_test::ClientMessage;

constexpr char kSource[] = " f=.\\session_subscriptions.cpp, l=";
constexpr LONG kRefused = static_cast<LONG>(0x80040203);

// The payload of a request as the link got it: the bytes after the 16 of head and
// item header.
std::string Payload(const AshlinkSendCall& call) {
  return std::string(call.buffer.begin() + 16, call.buffer.end());
}
std::string Word(const AshlinkSendCall& call) { return Payload(call).c_str(); }

std::string Text(const CompletionRecord& completion) { return WideToUtf8(completion.data.text); }

class SubscribeRouting : public ::testing::Test {
 protected:
  SubscribeRouting() {
    h_.MakeSession();
    EXPECT_EQ(h_.Construct(), S_OK);
    h_.Link().SetResponder([this](const AshlinkSendCall& call) { return Answer(call); });
  }
  ~SubscribeRouting() override {
    EXPECT_TRUE(h_.Link().WaitDelivered());
    h_.Link().SetResponder(nullptr);
  }

  CAsyncServer& Session() { return h_.Session(); }

  // One client connected. The link reports nothing, so nothing but CAS_CONNECT_EVENT
  // is queued, and that is taken out again.
  void ConnectClient(LONG state = sSession) {
    h_.Link().SetConnectReport(false);
    CComBSTR address(construction_test::kIp);
    ASSERT_EQ(Session().Connect(nullptr, address, nullptr, kInProcessOwner), S_OK);
    h_.TakeQueued();
    Session().Worker()->SetState(state);
  }

  // The controller's answer to the next SUBSCRIBE requests.
  void AnswerSubscribe(LONG status, std::u16string text) {
    std::lock_guard<std::mutex> lock(mu_);
    subscribeAnswer_ = LinkAnswer{status, std::move(text), 0};
  }

  ComPtr<FakeCallback> Subscribe(const char16_t* url, DWORD cookie, const char16_t* prop = u"P",
                                 ComPtr<FakeCallback> callback = MakeComObject<FakeCallback>(),
                                 ComPtr<FakeEventSink> sink = MakeComObject<FakeEventSink>(),
                                 OwnerId owner = kInProcessOwner) {
    auto msg = ClientMessage(CAS_SUBSCRIBE, callback.Get(), sink.Get());
    msg->owner = owner;
    msg->text2 = SysAllocString(url);
    msg->text3 = SysAllocString(prop);
    msg->valueB = cookie;
    msg->eventParams.pollTime = 500;
    msg->eventParams.containData = RobContainData::Data;
    Run(std::move(msg));
    return callback;
  }
  ComPtr<FakeCallback> SubscribeConnectionState(DWORD cookie, OwnerId owner = kInProcessOwner) {
    auto callback = MakeComObject<FakeCallback>();
    auto sink = MakeComObject<FakeEventSink>();
    auto msg = ClientMessage(CAS_SUBSCRIBE_NETWORK_EVENT, callback.Get(), sink.Get());
    msg->valueB = cookie;
    msg->owner = owner;
    Run(std::move(msg));
    return callback;
  }
  ComPtr<FakeCallback> Unsubscribe(DWORD cookie, OwnerId owner = kInProcessOwner) {
    auto callback = MakeComObject<FakeCallback>();
    auto msg = ClientMessage(CAS_UNSUBSCRIBE, callback.Get());
    msg->valueB = cookie;
    msg->owner = owner;
    Run(std::move(msg));
    return callback;
  }

  // The requests of one kind that reached the link, in order.
  std::vector<AshlinkSendCall> Sent(const std::string& word) {
    std::vector<AshlinkSendCall> found;
    for (const AshlinkSendCall& call : h_.Link().Sends())
      if (Word(call) == word) found.push_back(call);
    return found;
  }

  // The worker's completion of a refused command: the failure and its error text.
  void ExpectRefusal(const ComPtr<FakeCallback>& callback, HRESULT hr, const std::string& head) {
    const auto completions = callback->Completions();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].status, hr);
    EXPECT_EQ(Text(completions[0]).rfind(head + kSource, 0), 0u) << Text(completions[0]);
  }

  ConstructionHarness h_;

  void Run(std::unique_ptr<CommandMessage> msg) {
    CommandMessage* raw = msg.release();
    Session().HandleMessage(raw);
    DiscardMessage(raw);
  }

 private:
  std::optional<LinkAnswer> Answer(const AshlinkSendCall& call) {
    if (Word(call) == "UNSUBSCRIBE") return LinkAnswer{S_OK, u"TRUE", 0};
    std::lock_guard<std::mutex> lock(mu_);
    if (Word(call) == "SUBSCRIBE") return subscribeAnswer_;
    return std::nullopt;
  }

  ScopedTimeScale scale_{20};  // a lost answer ends the data handler's wait in 1 s
  query_test::ScopedWaitObjectClass waitClass_;
  std::mutex mu_;
  LinkAnswer subscribeAnswer_{S_OK, u"OK 0 77", 0};
};

TEST_F(SubscribeRouting, AnAcceptedSubscriptionIsRecordedAsAnEventCookie) {
  ConnectClient();
  const auto callback = Subscribe(u"/CTRL-7/X", 5);

  ASSERT_TRUE(callback->WaitCompletions(1));
  const auto completions = callback->Completions();
  EXPECT_EQ(completions[0].status, S_OK);
  EXPECT_EQ(completions[0].data.text, std::u16string(u"OK\0", 3));
  EXPECT_EQ(Session().Cookies().Find(5), CookieTable::kEventSubscription);

  // The url carries the controller's address, and the request goes as text.
  const auto sent = Sent("SUBSCRIBE");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].service, 0x202u);
  EXPECT_EQ(Payload(sent[0]), std::string("SUBSCRIBE\0/10.20.30.40/X\0P\0\0" "0\0" "500\0\0", 35));
}

TEST_F(SubscribeRouting, UnsubscribingAnEventCookieTellsTheControllerItsEventIdAndForgetsTheCookie) {
  ConnectClient();
  ASSERT_TRUE(Subscribe(u"/CTRL-7/X", 5)->WaitCompletions(1));

  const auto callback = Unsubscribe(5);
  const auto sent = Sent("UNSUBSCRIBE");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Payload(sent[0]), std::string("UNSUBSCRIBE\0/10.20.30.40/X\0\0" "77\0\0", 32));
  EXPECT_EQ(sent[0].params.pCallback, static_cast<IUnknown*>(static_cast<_IRobCallback*>(callback.Get())));
  // The controller's answer completes the client.
  ASSERT_TRUE(callback->WaitCompletions(1));
  EXPECT_EQ(callback->Completions()[0].status, S_OK);
  EXPECT_EQ(Text(callback->Completions()[0]), "TRUE");
  EXPECT_EQ(Session().Cookies().Find(5), 0u);

  const auto again = Unsubscribe(5);
  ExpectRefusal(again, E_INVALIDARG, "10.20.30.40:Unsubscribe no index for cookie=5 hr=0x80070057");
  EXPECT_EQ(Sent("UNSUBSCRIBE").size(), 1u);
}

TEST_F(SubscribeRouting, UnsubscribingWhileTheLinkIsDownCompletesFromTheDatabase) {
  ConnectClient();
  ASSERT_TRUE(Subscribe(u"/CTRL-7/X", 5)->WaitCompletions(1));
  Session().Worker()->SetState(sSessionWait);

  const auto callback = Unsubscribe(5);
  ASSERT_EQ(callback->Completions().size(), 1u);
  EXPECT_EQ(callback->Completions()[0].status, ROB_S_ANSWERED_FROM_CACHE);
  EXPECT_EQ(callback->Completions()[0].data.text, std::u16string(u"TRUE\0", 5));
  EXPECT_TRUE(Sent("UNSUBSCRIBE").empty());
  EXPECT_EQ(Session().Cookies().Find(5), 0u);
}

TEST_F(SubscribeRouting, AConnectionStateCookieIsUnsubscribedAtOnceWithoutTheController) {
  ConnectClient();
  SubscribeConnectionState(9);
  ASSERT_EQ(Session().Cookies().Find(9), CookieTable::kConnectionState);
  ASSERT_EQ(Session().ConnectionSubscribers().Count(), 1u);

  const auto callback = Unsubscribe(9);
  ASSERT_EQ(callback->Completions().size(), 1u);
  EXPECT_EQ(callback->Completions()[0].status, S_OK);
  EXPECT_EQ(Text(callback->Completions()[0]), "TRUE");
  EXPECT_EQ(Session().ConnectionSubscribers().Count(), 0u);
  EXPECT_EQ(Session().Cookies().Find(9), 0u);
  EXPECT_TRUE(h_.Link().Sends().empty());
}

TEST_F(SubscribeRouting, AConnectionStateCookieWhoseSubscriberIsGoneAnswersFalse) {
  ConnectClient();
  SubscribeConnectionState(9);
  ASSERT_TRUE(Session().ConnectionSubscribers().Remove(9));  // dropped as a client that is gone
  DebugCapture capture;

  // One completion: the failure with its error text.
  const auto callback = Unsubscribe(9);
  ExpectRefusal(callback, E_FAIL, "10.20.30.40:Unsubscribe network event hr=0x80004005");
  EXPECT_TRUE(capture.Contains("10.20.30.40:Unsubscribe network event hr=0x80004005"));
  EXPECT_EQ(Session().Cookies().Find(9), 0u);
}

// A subscription that the data handler withdraws again leaves no cookie behind.
TEST_F(SubscribeRouting, ASubscriptionWithdrawnForAnUndeliverableCompletionRecordsNoCookie) {
  ConnectClient();
  auto callback = MakeComObject<FakeCallback>();
  callback->Calls().SetResult(CallbackOp::Complete, RPC_E_DISCONNECTED);
  Subscribe(u"/CTRL-7/X", 5, u"P", callback);
  ASSERT_TRUE(h_.Link().WaitDelivered());
  EXPECT_EQ(Sent("UNSUBSCRIBE").size(), 1u) << "withdrawn on the controller";
  EXPECT_EQ(Session().Cookies().Find(5), 0u);
}

TEST_F(SubscribeRouting, ASubscriberDroppedAsAClientThatIsGoneLosesItsCookie) {
  ConnectClient();
  auto gone = MakeComObject<FakeEventSink>();
  gone->Calls().SetResult(SinkOp::OnChange, RPC_E_DISCONNECTED);
  ASSERT_TRUE(Subscribe(u"/CTRL-7/X", 5, u"P", MakeComObject<FakeCallback>(), gone)->WaitCompletions(1));
  auto other = MakeComObject<FakeEventSink>();
  AnswerSubscribe(S_OK, u"OK 0 78");
  ASSERT_TRUE(Subscribe(u"/CTRL-7/Y", 6, u"P", MakeComObject<FakeCallback>(), other)->WaitCompletions(1));
  ASSERT_EQ(Session().Cookies().Find(5), CookieTable::kEventSubscription);

  // The dispatch thread drops the first client right after its event, before the
  // second event reaches the other sink.
  request_test::Wire events;
  events.Head(12, 4, 2, 0).EventItem(0, 77, 1, "42").EventItem(0, 78, 1, "43");
  ASSERT_EQ(Session().Event(3, static_cast<LONG>(events.Size()), events.Bytes().data()), S_OK);
  ASSERT_TRUE(other->WaitEvents(1));
  EXPECT_EQ(gone->Events().size(), 1u);
  EXPECT_EQ(Session().Cookies().Find(5), 0u);
  EXPECT_EQ(Session().Cookies().Find(6), CookieTable::kEventSubscription);
}

TEST_F(SubscribeRouting, AUrlOfOneCharacterIsRefusedBeforeTheConnectionIsLookedAt) {
  Session().Worker()->SetState(sSession);  // but no client connected
  const auto callback = Subscribe(u"/", 5);
  ExpectRefusal(callback, E_INVALIDARG, "10.20.30.40:SubscribeOnEvent invalid url hr=0x80070057");
  EXPECT_TRUE(h_.Link().Sends().empty());
}

TEST_F(SubscribeRouting, WithoutAConnectedClientNeitherSubscribeNorUnsubscribeGoesOn) {
  Session().Worker()->SetState(sSession);
  ExpectRefusal(Subscribe(u"/CTRL-7/X", 5), ROB_E_NOT_CONNECTED,
                "10.20.30.40:SubscribeOnEvent() not connected url hr=0xc0040401");
  ExpectRefusal(Unsubscribe(5), ROB_E_NOT_CONNECTED, "10.20.30.40:Unsubscribe not connected hr=0xc0040401");
  EXPECT_TRUE(h_.Link().Sends().empty());
  EXPECT_EQ(Session().Cookies().Find(5), 0u);
}

TEST_F(SubscribeRouting, ARefusedSubscriptionKeepsTheControllersTextAndRecordsNoCookie) {
  ConnectClient();
  AnswerSubscribe(kRefused, u"NOTFOUND 0 0");
  const auto callback = Subscribe(u"/CTRL-7/X", 5);
  const auto completions = callback->Completions();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].status, kRefused);
  EXPECT_EQ(completions[0].data.text, std::u16string(u"NOTFOUND\0", 9));
  EXPECT_EQ(Session().Cookies().Find(5), 0u);
}

TEST_F(SubscribeRouting, ARefusalWithoutTextGetsTheSessionsOwn) {
  ConnectClient();
  AnswerSubscribe(kRefused, u"");
  const auto callback = Subscribe(u"/CTRL-7/X", 5);
  ExpectRefusal(callback, kRefused, "10.20.30.40:SubscribeOnEvent Subscribe hr=0x80040203");
  EXPECT_EQ(Session().Cookies().Find(5), 0u);
}

// A cookie is a counter anyone can guess; it belongs to the connection that subscribed.
// Another client's Unsubscribe of it is refused with its own error text and ends
// nothing: neither the event subscription (no UNSUBSCRIBE reaches the controller) nor
// the connection-state subscription.
TEST_F(SubscribeRouting, AClientEndsOnlyItsOwnSubscriptions) {
  constexpr OwnerId kVictim = 7, kOther = 8;
  ConnectClient();
  ASSERT_TRUE(Subscribe(u"/CTRL-7/X", 5, u"P", MakeComObject<FakeCallback>(), MakeComObject<FakeEventSink>(), kVictim)
                  ->WaitCompletions(1));
  SubscribeConnectionState(9, kVictim);

  for (const OwnerId stranger : {kOther, kInProcessOwner}) {
    for (const DWORD cookie : {5u, 9u}) {
      ExpectRefusal(Unsubscribe(cookie, stranger), E_ACCESSDENIED,
                    "10.20.30.40:Unsubscribe cookie=" + std::to_string(cookie) + " is not the caller's hr=0x80070005");
    }
  }
  EXPECT_EQ(Session().Cookies().Find(5), CookieTable::kEventSubscription);
  EXPECT_EQ(Session().Cookies().Find(9), CookieTable::kConnectionState);
  EXPECT_EQ(Session().ConnectionSubscribers().Count(), 1u);
  EXPECT_TRUE(Sent("UNSUBSCRIBE").empty());

  ASSERT_TRUE(Unsubscribe(5, kVictim)->WaitCompletions(1));
  EXPECT_EQ(Unsubscribe(9, kVictim)->Completions().at(0).status, S_OK);
  EXPECT_EQ(Session().Cookies().Find(5), 0u);
  EXPECT_EQ(Session().Cookies().Find(9), 0u);
  EXPECT_EQ(Sent("UNSUBSCRIBE").size(), 1u);
}

// A client that has gone is settled at once: its subscriptions and connection-state
// watchers end (its UNSUBSCRIBE goes to the controller, nobody is completed) and its
// connects are given back; the others keep theirs, and the link closes only with the
// last client.
TEST_F(SubscribeRouting, AGoneClientsSubscriptionsAndConnectsAreSettledAtOnce) {
  constexpr OwnerId kGone = 7, kStaying = 8;
  h_.Link().SetConnectReport(false);
  CComBSTR address(construction_test::kIp);
  ASSERT_EQ(Session().Connect(nullptr, address, nullptr, kGone), S_OK);
  h_.TakeQueued();
  Session().Worker()->SetState(sSession);
  ASSERT_EQ(Session().Connect(nullptr, address, nullptr, kStaying), S_OK);
  const auto gone = Subscribe(u"/CTRL-7/X", 5, u"P", MakeComObject<FakeCallback>(), MakeComObject<FakeEventSink>(), kGone);
  ASSERT_TRUE(gone->WaitCompletions(1));
  AnswerSubscribe(S_OK, u"OK 0 78");
  ASSERT_TRUE(Subscribe(u"/CTRL-7/Y", 6, u"P", MakeComObject<FakeCallback>(), MakeComObject<FakeEventSink>(), kStaying)
                  ->WaitCompletions(1));
  SubscribeConnectionState(9, kGone);

  auto msg = NewSessionMessage(CAS_UNKNOWN_COMMAND);
  msg->owner = kGone;
  msg->valueC = 4321;
  Run(std::move(msg));

  EXPECT_EQ(Session().Cookies().Find(5), 0u);
  EXPECT_EQ(Session().Cookies().Find(9), 0u);
  EXPECT_EQ(Session().Cookies().Find(6), CookieTable::kEventSubscription);
  EXPECT_EQ(Session().ConnectionSubscribers().Count(), 0u);
  EXPECT_EQ(Sent("UNSUBSCRIBE").size(), 1u);
  EXPECT_EQ(Session().ConnectCount(), 1);
  EXPECT_EQ(h_.Link().Calls().Count(AshlinkOp::Disconnect), 0);
  EXPECT_EQ(gone->Completions().size(), 1u) << "only its subscription's own completion";

  msg = NewSessionMessage(CAS_UNKNOWN_COMMAND);
  msg->owner = kStaying;
  Run(std::move(msg));
  EXPECT_EQ(Session().ConnectCount(), 0);
  EXPECT_EQ(h_.Link().Calls().Count(AshlinkOp::Disconnect), 1) << "the last client gone closes the link";
}

}  // namespace
