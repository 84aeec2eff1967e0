// The module's Run in this process: class objects served while the loop runs, the
// client monitor's sweep driven by the main thread's timer, the local server ending
// with its last module lock, and a service that only the stop control ends.
//
// The loop is seen to run through the sweep: a server object is registered for a
// client whose connection no longer exists, and the sweep's "has closed" line shows
// that the timer fired inside the loop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "common/module_lock.h"
#include "common/timing.h"
#include "host/configuration.h"
#include "host/service_module.h"
#include "host_test_support.h"
#include "idl/rob_guids.h"
#include "platform/class_table.h"
#include "platform/codepage.h"
#include "platform/debug_output.h"
#include "platform/message_loop.h"
#include "platform/registry.h"
#include "server/RobBrennicServer.h"
#include "server/client_process_monitor.h"

namespace {

using hosttest::HostTest;
using hosttest::kLongWaitMs;

// A debug sink that lets the test wait for a line.
class LineWaiter : public DebugSink {
 public:
  void Write(std::string_view utf8) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_ += utf8;
    cv_.notify_all();
  }
  bool WaitFor(const std::string& needle) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kLongWaitMs),
                        [&] { return text_.find(needle) != std::string::npos; });
  }
  bool Contains(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mu_);
    return text_.find(needle) != std::string::npos;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// A client connection that no longer exists (no connection of the run has this id).
OwnerId ClosedConnection() {
  static OwnerId next = 0xC105ED00;
  return ++next;
}

bool ClassServed(const CLSID& clsid) {
  IClassFactory* factory = nullptr;
  const HRESULT hr = CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                                      reinterpret_cast<void**>(&factory));
  if (factory != nullptr) factory->Release();
  return SUCCEEDED(hr);
}

class ModuleRun : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    waiter_ = std::make_shared<LineWaiter>();
    previousSink_ = SetDebugSink(waiter_);
    module_.Init();
    // Normal priority: the test process keeps the nice value it has.
    hosttest::WriteFile(root_ / "robbrennic.xml", "<SrvPriority>Normal</SrvPriority>");
    ASSERT_EQ(RegSetString(HKEY_LOCAL_MACHINE, kConfigKeyPath, kConfigDirValueName, Utf8ToWide(root_.string())),
              ERROR_SUCCESS);
    ASSERT_EQ(module_.LoadConfiguration(), S_OK);
  }
  void TearDown() override {
    EndRun();
    SetDebugSink(previousSink_);
    HostTest::TearDown();
  }

  void Register(bool asService) {
    ASSERT_EQ(module_.RegisterServer(true, asService), S_OK);
    ASSERT_EQ(module_.DecideMode(), ERROR_SUCCESS);
    ASSERT_EQ(module_.IsService(), asService);
  }

  void StartRun() {
    run_ = std::async(std::launch::async, [this] { module_.Run(); });
  }
  bool RunEnds() { return run_.wait_for(std::chrono::milliseconds(kLongWaitMs)) == std::future_status::ready; }
  // Ends a Run that a failed test left going.
  void EndRun() {
    if (!run_.valid()) return;
    while (run_.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      PostThreadMessage(module_.MainThreadId(), WM_QUIT, 0, 0);
    }
  }

  // A server object (holding a module lock) whose only client's connection has
  // closed; true once a sweep of the running loop has found it.
  bool SweepFindsDeadClient(ComPtr<CRobBrennicServer>* object) {
    if (FAILED(CRobBrennicServer::Create(object))) return false;
    const OwnerId connection = ClosedConnection();
    CMonitorInterfaceAndProcessId::Instance().Register((*object)->Identity(), connection, 4242);
    return waiter_->WaitFor("connection " + std::to_string(connection) + " of process 4242 has closed");
  }

  CServiceModule& module_ = CServiceModule::Instance();
  std::shared_ptr<LineWaiter> waiter_;
  std::shared_ptr<DebugSink> previousSink_;
  ScopedTimeScale fast_{1000};  // the sweep every 30 ms
  std::future<void> run_;
};

TEST_F(ModuleRun, ServesTheClassObjectsWhileTheLoopRuns) {
  Register(false);
  ASSERT_FALSE(ClassServed(CLSID_RobBrennicServer));
  StartRun();
  ComPtr<CRobBrennicServer> object;
  ASSERT_TRUE(SweepFindsDeadClient(&object));
  EXPECT_TRUE(ClassServed(CLSID_RobBrennicServer));
  EXPECT_TRUE(ClassServed(CLSID_ReconnectObject));
  LockModule();  // keeps the local server up when the object goes
  object.Reset();
  ASSERT_TRUE(PostThreadMessage(module_.MainThreadId(), WM_QUIT, 0, 0));
  ASSERT_TRUE(RunEnds());
  UnlockModule();
  EXPECT_FALSE(ClassServed(CLSID_RobBrennicServer));
  EXPECT_FALSE(ClassServed(CLSID_ReconnectObject));
  EXPECT_EQ(module_.Status().dwCurrentState, SERVICE_STOPPED);  // a local server reports no state
}

TEST_F(ModuleRun, LastModuleUnlockEndsALocalServer) {
  Register(false);
  StartRun();
  ComPtr<CRobBrennicServer> object;
  ASSERT_TRUE(SweepFindsDeadClient(&object));
  ASSERT_EQ(ModuleLockCount(), 1);
  object.Reset();  // its final release drops the last lock
  EXPECT_TRUE(RunEnds());
  EXPECT_EQ(ModuleLockCount(), 0);
}

// The last unlock, seen by a handler of the test's (a service's own handler does nothing).
std::mutex g_unlockMutex;
std::condition_variable g_unlockChanged;
bool g_unlocked = false;
void NoteUnlocked() {
  std::lock_guard<std::mutex> hold(g_unlockMutex);
  g_unlocked = true;
  g_unlockChanged.notify_all();
}

TEST_F(ModuleRun, ServiceOutlivesItsLastLockAndEndsOnTheStopControl) {
  Register(true);
  StartRun();
  ComPtr<CRobBrennicServer> first;
  ASSERT_TRUE(SweepFindsDeadClient(&first));
  EXPECT_EQ(module_.Status().dwCurrentState, SERVICE_RUNNING);
  SetModuleUnlockedHandler(&NoteUnlocked);
  first.Reset();
  // The sweep holds the object until it has cut it off; the last lock goes with it.
  {
    std::unique_lock<std::mutex> hold(g_unlockMutex);
    EXPECT_TRUE(g_unlockChanged.wait_for(hold, std::chrono::seconds(5), [] { return g_unlocked; }));
  }
  EXPECT_EQ(ModuleLockCount(), 0);
  // The loop still runs: a later sweep finds the next dead client.
  ComPtr<CRobBrennicServer> second;
  ASSERT_TRUE(SweepFindsDeadClient(&second));
  module_.Handler(SERVICE_CONTROL_STOP);
  EXPECT_EQ(module_.Status().dwCurrentState, SERVICE_STOP_PENDING);
  EXPECT_TRUE(RunEnds());
  second.Reset();
}

TEST_F(ModuleRun, InterrogateChangesNothing) {
  Register(true);
  StartRun();
  ComPtr<CRobBrennicServer> first;
  ASSERT_TRUE(SweepFindsDeadClient(&first));
  for (DWORD control : {SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_CONTINUE, SERVICE_CONTROL_INTERROGATE,
                        SERVICE_CONTROL_SHUTDOWN}) {
    module_.Handler(control);
  }
  EXPECT_EQ(module_.Status().dwCurrentState, SERVICE_RUNNING);
  ComPtr<CRobBrennicServer> second;
  EXPECT_TRUE(SweepFindsDeadClient(&second));  // still running
  module_.Handler(SERVICE_CONTROL_STOP);
  EXPECT_TRUE(RunEnds());
}

TEST_F(ModuleRun, ServiceMainWithoutControlHandlerDoesNotRun) {
  Register(true);
  // No signal watch runs in this process, so the stop control could never arrive:
  // the service main routine gives up before Run.
  module_.ServiceMain();
  EXPECT_EQ(module_.Status().dwCurrentState, SERVICE_START_PENDING);
  EXPECT_FALSE(ClassServed(CLSID_RobBrennicServer));
}

TEST_F(ModuleRun, UnknownControlIsLoggedAndKnownOnesAreNot) {
  Register(false);  // not a service: the log goes to standard output
  ::testing::internal::CaptureStdout();
  module_.Handler(SERVICE_CONTROL_INTERROGATE);
  module_.Handler(SERVICE_CONTROL_SHUTDOWN);
  module_.Handler(0x80);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Bad service request\n");
  EXPECT_EQ(module_.Status().dwCurrentState, SERVICE_STOPPED);
}

}  // namespace
