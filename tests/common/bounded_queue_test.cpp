#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/bounded_queue.h"
#include "common/timing.h"

namespace {

// A message that counts how many of its kind are alive, so tests see who freed what.
struct Msg {
  explicit Msg(int v) : value(v) { ++alive; }
  ~Msg() { --alive; }
  int value;
  static inline int alive = 0;
};

TEST(BoundedQueue, AdmitsOneMoreThanItsCapacity) {
  struct Case {
    size_t capacity;
  } cases[] = {{0}, {1}, {5}, {2000}};
  for (const Case& c : cases) {
    BoundedQueue<Msg> q(c.capacity);
    for (size_t i = 0; i < c.capacity + 1; ++i) ASSERT_EQ(q.Push(new Msg(int(i))), S_OK) << c.capacity;
    auto refused = std::make_unique<Msg>(-1);
    EXPECT_EQ(q.Push(refused.get()), E_FAIL) << c.capacity;
    EXPECT_EQ(q.Count(), c.capacity + 1);
  }
  EXPECT_EQ(Msg::alive, 0) << "queued messages are deleted with the queue";
}

// The owner's own messages (reports it must not lose) get in whatever the count;
// ordinary pushes still meet the capacity, and only a closed queue refuses them all.
TEST(BoundedQueue, PushAlwaysAdmitsBeyondTheCapacityUntilClosed) {
  BoundedQueue<Msg> q(1);
  ASSERT_EQ(q.Push(new Msg(0)), S_OK);
  ASSERT_EQ(q.Push(new Msg(1)), S_OK);
  for (int i = 2; i < 5; ++i) EXPECT_EQ(q.PushAlways(new Msg(i)), S_OK);
  auto refused = std::make_unique<Msg>(-1);
  EXPECT_EQ(q.Push(refused.get()), E_FAIL) << "ordinary pushes wait for places";
  EXPECT_EQ(q.Count(), 5u);
  for (int i = 0; i < 5; ++i) {
    Msg* out = nullptr;
    ASSERT_EQ(q.Wait(&out, 0), kQueueMessage);
    EXPECT_EQ(out->value, i) << "one order for both kinds of push";
    delete out;
  }
  q.Close();
  EXPECT_EQ(q.PushAlways(refused.get()), E_FAIL);
}

TEST(BoundedQueue, RefusedPushLeavesOwnershipWithTheCaller) {
  BoundedQueue<Msg> q(0);
  ASSERT_EQ(q.Push(new Msg(1)), S_OK);
  Msg* extra = new Msg(2);
  EXPECT_EQ(q.Push(extra), E_FAIL);
  EXPECT_EQ(extra->value, 2);  // still ours and still alive
  delete extra;
  q.Close();
  Msg* closedOut = new Msg(3);
  EXPECT_EQ(q.Push(closedOut), E_FAIL);
  delete closedOut;
}

TEST(BoundedQueue, WaitReturnsMessagesInOrder) {
  BoundedQueue<Msg> q(10);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(q.Push(new Msg(i)), S_OK);
  for (int i = 0; i < 3; ++i) {
    Msg* m = nullptr;
    ASSERT_EQ(q.Wait(&m, 0), kQueueMessage);
    std::unique_ptr<Msg> owned(m);
    EXPECT_EQ(m->value, i);
  }
}

TEST(BoundedQueue, WaitTimesOutWhenEmpty) {
  ScopedTimeScale fast(100);
  BoundedQueue<Msg> q(10);
  Msg* m = reinterpret_cast<Msg*>(0x1);
  EXPECT_EQ(q.Wait(&m, Ms(timing::kWorkerPass)), kQueueTimedOut);
  EXPECT_EQ(m, nullptr);
}

TEST(BoundedQueue, ClosedQueueStillHandsOutWhatItHolds) {
  BoundedQueue<Msg> q(10);
  ASSERT_EQ(q.Push(new Msg(7)), S_OK);
  q.Close();
  Msg* m = nullptr;
  ASSERT_EQ(q.Wait(&m, 0), kQueueMessage);
  delete m;
  EXPECT_EQ(q.Wait(&m, 1000), kQueueClosed);  // returns at once: closed and empty
  EXPECT_EQ(m, nullptr);
}

TEST(BoundedQueue, SignalLeftByATakenMessageWakesWithNothing) {
  // A push signals the event; when the consumer already took that message without
  // waiting, the next wait is woken by the stale signal and finds nothing.
  BoundedQueue<Msg> q(10);
  ASSERT_EQ(q.Push(new Msg(1)), S_OK);
  Msg* m = nullptr;
  ASSERT_EQ(q.Wait(&m, 0), kQueueMessage);
  delete m;
  EXPECT_EQ(q.Wait(&m, 1000), kQueueClosed);
  EXPECT_EQ(q.Wait(&m, 1), kQueueTimedOut);
}

}  // namespace
