// The worker's SendIPCCommand and DiscByProxy: the four command types with their
// proxy-slot bookkeeping in the process-wide tables and the session's own list, the
// "QSEND" request that goes out byte for byte, the closing notices, the refusals with
// their exact texts, and the disconnect of a dead client process's slots, last first.
// The test thread plays the worker; the session took the published inbound object
// when it was made.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "ipc_test_support.h"
#include "platform/codepage.h"
#include "session_fixture.h"

using namespace request_test;
using namespace ipc_test;

namespace {

constexpr ULONG kCid = 0x00C1D000;
constexpr ULONG kUserDef = 0x51;
constexpr ULONG kProcess = 77;
// The user values of the service-control commands that close slots, as clients send them.
constexpr ULONG kCloseAll = 43707;
constexpr ULONG kCloseOne = 0xABC;

// A connected session and the commands as a client's SendIPCCmd queues them.
class IpcCommandBase : public SessionFixture {
 protected:
  void SetUp() override { ConnectClient(); }

  struct Command {
    ULONG type;
    ULONG userDef = 0;
    DWORD slot = 0;
    IUnknown* sink = nullptr;
    ULONG process = kProcess;
    const char16_t* arg = u"-x";
  };

  // Runs a CAS_SENDIPCCMD as the client operation queues it (references on the
  // callback and the sink travel with it); returns its callback.
  ComPtr<FakeCallback> Run(const Command& c) {
    auto callback = MakeComObject<FakeCallback>();
    auto msg = NewSessionMessage(CAS_SENDIPCCMD);
    callback->AddRef();
    msg->inParams.pCallback = static_cast<_IRobCallback*>(callback.Get());
    msg->inParams.cid = kCid;
    msg->inParams.userDef = kUserDef;
    msg->inParams.reserved = c.process;
    msg->owner = c.process;  // each process a client of its own connection
    if (c.sink) {
      c.sink->AddRef();
      msg->eventParams.pSink = c.sink;
    }
    msg->eventParams.subscriptionType = c.type;
    msg->eventParams.userDef = c.userDef;
    msg->text2 = SysAllocString(u"/SYS-R/RAPID/T_ROB1");
    msg->text3 = SysAllocString(u"Msg");
    msg->text4 = c.arg ? SysAllocString(c.arg) : nullptr;
    msg->valueB = c.slot;
    Handle(std::move(msg));
    return callback;
  }
  ComPtr<FakeCallback> Connect(DWORD slot, FakeIpcSink* sink, ULONG process = kProcess) {
    return Run({RobIPCServiceConnect, 0, slot, sink ? sink->Unknown() : nullptr, process});
  }
  ComPtr<FakeCallback> Control(ULONG userDef, DWORD slot = 0) { return Run({RobIPCServiceCtrl, userDef, slot}); }

  // The fields of the index-th request sent (command word, url, property, data).
  std::vector<std::string> SentFields(size_t index) const {
    const std::vector<BYTE> buffer = link_->Sends().at(index).buffer;
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = 16; i + 1 < buffer.size(); ++i) {
      if (buffer[i] != 0) {
        field += static_cast<char>(buffer[i]);
        continue;
      }
      fields.push_back(field);
      field.clear();
    }
    return fields;
  }
  size_t SendCount() const { return link_->Sends().size(); }

  static std::pair<LONG, std::string> OnlyCompletion(const ComPtr<FakeCallback>& callback) {
    const auto completions = callback->Completions();
    EXPECT_EQ(completions.size(), 1u);
    if (completions.empty()) return {};
    return {completions[0].status, WideToUtf8(completions[0].data.text)};
  }

  // A closing notice: did = the slot, service 3, no body, a valid data pointer.
  static void ExpectClosingNotice(const IpcCall& call, DWORD slot) {
    EXPECT_EQ(call.header.ipcParams.did, static_cast<SHORT>(slot));
    EXPECT_EQ(call.header.service, 3);
    EXPECT_EQ(call.header.bodySize, 0);
    EXPECT_EQ(call.size, 0);
    EXPECT_TRUE(call.dataNotNull);
  }
};

// PublishedInbound comes first: the session the fixture makes takes its object.
class IpcCommandTest : public PublishedInbound, public IpcCommandBase {};

TEST_F(IpcCommandTest, ConnectRegistersTheSlotAndSendsQsendWithTheSlotAppended) {
  auto sink = MakeComObject<FakeIpcSink>();
  auto callback = Connect(2, sink.Get());

  Wire expected;
  const std::string payload =
      std::string("QSEND") + '\0' + "/10.1.2.3/RAPID/T_ROB1" + '\0' + "Msg" + '\0' + "-x -ProxySlotId 2" + '\0' + '\0';
  const unsigned length = 4 + static_cast<unsigned>(payload.size());
  expected.Head(12, 4, 1, kCid).ItemHead(length, (4 - length % 4) % 4, 1).Text(payload);
  const auto sends = link_->Sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].buffer, expected.Bytes());
  EXPECT_EQ(sends[0].service, 0x1002u);
  EXPECT_EQ(sends[0].params.cid, kCid);
  EXPECT_EQ(sends[0].params.userDef, kUserDef);

  EXPECT_TRUE(Inbound().HasSlot(2));
  EXPECT_EQ(Inbound().SlotsOfOwner(kProcess), std::vector<ULONG>{2});
  EXPECT_EQ(sink->RefCount(), 2u) << "the test's and the slot map's; the worker let go of the message's";
  EXPECT_EQ(sink->CallCount(), 0);
  EXPECT_TRUE(callback->Completions().empty());
}

TEST_F(IpcCommandTest, ConnectWithoutAnIpcSinkIsRefusedAndSendsNothing) {
  auto notIpc = MakeComObject<FakeEventSink>();
  for (IUnknown* sink : {static_cast<IUnknown*>(nullptr), notIpc->Unknown()}) {
    const auto [status, text] = OnlyCompletion(Run({RobIPCServiceConnect, 0, 2, sink}));
    EXPECT_EQ(status, E_INVALIDARG);
    EXPECT_TRUE(IsIpcErrorText(text, "10.1.2.3:SendIPCCommand() error no callback"));
  }
  EXPECT_EQ(SendCount(), 0u);
  EXPECT_FALSE(Inbound().HasSlot(2));
  EXPECT_TRUE(Inbound().SlotsOfOwner(kProcess).empty());
  EXPECT_EQ(notIpc->RefCount(), 1u);
}

TEST_F(IpcCommandTest, ConnectOfARegisteredSlotIsRefusedAndReleasesTheNewSink) {
  auto first = MakeComObject<FakeIpcSink>();
  auto second = MakeComObject<FakeIpcSink>();
  Connect(2, first.Get());
  const auto [status, text] = OnlyCompletion(Connect(2, second.Get(), 99));
  EXPECT_EQ(status, E_OUTOFMEMORY);
  EXPECT_TRUE(IsIpcErrorText(text, "10.1.2.3:SendIPCCommand() error insert cookie"));
  EXPECT_EQ(SendCount(), 1u);
  EXPECT_EQ(second->RefCount(), 1u);
  EXPECT_EQ(first->RefCount(), 2u) << "the first registration stands";
  EXPECT_EQ(Inbound().SlotsOfOwner(kProcess), std::vector<ULONG>{2});
  EXPECT_TRUE(Inbound().SlotsOfOwner(99).empty());
}

TEST_F(IpcCommandTest, DisconnectReleasesTheSinkWithoutNoticeAndSends) {
  auto sink = MakeComObject<FakeIpcSink>();
  Connect(2, sink.Get());
  Run({RobIPCServiceDisconnect, 0, 2});

  EXPECT_EQ(sink->RefCount(), 1u);
  EXPECT_EQ(sink->CallCount(), 0);
  EXPECT_FALSE(Inbound().HasSlot(2));
  EXPECT_TRUE(Inbound().SlotsOfOwner(kProcess).empty());
  ASSERT_EQ(SendCount(), 2u);
  EXPECT_EQ(SentFields(1), (std::vector<std::string>{"QSEND", "/10.1.2.3/RAPID/T_ROB1", "Msg", "-x -ProxySlotId 2"}));
  EXPECT_EQ(PieceWith("Could not remove"), "");

  // Gone from the session's list too: closing all slots tells nobody.
  Control(kCloseAll);
  EXPECT_EQ(sink->CallCount(), 0);
}

// A process may disconnect and close only the slots it connected itself.
TEST_F(IpcCommandTest, SlotsOfAnotherProcessOrNeverConnectedAreNeitherDisconnectedNorClosed) {
  auto sink = MakeComObject<FakeIpcSink>();
  Connect(2, sink.Get());
  const ULONG stranger = kProcess + 1;
  const Command refused[] = {
      {RobIPCServiceDisconnect, 0, 2, nullptr, stranger},
      {RobIPCServiceDisconnect, 0, 6, nullptr, kProcess},  // never connected
      {RobIPCServiceCtrl, kCloseOne, 2, nullptr, stranger},
  };
  for (const Command& c : refused) {
    SCOPED_TRACE(c.slot);
    const auto [status, text] = OnlyCompletion(Run(c));
    EXPECT_EQ(status, E_ACCESSDENIED);
    EXPECT_TRUE(IsIpcErrorText(text, "10.1.2.3:SendIPCCommand() slot " + std::to_string(c.slot) +
                                         " is not the caller's hr=0x80070005"))
        << text;
  }
  EXPECT_TRUE(Run({RobIPCServiceCtrl, kCloseAll, 0, nullptr, stranger})->Completions().empty());

  EXPECT_EQ(SendCount(), 1u) << "only the connect";
  EXPECT_EQ(sink->CallCount(), 0);
  EXPECT_TRUE(Inbound().HasSlot(2));
  EXPECT_EQ(Inbound().SlotsOfOwner(kProcess), std::vector<ULONG>{2});
}

// A slot belongs to the connection that connected it, not to a process id, which a
// later process may have again: a client of another connection with the same process
// id neither disconnects nor closes it.
TEST_F(IpcCommandTest, ASlotIsItsConnectionsEvenForAnotherClientWithTheSameProcessId) {
  auto sink = MakeComObject<FakeIpcSink>();
  Connect(2, sink.Get());
  for (const ULONG userDef : {0u, kCloseOne, kCloseAll}) {
    auto msg = NewSessionMessage(CAS_SENDIPCCMD);
    msg->inParams.reserved = kProcess;
    msg->owner = kProcess + 100;
    msg->eventParams.subscriptionType = userDef == 0 ? RobIPCServiceDisconnect : RobIPCServiceCtrl;
    msg->eventParams.userDef = userDef;
    msg->valueB = 2;
    Handle(std::move(msg));
  }
  EXPECT_EQ(SendCount(), 1u) << "only the connect";
  EXPECT_EQ(sink->CallCount(), 0);
  EXPECT_TRUE(Inbound().HasSlot(2));
}

// The controller answers a message to its source: a client may name as the source no
// slot that another client connected, through this session or another.
TEST_F(IpcCommandTest, AMessageMayNameNoOtherClientsSlotAsItsSource) {
  auto sink = MakeComObject<FakeIpcSink>();
  Connect(2, sink.Get());
  const struct {
    SHORT source;
    OwnerId owner;
    HRESULT refusal;  // S_OK: it goes out
  } cases[] = {
      {2, kProcess + 1, E_ACCESSDENIED},
      {2, kInProcessOwner, E_ACCESSDENIED},
      {2, kProcess, S_OK},
      {77, kProcess + 1, S_OK},  // no slot: no client hears the answer
  };
  size_t sent = SendCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner);
    auto callback = MakeComObject<FakeCallback>();
    auto msg = NewSessionMessage(CAS_SENDIPCMSG);
    callback->AddRef();
    msg->inParams.pCallback = static_cast<_IRobCallback*>(callback.Get());
    msg->owner = c.owner;
    msg->ipcHeader = ClientHeader(7, 2, 0);
    msg->ipcHeader.ipcParams.sid = c.source;
    Handle(std::move(msg));
    if (c.refusal == S_OK) {
      EXPECT_EQ(SendCount(), ++sent);
      continue;
    }
    EXPECT_EQ(SendCount(), sent);
    const auto [status, text] = OnlyCompletion(callback);
    EXPECT_EQ(status, c.refusal);
    EXPECT_TRUE(IsIpcErrorText(text, "10.1.2.3:SendIPCMessage() source 2 is another client's slot hr=0x80070005"))
        << text;
  }
  EXPECT_EQ(sink->CallCount(), 0);
}

TEST_F(IpcCommandTest, CloseAllTellsEverySinkOfTheSessionAndSendsNothing) {
  std::vector<ComPtr<FakeIpcSink>> sinks;
  for (DWORD slot : {2, 3, 4}) {
    sinks.push_back(MakeComObject<FakeIpcSink>());
    Connect(slot, sinks.back().Get());
  }
  auto callback = Control(kCloseAll);

  EXPECT_EQ(SendCount(), 3u) << "only the three connects";
  EXPECT_TRUE(callback->Completions().empty());
  for (size_t i = 0; i < sinks.size(); ++i) {
    const DWORD slot = static_cast<DWORD>(i + 2);
    SCOPED_TRACE(slot);
    const auto calls = sinks[i]->Received();
    ASSERT_EQ(calls.size(), 1u);
    ExpectClosingNotice(calls[0], slot);
    EXPECT_EQ(sinks[i]->RefCount(), 1u);
    EXPECT_FALSE(Inbound().HasSlot(slot));
  }
  EXPECT_TRUE(Inbound().SlotsOfOwner(kProcess).empty());

  Control(kCloseAll);  // the list is empty now
  for (const auto& sink : sinks) EXPECT_EQ(sink->CallCount(), 1);
}

TEST_F(IpcCommandTest, CloseAllWithoutSlotsSendsNothing) {
  const auto callback = Control(kCloseAll);
  EXPECT_EQ(SendCount(), 0u);
  EXPECT_TRUE(callback->Completions().empty());
}

TEST_F(IpcCommandTest, ASinkThatThrowsAtItsClosingNoticeStillLosesItsSlot) {
  auto throwing = MakeComObject<FakeIpcSink>();
  auto quiet = MakeComObject<FakeIpcSink>();
  throwing->SetDuringCall([] { throw std::runtime_error("sink scripted to throw"); });
  Connect(2, throwing.Get());
  Connect(3, quiet.Get());
  Control(kCloseAll);
  EXPECT_EQ(throwing->CallCount(), 1);
  EXPECT_EQ(throwing->RefCount(), 1u);
  EXPECT_EQ(quiet->CallCount(), 1);
  EXPECT_FALSE(Inbound().HasSlot(2));
  EXPECT_FALSE(Inbound().HasSlot(3));
}

TEST_F(IpcCommandTest, CloseOneSlotTellsOnlyItsSinkAndKeepsItInTheSessionsList) {
  auto closed = MakeComObject<FakeIpcSink>();
  auto kept = MakeComObject<FakeIpcSink>();
  Connect(2, closed.Get());
  Connect(3, kept.Get());
  Control(kCloseOne, 2);

  EXPECT_EQ(SendCount(), 2u);
  ASSERT_EQ(closed->CallCount(), 1);
  ExpectClosingNotice(closed->Received()[0], 2);
  EXPECT_EQ(closed->RefCount(), 1u);
  EXPECT_EQ(kept->CallCount(), 0);
  EXPECT_TRUE(Inbound().HasSlot(3));
  EXPECT_EQ(Inbound().SlotsOfOwner(kProcess), std::vector<ULONG>{3});

  // Slot 2 is still listed but no longer registered: closing all tells slot 3 only.
  Control(kCloseAll);
  EXPECT_EQ(closed->CallCount(), 1);
  EXPECT_EQ(kept->CallCount(), 1);
}

TEST_F(IpcCommandTest, CloseOneSlotOnASessionWithoutSlotsLeavesOtherSessionsAlone) {
  auto elsewhere = MakeComObject<FakeIpcSink>();
  ASSERT_TRUE(Inbound().AddSlot(9, elsewhere.Get()));  // connected through another session
  Control(kCloseOne, 9);
  EXPECT_TRUE(Inbound().HasSlot(9));
  EXPECT_EQ(elsewhere->CallCount(), 0);
  EXPECT_EQ(SendCount(), 0u);
  Inbound().RemoveSlot(9);
}

TEST_F(IpcCommandTest, OtherServiceControlsAndPlainCommandsGoOutUnchanged) {
  auto sink = MakeComObject<FakeIpcSink>();
  Connect(2, sink.Get());
  Control(4660, 2);
  Run({RobIPCServicePlainCommand, 0, 2});
  ASSERT_EQ(SendCount(), 3u);
  for (size_t i : {1, 2})
    EXPECT_EQ(SentFields(i), (std::vector<std::string>{"QSEND", "/10.1.2.3/RAPID/T_ROB1", "Msg", "-x"})) << i;
  EXPECT_TRUE(Inbound().HasSlot(2));
  EXPECT_EQ(sink->CallCount(), 0);
}

TEST_F(IpcCommandTest, UnknownCommandTypesAreRefused) {
  for (ULONG type : {0u, 5u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(type);
    const auto [status, text] = OnlyCompletion(Run({type, 0, 2}));
    EXPECT_EQ(status, E_UNEXPECTED);
    EXPECT_TRUE(IsIpcErrorText(text, "10.1.2.3:SendIPCCommand() unknown type"));
  }
  EXPECT_EQ(SendCount(), 0u);
}

TEST_F(IpcCommandTest, TheIpcTraceBitWritesTheBookkeepingLines) {
  TraceLevelFor level(kTraceIpc);
  auto sink = MakeComObject<FakeIpcSink>();
  Connect(2, sink.Get());
  Run({RobIPCServiceDisconnect, 0, 2});
  Control(0xAABB);
  EXPECT_EQ(PieceWith("RobIPCServiceConnect"),
            FormatTraceTextF("CAsyncServer::SendIPCCommand RobIPCServiceConnect Add interface and proxy if=0x%x "
                             "proxy=2\n",
                             static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(sink->Unknown()))));
  EXPECT_EQ(PieceWith("RobIPCServiceDisconnect"),
            "CAsyncServer::SendIPCCommand RobIPCServiceDisconnect Remove proxy=2\n");
  EXPECT_EQ(PieceWith("RobIPCServiceCtrl"), "CAsyncServer::SendIPCCommand RobIPCServiceCtrl userdef=0xaabb\n");
}

// --- A client process that has gone -------------------------------------------------

TEST_F(IpcCommandTest, DiscByProxyDisconnectsTheProcesssSlotsLastFirst) {
  auto two = MakeComObject<FakeIpcSink>();
  auto three = MakeComObject<FakeIpcSink>();
  auto five = MakeComObject<FakeIpcSink>();
  Connect(5, five.Get());
  Connect(3, three.Get(), 88);
  Connect(2, two.Get());
  auto msg = NewSessionMessage(CAS_UNKNOWN_COMMAND);
  msg->valueC = kProcess;
  msg->owner = kProcess;
  Handle(std::move(msg));

  const auto sends = link_->Sends();
  ASSERT_EQ(sends.size(), 5u);
  EXPECT_EQ(SentFields(3), (std::vector<std::string>{"QSEND", "10.1.2.3", "DiscByProxy", "  -ProxySlotId 5"}));
  EXPECT_EQ(SentFields(4), (std::vector<std::string>{"QSEND", "10.1.2.3", "DiscByProxy", "  -ProxySlotId 2"}));
  for (size_t i : {3, 4}) {
    ASSERT_TRUE(sends[i].hasParams);
    EXPECT_EQ(sends[i].params.cid, 0u);
    EXPECT_EQ(sends[i].params.userDef, 0u);
    EXPECT_EQ(sends[i].service, 0x1002u);
  }
  for (FakeIpcSink* gone : {two.Get(), five.Get()}) {
    EXPECT_EQ(gone->RefCount(), 1u);
    EXPECT_EQ(gone->CallCount(), 0) << "a disconnect tells nobody";
  }
  EXPECT_TRUE(Inbound().HasSlot(3));
  EXPECT_EQ(Inbound().SlotsOfOwner(88), std::vector<ULONG>{3});
  EXPECT_TRUE(Inbound().SlotsOfOwner(kProcess).empty());
  EXPECT_EQ(PieceWith("Could not remove"), "");
}

TEST_F(IpcCommandTest, DiscByProxyOfAProcessWithoutSlotsSendsNothing) {
  auto sink = MakeComObject<FakeIpcSink>();
  Connect(2, sink.Get());
  auto msg = NewSessionMessage(CAS_UNKNOWN_COMMAND);
  msg->valueC = 4242;
  msg->owner = 4242;
  Handle(std::move(msg));
  EXPECT_EQ(SendCount(), 1u);
  EXPECT_TRUE(Inbound().HasSlot(2));
}

// A session made outside a host's run has no inbound object: it cannot connect slots,
// and the other commands still go out.
using IpcCommandWithoutInboundTest = IpcCommandBase;

TEST_F(IpcCommandWithoutInboundTest, ConnectIsRefusedAndTheOtherCommandsStillGoOut) {
  ASSERT_EQ(ProcessIpcInbound(), nullptr);
  auto sink = MakeComObject<FakeIpcSink>();
  const auto [status, text] = OnlyCompletion(Connect(2, sink.Get()));
  EXPECT_EQ(status, E_OUTOFMEMORY);
  EXPECT_TRUE(IsIpcErrorText(text, "10.1.2.3:SendIPCCommand() error insert cookie"));
  EXPECT_EQ(sink->RefCount(), 1u);

  // No slot was connected, so none is the client's to disconnect or close.
  EXPECT_EQ(OnlyCompletion(Run({RobIPCServiceDisconnect, 0, 2})).first, E_ACCESSDENIED);
  EXPECT_EQ(OnlyCompletion(Control(kCloseOne, 2)).first, E_ACCESSDENIED);
  Control(kCloseAll);
  auto msg = NewSessionMessage(CAS_UNKNOWN_COMMAND);
  msg->valueC = kProcess;
  msg->owner = kProcess;
  Handle(std::move(msg));
  Run({RobIPCServicePlainCommand, 0, 0});
  ASSERT_EQ(SendCount(), 1u) << "only the plain command";
  EXPECT_EQ(SentFields(0), (std::vector<std::string>{"QSEND", "/10.1.2.3/RAPID/T_ROB1", "Msg", "-x"}));
}

}  // namespace
