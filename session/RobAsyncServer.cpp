#include "session/RobAsyncServer.h"

#include <string>
#include <utility>

#include "common/error_text.h"
#include "common/server_settings.h"
#include "common/status_codes.h"
#include "common/timing.h"
#include "common/trace.h"
#include "eventdb/client_complete.h"
#include "platform/codepage.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "session/async_server_thread.h"

namespace {

// The longest controller URL that ReplaceControllerIdInURLWithIp takes, in characters.
constexpr UINT kMaxUrlChars = 260;
constexpr char16_t kLocalAddress[] = u"127.0.0.1";

BSTR CopyBstr(BSTR s) { return s ? SysAllocStringLen(s, SysStringLen(s)) : nullptr; }

// The controller requests that complete their client with the handler's failure.
// A file command that fails is not completed by Ferrow, which refused it.
bool CompletesOnFailure(DWORD code) {
  return code == CAS_SENDCMD || code == CAS_SUBSCRIBE || code == CAS_UNSUBSCRIBE || code == CAS_SENDIPCCMD ||
         code == CAS_SENDIPCMSG || (code >= CAS_UPLOADFILE && code <= CAS_NOFILEOP);
}

bool ReleasesCallback(DWORD code) {
  return code <= CAS_NOFILEOP || code == CAS_SUBSCRIBE_NETWORK_EVENT ||
         (code >= CAS_TRANSFORM_FILEPATH && code <= CAS_SENDIPCMSG);
}

// The queue owns a message once `insert` accepted it; a refused one is freed here.
template <class Insert>
HRESULT HandOver(std::unique_ptr<CommandMessage> msg, Insert insert) {
  const HRESULT hr = insert(msg.get());
  if (SUCCEEDED(hr)) msg.release();
  return hr;
}

bool ReleasesSink(DWORD code) {
  return code == CAS_SUBSCRIBE || code == CAS_SUBSCRIBE_NETWORK_EVENT || code == CAS_SENDIPCCMD;
}

// A client that waits for a refused record hears the refusal at once.
void WakeWaiter(CommandMessage* msg, HRESULT refusal) {
  if (msg->answer) msg->answer->hr = refusal;
  if (msg->event) SetEvent(msg->event);
}

// An empty path is refused like any request: the client's callback and its waiting
// caller both hear E_INVALIDARG.
HRESULT RefuseEmptyPath(CommandMessage* msg, const CComBSTR& ip) {
  CComBSTR errText;
  SetErrorText(&errText, "%s:TransformFilePath empty path hr=0x%x f=%s, l=%d", Utf8(ip).c_str(),
               static_cast<unsigned>(E_INVALIDARG), ROB_SOURCE_PATH, __LINE__);
  if (msg->inParams.pCallback) CompleteWithString(&msg->inParams, E_INVALIDARG, errText);
  WakeWaiter(msg, E_INVALIDARG);
  return E_INVALIDARG;
}

}  // namespace

CAsyncServer::CAsyncServer(HANDLE releaseDone, IOrrin* ownerScanner)
    : releaseDone_(DuplicateHandle(releaseDone)),
      ownerScanner_(ownerScanner),
      statusEvent_(CreateEvent(false, false)),
      worker_(std::make_unique<CAsynchServerThread>(this)) {
  const ServerSettings settings = CurrentServerSettings();
  intervals_ = LinkIntervals{settings.sendInterval, settings.receiveInterval};
  ftpDefaults_ = FtpDefaults{settings.ftpDefaultUser, settings.ftpDefaultPassword, settings.ftpDefaultNetworks};
}

CAsyncServer::~CAsyncServer() {
  // First of all no link report and no scanner report may enter the session any
  // more: a report queues on the worker, signals the status event or fills the event
  // text, all of which go below. The worker-side teardown has done this already, unless it never
  // ran (the server object's wait for it failed).
  if (components_.monitor) components_.monitor->Init(nullptr);
  if (reconnect_) reconnect_->Init(nullptr);
  if (worker_) {
    worker_->Stop();
    if (worker_->Handle() && WaitForSingleObject(worker_->Handle(), Ms(timing::kWorkerStopWait)) != WAIT_OBJECT_0)
      TraceError("CAsyncServer::FinalRelease kill async thread");
  }
  // Only the worker starts connect threads, so none can start after this point. A
  // connect thread whose attempt failed still reports the link down through Status,
  // which queues on the worker (now closed, so the report is refused): the worker
  // object goes only once they have all ended.
  WaitForConnectThreads();
  worker_.reset();
  // Its dispatch thread may still send through the link: it goes before the link.
  components_.dataHandler = nullptr;
  dataHandler_.reset();
  CloseHandle(statusEvent_);
  CloseHandle(releaseDone_);
  eventText_.Empty();
  components_.scanner.Reset();
  ftpUser_.Empty();
  ftpPassword_.Empty();
  transformedPath_.Empty();
  scannerSubscribe_.Reset();
  reconnect_.Reset();
  cookies_.Clear();
  ctrlSubscribers_.RemoveAll();
  sysid_.Empty();
  ip_.Empty();
  components_.monitor.Reset();
  components_.ferrow2.Reset();
  components_.ferrow.Reset();
  components_.link.Reset();  // last: the others may still hold on to the link
}

int CAsyncServer::StartWorker() { return worker_->Start(u"CreateAsyncSrvThread"); }

void CAsyncServer::SetIdentity(LONG mode, BSTR ip, BSTR sysid, DWORD scannerId) {
  {
    CriticalSectionLock lock(identityLock_);
    ip_ = CComBSTR::Attach(CopyBstr(ip));
    sysid_ = CComBSTR::Attach(CopyBstr(sysid));
  }
  mode_ = mode;
  scannerId_.store(scannerId);
}

void CAsyncServer::AttachComponents(SessionComponents components) { components_ = std::move(components); }

HRESULT CAsyncServer::InsertMsg(CommandMessage* msg) { return worker_->Insert(msg); }

HRESULT CAsyncServer::InsertMsg(std::unique_ptr<CommandMessage> msg) {
  return HandOver(std::move(msg), [this](CommandMessage* m) { return worker_->Insert(m); });
}

HRESULT CAsyncServer::InsertAlways(std::unique_ptr<CommandMessage> msg) {
  return HandOver(std::move(msg), [this](CommandMessage* m) { return worker_->InsertAlways(m); });
}

LONG CAsyncServer::State() const { return worker_->State(); }

// The data handler is made before the session is handed out and goes only in the
// teardown, which a thread that is still running client code cannot have reached.
bool CAsyncServer::OnSessionThread() const {
  const DWORD self = GetCurrentThreadId();
  return worker_->ThreadId() == self || (dataHandler_ && dataHandler_->DispatchThreadId() == self);
}

CComBSTR CAsyncServer::IpAddress() const {
  CriticalSectionLock lock(identityLock_);
  return ip_;
}

CComBSTR CAsyncServer::SystemId() const {
  CriticalSectionLock lock(identityLock_);
  return sysid_;
}

// The error text that handlers fill lives for one message: it is made by the failing
// handler, handed to the client's completion, and freed when the message is done.
void CAsyncServer::HandleMessage(CommandMessage* msg) {
  const unsigned worker = TraceAddress(worker_.get());
  if (TraceOn(kTraceWorker)) Trace("CAsynchServerThread::Run() cmd=%s 0x%x", CommandName(msg->code), worker);

  if (CommandNeedsSession(msg->code) && State() != sSession) {
    if (msg->inParams.pCallback) {
      CComBSTR refused(u"False");
      CompleteWithString(&msg->inParams, ROB_E_NOT_CONNECTED, refused);
    }
    ReleaseCallback(msg);
    ReleaseSink(msg);
    WakeWaiter(msg, ROB_E_NOT_CONNECTED);
    msg->code = CAS_REFUSED;
  }

  CComBSTR errText;
  HRESULT hr = Dispatch(msg, &errText);
  if (CompletesOnFailure(msg->code) && FAILED(hr) && msg->inParams.pCallback)
    CompleteWithString(&msg->inParams, hr, errText);

  if (ReleasesCallback(msg->code)) ReleaseCallback(msg);
  if (ReleasesSink(msg->code)) ReleaseSink(msg);

  if (TraceOn(kTraceWorker)) Trace("CAsynchServerThread::Run() Done! cmd=%s 0x%x\n", CommandName(msg->code), worker);
}

HRESULT CAsyncServer::Dispatch(CommandMessage* msg, BSTR* errText) {
  RobInParams* in = &msg->inParams;
  RobEventParams* ev = &msg->eventParams;
  switch (msg->code) {
    case CAS_CONNECT:
      return Connect(in, msg->text1, msg->text2, msg->owner);
    case CAS_DISCONNECT:
      return Disconnect(in, msg->owner);
    case CAS_SENDCMD: {
      CComBSTR url = CComBSTR::Attach(ReplaceControllerIdInURLWithIp(msg->text2));
      return SendCmd(in, msg->text1, url, msg->text3, msg->text4, errText);
    }
    case CAS_SUBSCRIBE: {
      CComBSTR url = CComBSTR::Attach(ReplaceControllerIdInURLWithIp(msg->text2));
      return SubscribeOnEvent(in, ev, url, msg->text3, msg->text4, msg->valueA, msg->valueB, msg->owner, errText);
    }
    case CAS_UNSUBSCRIBE:
      return Unsubscribe(in, msg->valueB, State() == sSession, msg->owner, errText);
    case CAS_UPLOADFILE:
    case CAS_DOWLOADFILE:
    case CAS_DELETEFILE:
    case CAS_CREATEDIR:
    case CAS_REMOVEDIR:
    case CAS_NOFILEOP:
      return FileOperation(msg, errText);
    case CAS_FINALRELEASE:
      return FinalReleaseOnWorker();
    case CAS_SUBSCRIBE_NETWORK_EVENT:
      return SubscribeOnCtrlConnectionEvent(in, ev, msg->valueB, msg->owner);
    case CAS_LINK_UP:
    case CAS_LINK_DOWN:
    case CAS_NETSCAN_LOST_CONNECTION:
    case CAS_NETSCAN_GOT_CONNECTION:
    case CAS_COMMUNICATION_ERROR:
    case CAS_ASHLINK_DISCONNECT:
    case CAS_DISCONNECT_EVENT:
    case CAS_CONNECT_EVENT:
      RunStateCommand(msg->code);
      return S_OK;
    case CAS_SYNCH_COMMAND:
      SetEvent(msg->event);
      return S_OK;
    case CAS_TRANSFORM_FILEPATH:
    case CAS_TRANSFORM_FILEPATH_FTP_USERANDPWD:
      return TransformFilePath(msg);
    case CAS_FTP_USERANDPWD:
      return GetFtpUserAndPassword(msg);
    case CAS_SENDIPCCMD: {
      CComBSTR url = CComBSTR::Attach(ReplaceControllerIdInURLWithIp(msg->text2));
      return SendIPCCommand(in, ev, url, msg->text3, msg->text4, errText, msg->valueB, msg->owner);
    }
    case CAS_SENDIPCMSG:
      return SendIPCMessage(in, &msg->ipcHeader, msg->ipcData, msg->valueA, msg->owner, errText);
    case CAS_UNKNOWN_COMMAND:
      return SettleGoneClient(msg->owner, msg->valueC);
    case CAS_REFUSED:
      return S_OK;
    default:  // CAS_FINALCONSTRUCT and codes above the table
      TraceError("CAsynchServerThread::Run No such type (1)");
      return S_OK;
  }
}

BSTR CAsyncServer::ReplaceControllerIdInURLWithIp(BSTR url) const {
  const UINT n = SysStringLen(url);
  if (n == 0 || n > kMaxUrlChars) {
    TraceError("ReplaceControllerIdInURLWithIp url \"%s\" to large size=%d", Utf8(url).c_str(), static_cast<int>(n));
    return nullptr;
  }
  std::u16string_view rest(url, n);
  if (rest.front() == u'/') rest.remove_prefix(1);
  if (rest.empty()) return nullptr;

  const size_t slash = rest.find(u'/');
  std::u16string result = u"/";
  result += IsLocal() ? std::u16string(kLocalAddress) : std::u16string(IpAddress().View());
  result += slash == std::u16string_view::npos ? std::u16string_view(u"/") : rest.substr(slash);
  return SysAllocStringLen(result.data(), static_cast<UINT>(result.size()));
}

HRESULT CAsyncServer::TransformFilePath(CommandMessage* msg) {
  if (SysStringLen(msg->text1) == 0) return RefuseEmptyPath(msg, IpAddress());

  const CComBSTR transformed = ControllerPath(msg->text1);
  StoreTransformedPath(transformed);
  if (msg->answer) {
    msg->answer->path = transformed;
    msg->answer->user = FtpUser();
    msg->answer->password = FtpPassword();
  }

  if (msg->inParams.pCallback) {
    // The combined request answers with an empty text: its client reads the path
    // (and the credentials) from its answer once the event is set.
    CComBSTR empty(u"");
    BSTR answer = msg->code == CAS_TRANSFORM_FILEPATH ? transformed.Get() : empty.Get();
    CompleteWithString(&msg->inParams, S_OK, answer);
  }
  SetEvent(msg->event);
  return S_OK;
}

// Worker-side teardown: end the scanner subscription, close the link and wait for its
// disconnect report, cut the link monitor off from the session (only now: the report
// comes through it), drop the connection-state subscribers, then tell the server
// object that the session may go.
HRESULT CAsyncServer::FinalReleaseOnWorker() {
  UnsubscribeFromScanner();
  worker_->RequestStop();
  const LONG count = connectCount_.load();
  if (count > 0) {
    TraceError("CAsyncServer::FinalRelease, connect count=%d", static_cast<int>(count));
    connects_.Clear();
    connectCount_.store(0);
    InternalDisconnect();
  }
  WaitForLinkDisconnect();
  if (components_.monitor) components_.monitor->Init(nullptr);
  ctrlSubscribers_.RemoveAll();
  CloseAllIpcSlots();  // the process-wide slot map would otherwise keep their sinks
  components_.dataHandler = nullptr;
  dataHandler_.reset();  // waits for its dispatch thread
  SetEvent(releaseDone_);
  return S_OK;
}

void CAsyncServer::UnsubscribeFromScanner() {
  if (scannerSubscribe_) {
    HRESULT hr;
    try {
      hr = scannerSubscribe_->Unsubscribe(scannerCookie_);
    } catch (...) {
      hr = E_FAIL;
    }
    if (FAILED(hr))
      TraceError("CAsyncServer::FinalRelease unsubscribe netscan cookie=%d", static_cast<int>(scannerCookie_));
  }
  // The scanner may still hold the reconnect object (a failed unsubscribe, or a report
  // already on its way): from here on its reports no longer reach the session.
  if (reconnect_) reconnect_->Init(nullptr);
}

// A session that never left sInit and never asked its link to connect has no report
// to wait for.
void CAsyncServer::WaitForLinkDisconnect() {
  if (!linkOpened_.load() && State() == sInit) return;
  constexpr int kTries = 100;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (State() == sExit) return;
    CommandMessage* msg = nullptr;
    worker_->WaitForMessage(&msg, Ms(timing::kTeardownPoll));
    const bool disconnected = msg && msg->code == CAS_ASHLINK_DISCONNECT;
    DiscardMessage(msg);  // nothing else is handled any more
    if (disconnected) return;
  }
  TraceError("CAsyncServer::FinalRelease ashlink didn't disconnect");
}
