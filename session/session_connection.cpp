// Connecting a session: the clients' Connect and Disconnect (counted by owner, so that
// the first client opens the link and the last one closes it), the link calls behind them, the
// reconnect path that supervision runs after a loss, and the connection-state
// subscription.
//
// Threads: everything here runs on the session worker, except ClientReconnect (the
// client's thread) and the connect thread that Reconnect starts. The link lock
// serialises that thread's InternalConnect against the worker's InternalDisconnect.
#include <exception>

#include "session/RobAsyncServer.h"
#include "common/status_codes.h"
#include "common/timing.h"
#include "common/trace.h"
#include "eventdb/client_complete.h"
#include "idl/rob_guids.h"
#include "idl/rob_link_monitor.h"
#include "platform/codepage.h"
#include "platform/event.h"
#include "platform/filetime.h"
#include "platform/text_rules.h"
#include "platform/thread.h"
#include "platform/tick.h"

namespace {

// The extra IsConnected polls of a Connect that finds the session re-establishing.
constexpr int kConnectPollsInSessionWait = 20;

const OLECHAR* TrueFalse(HRESULT hr) { return SUCCEEDED(hr) ? u"True" : u"False"; }

// Completes the client's callback, if it gave one, with `hr` and `text`.
HRESULT CompleteClient(RobInParams* in, HRESULT hr, const OLECHAR* text) {
  if (!in || !in->pCallback) return S_OK;
  CComBSTR answer(text);
  return CompleteWithString(in, hr, answer);
}

bool IsEmpty(BSTR s) { return SysStringLen(s) == 0; }

}  // namespace

// ---------------------------------------------------------------------------------
// Clients' Connect and Disconnect.

HRESULT CAsyncServer::Connect(RobInParams* in, BSTR address, BSTR option, OwnerId owner) {
  HRESULT hr = CheckConnectAddress(address);
  if (FAILED(hr)) {
    // A refused client is not counted: its later Disconnect must not close the link
    // of the others, and it must not keep the link open after they have gone.
    CompleteConnect(in, hr);
    return hr;
  }

  connects_.Add(owner);
  const LONG count = ++connectCount_;
  if (count == 1) {
    hr = OpenLinkForFirstClient();
  } else if (State() == sSession) {
    hr = S_OK;
  } else {
    hr = AskLinkConnected();
    if (State() == sSessionWait) {
      for (int poll = 0; poll < kConnectPollsInSessionWait && FAILED(hr); ++poll) {
        Sleep(Ms(timing::kConnectStatusWait));
        hr = AskLinkConnected();
      }
    }
  }

  CompleteConnect(in, hr);
  return hr;
}

// Unless in local mode, the address the client named must be the session's.
HRESULT CAsyncServer::CheckConnectAddress(BSTR address) const {
  if (IsLocal()) return S_OK;
  CComBSTR expected = IpAddress();
  if (EqualNoCase(expected.View(), {address ? address : u"", SysStringLen(address)})) return S_OK;
  TraceError("CAsyncServer::Connect error in addr expected=%s got=%s", Utf8(expected).c_str(), Utf8(address).c_str());
  return E_INVALIDARG;
}

void CAsyncServer::CompleteConnect(RobInParams* in, HRESULT hr) {
  HRESULT completed = CompleteClient(in, hr, TrueFalse(hr));
  if (FAILED(completed)) TraceError("CAsyncServer::Connect call client complete 0x%x", completed);
}

// The first client: eConnect reaches the state machine before any status report
// that the link's Connect causes, then the link gets a moment to report. A report
// from before (the last link's disconnect, say) must not count as this link's.
HRESULT CAsyncServer::OpenLinkForFirstClient() {
  ResetEvent(statusEvent_);
  if (FAILED(InsertAlways(NewSessionMessage(CAS_CONNECT_EVENT)))) TraceError("CAsyncServer::Connect() InsertMsg");
  HRESULT hr = InternalConnect();
  WaitForSingleObject(statusEvent_, Ms(timing::kConnectStatusWait));
  return hr;
}

// S_OK when the link says it is up; ROB_E_CONNECTION when it says no, throws, or
// there is no link.
HRESULT CAsyncServer::AskLinkConnected() {
  if (!components_.link) return ROB_E_CONNECTION;
  LONG connected = 0;
  try {
    if (FAILED(components_.link->IsConnected(&connected))) connected = 0;
  } catch (...) {
    connected = 0;
  }
  return connected ? S_OK : ROB_E_CONNECTION;
}

// A client gives back only a count of its own: a Disconnect of another client's
// Connect would close the link under that client.
HRESULT CAsyncServer::Disconnect(RobInParams* in, OwnerId owner) {
  if (!connects_.Release(owner)) {
    TraceError("CAsyncServer::Disconnect More disconnect than connect req? connection=%llu holds no connect\n",
               static_cast<unsigned long long>(owner));
    CompleteClient(in, ROB_E_NOT_HELD, TrueFalse(ROB_E_NOT_HELD));  // the client waits for its answer all the same
    return ROB_E_NOT_HELD;
  }
  HRESULT hr = S_OK;
  if (--connectCount_ == 0) hr = CloseLinkForLastClient();
  CompleteClient(in, hr, TrueFalse(hr));
  return hr;
}

HRESULT CAsyncServer::CloseLinkForLastClient() {
  Trace("CAsyncServer::Disconnect ip=%s guid=%s netscid=%d this=0x%x\n", Utf8(IpAddress()).c_str(),
        Utf8(SystemId()).c_str(), static_cast<int>(ScannerId()), TraceAddress(this));
  if (FAILED(InsertAlways(NewSessionMessage(CAS_DISCONNECT_EVENT))))
    TraceError("CAsyncServer::InternalDisconnect() InsertMsg");
  return InternalDisconnect();
}

// ---------------------------------------------------------------------------------
// The link calls.

HRESULT CAsyncServer::InternalConnect() {
  CComBSTR ip = IpAddress();
  CComBSTR sysid = SystemId();
  const DWORD scannerId = ScannerId();
  Trace("CAsyncServer::InternalConnect ip=%s guid=%s netscid=%d this=0x%x\n", Utf8(ip).c_str(),
        Utf8(sysid).c_str(), static_cast<int>(scannerId), TraceAddress(this));

  const DWORD factor = IsLocal() ? 2 : 1;
  const ULONG sendInterval = intervals_.sendMs * factor;
  const ULONG rcvInterval = intervals_.receiveMs * factor;
  if (!components_.link) return E_UNEXPECTED;

  linkOpened_.store(true);
  CriticalSectionLock hold(linkLock_);
  ComPtr<_IAshlinkMonitor> statusItf;
  ComPtr<_IRobUnsolicited> eventItf;
  if (!components_.monitor || FAILED(components_.monitor.As(IID__IAshlinkMonitor, &statusItf)) ||
      FAILED(components_.monitor.As(IID__IRobUnsolicited, &eventItf))) {
    TraceError("CAsyncServer::InternalConnect no callback pointers 0x%x", TraceAddress(this));
    return E_FAIL;
  }
  const LinkInterfacePair pairs[kLinkInterfacePairCount] = {
      {&IID__IAshlinkMonitor, statusItf.Get()},
      {&IID__IRobUnsolicited, eventItf.Get()},
  };
  const DWORD knownPort = Port();
  const DWORD port = knownPort == 0 ? kDefaultLinkPort : knownPort;
  return components_.link->Connect(ip, sysid, scannerId, port, sendInterval, rcvInterval, pairs, this);
}

HRESULT CAsyncServer::InternalDisconnect() {
  if (TraceOn(kTraceSession))
    Trace("CAsyncServer::InternalDisconnect ip=%s guid=%s netscid=%d this=0x%x\n", Utf8(IpAddress()).c_str(),
          Utf8(SystemId()).c_str(), static_cast<int>(ScannerId()), TraceAddress(this));
  if (!components_.link) return S_OK;
  CriticalSectionLock hold(linkLock_);
  return components_.link->Disconnect();
}

HRESULT CAsyncServer::ClientReconnect() {
  if (!components_.link) return ROB_E_NOT_CONNECTED;
  HRESULT hr;
  // The client's own thread: nothing the link throws may reach the client's call.
  try {
    hr = components_.link->Reconnect();
  } catch (...) {
    hr = E_FAIL;
  }
  // A failed reconnect has closed the link and not opened it again; the link reports
  // the close and nothing more. As with a failed attempt of the connect thread, the
  // session takes it for a lost link, so that its clients hear of it and supervision
  // connects again. A link with nothing to reconnect, or one that passes its result
  // back, has lost nothing.
  if (FAILED(hr) && hr != ROB_E_NOT_CONNECTED && hr != ROB_E_LINK_RESULT) ReportLinkLost();
  return hr;
}

void CAsyncServer::ReportLinkLost() {
  FILETIME now;
  CoFileTimeNow(&now);
  Status(BRENNIC_LINK_DOWN, &now);
}

// ---------------------------------------------------------------------------------
// The reconnect path (worker, from supervision).

bool CAsyncServer::RefreshNetscan() {
  const DWORD id = ScannerId();
  if (id == 0 || !components_.scanner) return false;
  HRESULT hr = components_.scanner->RefreshForID(id);
  if (FAILED(hr)) {
    TraceError("CAsyncServer::RefreshNetscan() RefreshForID() hr=0x%x", hr);
    return false;
  }
  return true;
}

ComPtr<IOrrinLookup> CAsyncServer::ScannerLookup() const {
  ComPtr<IOrrinLookup> lookup;
  if (components_.scanner) components_.scanner.As(IID_IOrrinLookup, &lookup);
  return lookup;
}

// Asks the scanner for the port of the controller `id`; 0 when it has none.
void CAsyncServer::RefreshPort(IOrrinLookup* lookup, DWORD id, const char* failureTrace) {
  ULONG port = 0;
  HRESULT hr = lookup->GetCommPortNumber(id, &port);
  if (FAILED(hr)) {
    TraceError(failureTrace, hr);
    port = 0;
  }
  port_.store(port);
}

int CAsyncServer::IsSystemIdValid() {
  ComPtr<IOrrinLookup> lookup = ScannerLookup();
  if (!lookup) {
    TraceError("CAsyncServer::IsSystemIdValid()  error qi");
    return -2;
  }
  CComBSTR sysid = SystemId();
  scannerId_.store(0);
  ULONG id = 0;
  if (FAILED(lookup->GetIdFromSystemID(sysid, &id)) || id == 0) return -2;
  scannerId_.store(id);

  // This line names FinalConstruct, where the same port lookup is made first; log
  // readers know it by that text.
  RefreshPort(lookup.Get(), id, "CAsyncServer::FinalConstruct()  error get portno from netscan");

  CComBSTR current;
  HRESULT hr = lookup->GetSystemID(id, &current);
  if (FAILED(hr)) {
    TraceError("CAsyncServer::IsSystemIdValid() GetSystemID() id=%d hr=0x%x", static_cast<int>(id), hr);
    return -2;
  }
  return !IsEmpty(sysid) && !IsEmpty(current) && EqualNoCase(sysid.View(), current.View()) ? 1 : -1;
}

bool CAsyncServer::ReplaceIpAddrIfChanged() {
  ComPtr<IOrrinLookup> lookup = ScannerLookup();
  if (!lookup) {
    TraceError("CAsyncServer::ReplaceIpAddrIfChanged()  error qi");
    return false;
  }
  const DWORD id = ScannerId();
  if (id == 0) return false;
  CComBSTR address;
  HRESULT hr = lookup->GetCtrlAddress(id, &address);
  if (FAILED(hr)) {
    TraceError("CAsyncServer::RefreshNetscan() GetCtrlAddress() hr=0x%x", hr);
    return false;
  }
  RefreshPort(lookup.Get(), id, "CAsyncServer::RefreshNetscan() GetCommPortNumber() hr=0x%x");
  if (IsEmpty(address)) return false;

  if (!IsLocal() && !EqualNoCase(address.View(), IpAddress().View())) {
    Trace("CAsyncServer::ReplaceIpAddrIfChanged, ipaddr changed to %s, guid=%s, netscid=%d, this=0x%x\n",
          Utf8(address).c_str(), Utf8(SystemId()).c_str(), static_cast<int>(id), TraceAddress(this));
    CriticalSectionLock hold(identityLock_);
    ip_ = std::move(address);
  }
  return true;
}

HRESULT CAsyncServer::Reconnect() {
  switch (IsSystemIdValid()) {
    case -1:
      TraceError("CAsyncServer::Reconnect() sysid changed, no reconnect");
      return E_FAIL;
    case -2:
      TraceError("CAsyncServer::Reconnect() try get data from netscan");
      return E_FAIL;
    default:
      break;
  }
  if (!ReplaceIpAddrIfChanged()) return E_FAIL;
  if (TraceOn(kTraceSession))
    Trace("CAsyncServer::Reconnect %s this=0x%x\n", Utf8(IpAddress()).c_str(), TraceAddress(this));

  InternalDisconnect();
  Sleep(Ms(timing::kReconnectPause));
  return StartConnectThread();
}

// The connect runs on a thread of its own so that the worker goes on serving the
// queue; the link's status report then decides whether the session is up again.
// The session counts these threads and its destructor waits for them, so none of
// them outlives the session it connects.
HRESULT CAsyncServer::StartConnectThread() {
  {
    std::lock_guard<std::mutex> hold(connectThreadsLock_);
    ++connectThreads_;
  }
  HANDLE thread = BeginThread(&CAsyncServer::ConnectThreadBody, this, nullptr);
  if (!thread) {
    ConnectThreadEnded();
    TraceError("CAsyncServer::Reconnect() can't start connect thread");
    return E_FAIL;
  }
  CloseHandle(thread);
  return S_OK;
}

unsigned CAsyncServer::ConnectThreadBody(void* arg) {
  auto* session = static_cast<CAsyncServer*>(arg);
  HRESULT hr = E_FAIL;
  try {
    hr = session->InternalConnect();
  } catch (...) {
    // Dropped; the attempt counts as failed.
  }
  // A link that never came up makes no report, and the session would wait in
  // sSessionWait for good: the scanner's news that the controller is back is heard
  // only in sNetscanWait. Taken as a loss of the link, the failed attempt brings the
  // session back to sError, where supervision tries again.
  if (FAILED(hr)) session->ReportLinkLost();
  session->ConnectThreadEnded();
  return 0;
}

// The last touch of the session by a connect thread: the notification is made with
// the lock held, so the waiting destructor cannot go on before it is out.
void CAsyncServer::ConnectThreadEnded() {
  std::lock_guard<std::mutex> hold(connectThreadsLock_);
  --connectThreads_;
  connectThreadsIdle_.notify_all();
}

void CAsyncServer::WaitForConnectThreads() {
  std::unique_lock<std::mutex> hold(connectThreadsLock_);
  connectThreadsIdle_.wait(hold, [this] { return connectThreads_ == 0; });
}

// ---------------------------------------------------------------------------------
// Connection-state subscription.

HRESULT CAsyncServer::SubscribeOnCtrlConnectionEvent(RobInParams* in, RobEventParams* ev, DWORD cookie,
                                                     OwnerId owner) {
  if (!ev || !ev->pSink) return E_INVALIDARG;
  const HRESULT hr = ctrlSubscribers_.Add(ev, cookie) ? S_OK : E_FAIL;
  if (SUCCEEDED(hr) && !cookies_.Add(cookie, CookieTable::kConnectionState, owner))
    TraceError("CAsyncServer::SubscribeOnCtrlConnectionEvent add cookie to map cookie=%d", static_cast<int>(cookie));
  CompleteClient(in, hr, SUCCEEDED(hr) ? u"TRUE" : u"FALSE");

  // Only a subscriber that made it into the list is told; a refused one has no entry,
  // and its cookie might name someone else's.
  if (SUCCEEDED(hr)) {
    const bool connected = !LinkDown() && State() == sSession;
    CComBSTR text(connected ? u"CONNECTED" : u"NOTCONNECTED");
    ctrlSubscribers_.InvokeClientCallback(connected ? S_OK : ROB_E_NOT_CONNECTED, text, cookie);
  }
  return hr;
}
