// The client process monitor: counting Connects and Disconnects per object and
// process, its error traces, the table print, and the sweep against real processes
// (a forked child that is killed and reaped) with the effects on the object's session,
// the object table and the remote clients.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>
#include <vector>

#include "common/status_codes.h"
#include "platform/debug_output.h"
#include "eventdb/client_complete.h"
#include "server_test_support.h"

namespace server_test {
namespace {

using Monitor = CMonitorInterfaceAndProcessId;
using Counts = std::vector<std::pair<DWORD, LONG>>;

Counts CountsOf(IUnknown* object) {
  Counts counts;
  for (const Monitor::ProcessCount& p : Monitor::Instance().Processes(object)) counts.emplace_back(p.processId, p.count);
  return counts;
}

// A child process that waits until it is killed, then is reaped: its id names a
// process that no longer exists.
DWORD DeadProcessId() {
  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  EXPECT_GT(child, 0);
  kill(child, SIGKILL);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  return static_cast<DWORD>(child);
}

DWORD LiveProcessId() { return static_cast<DWORD>(getpid()); }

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
    SetDisconnectObjectHook(DisconnectHook);
  }
  ~MonitorTest() override { SetDisconnectObjectHook(nullptr); }

  IUnknown* Fake(int i) { return fakes_[i]->Unknown(); }

  ComPtr<FakeCallback> fakes_[2] = {MakeComObject<FakeCallback>(), MakeComObject<FakeCallback>()};
};

TEST_F(MonitorTest, RegisterCountsPerObjectAndProcessAndUnregisterDropsEmptiedEntries) {
  Monitor& monitor = Monitor::Instance();
  monitor.Register(Fake(0), 10);
  monitor.Register(Fake(0), 10);
  monitor.Register(Fake(0), 11);
  monitor.Register(Fake(1), 10);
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
      {"first process", [&] { monitor.Register(Fake(0), 10, &published); }, 1},
      {"same process again", [&] { monitor.Register(Fake(0), 10, &published); }, 1},
      {"second process", [&] { monitor.Register(Fake(0), 11, &published); }, 2},
      {"another object", [&] { monitor.Register(Fake(1), 12); }, 2},
      {"one of two connects", [&] { monitor.Unregister(Fake(0), 10); }, 2},
      {"last connect of a process", [&] { monitor.Unregister(Fake(0), 10); }, 1},
      {"last process", [&] { monitor.Unregister(Fake(0), 11); }, 0},
      {"back again", [&] { monitor.Register(Fake(0), 13, &published); }, 1},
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
  monitor.Register(Fake(0), 10);

  monitor.Unregister(Fake(1), 10);
  EXPECT_TRUE(capture.Contains(FormatTraceTextF("CMonitorInterfaceAndProcessId::Unregister couldn't find interface 0x%x\n",
                                                TraceAddress(Fake(1)))));
  monitor.Unregister(Fake(0), 99);
  EXPECT_TRUE(capture.Contains("CMonitorInterfaceAndProcessId::Unregister couldn't find process id 99\n"));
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
  monitor.Register(Fake(0), 10);
  monitor.Register(Fake(0), 10);
  monitor.Register(Fake(0), 11);
  monitor.Register(Fake(1), 12);
  DebugCapture capture;

  monitor.PrintTable();
  EXPECT_EQ(capture.Pieces(),
            (std::vector<std::string>{
                "Number of interfaces in table 2\n",
                FormatTraceTextF("  Number of processes using interface 0x%x 2\n", TraceAddress(Fake(0))),
                "  Process id 10 interface count 2\n",
                "  Process id 11 interface count 1\n",
                "\n",
                FormatTraceTextF("  Number of processes using interface 0x%x 1\n", TraceAddress(Fake(1))),
                "  Process id 12 interface count 1\n",
                "\n",
            }));
  monitor.RemoveInterface(Fake(0));
  monitor.RemoveInterface(Fake(1));
}

TEST_F(MonitorTest, ConnectRegistersAndDisconnectUnregistersTheCallersProcess) {
  ComPtr<IRobBrennicServer2> server = Create();
  CComBSTR address(kIp);
  ASSERT_EQ(server->Connect(nullptr, address, nullptr, 500), S_OK);
  ASSERT_EQ(server->Connect(nullptr, address, nullptr, 500), S_OK);
  ASSERT_EQ(server->Connect(nullptr, address, nullptr, 501), S_OK);
  EXPECT_EQ(CountsOf(server.Get()), (Counts{{500, 2}, {501, 1}}));

  ASSERT_EQ(server->Disconnect(nullptr, 501), S_OK);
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
  const DWORD dead = DeadProcessId();
  monitor.Register(server.Get(), LiveProcessId());
  monitor.Register(server.Get(), dead);
  monitor.Register(server.Get(), dead);  // connected twice: treated like any other
  DebugCapture capture;

  monitor.Sweep();

  EXPECT_TRUE(capture.Contains(
      FormatTraceTextF("CMonitorInterfaceAndProcessId: Process %d is dead last err=%d\n", static_cast<int>(dead), ESRCH)));
  TakenMessage msg = TakeQueued(Session(server.Get()));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->code, DWORD{CAS_UNKNOWN_COMMAND});
  EXPECT_EQ(msg->valueC, dead);
  EXPECT_EQ(msg->inParams.pCallback, nullptr);
  EXPECT_FALSE(TakeQueued(Session(server.Get())));  // one record
  EXPECT_EQ(CountsOf(server.Get()), (Counts{{LiveProcessId(), 1}}));
  EXPECT_EQ(Registered(kSysId), static_cast<IUnknown*>(server.Get()));
  EXPECT_TRUE(g_disconnected.empty());
  monitor.Unregister(server.Get(), LiveProcessId());
}

// A client whose transport connection closed is settled at once, whether or not its
// process still shows as alive (a killed process stays until it is reaped).
TEST_F(MonitorTest, AClientWhoseConnectionClosedIsSettledAtOnce) {
  ComPtr<IRobBrennicServer2> server = Create();
  WorkerBlocker blocker(server.Get());
  Monitor& monitor = Monitor::Instance();
  const DWORD other = LiveProcessId() + 1;  // stands for another client, never looked at
  monitor.Register(server.Get(), other);
  monitor.Register(server.Get(), LiveProcessId());

  monitor.ClientGone(LiveProcessId());

  TakenMessage msg = TakeQueued(Session(server.Get()));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->code, DWORD{CAS_UNKNOWN_COMMAND});
  EXPECT_EQ(msg->valueC, LiveProcessId());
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
  monitor.Register(identity, DeadProcessId());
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
  const DWORD first = DeadProcessId();
  const DWORD second = DeadProcessId();
  monitor.Register(server.Get(), first);
  monitor.Register(server.Get(), second);

  monitor.Sweep();

  // The first dead process shared the object with the second; the second was then
  // its only one.
  EXPECT_EQ(g_disconnected, std::vector<IUnknown*>{server.Get()});
  EXPECT_EQ(Registered(kSysId), nullptr);
  EXPECT_EQ(monitor.Size(), 0u);
  ComPtr<IRobBrennicServer2> fresh = Create();
  EXPECT_NE(fresh.Get(), server.Get());
}

// A client that gave 0 named no process to watch: it is never taken for gone.
TEST_F(MonitorTest, SweepNeverTakesProcessIdZeroForADeadProcess) {
  ComPtr<IRobBrennicServer2> server = Create();
  CComBSTR address(kIp);
  ASSERT_EQ(server->Connect(nullptr, address, nullptr, 0), S_OK);
  DebugCapture capture;

  Monitor::Instance().Sweep();

  EXPECT_FALSE(capture.Contains("is dead")) << capture.Text();
  EXPECT_EQ(CountsOf(server.Get()), (Counts{{0, 1}}));
  EXPECT_EQ(Registered(kSysId), static_cast<IUnknown*>(server.Get()));
  EXPECT_TRUE(g_disconnected.empty());
  ASSERT_EQ(server->Disconnect(nullptr, 0), S_OK);
}

TEST_F(MonitorTest, SweepOfLivingClientsChangesNothing) {
  ComPtr<IRobBrennicServer2> server = Create();
  Monitor& monitor = Monitor::Instance();
  monitor.Register(server.Get(), LiveProcessId());
  DebugCapture capture;

  monitor.Sweep();

  EXPECT_TRUE(capture.Text().empty());
  EXPECT_EQ(CountsOf(server.Get()), (Counts{{LiveProcessId(), 1}}));
  EXPECT_TRUE(g_disconnected.empty());
  monitor.Unregister(server.Get(), LiveProcessId());
}

}  // namespace
}  // namespace server_test
