// Whole paths of a session with its real worker: the fake link reports status on its
// own thread through a real link monitor, the fake scanner reports through the real
// reconnect object, and a recording data handler and connection-state subscriber
// show what the session did in which order. Durations are shortened, so each path
// takes a fraction of a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/timing.h"
#include "fakes/fake_ashlink.h"
#include "fakes/fake_client.h"
#include "fakes/fake_orrin.h"
#include "platform/codepage.h"
#include "platform/debug_output.h"
#include "platform/event.h"
#include "session/RobAsyncServer.h"
#include "session/ashlink_monitor.h"
#include "session/reconnect_object.h"
#include "session/session_data_handler.h"
#include "worker_test_harness.h"

namespace {

using Log = std::vector<std::string>;

constexpr char16_t kIp[] = u"192.168.1.10";
constexpr char16_t kSysid[] = u"ABC-123";
constexpr DWORD kScannerId = 5;
constexpr DWORD kSubscriberCookie = 7;
constexpr auto kLongWait = std::chrono::seconds(10);

// What the session did to its data handler and its connection-state subscriber, in
// the order it happened.
using PathLog = worker_test::CallLog;
using worker_test::RecordingDataHandler;

class SessionPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    SetScannerLostFlag(false);
    scanner_->SetController(kScannerId, OrrinController{kSysid, kIp, 0});
    // Every notification the subscriber gets goes into the log with its text.
    sink_->SetDuringOnChange([this] { log_.Add("notify:" + WideToUtf8(sink_->Events().back().data.text)); });

    releaseDone_ = CreateEvent(false, false);
    session_ = std::make_unique<CAsyncServer>(releaseDone_);
    CComBSTR ip(kIp), sysid(kSysid);
    session_->SetIdentity(0, ip, sysid, kScannerId);
    monitor_->Init(reinterpret_cast<LONG*>(session_.get()));
    reconnect_->Init(reinterpret_cast<LONG*>(session_.get()));

    RobEventParams scannerSink{};
    IID eventsIid = IID__IRobObjectEvents;
    scannerSink.riid = &eventsIid;
    scannerSink.pSink = static_cast<_IRobObjectEvents*>(reconnect_.Get());
    ASSERT_EQ(scanner_->Subscribe(&scannerSink, &scannerCookie_), S_OK);

    SessionComponents parts;
    parts.link = ComPtr<IAshlink>(link_.Get());
    parts.scanner = ComPtr<IOrrin>(scanner_.Get());
    parts.monitor = ComPtr<IAshlinkMonitor>(monitor_.Get());
    parts.dataHandler = &handler_;
    session_->AttachComponents(std::move(parts));
    ASSERT_EQ(session_->StartWorker(), 0);
  }

  // The server object's release: the worker-side teardown, then the destructor.
  void TearDown() override {
    ASSERT_EQ(session_->InsertMsg(NewSessionMessage(CAS_FINALRELEASE)), S_OK);
    EXPECT_EQ(WaitForSingleObject(releaseDone_, 10000), WAIT_OBJECT_0);
    scanner_->Unsubscribe(scannerCookie_);
    reconnect_->Detach();
    monitor_->Detach();
    session_.reset();
    EXPECT_TRUE(link_->WaitDelivered());
    CloseHandle(releaseDone_);
    SetScannerLostFlag(false);
  }

  // A client's Connect or Disconnect, queued as the server object queues it.
  void QueueClientCall(DWORD code, FakeCallback* callback) {
    auto msg = NewSessionMessage(code);
    RobInParams in{};
    in.pCallback = callback;
    callback->AddRef();  // the worker releases it
    msg->SetInParams(&in);
    msg->text1 = SysAllocString(kIp);
    ASSERT_EQ(session_->InsertMsg(std::move(msg)), S_OK);
  }
  void QueueSubscription() {
    auto msg = NewSessionMessage(CAS_SUBSCRIBE_NETWORK_EVENT);
    RobEventParams ev{};
    ev.pSink = static_cast<_IRobObjectEvents*>(sink_.Get());
    sink_->AddRef();  // the worker releases it
    msg->SetEventParams(&ev);
    msg->valueB = kSubscriberCookie;
    ASSERT_EQ(session_->InsertMsg(std::move(msg)), S_OK);
  }

  // The state, looked at every millisecond until it is `wanted` or time is up.
  bool WaitState(LONG wanted) {
    const auto until = std::chrono::steady_clock::now() + kLongWait;
    while (session_->State() != wanted) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // A first client opens the session, and a connection-state subscriber joins it.
  void Open() {
    auto client = MakeComObject<FakeCallback>();
    QueueClientCall(CAS_CONNECT, client.Get());
    ASSERT_TRUE(client->WaitCompletions(1));
    EXPECT_EQ(client->Completions()[0].status, S_OK);
    EXPECT_EQ(client->Completions()[0].data.text, u"True");
    ASSERT_TRUE(WaitState(sSession)) << "state " << session_->State();
    QueueSubscription();
    ASSERT_TRUE(log_.WaitForSequence(0, {"disable", "reestablish", "enable", "notify:CONNECTED"}));
  }

  ScopedTimeScale scale_{100};  // before any thread that reads durations starts
  DebugCapture capture_;
  PathLog log_;
  RecordingDataHandler handler_{log_};
  ComPtr<FakeAshlink> link_ = MakeComObject<FakeAshlink>();
  ComPtr<FakeOrrin> scanner_ = MakeComObject<FakeOrrin>();
  ComPtr<FakeEventSink> sink_ = MakeComObject<FakeEventSink>();
  ComPtr<CAshlinkMonitor> monitor_ = ComPtr<CAshlinkMonitor>::Attach(new CAshlinkMonitor());
  ComPtr<CReconnectObject> reconnect_ = CReconnectObject::Create();
  ULONG scannerCookie_ = 0;
  HANDLE releaseDone_ = nullptr;
  std::unique_ptr<CAsyncServer> session_;
};

TEST_F(SessionPaths, OpenConnectsTheLinkOnceAndResubscribes) {
  Open();
  // eLinkUp reaches sSession only from sConnect: eConnect came first.
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Connect), 1);
  EXPECT_EQ(link_->Connects()[0].ip, kIp);
  EXPECT_EQ(session_->ConnectCount(), 1);
}

TEST_F(SessionPaths, LastClientLeavesAndTheLinkCloses) {
  Open();
  auto client = MakeComObject<FakeCallback>();
  QueueClientCall(CAS_DISCONNECT, client.Get());
  ASSERT_TRUE(client->WaitCompletions(1));
  EXPECT_EQ(client->Completions()[0].data.text, u"True");
  // sSession, eDisconnect, sShutdown, then the link's report: eAshlinkDiscon, sExit.
  ASSERT_TRUE(WaitState(sExit)) << "state " << session_->State();
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Disconnect), 1);
  EXPECT_EQ(session_->ConnectCount(), 0);
}

TEST_F(SessionPaths, LostLinkIsReconnectedAfterTheDeadline) {
  Open();
  const size_t mark = log_.Size();
  ASSERT_EQ(link_->ReportStatus(BRENNIC_LINK_DOWN), S_OK);

  ASSERT_TRUE(log_.WaitForSequence(mark, {"invalidate", "notify:E_CONNECT", "disable", "reestablish",
                                          "notify:CONNECTED", "enable"}))
      << ::testing::PrintToString(log_.Entries());
  ASSERT_TRUE(WaitState(sSession));
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Disconnect), 1) << "the reconnect closes the link first";
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Connect), 2);
  EXPECT_EQ(scanner_->RefreshedIds(), std::vector<ULONG>{kScannerId}) << "the first reconnect refreshes the scanner";

  // Nothing between the re-established subscriptions and the enabling.
  const Log entries = log_.Entries();
  const auto enable = std::find(entries.rbegin(), entries.rend(), "enable");
  ASSERT_GE(std::distance(enable, entries.rend()), 4);
  EXPECT_EQ(Log(enable.base() - 4, enable.base()), (Log{"disable", "reestablish", "notify:CONNECTED", "enable"}));
}

TEST_F(SessionPaths, LostControllerFoundAgainIsReconnected) {
  Open();
  const size_t mark = log_.Size();
  // While the scanner does not know the controller, its own polling cannot find it:
  // the found report below is what brings it back.
  scanner_->RemoveController(kScannerId);
  ASSERT_EQ(scanner_->NotifyChange(kScannerId, kOrrinControllerLost, 0), S_OK);
  ASSERT_TRUE(WaitState(sNetscanWait));
  ASSERT_TRUE(link_->Calls().WaitFor(AshlinkOp::Disconnect, 1)) << "the lost controller's link is closed";
  ASSERT_TRUE(log_.WaitForSequence(mark, {"notify:NOTCONNECTED", "invalidate"}));
  EXPECT_TRUE(ScannerLostFlag());

  scanner_->SetController(kScannerId, OrrinController{kSysid, kIp, 0});
  ASSERT_EQ(scanner_->NotifyChange(kScannerId, kOrrinControllerFound, 1), S_OK);
  EXPECT_FALSE(ScannerLostFlag());

  ASSERT_TRUE(link_->Calls().WaitFor(AshlinkOp::Connect, 2));
  ASSERT_TRUE(WaitState(sSession));
  ASSERT_TRUE(log_.WaitForSequence(mark, {"notify:NOTCONNECTED", "invalidate", "disable", "reestablish",
                                          "notify:CONNECTED", "enable"}));
}

TEST_F(SessionPaths, ControllerWithAnotherSystemIdIsNeverConnectedAfterScannerLoss) {
  Open();
  scanner_->SetController(kScannerId, OrrinController{u"SOMEONE-ELSE", kIp, 0});
  ASSERT_EQ(scanner_->NotifyChange(kScannerId, kOrrinControllerLost, 0), S_OK);
  ASSERT_TRUE(WaitState(sNetscanWait));

  const int checks = scanner_->Calls().Count(OrrinOp::GetIdFromSystemID);
  ASSERT_EQ(scanner_->NotifyChange(kScannerId, kOrrinControllerFound, 1), S_OK);
  // The found report's check, then at least one of supervision's own.
  ASSERT_TRUE(scanner_->Calls().WaitFor(OrrinOp::GetIdFromSystemID, checks + 2));
  EXPECT_EQ(session_->State(), sNetscanWait);
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Connect), 1);
}

TEST_F(SessionPaths, ControllerWithAnotherSystemIdIsNeverConnectedAfterLinkLoss) {
  Open();
  scanner_->SetController(kScannerId, OrrinController{u"SOMEONE-ELSE", kIp, 0});
  const int checks = scanner_->Calls().Count(OrrinOp::GetIdFromSystemID);
  ASSERT_EQ(link_->ReportStatus(BRENNIC_LINK_DOWN), S_OK);

  // Two reconnect attempts, one deadline apart, both refused.
  ASSERT_TRUE(scanner_->Calls().WaitFor(OrrinOp::GetIdFromSystemID, checks + 2));
  EXPECT_EQ(session_->State(), sError);
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Connect), 1);
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Disconnect), 0);
  EXPECT_TRUE(capture_.Contains("Error: CAsyncServer::Reconnect() try get data from netscan\n"));
}

TEST_F(SessionPaths, ChangedAddressIsFollowed) {
  Open();
  scanner_->SetController(kScannerId, OrrinController{kSysid, u"10.0.0.99", 6001});
  ASSERT_EQ(link_->ReportStatus(BRENNIC_LINK_DOWN), S_OK);

  ASSERT_TRUE(link_->Calls().WaitFor(AshlinkOp::Connect, 2));
  const AshlinkConnectCall second = link_->Connects()[1];
  EXPECT_EQ(second.ip, u"10.0.0.99");
  EXPECT_EQ(second.port, 6001u);
  ASSERT_TRUE(WaitState(sSession));
  EXPECT_EQ(session_->IpAddress().View(), u"10.0.0.99");
}

}  // namespace
