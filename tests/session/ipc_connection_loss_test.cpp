// A session's IPC slots when its connection goes: every connection state other than
// connected closes all slots of that session (each sink hears of it), slots connected
// through other sessions keep working, and a session takes the process's published
// inbound IPC object for its slots and its inbound messages when it is made.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/timing.h"
#include "fakes/fake_ashlink.h"
#include "platform/debug_output.h"
#include "requests/ipc_test_support.h"
#include "worker_test_harness.h"

using namespace worker_test;
using namespace ipc_test;

namespace {

// A session in sSession with a fake link that records what is sent.
class LinkedSession {
 public:
  LinkedSession() {
    SessionComponents parts;
    parts.link = ComPtr<IAshlink>(link_.Get());
    h_.AttachComponents(std::move(parts));
    h_.SetState(sSession);
  }

  // Connects `slot` for `sink` as a client's SendIPCCmd does.
  void ConnectSlot(DWORD slot, FakeIpcSink* sink) {
    auto msg = NewSessionMessage(CAS_SENDIPCCMD);
    sink->AddRef();
    msg->eventParams.pSink = sink->Unknown();
    msg->eventParams.subscriptionType = RobIPCServiceConnect;
    msg->text2 = NewBstr(u"/SYS-A/RAPID");
    msg->valueB = slot;
    h_.Handle(std::move(msg));
  }

  SessionHarness& H() { return h_; }
  FakeAshlink& Link() { return *link_.Get(); }

 private:
  // Shortened before the session is made: reaching the session asks the controller
  // for its credentials and waits for the answer.
  ScopedTimeScale scale_{1000};
  ComPtr<FakeAshlink> link_ = MakeComObject<FakeAshlink>();
  SessionHarness h_;
};

void ExpectClosed(const ComPtr<FakeIpcSink>& sink, DWORD slot) {
  const auto calls = sink->Received();
  ASSERT_EQ(calls.size(), 1u) << "slot " << slot;
  EXPECT_EQ(calls[0].header.ipcParams.did, static_cast<SHORT>(slot));
  EXPECT_EQ(calls[0].header.service, 3);
  EXPECT_EQ(calls[0].size, 0);
  EXPECT_EQ(sink->RefCount(), 1u);
}

TEST(IpcConnectionLoss, EveryStateButConnectedClosesTheSessionsSlotsOnly) {
  for (int kind : {1, 2, 3}) {
    SCOPED_TRACE(kind);
    PublishedInbound published;
    LinkedSession lost;
    LinkedSession other;
    auto two = MakeComObject<FakeIpcSink>();
    auto three = MakeComObject<FakeIpcSink>();
    auto four = MakeComObject<FakeIpcSink>();
    lost.ConnectSlot(2, two.Get());
    lost.ConnectSlot(3, three.Get());
    other.ConnectSlot(4, four.Get());
    ASSERT_EQ(lost.Link().Sends().size(), 2u);

    lost.H().Session().NotifyConnectionState(kind);

    ExpectClosed(two, 2);
    ExpectClosed(three, 3);
    EXPECT_FALSE(published.Inbound().HasSlot(2));
    EXPECT_FALSE(published.Inbound().HasSlot(3));
    EXPECT_EQ(lost.Link().Sends().size(), 2u) << "closing sends nothing";
    EXPECT_EQ(four->CallCount(), 0);

    // The other session's slot still gets its messages, through that session's link.
    std::vector<BYTE> buffer = InboundBuffer(4, Bytes("still here"));
    EXPECT_EQ(other.H().Session().Event(7, static_cast<LONG>(buffer.size()), buffer.data()), S_OK);
    published.Inbound().Run(true);
    ASSERT_EQ(four->CallCount(), 1);
    EXPECT_EQ(four->Received()[0].body, Bytes("still here"));
  }
}

TEST(IpcConnectionLoss, TheConnectedStateKeepsTheSlots) {
  PublishedInbound published;
  LinkedSession session;
  auto sink = MakeComObject<FakeIpcSink>();
  session.ConnectSlot(2, sink.Get());
  session.H().Session().NotifyConnectionState(0);
  EXPECT_EQ(sink->CallCount(), 0);
  EXPECT_TRUE(published.Inbound().HasSlot(2));
}

TEST(IpcConnectionLoss, ALinkDownReportInTheSessionClosesTheSlots) {
  PublishedInbound published;
  LinkedSession session;
  session.H().ReachSession();
  auto sink = MakeComObject<FakeIpcSink>();
  session.ConnectSlot(2, sink.Get());
  ASSERT_TRUE(published.Inbound().HasSlot(2));
  session.H().Run(CAS_LINK_DOWN);
  ExpectClosed(sink, 2);
  EXPECT_FALSE(published.Inbound().HasSlot(2));
}

// The host retires its inbound IPC object when its message loop ends; a session that
// still lives (a client holds its server object) keeps reaching the object's slots.
TEST(IpcConnectionLoss, ASessionKeepsTheInboundObjectThatTheHostRetired) {
  auto inbound = std::make_shared<CIPCInbound>();
  PublishIpcInbound(inbound);
  LinkedSession session;
  auto sink = MakeComObject<FakeIpcSink>();
  session.ConnectSlot(2, sink.Get());
  RetireIpcInbound(std::move(inbound));
  EXPECT_EQ(sink->RefCount(), 2u) << "the slot still holds the sink";

  session.H().Session().NotifyConnectionState(1);
  ExpectClosed(sink, 2);
}

TEST(IpcConnectionLoss, ASessionMadeWithoutAPublishedObjectDropsInboundMessages) {
  ASSERT_EQ(ProcessIpcInbound(), nullptr);
  SessionHarness h;
  DebugCapture capture;
  std::vector<BYTE> buffer = InboundBuffer(4, Bytes("nobody"));
  EXPECT_EQ(h.Session().Event(7, static_cast<LONG>(buffer.size()), buffer.data()), S_OK);
  EXPECT_TRUE(capture.Contains("CAsyncServer::Event no IPC dispatcher"));
}

}  // namespace
