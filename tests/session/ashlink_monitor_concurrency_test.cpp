// Status reports racing the session's teardown: a status thread that is inside the
// session holds Detach up, and none reaches the session after Detach returned.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/debug_output.h"
#include "platform/kernel_object.h"
#include "session/RobAsyncServer.h"
#include "session/ashlink_monitor.h"
#include "session/async_server_thread.h"

namespace {

constexpr auto kLongWait = std::chrono::seconds(10);  // a wait that must succeed

// Looks until `done` holds, with a limit; for steps that signal nothing.
template <class F>
bool Eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + kLongWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class Log {
 public:
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> hold(mu_);
    lines_.push_back(s);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(ParentGateConcurrencyTest, CloseWaitsForTheCallInsideAndShutsLaterOnesOut) {
  int stand_in = 0;
  auto* parent = reinterpret_cast<CAsyncServer*>(&stand_in);
  ParentGate gate;
  gate.Open(parent);
  Log log;
  std::promise<void> entered;
  std::promise<void> release;

  std::thread caller([&] {
    CAsyncServer* p = gate.Enter();
    entered.set_value();
    release.get_future().wait();
    log.Add("left");
    if (p) gate.Leave();
  });
  ASSERT_EQ(entered.get_future().wait_for(kLongWait), std::future_status::ready);

  std::thread closer([&] {
    gate.Close();
    log.Add("closed");
  });
  // Close clears the parent first, then waits for the caller inside.
  ASSERT_TRUE(Eventually([&] { return !gate.HasParent(); }));
  EXPECT_EQ(gate.Enter(), nullptr);
  EXPECT_TRUE(log.Lines().empty());

  release.set_value();
  caller.join();
  closer.join();
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"left", "closed"}));
}

TEST(ParentGateConcurrencyTest, CloseWithNobodyInsideReturnsAtOnce) {
  int stand_in = 0;
  ParentGate gate;
  gate.Close();  // never opened
  gate.Open(reinterpret_cast<CAsyncServer*>(&stand_in));
  CAsyncServer* p = gate.Enter();
  ASSERT_NE(p, nullptr);
  gate.Leave();
  gate.Close();
  EXPECT_FALSE(gate.HasParent());
}

TEST(AshlinkMonitorConcurrencyTest, ReportsRacingDetachNeverOutliveTheSession) {
  const std::size_t baseline = LiveKernelObjectsForTesting();
  DebugCapture quiet;  // reports after Detach trace the missing parent
  auto* monitor = new CAshlinkMonitor;
  {
    CAsyncServer session(nullptr);
    const std::size_t sessionObjects = LiveKernelObjectsForTesting();
    monitor->Init(reinterpret_cast<LONG*>(&session));

    constexpr int kReporters = 4;
    constexpr int kReportsEach = 50;
    constexpr int kQueuedBeforeDetach = 20;
    std::vector<std::thread> reporters;
    for (int r = 0; r < kReporters; ++r) {
      reporters.emplace_back([monitor, r] {
        for (int i = 0; i < kReportsEach; ++i) monitor->Status(static_cast<ERCStatus>((r + i) % 4), nullptr);
      });
    }
    // Detach once some reports have arrived, while the others are still under way.
    // (A wait may wake with nothing queued: the queue's event can outlast the message
    // it announced. Only the count matters.)
    int seen = 0;
    CommandMessage* raw = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + kLongWait;
    while (seen < kQueuedBeforeDetach && std::chrono::steady_clock::now() < deadline) {
      if (session.Worker()->WaitForMessage(&raw, 100) == kQueueMessage) {
        delete raw;
        ++seen;
      }
    }
    monitor->Detach();
    while (session.Worker()->WaitForMessage(&raw, 0) == kQueueMessage) delete raw;

    for (std::thread& t : reporters) t.join();
    EXPECT_EQ(seen, kQueuedBeforeDetach);
    ASSERT_TRUE(Eventually([&] { return LiveKernelObjectsForTesting() <= sessionObjects; }));
    // Every status thread has ended, and none reached the session after Detach.
    EXPECT_NE(session.Worker()->WaitForMessage(&raw, 0), kQueueMessage);
  }
  monitor->Release();
  EXPECT_TRUE(Eventually([&] { return LiveKernelObjectsForTesting() <= baseline; }));
}

TEST(AshlinkMonitorConcurrencyTest, SessionMayGoRightAfterDetachWhileReportsGoOn) {
  const std::size_t baseline = LiveKernelObjectsForTesting();
  DebugCapture quiet;
  auto* monitor = new CAshlinkMonitor;
  // On the heap, so that a status thread touching it after teardown is caught by ASan.
  auto session = std::make_unique<CAsyncServer>(nullptr);
  monitor->Init(reinterpret_cast<LONG*>(session.get()));
  std::promise<void> firstReport;
  std::thread reporter([monitor, &firstReport] {
    for (int i = 0; i < 200; ++i) {
      monitor->Status(BRENNIC_LINK_DOWN, nullptr);
      if (i == 0) firstReport.set_value();
    }
  });
  ASSERT_EQ(firstReport.get_future().wait_for(kLongWait), std::future_status::ready);

  monitor->Detach();  // what the session's teardown does first
  session.reset();

  reporter.join();
  monitor->Release();
  EXPECT_TRUE(Eventually([&] { return LiveKernelObjectsForTesting() <= baseline; }));
}

}  // namespace
