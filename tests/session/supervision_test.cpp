// The session's state machine at work: the commands that raise events, the
// connection-state notification and the supervision after each worker pass. The
// test's thread plays the worker: it runs each command and each supervision pass
// itself, so pass counts and deadlines are exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status_codes.h"
#include "common/timing.h"
#include "eventdb/client_complete.h"
#include "platform/debug_output.h"
#include "platform/tick.h"
#include "requests/ipc_test_support.h"
#include "worker_test_harness.h"

using namespace worker_test;
using namespace ipc_test;

namespace {

using Log = std::vector<std::string>;

// A deadline that fell due long ago.
DWORD LongPassed() { return GetTickCount() - 50000; }

// What the fake controller answers to the credentials question of every link-up.
constexpr char16_t kCredentialsAnswer[] = u"user: ftpuser pwd: Pw-7b1c9 max: 8000 opt: 1 lim: 4000";

// Recognises the credentials question by content alone: the sent buffer is copied byte for byte
// into a std::string and searched for the marker anywhere in it, so neither the request's position
// among the sends nor its length matters.
bool AsksForCredentials(const AshlinkSendCall& call) {
  const std::string sent(call.buffer.begin(), call.buffer.end());
  return sent.find("CeloxPwd") != std::string::npos;
}

// The link answers the credentials question at once; other requests stay pending.
// The durations are not scaled here: the tests measure the 10 s reconnect deadline.
void AnswerCredentials(FakeAshlink& link) {
  // The responder is consulted on every send. Returning nullopt leaves that request unanswered, so
  // only the credentials question completes, with S_OK and the fixed answer text. Any other
  // request the link-up makes stays pending.
  link.SetResponder([](const AshlinkSendCall& call) -> std::optional<LinkAnswer> {
    if (!AsksForCredentials(call)) return std::nullopt;
    return LinkAnswer{S_OK, kCredentialsAnswer, 1};
  });
}

// Counts every recorded send that carries the marker. The link-up tests use it to show that each
// link-up asks for the credentials exactly once.
int CredentialsRequests(const FakeAshlink& link) {
  const auto sends = link.Sends();
  return static_cast<int>(std::count_if(sends.begin(), sends.end(), AsksForCredentials));
}

// Connects IPC slot `slot` for `sink` as a client's SendIPCCmd does (in sSession).
void ConnectIpcSlot(SessionHarness& h, DWORD slot, FakeIpcSink* sink) {
  // The message gets a reference of its own to the sink, separate from the test's ComPtr. When the
  // session has given everything back, the sink's count therefore returns to the test's single
  // reference.
  auto msg = NewSessionMessage(CAS_SENDIPCCMD);
  sink->AddRef();
  msg->eventParams.pSink = sink->Unknown();
  msg->eventParams.subscriptionType = RobIPCServiceConnect;
  msg->text2 = NewBstr(u"/SYS-A/RAPID");
  // The slot id travels in valueB. ExpectSlotClosed later reads it back as the did of the closing
  // notice.
  msg->valueB = slot;
  h.Handle(std::move(msg));
}

// The one closing notice of a slot: its id, service 3, no body.
void ExpectSlotClosed(const FakeIpcSink& sink, DWORD slot) {
  // The ASSERT ends only this helper on a wrong count, so received[0] is never read from an empty
  // list. The slot is cast to SHORT to compare it with the header's did field.
  const auto received = sink.Received();
  ASSERT_EQ(received.size(), 1u) << "slot " << slot;
  EXPECT_EQ(received[0].header.ipcParams.did, static_cast<SHORT>(slot));
  EXPECT_EQ(received[0].header.service, 3);
  EXPECT_EQ(received[0].size, 0);
}

// A session with a scanner (and a link) of its own. The scanner knows the session's
// controller only when a test tells it to.
class SupervisionTest : public ::testing::Test {
 protected:
  // The link and the scanner are ComPtrs held by the fixture as well as the session, so a test can
  // still read their call records. The responder is installed after the harness has taken the
  // components.
  void SetUp() override {
    SessionComponents components;
    components.scanner = ComPtr<IOrrin>(scanner_.Get());
    components.link = ComPtr<IAshlink>(link_.Get());
    h_.AttachComponents(std::move(components));
    AnswerCredentials(*link_.Get());
  }
  void TearDown() override { link_->SetResponder(nullptr); }
  // The scanner knows the controller with the session's system id. Without an address
  // the reconnect stops after the system-id check, so no connect thread starts.
  void ScannerKnowsController(std::u16string address = u"") {
    // Registered under kScannerId with the session's own kSysId, so the system-id check matches.
    // Tests that pass kIp get a controller the reconnect could go on to connect to.
    scanner_->SetController(kScannerId, OrrinController{kSysId, std::move(address)});
  }
  // The reconnect, the idle poll in sNetscanWait and a found-controller report in sNetscanWait
  // each make one such call, as the tests below count them.
  int SystemIdChecks() { return scanner_->Calls().Count(OrrinOp::GetIdFromSystemID); }
  SupervisionState& Supervision() { return h_.Session().Supervision(); }
  // One supervision pass, run directly on the test thread, so each test decides exactly how many
  // passes happen.
  void Pass() { h_.Session().Supervise(); }

  // Published before the session is made: the session takes it for its IPC slots.
  PublishedInbound inbound_;
  // Declared before h_, so these fakes are destroyed after the session that holds references to
  // them.
  ComPtr<FakeOrrin> scanner_ = MakeComObject<FakeOrrin>();
  ComPtr<FakeAshlink> link_ = MakeComObject<FakeAshlink>();
  // Declared after inbound_, so by member order the published inbound table exists before the
  // harness makes the session.
  SessionHarness h_;
};

// A link-up in sInit has no transition and leaves sInv. The next pass turns that into sError and
// arms the reconnect 10 s ahead.
TEST_F(SupervisionTest, BeforeTheFirstSessionTheNextPassTurnsInvalidIntoError) {
  h_.Begin();
  DebugCapture capture;
  h_.Run(CAS_LINK_UP);
  EXPECT_EQ(h_.State(), sInv);
  EXPECT_TRUE(capture.Contains("BrennicServer::State oldstate=sInit, event=eLinkUp"));
  EXPECT_TRUE(h_.Session().SupervisionNeedsPasses()) << "an idle worker must come round to mend it";

  Pass();
  EXPECT_EQ(h_.State(), sError);
  const DWORD left = Remaining(Supervision().reconnectDeadline);
  // Both bounds bracket the 10 000 ms deadline: anything from 9001 to 10000 ms left allows up to
  // about 1 s for the test's own steps.
  EXPECT_GT(left, 9000u);
  EXPECT_LE(left, 10000u);
  // sessionReached stays false because sSession was never entered. This is what keeps the
  // supervision from reconnecting before the first session.
  EXPECT_FALSE(Supervision().sessionReached);
}

// Reports that have no transition before the first session (a scanner loss in sInit;
// the link's disconnect report after a failed first connect, when the scanner's loss
// or the client closes the link) must not keep the session from its first session
// once the link is up.
TEST_F(SupervisionTest, BeforeTheFirstSessionAnUndefinedReportDoesNotKeepTheSessionDown) {
  struct Case {
    const char* name;
    std::vector<DWORD> reports;  // each followed by a worker pass, as the worker does
  };
  const Case cases[] = {
      {"scanner loss in sInit, then the first client", {CAS_NETSCAN_LOST_CONNECTION, CAS_CONNECT_EVENT}},
      {"disconnect report in sConnect", {CAS_CONNECT_EVENT, CAS_ASHLINK_DISCONNECT}},
  };
  // Each case builds its own harness, so no state carries over from the previous case. The
  // fixture's scanner and link are shared, and the link still answers the credentials question.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h;
    SessionComponents components;
    components.link = ComPtr<IAshlink>(link_.Get());
    components.scanner = ComPtr<IOrrin>(scanner_.Get());
    h.AttachComponents(std::move(components));
    h.Begin();
    for (DWORD code : c.reports) {
      h.Run(code);
      h.Session().Supervise();
    }
    // Whatever the earlier reports did, a link-up followed by a pass must still land in sSession.
    h.Run(CAS_LINK_UP);
    h.Session().Supervise();
    EXPECT_EQ(h.State(), sSession) << "requests are served only in sSession";
    EXPECT_TRUE(h.Session().Supervision().sessionReached);
  }
}

// The session is forced into sError with a down report and a long-passed deadline: every condition
// for a reconnect except a reached session. The pass still makes no system-id check.
TEST_F(SupervisionTest, BeforeTheFirstSessionNothingIsSupervisedAtAll) {
  h_.Begin();
  h_.SetState(sError);
  Supervision().lastLinkReport = SupervisionState::kDown;
  Supervision().reconnectDeadline = LongPassed();
  Pass();
  EXPECT_EQ(SystemIdChecks(), 0);
  EXPECT_EQ(h_.State(), sError);
}

TEST_F(SupervisionTest, AfterTheFirstSessionTheNextPassTurnsInvalidIntoError) {
  h_.ReachSession();
  // After ReachSession the state is sSession, where CAS_CONNECT_EVENT has no transition, so the
  // machine drops to sInv.
  h_.Run(CAS_CONNECT_EVENT);  // undefined in sSession
  ASSERT_EQ(h_.State(), sInv);
  Pass();
  EXPECT_EQ(h_.State(), sError);
  const DWORD left = Remaining(Supervision().reconnectDeadline);
  EXPECT_GT(left, 9000u);
  EXPECT_LE(left, 10000u);
  // The last report was up: the reconnect waits for a down report.
  Supervision().reconnectDeadline = LongPassed();
  // The deadline has passed, but the last link report is still up, so this pass makes no reconnect
  // attempt.
  Pass();
  EXPECT_EQ(SystemIdChecks(), 0);
}

TEST_F(SupervisionTest, LinkUpResubscribesExactlyWhenItLeadsIntoTheSession) {
  struct Case {
    LONG from;
    LONG to;
    bool resubscribes;
  };
  // Every state that leads to sSession resubscribes. sShutdown and sExit stay put, and sInit goes
  // to sInv, all three without any callback work.
  const Case cases[] = {{sConnect, sSession, true},      {sSession, sSession, true},     {sSessionWait, sSession, true},
                        {sError, sSession, true},        {sNetscanWait, sSession, true}, {sShutdown, sShutdown, false},
                        {sExit, sExit, false},           {sInit, sInv, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(StateName(c.from));
    // A fresh link per case, so CredentialsRequests starts from zero and counts only this case's
    // link-up.
    auto link = MakeComObject<FakeAshlink>();
    AnswerCredentials(*link.Get());
    SessionHarness h;
    SessionComponents components;
    components.link = ComPtr<IAshlink>(link.Get());
    h.AttachComponents(std::move(components));
    auto subscriber = h.AddConnectionSubscriber(11);
    h.SetState(c.from);
    h.Run(CAS_LINK_UP);
    EXPECT_EQ(h.State(), c.to);
    EXPECT_EQ(CredentialsRequests(*link.Get()), 1) << "the credentials are fetched first, always";
    EXPECT_EQ(h.Session().FtpUser().View(), std::u16string_view(u"ftpuser"));
    link->SetResponder(nullptr);
    // The four steps must come in this order: callbacks disabled, subscriptions reestablished,
    // CONNECTED sent, callbacks enabled again.
    const Log expected = c.resubscribes ? Log{"disable", "reestablish", "notify CONNECTED", "enable"} : Log{};
    EXPECT_EQ(h.Log().Entries(), expected);
    EXPECT_EQ(h.Session().Supervision().sessionReached, c.resubscribes);
    // A resubscribing link-up also marks the scanner for a refresh, which the first reconnect
    // after a session then performs once (see
    // TheFirstReconnectAfterASessionRefreshesTheScannerOnce).
    EXPECT_EQ(h.Session().Supervision().scannerRefreshPending, c.resubscribes);
    // The link-up is recorded as kUp in every case, even where no transition happens.
    EXPECT_EQ(h.Session().Supervision().lastLinkReport, SupervisionState::kUp);
  }
}

// Disable returns E_FAIL, yet all four steps still run. The subscriber gets one S_OK event
// carrying its userDef 11 and event id 0.
TEST_F(SupervisionTest, ResubscriptionGoesOnWhenDisablingTheCallbacksFails) {
  auto subscriber = h_.AddConnectionSubscriber(11);
  h_.Handler().SetDisableResult(E_FAIL);
  h_.Begin();
  h_.Run(CAS_CONNECT_EVENT);
  h_.Run(CAS_LINK_UP);
  EXPECT_EQ(h_.Log().Entries(), (Log{"disable", "reestablish", "notify CONNECTED", "enable"}));
  const auto events = subscriber->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status, S_OK);
  EXPECT_EQ(events[0].userDef, 11u);
  EXPECT_EQ(events[0].eventId, 0u);
}

TEST_F(SupervisionTest, LinkDownInTheSessionInvalidatesNotifiesAndArmsTheReconnect) {
  h_.ReachSession();
  EXPECT_EQ(CredentialsRequests(*link_.Get()), 1);
  auto subscriber = h_.AddConnectionSubscriber(4);
  auto ipcSink = MakeComObject<FakeIpcSink>();
  ConnectIpcSlot(h_, 2, ipcSink.Get());
  ASSERT_TRUE(inbound_.Inbound().HasSlot(2));
  // The deadline is set long past first, so the check below shows that CAS_LINK_DOWN itself
  // re-arms it about 10 s ahead.
  Supervision().reconnectDeadline = LongPassed();
  h_.Run(CAS_LINK_DOWN);

  // For a link-down, the subscriptions are invalidated before E_CONNECT is sent. A scanner loss
  // uses the opposite order.
  EXPECT_EQ(h_.Log().Entries(), (Log{"invalidate", "notify E_CONNECT"}));
  ASSERT_EQ(subscriber->Events().size(), 1u);
  EXPECT_EQ(subscriber->Events()[0].status, ROB_E_CONNECTION);
  ExpectSlotClosed(*ipcSink.Get(), 2);  // the IPC slots are closed too
  EXPECT_FALSE(inbound_.Inbound().HasSlot(2));
  EXPECT_EQ(h_.State(), sError);
  EXPECT_EQ(Supervision().lastLinkReport, SupervisionState::kDown);
  EXPECT_GT(Remaining(Supervision().reconnectDeadline), 9000u);
  Pass();
  EXPECT_EQ(SystemIdChecks(), 0) << "the reconnect waits 10 s";
}

// Once the scanner loss has moved the session to sNetscanWait, a link-down changes neither the log
// nor the state. It is still recorded as kDown.
TEST_F(SupervisionTest, LinkDownWhileTheScannerHasLostTheControllerTellsNobody) {
  h_.ReachSession();
  h_.Run(CAS_NETSCAN_LOST_CONNECTION);
  auto subscriber = h_.AddConnectionSubscriber(4);
  // Drops the entries the scanner-loss transition wrote, so only the link-down's effect is
  // checked.
  h_.Log().Clear();
  h_.Run(CAS_LINK_DOWN);
  EXPECT_EQ(h_.Log().Entries(), Log{});
  EXPECT_EQ(h_.State(), sNetscanWait);
  EXPECT_EQ(Supervision().lastLinkReport, SupervisionState::kDown);
}

// A communication error invalidates and notifies like a link-down but keeps the deadline as it
// was. A deadline already passed therefore makes the very next pass attempt the reconnect.
TEST_F(SupervisionTest, ACommunicationErrorWithAPassedDeadlineReconnectsOnTheVeryNextPass) {
  h_.ReachSession();
  auto subscriber = h_.AddConnectionSubscriber(4);
  const DWORD passed = LongPassed();
  Supervision().reconnectDeadline = passed;
  h_.Run(CAS_COMMUNICATION_ERROR);
  EXPECT_EQ(h_.Log().Entries(), (Log{"invalidate", "notify E_CONNECT"}));
  EXPECT_EQ(Supervision().reconnectDeadline, passed) << "a communication error keeps the deadline";
  ASSERT_EQ(SystemIdChecks(), 0);

  DebugCapture capture;
  Pass();
  EXPECT_EQ(SystemIdChecks(), 1);
  EXPECT_TRUE(capture.Contains("CAsyncServer::Reconnect() try get data from netscan"));
  // The scanner knows no controller here, so the attempt fails. The session stays in sError and
  // the deadline moves 10 s ahead again.
  EXPECT_EQ(h_.State(), sError) << "a failed reconnect leaves the session in sError";
  EXPECT_GT(Remaining(Supervision().reconnectDeadline), 9000u);
  Pass();
  EXPECT_EQ(SystemIdChecks(), 1) << "the next attempt is 10 s away";
}

TEST_F(SupervisionTest, TheFirstReconnectAfterASessionRefreshesTheScannerOnce) {
  // The first pass after the link-down refreshes kScannerId once and clears the pending flag. A
  // second passed deadline then brings only the system-id check, not another refresh.
  ScannerKnowsController();  // no address: the reconnect stops after the checks
  h_.ReachSession();
  ASSERT_TRUE(Supervision().scannerRefreshPending);
  h_.Run(CAS_LINK_DOWN);
  Supervision().reconnectDeadline = LongPassed();
  Pass();
  EXPECT_EQ(scanner_->RefreshedIds(), std::vector<ULONG>{kScannerId});
  EXPECT_EQ(SystemIdChecks(), 1);
  EXPECT_FALSE(Supervision().scannerRefreshPending);

  Supervision().reconnectDeadline = LongPassed();
  Pass();
  EXPECT_EQ(scanner_->RefreshedIds().size(), 1u);
  EXPECT_EQ(SystemIdChecks(), 2);
}

// A scanner loss sends NOTCONNECTED before invalidating, closes the link once, clears the pending
// scanner refresh and arms the reconnect about 10 s ahead.
TEST_F(SupervisionTest, ScannerLossNotifiesInvalidatesAndClosesTheLink) {
  h_.ReachSession();
  auto subscriber = h_.AddConnectionSubscriber(8);
  ScopedTraceLevel level(kTraceSession);
  DebugCapture capture;
  h_.Run(CAS_NETSCAN_LOST_CONNECTION);

  EXPECT_EQ(h_.Log().Entries(), (Log{"notify NOTCONNECTED", "invalidate"}));
  ASSERT_EQ(subscriber->Events().size(), 1u);
  EXPECT_EQ(subscriber->Events()[0].status, ROB_E_NOT_CONNECTED);
  EXPECT_EQ(h_.State(), sNetscanWait);
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Disconnect), 1);
  EXPECT_FALSE(Supervision().scannerRefreshPending);
  EXPECT_GT(Remaining(Supervision().reconnectDeadline), 9000u);
  char address[16];
  // %x prints the worker's address in lowercase hex without leading zeros, the way the trace
  // writes it. The expected line must equal one whole captured piece, including its newline.
  std::snprintf(address, sizeof address, "%x", TraceAddress(&h_.Worker()));
  const std::string line = std::string("CAsyncServer::Run Netscan lost 10.1.2.3 this=0x") + address + "\n";
  const auto pieces = capture.Pieces();
  EXPECT_NE(std::find(pieces.begin(), pieces.end(), line), pieces.end()) << capture.Text();
}

TEST_F(SupervisionTest, TheScannerLossLineNeedsItsTraceBit) {
  h_.ReachSession();
  // With only the initial trace level set, the scanner-loss line is not written; the test above
  // sets kTraceSession to get it.
  ScopedTraceLevel level(kInitialTraceLevel);
  DebugCapture capture;
  h_.Run(CAS_NETSCAN_LOST_CONNECTION);
  EXPECT_FALSE(capture.Contains("Netscan lost"));
}

TEST_F(SupervisionTest, AFoundControllerMattersOnlyWhileTheScannerHasLostIt) {
  ScannerKnowsController(kIp);
  // In every state but sNetscanWait, a found controller is ignored outright: the state stays the
  // same and the scanner is not even asked for the system id.
  for (LONG state : {sInit, sConnect, sExit, sSession, sShutdown, sSessionWait, sError}) {
    SCOPED_TRACE(StateName(state));
    h_.SetState(state);
    h_.Run(CAS_NETSCAN_GOT_CONNECTION);
    EXPECT_EQ(h_.State(), state);
  }
  EXPECT_EQ(SystemIdChecks(), 0);

  h_.SetState(sNetscanWait);
  h_.Run(CAS_NETSCAN_GOT_CONNECTION);
  EXPECT_EQ(h_.State(), sError);
  // Leaving sNetscanWait sets the deadline to the current tick, so Remaining reports 0 ms.
  EXPECT_EQ(Remaining(Supervision().reconnectDeadline), 0u) << "the deadline is now";
}

TEST_F(SupervisionTest, AFoundControllerThatIsNotThisSessionsIsIgnored) {
  // The scanner's controller carries another system id. The report makes one check, and the
  // mismatch leaves the session waiting in sNetscanWait.
  scanner_->SetController(kScannerId, OrrinController{u"SYS-B", kIp});
  h_.SetState(sNetscanWait);
  h_.Run(CAS_NETSCAN_GOT_CONNECTION);
  EXPECT_EQ(h_.State(), sNetscanWait);
  EXPECT_EQ(SystemIdChecks(), 1);
}

TEST_F(SupervisionTest, LostByTheScannerThenValidThenTheDisconnectReportReconnects) {
  ScannerKnowsController();
  h_.ReachSession();
  h_.Run(CAS_NETSCAN_LOST_CONNECTION);
  h_.Run(CAS_NETSCAN_GOT_CONNECTION);
  ASSERT_EQ(h_.State(), sError);
  ASSERT_EQ(SystemIdChecks(), 1);
  // The found controller put the session in sError with the deadline set to now. No down report
  // has come since the session's link-up, so the pass does not reconnect.
  Pass();
  EXPECT_EQ(SystemIdChecks(), 1) << "no down report yet";

  // CAS_ASHLINK_DISCONNECT counts as the down report, so the deadline set earlier lets the next
  // pass reconnect.
  h_.Run(CAS_ASHLINK_DISCONNECT);
  EXPECT_EQ(h_.State(), sError);
  Pass();
  EXPECT_EQ(SystemIdChecks(), 2) << "the deadline was set to now: reconnect on this pass";
}

TEST_F(SupervisionTest, WhileTheScannerHasLostTheControllerItIsAskedEvery51stIdlePass) {
  h_.ReachSession();
  h_.Run(CAS_NETSCAN_LOST_CONNECTION);
  ASSERT_EQ(h_.State(), sNetscanWait);
  ASSERT_FALSE(Supervision().scannerRefreshPending);

  // Passes 1 to 51 only advance the counter. Pass 52 checks and resets it, leaving
  // scannerPollCounter at 1. From there the next check comes 51 passes later.
  for (int pass = 1; pass <= 51; ++pass) Pass();
  EXPECT_EQ(SystemIdChecks(), 0);
  Pass();
  EXPECT_EQ(SystemIdChecks(), 1) << "the first check comes on pass 52, when the counter was 51";
  EXPECT_EQ(Supervision().scannerPollCounter, 1u);
  for (int pass = 1; pass <= 50; ++pass) Pass();
  EXPECT_EQ(SystemIdChecks(), 1);
  Pass();
  EXPECT_EQ(SystemIdChecks(), 2) << "then every 51 passes";
  EXPECT_EQ(h_.State(), sNetscanWait);
  // scannerRefreshPending was cleared by the scanner loss, so the polls only ask for the system id
  // and never refresh.
  EXPECT_EQ(scanner_->Calls().Count(OrrinOp::RefreshForID), 0);
}

TEST_F(SupervisionTest, APendingScannerRefreshRunsTheCheckAtOnce) {
  ScannerKnowsController();
  h_.ReachSession();
  h_.Run(CAS_NETSCAN_LOST_CONNECTION);
  // Setting the flag makes the first pass refresh the scanner and check at once, without waiting
  // for the counter. Because the controller matches, the check leaves sNetscanWait for sError.
  Supervision().scannerRefreshPending = true;
  Pass();
  EXPECT_EQ(scanner_->RefreshedIds(), std::vector<ULONG>{kScannerId});
  EXPECT_EQ(SystemIdChecks(), 1);
  EXPECT_EQ(h_.State(), sError) << "the controller is valid again";
  EXPECT_FALSE(Supervision().scannerRefreshPending);
  EXPECT_EQ(Supervision().scannerPollCounter, 1u);
}

TEST_F(SupervisionTest, TheConnectionStateReachesEverySubscriberByKind) {
  struct Case {
    int kind;
    std::u16string text;
    HRESULT status;
  };
  const Case cases[] = {{0, u"CONNECTED", S_OK},
                        {1, u"NOTCONNECTED", ROB_E_NOT_CONNECTED},
                        {2, u"NOTCONNECTED", ROB_E_NOT_CONNECTED},
                        {3, u"E_CONNECT", ROB_E_CONNECTION}};
  auto first = h_.AddConnectionSubscriber(21);
  auto second = h_.AddConnectionSubscriber(22);
  // IPC connects are served only in sSession, so the state is set before the slots are connected.
  h_.SetState(sSession);  // for the IPC slots' connects
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Kinds 0 to 3 use slots 10 to 13, so each case watches a fresh slot whose sink has received
    // nothing yet.
    const DWORD slot = 10 + static_cast<DWORD>(c.kind);
    auto ipcSink = MakeComObject<FakeIpcSink>();
    ConnectIpcSlot(h_, slot, ipcSink.Get());
    ASSERT_TRUE(inbound_.Inbound().HasSlot(slot));
    h_.Session().NotifyConnectionState(c.kind);
    // Both subscribers collect events across all four cases. After case n each holds exactly n
    // events, and the newest carries this kind's text and status.
    ++seen;
    for (FakeEventSink* sink : {first.Get(), second.Get()}) {
      const auto events = sink->Events();
      ASSERT_EQ(events.size(), seen);
      EXPECT_EQ(events.back().data.text, c.text);
      EXPECT_EQ(events.back().status, c.status);
      EXPECT_EQ(events.back().eventId, 0u);
    }
    EXPECT_EQ(first->Events().back().userDef, 21u);
    EXPECT_EQ(second->Events().back().userDef, 22u);
    // Only a lost connection closes the IPC slots.
    if (c.kind == 0) {
      EXPECT_TRUE(ipcSink->Received().empty());
      EXPECT_TRUE(inbound_.Inbound().HasSlot(slot));
    } else {
      ExpectSlotClosed(*ipcSink.Get(), slot);
      EXPECT_FALSE(inbound_.Inbound().HasSlot(slot));
    }
  }
}

}  // namespace
