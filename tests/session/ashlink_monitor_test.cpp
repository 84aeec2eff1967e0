// The session's link monitor: its COM identity, the reports it refuses, and the
// status thread that hands a report to the session. The session's worker is not
// started, so what a report queues stays in the queue for the test to read.
#include "session/ashlink_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "common/trace.h"
#include "eventdb/client_complete.h"
#include "platform/debug_output.h"
#include "platform/kernel_object.h"
#include "session/RobAsyncServer.h"
#include "session/async_server_thread.h"

namespace {

constexpr DWORD kLongWaitMs = 10000;  // a wait that must succeed

// The monitor, created with the one reference the test owns.
struct MonitorRef {
  MonitorRef() : monitor(new CAshlinkMonitor) {}
  ~MonitorRef() { monitor->Release(); }
  CAshlinkMonitor* operator->() const { return monitor; }
  CAshlinkMonitor* monitor;
};

LONG* AsParent(CAsyncServer* session) { return reinterpret_cast<LONG*>(session); }

TEST(AshlinkMonitorTest, QueryInterfaceHandsOutEachInterfaceAndCounts) {
  MonitorRef m;
  struct Case {
    const IID* iid;
    void* expected;
  } cases[] = {
      {&IID__IAshlinkMonitor, static_cast<_IAshlinkMonitor*>(m.monitor)},
      {&IID_IAshlinkMonitor, static_cast<IAshlinkMonitor*>(m.monitor)},
      {&IID__IRobUnsolicited, static_cast<_IRobUnsolicited*>(m.monitor)},
      {&IID_IUnknown, static_cast<_IAshlinkMonitor*>(m.monitor)},
  };
  for (const Case& c : cases) {
    void* out = nullptr;
    ASSERT_EQ(m->QueryInterface(*c.iid, &out), S_OK) << GuidToString(*c.iid);
    EXPECT_EQ(out, c.expected) << GuidToString(*c.iid);
    EXPECT_EQ(m->Release(), 1u) << GuidToString(*c.iid);  // the query added one
  }
}

TEST(AshlinkMonitorTest, QueryInterfaceRefusesOtherIdsWithoutCounting) {
  MonitorRef m;
  void* out = &m;
  EXPECT_EQ(m->QueryInterface(IID__IRobCallback, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(m->QueryInterface(IID__IAshlinkMonitor, nullptr), E_POINTER);
  EXPECT_EQ(m->AddRef(), 2u);
  EXPECT_EQ(m->Release(), 1u);
}

TEST(AshlinkMonitorTest, StatusBeforeInitOnlyTraces) {
  MonitorRef m;
  DebugCapture capture;
  FILETIME t{};
  EXPECT_EQ(m->Status(BRENNIC_CONNECT, &t), S_OK);
  std::vector<std::string> expected = {
      "Error: ",
      FormatTraceTextF("CAshlinkMonitor::Status() parent pointer not initialized 0x%x", TraceAddress(m.monitor)),
      "\n"};
  EXPECT_EQ(capture.Pieces(), expected);
  EXPECT_EQ(m->AddRef(), 2u);  // no status thread took a reference
  m->Release();
}

// A status thread frees its objects after its last visible act, so there is nothing
// to wait on for that step: look until every thread object is gone, with a limit.
bool StatusThreadsEnded(std::size_t baseline) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongWaitMs);
  while (LiveKernelObjectsForTesting() > baseline) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class AshlinkMonitorSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { baseline_ = LiveKernelObjectsForTesting(); }
  // No status thread may outlive the session it reports to.
  void TearDown() override { EXPECT_TRUE(StatusThreadsEnded(baseline_)); }

  // The next queued command, waiting for the status thread that queues it. The
  // queue's event may wake a wait with nothing queued yet (the message it announced
  // was taken by an earlier look); the queue is never closed here, so wait again.
  DWORD NextQueuedCode() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
      CommandMessage* raw = nullptr;
      if (session_.Worker()->WaitForMessage(&raw, kLongWaitMs) == kQueueMessage && raw) {
        std::unique_ptr<CommandMessage> msg(raw);
        return msg->code;
      }
    }
    return CAS_REFUSED;
  }

  CAsyncServer session_{nullptr};
  std::size_t baseline_ = 0;
};

TEST_F(AshlinkMonitorSessionTest, StatusReachesTheSessionOnAThreadOfItsOwn) {
  MonitorRef m;
  ASSERT_EQ(m->Init(AsParent(&session_)), S_OK);
  FILETIME t{5, 6};

  EXPECT_EQ(m->Status(BRENNIC_LINK_DOWN, &t), S_OK);
  EXPECT_EQ(NextQueuedCode(), static_cast<DWORD>(CAS_LINK_DOWN));
  EXPECT_TRUE(session_.LinkDown());

  EXPECT_EQ(m->Status(BRENNIC_CONNECT, nullptr), S_OK);  // no time stamp is fine
  EXPECT_EQ(NextQueuedCode(), static_cast<DWORD>(CAS_LINK_UP));
  m->Detach();
}

TEST_F(AshlinkMonitorSessionTest, StatusThreadKeepsTheMonitorAlive) {
  auto* monitor = new CAshlinkMonitor;
  monitor->Init(AsParent(&session_));
  monitor->Status(BRENNIC_COMM_ERROR, nullptr);
  monitor->Release();  // the creator lets go at once; the report still arrives
  EXPECT_EQ(NextQueuedCode(), static_cast<DWORD>(CAS_COMMUNICATION_ERROR));
}

TEST_F(AshlinkMonitorSessionTest, NoReportReachesADetachedSession) {
  MonitorRef m;
  m->Init(AsParent(&session_));
  m->Detach();
  DebugCapture capture;

  EXPECT_EQ(m->Status(BRENNIC_CONNECT, nullptr), S_OK);

  EXPECT_TRUE(capture.Contains("CAshlinkMonitor::Status() parent pointer not initialized")) << capture.Text();
  CommandMessage* raw = nullptr;
  EXPECT_NE(session_.Worker()->WaitForMessage(&raw, 0), kQueueMessage);
}

TEST_F(AshlinkMonitorSessionTest, InitWithNullDetaches) {
  // The session holds only the IAshlinkMonitor interface; Init(nullptr) is its detach.
  MonitorRef m;
  m->Init(AsParent(&session_));
  ASSERT_EQ(m->Init(nullptr), S_OK);
  DebugCapture capture;
  m->Status(BRENNIC_CONNECT, nullptr);
  EXPECT_TRUE(capture.Contains("CAshlinkMonitor::Status() parent pointer not initialized")) << capture.Text();
}

}  // namespace
