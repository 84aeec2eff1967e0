#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/bounded_queue.h"
#include "common/fair_order.h"

namespace {

struct Item {
  int producer;  // -1: a fence
  int seq;
};

using FairQueue = BoundedQueue<Item, std::default_delete<Item>, FairOrder<Item>>;

// Producers of their own owners and one of fences push at once while the consumer
// takes: every record arrives once, each owner's in its order, the fences in theirs.
TEST(FairQueueConcurrency, EveryRecordArrivesOnceAndInItsOwnersOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  constexpr int kFences = 200;
  FairQueue q(100000);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kPerProducer; ++i)
        ASSERT_EQ(q.Push(new Item{p, i}, {static_cast<OwnerId>(p + 1)}), S_OK);
    });
  }
  producers.emplace_back([&q] {
    for (int i = 0; i < kFences; ++i) ASSERT_EQ(q.PushAlways(new Item{-1, i}, {kInProcessOwner, true}), S_OK);
  });
  std::vector<int> next(kProducers + 1, 0);
  int received = 0;
  while (received < kProducers * kPerProducer + kFences) {
    Item* item = nullptr;
    const int r = q.Wait(&item, 5000);
    if (r == kQueueClosed) continue;  // a stale signal: nothing lost, try again
    ASSERT_EQ(r, kQueueMessage) << "a wake-up was lost after " << received << " records";
    EXPECT_EQ(item->seq, next[item->producer + 1]++);
    delete item;
    ++received;
  }
  for (auto& t : producers) t.join();
  Item* none = nullptr;
  EXPECT_NE(q.Wait(&none, 0), kQueueMessage);
  EXPECT_EQ(q.Count(), 0u);
}

}  // namespace
