/*
 * Wraps a COM-style scanner and server API in plain functions. Initialization enables remote
 * activation and registers a one-time exit hook that ends server connections. RobCreateScanner
 * returns a configured scanner object that RobFindController and RobGetServer can take.
 * RobFindController polls a lookup, waking on scanner reports, until an id appears or time runs
 * out. The adapter classes turn std::function objects into the callback, event and IPC sink
 * interfaces the API calls back on.
 */
#include "client/rob_client.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/timing.h"
#include "rpc/activation.h"

namespace {

// Forwards the completion status, data and user value to the function; a null completion record is
// dropped without calling it.
class CallbackFn final : public RobClientObject<_IRobCallback> {
 public:
  explicit CallbackFn(std::function<void(HRESULT, const VARIANT&, ULONG)> fn) : fn_(std::move(fn)) {}
  HRESULT Complete(RobCompleteData* data) override {
    if (data != nullptr) fn_(data->status, data->data, data->userDef);
    return S_OK;
  }
  HRESULT Progress(LONG* abort, ULONG, ULONG) override {
    // Always answers zero, so this callback never asks an operation to stop.
    if (abort != nullptr) *abort = 0;
    return S_OK;
  }

 private:
  std::function<void(HRESULT, const VARIANT&, ULONG)> fn_;
};

class EventSinkFn final : public RobClientObject<_IRobObjectEvents> {
 public:
  explicit EventSinkFn(std::function<void(const RobEventData&)> fn) : fn_(std::move(fn)) {}
  HRESULT OnChange(RobEventData* data) override {
    if (data != nullptr) fn_(*data);
    return S_OK;
  }

 private:
  std::function<void(const RobEventData&)> fn_;
};

class IpcSinkFn final : public RobClientObject<_IRobIPCSink> {
 public:
  explicit IpcSinkFn(std::function<void(const RobIPCHeaderInternal&, const BYTE*, LONG)> fn) : fn_(std::move(fn)) {}
  HRESULT OnIPCMessage(RobIPCHeaderInternal* hdr, BYTE* data, LONG size) override {
    // Only the header is checked for null; the payload pointer and size are passed on as given.
    if (hdr != nullptr) fn_(*hdr, data, size);
    return S_OK;
  }

 private:
  std::function<void(const RobIPCHeaderInternal&, const BYTE*, LONG)> fn_;
};

constexpr ULONG kDefaultLinkPort = 5515;

}  // namespace

HRESULT RobClientInitialize() {
  rpc::EnableRemoteActivation();
  // Deliveries end before the application's static state goes.
  static std::once_flag atExit;
  // call_once keeps repeated initialization from registering the exit hook more than once.
  std::call_once(atExit, [] { std::atexit([] { RobClientUninitialize(); }); });
  return S_OK;
}

HRESULT RobClientUninitialize() {
  // Waits at most kClientLeaveWait for the server connections to close.
  return rpc::EndServerConnections(std::chrono::milliseconds(Ms(timing::kClientLeaveWait)));
}

std::string RobActivationErrorText() { return rpc::ActivationErrorText(); }

HRESULT RobCreateScanner(std::u16string_view ip, ULONG port, ComPtr<IUnknown>* scanner) {
  if (scanner == nullptr) return E_POINTER;
  ComPtr<IOrrinConfig> config;
  HRESULT hr = CoCreateInstance(CLSID_Orrin, nullptr, CLSCTX_LOCAL_SERVER, IID_IOrrinConfig,
                                reinterpret_cast<void**>(config.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) return hr;
  CComBSTR address(ip);
  // A port of 0 selects kDefaultLinkPort, so (ip, 0) is configured as (ip, 5515).
  hr = config->AddAddress(address, port != 0 ? port : kDefaultLinkPort);
  if (FAILED(hr)) return hr;
  *scanner = ComPtr<IUnknown>(config.Get());
  return S_OK;
}

HRESULT RobFindController(IUnknown* scanner, std::u16string_view sysid, DWORD timeoutMs, ULONG* scannerId) {
  if (scanner == nullptr || scannerId == nullptr) return E_POINTER;
  *scannerId = 0;
  ComPtr<IOrrinLookup> lookup;
  ComPtr<IOrrinSubscribe> reports;
  HRESULT hr = scanner->QueryInterface(IID_IOrrinLookup, reinterpret_cast<void**>(lookup.ReleaseAndGetAddressOf()));
  if (SUCCEEDED(hr))
    hr = scanner->QueryInterface(IID_IOrrinSubscribe, reinterpret_cast<void**>(reports.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) return hr;
  // Every report of the scanner wakes the wait; the lookup says whether it was ours.
  // The sink shares the state: a report already on its way when this function
  // unsubscribes still reaches the sink after the return.
  struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned seen = 0;  // guarded by mutex
  };
  // Held by shared_ptr because the sink's lambda keeps its own copy, which may outlive this call.
  auto state = std::make_shared<Reports>();
  ComPtr<_IRobObjectEvents> sink = RobMakeEventSink([state](const RobEventData&) {
    std::lock_guard<std::mutex> hold(state->mutex);
    ++state->seen;
    state->changed.notify_all();
  });
  GUID sinkIid = IID__IRobObjectEvents;
  RobEventParams params{&sinkIid, sink.Get(), 0, 0, 0, RobContainData::Data};
  ULONG cookie = 0;
  hr = reports->Subscribe(&params, &cookie);
  if (FAILED(hr)) return hr;
  CComBSTR id(sysid);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const auto recheck = std::chrono::milliseconds(Ms(timing::kClientRecheck));
  // Report count as of the last wait; a differing count means at least one new report.
  unsigned checked = 0;
  while (true) {
    // A server that has gone fails the lookup: its reports cannot come any more.
    hr = lookup->GetIdFromSystemID(id, scannerId);
    // A zero id means the system is not known yet; any failed lookup also ends the loop.
    if (FAILED(hr) || *scannerId != 0) break;
    if (Clock::now() >= deadline) {
      hr = MakeHr(0x800705B4);  // HRESULT_FROM_WIN32(ERROR_TIMEOUT)
      break;
    }
    std::unique_lock<std::mutex> hold(state->mutex);
    // Wakes at the earlier of the deadline and the recheck interval, so the lookup is retried even
    // without reports. If a report arrived during the lookup (seen 1, checked 0), the predicate
    // holds at once and the wait returns immediately.
    state->changed.wait_until(hold, std::min(deadline, Clock::now() + recheck),
                              [&] { return state->seen != checked; });
    checked = state->seen;
  }
  // The unsubscribe result is ignored; the lookup or timeout result is what gets returned.
  reports->Unsubscribe(cookie);
  return hr;
}

// Obtains the server class factory from a local server and asks it for an IRobBrennicServer2 built
// from the address, system id, scanner and scanner id.
HRESULT RobGetServer(std::u16string_view ip, std::u16string_view sysid, IUnknown* scanner, ULONG scannerId,
                     ComPtr<IRobBrennicServer2>* server) {
  if (server == nullptr) return E_POINTER;
  ComPtr<IRobBrennicServerFactory> factory;
  HRESULT hr = CoGetClassObject(CLSID_RobBrennicServer, CLSCTX_LOCAL_SERVER, nullptr, IID_IRobBrennicServerFactory,
                                reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) return hr;
  CComBSTR address(ip);
  CComBSTR id(sysid);
  return factory->CreateRobBrennicServer(address, id, 0, scannerId, scanner, IID_IRobBrennicServer2,
                                         reinterpret_cast<void**>(server->ReleaseAndGetAddressOf()));
}

// Each factory returns the new adapter wrapped in a ComPtr of the interface the API expects.
ComPtr<_IRobCallback> RobMakeCallback(std::function<void(HRESULT, const VARIANT&, ULONG)> fn) {
  return ComPtr<_IRobCallback>::Attach(new CallbackFn(std::move(fn)));
}

ComPtr<_IRobObjectEvents> RobMakeEventSink(std::function<void(const RobEventData&)> fn) {
  return ComPtr<_IRobObjectEvents>::Attach(new EventSinkFn(std::move(fn)));
}

ComPtr<_IRobIPCSink> RobMakeIpcSink(std::function<void(const RobIPCHeaderInternal&, const BYTE*, LONG)> fn) {
  return ComPtr<_IRobIPCSink>::Attach(new IpcSinkFn(std::move(fn)));
}
