// Session teardown: the worker-side part (the scanner subscription ends, connected
// clients are counted and the link is closed once, the link's disconnect report is
// awaited at most 100 tries, the server object is told) and the destructor, after
// which neither the scanner nor the link reaches the session any more.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/timing.h"
#include "construction_harness.h"

namespace {

using namespace construction_test;

constexpr char kNoReport[] = "CAsyncServer::FinalRelease ashlink didn't disconnect";

// A session made as the server object makes it: worker first, then construction.
void StartAndConstruct(ConstructionHarness& h) {
  CAsyncServer& session = h.MakeSession();
  ASSERT_EQ(session.StartWorker(), 0);
  ASSERT_EQ(h.Construct(), S_OK);
}

// The link-up that the first connect brings asks the controller for its FTP
// credentials and holds the worker until the answer: the link answers at once.
void ConnectClients(ConstructionHarness& h, int clients) {
  h.Link().SetResponder([](const AshlinkSendCall&) -> std::optional<LinkAnswer> {
    return LinkAnswer{S_OK, u"user: ftpuser pwd: Pw-7b1c9 max: 8000 opt: 1 lim: 4000", 1};
  });
  for (int i = 0; i < clients; ++i) ASSERT_EQ(h.QueueConnect(), S_OK);
  ASSERT_TRUE(h.SyncWithWorker());
  ASSERT_EQ(h.Session().ConnectCount(), clients);
  ASSERT_EQ(h.Link().Calls().Count(AshlinkOp::Connect), 1);
}

TEST(Teardown, TwoConnectedClientsAreCountedTheLinkIsClosedOnceAndItsReportAwaited) {
  ConstructionHarness h;
  StartAndConstruct(h);
  ConnectClients(h, 2);
  DebugCapture capture;

  ASSERT_EQ(h.Session().InsertMsg(NewSessionMessage(CAS_FINALRELEASE)), S_OK);

  // Durations are not scaled: without the link's report the wait would last 30 s.
  ASSERT_EQ(WaitForSingleObject(h.ReleaseDone(), kFakeWaitMs), WAIT_OBJECT_0);
  EXPECT_TRUE(HasPiece(capture, "CAsyncServer::FinalRelease, connect count=2")) << capture.Text();
  EXPECT_EQ(h.Link().Calls().Count(AshlinkOp::Disconnect), 1);
  EXPECT_FALSE(HasPiece(capture, kNoReport));
  EXPECT_EQ(h.Session().ConnectCount(), 0);
  h.DestroySession();
}

TEST(Teardown, WaitsForALateDisconnectReport) {
  ConstructionHarness h;
  StartAndConstruct(h);
  ConnectClients(h, 1);
  h.Link().SetDisconnectReport(false);
  ComPtr<_IAshlinkMonitor> link = h.MonitorStatus();  // the link's reporting face
  ASSERT_TRUE(link);
  DebugCapture capture;

  ASSERT_EQ(h.Session().InsertMsg(NewSessionMessage(CAS_FINALRELEASE)), S_OK);
  ASSERT_TRUE(h.Link().Calls().WaitFor(AshlinkOp::Disconnect, 1));
  EXPECT_EQ(WaitForSingleObject(h.ReleaseDone(), 100), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the session must still wait for the report";

  FILETIME now{};
  EXPECT_EQ(link->Status(BRENNIC_DISCONNECT, &now), S_OK);

  ASSERT_EQ(WaitForSingleObject(h.ReleaseDone(), kFakeWaitMs), WAIT_OBJECT_0);
  EXPECT_TRUE(HasPiece(capture, "CAsyncServer::FinalRelease, connect count=1"));
  EXPECT_FALSE(HasPiece(capture, kNoReport));
  h.DestroySession();
}

// The remaining tests play the worker on the test thread: the queue shows what the
// teardown's wait took from it.

TEST(Teardown, ASessionAlreadyInExitDoesNotWait) {
  ConstructionHarness h;
  h.MakeSession();
  ASSERT_EQ(h.Construct(), S_OK);
  h.Session().Worker()->SetState(sExit);
  ASSERT_EQ(h.Session().InsertMsg(NewSessionMessage(CAS_LINK_DOWN)), S_OK);
  DebugCapture capture;

  h.RunOnTestThread(CAS_FINALRELEASE);

  EXPECT_EQ(WaitForSingleObject(h.ReleaseDone(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(h.TakeQueued(), std::vector<DWORD>{CAS_LINK_DOWN}) << "no try took a message";
  EXPECT_EQ(h.Link().Calls().Count(AshlinkOp::Disconnect), 0) << "no client was connected";
  EXPECT_FALSE(HasPiece(capture, kNoReport));
}

TEST(Teardown, WithoutTheReportItGivesUpAfterAHundredTries) {
  ScopedTimeScale fast(300);  // one try: 1 ms
  ConstructionHarness h;
  h.MakeSession();
  ASSERT_EQ(h.Construct(), S_OK);
  h.Session().Worker()->SetState(sConnect);  // a link that is connecting owes a report
  // Messages that are not the report: each try takes one and lets it go unhandled.
  constexpr size_t kQueued = 150;
  for (size_t i = 0; i < kQueued; ++i)
    ASSERT_EQ(h.Session().InsertMsg(NewSessionMessage(CAS_COMMUNICATION_ERROR)), S_OK);
  DebugCapture capture;

  h.RunOnTestThread(CAS_FINALRELEASE);

  EXPECT_TRUE(HasPiece(capture, kNoReport)) << capture.Text();
  EXPECT_EQ(h.TakeQueued().size(), kQueued - 100);
  EXPECT_EQ(WaitForSingleObject(h.ReleaseDone(), 0), WAIT_OBJECT_0);
}

TEST(Teardown, EndsTheScannerSubscription) {
  ConstructionHarness h;
  h.MakeSession();
  ASSERT_EQ(h.Construct(), S_OK);
  ASSERT_EQ(h.Scanner().Subscriptions().size(), 1u);
  h.Session().Worker()->SetState(sExit);
  DebugCapture capture;

  h.RunOnTestThread(CAS_FINALRELEASE);

  EXPECT_EQ(h.Scanner().Calls().Count(OrrinOp::Unsubscribe), 1);
  EXPECT_TRUE(h.Scanner().Subscriptions().empty()) << "the cookie of the subscription was given back";
  EXPECT_FALSE(capture.Contains("unsubscribe netscan"));
  EXPECT_EQ(WaitForSingleObject(h.ReleaseDone(), 0), WAIT_OBJECT_0);
}

TEST(Teardown, AScannerThatKeepsTheSubscriptionNoLongerReachesTheSession) {
  ConstructionHarness h;
  h.MakeSession();
  ASSERT_EQ(h.Construct(), S_OK);
  const ULONG cookie = h.Scanner().Subscriptions().at(0).cookie;
  h.Scanner().Calls().SetResult(OrrinOp::Unsubscribe, E_FAIL);
  h.Session().Worker()->SetState(sExit);
  DebugCapture capture;

  h.RunOnTestThread(CAS_FINALRELEASE);

  EXPECT_TRUE(HasPiece(capture, "CAsyncServer::FinalRelease unsubscribe netscan cookie=" + std::to_string(cookie)))
      << capture.Text();
  ASSERT_EQ(h.Scanner().Subscriptions().size(), 1u);
  EXPECT_EQ(h.Scanner().NotifyChange(kScannerId, kOrrinControllerLost, 1), E_FAIL);
  EXPECT_TRUE(h.TakeQueued().empty());

  h.DestroySession();
  EXPECT_EQ(h.Scanner().NotifyChange(kScannerId, kOrrinControllerFound, 1), E_FAIL);
}

TEST(Teardown, TheLinksReportsNoLongerReachTheSession) {
  ConstructionHarness h;
  h.MakeSession();
  ASSERT_EQ(h.Construct(), S_OK);
  ComPtr<_IAshlinkMonitor> link = h.MonitorStatus();
  ASSERT_TRUE(link);
  h.Session().Worker()->SetState(sExit);
  h.RunOnTestThread(CAS_FINALRELEASE);
  FILETIME now{};

  EXPECT_EQ(link->Status(BRENNIC_LINK_DOWN, &now), S_OK);
  EXPECT_TRUE(h.TakeQueued().empty());

  h.DestroySession();
  EXPECT_EQ(link->Status(BRENNIC_CONNECT, &now), S_OK);
}

// The server object runs the destructor alone when its wait for the worker-side
// teardown failed.
TEST(Teardown, TheDestructorAloneCutsTheCallbacksOffAndReleasesTheComponents) {
  ConstructionHarness h;
  h.Scanner().SetController(kScannerId, OrrinController{kSysId, kIp, kPort, 5, 6});
  const ULONG ferrowRefs = h.Ferrow().RefCount();
  const ULONG linkRefs = h.Link().RefCount();
  h.MakeSession();
  ASSERT_EQ(h.Construct(), S_OK);
  ASSERT_TRUE(h.Session().Components().ferrow2);
  ComPtr<_IAshlinkMonitor> link = h.MonitorStatus();

  h.DestroySession();

  EXPECT_EQ(h.Ferrow().RefCount(), ferrowRefs);
  EXPECT_EQ(h.Link().RefCount(), linkRefs);
  EXPECT_EQ(h.Scanner().NotifyChange(kScannerId, kOrrinControllerLost, 1), E_FAIL);
  FILETIME now{};
  EXPECT_EQ(link->Status(BRENNIC_LINK_DOWN, &now), S_OK);
}

}  // namespace
