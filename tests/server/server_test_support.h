// What the server tests share: the outside components registered as classes (a new
// fake for every creation, so that each session has its own), a scanner that knows
// the test controller, a fixture that makes server objects through the real factory
// and checks that the process-wide tables are empty again afterwards, and ways to
// hold a session's worker still and read what was queued.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/module_lock.h"
#include "common/process_lock.h"
#include "common/timing.h"
#include "common/trace.h"
#include "fakes/fake_ashlink.h"
#include "fakes/fake_client.h"
#include "fakes/fake_ferrow.h"
#include "fakes/fake_orrin.h"
#include "fakes/fake_text.h"
#include "platform/class_table.h"
#include "platform/event.h"
#include "server/RobBrennicServer.h"
#include "server/RobBrennicServerFactory.h"
#include "server/client_process_monitor.h"
#include "server/object_table.h"
#include "session/RobAsyncServer.h"
#include "session/async_server_thread.h"
#include "session/reconnect_object_factory.h"
#include "session/session_state.h"

namespace server_test {

constexpr char16_t kIp[] = u"10.0.0.5";
constexpr char16_t kSysId[] = u"SYS-A";
constexpr ULONG kScannerId = 3;
constexpr ULONG kUserDef = 0x77;

// A class object that makes a new T for every creation and keeps them for the test.
template <class T>
class FreshFakeFactory final : public IClassFactory {
 public:
  FreshFakeFactory() = default;
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid != IID_IUnknown && riid != IID_IClassFactory) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    ComPtr<T> made = MakeComObject<T>();
    {
      std::lock_guard<std::mutex> lock(mu_);
      made_.push_back(made);
    }
    return made->QueryInterface(riid, ppv);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

  std::vector<ComPtr<T>> Made() {
    std::lock_guard<std::mutex> lock(mu_);
    return made_;
  }

 private:
  ~FreshFakeFactory() = default;
  std::atomic<ULONG> refs_{0};
  std::mutex mu_;
  std::vector<ComPtr<T>> made_;
};

// Registers a class object in the class table while it lives.
class Registration {
 public:
  Registration(REFCLSID clsid, IUnknown* factory) {
    EXPECT_EQ(CoRegisterClassObject(clsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_), S_OK);
  }
  ~Registration() { CoRevokeClassObject(cookie_); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  DWORD cookie_ = 0;
};

// Which value a process-wide trace level had, put back afterwards.
class ScopedTraceLevel {
 public:
  explicit ScopedTraceLevel(DWORD level) : previous_(GetTraceLevelValue()) { SetTraceLevelValue(level); }
  ~ScopedTraceLevel() { SetTraceLevelValue(previous_); }
  ScopedTraceLevel(const ScopedTraceLevel&) = delete;
  ScopedTraceLevel& operator=(const ScopedTraceLevel&) = delete;

 private:
  DWORD previous_;
};

inline RobInParams InParams(IUnknown* callback, RobCallType type = RobCallType::Async, ULONG timeOut = 0) {
  static GUID callbackIid = IID__IRobCallback;
  return RobInParams{&callbackIid, callback, type, timeOut, kUserDef, 0, 0};
}

// What GetBrennicServerMiscData handed back, owned.
struct MiscDataAnswer {
  HRESULT hr = E_FAIL;
  CComBSTR transformed;
  CComBSTR user;
  CComBSTR password;
  LONG connected = 0;
  CComBSTR ip;
};

inline MiscDataAnswer MiscData(IRobBrennicServer2* server, RobInParams* in, const char16_t* path) {
  CComBSTR pathText(path);
  BSTR transformed = nullptr;
  BSTR user = nullptr;
  BSTR password = nullptr;
  BSTR ip = nullptr;
  MiscDataAnswer answer;
  answer.hr = server->GetBrennicServerMiscData(in, pathText, &transformed, &user, &password, &answer.connected, &ip);
  answer.transformed = CComBSTR::Attach(transformed);
  answer.user = CComBSTR::Attach(user);
  answer.password = CComBSTR::Attach(password);
  answer.ip = CComBSTR::Attach(ip);
  return answer;
}

// A message the test took out of a session's queue; releases what it carries.
using TakenMessage = std::unique_ptr<CommandMessage, DiscardCommandMessage>;

inline TakenMessage TakeQueued(CAsyncServer* session) {
  CommandMessage* msg = nullptr;
  return session->Worker()->WaitForMessage(&msg, 0) == kQueueMessage ? TakenMessage(msg) : TakenMessage();
}

// Holds a session's worker inside a refused request's completion (the session is not
// in sSession) until released, so that what is queued meanwhile stays in the queue.
class WorkerBlocker {
 public:
  explicit WorkerBlocker(IRobBrennicServer* server)
      : gate_(CreateEvent(true, false), CloseHandle), callback_(MakeComObject<FakeCallback>()) {
    std::shared_ptr<KernelObject> gate = gate_;
    callback_->SetDuringComplete([gate] { WaitForSingleObject(gate.get(), kFakeWaitMs); });
    RobInParams in = InParams(callback_->Unknown());
    CComBSTR cmd(u"blocker");
    EXPECT_EQ(server->SendCmd(&in, cmd, nullptr, nullptr, nullptr), S_OK);
    EXPECT_TRUE(callback_->WaitCompletions(1));
  }
  ~WorkerBlocker() { Release(); }
  WorkerBlocker(const WorkerBlocker&) = delete;
  WorkerBlocker& operator=(const WorkerBlocker&) = delete;

  void Release() { SetEvent(gate_.get()); }

 private:
  std::shared_ptr<KernelObject> gate_;
  ComPtr<FakeCallback> callback_;
};

// The server test fixture: Ferrow, the link and the reconnect object registered as
// classes, a scanner that knows the controller, durations shortened, and at the end
// no object left in the object table, the client process monitor or the module.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest()
      : ferrows_(new FreshFakeFactory<FakeFerrow>()),
        links_(new FreshFakeFactory<FakeAshlink>()),
        ferrowClass_(CLSID_Ferrow, ferrows_.Get()),
        linkClass_(CLSID_Ashlink, links_.Get()),
        reconnectFactory_(CReconnectObjectFactory::Create()),
        reconnectClass_(CLSID_ReconnectObject, reconnectFactory_.Get()),
        scanner_(MakeComObject<FakeOrrin>()) {
    scanner_->SetController(kScannerId, OrrinController{kSysId, kIp, 5515, 5, 5});
    ComPtr<IUnknown> unknown;
    EXPECT_EQ(CRobBrennicServerFactory::CreateClassObject(unknown.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(unknown.As(IID_IRobBrennicServerFactory, &factory_), S_OK);
  }
  void TearDown() override {
    CriticalSectionLock hold(ProcessLock());
    EXPECT_EQ(ObjectTable::Instance().Size(), 0u);
    EXPECT_EQ(CMonitorInterfaceAndProcessId::Instance().Size(), 0u);
    EXPECT_EQ(ModuleLockCount(), 0);
  }

  // CreateRobBrennicServer asked for IRobBrennicServer2; `hr` receives its result.
  ComPtr<IRobBrennicServer2> Create(const char16_t* sysid = kSysId, const char16_t* ip = kIp,
                                    HRESULT* hr = nullptr, IUnknown* netScan = nullptr) {
    CComBSTR ipText(ip);
    CComBSTR sysidText(sysid);
    ComPtr<IRobBrennicServer2> server;
    const HRESULT result =
        factory_->CreateRobBrennicServer(ipText, sysidText, 0, kScannerId, netScan ? netScan : scanner_->Unknown(),
                                         IID_IRobBrennicServer2, reinterpret_cast<void**>(server.ReleaseAndGetAddressOf()));
    if (hr) {
      *hr = result;
    } else {
      EXPECT_EQ(result, S_OK);
    }
    return server;
  }

  static CRobBrennicServer* Object(IUnknown* server) { return CRobBrennicServer::FromUnknown(server); }
  static CRobBrennicServer* Object(IRobBrennicServer2* server) {
    return static_cast<CRobBrennicServer*>(server);
  }
  static CAsyncServer* Session(IRobBrennicServer2* server) { return Object(server)->Session(); }

  // What the object table holds under `key`, read under the process lock.
  static IUnknown* Registered(const char16_t* key) {
    CriticalSectionLock hold(ProcessLock());
    return ObjectTable::Instance().Find(key);
  }

  // Subscribes to the connection state, connects the object's one client and waits
  // until the session reports CONNECTED (it is then in sSession).
  void ReachSession(IRobBrennicServer2* server) {
    auto sink = MakeComObject<FakeEventSink>();
    GUID iid = IID__IRobObjectEvents;
    RobEventParams ev{&iid, sink->Unknown(), 0, 1000, 0, RobContainData::Data};
    ULONG cookie = 0;
    ASSERT_EQ(server->SubscribeOnNetworkEvent(nullptr, &ev, &cookie, 0), S_OK);
    CComBSTR address(kIp);
    ASSERT_EQ(server->Connect(nullptr, address, nullptr, static_cast<ULONG>(getpid())), S_OK);
    ASSERT_TRUE(sink->WaitEvents(2));
    ASSERT_EQ(sink->Events()[1].data.text, u"CONNECTED");
    ASSERT_EQ(Session(server)->State(), sSession);
  }

  FakeAshlink* LinkOf(size_t index) { return links_->Made().at(index).Get(); }
  FakeFerrow* FerrowOf(size_t index) { return ferrows_->Made().at(index).Get(); }

  ScopedTimeScale scale_{100};
  ComPtr<FreshFakeFactory<FakeFerrow>> ferrows_;
  ComPtr<FreshFakeFactory<FakeAshlink>> links_;
  Registration ferrowClass_;
  Registration linkClass_;
  ComPtr<IClassFactory> reconnectFactory_;
  Registration reconnectClass_;
  ComPtr<FakeOrrin> scanner_;
  ComPtr<IRobBrennicServerFactory> factory_;
};

}  // namespace server_test
