// The client process monitor: counting Connects and Disconnects per object and client
// connection, its error traces, the table print, and the sweep against connections
// that the test declares closed, with the effects on the object's session, the object
// table and the remote clients.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <functional>
#include <thread>
#include <vector>

#include "common/status_codes.h"
#include "platform/debug_output.h"
#include "eventdb/client_complete.h"
#include "fakes/as_connection.h"
#include "server_test_support.h"

namespace server_test {
namespace {

using Monitor = CMonitorInterfaceAndProcessId;
using Counts = std::vector<std::pair<OwnerId, LONG>>;

Counts CountsOf(IUnknown* object) {
  Counts counts;
  for (const Monitor::Client& c : Monitor::Instance().Clients(object)) counts.emplace_back(c.connection, c.count);
  return counts;
}

// The connections the test has declared closed; every other one is open. The sweep
// asks through IsOpen, as it asks the transport in the server.
std::set<OwnerId> g_closed;
bool IsOpen(OwnerId connection) { return g_closed.count(connection) == 0; }

// A connection that has closed (its number is also its client's process id).
OwnerId ClosedConnection() {
  static OwnerId next = 70000;
  g_closed.insert(++next);
  return next;
}

OwnerId OpenConnection() { return static_cast<OwnerId>(getpid()); }

// Whether another thread could take the process-wide lock at once: false while some
// thread holds it (the asking thread included, the lock being re-entrant for it).
bool ProcessLockIsFree() {
  bool free = false;
  std::thread probe([&free] {
    free = ProcessLock().TryEnter();
    if (free) ProcessLock().Leave();
  });
  probe.join();
  return free;
}

// Stands in for the transport: CoDisconnectObject drops the references that remote
// clients held, here the one reference the test handed over. It notes whether the
// process-wide lock was free while it cut the object off and while the object's
// final release ran.
std::vector<IUnknown*> g_disconnected;
ComPtr<IUnknown> g_remoteReference;
std::vector<bool> g_lockFreeWhileDisconnecting;

HRESULT DisconnectHook(IUnknown* object) {
  g_disconnected.push_back(object);
  g_lockFreeWhileDisconnecting.push_back(ProcessLockIsFree());
  if (g_remoteReference.Get() == object) g_remoteReference.Reset();
  return S_OK;
}

class MonitorTest : public ServerTest {
 protected:
  MonitorTest() {
    g_disconnected.clear();
    g_lockFreeWhileDisconnecting.clear();
    g_closed.clear();
    SetDisconnectObjectHook(DisconnectHook);
    Monitor::SetConnectionCheck(IsOpen);
  }
  ~MonitorTest() override {
    Monitor::SetConnectionCheck(nullptr);
    SetDisconnectObjectHook(nullptr);
  }

  IUnknown* Fake(int i) { return fakes_[i]->Unknown(); }

  ComPtr<FakeCallback> fakes_[2] = {MakeComObject<FakeCallback>(), MakeComObject<FakeCallback>()};
};

TEST_F(MonitorTest, RegisterCountsPerObjectAndProcessAndUnregisterDropsEmptiedEntries) {
  Monitor& monitor = Monitor::Instance();
  monitor.Register(Fake(0), 10, 10);
  monitor.Register(Fake(0), 10, 10);
  monitor.Register(Fake(0), 11, 11);
  monitor.Register(Fake(1), 10, 10);
  EXPECT_EQ(CountsOf(Fake(0)), (Counts{{10, 2}, {11, 1}}));
  EXPECT_EQ(CountsOf(Fake(1)), (Counts{{10, 1}}));
  EXPECT_EQ(monitor.Size(), 2u);

  monitor.Unregister(Fake(0), 10);
  EXPECT_EQ(CountsOf(Fake(0)), (Counts{{10, 1}, {11, 1}}));
  monitor.Unregister(Fake(0), 10);
  EXPECT_EQ(CountsOf(Fake(0)), (Counts{{11, 1}}));
  monitor.Unregister(Fake(0), 11);
  EXPECT_EQ(CountsOf(Fake(0)), Counts{});
  EXPECT_EQ(monitor.Size(), 1u);
  monitor.Unregister(Fake(1), 10);
  EXPECT_EQ(monitor.Size(), 0u);
}

// The registration of an object may name where its count of distinct processes is to
// be published: every change of its entry updates it, down to 0 when the entry goes.
TEST_F(MonitorTest, TheCountOfProcessesIsPublishedWhereTheRegistrationAsked) {
  Monitor& monitor = Monitor::Instance();
  std::atomic<ULONG> published{99};
  const struct {
    const char* step;
    std::function<void()> change;
    ULONG expected;
  } steps[] = {
      {"first process", [&] { monitor.Register(Fake(0), 10, 10, &published); }, 1},
      {"same process again", [&] { monitor.Register(Fake(0), 10, 10, &published); }, 1},
      {"second process", [&] { monitor.Register(Fake(0), 11, 11, &published); }, 2},
      {"another object", [&] { monitor.Register(Fake(1), 12, 12); }, 2},
      {"one of two connects", [&] { monitor.Unregister(Fake(0), 10); }, 2},
      {"last connect of a process", [&] { monitor.Unregister(Fake(0), 10); }, 1},
      {"last process", [&] { monitor.Unregister(Fake(0), 11); }, 0},
      {"back again", [&] { monitor.Register(Fake(0), 13, 13, &published); }, 1},
      {"final release", [&] { monitor.RemoveInterface(Fake(0)); }, 0},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(published.load(), step.expected) << step.step;
  }
  monitor.Unregister(Fake(1), 12);
}

TEST_F(MonitorTest, UnknownObjectsAndProcessesAreTracedAndChangeNothing) {
  Monitor& monitor = Monitor::Instance();
  DebugCapture capture;
  monitor.Register(Fake(0), 10, 10);

  monitor.Unregister(Fake(1), 10);
  EXPECT_TRUE(capture.Contains(FormatTraceTextF("CMonitorInterfaceAndProcessId::Unregister couldn't find interface 0x%x\n",
                                                TraceAddress(Fake(1)))));
  monitor.Unregister(Fake(0), 99);
  EXPECT_TRUE(capture.Contains("CMonitorInterfaceAndProcessId::Unregister couldn't find connection 99\n"));
  EXPECT_EQ(CountsOf(Fake(0)), (Counts{{10, 1}}));

  capture.Clear();
  monitor.RemoveInterface(Fake(1));
  EXPECT_TRUE(capture.Text().empty());
  monitor.RemoveInterface(Fake(0));
  EXPECT_EQ(capture.Pieces(),
            (std::vector<std::string>{"Error: ",
                                      FormatTraceTextF("CMonitorInterfaceAndProcessId::RemoveInterface interface=0x%x, "
                                                       "should have been done before\n",
                                                       TraceAddress(Fake(0))),
                                      "\n"}));
  EXPECT_EQ(monitor.Size(), 0u);
}

TEST_F(MonitorTest, TablePrintWritesOneLinePerObjectAndProcess) {
  Monitor& monitor = Monitor::Instance();
  monitor.Register(Fake(0), 10, 10);
  monitor.Register(Fake(0), 10, 10);
  monitor.Register(Fake(0), 11, 11);
  monitor.Register(Fake(1), 12, 12);
  monitor.Register(Fake(1), 13, 12);  // the process id again, on another connection
  DebugCapture capture;

  monitor.PrintTable();
  EXPECT_EQ(capture.Pieces(),
            (std::vector<std::string>{
                "Number of interfaces in table 2\n",
                FormatTraceTextF("  Number of processes using interface 0x%x 2\n", TraceAddress(Fake(0))),
                "  Process id 10 interface count 2 connection 10\n",
                "  Process id 11 interface count 1 connection 11\n",
                "\n",
                FormatTraceTextF("  Number of processes using interface 0x%x 2\n", TraceAddress(Fake(1))),
                "  Process id 12 interface count 1 connection 12\n",
                "  Process id 12 interface count 1 connection 13\n",
                "\n",
            }));
  monitor.RemoveInterface(Fake(0));
  monitor.RemoveInterface(Fake(1));
}

// A client is its connection: two with the same process id (a process id reused
// while the server runs) are two clients, and each Disconnect counts for its own.
TEST_F(MonitorTest, ConnectRegistersAndDisconnectUnregistersTheCallersConnection) {
  ComPtr<IRobBrennicServer2> server = Create();
  CComBSTR address(kIp);
  {
    AsConnection as(500, 777);
    ASSERT_EQ(server->Connect(nullptr, address, nullptr, 777), S_OK);
    ASSERT_EQ(server->Connect(nullptr, address, nullptr, 777), S_OK);
  }
  {
    AsConnection as(501, 777);
    ASSERT_EQ(server->Connect(nullptr, address, nullptr, 777), S_OK);
    EXPECT_EQ(CountsOf(server.Get()), (Counts{{500, 2}, {501, 1}}));
    ASSERT_EQ(server->Disconnect(nullptr, 777), S_OK);
  }
  EXPECT_EQ(CountsOf(server.Get()), (Counts{{500, 2}}));
  // The object left the table with its client count; the monitor entry goes at the
  // final release, which says it should have gone before.
  DebugCapture capture;
  server.Reset();
  EXPECT_TRUE(capture.Contains("should have been done before"));
}

TEST_F(MonitorTest, SweepReportsADeadProcessThatSharedItsObjectToTheSession) {
  ComPtr<IRobBrennicServer2> server = Create();
  WorkerBlocker blocker(server.Get());
  Monitor& monitor = Monitor::Instance();
  const OwnerId dead = ClosedConnection();
  monitor.Register(server.Get(), OpenConnection(), static_cast<DWORD>(OpenConnection()));
  monitor.Register(server.Get(), dead, static_cast<DWORD>(dead));
  monitor.Register(server.Get(), dead, static_cast<DWORD>(dead));  // connected twice: treated like any other
  DebugCapture capture;

  monitor.Sweep();

  EXPECT_TRUE(capture.Contains(FormatTraceTextF("CMonitorInterfaceAndProcessId: connection %llu of process %d has closed\n",
                                                static_cast<unsigned long long>(dead), static_cast<int>(dead))));
  TakenMessage msg = TakeQueued(Session(server.Get()));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->code, DWORD{CAS_UNKNOWN_COMMAND});
  EXPECT_EQ(msg->owner, dead);
  EXPECT_EQ(msg->valueC, static_cast<DWORD>(dead));
  EXPECT_EQ(msg->inParams.pCallback, nullptr);
  EXPECT_FALSE(TakeQueued(Session(server.Get())));  // one record
  EXPECT_EQ(CountsOf(server.Get()), (Counts{{OpenConnection(), 1}}));
  EXPECT_EQ(Registered(kSysId), static_cast<IUnknown*>(server.Get()));
  EXPECT_TRUE(g_disconnected.empty());
  monitor.Unregister(server.Get(), OpenConnection());
}

// A client whose transport connection closed is settled at once, whether or not its
// process still shows as alive (a killed process stays until it is reaped).
TEST_F(MonitorTest, AClientWhoseConnectionClosedIsSettledAtOnce) {
  ComPtr<IRobBrennicServer2> server = Create();
  WorkerBlocker blocker(server.Get());
  Monitor& monitor = Monitor::Instance();
  const OwnerId other = OpenConnection() + 1;  // stands for another client, never looked at
  monitor.Register(server.Get(), other, static_cast<DWORD>(other));
  monitor.Register(server.Get(), OpenConnection(), static_cast<DWORD>(OpenConnection()));

  monitor.ClientGone(OpenConnection());

  TakenMessage msg = TakeQueued(Session(server.Get()));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->code, DWORD{CAS_UNKNOWN_COMMAND});
  EXPECT_EQ(msg->owner, OpenConnection());
  EXPECT_EQ(CountsOf(server.Get()), (Counts{{other, 1}}));
  EXPECT_TRUE(g_disconnected.empty());

  monitor.ClientGone(other);  // its last client: the object is cut off
  EXPECT_EQ(g_disconnected, std::vector<IUnknown*>{static_cast<IUnknown*>(server.Get())});
  EXPECT_EQ(monitor.Size(), 0u);
}

TEST_F(MonitorTest, SweepCutsOffAnObjectWhoseOnlyClientProcessDied) {
  ComPtr<IRobBrennicServer2> server = Create();
  IUnknown* identity = server.Get();
  Monitor& monitor = Monitor::Instance();
  const OwnerId dead = ClosedConnection();
  monitor.Register(identity, dead, static_cast<DWORD>(dead));
  // The dead client's reference, held by the transport until the object is cut off.
  g_remoteReference = ComPtr<IUnknown>(identity);
  server.Reset();
  DebugCapture capture;

  monitor.Sweep();

  EXPECT_EQ(g_disconnected, std::vector<IUnknown*>{identity});
  EXPECT_EQ(g_remoteReference.Get(), nullptr);
  // The object was cut off, and its final release ran, after the sweep let go of the
  // process-wide lock; the sweep had taken it out of the monitor before.
  EXPECT_EQ(g_lockFreeWhileDisconnecting, std::vector<bool>{true});
  EXPECT_FALSE(capture.Contains("should have been done before"));
  EXPECT_EQ(Registered(kSysId), nullptr);
  EXPECT_EQ(monitor.Size(), 0u);
  EXPECT_EQ(ModuleLockCount(), 0);
}

TEST_F(MonitorTest, SweepLeavesTheObjectOfADeadSoleClientOutOfTheTableWhileOthersStillHoldIt) {
  ComPtr<IRobBrennicServer2> server = Create();
  Monitor& monitor = Monitor::Instance();
  const OwnerId first = ClosedConnection();
  const OwnerId second = ClosedConnection();
  monitor.Register(server.Get(), first, static_cast<DWORD>(first));
  monitor.Register(server.Get(), second, static_cast<DWORD>(second));

  monitor.Sweep();

  // The first dead process shared the object with the second; the second was then
  // its only one.
  EXPECT_EQ(g_disconnected, std::vector<IUnknown*>{server.Get()});
  EXPECT_EQ(Registered(kSysId), nullptr);
  EXPECT_EQ(monitor.Size(), 0u);
  ComPtr<IRobBrennicServer2> fresh = Create();
  EXPECT_NE(fresh.Get(), server.Get());
}

// The callers in the server's own process are one client that never goes.
TEST_F(MonitorTest, SweepNeverTakesTheInProcessClientForGone) {
  ComPtr<IRobBrennicServer2> server = Create();
  CComBSTR address(kIp);
  ASSERT_EQ(server->Connect(nullptr, address, nullptr, 0), S_OK);
  Monitor::SetConnectionCheck([](OwnerId) { return false; });  // every connection closed
  DebugCapture capture;

  Monitor::Instance().Sweep();

  EXPECT_FALSE(capture.Contains("has closed")) << capture.Text();
  EXPECT_EQ(CountsOf(server.Get()), (Counts{{kInProcessOwner, 1}}));
  EXPECT_EQ(Registered(kSysId), static_cast<IUnknown*>(server.Get()));
  EXPECT_TRUE(g_disconnected.empty());
  ASSERT_EQ(server->Disconnect(nullptr, 0), S_OK);
}

TEST_F(MonitorTest, SweepOfLivingClientsChangesNothing) {
  ComPtr<IRobBrennicServer2> server = Create();
  Monitor& monitor = Monitor::Instance();
  monitor.Register(server.Get(), OpenConnection(), static_cast<DWORD>(OpenConnection()));
  DebugCapture capture;

  monitor.Sweep();

  EXPECT_TRUE(capture.Text().empty());
  EXPECT_EQ(CountsOf(server.Get()), (Counts{{OpenConnection(), 1}}));
  EXPECT_TRUE(g_disconnected.empty());
  monitor.Unregister(server.Get(), OpenConnection());
}

}  // namespace
}  // namespace server_test
