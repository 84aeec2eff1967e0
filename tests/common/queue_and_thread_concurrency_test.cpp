/*
 * Tests, under real threads, a bounded queue of owned item pointers and a thread base class that
 * starts named workers and lists them in a process-wide thread table. The queue tests push heap
 * items from several producers, and the consumer deletes each item it takes. The thread tests
 * start a TestThread or StuckThread, look for it in the table through Snapshot, and wait on its
 * handle. ScopedTimeScale keeps or shortens the destructor's bounded wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "common/bounded_queue.h"
#include "common/thread_base.h"
#include "common/thread_table.h"
#include "common/timing.h"
#include "platform/event.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace {

// Records which producer pushed an item and where it stood in that producer's run, so the consumer
// can check order per producer.
struct Item {
  int producer;
  int seq;
};

TEST(BoundedQueueConcurrency, EveryMessageArrivesOnceAndInProducerOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  // The capacity of 100000 is above the 20000 pushes, so Push never refuses here. Any failure
  // therefore means a lost or reordered message.
  BoundedQueue<Item> q(100000);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(q.Push(new Item{p, i}), S_OK);
    });
  }
  std::vector<int> next(kProducers, 0);
  int received = 0;
  while (received < kProducers * kPerProducer) {
    Item* item = nullptr;
    int r = q.Wait(&item, 5000);
    // Only kQueueMessage results are counted, so the loop still needs every item after a retry.
    if (r == kQueueClosed) continue;  // a stale signal: nothing lost, try again
    ASSERT_EQ(r, kQueueMessage) << "a wake-up was lost after " << received << " messages";
    // next[p] is the seq expected next from producer p. Producers may interleave, but each one's
    // items must come 0, 1, 2 and so on in turn.
    EXPECT_EQ(item->seq, next[item->producer]++);
    delete item;
    ++received;
  }
  for (auto& t : producers) t.join();
  Item* none = nullptr;
  // With every producer joined and every item taken, a zero-timeout Wait must find nothing.
  EXPECT_NE(q.Wait(&none, 0), kQueueMessage);
}

TEST(BoundedQueueConcurrency, CloseWakesAWaitingConsumer) {
  BoundedQueue<Item> q(10);
  std::atomic<int> result{-1};
  std::thread consumer([&] {
    Item* item = nullptr;
    result = q.Wait(&item, INFINITE);
  });
  q.Close();
  consumer.join();
  EXPECT_EQ(result.load(), kQueueClosed);
}

// Four producers offer 400 items to a queue of capacity 50. Whatever the interleaving, exactly 51
// must get in, and each refused item is deleted by its producer.
TEST(BoundedQueueConcurrency, ConcurrentProducersNeverExceedCapacityPlusOne) {
  BoundedQueue<Item> q(50);
  std::atomic<int> accepted{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&q, &accepted, p] {
      for (int i = 0; i < 100; ++i) {
        Item* item = new Item{p, i};
        if (q.Push(item) == S_OK) ++accepted;
        else delete item;
      }
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(accepted.load(), 51);
  EXPECT_EQ(q.Count(), 51u);
}

// A worker whose Run waits on an event of the test's, or ends at once.
class TestThread : public CThread {
 public:
  // The event is duplicated so the thread owns its own handle. A null release makes Run end at
  // once.
  explicit TestThread(HANDLE release) : release_(release ? DuplicateHandle(release) : nullptr) {}
  ~TestThread() override { CloseHandle(release_); }
  void Run(bool stopWhenIdle) override {
    SetRunPhase(kRunning);
    sawStopWhenIdle = stopWhenIdle;
    if (release_) WaitForSingleObject(release_, INFINITE);
    SetRunPhase(kFinished);
    // Run removes its own record from the table before it returns, which the tests check with
    // Listed once the handle is signalled.
    Unregister();
  }
  std::atomic<bool> sawStopWhenIdle{true};

 private:
  HANDLE release_;
};

bool Listed(HANDLE h) {
  for (const auto& r : ThreadTable::Instance().Snapshot())
    if (r.handle == h) return true;
  return false;
}

TEST(ThreadBaseConcurrency, StartListsTheThreadAndRunUnlistsIt) {
  HANDLE release = CreateEvent(false, false);
  TestThread t(release);
  ASSERT_EQ(t.Start(u"CreateAsyncSrvThread"), 0);
  EXPECT_EQ(t.RunRequest(), CThread::kStartRequested);
  bool found = false;
  for (const auto& r : ThreadTable::Instance().Snapshot()) {
    if (r.handle != t.Handle()) continue;
    found = true;
    EXPECT_EQ(r.threadId, t.ThreadId());
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.processId, GetCurrentProcessId());
    EXPECT_EQ(r.name.View(), u"CreateAsyncSrvThread");
  }
  EXPECT_TRUE(found);
  std::string dump = ThreadTable::Instance().DumpText();
  // The dump pads the name to a fixed width before ", pid=".
  EXPECT_NE(dump.find("Name=CreateAsyncSrvThread      , pid="), std::string::npos) << dump;
  SetEvent(release);
  ASSERT_EQ(WaitForSingleObject(t.Handle(), 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(Listed(t.Handle()));
  EXPECT_EQ(t.RunPhase(), CThread::kFinished);
  // The field starts true, so a Run that was never entered, or was given true, fails here. Start
  // must have passed false.
  EXPECT_FALSE(t.sawStopWhenIdle.load());
  CloseHandle(release);
}

TEST(ThreadBaseConcurrency, AThreadThatEndsAtOnceLeavesNoRecord) {
  for (int i = 0; i < 50; ++i) {
    auto t = std::make_unique<TestThread>(nullptr);
    ASSERT_EQ(t->Start(u"CEventMsgDispatchThread"), 0);
    HANDLE h = t->Handle();
    ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    EXPECT_FALSE(Listed(h));
  }
}

TEST(ThreadBaseConcurrency, DestructorOfAnEndedThreadDoesNotWait) {
  ScopedTimeScale normal(1);
  auto t = std::make_unique<TestThread>(nullptr);
  ASSERT_EQ(t->Start(u"CIPCMsgDispatchThread"), 0);
  ASSERT_EQ(WaitForSingleObject(t->Handle(), 10000), WAIT_OBJECT_0);
  auto before = std::chrono::steady_clock::now();
  t.reset();
  // A thread that has already ended must not cost the destructor its bounded wait. At scale 1 that
  // wait is 1000 ms, so 900 ms shows it was skipped.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(900));
}

// A Run that outlives its object: it touches only its own copy of the handle.
class StuckThread : public CThread {
 public:
  StuckThread(HANDLE entered, HANDLE release)
      : entered_(DuplicateHandle(entered)), release_(DuplicateHandle(release)) {}
  // Both handles are copied to locals before entered is set, because the test may destroy the
  // object as soon as entered is signalled.
  void Run(bool) override {
    HANDLE entered = entered_;
    HANDLE release = release_;
    SetEvent(entered);
    CloseHandle(entered);
    WaitForSingleObject(release, INFINITE);
    CloseHandle(release);
  }

 private:
  HANDLE entered_;
  HANDLE release_;
};

TEST(ThreadBaseConcurrency, DestructorGivesUpOnAThreadThatNeverEnds) {
  ScopedTimeScale fast(20);  // the destructor's 1000 ms wait becomes 50 ms
  HANDLE entered = CreateEvent(false, false);
  HANDLE release = CreateEvent(false, false);
  auto t = std::make_unique<StuckThread>(entered, release);
  ASSERT_EQ(t->Start(u"Stuck"), 0);
  // The duplicate stays valid after the object and its own handle are gone, so the test can keep
  // watching the thread.
  HANDLE h = DuplicateHandle(t->Handle());
  // The object may only go once its thread is inside Run.
  ASSERT_EQ(WaitForSingleObject(entered, 10000), WAIT_OBJECT_0);
  auto before = std::chrono::steady_clock::now();
  t.reset();  // returns after its bounded wait; the thread runs on
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(Ms(timing::kThreadDestructorWait)));
  // The thread still runs after the destructor has returned.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  SetEvent(release);
  EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  // StuckThread's Run never calls Unregister, so the test removes the record itself.
  ThreadTable::Instance().Remove(h);  // its Run never unlisted itself
  CloseHandle(h);
  CloseHandle(entered);
  CloseHandle(release);
}

}  // namespace
