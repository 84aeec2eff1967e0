// The inbound IPC dispatcher: records reach their slot's sink in arrival order on the
// dispatch thread, unknown slots are dropped, a throwing sink loses its slot, a full or
// closed queue refuses, the thread is listed, stops and is waited for, and the
// heartbeat line comes every 20 turns. Then the road from the controller link: a
// service-7 buffer through the session into the dispatcher, read only within its real
// length. Where order alone matters the test thread runs the loop (Run(true) ends at
// the first idle wait).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/status_codes.h"
#include "common/thread_table.h"
#include "common/timing.h"
#include "ipc_test_support.h"
#include "platform/codepage.h"
#include "platform/debug_output.h"
#include "session_fixture.h"

using namespace request_test;
using namespace ipc_test;

namespace {

// Cuts a pointer down to an unsigned so it fits the "%x" trace format; expected lines are built
// with the same cut, so they match the dispatcher's own output on any pointer width.
unsigned Address(const void* p) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p)); }

// A header as the session decodes it from the wire; uasUid and service set to show that
// the dispatcher does not pass them on.
RobIPCHeaderInternal DecodedHeader(SHORT did) {
  // The bodySize of 12345 is wrong on purpose: the first dispatch test expects the sink to see the
  // body's real length instead, while the service of 2 must arrive as 0.
  RobIPCHeaderInternal header = ClientHeader(did, 2, 12345);
  // msgType is set to -1 so the first dispatch test can show that this field, unlike uasUid and
  // service, is passed on unchanged.
  header.ipcParams.msgType = static_cast<RobIPCMsgType>(-1);
  return header;
}

// Copies each recorded body into a string in the order the sink received them, so tests can
// compare delivery order directly.
std::vector<std::string> Bodies(const ComPtr<FakeIpcSink>& sink) {
  std::vector<std::string> bodies;
  for (const IpcCall& call : sink->Received()) bodies.emplace_back(call.body.begin(), call.body.end());
  return bodies;
}

// A thread counts as listed only when a snapshot record has both this handle and the dispatch
// thread's name.
bool Listed(HANDLE handle) {
  for (const ThreadTable::Record& r : ThreadTable::Instance().Snapshot())
    if (r.handle == handle && r.name.View() == u"CIPCMsgDispatchThread") return true;
  return false;
}

// Members are built in declaration order and destroyed in reverse, so inbound_ is torn down first,
// while the time scale and the debug capture are still in place.
class IpcInboundTest : public ::testing::Test {
 protected:
  // The slot number is used twice: as the header's did and as the slot that picks the sink.
  HRESULT Push(ULONG slot, const std::string& body) {
    return inbound_.PushInbound(DecodedHeader(static_cast<SHORT>(slot)), slot,
                                reinterpret_cast<const BYTE*>(body.data()), static_cast<ULONG>(body.size()));
  }
  // EXPECT rather than ASSERT because gtest's ASSERT cannot be used in a function that returns a
  // value. The returned pointer holds the test's reference, and the slot map holds another.
  ComPtr<FakeIpcSink> Register(ULONG slot) {
    auto sink = MakeComObject<FakeIpcSink>();
    EXPECT_TRUE(inbound_.AddSlot(slot, sink.Get()));
    return sink;
  }

  ScopedTimeScale scale_{1000};
  DebugCapture capture_;
  CIPCInbound inbound_;
};

// All five records are queued before the thread starts. Their order can only come from the queue,
// not from the timing of the pushes.
TEST_F(IpcInboundTest, RecordsReachTheirSlotsSinkInArrivalOrderOnTheDispatchThread) {
  auto a = Register(2);
  auto b = Register(3);
  for (const auto& [slot, body] :
       std::vector<std::pair<ULONG, std::string>>{{2, "a1"}, {3, "b1"}, {2, "a2"}, {2, "a3"}, {3, "b2"}})
    ASSERT_EQ(Push(slot, body), S_OK);
  ASSERT_EQ(inbound_.StartDispatch(), 0);
  ASSERT_TRUE(a->WaitCalls(3));
  ASSERT_TRUE(b->WaitCalls(2));

  EXPECT_EQ(Bodies(a), (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(Bodies(b), (std::vector<std::string>{"b1", "b2"}));
  // The first call on a marks the dispatch thread. Every call on b must come from that same
  // thread, and it must not be the test thread.
  const std::thread::id dispatcher = a->Received()[0].thread;
  EXPECT_NE(dispatcher, std::this_thread::get_id());
  for (const IpcCall& call : b->Received()) EXPECT_EQ(call.thread, dispatcher);

  // The header fields come through as ClientHeader set them. bodySize becomes 2, the length of
  // "a1", and uasUid and service are zeroed even though DecodedHeader set them.
  const IpcCall first = a->Received()[0];
  EXPECT_EQ(first.header.ipcParams.msgType, -1);
  EXPECT_EQ(first.header.ipcParams.did, 2);
  EXPECT_EQ(first.header.ipcParams.sid, 0x0102);
  EXPECT_EQ(first.header.ipcParams.cmd, 0x0304);
  EXPECT_EQ(first.header.ipcParams.userDef, 0x0506);
  EXPECT_EQ(first.header.ipcParams.userData, 0x11223344);
  EXPECT_EQ(first.header.bodySize, 2) << "the body's real length";
  EXPECT_EQ(first.size, 2);
  EXPECT_EQ(first.header.uasUid, 0u);
  EXPECT_EQ(first.header.service, 0);
}

// Run(true) handles both queued records before its first idle wait. The record for slot 99 leaves
// no debug output, and the record after it is still delivered.
TEST_F(IpcInboundTest, ARecordForAnUnknownSlotIsDroppedQuietly) {
  auto a = Register(2);
  ASSERT_EQ(Push(99, "lost"), S_OK);
  ASSERT_EQ(Push(2, "kept"), S_OK);
  inbound_.Run(true);
  EXPECT_EQ(Bodies(a), std::vector<std::string>{"kept"});
  EXPECT_EQ(capture_.Text(), "");
}

// The first call throws, so slot 2 is removed. "second" then finds no slot and is dropped, which
// is why the sink saw only "first".
TEST_F(IpcInboundTest, ASinkThatThrowsLosesItsSlotAndIsReleased) {
  auto throwing = Register(2);
  auto other = Register(3);
  throwing->SetDuringCall([] { throw std::runtime_error("sink scripted to throw"); });
  ASSERT_EQ(Push(2, "first"), S_OK);
  ASSERT_EQ(Push(2, "second"), S_OK);
  ASSERT_EQ(Push(3, "after"), S_OK);
  inbound_.Run(true);

  EXPECT_EQ(Bodies(throwing), std::vector<std::string>{"first"});
  EXPECT_FALSE(inbound_.HasSlot(2));
  EXPECT_EQ(throwing->RefCount(), 1u) << "only the test's reference is left";
  EXPECT_EQ(Bodies(other), std::vector<std::string>{"after"}) << "the thread goes on";
  EXPECT_TRUE(capture_.Contains("Error: "));
}

// Even with no bytes the sink gets a non-null data pointer and a size of 0 in both places.
TEST_F(IpcInboundTest, AnEmptyBodyArrivesAsSizeZeroWithAValidPointer) {
  auto a = Register(2);
  ASSERT_EQ(Push(2, ""), S_OK);
  inbound_.Run(true);
  const auto calls = a->Received();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].size, 0);
  EXPECT_EQ(calls[0].header.bodySize, 0);
  EXPECT_TRUE(calls[0].dataNotNull);
}

// The loop runs i from 0 through kQueueCapacity inclusive. With a capacity of 4, the pushes "0" to
// "4" (five records) succeed and the next is refused.
TEST_F(IpcInboundTest, AFullQueueRefusesAndTheRefusedRecordIsNeverDelivered) {
  auto a = Register(2);
  // The queue admits capacity + 1 records.
  for (size_t i = 0; i <= CIPCInbound::kQueueCapacity; ++i) ASSERT_EQ(Push(2, std::to_string(i)), S_OK) << i;
  EXPECT_EQ(Push(2, "refused"), E_FAIL);
  // Exactly capacity + 1 bodies arrive, and the last is the number of the final accepted push, so
  // the refused record never got in.
  inbound_.Run(true);
  const auto bodies = Bodies(a);
  ASSERT_EQ(bodies.size(), CIPCInbound::kQueueCapacity + 1);
  EXPECT_EQ(bodies.front(), "0");
  EXPECT_EQ(bodies.back(), std::to_string(CIPCInbound::kQueueCapacity));
}

// The thread is never started, so the queued record is never delivered. The count stays at 2 (test
// and slot map) with a record queued, so the record itself adds no reference.
TEST_F(IpcInboundTest, RecordsStillQueuedGoWithTheObjectAndSoDoTheSinks) {
  auto sink = MakeComObject<FakeIpcSink>();
  {
    CIPCInbound inbound;
    ASSERT_TRUE(inbound.AddSlot(2, sink.Get()));
    ASSERT_EQ(inbound.PushInbound(DecodedHeader(2), 2, reinterpret_cast<const BYTE*>("xy"), 2), S_OK);
    EXPECT_EQ(sink->RefCount(), 2u);
  }
  EXPECT_EQ(sink->RefCount(), 1u);
  EXPECT_EQ(sink->CallCount(), 0);
}

// Stopping a thread that was never started succeeds even with a zero wait. Once stopped, the queue
// refuses every push.
TEST_F(IpcInboundTest, AStoppedDispatcherRefusesRecords) {
  EXPECT_TRUE(inbound_.StopDispatch(0)) << "a thread never started has nothing to wait for";
  EXPECT_EQ(Push(2, "late"), E_FAIL);
}

// The handle can still be read after the stop. The thread table no longer lists it once the thread
// is finished.
TEST_F(IpcInboundTest, TheThreadIsListedThenStopsAndIsWaitedFor) {
  ASSERT_EQ(inbound_.StartDispatch(), 0);
  EXPECT_TRUE(Listed(inbound_.Handle()));
  ASSERT_TRUE(inbound_.StopDispatch(kFakeWaitMs));
  EXPECT_EQ(inbound_.RunPhase(), CThread::kFinished);
  EXPECT_FALSE(Listed(inbound_.Handle()));
}

// A zero-wait stop fails while the sink is blocked, and the thread stays running. Only after the
// gate opens does a stop with a real wait succeed.
TEST_F(IpcInboundTest, StopWaitsForASinkThatIsInsideItsCall) {
  auto a = Register(2);
  HANDLE gate = CreateEvent(true, false);
  a->SetDuringCall([gate] { WaitForSingleObject(gate, kFakeWaitMs); });
  ASSERT_EQ(Push(2, "slow"), S_OK);
  ASSERT_EQ(inbound_.StartDispatch(), 0);
  ASSERT_TRUE(a->WaitCalls(1));

  EXPECT_FALSE(inbound_.StopDispatch(0));
  EXPECT_EQ(inbound_.RunPhase(), CThread::kRunning);
  SetEvent(gate);
  EXPECT_TRUE(inbound_.StopDispatch(kFakeWaitMs));
  EXPECT_EQ(inbound_.RunPhase(), CThread::kFinished);
  CloseHandle(gate);
}

// The handle is read before retiring, because the object is moved into RetireIpcInbound and raw
// may no longer be valid afterwards.
TEST_F(IpcInboundTest, RetiringStopsTheThreadAndWithdrawsThePublishedAddress) {
  auto inbound = std::make_shared<CIPCInbound>();
  CIPCInbound* raw = inbound.get();
  PublishIpcInbound(inbound);
  ASSERT_EQ(raw->StartDispatch(), 0);
  const HANDLE handle = raw->Handle();
  RetireIpcInbound(std::move(inbound));
  EXPECT_EQ(ProcessIpcInbound(), nullptr);
  EXPECT_FALSE(Listed(handle));
}

// Counts only pieces that match this dispatcher's address exactly, so lines written by other
// objects are not counted.
TEST_F(IpcInboundTest, TheHeartbeatLineComesEveryTwentiethTurnOnlyWithWorkerTracing) {
  auto runLines = [this] {
    const std::string line = FormatTraceTextF("CIPCMsgDispatchThread::Run 0x%x\n", Address(&inbound_));
    const auto pieces = capture_.Pieces();
    return std::count(pieces.begin(), pieces.end(), line);
  };
  // Forty idle turns without the worker bit write nothing. With the bit, forty more turns at one
  // line every twentieth turn give two lines.
  for (int turn = 0; turn < 40; ++turn) inbound_.Run(true);  // one idle turn each
  EXPECT_EQ(runLines(), 0);
  TraceLevelFor level(kTraceWorker);
  for (int turn = 0; turn < 40; ++turn) inbound_.Run(true);
  EXPECT_EQ(runLines(), 2);
}

// The address in the line is the sink cast to _IRobIPCSink*. That interface pointer can differ
// from a.Get() when the sink has more than one base.
TEST_F(IpcInboundTest, TheIpcTraceBitWritesTheDeliveryLine) {
  auto a = Register(2);
  TraceLevelFor level(kTraceIpc);
  ASSERT_EQ(Push(2, "x"), S_OK);
  inbound_.Run(true);
  EXPECT_EQ(capture_.Text(),
            FormatTraceTextF("CIPCMsgDispatchThread::OnMessage Call interface at proxy if=0x%x proxy=2\n",
                             Address(static_cast<_IRobIPCSink*>(a.Get()))));
}

// --- From the controller link --------------------------------------------------------

class InboundFromLinkTest : public PublishedInbound, public SessionFixture {
 protected:
  // The client is connected first. The fixture's recorder is then replaced with the published
  // dispatcher, so service-7 buffers go through the real queue.
  void SetUp() override {
    ConnectClient();
    session_->SetInboundIpcSink(&Inbound());  // the fixture had put its recorder there
    sink_ = MakeComObject<FakeIpcSink>();
    ASSERT_TRUE(Inbound().AddSlot(kSlot, sink_.Get()));
  }
  // Hands `buffer` to the session as the link does and runs the dispatch loop once.
  void Deliver(std::vector<BYTE> buffer) {
    // The dispatch loop runs only after the link reports delivery, so by then the record is
    // queued.
    ASSERT_EQ(link_->DeliverEvent(7, std::move(buffer)), S_OK);
    ASSERT_TRUE(link_->WaitDelivered());
    Inbound().Run(true);
  }

  static constexpr ULONG kSlot = 4;
  ComPtr<FakeIpcSink> sink_;
};

// The did passed to InboundBuffer reaches the sink as a SHORT, so 0x8001 comes out negative. The
// other fields are the ones InboundBuffer writes, and uasUid and service stay 0.
TEST_F(InboundFromLinkTest, AControllersMessageReachesItsSlotsSinkWithTheWireFields) {
  Deliver(InboundBuffer(kSlot, Bytes("payload"), 0x8001));
  const auto calls = sink_->Received();
  ASSERT_EQ(calls.size(), 1u);
  const RobIPCHeaderInternal& h = calls[0].header;
  EXPECT_EQ(h.ipcParams.msgType, -1) << "0xFFFF sign-extended";
  EXPECT_EQ(h.ipcParams.sid, 7);
  EXPECT_EQ(h.ipcParams.did, static_cast<SHORT>(0x8001));
  EXPECT_EQ(h.ipcParams.cmd, 0x21);
  EXPECT_EQ(h.ipcParams.userDef, 0x42);
  EXPECT_EQ(h.ipcParams.userData, 0x66778899);
  EXPECT_EQ(h.bodySize, 7);
  EXPECT_EQ(h.uasUid, 0u);
  EXPECT_EQ(h.service, 0);
  EXPECT_EQ(std::string(calls[0].body.begin(), calls[0].body.end()), "payload");
}

// An item with no body bytes is delivered, with 0 as both the call size and the header's bodySize.
TEST_F(InboundFromLinkTest, AnItemOfThirtyTwoBytesGivesAnEmptyBody) {
  Deliver(InboundBuffer(kSlot, {}));
  const auto calls = sink_->Received();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].size, 0);
  EXPECT_EQ(calls[0].header.bodySize, 0);
}

// The item length decides the body, never the wire's bodySize nor what trails the item.
TEST_F(InboundFromLinkTest, TheBodyIsBoundedByTheItemAndTheBuffer) {
  std::vector<BYTE> lyingSize = InboundBuffer(kSlot, Bytes("abc"));
  lyingSize[16 + 15] = 0xFF;  // wire bodySize 255
  Deliver(lyingSize);
  std::vector<BYTE> trailing = InboundBuffer(kSlot, Bytes("def"));
  // Five bytes past the item's end must not reach the body, which stays "def".
  trailing.insert(trailing.end(), {'X', 'Y', 'Z', 'W', 'V'});
  Deliver(trailing);
  EXPECT_EQ(Bodies(sink_), (std::vector<std::string>{"abc", "def"}));
}

// The first buffer is two bytes short of its own six-byte body. The second is cut to 30 bytes,
// below the 32-byte item. Neither reaches the sink, and the session traces the drop.
TEST_F(InboundFromLinkTest, ABufferShorterThanItsItemIsDroppedWithATrace) {
  std::vector<BYTE> cut = InboundBuffer(kSlot, Bytes("abcdef"));
  cut.resize(cut.size() - 2);
  Deliver(cut);
  std::vector<BYTE> noWireHeader = InboundBuffer(kSlot, {});
  noWireHeader.resize(30);
  Deliver(noWireHeader);
  EXPECT_EQ(sink_->CallCount(), 0);
  EXPECT_NE(PieceWith("CAsyncServer::Event celox_ram2host"), "");
}

}  // namespace
