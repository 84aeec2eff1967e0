#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "eventdb/rob_callback.h"

namespace {

// The controller link completes the responder on its own thread while the data
// handler may already read the outcome (a late answer after a time-out).
TEST(SubscriberResponderConcurrencyTest, CompletionOnALinkThreadRacesNoReader) {
  CSubscriberResponder* r = new CSubscriberResponder(nullptr);
  r->AddRef();
  std::atomic<bool> done{false};
  std::thread link([&] {
    RobCompleteData record{};
    record.status = S_OK;
    record.data.vt = VT_BSTR;
    record.data.bstrVal = SysAllocString(u"ok 2 9");
    EXPECT_EQ(r->Complete(&record), S_OK);
    VariantClear(&record.data);
    done = true;
  });
  ULONG eventId = 0;
  LONG flags = 0;
  // Read while the link thread writes, until it is through.
  while (!done) r->Outcome(&eventId, &flags);
  link.join();
  EXPECT_EQ(r->Outcome(&eventId, &flags), S_OK);
  EXPECT_EQ(eventId, 9u);
  EXPECT_EQ(flags, 2);
  r->Release();
}

TEST(SubscriberResponderConcurrencyTest, ReferencesFromManyThreadsStayCounted) {
  CSubscriberResponder* r = new CSubscriberResponder(nullptr);
  r->AddRef();
  constexpr int kThreads = 4;
  constexpr int kRounds = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([r] {
      for (int i = 0; i < kRounds; ++i) {
        void* p = nullptr;
        ASSERT_EQ(r->QueryInterface(IID__IRobCallback, &p), S_OK);
        static_cast<_IRobCallback*>(p)->Release();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(r->AddRef(), 2u);
  EXPECT_EQ(r->Release(), 1u);
  EXPECT_EQ(r->Release(), 0u);  // deleted here; LeakSanitizer and ASan check the rest
}

}  // namespace
