// The inbound IPC dispatcher under concurrent use: several link threads push while
// session workers change the slot tables, a slot removed while its sink is being called,
// and destruction while the dispatch thread is inside a sink.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/timing.h"
#include "ipc_test_support.h"

using namespace ipc_test;

namespace {

HRESULT Push(CIPCInbound& inbound, ULONG slot, const std::string& body) {
  RobIPCHeaderInternal header{};
  header.ipcParams.did = static_cast<SHORT>(slot);
  return inbound.PushInbound(header, slot, reinterpret_cast<const BYTE*>(body.data()),
                             static_cast<ULONG>(body.size()));
}

TEST(IpcInboundConcurrency, EachLinksMessagesKeepTheirOrderWhileWorkersChangeTheTables) {
  ScopedTimeScale scale(100);
  constexpr int kLinks = 4;
  constexpr int kMessages = 300;
  CIPCInbound inbound;
  std::vector<ComPtr<FakeIpcSink>> sinks;
  for (int i = 0; i < kLinks; ++i) {
    sinks.push_back(MakeComObject<FakeIpcSink>());
    ASSERT_TRUE(inbound.AddSlot(10 + i, sinks.back().Get()));
  }
  ASSERT_EQ(inbound.StartDispatch(), 0);

  std::atomic<bool> linksDone{false};
  std::thread worker([&] {
    // Another session connecting and disconnecting its own slot meanwhile.
    auto churn = MakeComObject<FakeIpcSink>();
    while (!linksDone.load()) {
      EXPECT_TRUE(inbound.AddSlot(50, churn.Get()));
      EXPECT_TRUE(inbound.AddSlotProcess(50, 9, 9));
      EXPECT_EQ(inbound.SlotsOfOwner(9), std::vector<ULONG>{50});
      EXPECT_TRUE(inbound.RemoveSlotProcess(50));
      EXPECT_TRUE(inbound.RemoveSlot(50));
    }
  });
  std::vector<std::thread> links;
  for (int i = 0; i < kLinks; ++i)
    links.emplace_back([&, i] {
      for (int n = 0; n < kMessages; ++n) EXPECT_EQ(Push(inbound, 10 + i, std::to_string(n)), S_OK);
    });
  for (std::thread& t : links) t.join();
  linksDone.store(true);
  worker.join();

  for (int i = 0; i < kLinks; ++i) {
    ASSERT_TRUE(sinks[i]->WaitCalls(kMessages)) << i;
    const auto calls = sinks[i]->Received();
    ASSERT_EQ(calls.size(), static_cast<size_t>(kMessages));
    for (int n = 0; n < kMessages; ++n)
      ASSERT_EQ(std::string(calls[n].body.begin(), calls[n].body.end()), std::to_string(n)) << "link " << i;
  }
  EXPECT_TRUE(inbound.StopDispatch(kFakeWaitMs));
}

TEST(IpcInboundConcurrency, ASlotRemovedDuringItsSinksCallKeepsTheSinkUntilTheCallEnds) {
  ScopedTimeScale scale(100);
  CIPCInbound inbound;
  auto slow = MakeComObject<FakeIpcSink>();
  auto marker = MakeComObject<FakeIpcSink>();
  ASSERT_TRUE(inbound.AddSlot(2, slow.Get()));
  ASSERT_TRUE(inbound.AddSlot(3, marker.Get()));
  HANDLE gate = CreateEvent(true, false);
  slow->SetDuringCall([gate] { WaitForSingleObject(gate, kFakeWaitMs); });
  ASSERT_EQ(Push(inbound, 2, "held"), S_OK);
  ASSERT_EQ(inbound.StartDispatch(), 0);
  ASSERT_TRUE(slow->WaitCalls(1));

  EXPECT_TRUE(inbound.RemoveSlot(2));  // a worker disconnects the slot; the map's reference goes
  EXPECT_EQ(slow->RefCount(), 2u) << "the test's and the dispatch thread's for its call";
  SetEvent(gate);
  ASSERT_EQ(Push(inbound, 3, "after"), S_OK);
  ASSERT_TRUE(marker->WaitCalls(1));  // delivered one at a time: the slow call is over
  EXPECT_EQ(slow->RefCount(), 1u);
  ASSERT_EQ(Push(inbound, 2, "dropped"), S_OK);
  ASSERT_EQ(Push(inbound, 3, "last"), S_OK);
  ASSERT_TRUE(marker->WaitCalls(2));
  EXPECT_EQ(slow->CallCount(), 1);
  EXPECT_TRUE(inbound.StopDispatch(kFakeWaitMs));
  CloseHandle(gate);
}

// The sink learns that destruction has begun (the stop request is the destructor's
// first step) and then gives the destroyer a while to finish. A destructor that waits
// for the thread cannot finish meanwhile; one that did not wait would be done (and be
// freeing what the thread still uses) within the thread base's own short wait.
TEST(IpcInboundConcurrency, DestructionWaitsForTheDispatchThreadBeforeAnythingGoes) {
  ScopedTimeScale scale(100);
  constexpr DWORD kDestroyerGrace = 200;  // well beyond the thread base's scaled wait
  auto inbound = std::make_unique<CIPCInbound>();
  CIPCInbound* raw = inbound.get();
  auto sink = MakeComObject<FakeIpcSink>();
  ASSERT_TRUE(raw->AddSlot(2, sink.Get()));
  HANDLE destroyed = CreateEvent(true, false);
  std::atomic<bool> destroyedDuringCall{false};
  sink->SetDuringCall([raw, destroyed, &destroyedDuringCall] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFakeWaitMs);
    while (!raw->StopRequested() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    destroyedDuringCall.store(WaitForSingleObject(destroyed, kDestroyerGrace) == WAIT_OBJECT_0);
  });
  ASSERT_EQ(Push(*raw, 2, "x"), S_OK);
  ASSERT_EQ(raw->StartDispatch(), 0);
  ASSERT_TRUE(sink->WaitCalls(1));

  std::thread destroyer([&] {
    inbound.reset();
    SetEvent(destroyed);
  });
  destroyer.join();
  EXPECT_FALSE(destroyedDuringCall.load());
  EXPECT_EQ(sink->RefCount(), 1u) << "the slot map's reference went with the object";
  CloseHandle(destroyed);
}

}  // namespace
