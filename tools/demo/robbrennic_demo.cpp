// robbrennic-demo: the server at work against a simulated controller, in one process.
//
// It starts a simulated controller on a loopback address, serves the server's class
// objects and the outside components in-process the way robbrennicserver does, and
// then acts as a client: it lets the network scanner find the controller, asks the
// factory for the controller's server object, connects, reads and writes controller
// data, subscribes to a value that changes on the controller and receives its
// events, and disconnects.
// Every step prints what the client saw; the exit status is 0 only when all of them
// did what they should.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "components/network_scanner.h"
#include "components/orrin.h"
#include "host/server_classes.h"
#include "idl/rob_client_callbacks.h"
#include "idl/rob_guids.h"
#include "idl/rob_server.h"
#include "idl/rob_server_factory.h"
#include "platform/apartment.h"
#include "platform/class_table.h"
#include "platform/codepage.h"
#include "platform/process.h"
#include "platform/tick.h"
#include "tools/sim/controller_simulator.h"

namespace {

constexpr char kSystemId[] = "DEMO-CTRL-01";
constexpr DWORD kStepWaitMs = 30000;

int g_failures = 0;

void Step(bool ok, const std::string& what) {
  std::printf("  [%s] %s\n", ok ? " ok " : "FAIL", what.c_str());
  if (!ok) ++g_failures;
}

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(hr));
  return text;
}

// What a client callback or sink received, in order; any thread may add.
class Inbox {
 public:
  void Add(HRESULT status, std::string text) {
    std::lock_guard<std::mutex> hold(mu_);
    items_.push_back({status, std::move(text)});
    cv_.notify_all();
  }
  // Waits for the n-th item (1-based); false when it did not come in time.
  bool WaitFor(size_t n, std::pair<HRESULT, std::string>* item) {
    std::unique_lock<std::mutex> hold(mu_);
    if (!cv_.wait_for(hold, std::chrono::milliseconds(kStepWaitMs), [&] { return items_.size() >= n; })) return false;
    *item = items_[n - 1];
    return true;
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(mu_);
    return items_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<HRESULT, std::string>> items_;
};

// The answer text; a counted terminating zero (the subscription answer has one) is
// not part of it.
std::string VariantText(const VARIANT& v) {
  if (v.vt != VT_BSTR || !v.bstrVal) return "";
  std::string text = Utf8(v.bstrVal);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// The client's completion callback and event sink.
class Client : public _IRobCallback, public _IRobObjectEvents {
 public:
  Inbox completions;
  Inbox events;

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID__IRobCallback) {
      *ppv = static_cast<_IRobCallback*>(this);
    } else if (riid == IID__IRobObjectEvents) {
      *ppv = static_cast<_IRobObjectEvents*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }  // lives on main's stack

  HRESULT Complete(RobCompleteData* data) override {
    completions.Add(data->status, VariantText(data->data));
    return S_OK;
  }
  HRESULT Progress(LONG*, ULONG, ULONG) override { return S_OK; }
  HRESULT OnChange(RobEventData* data) override {
    events.Add(data->status, VariantText(data->data));
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

RobInParams Params(Client* client, ULONG userDef) {
  static GUID callbackIid = IID__IRobCallback;
  return RobInParams{&callbackIid, static_cast<_IRobCallback*>(client), RobCallType::Async, 20000, userDef, 0, 0};
}

// Waits for the next completion and reports it as a step.
std::pair<HRESULT, std::string> NextCompletion(Client* client, size_t* seen, const std::string& what) {
  std::pair<HRESULT, std::string> item{E_FAIL, ""};
  bool came = client->completions.WaitFor(++*seen, &item);
  Step(came, what + (came ? ": " + Hex(item.first) + " \"" + item.second + "\"" : ": no answer"));
  return item;
}

SimConfig ControllerConfig() {
  SimConfig config;
  config.address = "127.0.0.1";
  config.systemId = kSystemId;
  config.controllerName = "demo cell";
  SimItem speed;
  speed.url = "/RAPID/T_ROB1/user/speed";
  speed.property = "value";
  speed.value = "100";
  SimItem counter;
  counter.url = "/RAPID/T_ROB1/user/counter";
  counter.property = "value";
  counter.value = "0";
  counter.timerMs = 200;
  config.items = {speed, counter};
  return config;
}

}  // namespace

int main() {
  std::printf("robbrennic demo: one server, one simulated controller, one client\n\n");

  ControllerSimulator controller;
  std::string error;
  if (FAILED(controller.Start(ControllerConfig(), &error))) {
    std::printf("the simulated controller did not start: %s\n", error.c_str());
    return 1;
  }
  std::printf("controller %s listening on %s:%u\n\n", kSystemId, controller.Address().c_str(),
              static_cast<unsigned>(controller.Port()));

  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::vector<DWORD> cookies;
  RegisterServerClassObjects(&cookies);
  Client client;
  size_t seen = 0;

  // The client's network scanner finds the controller.
  ComPtr<IOrrin> scanner;
  HRESULT hr = CoCreateInstance(CLSID_Orrin, nullptr, CLSCTX_INPROC_SERVER, IID_IOrrin,
                                reinterpret_cast<void**>(scanner.ReleaseAndGetAddressOf()));
  Step(SUCCEEDED(hr), "network scanner made " + Hex(hr));
  ComPtr<IOrrinConfig> scanConfig;
  ComPtr<IOrrinLookup> lookup;
  if (scanner) {
    scanner.As(IID_IOrrinConfig, &scanConfig);
    scanner.As(IID_IOrrinLookup, &lookup);
  }
  CComBSTR address(Utf8ToWide(controller.Address()));
  CComBSTR sysid(Utf8ToWide(kSystemId));
  ULONG scannerId = 0;
  if (scanConfig && lookup) {
    scanConfig->AddAddress(address, controller.Port());
    const DWORD start = GetTickCount();
    while (scannerId == 0 && GetTickCount() - start < kStepWaitMs) {
      lookup->GetIdFromSystemID(sysid, &scannerId);
      if (scannerId == 0) Sleep(20);
    }
  }
  Step(scannerId != 0, "scanner found " + std::string(kSystemId) + " as id " + std::to_string(scannerId));

  // One server object per controller, from the factory.
  ComPtr<IRobBrennicServerFactory> factory;
  hr = CoGetClassObject(CLSID_RobBrennicServer, CLSCTX_ALL, nullptr, IID_IRobBrennicServerFactory,
                        reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf()));
  ComPtr<IRobBrennicServer2> server;
  if (factory && scanner) {
    hr = factory->CreateRobBrennicServer(address, sysid, 0, scannerId, scanner.Get(), IID_IRobBrennicServer2,
                                         reinterpret_cast<void**>(server.ReleaseAndGetAddressOf()));
  }
  Step(server.Get() != nullptr, "server object for the controller " + Hex(hr));

  if (server) {
    const DWORD pid = GetCurrentProcessId();
    RobInParams in = Params(&client, 1);
    CComBSTR empty(u"");
    hr = server->Connect(&in, address, empty, pid);
    auto answer = NextCompletion(&client, &seen, "connect");
    Step(SUCCEEDED(answer.first), "the session is connected");

    // Connection-state watch: the new subscriber hears the state at once.
    GUID sinkIid = IID__IRobObjectEvents;
    RobEventParams watch{&sinkIid, static_cast<_IRobObjectEvents*>(&client), 0, 1000, 7, RobContainData::Data};
    ULONG watchCookie = 0;
    server->SubscribeOnNetworkEvent(&in, &watch, &watchCookie, pid);
    NextCompletion(&client, &seen, "watch the connection state");
    std::pair<HRESULT, std::string> state;
    bool heard = client.events.WaitFor(1, &state);
    Step(heard && state.second == "CONNECTED", "connection state: " + state.second);

    CComBSTR get(u"GET"), set(u"SET");
    CComBSTR speedUrl(u"/ctrl/RAPID/T_ROB1/user/speed"), value(u"value");
    CComBSTR noArg(u"");
    in = Params(&client, 2);
    server->SendCmd(&in, get, speedUrl, value, noArg);
    answer = NextCompletion(&client, &seen, "GET speed");
    Step(answer.second == "100", "speed reads 100");

    CComBSTR newSpeed(u"250");
    in = Params(&client, 3);
    server->SendCmd(&in, set, speedUrl, value, newSpeed);
    NextCompletion(&client, &seen, "SET speed 250");
    in = Params(&client, 4);
    server->SendCmd(&in, get, speedUrl, value, noArg);
    answer = NextCompletion(&client, &seen, "GET speed");
    Step(answer.second == "250", "speed reads 250 after the write");

    // A value that changes on the controller, delivered as events.
    CComBSTR counterUrl(u"/ctrl/RAPID/T_ROB1/user/counter");
    RobEventParams counterEvents{&sinkIid, static_cast<_IRobObjectEvents*>(&client), 0, 100, 8, RobContainData::Data};
    ULONG counterCookie = 0;
    in = Params(&client, 6);
    const size_t eventsBefore = client.events.Count();
    server->SubscribeOnEventUsingFilter(&in, &counterEvents, counterUrl, value, noArg, 0, &counterCookie, pid);
    NextCompletion(&client, &seen, "subscribe to the counter");
    for (size_t n = 1; n <= 3; ++n) {
      std::pair<HRESULT, std::string> event;
      const bool came = client.events.WaitFor(eventsBefore + n, &event);
      Step(came, "counter event " + std::to_string(n) + (came ? ": \"" + event.second + "\"" : ": none"));
    }
    in = Params(&client, 7);
    server->UnsubscribeOnEvent(&in, counterCookie, pid);
    NextCompletion(&client, &seen, "unsubscribe");

    LONG running = 0;
    server->IsServerRunning(&running);
    Step(running == 1, "IsServerRunning says " + std::to_string(running));

    in = Params(&client, 5);
    hr = server->Disconnect(&in, pid);
    NextCompletion(&client, &seen, "disconnect");
    server.Reset();
  }

  scanConfig.Reset();
  lookup.Reset();
  scanner.Reset();
  factory.Reset();
  RevokeServerClassObjects(&cookies);
  CoUninitialize();
  controller.Stop();

  std::printf("\n%s\n", g_failures == 0 ? "demo finished: every step did what it should"
                                          : ("demo finished with " + std::to_string(g_failures) + " failed step(s)").c_str());
  return g_failures == 0 ? 0 : 1;
}
