// Connecting a session: the clients' Connect and Disconnect, the link calls behind
// them, the reconnect checks against the scanner, and the connection-state
// subscription. The worker is not started: the test thread plays the worker, and what
// the session queues for the worker stays in the queue for the test to read.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "common/timing.h"
#include "common/trace.h"
#include "fakes/fake_ashlink.h"
#include "fakes/fake_client.h"
#include "fakes/fake_orrin.h"
#include "platform/debug_output.h"
#include "session/RobAsyncServer.h"
#include "session/ashlink_monitor.h"
#include "session/async_server_thread.h"

namespace {

// The session identity and the scanner entry that SetUp registers agree on these values, so every
// check against the scanner passes unless a test changes one side.
constexpr char16_t kIp[] = u"192.168.1.10";
constexpr char16_t kSysid[] = u"ABC-123";
constexpr DWORD kScannerId = 5;
// Every completion echoes kUserDef back, which shows that the right request was completed.
constexpr ULONG kUserDef = 0x5150;

// A scanner whose lookup answers what the test sets, consistent or not: it finds
// every system id under `id` and reports `sysid` for it.
class ScriptedLookup : public ComObject<IOrrin, IOrrinLookup> {
 public:
  // GetIdFromSystemID hands out this id for any system id, so the lookup always finds a
  // controller.
  ULONG id = kScannerId;
  // GetSystemID reports this for any id. It lets the found controller disagree with the session's
  // own system id.
  std::u16string sysid;

  HRESULT Refresh() override { return S_OK; }
  HRESULT RefreshForID(ULONG) override { return S_OK; }
  HRESULT GetIdFromSystemID(BSTR, ULONG* out) override {
    *out = id;
    return S_OK;
  }
  HRESULT GetSystemID(ULONG, BSTR* out) override {
    *out = SysAllocString(std::u16string_view(sysid));
    return S_OK;
  }
  // Always reports port 0.
  HRESULT GetCommPortNumber(ULONG, ULONG* port) override {
    *port = 0;
    return S_OK;
  }
  // Always reports kIp, so the address checks pass whatever sysid says.
  HRESULT GetCtrlAddress(ULONG, BSTR* out) override {
    *out = SysAllocString(kIp);
    return S_OK;
  }
  HRESULT GetCount(ULONG*) override { return E_NOTIMPL; }
  HRESULT GetIdByIndex(ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT GetIdFromAddress(BSTR, ULONG*) override { return E_NOTIMPL; }
  HRESULT IsCtrlValid(ULONG, LONG*) override { return E_NOTIMPL; }
  HRESULT GetCtrlName(ULONG, BSTR*) override { return E_NOTIMPL; }
  HRESULT GetLastSeen(ULONG, FILETIME*) override { return E_NOTIMPL; }
  HRESULT GetCtrlVersionText(ULONG, BSTR*) override { return E_NOTIMPL; }
  HRESULT GetCtrlInfo(ULONG, ULONG*, ULONG*) override { return E_NOTIMPL; }
  HRESULT GetIdFromName(BSTR, ULONG*) override { return E_NOTIMPL; }

 protected:
  // The destructor is protected, so only Release can delete the object. Instances must come from
  // MakeComObject.
  ~ScriptedLookup() override = default;
};

class ConnectionTest : public ::testing::Test {
 protected:
  // Registers controller kScannerId with kSysid, kIp and port 6001, then builds a mode-0 session
  // that matches it.
  void SetUp() override {
    scanner_->SetController(kScannerId, OrrinController{kSysid, kIp, 6001, 5, 6});
    Build(0);
  }
  // Tests raise the process-wide trace level with SetTraceLevelValue, so it is put back after each
  // test.
  void TearDown() override {
    Teardown();
    SetTraceLevelValue(kInitialTraceLevel);
  }

  // A session of `mode` with the fake link, the fake scanner (or `scanner`) and a
  // real link monitor.
  void Build(LONG mode, ComPtr<IOrrin> scanner = nullptr, bool withLink = true, bool withMonitor = true) {
    // Any previous session is torn down first, so a test may call Build again to change the mode,
    // the scanner or the missing parts.
    Teardown();
    session_ = std::make_unique<CAsyncServer>(nullptr);
    CComBSTR ip(kIp), sysid(kSysid);
    session_->SetIdentity(mode, ip, sysid, kScannerId);
    // Attach takes over the reference from new, so releasing monitor_ frees the monitor.
    monitor_ = ComPtr<CAshlinkMonitor>::Attach(new CAshlinkMonitor());
    // The monitor points at the session before the components are attached, so link reports can
    // reach it from the first Connect on.
    monitor_->Init(reinterpret_cast<LONG*>(session_.get()));
    SessionComponents parts;
    // With withLink false, parts.link stays empty. The no-link tests use this to get E_UNEXPECTED
    // and ROB_E_NOT_CONNECTED.
    if (withLink) parts.link = ComPtr<IAshlink>(link_.Get());
    parts.scanner = scanner ? scanner : ComPtr<IOrrin>(scanner_.Get());
    if (withMonitor) parts.monitor = ComPtr<IAshlinkMonitor>(monitor_.Get());
    session_->AttachComponents(std::move(parts));
  }
  // Detach comes before reset, so a link report that is still under way cannot reach the destroyed
  // session. After Detach, Status only traces. The link must then finish delivering, or the next
  // test would see its reports.
  void Teardown() {
    if (monitor_) monitor_->Detach();
    session_.reset();
    ASSERT_TRUE(link_->WaitDelivered());
  }

  // Sets only the callback and kUserDef; every other request field stays zero.
  RobInParams In(FakeCallback* callback) {
    RobInParams in{};
    in.pCallback = callback;
    in.userDef = kUserDef;
    return in;
  }
  // By default the address matches the session's and the owner is kInProcessOwner. The session
  // counts connects per owner.
  HRESULT Connect(FakeCallback* callback, const char16_t* address = kIp, OwnerId owner = kInProcessOwner) {
    RobInParams in = In(callback);
    CComBSTR addr(address);
    return session_->Connect(&in, addr, nullptr, owner);
  }
  HRESULT Disconnect(FakeCallback* callback, OwnerId owner = kInProcessOwner) {
    RobInParams in = In(callback);
    return session_->Disconnect(&in, owner);
  }
  // Codes queued for the worker so far, in order (emptying the queue).
  std::vector<DWORD> TakeQueued() {
    std::vector<DWORD> codes;
    CommandMessage* raw = nullptr;
    while (session_->Worker()->WaitForMessage(&raw, 0) == 2 && raw) {
      codes.push_back(raw->code);
      delete raw;
      raw = nullptr;
    }
    return codes;
  }
  static std::u16string Text(const CompletionRecord& c) { return c.data.text; }

  ScopedTimeScale scale_{1000};
  // Collects debug output from construction on, so traces written during SetUp's Build are
  // captured too.
  DebugCapture capture_;
  ComPtr<FakeAshlink> link_ = MakeComObject<FakeAshlink>();
  ComPtr<FakeOrrin> scanner_ = MakeComObject<FakeOrrin>();
  ComPtr<FakeCallback> callback_ = MakeComObject<FakeCallback>();
  ComPtr<CAshlinkMonitor> monitor_;
  // Declared last, so it is destroyed before the monitor, link and scanner it refers to, even if
  // Teardown never ran.
  std::unique_ptr<CAsyncServer> session_;
};

// --- Connect ------------------------------------------------------------------------

TEST_F(ConnectionTest, FirstClientQueuesConnectEventThenOpensTheLink) {
  EXPECT_EQ(Connect(callback_.Get(), u"192.168.1.10"), S_OK);

  // No scanner lookup has run yet, so the port is kDefaultLinkPort. Mode 0 passes the intervals
  // 4000 and 16000 unchanged.
  ASSERT_EQ(link_->Connects().size(), 1u);
  const AshlinkConnectCall call = link_->Connects()[0];
  EXPECT_EQ(call.ip, kIp);
  EXPECT_EQ(call.sysid, kSysid);
  EXPECT_EQ(call.scannerId, kScannerId);
  EXPECT_EQ(call.port, kDefaultLinkPort) << "no port known yet";
  EXPECT_EQ(call.sendInterval, 4000u);
  EXPECT_EQ(call.rcvInterval, 16000u);
  EXPECT_EQ(call.monitorIid, IID__IAshlinkMonitor);
  EXPECT_EQ(call.unsolicitedIid, IID__IRobUnsolicited);
  // The link gets the session as its context.
  EXPECT_EQ(call.context, session_.get());

  ASSERT_EQ(callback_->Completions().size(), 1u);
  EXPECT_EQ(callback_->Completions()[0].status, S_OK);
  EXPECT_EQ(Text(callback_->Completions()[0]), u"True");
  EXPECT_EQ(callback_->Completions()[0].userDef, kUserDef);
  EXPECT_EQ(session_->ConnectCount(), 1);
  // eConnect is queued before the link is told, so it is first in the queue.
  ASSERT_TRUE(link_->WaitDelivered());
  ASSERT_FALSE(TakeQueued().empty());
  // The trace names the address, the system id and scanner id 5.
  EXPECT_TRUE(capture_.Contains("CAsyncServer::InternalConnect ip=192.168.1.10 guid=ABC-123 netscid=5 this=0x"));
}

TEST_F(ConnectionTest, FirstQueuedCommandIsTheConnectEvent) {
  // With the link's report turned off, the connect event is the only thing queued.
  link_->SetConnectReport(false);
  ASSERT_EQ(Connect(callback_.Get()), S_OK);
  EXPECT_EQ(TakeQueued(), std::vector<DWORD>{CAS_CONNECT_EVENT});
}

// The connect and disconnect events must reach the state machine before the link's
// reports, however many client requests wait in the queue.
TEST_F(ConnectionTest, TheFirstAndLastClientsEventsGetIntoAQueueFullOfClientRequests) {
  // Both link reports are off, so the queue holds only the filler messages and the session's own
  // event.
  link_->SetConnectReport(false);
  link_->SetDisconnectReport(false);
  auto fill = [this] {
    // Fills the queue with CAS_NOFILEOP until InsertMsg refuses one.
    while (SUCCEEDED(session_->InsertMsg(NewSessionMessage(CAS_NOFILEOP)))) {
    }
  };
  fill();
  ASSERT_EQ(Connect(callback_.Get()), S_OK);
  std::vector<DWORD> queued = TakeQueued();
  ASSERT_FALSE(queued.empty());
  // Even on a full queue the connect event is queued last, and no InsertMsg error is traced.
  EXPECT_EQ(queued.back(), static_cast<DWORD>(CAS_CONNECT_EVENT));

  fill();
  ASSERT_EQ(Disconnect(callback_.Get()), S_OK);
  queued = TakeQueued();
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(queued.back(), static_cast<DWORD>(CAS_DISCONNECT_EVENT));
  EXPECT_FALSE(capture_.Contains("InsertMsg")) << capture_.Text();
}

// The session holds CTRL-A.local and the client sends ctrl-A.LOCAL. They differ only in case, so
// the client is accepted.
TEST_F(ConnectionTest, AddressIsComparedIgnoringCase) {
  scanner_->SetController(kScannerId, OrrinController{kSysid, u"ctrl-a.local", 0});
  CComBSTR ip(u"CTRL-A.local"), sysid(kSysid);
  session_->SetIdentity(0, ip, sysid, kScannerId);
  EXPECT_EQ(Connect(callback_.Get(), u"ctrl-A.LOCAL"), S_OK);
  EXPECT_EQ(link_->Connects().size(), 1u);
}

// A wrong address is answered at once: E_INVALIDARG, a completion reading False, no count, no link
// call and nothing queued.
TEST_F(ConnectionTest, WrongAddressIsRefusedAndCompletedWithoutCountingOrTouchingTheLink) {
  EXPECT_EQ(Connect(callback_.Get(), u"10.0.0.1"), E_INVALIDARG);
  EXPECT_EQ(session_->ConnectCount(), 0) << "a refused client is not counted";
  ASSERT_EQ(callback_->Completions().size(), 1u);
  EXPECT_EQ(callback_->Completions()[0].status, E_INVALIDARG);
  EXPECT_EQ(Text(callback_->Completions()[0]), u"False");
  EXPECT_EQ(callback_->Completions()[0].userDef, kUserDef);
  EXPECT_TRUE(link_->Connects().empty());
  EXPECT_TRUE(TakeQueued().empty());
  EXPECT_TRUE(capture_.Contains("Error: CAsyncServer::Connect error in addr expected=192.168.1.10 got=10.0.0.1\n"));

  // The next client with the right address is the first one.
  auto next = MakeComObject<FakeCallback>();
  EXPECT_EQ(Connect(next.Get()), S_OK);
  EXPECT_EQ(session_->ConnectCount(), 1);
  EXPECT_EQ(link_->Connects().size(), 1u);
}

// A null address is treated as a wrong one and traced with nothing after got=.
TEST_F(ConnectionTest, MissingAddressIsAWrongAddress) {
  RobInParams in = In(callback_.Get());
  EXPECT_EQ(session_->Connect(&in, nullptr, nullptr, kInProcessOwner), E_INVALIDARG);
  EXPECT_TRUE(capture_.Contains("expected=192.168.1.10 got=\n"));
}

TEST_F(ConnectionTest, SecondClientInSessionCompletesTrueWithoutCallingTheLink) {
  ASSERT_EQ(Connect(callback_.Get()), S_OK);
  // The test thread plays the worker and puts it into sSession, so the link counts as up. A second
  // client then completes True without any link call.
  session_->Worker()->SetState(sSession);
  auto second = MakeComObject<FakeCallback>();

  EXPECT_EQ(Connect(second.Get()), S_OK);
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Connect), 1);
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::IsConnected), 0);
  ASSERT_EQ(second->Completions().size(), 1u);
  EXPECT_EQ(Text(second->Completions()[0]), u"True");
  EXPECT_EQ(session_->ConnectCount(), 2);
}

// connected and throws script the link's IsConnected answer. hr and text are what the later client
// must receive.
struct LaterClientCase {
  const char* name;
  LONG connected;
  bool throws;
  bool withLink;
  HRESULT hr;
  const char16_t* text;
};

class LaterClient : public ConnectionTest, public ::testing::WithParamInterface<LaterClientCase> {};

TEST_P(LaterClient, OutsideSessionAsksTheLinkOnce) {
  const LaterClientCase& c = GetParam();
  Build(0, nullptr, c.withLink);
  session_->Worker()->SetState(sConnect);
  // The first client uses a null callback, so callback_ records only the later client's
  // completion. Without a link the first client gets E_UNEXPECTED.
  ASSERT_EQ(Connect(nullptr), c.withLink ? S_OK : E_UNEXPECTED);
  link_->SetConnected(c.connected);
  link_->SetIsConnectedThrows(c.throws);

  EXPECT_EQ(Connect(callback_.Get()), c.hr);
  // In sConnect a later client asks the link once. Only an answer of 1 without a throw gives S_OK.
  // Down, Throws and NoLink all give ROB_E_CONNECTION, and NoLink makes no call.
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::IsConnected), c.withLink ? 1 : 0);
  ASSERT_EQ(callback_->Completions().size(), 1u);
  EXPECT_EQ(callback_->Completions()[0].status, c.hr);
  EXPECT_EQ(Text(callback_->Completions()[0]), c.text);
}

INSTANTIATE_TEST_SUITE_P(Answers, LaterClient,
                         ::testing::Values(LaterClientCase{"Up", 1, false, true, S_OK, u"True"},
                                           LaterClientCase{"Down", 0, false, true, ROB_E_CONNECTION, u"False"},
                                           LaterClientCase{"Throws", 1, true, true, ROB_E_CONNECTION, u"False"},
                                           LaterClientCase{"NoLink", 1, false, false, ROB_E_CONNECTION, u"False"}),
                         [](const ::testing::TestParamInfo<LaterClientCase>& p) { return p.param.name; });

// In sSessionWait the session keeps polling IsConnected while the answer is 0: one call and then
// twenty more, 21 in all, before it gives up with ROB_E_CONNECTION.
TEST_F(ConnectionTest, InSessionWaitPollsTwentyMoreTimesThenFails) {
  link_->SetConnectReport(false);
  ASSERT_EQ(Connect(nullptr), S_OK);
  session_->Worker()->SetState(sSessionWait);
  link_->SetConnected(0);

  EXPECT_EQ(Connect(callback_.Get()), ROB_E_CONNECTION);
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::IsConnected), 21);
  EXPECT_EQ(Text(callback_->Completions().at(0)), u"False");
}

TEST_F(ConnectionTest, InSessionWaitTheFirstPositiveAnswerEndsThePolling) {
  link_->SetConnectReport(false);
  ASSERT_EQ(Connect(nullptr), S_OK);
  session_->Worker()->SetState(sSessionWait);
  link_->SetConnected(1);
  // The three queued E_FAIL results count as no. The fourth call answers connected, so polling
  // stops after 4 calls.
  for (int i = 0; i < 3; ++i) link_->Calls().QueueResult(AshlinkOp::IsConnected, E_FAIL);  // answers "no"

  EXPECT_EQ(Connect(callback_.Get()), S_OK);
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::IsConnected), 4);
  EXPECT_EQ(Text(callback_->Completions().at(0)), u"True");
}

// Without a link, the first client's connect fails with E_UNEXPECTED and completes False.
TEST_F(ConnectionTest, FirstClientWithoutLinkGetsUnexpected) {
  Build(0, nullptr, false);
  EXPECT_EQ(Connect(callback_.Get()), E_UNEXPECTED);
  EXPECT_EQ(Text(callback_->Completions().at(0)), u"False");
  EXPECT_EQ(callback_->Completions()[0].status, E_UNEXPECTED);
}

// Without a monitor, InternalConnect fails with E_FAIL and traces "no callback pointers" before it
// calls the link.
TEST_F(ConnectionTest, FirstClientWithoutMonitorFailsBeforeTheLink) {
  Build(0, nullptr, true, false);
  EXPECT_EQ(Connect(callback_.Get()), E_FAIL);
  EXPECT_TRUE(link_->Connects().empty());
  EXPECT_TRUE(capture_.Contains("Error: CAsyncServer::InternalConnect no callback pointers 0x"));
  EXPECT_EQ(Text(callback_->Completions().at(0)), u"False");
}

// The link's Connect result is passed straight to the caller and to the completion.
TEST_F(ConnectionTest, LinkConnectFailureReachesTheClient) {
  link_->Calls().SetResult(AshlinkOp::Connect, ROB_E_CONNECTION);
  EXPECT_EQ(Connect(callback_.Get()), ROB_E_CONNECTION);
  EXPECT_EQ(callback_->Completions().at(0).status, ROB_E_CONNECTION);
  EXPECT_EQ(Text(callback_->Completions()[0]), u"False");
}

// The completion's failure is traced with E_FAIL's code, 0x80004005. The Connect result itself
// stays S_OK.
TEST_F(ConnectionTest, FailingClientCompletionIsTraced) {
  callback_->Calls().SetResult(CallbackOp::Complete, E_FAIL);
  EXPECT_EQ(Connect(callback_.Get()), S_OK);
  EXPECT_TRUE(capture_.Contains("Error: CAsyncServer::Connect call client complete 0x80004005\n"));
}

struct IntervalCase {
  const char* name;
  LONG mode;
  LinkIntervals intervals;
  ULONG send;
  ULONG receive;
};

class Intervals : public ConnectionTest, public ::testing::WithParamInterface<IntervalCase> {};

// InternalConnect is called directly, which bypasses the client address check. Mode 2 doubles both
// intervals (4000 and 16000 become 8000 and 32000; 1500 and 7000 become 3000 and 14000). Modes 0
// and 1 pass them unchanged.
TEST_P(Intervals, AreDoubledOnlyInLocalMode) {
  const IntervalCase& c = GetParam();
  Build(c.mode);
  session_->SetLinkIntervals(c.intervals);
  ASSERT_EQ(session_->InternalConnect(), S_OK);
  ASSERT_EQ(link_->Connects().size(), 1u);
  EXPECT_EQ(link_->Connects()[0].sendInterval, c.send);
  EXPECT_EQ(link_->Connects()[0].rcvInterval, c.receive);
  EXPECT_EQ(link_->Connects()[0].ip, kIp) << "the link always gets the session's address";
}

INSTANTIATE_TEST_SUITE_P(Modes, Intervals,
                         ::testing::Values(IntervalCase{"Remote", 0, {4000, 16000}, 4000, 16000},
                                           IntervalCase{"Local", 2, {4000, 16000}, 8000, 32000},
                                           IntervalCase{"LocalConfigured", 2, {1500, 7000}, 3000, 14000},
                                           IntervalCase{"OtherMode", 1, {1500, 7000}, 1500, 7000}),
                         [](const ::testing::TestParamInfo<IntervalCase>& p) { return p.param.name; });

// In kLocalConnectionMode the client's address is not compared. The link still gets the session's
// kIp, with the send interval doubled from 4000 to 8000.
TEST_F(ConnectionTest, LocalModeSkipsTheAddressCheck) {
  Build(kLocalConnectionMode);
  EXPECT_EQ(Connect(callback_.Get(), u"somewhere.else"), S_OK);
  ASSERT_EQ(link_->Connects().size(), 1u);
  EXPECT_EQ(link_->Connects()[0].ip, kIp);
  EXPECT_EQ(link_->Connects()[0].sendInterval, 8000u);
}

TEST_F(ConnectionTest, ThePortTheScannerReportedGoesToTheLink) {
  // IsSystemIdValid stores the port the scanner reports, so InternalConnect sends 6001 instead of
  // kDefaultLinkPort.
  ASSERT_EQ(session_->IsSystemIdValid(), 1);  // refreshes the port: 6001
  ASSERT_EQ(session_->InternalConnect(), S_OK);
  EXPECT_EQ(link_->Connects().at(0).port, 6001u);
}

// --- Disconnect ---------------------------------------------------------------------

TEST_F(ConnectionTest, OnlyTheLastClientClosesTheLink) {
  link_->SetConnectReport(false);
  ASSERT_EQ(Connect(nullptr), S_OK);
  session_->Worker()->SetState(sSession);
  ASSERT_EQ(Connect(nullptr), S_OK);
  TakeQueued();

  // The count goes from 2 to 1. Nothing is sent to the link and nothing is queued.
  EXPECT_EQ(Disconnect(callback_.Get()), S_OK);
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Disconnect), 0);
  EXPECT_TRUE(TakeQueued().empty());

  // The count reaches 0, so the link is closed and the disconnect event is queued.
  EXPECT_EQ(Disconnect(callback_.Get()), S_OK);
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Disconnect), 1);
  EXPECT_EQ(session_->ConnectCount(), 0);
  EXPECT_TRUE(capture_.Contains("CAsyncServer::Disconnect ip=192.168.1.10 guid=ABC-123 netscid=5 this=0x"));
  ASSERT_TRUE(link_->WaitDelivered());
  std::vector<DWORD> queued = TakeQueued();
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(queued[0], static_cast<DWORD>(CAS_DISCONNECT_EVENT)) << "eDisconnect goes before the link's report";

  ASSERT_EQ(callback_->Completions().size(), 2u);
  EXPECT_EQ(Text(callback_->Completions()[0]), u"True");
  EXPECT_EQ(Text(callback_->Completions()[1]), u"True");
}

// Two connects and two disconnects bring the count to 0. A third disconnect is refused with
// ROB_E_NOT_HELD, still completed False, and leaves both the count and the link alone.
TEST_F(ConnectionTest, MoreDisconnectsThanConnectsChangeNothingAndAreRefused) {
  link_->SetConnectReport(false);
  ASSERT_EQ(Connect(nullptr), S_OK);
  session_->Worker()->SetState(sSession);
  ASSERT_EQ(Connect(nullptr), S_OK);
  ASSERT_EQ(Disconnect(callback_.Get()), S_OK);
  ASSERT_EQ(Disconnect(callback_.Get()), S_OK);

  EXPECT_EQ(Disconnect(callback_.Get()), ROB_E_NOT_HELD);
  EXPECT_TRUE(capture_.Contains("Error: CAsyncServer::Disconnect More disconnect than connect req? connection=0"));
  ASSERT_EQ(callback_->Completions().size(), 3u) << "the third is completed too";
  EXPECT_EQ(callback_->Completions()[2].status, ROB_E_NOT_HELD);
  EXPECT_EQ(Text(callback_->Completions()[2]), u"False");
  EXPECT_EQ(session_->ConnectCount(), 0);
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Disconnect), 1);
}

// A connect count belongs to the connection that made it: another client's Disconnect
// cannot give it back, and so cannot close the link under its owner.
TEST_F(ConnectionTest, AClientDisconnectsOnlyItsOwnConnects) {
  // Each owner holds one connect, for a total count of 2. Only a Disconnect from an owner that
  // still holds a connect lowers the count. Owners with none left, kInProcessOwner included, are
  // refused with ROB_E_NOT_HELD.
  constexpr OwnerId kVictim = 7, kOther = 9;
  link_->SetConnectReport(false);
  ASSERT_EQ(Connect(nullptr, kIp, kVictim), S_OK);
  session_->Worker()->SetState(sSession);
  ASSERT_EQ(Connect(nullptr, kIp, kOther), S_OK);
  TakeQueued();

  struct Step {
    OwnerId owner;
    HRESULT result;
    LONG countAfter;
    int linkDisconnectsAfter;
  };
  const Step steps[] = {
      {kOther, S_OK, 1, 0},            // its own
      {kOther, ROB_E_NOT_HELD, 1, 0},  // beyond its own: nothing changes
      {kOther, ROB_E_NOT_HELD, 1, 0},
      {kInProcessOwner, ROB_E_NOT_HELD, 1, 0},
      {kVictim, S_OK, 0, 1},  // the real last client closes the link
  };
  for (const Step& step : steps) {
    EXPECT_EQ(Disconnect(callback_.Get(), step.owner), step.result) << step.owner;
    EXPECT_EQ(session_->ConnectCount(), step.countAfter) << step.owner;
    EXPECT_EQ(link_->Calls().Count(AshlinkOp::Disconnect), step.linkDisconnectsAfter) << step.owner;
    EXPECT_EQ(callback_->Completions().back().status, step.result) << step.owner;
  }
  // The trace shows the refused owner: 9 for kOther.
  EXPECT_TRUE(capture_.Contains("CAsyncServer::Disconnect More disconnect than connect req? connection=9"));
}

// The link's Disconnect failure is returned and completed as False.
TEST_F(ConnectionTest, LinkDisconnectFailureReachesTheClient) {
  link_->SetConnectReport(false);
  ASSERT_EQ(Connect(nullptr), S_OK);
  link_->Calls().SetResult(AshlinkOp::Disconnect, E_FAIL);
  EXPECT_EQ(Disconnect(callback_.Get()), E_FAIL);
  EXPECT_EQ(callback_->Completions().at(0).status, E_FAIL);
  EXPECT_EQ(Text(callback_->Completions()[0]), u"False");
}

// InternalDisconnect succeeds without a link, and its trace line appears once the kTraceSession
// bit is set.
TEST_F(ConnectionTest, InternalDisconnectWithoutLinkSucceeds) {
  Build(0, nullptr, false);
  SetTraceLevelValue(kTraceSession);
  EXPECT_EQ(session_->InternalDisconnect(), S_OK);
  EXPECT_TRUE(capture_.Contains("CAsyncServer::InternalDisconnect ip=192.168.1.10 guid=ABC-123 netscid=5 this=0x"));
}

// At the initial level the line is not traced, but the link is still disconnected.
TEST_F(ConnectionTest, InternalDisconnectLineNeedsItsTraceBit) {
  EXPECT_EQ(session_->InternalDisconnect(), S_OK);
  EXPECT_FALSE(capture_.Contains("InternalDisconnect"));
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Disconnect), 1);
}

// A failed reconnect has taken the link down and not brought it up again: the link
// reported its disconnect and nothing more, so the session hears of the loss as it
// does from its own reconnect's connect thread. A link that had nothing to reconnect,
// or passes its result back, has lost nothing.
TEST_F(ConnectionTest, AFailedClientReconnectReportsALostLink) {
  // The link's own disconnect report is off, so any CAS_LINK_DOWN can only come from the session.
  link_->SetDisconnectReport(false);
  struct Case {
    HRESULT linkResult;
    bool reportsLoss;
  };
  const Case cases[] = {{ROB_E_CONNECTION, true},     {E_FAIL, true},  {ROB_E_NOT_CONNECTED, false},
                        {ROB_E_LINK_RESULT, false},   {S_OK, false}};
  // Each round first marks the link up with a connect status and clears the queue. Only
  // ROB_E_CONNECTION and E_FAIL queue CAS_LINK_DOWN and set LinkDown. ROB_E_NOT_CONNECTED,
  // ROB_E_LINK_RESULT and S_OK leave both unchanged. Every result goes back to the caller.
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.linkResult));
    session_->Status(BRENNIC_CONNECT, nullptr);  // the link is up
    TakeQueued();
    link_->Calls().QueueResult(AshlinkOp::Reconnect, c.linkResult);
    EXPECT_EQ(session_->ClientReconnect(), c.linkResult);
    EXPECT_EQ(TakeQueued(), c.reportsLoss ? std::vector<DWORD>{CAS_LINK_DOWN} : std::vector<DWORD>{});
    EXPECT_EQ(session_->LinkDown(), c.reportsLoss);
  }
}

TEST_F(ConnectionTest, ClientReconnectGoesToTheLink) {
  // The queued result is used once, and the next Reconnect gets S_OK. Without a link,
  // ClientReconnect returns ROB_E_NOT_CONNECTED.
  link_->Calls().QueueResult(AshlinkOp::Reconnect, ROB_E_LINK_RESULT);
  EXPECT_EQ(session_->ClientReconnect(), ROB_E_LINK_RESULT);
  EXPECT_EQ(session_->ClientReconnect(), S_OK);
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Reconnect), 2);
  Build(0, nullptr, false);
  EXPECT_EQ(session_->ClientReconnect(), ROB_E_NOT_CONNECTED);
}

// --- Scanner checks -----------------------------------------------------------------

TEST_F(ConnectionTest, RefreshNetscanAsksForTheSessionsController) {
  // RefreshForID is asked for the session's scanner id only. Its failure makes RefreshNetscan
  // return false and is traced with the HRESULT.
  EXPECT_TRUE(session_->RefreshNetscan());
  EXPECT_EQ(scanner_->RefreshedIds(), std::vector<ULONG>{kScannerId});

  scanner_->Calls().SetResult(OrrinOp::RefreshForID, E_FAIL);
  EXPECT_FALSE(session_->RefreshNetscan());
  EXPECT_TRUE(capture_.Contains("Error: CAsyncServer::RefreshNetscan() RefreshForID() hr=0x80004005\n"));
}

// Scanner id 0 makes RefreshNetscan return false without calling the scanner.
TEST_F(ConnectionTest, RefreshNetscanWithoutScannerIdDoesNothing) {
  CComBSTR ip(kIp), sysid(kSysid);
  session_->SetIdentity(0, ip, sysid, 0);
  EXPECT_FALSE(session_->RefreshNetscan());
  EXPECT_EQ(scanner_->Calls().Count(OrrinOp::RefreshForID), 0);
}

struct ValidityCase {
  const char* name;
  // OrrinOp::kCount means no operation is made to fail.
  OrrinOp failing;  // kCount: none
  bool refuseLookup;
  std::u16string controllerSysid;
  int expected;
  const char* trace;
};

class SystemIdValidity : public ConnectionTest, public ::testing::WithParamInterface<ValidityCase> {};

// The answer is 1 when the system ids match, ignoring case. A refused lookup, a failed id lookup,
// an unknown system id or a failed GetSystemID gives -2. A failed port read is traced but still
// gives 1.
TEST_P(SystemIdValidity, Answers) {
  const ValidityCase& c = GetParam();
  scanner_->SetController(kScannerId, OrrinController{c.controllerSysid, kIp, 6001});
  if (c.failing != OrrinOp::kCount) scanner_->Calls().SetResult(c.failing, E_FAIL);
  scanner_->SetRefused(IID_IOrrinLookup, c.refuseLookup);

  EXPECT_EQ(session_->IsSystemIdValid(), c.expected);
  if (c.trace) {
    EXPECT_TRUE(capture_.Contains(c.trace)) << capture_.Text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SystemIdValidity,
    ::testing::Values(
        ValidityCase{"Equal", OrrinOp::kCount, false, kSysid, 1, nullptr},
        ValidityCase{"EqualIgnoringCase", OrrinOp::kCount, false, u"abc-123", 1, nullptr},
        ValidityCase{"LookupRefused", OrrinOp::kCount, true, kSysid, -2,
                     "Error: CAsyncServer::IsSystemIdValid()  error qi\n"},
        ValidityCase{"IdLookupFails", OrrinOp::GetIdFromSystemID, false, kSysid, -2, nullptr},
        ValidityCase{"SystemIdUnknown", OrrinOp::kCount, false, u"OTHER", -2, nullptr},
        ValidityCase{"SystemIdFails", OrrinOp::GetSystemID, false, kSysid, -2,
                     "Error: CAsyncServer::IsSystemIdValid() GetSystemID() id=5 hr=0x80004005\n"},
        ValidityCase{"PortFailsButValid", OrrinOp::GetCommPortNumber, false, kSysid, 1,
                     "Error: CAsyncServer::FinalConstruct()  error get portno from netscan\n"}),
    [](const ::testing::TestParamInfo<ValidityCase>& p) { return p.param.name; });

// After the controller moves to id 9 with port 7007, the check stores both. A failed port read
// keeps the answer 1 but sets the port to 0. With the controller gone, the answer is -2 and the
// scanner id is 0.
TEST_F(ConnectionTest, SystemIdCheckRefreshesScannerIdAndPort) {
  scanner_->RemoveController(kScannerId);
  scanner_->SetController(9, OrrinController{kSysid, kIp, 7007});
  EXPECT_EQ(session_->IsSystemIdValid(), 1);
  EXPECT_EQ(session_->ScannerId(), 9u);
  EXPECT_EQ(session_->Port(), 7007u);

  scanner_->Calls().SetResult(OrrinOp::GetCommPortNumber, E_FAIL);
  EXPECT_EQ(session_->IsSystemIdValid(), 1);
  EXPECT_EQ(session_->Port(), 0u);

  scanner_->RemoveController(9);
  EXPECT_EQ(session_->IsSystemIdValid(), -2);
  EXPECT_EQ(session_->ScannerId(), 0u) << "an unknown controller has no scanner id";
}

struct DifferentCase {
  const char* name;
  const char16_t* sessionSysid;
  std::u16string scannerSysid;
};

class SystemIdDiffers : public ConnectionTest, public ::testing::WithParamInterface<DifferentCase> {};

// ScriptedLookup finds every system id, so the ids are compared and the answer is -1, unlike the
// -2 of a controller that is not found. A value that is empty on either side, or on both, also
// gives -1.
TEST_P(SystemIdDiffers, GivesMinusOne) {
  auto lookup = MakeComObject<ScriptedLookup>();
  lookup->sysid = GetParam().scannerSysid;
  Build(0, ComPtr<IOrrin>(lookup.Get()));
  CComBSTR ip(kIp), sysid(GetParam().sessionSysid);
  session_->SetIdentity(0, ip, sysid, kScannerId);
  EXPECT_EQ(session_->IsSystemIdValid(), -1);
}

INSTANTIATE_TEST_SUITE_P(Table, SystemIdDiffers,
                         ::testing::Values(DifferentCase{"Different", kSysid, u"ABC-124"},
                                           DifferentCase{"ScannerEmpty", kSysid, u""},
                                           DifferentCase{"SessionEmpty", u"", kSysid},
                                           DifferentCase{"BothEmpty", u"", u""}),
                         [](const ::testing::TestParamInfo<DifferentCase>& p) { return p.param.name; });

TEST_F(ConnectionTest, ChangedAddressIsTakenOver) {
  scanner_->SetController(kScannerId, OrrinController{kSysid, u"10.0.0.7", 6002});
  EXPECT_TRUE(session_->ReplaceIpAddrIfChanged());
  EXPECT_EQ(session_->IpAddress().View(), u"10.0.0.7");
  EXPECT_EQ(session_->Port(), 6002u);
  EXPECT_TRUE(capture_.Contains(
      "CAsyncServer::ReplaceIpAddrIfChanged, ipaddr changed to 10.0.0.7, guid=ABC-123, netscid=5, this=0x"));
}

// Addresses that differ only in case count as equal. The stored spelling is kept and no change is
// traced.
TEST_F(ConnectionTest, SameAddressInOtherCaseIsKept) {
  CComBSTR ip(u"ctrl.local"), sysid(kSysid);
  session_->SetIdentity(0, ip, sysid, kScannerId);
  scanner_->SetController(kScannerId, OrrinController{kSysid, u"CTRL.LOCAL", 0});
  EXPECT_TRUE(session_->ReplaceIpAddrIfChanged());
  EXPECT_EQ(session_->IpAddress().View(), u"ctrl.local");
  EXPECT_FALSE(capture_.Contains("ipaddr changed"));
}

// Local mode keeps kIp even though the scanner reports another address, and still returns true.
TEST_F(ConnectionTest, LocalModeKeepsItsAddress) {
  Build(kLocalConnectionMode);
  scanner_->SetController(kScannerId, OrrinController{kSysid, u"10.0.0.7", 0});
  EXPECT_TRUE(session_->ReplaceIpAddrIfChanged());
  EXPECT_EQ(session_->IpAddress().View(), kIp);
}

struct AddressFailureCase {
  const char* name;
  OrrinOp failing;
  bool refuseLookup;
  DWORD scannerId;
  std::u16string address;
  bool expected;
  const char* trace;
};

class AddressCheck : public ConnectionTest, public ::testing::WithParamInterface<AddressFailureCase> {};

// In every case the session's address stays kIp. Only PortFails returns true, because its address
// is readable and unchanged. The failure is traced under RefreshNetscan.
TEST_P(AddressCheck, Answers) {
  const AddressFailureCase& c = GetParam();
  scanner_->SetController(kScannerId, OrrinController{kSysid, c.address, 6001});
  if (c.failing != OrrinOp::kCount) scanner_->Calls().SetResult(c.failing, E_FAIL);
  scanner_->SetRefused(IID_IOrrinLookup, c.refuseLookup);
  CComBSTR ip(kIp), sysid(kSysid);
  session_->SetIdentity(0, ip, sysid, c.scannerId);

  EXPECT_EQ(session_->ReplaceIpAddrIfChanged(), c.expected);
  EXPECT_EQ(session_->IpAddress().View(), kIp);
  if (c.trace) {
    EXPECT_TRUE(capture_.Contains(c.trace)) << capture_.Text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddressCheck,
    ::testing::Values(
        AddressFailureCase{"LookupRefused", OrrinOp::kCount, true, kScannerId, u"10.0.0.7", false,
                           "Error: CAsyncServer::ReplaceIpAddrIfChanged()  error qi\n"},
        AddressFailureCase{"NoScannerId", OrrinOp::kCount, false, 0, u"10.0.0.7", false, nullptr},
        AddressFailureCase{"AddressFails", OrrinOp::GetCtrlAddress, false, kScannerId, u"10.0.0.7", false,
                           "Error: CAsyncServer::RefreshNetscan() GetCtrlAddress() hr=0x80004005\n"},
        AddressFailureCase{"EmptyAddress", OrrinOp::kCount, false, kScannerId, u"", false, nullptr},
        AddressFailureCase{"PortFails", OrrinOp::GetCommPortNumber, false, kScannerId, kIp, true,
                           "Error: CAsyncServer::RefreshNetscan() GetCommPortNumber() hr=0x80004005\n"}),
    [](const ::testing::TestParamInfo<AddressFailureCase>& p) { return p.param.name; });

// --- Reconnect ----------------------------------------------------------------------

TEST_F(ConnectionTest, ReconnectWithUnknownSystemIdAsksTheScannerAgainLater) {
  // An unknown system id stops Reconnect with E_FAIL before the link is disconnected or connected.
  scanner_->RemoveController(kScannerId);
  EXPECT_EQ(session_->Reconnect(), E_FAIL);
  EXPECT_TRUE(capture_.Contains("Error: CAsyncServer::Reconnect() try get data from netscan\n"));
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Disconnect), 0);
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Connect), 0);
}

// The scanner reports another system id for the session's scanner id, so Reconnect refuses and
// never touches the link.
TEST_F(ConnectionTest, ReconnectNeverConnectsToAnotherController) {
  auto lookup = MakeComObject<ScriptedLookup>();
  lookup->sysid = u"SOMEONE-ELSE";
  Build(0, ComPtr<IOrrin>(lookup.Get()));
  EXPECT_EQ(session_->Reconnect(), E_FAIL);
  EXPECT_TRUE(capture_.Contains("Error: CAsyncServer::Reconnect() sysid changed, no reconnect\n"));
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Disconnect), 0);
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Connect), 0);
}

// A failed address read stops Reconnect before it disconnects.
TEST_F(ConnectionTest, ReconnectFailsWhenTheAddressCannotBeRead) {
  scanner_->Calls().SetResult(OrrinOp::GetCtrlAddress, E_FAIL);
  EXPECT_EQ(session_->Reconnect(), E_FAIL);
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Disconnect), 0);
}

TEST_F(ConnectionTest, ReconnectClosesThenConnectsOnItsOwnThreadToTheNewAddress) {
  SetTraceLevelValue(kTraceSession);
  scanner_->SetController(kScannerId, OrrinController{kSysid, u"10.0.0.7", 6002});

  EXPECT_EQ(session_->Reconnect(), S_OK);
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Disconnect), 1);
  ASSERT_TRUE(link_->Calls().WaitFor(AshlinkOp::Connect, 1));
  const AshlinkConnectCall call = link_->Connects()[0];
  EXPECT_EQ(call.ip, u"10.0.0.7");
  EXPECT_EQ(call.port, 6002u);
  EXPECT_TRUE(capture_.Contains("CAsyncServer::Reconnect 10.0.0.7 this=0x"));
  EXPECT_TRUE(capture_.Contains("CAsyncServer::InternalDisconnect ip=10.0.0.7 guid=ABC-123 netscid=5 this=0x"));
}

// Without kTraceSession, Reconnect writes no trace line.
TEST_F(ConnectionTest, ReconnectLinesNeedTheirTraceBit) {
  ASSERT_EQ(session_->Reconnect(), S_OK);
  ASSERT_TRUE(link_->Calls().WaitFor(AshlinkOp::Connect, 1));
  EXPECT_FALSE(capture_.Contains("CAsyncServer::Reconnect "));
}

// --- Connection-state subscription --------------------------------------------------

class ConnectionSubscription : public ConnectionTest {
 protected:
  // Subscribes sink under cookie with userDef, 77 by default, for kInProcessOwner. The request
  // completes through callback_.
  HRESULT Subscribe(IUnknown* sink, DWORD cookie, ULONG userDef = 77) {
    RobInParams in = In(callback_.Get());
    RobEventParams ev{};
    ev.pSink = sink;
    ev.userDef = userDef;
    return session_->SubscribeOnCtrlConnectionEvent(&in, &ev, cookie, kInProcessOwner);
  }
  ComPtr<FakeEventSink> sink_ = MakeComObject<FakeEventSink>();
};

// In sSession the cookie is recorded as kConnectionState and the request completes "TRUE". The
// sink is told CONNECTED at once, with S_OK, the subscription's userDef and event id 0.
TEST_F(ConnectionSubscription, InSessionTheNewSubscriberHearsConnected) {
  session_->Worker()->SetState(sSession);
  EXPECT_EQ(Subscribe(sink_.Get(), 41), S_OK);

  EXPECT_EQ(session_->Cookies().Find(41), CookieTable::kConnectionState);
  ASSERT_EQ(callback_->Completions().size(), 1u);
  EXPECT_EQ(Text(callback_->Completions()[0]), u"TRUE");
  ASSERT_EQ(sink_->Events().size(), 1u);
  const SinkEventRecord event = sink_->Events()[0];
  EXPECT_EQ(event.status, S_OK);
  EXPECT_EQ(event.data.text, u"CONNECTED");
  EXPECT_EQ(event.userDef, 77u);
  EXPECT_EQ(event.eventId, 0u);
  EXPECT_EQ(session_->ConnectionSubscribers().Count(), 1u);
}

struct NotConnectedCase {
  const char* name;
  LONG state;
  bool linkDown;
};

class NotYetConnected : public ConnectionSubscription, public ::testing::WithParamInterface<NotConnectedCase> {};

// Outside sSession, or in sSession after a link-down status, the subscription still completes
// TRUE. The sink's first event is NOTCONNECTED with ROB_E_NOT_CONNECTED.
TEST_P(NotYetConnected, TheNewSubscriberHearsNotConnected) {
  if (GetParam().linkDown) session_->Status(BRENNIC_LINK_DOWN, nullptr);
  session_->Worker()->SetState(GetParam().state);
  EXPECT_EQ(Subscribe(sink_.Get(), 42), S_OK);
  EXPECT_EQ(Text(callback_->Completions().at(0)), u"TRUE");
  ASSERT_EQ(sink_->Events().size(), 1u);
  EXPECT_EQ(sink_->Events()[0].status, ROB_E_NOT_CONNECTED);
  EXPECT_EQ(sink_->Events()[0].data.text, u"NOTCONNECTED");
}

INSTANTIATE_TEST_SUITE_P(States, NotYetConnected,
                         ::testing::Values(NotConnectedCase{"Init", sInit, false},
                                           NotConnectedCase{"SessionWait", sSessionWait, false},
                                           NotConnectedCase{"SessionButLinkDown", sSession, true}),
                         [](const ::testing::TestParamInfo<NotConnectedCase>& p) { return p.param.name; });

// A missing sink, or missing event parameters, is refused with E_INVALIDARG before any completion.
// No cookie is recorded.
TEST_F(ConnectionSubscription, WithoutSinkIsRefusedUncompleted) {
  RobInParams in = In(callback_.Get());
  RobEventParams ev{};
  EXPECT_EQ(session_->SubscribeOnCtrlConnectionEvent(&in, &ev, 1, kInProcessOwner), E_INVALIDARG);
  EXPECT_EQ(session_->SubscribeOnCtrlConnectionEvent(&in, nullptr, 1, kInProcessOwner), E_INVALIDARG);
  EXPECT_TRUE(callback_->Completions().empty());
  EXPECT_EQ(session_->Cookies().Find(1), 0u);
}

// An object without the event-sink interface is refused with E_FAIL and completed FALSE. No cookie
// or subscriber is recorded, and nothing is sent to the object.
TEST_F(ConnectionSubscription, ASinkThatIsNotAnEventSinkIsRefused) {
  session_->Worker()->SetState(sSession);
  auto notASink = MakeComObject<FakeCallback>();
  EXPECT_EQ(Subscribe(notASink.Get(), 43), E_FAIL);
  EXPECT_EQ(Text(callback_->Completions().at(0)), u"FALSE");
  EXPECT_EQ(session_->Cookies().Find(43), 0u);
  EXPECT_EQ(session_->ConnectionSubscribers().Count(), 0u);
  EXPECT_TRUE(notASink->Completions().empty());
}

// A cookie already in the table is traced, but the subscribe still returns S_OK and the existing
// entry keeps its kind.
TEST_F(ConnectionSubscription, ACookieAlreadyTakenIsTraced) {
  ASSERT_TRUE(session_->Cookies().Add(44, CookieTable::kEventSubscription, kInProcessOwner));
  EXPECT_EQ(Subscribe(sink_.Get(), 44), S_OK);
  EXPECT_TRUE(capture_.Contains("Error: CAsyncServer::SubscribeOnCtrlConnectionEvent add cookie to map cookie=44\n"));
  EXPECT_EQ(session_->Cookies().Find(44), CookieTable::kEventSubscription);
}

}  // namespace
