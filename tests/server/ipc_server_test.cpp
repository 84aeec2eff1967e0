// The IPC road through a server object made by the real factory with the fake
// components: SendIPCCmd hands out the proxy slot and the session registers it and
// sends "QSEND", SendIPCMsg goes out as the IPC message, the controller's message for
// the slot reaches the client's sink on the dispatch thread, a dead client process's
// slots are disconnected, and a lost link closes the rest.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "requests/ipc_test_support.h"
#include "server_test_support.h"

namespace server_test {
namespace {

using ipc_test::Bytes;
using ipc_test::FakeIpcSink;
using request_test::Order;

constexpr ULONG kClientProcess = 4711;
constexpr ULONG kCid = 0x33;

class IpcServerTest : public ServerTest {
 protected:
  void SetUp() override {
    server_ = Create();
    ASSERT_TRUE(server_);
    ReachSession(server_.Get());
    ASSERT_EQ(server_.As(IID_IRobBrennicServerIPCCommand, &ipc_), S_OK);
    ASSERT_EQ(published_.Inbound().StartDispatch(), 0);
  }
  void TearDown() override {
    ipc_.Reset();
    server_.Reset();
    ServerTest::TearDown();
  }

  FakeAshlink& Link() { return *LinkOf(0); }

  // Waits for the next request the session sends and returns it.
  AshlinkSendCall NextSend() {
    ++sendsSeen_;
    EXPECT_TRUE(Link().Calls().WaitFor(AshlinkOp::Send, static_cast<int>(sendsSeen_)));
    const auto sends = Link().Sends();
    return sends.size() >= sendsSeen_ ? sends[sendsSeen_ - 1] : AshlinkSendCall{};
  }
  static std::vector<std::string> Fields(const AshlinkSendCall& send) {
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = 16; i + 1 < send.buffer.size(); ++i) {
      if (send.buffer[i] != 0) {
        field += static_cast<char>(send.buffer[i]);
        continue;
      }
      fields.push_back(field);
      field.clear();
    }
    return fields;
  }

  // A client's IPC connect; returns the slot it was given.
  ULONG ConnectSlot(FakeIpcSink* sink) {
    GUID sinkIid = IID__IRobIPCSink;
    RobEventParams ev{&sinkIid, sink->Unknown(), RobIPCServiceConnect, 0, 0, RobContainData::NoData};
    CComBSTR cmd(u"anything"), url(u"/SYS-A/RAPID/T_ROB1"), prop(u"Task"), arg(u"-q");
    ULONG proxy = 0;
    EXPECT_EQ(ipc_->SendIPCCmd(&in_, &ev, cmd, url, prop, arg, &proxy), S_OK);
    return proxy;
  }

  ipc_test::PublishedInbound published_;  // before the session is made (SetUp)
  ComPtr<IRobBrennicServer2> server_;
  ComPtr<IRobBrennicServerIPCCommand> ipc_;
  RobInParams in_{nullptr, nullptr, RobCallType::Async, 0, kUserDef, kClientProcess, kCid};
  size_t sendsSeen_ = 0;
};

TEST_F(IpcServerTest, AClientsSlotCarriesMessagesBothWaysUntilItsProcessIsGone) {
  sendsSeen_ = Link().Sends().size();  // whatever reaching the session sent
  auto sink = MakeComObject<FakeIpcSink>();
  const ULONG slot = ConnectSlot(sink.Get());
  ASSERT_GE(slot, 2u);

  const AshlinkSendCall connect = NextSend();
  EXPECT_EQ(connect.service, 0x1002u);
  EXPECT_EQ(Fields(connect), (std::vector<std::string>{"QSEND", "/10.0.0.5/RAPID/T_ROB1", "Task",
                                                       "-q -ProxySlotId " + std::to_string(slot)}));
  EXPECT_TRUE(published_.Inbound().HasSlot(slot));
  EXPECT_EQ(published_.Inbound().SlotsOfOwner(kInProcessOwner), std::vector<ULONG>{slot});

  RobIPCHeaderInternal header = ipc_test::ClientHeader(static_cast<SHORT>(slot), 2, 4);
  BYTE body[] = {'p', 'i', 'n', 'g'};
  ASSERT_EQ(ipc_->SendIPCMsg(&in_, &header, body, sizeof body), S_OK);
  const AshlinkSendCall message = NextSend();
  EXPECT_EQ(message.service, 0x1001u);
  EXPECT_EQ(message.buffer, ipc_test::IpcBuffer(Order::kNetwork, kCid,
                                                {3, 1, 0x0102, slot, 0x0304, 0x0506, 4, slot, 0x0A0B0C0D, 0x11223344},
                                                Bytes("ping")));

  ASSERT_EQ(Link().DeliverEvent(7, ipc_test::InboundBuffer(slot, Bytes("pong"))), S_OK);
  ASSERT_TRUE(sink->WaitCalls(1));
  EXPECT_EQ(sink->Received()[0].body, Bytes("pong"));

  {
    CriticalSectionLock hold(ProcessLock());
    Object(server_.Get())->ReportDeadClient(kInProcessOwner, kClientProcess);
  }
  const AshlinkSendCall disconnect = NextSend();
  EXPECT_EQ(Fields(disconnect),
            (std::vector<std::string>{"QSEND", "10.0.0.5", "DiscByProxy", "  -ProxySlotId " + std::to_string(slot)}));
  EXPECT_FALSE(published_.Inbound().HasSlot(slot));
  // The delivery of "pong" lets go of the sink only once its call has returned.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFakeWaitMs);
  while (sink->RefCount() != 1u && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(sink->RefCount(), 1u);
  EXPECT_EQ(sink->CallCount(), 1) << "a disconnect sends no closing notice";
}

TEST_F(IpcServerTest, ALostLinkClosesTheSlotsWithANotice) {
  sendsSeen_ = Link().Sends().size();
  auto sink = MakeComObject<FakeIpcSink>();
  const ULONG slot = ConnectSlot(sink.Get());
  NextSend();  // the connect has been handled
  ASSERT_EQ(Link().ReportStatus(BRENNIC_LINK_DOWN), S_OK);
  ASSERT_TRUE(sink->WaitCalls(1));
  const ipc_test::IpcCall notice = sink->Received()[0];
  EXPECT_EQ(notice.header.ipcParams.did, static_cast<SHORT>(slot));
  EXPECT_EQ(notice.header.service, 3);
  EXPECT_EQ(notice.size, 0);
  EXPECT_FALSE(published_.Inbound().HasSlot(slot));
}

}  // namespace
}  // namespace server_test
