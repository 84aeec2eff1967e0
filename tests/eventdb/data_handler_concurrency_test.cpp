// The data handler under several threads at once: link threads pushing events while
// the worker subscribes, unsubscribes and switches callbacks, and client threads
// taking cookies. Every event reaches its subscriber once, in the order its link
// thread pushed it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "data_handler_harness.h"

using namespace eventdb_test;

namespace {

// Events carry their index as text, so Received can turn them back into numbers and compare their
// order.
std::u16string Number(size_t i) { return Utf8ToWide(std::to_string(i)); }

// The numbers a sink received, in order.
std::vector<size_t> Received(const FakeEventSink& sink) {
  std::vector<size_t> seen;
  // std::stoul throws on text that is not a number, so a garbled event fails the test instead of
  // being miscounted.
  for (const SinkEventRecord& e : sink.Events()) seen.push_back(std::stoul(WideToUtf8(e.data.text)));
  return seen;
}

// The expected order for n events is 0 to n-1, the order in which each producer pushes.
std::vector<size_t> Sequence(size_t n) {
  std::vector<size_t> all(n);
  for (size_t i = 0; i < n; ++i) all[i] = i;
  return all;
}

class DataHandlerConcurrencyTest : public DataHandlerTest {
 protected:
  // An ASSERT failure here returns only from this helper; the calling test carries on after a
  // failed subscription.
  void SubscribeItem(FakeEventSink* sink, const std::u16string& url, DWORD cookie, ULONG eventId) {
    ASSERT_EQ(Subscribe(callback_.Get(), sink, url.c_str(), cookie, SubscribeAnswer(eventId)), S_OK);
  }

  // One shared callback completes every subscription of a test.
  ComPtr<FakeCallback> callback_ = MakeComObject<FakeCallback>();
};

TEST_F(DataHandlerConcurrencyTest, LinkThreadsPushWhileTheWorkerSubscribes) {
  constexpr size_t kProducers = 4;
  constexpr size_t kEvents = 300;
  std::vector<ComPtr<FakeEventSink>> sinks;
  for (size_t p = 0; p < kProducers; ++p) {
    sinks.push_back(MakeComObject<FakeEventSink>());
    // Producer p owns the item "/c/item<p>" with cookie p+1 and event id p+1, so its events reach
    // only sinks[p].
    SubscribeItem(sinks[p].Get(), u"/c/item" + Number(p), static_cast<DWORD>(p + 1), static_cast<ULONG>(p + 1));
  }

  std::vector<std::thread> producers;
  for (size_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([this, p] {
      // Each producer pushes 0 to 299 in order on its own thread; a false result from Push fails
      // the test.
      for (size_t i = 0; i < kEvents; ++i) EXPECT_TRUE(Push(static_cast<ULONG>(p + 1), Number(i)));
    });
  }
  // Meanwhile the worker makes and removes another item again and again.
  auto churn = MakeComObject<FakeEventSink>();
  // Twenty rounds with cookies 100 to 119. Even rounds unsubscribe as connected and odd rounds as
  // not, so both unsubscribe paths run while the producers push.
  for (DWORD round = 0; round < 20; ++round) {
    const DWORD cookie = 100 + round;
    SubscribeItem(churn.Get(), u"/c/churn", cookie, 50);
    RobInParams in = In(nullptr);
    ASSERT_EQ(handler_->Unsubscribe(&in, cookie, round % 2 == 0), S_OK);
  }
  for (std::thread& t : producers) t.join();

  for (size_t p = 0; p < kProducers; ++p) {
    // The test waits for all 300 events before comparing, because delivery happens after Push has
    // returned.
    ASSERT_TRUE(sinks[p]->WaitEvents(static_cast<int>(kEvents)));
    EXPECT_EQ(Received(*sinks[p].Get()), Sequence(kEvents)) << p;
  }
}

TEST_F(DataHandlerConcurrencyTest, SwitchingCallbacksWhileEventsArriveKeepsTheirOrder) {
  constexpr size_t kEvents = 2000;
  auto sink = MakeComObject<FakeEventSink>();
  SubscribeItem(sink.Get(), u"/c/item", 1, 7);

  std::thread producer([this] {
    for (size_t i = 0; i < kEvents; ++i) EXPECT_TRUE(Push(7, Number(i)));
  });
  for (int round = 0; round < 20; ++round) {
    // Forty switches, true and false in turn, happen while 2000 events stream in. A final false
    // follows the join, so one switch comes after every event is queued.
    ASSERT_EQ(handler_->PushCommandOntoEventMsgQ(true), S_OK);
    ASSERT_EQ(handler_->PushCommandOntoEventMsgQ(false), S_OK);
  }
  producer.join();
  ASSERT_EQ(handler_->PushCommandOntoEventMsgQ(false), S_OK);

  ASSERT_TRUE(sink->WaitEvents(static_cast<int>(kEvents)));
  // Destroying the handler works off what is left in the queue; a duplicate delivery would show up
  // as an extra number in the comparison.
  handler_.reset();  // works off the rest: no event may come twice
  EXPECT_EQ(Received(*sink.Get()), Sequence(kEvents));
}

TEST_F(DataHandlerConcurrencyTest, CookiesFromManyThreadsAreAllDifferent) {
  constexpr size_t kThreads = 4;
  constexpr size_t kEach = 1000;
  std::vector<std::vector<DWORD>> taken(kThreads);
  std::vector<std::thread> clients;
  for (size_t t = 0; t < kThreads; ++t)
    clients.emplace_back([&, t] {
      // Four threads take 1000 cookies each with no locking of their own; any duplicate would make
      // the set below smaller.
      for (size_t i = 0; i < kEach; ++i) taken[t].push_back(handler_->NextSubscriptionCookie());
    });
  for (std::thread& t : clients) t.join();
  std::set<DWORD> all;
  for (const auto& some : taken) all.insert(some.begin(), some.end());
  // 4000 distinct values from 1 to 4000 mean that each number was handed out exactly once, with no
  // gaps.
  EXPECT_EQ(all.size(), kThreads * kEach);
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
}

}  // namespace
