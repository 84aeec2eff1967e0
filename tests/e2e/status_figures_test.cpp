// What a server object tells of its session (IRobBrennicServerStatus) against the
// simulated controller: the figures rise with what clients connect, subscribe and
// open, and fall again as they let go; they are read while the session's worker and
// the data handler's lock are busy with a client; null pointers are refused.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>

#include "e2e_fixture.h"
#include "fakes/as_connection.h"
#include "idl/rob_server_status.h"
#include "platform/codepage.h"
#include "platform/event.h"
#include "requests/ipc_request.h"
#include "requests/ipc_test_support.h"

namespace e2e {
namespace {

using ipc_test::FakeIpcSink;

constexpr char16_t kTaskUrl[] = u"/ctrl/RAPID/T_ROB1";

struct Figures {
  LONG clients = -1;
  ULONG processes = 99;
  ULONG items = 99;
  ULONG subscriptions = 99;
  ULONG stateSubscribers = 99;
  ULONG ipcSlots = 99;
  bool operator==(const Figures&) const = default;
};

void PrintTo(const Figures& f, std::ostream* os) {
  *os << "{clients " << f.clients << ", processes " << f.processes << ", items " << f.items << ", subscriptions "
      << f.subscriptions << ", state " << f.stateSubscribers << ", ipc " << f.ipcSlots << "}";
}

class StatusFiguresTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    ASSERT_EQ(published_.Inbound().StartDispatch(), 0);
  }

  static ComPtr<IRobBrennicServerStatus> StatusOf(IRobBrennicServer2* server) {
    ComPtr<IRobBrennicServerStatus> status;
    EXPECT_EQ(ComPtr<IRobBrennicServer2>(server).As(IID_IRobBrennicServerStatus, &status), S_OK);
    return status;
  }
  static Figures Read(IRobBrennicServerStatus* status) {
    Figures f;
    EXPECT_EQ(status->GetSessionStatus(&f.clients, &f.processes, &f.items, &f.subscriptions, &f.stateSubscribers,
                                       &f.ipcSlots),
              S_OK);
    return f;
  }
  // The figures once the worker has handled everything queued before: it takes the
  // commands in order, so a later command's completion comes after them.
  static Figures Settled(IRobBrennicServer2* server) {
    const Answer done = Call([server](RobInParams* in) { return server->NoFileOperation(in); });
    EXPECT_TRUE(done.came) << "the worker did not get to the settling command";
    return Read(StatusOf(server).Get());
  }

  // Connect and Disconnect on behalf of another client process, on a connection of
  // its own (numbered after it).
  Answer ConnectAs(IRobBrennicServer2* server, ULONG processId) {
    CComBSTR address(Utf8ToWide(Controller().Address()));
    CComBSTR option(u"");
    AsConnection as(processId, static_cast<pid_t>(processId));
    return Call([&](RobInParams* in) { return server->Connect(in, address, option, processId); });
  }
  static Answer DisconnectAs(IRobBrennicServer2* server, ULONG processId) {
    AsConnection as(processId, static_cast<pid_t>(processId));
    return Call([&](RobInParams* in) { return server->Disconnect(in, processId); });
  }

  // An IPC command of `type` for `slot`, in the name of this client's process.
  Answer IpcCommand(IRobBrennicServer2* server, ULONG type, const char16_t* property, FakeIpcSink* sink,
                    ULONG* slot) {
    ComPtr<IRobBrennicServerIPCCommand> ipc;
    EXPECT_EQ(ComPtr<IRobBrennicServer2>(server).As(IID_IRobBrennicServerIPCCommand, &ipc), S_OK);
    auto callback = MakeComObject<FakeCallback>();
    RobInParams in = InParams(callback->Unknown());
    in.reserved = ClientProcessId();
    GUID sinkIid = IID__IRobIPCSink;
    RobEventParams ev{&sinkIid, sink ? sink->Unknown() : nullptr, type, 0, 0, RobContainData::NoData};
    CComBSTR cmd(u"QSEND"), url(kTaskUrl), prop(property), arg(u"-q");
    return AwaitCompletion(callback.Get(), ipc->SendIPCCmd(&in, &ev, cmd, url, prop, arg, slot));
  }

 private:
  ipc_test::PublishedInbound published_;
};

// Two client processes, two items with three subscriptions, one connection-state
// watch and one IPC slot; then each goes again.
TEST_F(StatusFiguresTest, FiguresRiseWithWhatClientsHoldAndFallAsTheyLetGo) {
  ServerClient client = ConnectClient();
  IRobBrennicServer2* server = client.server.Get();
  EXPECT_EQ(Settled(server), (Figures{1, 1, 0, 0, 1, 0}));

  const ULONG otherProcess = static_cast<ULONG>(getppid());
  ASSERT_EQ(ConnectAs(server, otherProcess).status, S_OK);
  ComPtr<FakeEventSink> sinks[] = {MakeComObject<FakeEventSink>(), MakeComObject<FakeEventSink>(),
                                   MakeComObject<FakeEventSink>()};
  const char16_t* urls[] = {kSpeedUrl, kSpeedUrl, kBlobUrl};
  ULONG cookies[3] = {};
  for (int i = 0; i < 3; ++i) {
    const Answer subscribed = Subscribe(server, sinks[i].Get(), urls[i], RobContainData::Data, &cookies[i]);
    ASSERT_TRUE(subscribed.came && SUCCEEDED(subscribed.status)) << Describe(subscribed);
  }
  auto ipcSink = MakeComObject<FakeIpcSink>();
  ULONG slot = 0;
  ASSERT_EQ(IpcCommand(server, RobIPCServiceConnect, u"Task", ipcSink.Get(), &slot).status, S_OK);
  EXPECT_EQ(Settled(server), (Figures{2, 2, 2, 3, 1, 1}));

  const struct {
    const char* step;
    std::function<Answer()> letGo;
    Figures after;
  } steps[] = {
      {"one of two subscriptions to an item", [&] { return Unsubscribe(server, cookies[0]); }, {2, 2, 2, 2, 1, 1}},
      {"the item's last subscription", [&] { return Unsubscribe(server, cookies[1]); }, {2, 2, 1, 1, 1, 1}},
      {"the other item", [&] { return Unsubscribe(server, cookies[2]); }, {2, 2, 0, 0, 1, 1}},
      {"the IPC slot",
       [&] { return IpcCommand(server, RobIPCServiceDisconnect, u"Disconnect", nullptr, &slot); },
       {2, 2, 0, 0, 1, 0}},
      {"the other process", [&] { return DisconnectAs(server, otherProcess); }, {1, 1, 0, 0, 1, 0}},
      {"the state watch", [&] { return Unsubscribe(server, client.stateCookie); }, {1, 1, 0, 0, 0, 0}},
  };
  for (const auto& step : steps) {
    const Answer answer = step.letGo();
    EXPECT_TRUE(answer.came && SUCCEEDED(answer.status)) << step.step << ": " << Describe(answer);
    EXPECT_EQ(Settled(server), step.after) << step.step;
  }
}

// The worker calls the subscribing client's Complete with the data handler's lock
// held; the figures are read meanwhile, and already show the new subscription.
TEST_F(StatusFiguresTest, FiguresAnswerWhileTheWorkerHoldsTheDataHandlersLockInAClientCall) {
  ServerClient client = ConnectClient();
  const ComPtr<IRobBrennicServerStatus> status = StatusOf(client.server.Get());
  std::shared_ptr<KernelObject> gate(CreateEvent(true, false), CloseHandle);
  auto callback = MakeComObject<FakeCallback>();
  callback->SetDuringComplete([gate] { WaitForSingleObject(gate.get(), kWaitMs); });
  auto sink = MakeComObject<FakeEventSink>();
  RobInParams in = InParams(callback->Unknown());
  RobEventParams ev = EventParams(sink->Unknown(), RobContainData::Data);
  CComBSTR url(kSpeedUrl), property(kValue), arg(u"");
  ULONG cookie = 0;
  ASSERT_EQ(client.server->SubscribeOnEventUsingFilter(&in, &ev, url, property, arg, 0, &cookie, ClientProcessId()),
            S_OK);
  ASSERT_TRUE(callback->WaitCompletions(1, kWaitMs));

  auto reading = std::async(std::launch::async, [&status] { return Read(status.Get()); });
  const bool answered = reading.wait_for(std::chrono::milliseconds(kWaitMs / 2)) == std::future_status::ready;
  SetEvent(gate.get());
  EXPECT_TRUE(answered) << "the figures waited for the worker";
  EXPECT_EQ(reading.get(), (Figures{1, 1, 1, 1, 1, 0}));
  EXPECT_TRUE(SUCCEEDED(Unsubscribe(client.server.Get(), cookie).status));
}

TEST_F(StatusFiguresTest, ANullPointerIsRefusedAndNothingIsWritten) {
  ServerClient client = ConnectClient();
  const ComPtr<IRobBrennicServerStatus> status = StatusOf(client.server.Get());
  for (int missing = 0; missing < 6; ++missing) {
    Figures f;
    LONG* clients = missing == 0 ? nullptr : &f.clients;
    ULONG* counts[] = {&f.processes, &f.items, &f.subscriptions, &f.stateSubscribers, &f.ipcSlots};
    if (missing > 0) counts[missing - 1] = nullptr;
    EXPECT_EQ(status->GetSessionStatus(clients, counts[0], counts[1], counts[2], counts[3], counts[4]), E_POINTER)
        << missing;
    EXPECT_EQ(f, Figures{}) << missing;
  }
}

}  // namespace
}  // namespace e2e
