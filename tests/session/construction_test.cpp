// Session construction: the components are made through the class table in order,
// each failure ends construction with its own trace and result and leaves what was
// made to the destructor, and the components are wired to the session (Ferrow's
// defaults, the link's mode and scanner, the monitor and the scanner subscription).
// The worker is not started: the test thread reads what the session queues.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "common/trace.h"
#include "construction_harness.h"
#include "platform/codepage.h"
#include "session/reconnect_object_factory.h"

namespace {

using namespace construction_test;

// --- Missing identity ------------------------------------------------------------------

struct MissingIdentityCase {
  // Each case is named by this field; the name generator passed to INSTANTIATE_TEST_SUITE_P turns
  // it into the suffix of the test's name.
  const char* name;
  const char16_t* ip;  // null: no string at all
  const char16_t* sysid;
};

class MissingIdentityTest : public ::testing::TestWithParam<MissingIdentityCase> {};

// The identity check must come before anything else, so a refusal leaves no component made, none
// held by the session and no subscription on the scanner.
TEST_P(MissingIdentityTest, IsRefusedBeforeAnyComponentIsMade) {
  ConstructionHarness h;
  CAsyncServer& session = h.MakeSession();
  CComBSTR ip(GetParam().ip);
  CComBSTR sysid(GetParam().sysid);

  // FinalConstruct is called directly, not through Construct, so the test can pass its own address
  // and system id while the harness's scanner is present: the identity is then the only thing that
  // can be wrong.
  EXPECT_EQ(session.FinalConstruct(0, ip, sysid, kScannerId), E_INVALIDARG);

  // StepsBefore(0) is a vector with every one of the kStepCount entries false, so not even
  // Ferrow's class object may have been asked for an object.
  EXPECT_EQ(h.StepsSeen(), ConstructionHarness::StepsBefore(0));
  EXPECT_FALSE(session.Components().ferrow);
  EXPECT_FALSE(session.Components().link);
  EXPECT_EQ(h.Scanner().Calls().Count(OrrinOp::Subscribe), 0);
}

// Four cases: a null or empty system id with a good address, and a null or empty address with a
// good system id; each must give E_INVALIDARG.
INSTANTIATE_TEST_SUITE_P(Identity, MissingIdentityTest,
                         ::testing::Values(MissingIdentityCase{"NoSystemId", kIp, nullptr},
                                           MissingIdentityCase{"EmptySystemId", kIp, u""},
                                           MissingIdentityCase{"NoAddress", nullptr, kSysId},
                                           MissingIdentityCase{"EmptyAddress", u"", kSysId}),
                         [](const auto& p) { return std::string(p.param.name); });

// --- One failing step at a time ----------------------------------------------------------

struct FailureCase {
  const char* name;
  bool withScanner;
  // Arms one fake to fail after the session is made and before FinalConstruct runs; NoScanner arms
  // nothing, because its failure comes from making the session without a scanner.
  std::function<void(ConstructionHarness&)> breakStep;
  HRESULT expected;
  std::string trace;  // "{this}": the session's address
  // For example, LinkInitFails stops at kMonitorMade: Ferrow is created, initialised and given
  // host and user, the link is created and its Init called, and no monitor exists.
  size_t stoppedAt;   // the first step that must not have happened
};

// A function-local static, so the test and the name generator read the same list by index. Each
// trace carries the failing call's result. For ScannerRefusesOrrin the trace shows the refused
// query's code while construction returns E_FAIL. SubscribeFails prints its hr as signed decimal.
// SubscribeFails and ScannerRefusesLookup both stop at kPortAsked: the lookup interface is asked
// for only after subscribing.
const std::vector<FailureCase>& FailureCases() {
  static const std::vector<FailureCase> cases = {
      {"NoScanner", false, [](ConstructionHarness&) {}, E_FAIL,
       "CAsyncServer::FinalConstruct() No Orrin if 0x{this}", kFerrowCreated},
      {"FerrowNotCreated", true, [](ConstructionHarness& h) { h.FerrowFactory().SetResult(E_OUTOFMEMORY); },
       E_OUTOFMEMORY, "CAsyncServer::FinalConstruct() Couldn't create Ferrow 0x8007000e", kFerrowInit},
      {"FerrowInitFails", true, [](ConstructionHarness& h) { h.Ferrow().Calls().SetResult(FerrowOp::Init, E_FAIL); },
       E_FAIL, "CAsyncServer::FinalConstruct() Couldn't init Ferrow 0x80004005", kFerrowHostAndUser},
      {"SetHostAndUserFails", true,
       [](ConstructionHarness& h) { h.Ferrow().Calls().SetResult(FerrowOp::SetHostAndUser, E_ACCESSDENIED); },
       E_ACCESSDENIED, "CAsyncServer::FinalConstruct() Couldn't call SetHostAndUser Ferrow 0x80070005",
       kLinkCreated},
      {"LinkNotCreated", true, [](ConstructionHarness& h) { h.LinkFactory().SetResult(REGDB_E_CLASSNOTREG); },
       REGDB_E_CLASSNOTREG, "CAsyncServer::FinalConstruct() Couldn't create Ashlink 0x80040154", kLinkInit},
      {"LinkInitFails", true,
       [](ConstructionHarness& h) { h.Link().Calls().SetResult(AshlinkOp::Init, E_UNEXPECTED); },
       E_UNEXPECTED, "CAsyncServer::FinalConstruct() Couldn't init Ashlink 0x8000ffff", kMonitorMade},
      {"ScannerRefusesOrrin", true, [](ConstructionHarness& h) { h.Scanner().SetRefused(IID_IOrrin, true); }, E_FAIL,
       "CAsyncServer::FinalConstruct() Couldn't qi for Orrin 0x80004002", kScannerTaken},
      {"ScannerRefusesSubscribe", true,
       [](ConstructionHarness& h) { h.Scanner().SetRefused(IID_IOrrinSubscribe, true); }, E_NOINTERFACE,
       "CAsyncServer::FinalConstruct() Couldn't qi for IOrrinSubscribe 0x80004002", kReconnectCreated},
      {"ReconnectObjectNotCreated", true,
       [](ConstructionHarness& h) { h.ReconnectFactory().SetResult(E_OUTOFMEMORY); }, E_OUTOFMEMORY,
       "CAsyncServer::FinalConstruct() create reconect object hr=0x8007000e 0x{this}", kSubscribed},
      {"SubscribeFails", true,
       [](ConstructionHarness& h) { h.Scanner().Calls().SetResult(OrrinOp::Subscribe, E_FAIL); },
       E_FAIL, "CAsyncServer::FinalConstruct() subscribe on controllers hr=-2147467259 0x{this}", kPortAsked},
      {"ScannerRefusesLookup", true, [](ConstructionHarness& h) { h.Scanner().SetRefused(IID_IOrrinLookup, true); },
       E_UNEXPECTED, "CAsyncServer::FinalConstruct()  error qi for netscan", kPortAsked},
  };
  return cases;
}

// The parameter is an index into FailureCases().
class FailingStepTest : public ::testing::TestWithParam<size_t> {};

TEST_P(FailingStepTest, EndsConstructionWithItsTraceAndResult) {
  const FailureCase& c = FailureCases()[GetParam()];
  ConstructionHarness h;
  // Counts are read before the session exists, so the checks after DestroySession show that every
  // reference the session took on Ferrow and the link is given back, whichever step failed.
  const ULONG ferrowRefs = h.Ferrow().RefCount();
  const ULONG linkRefs = h.Link().RefCount();
  CAsyncServer& session = h.MakeSession(c.withScanner);
  c.breakStep(h);
  // Capture starts here, so only construction's output is searched.
  DebugCapture capture;

  EXPECT_EQ(session.FinalConstruct(0, CComBSTR(kIp), CComBSTR(kSysId), kScannerId), c.expected);

  // The trace must be one whole piece of output; WithAddress puts in the session's address the way
  // trace lines format it.
  EXPECT_TRUE(HasPiece(capture, WithAddress(c.trace, &session))) << capture.Text();
  EXPECT_EQ(h.StepsSeen(), ConstructionHarness::StepsBefore(c.stoppedAt));
  // What was made before the failure stays with the session until it goes.
  h.DestroySession();
  EXPECT_EQ(h.Ferrow().RefCount(), ferrowRefs);
  EXPECT_EQ(h.Link().RefCount(), linkRefs);
}

// One instance per case, index 0 to size()-1, each named after its case.
INSTANTIATE_TEST_SUITE_P(Steps, FailingStepTest, ::testing::Range<size_t>(0, FailureCases().size()),
                         [](const auto& p) { return std::string(FailureCases()[p.param].name); });

// --- Wiring ---------------------------------------------------------------------------------

class ConstructionTest : public ::testing::Test {
 protected:
  // Restores the trace level, because a test here raises it to every bit.
  void TearDown() override { SetTraceLevelValue(kInitialTraceLevel); }
  ConstructionHarness h_;
};

// Two harnesses at once would share the class table: one per mode, in turn.
TEST(Construction, ComponentsGetTheModeAndFerrowTheDefaultUser) {
  // Each mode gets its own harness, made and destroyed within the iteration, so its class
  // registrations are gone before the next mode's harness registers its own.
  for (LONG mode : {LONG{0}, kLocalConnectionMode}) {
    SCOPED_TRACE(mode);
    ConstructionHarness h;
    CAsyncServer& session = h.MakeSession();
    ASSERT_EQ(h.Construct(mode), S_OK);

    // StepsBefore(kStepCount) marks every step as seen.
    EXPECT_EQ(h.StepsSeen(), ConstructionHarness::StepsBefore(kStepCount));
    const std::vector<FerrowCall> calls = h.Ferrow().History();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, FerrowOp::Init);
    EXPECT_EQ(calls[0].numbers, std::vector<LONG>{mode});
    EXPECT_EQ(calls[1].op, FerrowOp::SetHostAndUser);
    // With no defaults set on the session, Ferrow gets the controller's address as host and the
    // built-in user and password.
    EXPECT_EQ(calls[1].texts, (std::vector<std::u16string>{kIp, u"celox", u"vindel"}));
    EXPECT_EQ(calls[1].numbers, std::vector<LONG>{0});
    EXPECT_EQ(h.Link().InitMode(), mode);
    EXPECT_EQ(session.IpAddress().View(), kIp);
    EXPECT_EQ(session.SystemId().View(), kSysId);
    // A session is local only in kLocalConnectionMode; mode 0 is not local.
    EXPECT_EQ(session.IsLocal(), mode == kLocalConnectionMode);
  }
}

TEST_F(ConstructionTest, FerrowGetsTheConfiguredUserAndThePasswordIsNeverTraced) {
  // Every trace bit is on, so no trace level could hide the password if it were written.
  SetTraceLevelValue(0xFFFFFFFF);
  CAsyncServer& session = h_.MakeSession();
  // Only user and password are set here; the listed-networks test gives the third field.
  session.SetFtpDefaults({u"service", u"Pa55-word"});
  h_.Scanner().SetController(kScannerId, OrrinController{kSysId, kIp, 0, 5, 6});  // also a failing port lookup
  DebugCapture capture;

  ASSERT_EQ(h_.Construct(), S_OK);

  const std::vector<FerrowCall> calls = h_.Ferrow().CallsOf(FerrowOp::SetHostAndUser);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].texts, (std::vector<std::u16string>{kIp, u"service", u"Pa55-word"}));
  // Searches all captured text, not just whole pieces.
  EXPECT_FALSE(capture.Contains("Pa55-word"));
}

// One harness at a time (see above). The defaults are the cell's: a controller on no
// listed network (a host some client named) is given none, and a list that does not
// read admits nobody.
TEST(Construction, FerrowGetsTheDefaultsOnlyForControllersOnTheListedNetworks) {
  // The network list handed to SetFtpDefaults, and the user and password Ferrow must then get.
  struct Case {
    std::u16string networks;
    std::u16string user;
    std::u16string password;
  };
  for (const Case& c : {Case{u"10.0.0.0/8", u"service", u"Pa55-word"}, Case{u"192.168.0.0/16 127.0.0.0/8", u"", u""},
                        Case{u"10.0.0.0/8 10.20.30.0/33", u"", u""}, Case{u"", u"", u""}}) {
    ConstructionHarness h;
    CAsyncServer& session = h.MakeSession();
    session.SetFtpDefaults({u"service", u"Pa55-word", c.networks});
    h.Scanner().SetController(kScannerId, OrrinController{kSysId, kIp, 0, 5, 6});
    ASSERT_EQ(h.Construct(), S_OK);
    const std::vector<FerrowCall> calls = h.Ferrow().CallsOf(FerrowOp::SetHostAndUser);
    ASSERT_EQ(calls.size(), 1u);
    // The network list is printed with a failure to show which case it was.
    EXPECT_EQ(calls[0].texts, (std::vector<std::u16string>{kIp, c.user, c.password})) << WideToUtf8(c.networks);
  }
}

TEST_F(ConstructionTest, TheLinkSharesTheServerObjectsScanner) {
  // Taken before the session exists, because the harness and the link may already hold the
  // scanner.
  const ULONG before = h_.Scanner().RefCount();
  h_.MakeSession();
  ASSERT_EQ(h_.Construct(), S_OK);
  // The session's own reference, its subscription interface and the link's.
  EXPECT_EQ(h_.Scanner().RefCount(), before + 3);
  h_.DestroySession();
  EXPECT_EQ(h_.Scanner().RefCount(), before + 1) << "only the link, which the test still holds, keeps it";
}

TEST_F(ConstructionTest, PortAndScannerIdComeFromTheScanner) {
  CAsyncServer& session = h_.MakeSession();
  ASSERT_EQ(h_.Construct(), S_OK);
  // The port comes from the controller record the harness registered for kScannerId, and the
  // scanner id is the one passed to FinalConstruct.
  EXPECT_EQ(session.Port(), kPort);
  EXPECT_EQ(session.ScannerId(), kScannerId);
  // The port is asked for exactly once.
  EXPECT_EQ(h_.Scanner().Calls().Count(OrrinOp::GetCommPortNumber), 1);
}

TEST_F(ConstructionTest, AFailedPortLookupIsTracedLeavesPortZeroAndGoesOn) {
  h_.Scanner().SetController(kScannerId, OrrinController{kSysId, kIp, 0, 5, 6});  // no port: the lookup fails
  CAsyncServer& session = h_.MakeSession();
  DebugCapture capture;

  // A failed port lookup is not fatal: construction still returns S_OK.
  EXPECT_EQ(h_.Construct(), S_OK);

  // The trace text has two spaces after the parentheses, as the session writes it.
  EXPECT_TRUE(HasPiece(capture, "CAsyncServer::FinalConstruct()  error get portno from netscan")) << capture.Text();
  EXPECT_EQ(session.Port(), 0u);
  EXPECT_EQ(h_.Scanner().Calls().Count(OrrinOp::GetCtrlInfo), 1) << "construction goes on to the version";
}

TEST_F(ConstructionTest, TheResultIsThatOfTheVersionQuery) {
  // Every step before the version query succeeds, so any failure in the result can only come from
  // that query.
  h_.Scanner().Calls().SetResult(OrrinOp::GetCtrlInfo, E_ACCESSDENIED);
  CAsyncServer& session = h_.MakeSession();
  EXPECT_EQ(h_.Construct(), E_ACCESSDENIED);
  // Without a version, Ferrow's second interface is neither taken nor switched on.
  EXPECT_FALSE(session.Components().ferrow2) << "no version, no second interface";
  EXPECT_EQ(h_.Ferrow().Calls().Count(FerrowOp::SetOption), 0);
}

TEST_F(ConstructionTest, SubscribesTheReconnectObjectOnTheScanner) {
  h_.MakeSession();
  ASSERT_EQ(h_.Construct(), S_OK);

  const std::vector<OrrinSubscription> subs = h_.Scanner().Subscriptions();
  ASSERT_EQ(subs.size(), 1u);
  // The subscription is for the robot-object events with type 0. Its user value is the scanner id,
  // and it asks for the data to be carried.
  EXPECT_EQ(subs[0].riid, IID__IRobObjectEvents);
  EXPECT_EQ(subs[0].subscriptionType, 0u);
  EXPECT_EQ(subs[0].userDef, kScannerId);  // no address of the server's goes to the scanner
  EXPECT_EQ(subs[0].containData, RobContainData::Data);

  // The reconnect object knows the session: a lost report reaches the worker's queue.
  EXPECT_EQ(h_.Scanner().NotifyChange(kScannerId, kOrrinControllerLost, 1), S_OK);
  EXPECT_EQ(h_.TakeQueued(), std::vector<DWORD>{CAS_NETSCAN_LOST_CONNECTION});
}

// A scanner that may report from the moment it holds the subscription, on a thread
// of its own: the worker then hands the report to the data handler.
class WatchingScanner : public FakeOrrin {
 public:
  // Runs at the start of Subscribe, before the base class records the subscription, while
  // FinalConstruct is still in progress.
  std::function<void()> duringSubscribe;
  HRESULT Subscribe(RobEventParams* sink, ULONG* cookie) override {
    if (duringSubscribe) duringSubscribe();
    return FakeOrrin::Subscribe(sink, cookie);
  }
};

// The scanner may report as soon as it holds the subscription, so the data handler must already
// exist when Subscribe is called.
TEST_F(ConstructionTest, TheDataHandlerIsThereBeforeTheScannerCanReport) {
  auto scanner = MakeComObject<WatchingScanner>();
  scanner->SetController(kScannerId, OrrinController{kSysId, kIp, kPort, 5, 6});
  CAsyncServer& session = h_.MakeSessionWith(scanner.Get());
  bool handlerThere = false;
  // The lambda reads the session while construction is still running inside Subscribe.
  scanner->duringSubscribe = [&] { handlerThere = session.Components().dataHandler != nullptr; };
  ASSERT_EQ(h_.Construct(), S_OK);
  EXPECT_TRUE(handlerThere);
}

TEST_F(ConstructionTest, TheMonitorReportsToTheSession) {
  h_.MakeSession();
  ASSERT_EQ(h_.Construct(), S_OK);
  // Null if the session has no monitor, and the ASSERT then stops the test.
  ComPtr<_IAshlinkMonitor> status = h_.MonitorStatus();
  ASSERT_TRUE(status);

  FILETIME now{};
  // Status returns before the report is queued, because the report is posted from the monitor's
  // own thread.
  EXPECT_EQ(status->Status(BRENNIC_CONNECT, &now), S_OK);

  // The report arrives on a thread of the monitor's own.
  CommandMessage* raw = nullptr;
  // Waits up to kFakeWaitMs for the report to arrive. A return of 2 with a message is how
  // TakeQueued also recognises a message taken from the queue.
  ASSERT_EQ(h_.Session().Worker()->WaitForMessage(&raw, kFakeWaitMs), 2);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->code, static_cast<DWORD>(CAS_LINK_UP));
  // No worker runs, so the test disposes of the message itself.
  DiscardMessage(raw);
}

TEST_F(ConstructionTest, TheHostsReconnectClassServesTheSession) {
  // The host's real reconnect class object takes the place of the counting fake in the class
  // table.
  ComPtr<IClassFactory> hostClass = CReconnectObjectFactory::Create();
  ASSERT_TRUE(hostClass);
  h_.UseReconnectClass(hostClass.Get());
  h_.MakeSession();

  ASSERT_EQ(h_.Construct(), S_OK);

  // The counting fake made nothing, so the session's reconnect object came from the host's class.
  // That object still queues a lost connection when the controller is reported gone.
  EXPECT_EQ(h_.ReconnectFactory().Creations(), 0);
  EXPECT_EQ(h_.Scanner().NotifyChange(kScannerId, kOrrinControllerGone, 0), S_OK);
  EXPECT_EQ(h_.TakeQueued(), std::vector<DWORD>{CAS_NETSCAN_LOST_CONNECTION});
}

// --- Controller version and Ferrow's second interface ------------------------------------

struct VersionCase {
  ULONG major;
  ULONG minor;
  // Whether Ferrow's second interface is expected to be held and switched on.
  bool second;
};

class ControllerVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(ControllerVersionTest, FromVersion5Point6OnFerrowsSecondInterfaceIsSwitchedOn) {
  const VersionCase& c = GetParam();
  ConstructionHarness h;
  // The controller's version is the last two fields of its record: major, then minor.
  h.Scanner().SetController(kScannerId, OrrinController{kSysId, kIp, kPort, c.major, c.minor});
  CAsyncServer& session = h.MakeSession();

  ASSERT_EQ(h.Construct(), S_OK);

  EXPECT_EQ(static_cast<bool>(session.Components().ferrow2), c.second);
  const std::vector<FerrowCall> options = h.Ferrow().CallsOf(FerrowOp::SetOption);
  if (c.second) {
    ASSERT_EQ(options.size(), 1u);
    // A single SetOption call that turns the extended-transfer option on with the value 1.
    EXPECT_EQ(options[0].numbers, (std::vector<LONG>{kFerrowOptionExtendedTransfer, 1}));
  } else {
    EXPECT_TRUE(options.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, ControllerVersionTest,
                         ::testing::Values(VersionCase{5, 5, false}, VersionCase{5, 6, true}, VersionCase{5, 7, true},
                                           VersionCase{4, 9, false}, VersionCase{6, 0, true},
                                           VersionCase{0, 0, false}));

TEST(ControllerVersion, AFerrowWithoutTheSecondInterfaceIsUsedAsItIs) {
  ConstructionHarness h;
  // The harness controller reports 5.6, a version that switches the interface on, so only Ferrow's
  // refusal keeps it off. Construction still succeeds with the first interface alone.
  h.Ferrow().SetRefused(IID_IFerrow2, true);
  CAsyncServer& session = h.MakeSession();

  EXPECT_EQ(h.Construct(), S_OK);

  EXPECT_FALSE(session.Components().ferrow2);
  EXPECT_TRUE(session.Components().ferrow);
  EXPECT_EQ(h.Ferrow().Calls().Count(FerrowOp::SetOption), 0);
}

}  // namespace
