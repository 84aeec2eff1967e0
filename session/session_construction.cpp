// Construction of a session: the outside components (Ferrow, the controller link, the
// scanner's interfaces), the session's own link monitor and reconnect object, and the
// wiring between them.
//
// Runs once, on the thread that creates the server object, while the worker idles in
// sInit. Nothing calls back into the session before it is ready for it: the link
// reports only after a Connect, and the scanner only after the subscription, which
// comes once the data handler is made and the reconnect object knows the session.
#include <new>

#include "common/trace.h"
#include "eventdb/client_complete.h"
#include "idl/rob_guids.h"
#include "platform/class_table.h"
#include "session/RobAsyncServer.h"
#include "session/ashlink_monitor.h"

namespace {

// Controllers of this version and later take Ferrow's second interface.
constexpr ULONG kSecondFerrowMajor = 5;
constexpr ULONG kSecondFerrowMinor = 6;

bool TakesSecondFerrowInterface(ULONG major, ULONG minor) {
  return major > kSecondFerrowMajor || (major == kSecondFerrowMajor && minor >= kSecondFerrowMinor);
}

template <class I>
HRESULT CreateComponent(REFCLSID clsid, ComPtr<I>* out) {
  return CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IidOf<I>(),
                          reinterpret_cast<void**>(out->ReleaseAndGetAddressOf()));
}

}  // namespace

HRESULT CAsyncServer::FinalConstruct(LONG mode, BSTR ip, BSTR sysid, DWORD scannerId) {
  // The components are outside code: nothing they throw may reach the server object.
  try {
    return Construct(mode, ip, sysid, scannerId);
  } catch (...) {
    TraceError("CAsyncServer::FinalConstruct() exception 0x%x", TraceAddress(this));
    return E_FAIL;
  }
}

HRESULT CAsyncServer::Construct(LONG mode, BSTR ip, BSTR sysid, DWORD scannerId) {
  if (SysStringLen(ip) == 0 || SysStringLen(sysid) == 0) return E_INVALIDARG;
  SetIdentity(mode, ip, sysid, 0);  // the scanner id is stored with the scanner
  if (!ownerScanner_) {
    TraceError("CAsyncServer::FinalConstruct() No Orrin if 0x%x", TraceAddress(this));
    return E_FAIL;
  }
  HRESULT hr = MakeFerrow(mode);
  if (SUCCEEDED(hr)) hr = MakeLink(mode);
  if (SUCCEEDED(hr)) hr = MakeMonitor();
  if (FAILED(hr)) return hr;
  // The data handler (its dispatch thread starts now) before the scanner subscription:
  // from then on a scanner report may reach the worker, which hands it on to the
  // data handler.
  dataHandler_ = std::make_unique<CBrennicDataHndl>(this);
  components_.dataHandler = dataHandler_.get();
  hr = SubscribeOnScanner(scannerId);
  if (FAILED(hr)) return hr;
  return ReadControllerInfo();  // construction's result is that of the version query
}

HRESULT CAsyncServer::MakeFerrow(LONG mode) {
  HRESULT hr = CreateComponent(CLSID_Ferrow, &components_.ferrow);
  if (FAILED(hr)) {
    TraceError("CAsyncServer::FinalConstruct() Couldn't create Ferrow 0x%x", hr);
    return hr;
  }
  hr = components_.ferrow->Init(mode);
  if (FAILED(hr)) {
    TraceError("CAsyncServer::FinalConstruct() Couldn't init Ferrow 0x%x", hr);
    return hr;
  }
  // Until the controller tells its own credentials (at every link-up).
  const CComBSTR ip = IpAddress();
  const FtpDefaults defaults = DefaultFtpCredentialsFor(ip);
  CComBSTR user(defaults.user);
  CComBSTR password(defaults.password);
  hr = components_.ferrow->SetHostAndUser(0, ip, user, password);
  if (FAILED(hr)) TraceError("CAsyncServer::FinalConstruct() Couldn't call SetHostAndUser Ferrow 0x%x", hr);
  return hr;
}

HRESULT CAsyncServer::MakeLink(LONG mode) {
  HRESULT hr = CreateComponent(CLSID_Ashlink, &components_.link);
  if (FAILED(hr)) {
    TraceError("CAsyncServer::FinalConstruct() Couldn't create Ashlink 0x%x", hr);
    return hr;
  }
  hr = components_.link->Init(mode, ownerScanner_);
  if (FAILED(hr)) TraceError("CAsyncServer::FinalConstruct() Couldn't init Ashlink 0x%x", hr);
  return hr;
}

// The monitor is the session's own object, made directly; the session owns its
// initial reference.
HRESULT CAsyncServer::MakeMonitor() {
  auto* monitor = new (std::nothrow) CAshlinkMonitor();
  if (!monitor) {
    TraceError("CAsyncServer::FinalConstruct() Couldn't create AshlinkMonitor 0x%x", E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  components_.monitor = ComPtr<IAshlinkMonitor>::Attach(monitor);
  components_.monitor->Init(reinterpret_cast<LONG*>(this));
  ComPtr<_IAshlinkMonitor> check;
  HRESULT hr = components_.monitor.As(IID__IAshlinkMonitor, &check);
  if (FAILED(hr)) {
    TraceError("CAsyncServer::FinalConstruct() Couldn't QI AshlinkMonitor 0x%x", hr);
    return E_FAIL;
  }
  return S_OK;
}

// The session's own reference on the server object's scanner, and the subscription
// through which the scanner reports controllers found and lost to the reconnect
// object. The scanner holds the reconnect object through the subscription; the
// session keeps it too, to cut it off at teardown.
HRESULT CAsyncServer::SubscribeOnScanner(DWORD scannerId) {
  HRESULT hr = ownerScanner_->QueryInterface(IID_IOrrin,
                                             reinterpret_cast<void**>(components_.scanner.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) {
    TraceError("CAsyncServer::FinalConstruct() Couldn't qi for Orrin 0x%x", hr);
    return E_FAIL;
  }
  scannerId_.store(scannerId);
  hr = components_.scanner.As(IID_IOrrinSubscribe, &scannerSubscribe_);
  if (FAILED(hr)) {
    TraceError("CAsyncServer::FinalConstruct() Couldn't qi for IOrrinSubscribe 0x%x", hr);
    return E_NOINTERFACE;
  }
  hr = CreateComponent(CLSID_ReconnectObject, &reconnect_);
  if (FAILED(hr)) {
    TraceError("CAsyncServer::FinalConstruct() create reconect object hr=0x%x 0x%x", hr, TraceAddress(this));
    return hr;
  }
  reconnect_->Init(reinterpret_cast<LONG*>(this));

  GUID sinkIid = IID__IRobObjectEvents;
  RobEventParams sink{};
  sink.riid = &sinkIid;
  sink.pSink = reconnect_.Get();
  sink.subscriptionType = 0;
  sink.userDef = scannerId;  // never an address: it goes to the scanner and comes back in its reports
  sink.containData = RobContainData::Data;
  hr = scannerSubscribe_->Subscribe(&sink, &scannerCookie_);
  if (FAILED(hr))
    TraceError("CAsyncServer::FinalConstruct() subscribe on controllers hr=%d 0x%x", hr, TraceAddress(this));
  return hr;
}

// The controller's link port and version, as the scanner knows them. The result is
// that of the version query.
HRESULT CAsyncServer::ReadControllerInfo() {
  ComPtr<IOrrinLookup> lookup = ScannerLookup();
  if (!lookup) {
    TraceError("CAsyncServer::FinalConstruct()  error qi for netscan");
    return E_UNEXPECTED;
  }
  const DWORD id = ScannerId();
  RefreshPort(lookup.Get(), id, "CAsyncServer::FinalConstruct()  error get portno from netscan");

  ULONG major = 0;
  ULONG minor = 0;
  const HRESULT hr = lookup->GetCtrlInfo(id, &major, &minor);
  if (SUCCEEDED(hr) && TakesSecondFerrowInterface(major, minor) &&
      SUCCEEDED(components_.ferrow.As(IID_IFerrow2, &components_.ferrow2)))
    components_.ferrow2->SetOption(kFerrowOptionExtendedTransfer, 1);
  return hr;
}
