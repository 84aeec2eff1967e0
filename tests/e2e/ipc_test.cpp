// IPC end to end: a client opens a proxy slot through the server object's IPC
// interface, the simulated controller's echo task answers its messages, and the
// answers reach the client's _IRobIPCSink through the process's inbound IPC
// dispatcher. Slots close when the client disconnects them or when the link is lost.
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "fakes/as_connection.h"
#include "idl/rob_ipc_sink.h"
#include "requests/ipc_request.h"
#include "requests/ipc_test_support.h"

namespace e2e {
namespace {

using ipc_test::FakeIpcSink;

constexpr HRESULT kNotFound = MakeHr(0x80070490);
constexpr char16_t kTaskUrl[] = u"/ctrl/RAPID/T_ROB1";
// The controller task a client's messages are addressed to.
constexpr SHORT kTask = 7;
// The header service of the notice that tells a sink its slot is closing.
constexpr SHORT kClosingService = 3;

// The process host publishes the inbound IPC dispatcher before any session exists and
// runs its thread; the sessions of these tests take this one. Being a member, it
// outlives TearDown, where the sessions (and their slots) go.
class IpcTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    ASSERT_EQ(published_.Inbound().StartDispatch(), 0);
  }

  ComPtr<IRobBrennicServerIPCCommand> Ipc(const ServerClient& client) {
    ComPtr<IRobBrennicServerIPCCommand> ipc;
    EXPECT_EQ(client.server.As(IID_IRobBrennicServerIPCCommand, &ipc), S_OK);
    return ipc;
  }

  // An IPC command of `type` for `slot` (written by a connect), with `sink` as the slot's sink.
  // processId: the process the request comes from (0: this client's).
  Answer IpcCommand(IRobBrennicServerIPCCommand* ipc, ULONG type, const char16_t* property, FakeIpcSink* sink,
                    ULONG* slot, ULONG processId = 0) {
    auto callback = MakeComObject<FakeCallback>();
    RobInParams in = InParams(callback->Unknown());
    in.reserved = processId != 0 ? processId : ClientProcessId();
    GUID sinkIid = IID__IRobIPCSink;
    RobEventParams ev{&sinkIid, sink ? sink->Unknown() : nullptr, type, 0, 0, RobContainData::NoData};
    CComBSTR cmd(u"QSEND"), url(kTaskUrl), prop(property), arg(u"-q");
    return AwaitCompletion(callback.Get(), ipc->SendIPCCmd(&in, &ev, cmd, url, prop, arg, slot));
  }

  Answer Open(IRobBrennicServerIPCCommand* ipc, FakeIpcSink* sink, ULONG* slot) {
    return IpcCommand(ipc, RobIPCServiceConnect, u"Task", sink, slot);
  }

  Answer Close(IRobBrennicServerIPCCommand* ipc, ULONG slot, ULONG processId = 0) {
    return IpcCommand(ipc, RobIPCServiceDisconnect, u"Disconnect", nullptr, &slot, processId);
  }

  // A control of the session's slots from `processId`, without a callback: close one
  // (kIpcCloseSlot, the slot named) or close all (kIpcCloseAllSlots).
  HRESULT Control(IRobBrennicServerIPCCommand* ipc, ULONG control, ULONG slot, ULONG processId) {
    RobInParams in = InParams(nullptr);
    in.reserved = processId;
    GUID sinkIid = IID__IRobIPCSink;
    RobEventParams ev{&sinkIid, nullptr, RobIPCServiceCtrl, 0, control, RobContainData::NoData};
    CComBSTR cmd(u"QSEND"), url(kTaskUrl), prop(u"Ctrl"), arg(u"-q");
    return ipc->SendIPCCmd(&in, &ev, cmd, url, prop, arg, &slot);
  }

  // A message from `slot` to the task.
  Answer Send(IRobBrennicServerIPCCommand* ipc, ULONG slot, std::vector<BYTE> body) {
    RobIPCHeaderInternal header = ipc_test::ClientHeader(kTask, 2, static_cast<LONG>(body.size()));
    header.ipcParams.sid = static_cast<SHORT>(slot);
    return Call([&](RobInParams* in) {
      return ipc->SendIPCMsg(in, &header, body.data(), static_cast<LONG>(body.size()));
    });
  }

 private:
  ipc_test::PublishedInbound published_;
};

// The echo comes back from the task to the slot: did and sid swapped, every other
// field and the body (NUL, 0xff and 0x80 among it) as the client sent them.
TEST_F(IpcTest, ASlotCarriesAMessageToTheControllerAndItsEchoBack) {
  ServerClient client = ConnectClient();
  const ComPtr<IRobBrennicServerIPCCommand> ipc = Ipc(client);
  auto sink = MakeComObject<FakeIpcSink>();
  ULONG slot = 0;
  const Answer opened = Open(ipc.Get(), sink.Get(), &slot);
  EXPECT_EQ(opened.status, S_OK) << Describe(opened);
  EXPECT_EQ(opened.text, u"TRUE");
  ASSERT_GE(slot, 2u);
  EXPECT_EQ(Controller().OpenSlots(), std::vector<ULONG>{slot});

  const std::vector<BYTE> body{'p', 'i', 'n', 'g', 0x00, 0xff, 0x80};
  const Answer sent = Send(ipc.Get(), slot, body);
  EXPECT_EQ(sent.status, S_OK) << Describe(sent);
  ASSERT_TRUE(sink->WaitCalls(1, kWaitMs)) << "no echo reached the sink";

  const ipc_test::IpcCall echo = sink->Received().at(0);
  const RobIPCHeaderInternal sentHeader = ipc_test::ClientHeader(kTask, 2, static_cast<LONG>(body.size()));
  EXPECT_EQ(echo.header.ipcParams.did, static_cast<SHORT>(slot));
  EXPECT_EQ(echo.header.ipcParams.sid, kTask);
  EXPECT_EQ(echo.header.ipcParams.msgType, sentHeader.ipcParams.msgType);
  EXPECT_EQ(echo.header.ipcParams.cmd, sentHeader.ipcParams.cmd);
  EXPECT_EQ(echo.header.ipcParams.userDef, sentHeader.ipcParams.userDef);
  EXPECT_EQ(echo.header.ipcParams.userData, sentHeader.ipcParams.userData);
  EXPECT_EQ(echo.header.bodySize, static_cast<LONG>(body.size()));
  EXPECT_EQ(echo.size, static_cast<LONG>(body.size()));
  EXPECT_EQ(echo.body, body);
}

// A disconnected slot is closed on the controller too: its messages are refused there,
// and the sink, released without a notice, hears nothing more.
TEST_F(IpcTest, DisconnectClosesTheSlotOnTheController) {
  ServerClient client = ConnectClient();
  const ComPtr<IRobBrennicServerIPCCommand> ipc = Ipc(client);
  auto sink = MakeComObject<FakeIpcSink>();
  ULONG slot = 0;
  ASSERT_EQ(Open(ipc.Get(), sink.Get(), &slot).status, S_OK);
  ASSERT_EQ(Controller().OpenSlots(), std::vector<ULONG>{slot});

  const Answer closed = Close(ipc.Get(), slot);
  EXPECT_EQ(closed.status, S_OK) << Describe(closed);
  EXPECT_TRUE(Controller().OpenSlots().empty());

  const Answer refused = Send(ipc.Get(), slot, {'x'});
  ASSERT_TRUE(refused.came);
  EXPECT_EQ(refused.status, kNotFound) << Describe(refused);
  EXPECT_EQ(sink->CallCount(), 0);
}

TEST_F(IpcTest, EachSlotReceivesOnlyItsOwnMessages) {
  ServerClient client = ConnectClient();
  const ComPtr<IRobBrennicServerIPCCommand> ipc = Ipc(client);
  auto first = MakeComObject<FakeIpcSink>();
  auto second = MakeComObject<FakeIpcSink>();
  ULONG firstSlot = 0, secondSlot = 0;
  ASSERT_EQ(Open(ipc.Get(), first.Get(), &firstSlot).status, S_OK);
  ASSERT_EQ(Open(ipc.Get(), second.Get(), &secondSlot).status, S_OK);
  ASSERT_NE(firstSlot, secondSlot);

  ASSERT_EQ(Send(ipc.Get(), secondSlot, ipc_test::Bytes("to the second")).status, S_OK);
  ASSERT_EQ(Send(ipc.Get(), firstSlot, ipc_test::Bytes("to the first")).status, S_OK);
  ASSERT_TRUE(first->WaitCalls(1, kWaitMs));
  ASSERT_TRUE(second->WaitCalls(1, kWaitMs));
  EXPECT_EQ(first->Received().at(0).body, ipc_test::Bytes("to the first"));
  EXPECT_EQ(first->Received().at(0).header.ipcParams.did, static_cast<SHORT>(firstSlot));
  EXPECT_EQ(second->Received().at(0).body, ipc_test::Bytes("to the second"));
  EXPECT_EQ(second->Received().at(0).header.ipcParams.did, static_cast<SHORT>(secondSlot));
  EXPECT_EQ(first->CallCount(), 1);
  EXPECT_EQ(second->CallCount(), 1);
}

// A slot belongs to the client (its connection) that opened it: another client, even
// with the same process id, can neither disconnect it nor close it, alone or with all
// the others.
TEST_F(IpcTest, AClientClosesOnlyTheSlotsItOpened) {
  ServerClient client = ConnectClient();
  const ComPtr<IRobBrennicServerIPCCommand> ipc = Ipc(client);
  auto sink = MakeComObject<FakeIpcSink>();
  ULONG slot = 0;
  ASSERT_EQ(Open(ipc.Get(), sink.Get(), &slot).status, S_OK);
  {
    AsConnection stranger(77, ClientProcessId());
    const Answer refused = Close(ipc.Get(), slot, ClientProcessId());
    ASSERT_TRUE(refused.came);
    EXPECT_EQ(refused.status, E_ACCESSDENIED) << Describe(refused);
    EXPECT_EQ(Control(ipc.Get(), kIpcCloseSlot, slot, ClientProcessId()), S_OK);
    EXPECT_EQ(Control(ipc.Get(), kIpcCloseAllSlots, 0, ClientProcessId()), S_OK);
  }

  // The slot still carries messages both ways, and its sink heard no closing notice.
  ASSERT_EQ(Send(ipc.Get(), slot, ipc_test::Bytes("still open")).status, S_OK);
  ASSERT_TRUE(sink->WaitCalls(1, kWaitMs));
  EXPECT_EQ(sink->Received().at(0).body, ipc_test::Bytes("still open"));
  EXPECT_EQ(Controller().OpenSlots(), std::vector<ULONG>{slot});

  // Its own process closes it.
  EXPECT_EQ(Close(ipc.Get(), slot).status, S_OK);
  EXPECT_TRUE(Controller().OpenSlots().empty());
}

// A lost link closes the session's slots: the sink is told (service 3, did = its slot,
// no body), and after the reconnect the controller knows the slot no more.
TEST_F(IpcTest, ALostLinkClosesTheSlotWithANotice) {
  ServerClient client = ConnectClient();
  const ComPtr<IRobBrennicServerIPCCommand> ipc = Ipc(client);
  auto sink = MakeComObject<FakeIpcSink>();
  ULONG slot = 0;
  ASSERT_EQ(Open(ipc.Get(), sink.Get(), &slot).status, S_OK);
  const size_t statesBefore = client.States().size();

  ASSERT_EQ(Controller().DropLinks(), S_OK);
  ASSERT_TRUE(sink->WaitCalls(1, kWaitMs)) << "the sink heard nothing of its slot closing";
  const ipc_test::IpcCall notice = sink->Received().at(0);
  EXPECT_EQ(notice.header.service, kClosingService);
  EXPECT_EQ(notice.header.ipcParams.did, static_cast<SHORT>(slot));
  EXPECT_EQ(notice.size, 0);
  EXPECT_EQ(notice.header.bodySize, 0);

  ASSERT_TRUE(WaitStateAfter(client, statesBefore, u"CONNECTED") != 0) << "the server did not reconnect";
  EXPECT_TRUE(Controller().OpenSlots().empty());
  EXPECT_EQ(Send(ipc.Get(), slot, {'x'}).status, kNotFound);
  EXPECT_EQ(sink->CallCount(), 1);
}

}  // namespace
}  // namespace e2e
