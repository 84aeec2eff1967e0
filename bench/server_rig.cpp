/*
 * Builds the server in this process and connects server objects to controllers for the benchmarks.
 * ServerRig optionally registers a link class object under CLSID_Ashlink, registers the server's
 * class objects, then creates the scanner and takes its config and lookup interfaces.
 * ConnectedServer asks the rig to find the controller, makes a server object through the factory
 * (or takes one made elsewhere), subscribes its connection-state sink and connects. Its destructor
 * disconnects. Every failure goes through Require as a std::runtime_error, with Hex giving an
 * HRESULT's text.
 */
#include "bench/server_rig.h"

#include <stdexcept>
#include <thread>

#include "components/ashlink.h"
#include "host/server_classes.h"
#include "idl/rob_guids.h"
#include "idl/rob_server_factory.h"
#include "platform/bstr.h"
#include "platform/codepage.h"
#include "platform/process.h"

namespace bench {

void Require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

std::string Hex(HRESULT hr) {
  char text[16];
  // The HRESULT is cast to unsigned, so a failure prints as eight hex digits: -2147467259 gives
  // "0x80004005". That is 11 characters with the terminator, well inside the buffer.
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(hr));
  return text;
}

// Among several registrations of a class the earliest wins, so the benchmark's link
// class goes in before the host's.
ServerRig::ServerRig(IClassFactory* linkClass) {
  // When no link class is given, linkCookie_ stays 0, and the destructor uses that to skip the
  // revoke.
  if (linkClass)
    Require(SUCCEEDED(CoRegisterClassObject(CLSID_Ashlink, linkClass, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                            &linkCookie_)),
            "cannot register the benchmark's link class");
  // The same cookies_ vector is later handed to RevokeServerClassObjects in the destructor.
  RegisterServerClassObjects(&cookies_);
  const HRESULT hr = CoCreateInstance(CLSID_Orrin, nullptr, CLSCTX_INPROC_SERVER, IID_IOrrin,
                                      reinterpret_cast<void**>(scanner_.ReleaseAndGetAddressOf()));
  Require(SUCCEEDED(hr), "no network scanner " + Hex(hr));
  // The results of the two As calls are not checked one by one. The Require below catches either
  // interface missing, because the pointer is then null.
  scanner_.As(IID_IOrrinConfig, &scanConfig_);
  scanner_.As(IID_IOrrinLookup, &lookup_);
  Require(scanConfig_ && lookup_, "the network scanner lacks an interface");
}

ServerRig::~ServerRig() {
  // Interfaces are released before the class objects are revoked, the reverse of the order the
  // constructor set them up.
  lookup_.Reset();
  scanConfig_.Reset();
  scanner_.Reset();
  RevokeServerClassObjects(&cookies_);
  if (linkCookie_) CoRevokeClassObject(linkCookie_);
}

ULONG ServerRig::Find(const Controller& controller) {
  CComBSTR address(Utf8ToWide(controller.address));
  CComBSTR sysid(Utf8ToWide(controller.systemId));
  // After the address is added, GetIdFromSystemID is polled every 5 ms. Its HRESULT is ignored,
  // and only a nonzero id counts as found. Polling stops when an id appears or kStepLimit has
  // passed.
  scanConfig_->AddAddress(address, controller.port);
  ULONG id = 0;
  const Clock::time_point giveUp = Clock::now() + kStepLimit;
  while (id == 0 && Clock::now() < giveUp) {
    lookup_->GetIdFromSystemID(sysid, &id);
    if (id == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Require(id != 0, "the scanner did not find " + controller.systemId);
  return id;
}

void ServerRig::SetProbeInterval(ULONG ms) { scanConfig_->SetProbeInterval(ms); }

ConnectedServer::ConnectedServer(ServerRig& rig, const Controller& controller)
    : address_(Utf8ToWide(controller.address)) {
  // The scanner id and the rig's scanner object are both passed to CreateRobBrennicServer, so Find
  // must succeed first.
  const ULONG scannerId = rig.Find(controller);
  ComPtr<IRobBrennicServerFactory> factory;
  HRESULT hr = CoGetClassObject(CLSID_RobBrennicServer, CLSCTX_ALL, nullptr, IID_IRobBrennicServerFactory,
                                reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf()));
  Require(SUCCEEDED(hr), "no server factory " + Hex(hr));
  CComBSTR address(address_);
  CComBSTR sysid(Utf8ToWide(controller.systemId));
  hr = factory->CreateRobBrennicServer(address, sysid, 0, scannerId, rig.Scanner(), IID_IRobBrennicServer2,
                                       reinterpret_cast<void**>(server_.ReleaseAndGetAddressOf()));
  Require(SUCCEEDED(hr) && server_, "CreateRobBrennicServer " + Hex(hr));
  Connect();
}

ConnectedServer::ConnectedServer(ComPtr<IRobBrennicServer2> server, const std::string& address)
    : address_(Utf8ToWide(address)), server_(std::move(server)) {
  Require(static_cast<bool>(server_), "no server object");
  Connect();
}

// Subscribes the connection-state sink and connects; waits until the session is up.
void ConnectedServer::Connect() {
  // Both SubscribeOnNetworkEvent and Connect carry done_'s in-params. That is why the wait below
  // is for two completions, one per call.
  RobInParams in = done_->Params();
  RobEventParams watch = state_->Params(RobContainData::Data);
  ULONG cookie = 0;
  Require(SUCCEEDED(server_->SubscribeOnNetworkEvent(&in, &watch, &cookie, GetCurrentProcessId())),
          "SubscribeOnNetworkEvent");
  CComBSTR address(address_);
  CComBSTR empty(u"");
  Require(SUCCEEDED(server_->Connect(&in, address, empty, GetCurrentProcessId())), "Connect");
  // Across processes a completion can be lost (docs/performance.md, section 6): the
  // session's state tells that the connect is done.
  done_->WaitCompletedWhileHeld(2);
  Require(done_->Failed() == 0, "connect failed " + Hex(done_->LastFailure()));
  // A completion without failures is not enough: the state sink must also report CONNECTED.
  Require(state_->WaitState(u"CONNECTED"), "the session did not report CONNECTED");
}

ConnectedServer::~ConnectedServer() {
  RobInParams in = done_->Params();
  // The count is taken before Disconnect, so the wait is for exactly one more completion. For
  // example, with 2 after connecting, it waits for 3. When Disconnect is refused, nothing is
  // waited for.
  const long before = done_->Completed();
  if (SUCCEEDED(server_->Disconnect(&in, GetCurrentProcessId()))) done_->WaitCompleted(before + 1);
  server_.Reset();
}

std::u16string ConnectedServer::Url(const std::string& url) const { return u"/" + address_ + Utf8ToWide(url); }

void ConnectedServer::Subscribe(CountingSink& sink, const std::vector<std::string>& urls,
                                const std::string& property, RobContainData shape) {
  // Subscriptions under way at once: well inside the session's command queue.
  constexpr std::ptrdiff_t kWindow = 512;
  // Each request first calls Acquire on this callback, which was created with kWindow. All
  // requests share one in-params and one event-params record.
  ComPtr<CountingCallback> callback = CountingCallback::Create(kWindow);
  RobInParams in = callback->Params();
  RobEventParams ev = sink.Params(shape);
  CComBSTR prop(Utf8ToWide(property));
  for (const std::string& url : urls) {
    callback->Acquire();
    CComBSTR itemUrl(Url(url));
    ULONG cookie = 0;
    Require(SUCCEEDED(server_->SubscribeOnEventUsingFilter(&in, &ev, itemUrl, prop, nullptr, 0, &cookie,
                                                           GetCurrentProcessId())),
            "SubscribeOnEventUsingFilter refused");
  }
  // Once the server lets go of the callback every subscription is done, even one
  // whose completion was lost on the way to a client process.
  callback->WaitCompletedWhileHeld(static_cast<long>(urls.size()));
  Require(callback->Failed() == 0, "a subscription failed " + Hex(callback->LastFailure()));
}

void StartController(ControllerSimulator* controller, const SimConfig& config) {
  std::string error;
  // Start fills `error`, and its text is appended to the thrown message.
  Require(SUCCEEDED(controller->Start(config, &error)), "the simulator did not start: " + error);
}

}  // namespace bench
