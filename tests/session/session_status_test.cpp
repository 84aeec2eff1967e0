// The session's answer to a link status report: which command it queues, what it does
// to the link-down flag, and that it always wakes a Connect waiting for a report.
// The worker is not started, so what Status queues stays in the queue for the test.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/timing.h"
#include "common/trace.h"
#include "platform/debug_output.h"
#include "session/RobAsyncServer.h"
#include "session/async_server_thread.h"

namespace {

class SessionStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CComBSTR ip(u"127.0.0.1");
    CComBSTR sysid(u"1234-5678");
    session_.SetIdentity(kLocalConnectionMode, ip, sysid, 1);
  }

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

  // True when a first client's Connect found the status event already set: with no
  // link, Connect's only wait is the status wait, which otherwise runs out in full.
  bool StatusEventWasSet() {
    const auto start = std::chrono::steady_clock::now();
    session_.Connect(nullptr, nullptr, nullptr);
    const auto waited = std::chrono::steady_clock::now() - start;
    return waited < std::chrono::milliseconds(Ms(timing::kConnectStatusWait));
  }

  ScopedTimeScale fast_{10};
  CAsyncServer session_{nullptr};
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

TEST_F(SessionStatusTest, StatusSetsTheStatusEvent) {
  session_.Status(BRENNIC_CONNECT, nullptr);
  EXPECT_TRUE(StatusEventWasSet());
}

TEST_F(SessionStatusTest, RefusedReportIsTracedAndStillSetsTheStatusEvent) {
  // Fill the queue until it refuses.
  while (SUCCEEDED(session_.InsertMsg(NewSessionMessage(CAS_NOFILEOP)))) {
  }
  DebugCapture capture;

  EXPECT_EQ(session_.Status(BRENNIC_LINK_DOWN, nullptr), S_OK);

  std::vector<std::string> expected = {"Error: ", "CAsyncServer::Status InsertMsg hr=0x80004005", "\n"};
  EXPECT_EQ(capture.Pieces(), expected);
  EXPECT_TRUE(session_.LinkDown());  // the flag follows the report even when it is lost
  EXPECT_TRUE(StatusEventWasSet());
}

}  // namespace
