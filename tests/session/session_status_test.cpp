// The session's answer to a link status report: which command it queues, what it does
// to the link-down flag, and that it always wakes a Connect waiting for a report.
// The worker is not started, so what Status queues stays in the queue for the test.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/timing.h"
#include "common/trace.h"
#include "fakes/fake_ashlink.h"
#include "platform/debug_output.h"
#include "session/RobAsyncServer.h"
#include "session/ashlink_monitor.h"
#include "session/async_server_thread.h"

namespace {

// A link that reports a status from inside its Connect, so that the report falls
// into the first client's Connect, between the link call and the wait for a report.
class ReportingLink : public FakeAshlink {
 public:
  explicit ReportingLink(CAsyncServer* session) : session_(session) {
    SetConnectReport(false);
    SetDisconnectReport(false);
  }
  HRESULT Connect(BSTR ip, BSTR sysid, ULONG scannerId, ULONG port, ULONG sendInterval, ULONG rcvInterval,
                  const LinkInterfacePair* pairs, void* context) override {
    const HRESULT hr = FakeAshlink::Connect(ip, sysid, scannerId, port, sendInterval, rcvInterval, pairs, context);
    if (report_) session_->Status(*report_, nullptr);
    return hr;
  }
  // The status the next Connects report; none by default.
  void ReportOnConnect(std::optional<ERCStatus> report) { report_ = report; }

 private:
  CAsyncServer* session_;
  std::optional<ERCStatus> report_;
};

class SessionStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CComBSTR ip(u"127.0.0.1");
    CComBSTR sysid(u"1234-5678");
    session_.SetIdentity(kLocalConnectionMode, ip, sysid, 1);
    monitor_->Init(reinterpret_cast<LONG*>(&session_));
    SessionComponents parts;
    parts.link = ComPtr<IAshlink>(link_.Get());
    parts.monitor = ComPtr<IAshlinkMonitor>(monitor_.Get());
    session_.AttachComponents(std::move(parts));
  }
  void TearDown() override { monitor_->Detach(); }

  // The codes queued so far, in order (nothing else takes them).
  std::vector<DWORD> TakeQueued() {
    std::vector<DWORD> codes;
    CommandMessage* raw = nullptr;
    while (session_.Worker()->WaitForMessage(&raw, 0) == kQueueMessage && raw) {
      std::unique_ptr<CommandMessage> msg(raw);
      codes.push_back(msg->code);
    }
    return codes;
  }

  // Drives the link-down flag to `down` through Status itself.
  void SetLinkDown(bool down) {
    session_.Status(down ? BRENNIC_LINK_DOWN : BRENNIC_CONNECT, nullptr);
    TakeQueued();
    ASSERT_EQ(session_.LinkDown(), down);
  }

  // True when a first client's Connect found the status event set once it had asked
  // the link: the link's Connect is the only call there, and the wait for a report
  // otherwise runs out in full. `during` is the report the link makes meanwhile.
  bool StatusEventWasSet(std::optional<ERCStatus> during = std::nullopt) {
    link_->ReportOnConnect(during);
    const auto start = std::chrono::steady_clock::now();
    session_.Connect(nullptr, nullptr, nullptr, kInProcessOwner);
    const auto waited = std::chrono::steady_clock::now() - start;
    session_.Disconnect(nullptr, kInProcessOwner);  // the next probe is a first client again
    TakeQueued();
    return waited < std::chrono::milliseconds(Ms(timing::kConnectStatusWait));
  }

  ScopedTimeScale fast_{10};
  CAsyncServer session_{nullptr};
  ComPtr<ReportingLink> link_ = MakeComObject<ReportingLink>(&session_);
  ComPtr<CAshlinkMonitor> monitor_ = ComPtr<CAshlinkMonitor>::Attach(new CAshlinkMonitor());
};

// The probe itself: without a report, Connect waits the status wait out.
TEST_F(SessionStatusTest, WithoutAReportTheStatusEventIsNotSet) { EXPECT_FALSE(StatusEventWasSet()); }

TEST_F(SessionStatusTest, EachStatusQueuesItsCommandAndSetsTheFlag) {
  struct Case {
    ERCStatus stat;
    DWORD code;
    bool downBefore;
    bool downAfter;
  } cases[] = {
      {BRENNIC_CONNECT, CAS_LINK_UP, true, false},
      {BRENNIC_DISCONNECT, CAS_ASHLINK_DISCONNECT, false, true},
      {BRENNIC_LINK_DOWN, CAS_LINK_DOWN, false, true},
      {BRENNIC_COMM_ERROR, CAS_COMMUNICATION_ERROR, false, false},
      {BRENNIC_COMM_ERROR, CAS_COMMUNICATION_ERROR, true, true},
      {static_cast<ERCStatus>(5), CAS_COMMUNICATION_ERROR, false, false},
      {static_cast<ERCStatus>(5), CAS_COMMUNICATION_ERROR, true, true},
      {static_cast<ERCStatus>(-1), CAS_COMMUNICATION_ERROR, true, true},
  };
  for (const Case& c : cases) {
    SetLinkDown(c.downBefore);
    FILETIME t{1, 2};
    EXPECT_EQ(session_.Status(c.stat, &t), S_OK) << c.stat;
    EXPECT_EQ(TakeQueued(), std::vector<DWORD>{c.code}) << c.stat;
    EXPECT_EQ(session_.LinkDown(), c.downAfter) << c.stat;
  }
}

TEST_F(SessionStatusTest, StatusSetsTheStatusEvent) { EXPECT_TRUE(StatusEventWasSet(BRENNIC_CONNECT)); }

// A report from before the first client's Connect (the last link's disconnect report,
// say) must not let Connect answer before the new link has reported.
TEST_F(SessionStatusTest, AReportFromBeforeTheConnectDoesNotCountForIt) {
  session_.Status(BRENNIC_DISCONNECT, nullptr);
  EXPECT_FALSE(StatusEventWasSet());
  EXPECT_EQ(link_->Connects().size(), 1u);
}

// The session's own reports do not compete with the clients' requests for places:
// a LINK_UP or LINK_DOWN lost to a full queue would leave the state wrong for good.
TEST_F(SessionStatusTest, AQueueFullOfClientRequestsStillTakesEveryReport) {
  while (SUCCEEDED(session_.InsertMsg(NewSessionMessage(CAS_NOFILEOP)))) {
  }
  DebugCapture capture;

  for (ERCStatus stat : {BRENNIC_CONNECT, BRENNIC_DISCONNECT, BRENNIC_LINK_DOWN, BRENNIC_COMM_ERROR})
    EXPECT_EQ(session_.Status(stat, nullptr), S_OK);

  const std::vector<DWORD> queued = TakeQueued();
  ASSERT_EQ(queued.size(), CAsynchServerThread::kQueueCapacity + 1 + 4);
  EXPECT_EQ(std::vector<DWORD>(queued.end() - 4, queued.end()),
            (std::vector<DWORD>{CAS_LINK_UP, CAS_ASHLINK_DISCONNECT, CAS_LINK_DOWN, CAS_COMMUNICATION_ERROR}));
  EXPECT_FALSE(capture.Contains("InsertMsg"));
  EXPECT_TRUE(session_.LinkDown());
}

// Only a queue that is closed (the worker is gone) refuses a report; the report still
// wakes a Connect that waits for it.
TEST_F(SessionStatusTest, RefusedReportIsTracedAndStillSetsTheStatusEvent) {
  session_.Worker()->Stop();
  DebugCapture capture;

  EXPECT_TRUE(StatusEventWasSet(BRENNIC_LINK_DOWN));

  EXPECT_TRUE(capture.Contains("Error: CAsyncServer::Status InsertMsg hr=0x80004005\n"));
  EXPECT_TRUE(session_.LinkDown());  // the flag follows the report even when it is lost
}

}  // namespace
