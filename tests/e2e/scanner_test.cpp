// The network scanner and the session together, end to end: the scanner reports a
// controller that vanishes and comes back, the session follows it (also to a new
// address), and a controller with another system id is never taken for the one the
// session belongs to.
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "e2e_fixture.h"
#include "eventdb/db_subscriber.h"
#include "platform/codepage.h"

namespace e2e {
namespace {

using ScannerTest = EndToEndTest;

// The first event numbered above `from` that carries a value. A subscriber may first
// hear "ERROR" for its subscription being lost with the link: the session tells it so
// when the link goes while the subscription's first link-up is still being settled.
Answer NextValueEvent(const FakeEventSink* sink, size_t from) {
  for (size_t n = from + 1;; ++n) {
    if (!sink->WaitEvents(static_cast<int>(n), kWaitMs)) return Answer{};
    const Answer event = FromEvent(sink->Events().at(n - 1));
    if (event.text != u"ERROR") return event;
    EXPECT_LT(event.status, 0) << Describe(event);
  }
}

// Waits for an event of sink with status (its deliveries are its own, so it may come
// after another sink's later event); whether it came.
bool WaitStatusEvent(const FakeEventSink* sink, LONG status) {
  for (size_t n = 1;; ++n) {
    if (!sink->WaitEvents(static_cast<int>(n), kWaitMs)) return false;
    if (sink->Events().at(n - 1).status == status) return true;
  }
}

LONG IsRunning(IRobBrennicServer2* server) {
  LONG running = -1;
  EXPECT_EQ(server->IsServerRunning(&running), S_OK);
  return running;
}

// Between losing the controller and having it back, a watcher hears only what the
// design says for a loss: E_CONNECT from the link, NOTCONNECTED from the scanner.
void ExpectOnlyLossStates(const std::vector<std::u16string>& states) {
  for (const std::u16string& state : states) {
    EXPECT_TRUE(state == kConnectError || state == kNotConnected) << "unexpected " << WideToUtf8(state);
  }
}

TEST_F(ScannerTest, AVanishedControllerIsReportedLostAndFoundAndTheSessionFollowsByItself) {
  ScannerReports reports(Scanner());
  ASSERT_EQ(reports.Subscribed(), S_OK);
  ServerClient client = ConnectClient();
  ASSERT_TRUE(client.server);
  const ULONG id = ScannerId(kSystemId);
  const size_t statesBefore = client.States().size();
  const size_t reportsBefore = reports.Count();

  ASSERT_EQ(Controller().SetRefusing(true), S_OK);
  ASSERT_EQ(Controller().DropLinks(), S_OK);
  ASSERT_TRUE(reports.WaitFor(reportsBefore, Report(id, kOrrinControllerLost, 1)));
  LONG valid = -1;
  EXPECT_EQ(Lookup()->IsCtrlValid(id, &valid), S_OK);
  EXPECT_EQ(valid, 0);
  const size_t lost = WaitStateAfter(client, statesBefore, kNotConnected);
  ASSERT_NE(lost, 0u) << "the session did not report the controller lost";
  EXPECT_EQ(IsRunning(client.server.Get()), 0);
  const Answer refused = SendCmd(client.server.Get(), u"GET", kSpeedUrl);
  ASSERT_TRUE(refused.came);
  EXPECT_LT(refused.status, 0) << Describe(refused);

  const size_t reportsLost = reports.Count();
  ASSERT_EQ(Controller().SetRefusing(false), S_OK);
  ASSERT_TRUE(reports.WaitFor(reportsLost, Report(id, kOrrinControllerFound, 1)));
  const size_t back = WaitStateAfter(client, lost, kConnected);
  ASSERT_NE(back, 0u) << "the session did not reconnect by itself";
  const std::vector<std::u16string> states = StatesSince(client, statesBefore);
  ExpectOnlyLossStates({states.begin(), states.end() - 1});
  ExpectStatusesMatchTexts(client);

  EXPECT_EQ(IsRunning(client.server.Get()), 1);
  const Answer get = SendCmd(client.server.Get(), u"GET", kSpeedUrl);
  EXPECT_EQ(get.status, S_OK) << Describe(get);
  EXPECT_EQ(get.text, u"100");
}

// Away for longer than the session's periodic check of the scanner, which tries the
// controller and fails: the session must still come back when the controller does.
TEST_F(ScannerTest, AControllerAwayThroughSeveralChecksIsStillFoundAgain) {
  ServerClient client = ConnectClient();
  ASSERT_TRUE(client.server);
  const size_t statesBefore = client.States().size();
  ASSERT_EQ(Controller().SetRefusing(true), S_OK);
  ASSERT_EQ(Controller().DropLinks(), S_OK);
  const size_t lost = WaitStateAfter(client, statesBefore, kNotConnected);
  ASSERT_NE(lost, 0u);

  // The scanner probes on its interval and the session checks about every 51 worker
  // passes; refused connections count the time, and many of them cover several checks.
  const int refusedAtLoss = Controller().Stats().refused;
  const DWORD checkMs = 51 * Ms(timing::kWorkerPass) + Ms(timing::kReconnectPause);
  const int probesPerCheck = static_cast<int>(checkMs / Ms(timing::kScannerProbeInterval)) + 1;
  ASSERT_TRUE(Controller().WaitStats(
      [&](const SimStats& s) { return s.refused >= refusedAtLoss + 2 * probesPerCheck; }, kWaitMs));

  ASSERT_EQ(Controller().SetRefusing(false), S_OK);
  ASSERT_NE(WaitStateAfter(client, lost, kConnected), 0u) << "the session never came back";
  const Answer get = SendCmd(client.server.Get(), u"GET", kSpeedUrl);
  EXPECT_EQ(get.text, u"100") << Describe(get);
}

// Another controller answers at the address: the scanner gives it an id of its own
// and clears the old one's address, and the session never connects to the newcomer.
// When the right controller answers there again, the session comes back to it.
TEST_F(ScannerTest, AControllerWithAnotherSystemIdIsNeverTakenForTheSessionsOwn) {
  ScannerReports reports(Scanner());
  ASSERT_EQ(reports.Subscribed(), S_OK);
  ServerClient client = ConnectClient();
  ASSERT_TRUE(client.server);
  const ULONG ownId = ScannerId(kSystemId);
  const size_t statesBefore = client.States().size();
  const size_t reportsBefore = reports.Count();

  ASSERT_EQ(Controller().Restart("OTHER-ID"), S_OK);
  const ULONG otherId = reports.WaitFound(reportsBefore, Lookup(), "OTHER-ID");
  ASSERT_NE(otherId, 0u);
  EXPECT_NE(otherId, ownId);
  ASSERT_TRUE(reports.WaitFor(reportsBefore, Report(otherId, kOrrinControllerFound, 2)));
  EXPECT_EQ(reports.Texts().at(reportsBefore), Utf8ToWide(Report(ownId, kOrrinControllerLost, 1)));
  CComBSTR ownAddress, otherAddress, otherSysid;
  EXPECT_EQ(Lookup()->GetCtrlAddress(ownId, &ownAddress), S_OK);
  EXPECT_EQ(ownAddress.View(), u"") << "the old controller still has the address";
  EXPECT_EQ(Lookup()->GetCtrlAddress(otherId, &otherAddress), S_OK);
  EXPECT_EQ(otherAddress.View(), Utf8ToWide(Controller().Address()));
  EXPECT_EQ(Lookup()->GetSystemID(otherId, &otherSysid), S_OK);
  EXPECT_EQ(otherSysid.View(), u"OTHER-ID");
  ASSERT_NE(WaitStateAfter(client, statesBefore, kNotConnected), 0u);

  // A session that came up would make requests at once (its credentials); the
  // scanner's probes make none. Several reconnect deadlines pass without one.
  const int requestsAfterRestart = Controller().Stats().requests;
  const DWORD severalDeadlines = 4 * (Ms(timing::kReconnectDeadline) + Ms(timing::kReconnectPause));
  EXPECT_FALSE(Controller().WaitStats([&](const SimStats& s) { return s.requests > requestsAfterRestart; },
                                      severalDeadlines))
      << "the session connected to the other controller";
  EXPECT_EQ(IsRunning(client.server.Get()), 0);
  ExpectOnlyLossStates(StatesSince(client, statesBefore));
  const Answer refused = SendCmd(client.server.Get(), u"GET", kSpeedUrl);
  ASSERT_TRUE(refused.came);
  EXPECT_LT(refused.status, 0) << Describe(refused);
  EXPECT_EQ(Controller().Stats().requests, requestsAfterRestart);

  ASSERT_EQ(Controller().Restart(kSystemId), S_OK);
  ASSERT_NE(WaitStateAfter(client, client.States().size(), kConnected), 0u) << "the session did not come back";
  EXPECT_EQ(ScannerId(kSystemId), ownId);
  const Answer get = SendCmd(client.server.Get(), u"GET", kSpeedUrl);
  EXPECT_EQ(get.text, u"100") << Describe(get);
}

// The controller moves to another address of this machine (same port). The scanner
// learns the address as a cell's configuration would add it, reports the controller
// found there under its old id, and the session reconnects to the new address;
// commands and subscriptions work there.
TEST_F(ScannerTest, AnAddressChangeIsFollowed) {
  ScannerReports reports(Scanner());
  ASSERT_EQ(reports.Subscribed(), S_OK);
  ServerClient client = ConnectClient();
  ASSERT_TRUE(client.server);
  const ULONG id = ScannerId(kSystemId);
  auto sink = MakeComObject<FakeEventSink>();
  ULONG cookie = 0;
  ASSERT_EQ(Subscribe(client.server.Get(), sink.Get(), kSpeedUrl, RobContainData::Data, &cookie).status, S_OK);
  const size_t statesBefore = client.States().size();
  const size_t reportsBefore = reports.Count();

  std::string error;
  ASSERT_EQ(Controller().MoveTo("127.0.0.2", &error), S_OK) << error;
  ASSERT_EQ(ScannerConfig()->AddAddress(CComBSTR(u"127.0.0.2"), Controller().Port()), S_OK);
  ASSERT_TRUE(reports.WaitFor(reportsBefore, Report(id, kOrrinControllerFound, 1)));
  CComBSTR address;
  EXPECT_EQ(Lookup()->GetCtrlAddress(id, &address), S_OK);
  EXPECT_EQ(address.View(), u"127.0.0.2");
  ASSERT_NE(WaitStateAfter(client, statesBefore, kConnected), 0u) << "the session did not follow the controller";
  const std::vector<std::u16string> states = StatesSince(client, statesBefore);
  ExpectOnlyLossStates({states.begin(), states.end() - 1});

  RobInParams in = InParams(nullptr, kWaitMs);
  in.callType = RobCallType::Sync;
  CComBSTR path, user, password, ip;
  LONG connected = 0;
  ASSERT_EQ(client.server->GetBrennicServerMiscData(&in, CComBSTR(u"/x"), &path, &user, &password, &connected, &ip),
            S_OK);
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(ip.View(), u"127.0.0.2");

  const Answer set = SendCmd(client.server.Get(), u"SET", kSpeedUrl, kValue, u"77");
  EXPECT_EQ(set.status, S_OK) << Describe(set);
  EXPECT_EQ(Controller().Value(Key(kSpeedUrl)), "77");
  // The subscription made before the move was made again at the new address.
  const Answer event = NextValueEvent(sink.Get(), 0);
  EXPECT_EQ(event.status, S_OK) << Describe(event);
  EXPECT_EQ(event.text, u"77");
  // And a new one is made there.
  auto do1 = MakeComObject<FakeEventSink>();
  ULONG do1Cookie = 0;
  const Answer subscribed = Subscribe(client.server.Get(), do1.Get(), kDo1Url, RobContainData::Data, &do1Cookie);
  EXPECT_EQ(subscribed.status, S_OK) << Describe(subscribed);
  ASSERT_EQ(Controller().SetValue(Key(kDo1Url), "1"), S_OK);
  EXPECT_EQ(WaitEvent(do1.Get(), 1).text, u"1");
  // A second subscriber of the item subscribed before the move joins it.
  auto second = MakeComObject<FakeEventSink>();
  ULONG secondCookie = 0;
  const Answer joined = Subscribe(client.server.Get(), second.Get(), kSpeedUrl, RobContainData::Data, &secondCookie,
                                  kValue, kFilterStartDirty);
  EXPECT_EQ(joined.status, S_OK) << Describe(joined);
  ASSERT_EQ(Controller().SetValue(Key(kSpeedUrl), "78"), S_OK);
  EXPECT_EQ(WaitEvent(second.Get(), 1).text, u"78");
}

// A controller that comes back without one of the items subscribed before. While the
// controller is away the session may reach the link and find nothing subscribed; then
// both subscribers hear "ERROR" together. Once the controller is back, only the item
// it no longer has is reported, with the controller's failure; the other item's
// subscriber hears its next value and no further "ERROR".
TEST_F(ScannerTest, AControllerBackWithoutAnItemReportsOnlyThatItemAsAnError) {
  ServerClient client = ConnectClient();
  ASSERT_TRUE(client.server);
  auto kept = MakeComObject<FakeEventSink>();
  auto dropped = MakeComObject<FakeEventSink>();
  ULONG keptCookie = 0, droppedCookie = 0;
  ASSERT_EQ(Subscribe(client.server.Get(), kept.Get(), kSpeedUrl, RobContainData::Data, &keptCookie).status, S_OK);
  const Answer pulse = Subscribe(client.server.Get(), dropped.Get(), kPulseUrl, RobContainData::NoData, &droppedCookie);
  ASSERT_TRUE(SUCCEEDED(pulse.status)) << Describe(pulse);
  const size_t before = client.States().size();

  SimConfig restarted = DefaultController(FtpRoot().string());
  const ItemKey gone = Key(kPulseUrl);
  std::erase_if(restarted.items, [&](const SimItem& item) { return item.url == gone.url; });
  restarted.ftpPort = Controller().FtpPort();
  ASSERT_NO_FATAL_FAILURE(RestartController(restarted));
  ASSERT_NE(WaitStateAfter(client, before, kConnected), 0u) << "the session did not find the restarted controller";

  // Every "ERROR" of the reconnect comes before the next value.
  ASSERT_EQ(Controller().SetValue(Key(kSpeedUrl), "55"), S_OK);
  const Answer value = NextValueEvent(kept.Get(), 0);
  EXPECT_EQ(value.status, S_OK) << Describe(value);
  EXPECT_EQ(value.text, u"55");

  size_t keptErrors = 0;
  for (const SinkEventRecord& event : kept->Events()) {
    const Answer seen = FromEvent(event);
    if (seen.text == u"ERROR") ++keptErrors;
  }
  ASSERT_TRUE(WaitStatusEvent(dropped.Get(), static_cast<LONG>(0x80070490))) << "the missing item was never reported";
  std::vector<LONG> droppedErrors;
  for (const SinkEventRecord& event : dropped->Events()) {
    if (event.status < 0) droppedErrors.push_back(event.status);
  }
  EXPECT_EQ(droppedErrors.back(), static_cast<LONG>(0x80070490)) << "the controller's failure for the missing item";
  EXPECT_EQ(keptErrors + 1, droppedErrors.size()) << "an ERROR for the item the controller still has";
}

}  // namespace
}  // namespace e2e
