// The class object of RobBrennicServer: one server object per controller whatever the
// case of its system id, the object table's entries and exits, objects whose
// initialisation failed, the plain class-factory path, and the final release.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "common/server_locks.h"
#include "common/status_codes.h"
#include "fakes/as_connection.h"
#include "platform/debug_output.h"
#include "platform/remote_object.h"
#include "server_test_support.h"

namespace server_test {
namespace {

using FactoryTest = ServerTest;

TEST_F(FactoryTest, OneObjectPerSystemIdWhateverItsCaseAndTheTableKeepsUpperCase) {
  ComPtr<IRobBrennicServer2> lower = Create(u"sys-a");
  ComPtr<IRobBrennicServer2> upper = Create(u"SYS-A");
  ComPtr<IRobBrennicServer2> mixed = Create(u"Sys-A");

  EXPECT_EQ(lower.Get(), upper.Get());
  EXPECT_EQ(lower.Get(), mixed.Get());
  EXPECT_EQ(Object(lower.Get())->ClientCount(), 3);
  EXPECT_EQ(Registered(u"SYS-A"), static_cast<IUnknown*>(lower.Get()));
  EXPECT_EQ(Registered(u"sys-a"), nullptr);
  CComBSTR sysid = Session(lower.Get())->SystemId();
  EXPECT_EQ(sysid.View(), u"SYS-A");
  EXPECT_EQ(links_->Made().size(), 1u);
}

// A second create of a system id gets the existing object only for the same
// controller: the same address (however it is written) and the same link port. Any
// other is refused and gets nothing; the object keeps its controller and its client.
TEST_F(FactoryTest, SecondCreateGetsTheObjectOnlyForTheSameAddressAndPort) {
  struct Side {
    const char16_t* ip;
    ULONG port;  // the port its scanner knows; 0: none
  };
  struct Case {
    const char* name;
    Side first, second;
    bool same;  // the second gets the first's object; else it is refused
  };
  const Case cases[] = {
      {"SameAddressAndPort", {u"10.0.0.5", 5515}, {u"10.0.0.5", 5515}, true},
      {"NoPortIsTheDefaultPort", {u"10.0.0.5", 0}, {u"10.0.0.5", 5515}, true},
      {"Ipv6WrittenOtherwise", {u"FE80::0:1", 5515}, {u"fe80:0:0::1", 5515}, true},
      {"NameInOtherCase", {u"robot-a.cell", 5515}, {u"ROBOT-A.Cell", 5515}, true},
      {"OtherAddress", {u"10.0.0.5", 5515}, {u"10.9.9.9", 5515}, false},
      {"OtherPort", {u"10.0.0.5", 5515}, {u"10.0.0.5", 6000}, false},
      {"OtherPortAtTheSameAddressTheDefaultOne", {u"10.0.0.5", 0}, {u"10.0.0.5", 6000}, false},
  };
  auto scannerAt = [](const Side& side) {
    auto scanner = MakeComObject<FakeOrrin>();
    scanner->SetController(kScannerId, OrrinController{kSysId, side.ip, side.port, 5, 5});
    if (side.port == 0) scanner->Calls().SetResult(OrrinOp::GetCommPortNumber, E_FAIL);
    return scanner;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DebugCapture capture;
    ComPtr<FakeOrrin> firstScanner = scannerAt(c.first);
    ComPtr<FakeOrrin> secondScanner = scannerAt(c.second);
    ComPtr<IRobBrennicServer2> first = Create(kSysId, c.first.ip, nullptr, firstScanner->Unknown());
    ASSERT_TRUE(first);
    HRESULT hr = E_FAIL;
    ComPtr<IRobBrennicServer2> second = Create(kSysId, c.second.ip, &hr, secondScanner->Unknown());

    if (c.same) {
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(second.Get(), first.Get());
      EXPECT_EQ(Object(first.Get())->ClientCount(), 2);
    } else {
      EXPECT_EQ(hr, ROB_E_OTHER_CONTROLLER);
      EXPECT_FALSE(second);
      EXPECT_EQ(Object(first.Get())->ClientCount(), 1);
      EXPECT_TRUE(capture.Contains("is served for the controller at"));
    }
    CComBSTR ip = CComBSTR::Attach(Session(first.Get())->IpAddressCopy());
    EXPECT_EQ(ip.View(), c.first.ip);
    EXPECT_EQ(Registered(kSysId), static_cast<IUnknown*>(first.Get()));
  }
}

// A scanner of another process is refused before anything is made or asked of it:
// the factory neither calls into a client nor keeps one of its objects.
TEST_F(FactoryTest, ScannerOfAnotherProcessIsRefusedBeforeAnythingIsMadeOrAskedOfIt) {
  // The transport's proxies alone answer IID_IRemoteObject.
  class ForeignScanner final : public FakeOrrin {
   protected:
    void* FindInherited(REFIID riid) override { return riid == IID_IRemoteObject ? Unknown() : nullptr; }
  };
  auto foreign = MakeComObject<ForeignScanner>();
  foreign->SetController(kScannerId, OrrinController{kSysId, kIp, 5515, 5, 5});
  HRESULT hr = S_OK;
  ComPtr<IRobBrennicServer2> server = Create(kSysId, kIp, &hr, foreign->Unknown());

  EXPECT_EQ(hr, E_ACCESSDENIED);
  EXPECT_FALSE(server);
  EXPECT_EQ(Registered(kSysId), nullptr);
  EXPECT_EQ(links_->Made().size(), 0u);
  for (int op = 0; op < static_cast<int>(OrrinOp::kCount); ++op)
    EXPECT_EQ(foreign->Calls().Count(static_cast<OrrinOp>(op)), 0) << "operation " << op;
  EXPECT_EQ(foreign->RefCount(), 1u);
}

TEST_F(FactoryTest, DifferentSystemIdsGetDifferentObjects) {
  ComPtr<IRobBrennicServer2> a = Create(u"SYS-A");
  ComPtr<IRobBrennicServer2> b = Create(u"SYS-B");
  EXPECT_NE(a.Get(), b.Get());
  EXPECT_NE(Session(a.Get()), Session(b.Get()));
}

TEST_F(FactoryTest, LastClientsDisconnectTakesTheObjectOutOfTheTableAndTheNextCreateMakesANewOne) {
  ComPtr<IRobBrennicServer2> first = Create();
  ASSERT_EQ(first->Disconnect(nullptr, 1234), S_OK);

  EXPECT_EQ(Object(first.Get())->ClientCount(), 0);
  EXPECT_EQ(Registered(kSysId), nullptr);
  ComPtr<IRobBrennicServer2> second = Create();
  EXPECT_NE(first.Get(), second.Get());
  EXPECT_NE(Session(first.Get()), Session(second.Get()));
  EXPECT_EQ(Registered(kSysId), static_cast<IUnknown*>(second.Get()));
}

TEST_F(FactoryTest, DisconnectOfOneOfTwoClientsKeepsTheObject) {
  ComPtr<IRobBrennicServer2> first = Create();
  ComPtr<IRobBrennicServer2> again = Create();
  ASSERT_EQ(first->Disconnect(nullptr, 1234), S_OK);
  EXPECT_EQ(Object(first.Get())->ClientCount(), 1);
  EXPECT_EQ(Registered(kSysId), static_cast<IUnknown*>(first.Get()));
}

TEST_F(FactoryTest, ADisconnectBeyondTheClientsOwnChangesNothing) {
  DebugCapture capture;
  ComPtr<IRobBrennicServer2> server = Create();
  ASSERT_EQ(server->Disconnect(nullptr, 1234), S_OK);
  EXPECT_EQ(Registered(kSysId), nullptr);
  capture.Clear();
  ASSERT_EQ(server->Disconnect(nullptr, 1234), S_OK);

  EXPECT_EQ(Object(server.Get())->ClientCount(), 0);
  EXPECT_TRUE(capture.Contains("CRobBrennicServer::Disconnect connection=0 (process 1234) has no client count of its own"));
  // The second removal finds the object gone and says nothing about the table.
  EXPECT_FALSE(capture.Contains("RemoveObjectFromROT"));
  // It never connected: the monitor does not know it.
  EXPECT_TRUE(capture.Contains("CMonitorInterfaceAndProcessId::Unregister couldn't find interface"));
}

// A client's claim on the object belongs to its connection: the Disconnects of another
// client, however many, give back only that client's own, and the object stays in the
// table until the real last client has disconnected.
TEST_F(FactoryTest, TheObjectLeavesTheTableOnlyWhenItsRealLastClientDisconnects) {
  constexpr OwnerId kVictim = 11, kOther = 12;
  ComPtr<IRobBrennicServer2> victim, other;
  {
    AsConnection as(kVictim);
    victim = Create();
  }
  {
    AsConnection as(kOther);
    other = Create();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(other->Disconnect(nullptr, 1234), S_OK);
  }
  EXPECT_EQ(Object(victim.Get())->ClientCount(), 1);
  EXPECT_EQ(Registered(kSysId), static_cast<IUnknown*>(victim.Get()));
  EXPECT_EQ(victim->Disconnect(nullptr, 1234), S_OK) << "in process: not the victim's connection";
  EXPECT_EQ(Registered(kSysId), static_cast<IUnknown*>(victim.Get()));

  AsConnection as(kVictim);
  EXPECT_EQ(victim->Disconnect(nullptr, 1234), S_OK);
  EXPECT_EQ(Object(victim.Get())->ClientCount(), 0);
  EXPECT_EQ(Registered(kSysId), nullptr);
}

// A create whose initialisation fails hands out nothing and leaves nothing in the
// table: the next caller of the controller gets a new, working object, not the
// half-made one.
TEST_F(FactoryTest, FailedInitialisationHandsOutNothingAndLeavesTheTableToTheNextCreate) {
  struct Case {
    const char* name;
    std::function<ComPtr<FakeOrrin>(FakeOrrin* good)> scanner;  // the failing create's
    HRESULT hr;
    const char* traced;
  };
  const Case cases[] = {
      {"ScannerInterfaceRefused",
       [](FakeOrrin*) {
         auto refusing = MakeComObject<FakeOrrin>();
         refusing->SetRefused(IID_IOrrin, true);
         return refusing;
       },
       E_NOINTERFACE, "CRobBrennicServer::Init Error qi netscan if hr=0x80004002"},
      // The scanner cannot tell the controller's version: the session's construction
      // ends with that failure, after its components were made.
      {"SessionConstructionFailed",
       [](FakeOrrin* good) {
         good->Calls().SetResult(OrrinOp::GetCtrlInfo, E_INVALIDARG);
         return ComPtr<FakeOrrin>(good);
       },
       E_INVALIDARG, "CreateRobBrennicServer Init hr=0x80070057"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DebugCapture capture;
    ComPtr<FakeOrrin> scanner = c.scanner(scanner_.Get());
    HRESULT hr = S_OK;
    ComPtr<IRobBrennicServer2> failed = Create(kSysId, kIp, &hr, scanner->Unknown());

    EXPECT_EQ(hr, c.hr);
    EXPECT_FALSE(failed);
    EXPECT_TRUE(capture.Contains(c.traced));
    EXPECT_EQ(Registered(kSysId), nullptr);

    scanner_->Calls().SetResult(OrrinOp::GetCtrlInfo, S_OK);
    ComPtr<IRobBrennicServer2> later = Create();
    ASSERT_TRUE(later);
    EXPECT_EQ(Object(later.Get())->ClientCount(), 1);
    EXPECT_EQ(Registered(kSysId), static_cast<IUnknown*>(later.Get()));
    ReachSession(later.Get());
    ASSERT_EQ(later->Disconnect(nullptr, static_cast<ULONG>(getpid())), S_OK);
  }
}

TEST_F(FactoryTest, BadArgumentsAreRefusedBeforeAnythingIsMade) {
  CComBSTR ip(kIp);
  CComBSTR sysid(kSysId);
  CComBSTR empty(u"");
  void* out = reinterpret_cast<void*>(0x1);
  struct Case {
    BSTR ip;
    BSTR sysid;
    IUnknown* scanner;
    void** out;
    HRESULT expected;
  };
  const Case cases[] = {
      {nullptr, sysid, scanner_->Unknown(), &out, E_INVALIDARG},
      {empty, sysid, scanner_->Unknown(), &out, E_INVALIDARG},
      {ip, nullptr, scanner_->Unknown(), &out, E_INVALIDARG},
      {ip, empty, scanner_->Unknown(), &out, E_INVALIDARG},
      {ip, sysid, nullptr, &out, E_POINTER},
      {ip, sysid, scanner_->Unknown(), nullptr, E_POINTER},
  };
  for (const Case& c : cases) {
    out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(factory_->CreateRobBrennicServer(c.ip, c.sysid, 0, kScannerId, c.scanner, IID_IRobBrennicServer2, c.out),
              c.expected);
    if (c.out) {
      EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(ModuleLockCount(), 0);
    EXPECT_EQ(Registered(kSysId), nullptr);
  }
}

TEST_F(FactoryTest, ExistingObjectAskedForAnUnknownInterfaceIsNotCountedAsAClient) {
  DebugCapture capture;
  ComPtr<IRobBrennicServer2> server = Create();
  CComBSTR ip(kIp);
  CComBSTR sysid(kSysId);
  void* out = nullptr;
  EXPECT_EQ(factory_->CreateRobBrennicServer(ip, sysid, 0, kScannerId, scanner_->Unknown(), IID_IOrrin, &out),
            E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(Object(server.Get())->ClientCount(), 1);
  EXPECT_TRUE(capture.Contains("CreateRobBrennicServer QueryInterface p=0x"));
}

TEST_F(FactoryTest, NewObjectAskedForAnUnknownInterfaceIsNotKept) {
  DebugCapture capture;
  CComBSTR ip(kIp);
  CComBSTR sysid(kSysId);
  void* out = nullptr;
  EXPECT_EQ(factory_->CreateRobBrennicServer(ip, sysid, 0, kScannerId, scanner_->Unknown(), IID_IOrrin, &out),
            E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(capture.Contains("CreateRobBrennicServer _InternalQueryInterface hr=0x80004002"));
  EXPECT_EQ(Registered(kSysId), nullptr);
  EXPECT_EQ(links_->Made().size(), 0u);
}

TEST_F(FactoryTest, Reserved1AlwaysFails) {
  EXPECT_EQ(factory_->Reserved1(0, 0), E_FAIL);
  EXPECT_EQ(factory_->Reserved1(1, 2), E_FAIL);
}

TEST_F(FactoryTest, AggregationIsRefusedOnBothCreateInstancePaths) {
  ComPtr<IClassFactory> classFactory;
  ASSERT_EQ(factory_.As(IID_IClassFactory, &classFactory), S_OK);
  auto outer = MakeComObject<FakeCallback>();
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(factory_->CreateInstance(outer->Unknown(), IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(classFactory->CreateInstance(outer->Unknown(), IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(classFactory->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(ModuleLockCount(), 0);
}

TEST_F(FactoryTest, PlainCreateInstanceMakesAnObjectWithoutSessionOutsideTheTable) {
  ComPtr<IRobBrennicServer2> server;
  ASSERT_EQ(factory_->CreateInstance(nullptr, IID_IRobBrennicServer2,
                                     reinterpret_cast<void**>(server.ReleaseAndGetAddressOf())),
            S_OK);
  EXPECT_EQ(Session(server.Get()), nullptr);
  EXPECT_EQ(ModuleLockCount(), 1);
  CriticalSectionLock hold(ProcessLock());
  EXPECT_EQ(ObjectTable::Instance().Size(), 0u);
}

TEST_F(FactoryTest, FactoryAnswersItsInterfacesAndItsCountDoesNotHoldTheModule) {
  ComPtr<IClassFactory> classFactory;
  ComPtr<IUnknown> unknown;
  EXPECT_EQ(factory_.As(IID_IClassFactory, &classFactory), S_OK);
  EXPECT_EQ(factory_.As(IID_IUnknown, &unknown), S_OK);
  EXPECT_EQ(static_cast<IUnknown*>(classFactory.Get()), unknown.Get());
  ComPtr<IRobBrennicServer> wrong;
  EXPECT_EQ(factory_.As(IID_IRobBrennicServer, &wrong), E_NOINTERFACE);
  EXPECT_EQ(ModuleLockCount(), 0);

  EXPECT_EQ(classFactory->LockServer(TRUE), S_OK);
  EXPECT_EQ(ModuleLockCount(), 1);
  EXPECT_EQ(classFactory->LockServer(FALSE), S_OK);
  EXPECT_EQ(ModuleLockCount(), 0);
}

// A lock belongs to the client that took it: the unlocks of another client, however
// many, are refused and leave the module's count alone, so they neither end the server
// under its clients nor take the count below 0; the client's locks go with its
// connection.
TEST_F(FactoryTest, LockServerLocksAreTheCallersAndGoWithItsConnection) {
  constexpr OwnerId kVictim = 31, kOther = 32;
  ComPtr<IClassFactory> classFactory;
  ASSERT_EQ(factory_.As(IID_IClassFactory, &classFactory), S_OK);
  {
    AsConnection as(kVictim);
    ASSERT_EQ(classFactory->LockServer(TRUE), S_OK);
    ASSERT_EQ(classFactory->LockServer(TRUE), S_OK);
  }
  {
    AsConnection as(kOther);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(classFactory->LockServer(FALSE), ROB_E_NOT_HELD);
  }
  EXPECT_EQ(classFactory->LockServer(FALSE), ROB_E_NOT_HELD) << "in process: not the victim's";
  EXPECT_EQ(ModuleLockCount(), 2);
  EXPECT_EQ(ServerLocksOf(kVictim), 2);

  {
    AsConnection as(kVictim);
    EXPECT_EQ(classFactory->LockServer(FALSE), S_OK);
  }
  EXPECT_EQ(ModuleLockCount(), 1);
  ReleaseServerLocksOf(kVictim);  // its connection closed
  EXPECT_EQ(ModuleLockCount(), 0);
  EXPECT_EQ(ServerLocksOf(kVictim), 0);
}

int g_unlockedCalls = 0;

TEST_F(FactoryTest, EachLiveObjectHoldsTheModuleAndTheLastUnlockRunsTheHandler) {
  g_unlockedCalls = 0;
  SetModuleUnlockedHandler([] { ++g_unlockedCalls; });
  {
    ComPtr<IRobBrennicServer2> a = Create(u"SYS-A");
    ComPtr<IRobBrennicServer2> b = Create(u"SYS-B");
    EXPECT_EQ(ModuleLockCount(), 4) << "each object and its session's reconnect object";
  }
  EXPECT_EQ(ModuleLockCount(), 0);
  EXPECT_EQ(g_unlockedCalls, 1);
  SetModuleUnlockedHandler(nullptr);
}

TEST_F(FactoryTest, FinalReleaseLeavesTheTableAndLetsTheSessionFinishOnItsWorker) {
  DebugCapture capture;
  ComPtr<IRobBrennicServer2> server = Create();
  FakeOrrin* scanner = scanner_.Get();
  ASSERT_EQ(scanner->Subscriptions().size(), 1u);
  server.Reset();

  EXPECT_EQ(Registered(kSysId), nullptr);
  // The worker-side teardown ended the scanner subscription before the session went.
  EXPECT_EQ(scanner->Subscriptions().size(), 0u);
  EXPECT_FALSE(capture.Contains("CRobBrennicServer::FinalRelease() Timeout"));
  EXPECT_FALSE(capture.Contains("ashlink didn't disconnect")) << "a link never opened has no disconnect to wait for";
  EXPECT_EQ(ModuleLockCount(), 0);
}

TEST_F(FactoryTest, FinalReleaseThatTimesOutLeavesTheSessionAloneWithAnEventItCanStillSet) {
  DebugCapture capture;
  ComPtr<IRobBrennicServer2> server;
  // A session left behind keeps its own handle to the object's event; the test
  // deletes the session in the end, which closes it.
  server = Create();
  CAsyncServer* session = Session(server.Get());
  auto blocker = std::make_unique<WorkerBlocker>(server.Get());
  server.Reset();  // waits Ms(kFinalReleaseWait) for a worker that cannot come

  EXPECT_TRUE(capture.Contains("CRobBrennicServer::FinalRelease() Timeout 0x"));
  EXPECT_EQ(Registered(kSysId), nullptr);
  EXPECT_EQ(ModuleLockCount(), 1) << "the session left behind still holds its reconnect object";

  // Let go: the left session now runs its teardown and sets its own handle to the
  // object's event, which the object has closed on its side long ago.
  HANDLE worker = session->Worker()->Handle();
  blocker->Release();
  ASSERT_EQ(WaitForSingleObject(worker, kFakeWaitMs), WAIT_OBJECT_0);
  blocker.reset();
  delete session;
}

// The module's last unlock (the last object's destruction), as an event to wait on.
HANDLE g_lastUnlock = nullptr;

class LastUnlockEvent {
 public:
  LastUnlockEvent() {
    g_lastUnlock = CreateEvent(false, false);
    SetModuleUnlockedHandler([] { SetEvent(g_lastUnlock); });
  }
  ~LastUnlockEvent() {
    SetModuleUnlockedHandler(nullptr);
    CloseHandle(g_lastUnlock);
    g_lastUnlock = nullptr;
  }
  LastUnlockEvent(const LastUnlockEvent&) = delete;
  LastUnlockEvent& operator=(const LastUnlockEvent&) = delete;

  bool Wait() const { return WaitForSingleObject(g_lastUnlock, kFakeWaitMs) == WAIT_OBJECT_0; }
};

// A client that drops its last reference to the object inside a completion that the
// session's worker makes: the final release cannot wait there for that same worker.
TEST_F(FactoryTest, LastReleaseInsideACompletionOnTheWorkerDoesNotWaitForItself) {
  DebugCapture capture;
  LastUnlockEvent lastUnlock;
  IRobBrennicServer2* server = Create().Detach();  // the completion drops this reference
  auto callback = MakeComObject<FakeCallback>();
  callback->SetDuringComplete([server] { server->Release(); });
  RobInParams in = InParams(callback->Unknown());
  CComBSTR cmd(u"x");
  // Outside sSession the worker refuses the request and completes it with "False".
  ASSERT_EQ(server->SendCmd(&in, cmd, nullptr, nullptr, nullptr), S_OK);

  ASSERT_TRUE(lastUnlock.Wait());
  EXPECT_FALSE(capture.Contains("CRobBrennicServer::FinalRelease() Timeout")) << capture.Text();
  EXPECT_EQ(scanner_->Subscriptions().size(), 0u) << "the worker-side teardown ran";
  EXPECT_EQ(Registered(kSysId), nullptr);
}

// The final release still reaches the worker when the clients filled its queue.
WorkerBlocker* g_blocker = nullptr;

TEST_F(FactoryTest, FinalReleaseGetsPastAFullQueue) {
  DebugCapture capture;
  ComPtr<IRobBrennicServer2> server = Create();
  CAsyncServer* session = Session(server.Get());
  auto blocker = std::make_unique<WorkerBlocker>(server.Get());
  for (size_t i = 0; i <= CAsynchServerThread::kQueueCapacity; ++i)
    ASSERT_EQ(session->InsertMsg(NewSessionMessage(CAS_REFUSED)), S_OK) << i;
  ASSERT_EQ(session->InsertMsg(NewSessionMessage(CAS_REFUSED)), E_FAIL) << "the queue is full";
  // The worker goes on as the last reference goes, just before the final release
  // queues its record.
  g_blocker = blocker.get();
  CRobBrennicServer::SetFinalReleaseHook([](IUnknown*) { g_blocker->Release(); });

  server.Reset();

  CRobBrennicServer::SetFinalReleaseHook(nullptr);
  g_blocker = nullptr;
  EXPECT_FALSE(capture.Contains("CRobBrennicServer::FinalRelease() InsertMsg"));
  EXPECT_FALSE(capture.Contains("CRobBrennicServer::FinalRelease() Timeout")) << capture.Text();
  EXPECT_EQ(scanner_->Subscriptions().size(), 0u) << "the worker-side teardown ran";
}

}  // namespace
}  // namespace server_test
