// Losing the controller link and getting it back, end to end: the session notices
// the loss, tells the connection-state watchers, reconnects by itself, fetches the
// controller's credentials again, re-establishes every subscription in batches, and
// never hangs on a controller that breaks the protocol or stops answering.
#include <initializer_list>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "components/ashlink_tcp.h"
#include "e2e_fixture.h"
#include "platform/codepage.h"

namespace e2e {
namespace {

using ReconnectTest = EndToEndTest;

std::vector<std::u16string> Texts(std::initializer_list<const char16_t*> texts) {
  return {texts.begin(), texts.end()};
}

// The parameters of a waiting call made Sync: no callback, the answer in the outputs.
RobInParams SyncParams() {
  RobInParams in = InParams(nullptr, kWaitMs);
  in.callType = RobCallType::Sync;
  return in;
}

struct Credentials {
  HRESULT hr = E_FAIL;
  std::u16string user;
  std::u16string password;
};

Credentials FtpCredentials(IRobBrennicServer2* server) {
  RobInParams in = SyncParams();
  CComBSTR user, password;
  Credentials got;
  got.hr = server->GetFTPUserAndPassword(&in, &user, &password);
  got.user = user.View();
  got.password = password.View();
  return got;
}

TEST_F(ReconnectTest, ADroppedLinkIsReportedAndTheSessionComesBackByItself) {
  ServerClient client = ConnectClient();
  ASSERT_TRUE(client.server);
  const size_t before = client.States().size();

  ASSERT_EQ(Controller().DropLinks(), S_OK);
  ASSERT_NE(WaitStateAfter(client, before, kConnected), 0u) << "the session did not come back";
  // The link's loss under a session is E_CONNECT; the controller never left the
  // scanner's sight, so nothing else is said before CONNECTED.
  EXPECT_EQ(StatesSince(client, before), Texts({kConnectError, kConnected}));
  ExpectStatusesMatchTexts(client);

  LONG running = 0;
  EXPECT_EQ(client.server->IsServerRunning(&running), S_OK);
  EXPECT_EQ(running, 1);
  const Answer set = SendCmd(client.server.Get(), u"SET", kSpeedUrl, kValue, u"321");
  EXPECT_EQ(set.status, S_OK) << Describe(set);
  EXPECT_EQ(Controller().Value(Key(kSpeedUrl)), "321");
  const Answer get = SendCmd(client.server.Get(), u"GET", kSpeedUrl);
  EXPECT_EQ(get.status, S_OK) << Describe(get);
  EXPECT_EQ(get.text, u"321");
}

// Every client of the session hears the same states, and a second loss is handled
// like the first.
TEST_F(ReconnectTest, EveryWatcherHearsEachLossAndReturn) {
  ServerClient first = ConnectClient();
  ServerClient second = ConnectClient();
  ASSERT_TRUE(first.server && second.server);
  const size_t firstBefore = first.States().size();
  const size_t secondBefore = second.States().size();

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t heard = first.States().size();
    ASSERT_EQ(Controller().DropLinks(), S_OK);
    ASSERT_NE(WaitStateAfter(first, heard, kConnected), 0u);
  }
  ASSERT_NE(WaitStateAfter(second, secondBefore + 2, kConnected), 0u);
  const auto twice = Texts({kConnectError, kConnected, kConnectError, kConnected});
  EXPECT_EQ(StatesSince(first, firstBefore), twice);
  EXPECT_EQ(StatesSince(second, secondBefore), twice);
  const Answer get = SendCmd(second.server.Get(), u"GET", kSpeedUrl);
  EXPECT_EQ(get.text, u"100") << Describe(get);
}

// Enough subscriptions that re-establishing them takes three multi-subscription
// requests (20, 20 and 5 items) instead of one request per item.
class ManySubscriptionsTest : public EndToEndTest {
 protected:
  static constexpr int kItems = 45;
  static constexpr int kBatches = 3;

  static std::u16string RegisterUrl(int i) {
    std::string url = "/ctrl/RAPID/T_ROB1/user/reg" + std::to_string(i);
    return {url.begin(), url.end()};
  }
  static ItemKey RegisterKey(int i) { return Key(RegisterUrl(i).c_str()); }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EndToEndTest::SetUp());
    SimConfig config = DefaultController(FtpRoot().string());
    for (int i = 0; i < kItems; ++i) {
      SimItem item;
      item.url = RegisterKey(i).url;
      item.property = RegisterKey(i).property;
      item.value = "0";
      config.items.push_back(item);
    }
    ASSERT_NO_FATAL_FAILURE(RestartController(config));
  }
};

TEST_F(ManySubscriptionsTest, SubscriptionsComeBackInBatchesAndEveryItemDeliversAgain) {
  ServerClient client = ConnectClient();
  ASSERT_TRUE(client.server);
  std::vector<ComPtr<FakeEventSink>> sinks;
  for (int i = 0; i < kItems; ++i) {
    sinks.push_back(MakeComObject<FakeEventSink>());
    ULONG cookie = 0;
    const Answer subscribed =
        Subscribe(client.server.Get(), sinks.back().Get(), RegisterUrl(i), RobContainData::Data, &cookie);
    ASSERT_EQ(subscribed.status, S_OK) << "item " << i << ": " << Describe(subscribed);
  }
  const int requestsBefore = Controller().Stats().requests;
  const size_t statesBefore = client.States().size();

  ASSERT_EQ(Controller().DropLinks(), S_OK);
  ASSERT_NE(WaitStateAfter(client, statesBefore, kConnected), 0u) << "the session did not come back";
  // CONNECTED is told once the subscriptions are made again. Until then the controller
  // heard: the credentials request of the link-up, the cancel of whatever it still held
  // for the session, and one multi-subscription request per batch.
  EXPECT_EQ(Controller().Stats().requests - requestsBefore, 1 + 1 + kBatches);

  for (int i = 0; i < kItems; ++i) {
    const size_t heard = sinks[i]->Events().size();
    const std::string value = "after-" + std::to_string(i);
    ASSERT_EQ(Controller().SetValue(RegisterKey(i), value), S_OK);
    const Answer event = WaitEvent(sinks[i].Get(), heard + 1);
    EXPECT_EQ(event.status, S_OK) << "item " << i << ": " << Describe(event);
    EXPECT_EQ(event.text, std::u16string(value.begin(), value.end())) << "item " << i;
  }
}

// A controller restarted with new FTP credentials (its link at another port, which
// the scanner reports; its FTP server where it was) gives them to the session at the
// next link-up; clients and the file transfer use the new ones.
TEST_F(ReconnectTest, CredentialsAreFetchedAgainAtTheLinkUpAfterAReconnect) {
  ServerClient client = ConnectClient();
  ASSERT_TRUE(client.server);
  const Credentials initial = FtpCredentials(client.server.Get());
  ASSERT_EQ(initial.hr, S_OK);
  EXPECT_EQ(initial.user, u"celox");
  EXPECT_EQ(initial.password, u"vindel");
  const size_t before = client.States().size();

  SimConfig restarted = DefaultController(FtpRoot().string());
  restarted.user = "night-shift";
  restarted.password = "Pw-2nd-7c";
  restarted.ftpPort = Controller().FtpPort();
  ASSERT_NO_FATAL_FAILURE(RestartController(restarted));
  ASSERT_NE(WaitStateAfter(client, before, kConnected), 0u) << "the session did not find the restarted controller";

  const Credentials fetched = FtpCredentials(client.server.Get());
  ASSERT_EQ(fetched.hr, S_OK);
  EXPECT_EQ(fetched.user, u"night-shift");
  EXPECT_EQ(fetched.password, u"Pw-2nd-7c");
  // The restarted FTP server knows only the new login.
  auto callback = MakeComObject<FakeCallback>();
  RobInParams in = InParams(callback->Unknown());
  ASSERT_EQ(client.server->NoFileOperation(&in), S_OK);
  ASSERT_TRUE(callback->WaitCompletions(1, kWaitMs));
  const Answer noop = FromCompletion(callback->Completions().at(0));
  EXPECT_EQ(noop.status, S_OK) << Describe(noop);
}

// A frame with a wrong magic ends the link: the request it cut off completes with
// the connection error, and the session reconnects.
TEST_F(ReconnectTest, GarbageFromTheControllerEndsTheLinkAndTheSessionReconnects) {
  ServerClient client = ConnectClient();
  ASSERT_TRUE(client.server);
  ASSERT_EQ(Controller().SetAnswering(false), S_OK);
  const int requestsBefore = Controller().Stats().requests;
  const ComPtr<FakeCallback> cutOff = StartCmd(client.server.Get(), u"GET", kSpeedUrl, nullptr);
  ASSERT_TRUE(Controller().WaitStats([&](const SimStats& s) { return s.requests > requestsBefore; }, kWaitMs));
  ASSERT_EQ(Controller().SetAnswering(true), S_OK);  // the swallowed request stays unanswered
  const size_t before = client.States().size();

  ASSERT_EQ(Controller().SendMalformedFrame(), S_OK);
  const Answer cut = AwaitCompletion(cutOff.Get(), S_OK);
  ASSERT_TRUE(cut.came) << "the cut-off request was never completed";
  EXPECT_EQ(cut.status, ROB_E_CONNECTION) << Describe(cut);

  ASSERT_NE(WaitStateAfter(client, before, kConnected), 0u) << "the session did not come back";
  EXPECT_EQ(StatesSince(client, before), Texts({kConnectError, kConnected}));
  const Answer get = SendCmd(client.server.Get(), u"GET", kSpeedUrl);
  EXPECT_EQ(get.status, S_OK) << Describe(get);
  EXPECT_EQ(get.text, u"100");
}

// A controller that takes requests and never answers them: each request completes
// with the time-out when its own time runs out; keepalives hold the link, so the
// session stays up, and answers flow again once the controller does.
TEST_F(ReconnectTest, AControllerThatStopsAnsweringTimesRequestsOutWithoutLosingTheSession) {
  ServerClient client = ConnectClient();
  ASSERT_TRUE(client.server);
  const size_t before = client.States().size();
  ASSERT_EQ(Controller().SetAnswering(false), S_OK);

  const Answer late = SendCmd(client.server.Get(), u"GET", kSpeedUrl, kValue, u"", 300);
  ASSERT_TRUE(late.came) << "the unanswered request was never completed";
  EXPECT_EQ(late.status, ROB_E_LINK_TIMEOUT) << Describe(late);

  ASSERT_EQ(Controller().SetAnswering(true), S_OK);
  const Answer get = SendCmd(client.server.Get(), u"GET", kSpeedUrl);
  EXPECT_EQ(get.status, S_OK) << Describe(get);
  EXPECT_EQ(get.text, u"100");
  EXPECT_EQ(client.States().size(), before) << "the session reported a state change";
}

// A client's last Disconnect while the controller sits on a request: the link closes,
// the request completes with the connection error, and the Disconnect completes.
TEST_F(ReconnectTest, DisconnectingWhileARequestPendsCompletesBoth) {
  ServerClient client = ConnectClient();
  ASSERT_TRUE(client.server);
  ASSERT_EQ(Controller().SetAnswering(false), S_OK);
  const int requestsBefore = Controller().Stats().requests;
  // Only the link's end can complete it.
  const ComPtr<FakeCallback> pending = StartCmd(client.server.Get(), u"GET", kSpeedUrl, nullptr, 10 * kWaitMs);
  ASSERT_TRUE(Controller().WaitStats([&](const SimStats& s) { return s.requests > requestsBefore; }, kWaitMs));

  const Answer bye = Disconnect(client.server.Get());
  EXPECT_EQ(bye.status, S_OK) << Describe(bye);
  const Answer cut = AwaitCompletion(pending.Get(), S_OK);
  ASSERT_TRUE(cut.came) << "the pending request was never completed";
  EXPECT_EQ(cut.status, ROB_E_CONNECTION) << Describe(cut);
  EXPECT_TRUE(Controller().WaitStats([](const SimStats& s) { return s.greeted == 0; }, kWaitMs))
      << "the session's link is still open";

  // The session opens again for a new first client (and the fixture's own Disconnect
  // at the end has a partner).
  ASSERT_EQ(Controller().SetAnswering(true), S_OK);
  const size_t before = client.States().size();
  auto callback = MakeComObject<FakeCallback>();
  RobInParams in = InParams(callback->Unknown());
  CComBSTR address(Utf8ToWide(Controller().Address())), option(u"");
  EXPECT_EQ(client.server->Connect(&in, address, option, ClientProcessId()), S_OK);
  EXPECT_TRUE(callback->WaitCompletions(1, kWaitMs));
  EXPECT_NE(WaitStateAfter(client, before, kConnected), 0u);
  const Answer get = SendCmd(client.server.Get(), u"GET", kSpeedUrl);
  EXPECT_EQ(get.text, u"100") << Describe(get);
}

}  // namespace
}  // namespace e2e
