#include "server/RobBrennicServer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "common/client_object_bound.h"
#include "common/module_lock.h"
#include "common/process_lock.h"
#include "common/status_codes.h"
#include "common/thread_table.h"
#include "common/timing.h"
#include "common/trace.h"
#include "eventdb/client_complete.h"
#include "platform/call_context.h"
#include "platform/codepage.h"
#include "platform/event.h"
#include "platform/thread.h"
#include "server/admin_rights.h"
#include "server/client_file.h"
#include "server/client_process_monitor.h"
#include "server/ipc_proxy_number.h"
#include "server/object_table.h"
#include "session/RobAsyncServer.h"
#include "session/async_server_thread.h"
#include "session/session_state.h"

namespace {

// A string for an entry line's "%.Ns": at most maxChars, never half a character.
std::string Cut(BSTR s, size_t maxChars) { return TraceCut({s ? s : u"", SysStringLen(s)}, maxChars); }

// Copies of the client's strings for a record: up to the terminating zero, unless an
// operation asks for the whole string or its bytes.
BSTR CopyText(BSTR s) { return SysAllocString(s); }
BSTR CopyIfNotEmpty(BSTR s) { return SysStringLen(s) > 0 ? SysAllocString(s) : nullptr; }
BSTR CopyWhole(BSTR s) { return SysStringLen(s) > 0 ? SysAllocStringLen(s, SysStringLen(s)) : nullptr; }
// Byte for byte, so that binary data (embedded zeros, an odd byte length) survives.
BSTR CopyBytes(BSTR s) {
  const UINT bytes = SysStringByteLen(s);
  return bytes > 0 ? SysAllocStringByteLen(reinterpret_cast<const char*>(s), bytes) : nullptr;
}
BSTR EmptyText() { return SysAllocString(u""); }

int UserDefOf(const RobInParams* in) { return in ? static_cast<int>(in->userDef) : 0; }

// A record for a client operation: the caller's parameters (the defaults where the
// caller gave none or the operation carries none).
std::unique_ptr<CommandMessage> ClientRecord(DWORD code, RobInParams* in, RobEventParams* ev = nullptr) {
  auto msg = NewSessionMessage(code);
  msg->SetInParams(in);
  msg->SetEventParams(ev);
  msg->owner = CurrentCallOwner();
  return msg;
}

// The start of an IPC body for the entry trace, up to its first zero: the body is
// binary and need not be terminated within `size` bytes.
std::string BodyStart(const BYTE* data, LONG size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const size_t length = data ? strnlen(bytes, static_cast<size_t>(size)) : 0;
  return std::string(bytes ? bytes : "", length);
}

BSTR DecimalText(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
  return SysAllocString(AnsiToWide(text));
}

bool SyncCall(const RobInParams* in) { return !in || in->callType == RobCallType::Sync; }

// How long a Sync waiting call waits for its record: the caller's time-out, bounded
// for a caller in another process, which may not hold a call thread for good.
DWORD WaitingCallTimeout(const RobInParams* in) {
  const DWORD asked = in ? in->timeOut : 0;
  if (!CoGetCallContext()) return asked;
  return std::min(asked, Ms(timing::kRemoteWaitingCallLimit));
}

std::atomic<void (*)(IUnknown*)> g_finalReleaseHook{nullptr};

// Each object made brings a session with threads and a controller link: a client
// connection may have made only so many that still exist.
ClientObjectBound& ClientServerObjects() {
  static ClientObjectBound* bound =  // lives until the process ends, after every object
      new ClientObjectBound("server objects", "MaxClientServerObjects", &ServerSettings::maxClientServerObjects);
  return *bound;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Life.

HRESULT CRobBrennicServer::Create(ComPtr<CRobBrennicServer>* object) {
  object->Reset();
  OwnerId maker = kInProcessOwner;
  const HRESULT hr = ClientServerObjects().TakeForCaller(&maker);
  if (FAILED(hr)) return hr;
  *object = ComPtr<CRobBrennicServer>::Attach(new (std::nothrow) CRobBrennicServer(maker));
  if (*object) return S_OK;
  ClientServerObjects().Give(maker);
  return E_OUTOFMEMORY;
}

CRobBrennicServer* CRobBrennicServer::FromUnknown(IUnknown* unk) {
  return static_cast<CRobBrennicServer*>(static_cast<IRobBrennicServer2*>(unk));
}

CRobBrennicServer::CRobBrennicServer(OwnerId maker) : maker_(maker), releaseDone_(CreateEvent(false, false)) {
  if (!releaseDone_) TraceError("CRobBrennicServer::CRobBrennicServer couldn't create event");
  LockModule();
}

CRobBrennicServer::~CRobBrennicServer() {
  CloseHandle(releaseDone_);
  scanner_.Reset();
  ClientServerObjects().Give(maker_);
  UnlockModule();
}

HRESULT CRobBrennicServer::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IRobBrennicServer || riid == IID_IRobBrennicServer2) {
    *ppv = static_cast<IRobBrennicServer2*>(this);
  } else if (riid == IID_IRobBrennicServerTrace) {
    *ppv = static_cast<IRobBrennicServerTrace*>(this);
  } else if (riid == IID_IRobBrennicServerIPCCommand) {
    *ppv = static_cast<IRobBrennicServerIPCCommand*>(this);
  } else if (riid == IID_IRobBrennicServerStatus) {
    *ppv = static_cast<IRobBrennicServerStatus*>(this);
  } else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CRobBrennicServer::AddRef() { return ++refs_; }

ULONG CRobBrennicServer::Release() {
  const ULONG left = --refs_;
  if (left != 0) return left;
  if (session_ && session_->OnSessionThread()) {
    HandOffFinalRelease();
  } else {
    FinalRelease();
    delete this;
  }
  return 0;
}

// A client let go of its last reference inside a call that the session made on its
// worker (Complete) or dispatch thread (OnChange). The final release waits for the
// worker's teardown, and the teardown for the dispatch thread: either would wait for
// itself. The object holds the module lock until it is deleted, so the process does
// not end under the thread.
void CRobBrennicServer::HandOffFinalRelease() {
  HANDLE thread = BeginThread(&CRobBrennicServer::FinalReleaseThread, this, nullptr);
  if (!thread) {
    TraceError("CRobBrennicServer::Release can't start final release thread");
    FinalRelease();
    delete this;
    return;
  }
  CloseHandle(thread);
}

unsigned CRobBrennicServer::FinalReleaseThread(void* arg) {
  auto* object = static_cast<CRobBrennicServer*>(arg);
  object->FinalRelease();
  delete object;
  return 0;
}

void CRobBrennicServer::SetFinalReleaseHook(void (*hook)(IUnknown* identity)) { g_finalReleaseHook.store(hook); }

bool CRobBrennicServer::TryAddRef() {
  ULONG refs = refs_.load();
  while (refs > 0)
    if (refs_.compare_exchange_weak(refs, refs + 1)) return true;
  return false;
}

// Leaving the table and the monitor is one step under the lock, so that no lookup and
// no sweep finds the object once it has begun to go.
void CRobBrennicServer::FinalRelease() {
  if (auto hook = g_finalReleaseHook.load()) hook(Identity());
  {
    CriticalSectionLock hold(ProcessLock());
    RemoveObjectFromROT();
    CMonitorInterfaceAndProcessId::Instance().RemoveInterface(Identity());
  }
  if (!session_) return;

  // The record gets past a queue that the clients filled; only a closed queue refuses
  // it, and then no worker would ever answer: there is nothing to wait for.
  if (FAILED(session_->InsertAlways(NewSessionMessage(CAS_FINALRELEASE)))) {
    TraceError("CRobBrennicServer::FinalRelease() InsertMsg");
  } else if (WaitForSingleObject(releaseDone_, Ms(timing::kFinalReleaseWait)) == WAIT_TIMEOUT) {
    TraceError("CRobBrennicServer::FinalRelease() Timeout 0x%x", TraceAddress(Identity()));
    // Its worker may still be inside it: the session stays, with its handle to the event.
    session_.release();
    return;
  }
  session_.reset();
}

HRESULT CRobBrennicServer::Init(BSTR ip, BSTR sysid, ULONG mode, ULONG netscid, IUnknown* netScan) {
  HRESULT hr = netScan->QueryInterface(IID_IOrrin, reinterpret_cast<void**>(scanner_.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) {
    TraceError("CRobBrennicServer::Init Error qi netscan if hr=0x%x", static_cast<unsigned>(hr));
    return hr;
  }
  // The session signals through a handle of its own (it duplicates ours), which it
  // keeps should the final release ever have to leave it behind.
  session_.reset(new (std::nothrow) CAsyncServer(releaseDone_, scanner_.Get()));
  if (!session_) return E_OUTOFMEMORY;
  session_->StartWorker();
  return session_->FinalConstruct(static_cast<LONG>(mode), ip, sysid, netscid);
}

HRESULT CRobBrennicServer::RegisterObjectInROT(BSTR sysid, IUnknown* value) {
  registration_ = nullptr;
  const HRESULT hr = ObjectTable::Instance().Append(sysid, value);
  if (hr == E_UNEXPECTED)
    TraceError("CRobBrennicServer::RegisterObjectInROT() %s 0x%x", Utf8(sysid).c_str(), TraceAddress(Identity()));
  if (SUCCEEDED(hr)) registration_ = value;
  return hr;
}

void CRobBrennicServer::RemoveObjectFromROT() {
  if (!registration_) return;
  if (!ObjectTable::Instance().RemoveValue(registration_)) {
    TraceError("CRobBrennicServer::RemoveObjectFromROT() rotid=%d, 0x%x\n", static_cast<int>(TraceAddress(registration_)),
               TraceAddress(Identity()));
    return;
  }
  registration_ = nullptr;
}

void CRobBrennicServer::ReportDeadClient(OwnerId connection, DWORD processId) {
  if (clients_.ReleaseAll(connection) > 0 && clients_.Total() < 1) RemoveObjectFromROT();
  if (!session_) return;
  auto msg = NewSessionMessage(CAS_UNKNOWN_COMMAND);
  msg->owner = connection;
  msg->valueC = processId;
  session_->InsertAlways(std::move(msg));
}

bool CRobBrennicServer::InSession() const { return session_ && session_->State() == sSession; }

// ---------------------------------------------------------------------------------
// Queued calls.

HRESULT CRobBrennicServer::Queue(std::unique_ptr<CommandMessage> msg) {
  if (!session_) return ROB_E_NOT_CONNECTED;
  if (msg->inParams.pCallback) msg->inParams.pCallback->AddRef();
  if (msg->eventParams.pSink) msg->eventParams.pSink->AddRef();
  const HRESULT hr = session_->InsertMsg(msg.get());
  if (SUCCEEDED(hr)) {
    msg.release();  // the queue owns it now
    return hr;
  }
  ReleaseCallback(msg.get());
  ReleaseSink(msg.get());
  return hr;
}

HRESULT CRobBrennicServer::Connect(RobInParams* probin, BSTR url, BSTR option, ULONG processId) {
  auto msg = ClientRecord(CAS_CONNECT, probin);
  const OwnerId owner = msg->owner;
  msg->text1 = CopyText(url);
  msg->text2 = CopyText(option);
  const HRESULT hr = Queue(std::move(msg));
  if (SUCCEEDED(hr))
    CMonitorInterfaceAndProcessId::Instance().Register(Identity(), owner, processId, &clientProcesses_);
  return hr;
}

// The count test and the removal are one step under the process lock, so that a
// concurrent CreateRobBrennicServer sees the object either still registered or gone.
// A client gives back only its own claim: the object leaves the table when the last
// client that got it has disconnected, and a Disconnect beyond its own changes nothing.
HRESULT CRobBrennicServer::Disconnect(RobInParams* probin, ULONG processId) {
  auto msg = ClientRecord(CAS_DISCONNECT, probin);
  const OwnerId owner = msg->owner;
  msg->text1 = EmptyText();
  msg->text2 = EmptyText();
  const HRESULT hr = Queue(std::move(msg));
  if (SUCCEEDED(hr)) CMonitorInterfaceAndProcessId::Instance().Unregister(Identity(), owner);

  CriticalSectionLock hold(ProcessLock());
  if (!clients_.Release(owner))
    Trace("CRobBrennicServer::Disconnect connection=%llu (process %u) has no client count of its own\n",
          static_cast<unsigned long long>(owner), static_cast<unsigned>(processId));
  else if (clients_.Total() < 1)
    RemoveObjectFromROT();
  return hr;
}

LONG CRobBrennicServer::ClientCount() const {
  CriticalSectionLock hold(ProcessLock());
  return clients_.Total();
}

HRESULT CRobBrennicServer::Reconnect() { return session_ ? session_->ClientReconnect() : ROB_E_NOT_CONNECTED; }

HRESULT CRobBrennicServer::IsServerRunning(LONG* pRun) {
  if (!pRun) return E_POINTER;
  *pRun = InSession() ? 1 : 0;
  return S_OK;
}

HRESULT CRobBrennicServer::SendCmd(RobInParams* probin, BSTR cmd, BSTR url, BSTR property, BSTR propertyArg) {
  if (TraceOn(kTraceEntry))
    Trace("CRobBrennicServer::SendCmd cmd=%s url=%s prop=%s userdef=%d\n", Cut(cmd, 10).c_str(), Cut(url, 64).c_str(),
          Cut(property, 32).c_str(), UserDefOf(probin));
  auto msg = ClientRecord(CAS_SENDCMD, probin);
  msg->text1 = CopyText(cmd);
  msg->text2 = CopyText(url);
  msg->text3 = CopyWhole(property);
  msg->text4 = CopyBytes(propertyArg);
  return Queue(std::move(msg));
}

// A subscription's cookie comes first; it is spent even when the record is refused.
HRESULT CRobBrennicServer::TakeCookie(ULONG* cookie) {
  if (!cookie) return E_POINTER;
  *cookie = 0;
  if (!session_) return ROB_E_NOT_CONNECTED;
  *cookie = session_->NextSubscriptionCookie();
  return S_OK;
}

HRESULT CRobBrennicServer::QueueSubscription(std::unique_ptr<CommandMessage> msg, ULONG* cookie) {
  msg->valueB = *cookie;
  const HRESULT hr = Queue(std::move(msg));
  if (FAILED(hr)) *cookie = 0;
  return hr;
}

HRESULT CRobBrennicServer::SubscribeOnEventUsingFilter(RobInParams* probin, RobEventParams* probev, BSTR url,
                                                       BSTR property, BSTR propertyArg, ULONG filter, ULONG* cookie,
                                                       ULONG /*processId*/) {
  const HRESULT taken = TakeCookie(cookie);
  if (FAILED(taken)) return taken;
  if (TraceOn(kTraceEntry))
    Trace("CRobBrennicServer::Subscribe url=%s prop=%s userdef=%d cookie=0x%x\n", Cut(url, 64).c_str(),
          Cut(property, 32).c_str(), UserDefOf(probin), static_cast<unsigned>(*cookie));
  auto msg = ClientRecord(CAS_SUBSCRIBE, probin, probev);
  msg->text2 = CopyIfNotEmpty(url);
  msg->text3 = CopyIfNotEmpty(property);
  msg->text4 = CopyIfNotEmpty(propertyArg);
  msg->valueA = filter;
  return QueueSubscription(std::move(msg), cookie);
}

HRESULT CRobBrennicServer::UnsubscribeOnEvent(RobInParams* probin, ULONG cookie, ULONG /*processId*/) {
  if (TraceOn(kTraceEntry))
    Trace("CRobBrennicServer::Unubscribe userdef=%d cookie=0x%x\n", UserDefOf(probin), static_cast<unsigned>(cookie));
  auto msg = ClientRecord(CAS_UNSUBSCRIBE, probin);
  msg->valueB = cookie;
  return Queue(std::move(msg));
}

HRESULT CRobBrennicServer::SubscribeOnNetworkEvent(RobInParams* probin, RobEventParams* probev, ULONG* cookie,
                                                   ULONG /*processId*/) {
  const HRESULT taken = TakeCookie(cookie);
  if (FAILED(taken)) return taken;
  auto msg = ClientRecord(CAS_SUBSCRIBE_NETWORK_EVENT, probin, probev);
  msg->text2 = EmptyText();
  msg->valueA = 0;
  return QueueSubscription(std::move(msg), cookie);
}

HRESULT CRobBrennicServer::SubscribeOnSet(RobInParams*, RobEventParams*, IRobEnumSubscriptionSet*, ULONG, ULONG*) {
  return E_NOTIMPL;
}

HRESULT CRobBrennicServer::SubscribeOnAllIO(RobInParams*, RobEventParams*, ULONG*) { return E_NOTIMPL; }

HRESULT CRobBrennicServer::DownloadFile(RobInParams* probin, BSTR srcData, BSTR destFile) {
  auto msg = ClientRecord(CAS_DOWLOADFILE, probin);
  const HRESULT source = TakeClientFile(ClientFileUse::kRead, "DownloadFile", &msg->localFile);
  if (FAILED(source)) return source;
  msg->text1 = CopyText(srcData);
  msg->text2 = CopyText(destFile);
  return Queue(std::move(msg));
}

HRESULT CRobBrennicServer::UploadFile(RobInParams* probin, BSTR srcFile, BSTR destFile) {
  auto msg = ClientRecord(CAS_UPLOADFILE, probin);
  const HRESULT target = TakeClientFile(ClientFileUse::kWrite, "UploadFile", &msg->localFile);
  if (FAILED(target)) return target;
  msg->text1 = CopyText(srcFile);
  msg->text2 = CopyText(destFile);
  return Queue(std::move(msg));
}

HRESULT CRobBrennicServer::DeleteFile(RobInParams* probin, BSTR filename) {
  auto msg = ClientRecord(CAS_DELETEFILE, probin);
  msg->text1 = CopyText(filename);
  return Queue(std::move(msg));
}

HRESULT CRobBrennicServer::CreateDirectory(RobInParams* pRip, BSTR NewDirectory) {
  auto msg = ClientRecord(CAS_CREATEDIR, pRip);
  msg->text1 = CopyText(NewDirectory);
  return Queue(std::move(msg));
}

HRESULT CRobBrennicServer::RemoveDirectory(RobInParams* pRip, BSTR Directory, LONG bRecursive) {
  auto msg = ClientRecord(CAS_REMOVEDIR, pRip);
  msg->text1 = CopyText(Directory);
  msg->valueB = static_cast<DWORD>(bRecursive);
  return Queue(std::move(msg));
}

HRESULT CRobBrennicServer::NoFileOperation(RobInParams* pRip) {
  auto msg = ClientRecord(CAS_NOFILEOP, pRip);
  msg->valueB = 0;
  return Queue(std::move(msg));
}

HRESULT CRobBrennicServer::SendIPCCmd(RobInParams* probin, RobEventParams* probev, BSTR cmd, BSTR url, BSTR property,
                                      BSTR propertyArg, ULONG* pProxy) {
  if (!pProxy) return E_POINTER;
  if (TraceOn(kTraceEntry))
    Trace("CRobBrennicServer::SendIPCCmd cmd=%s url=%s prop=%s proparg=%s\n", Cut(cmd, 20).c_str(),
          Cut(url, 20).c_str(), Cut(property, 32).c_str(), Cut(propertyArg, 60).c_str());
  if (!session_) return ROB_E_NOT_CONNECTED;
  if (probev && probev->subscriptionType == RobIPCServiceConnect) *pProxy = NextIpcProxyNumber();
  auto msg = ClientRecord(CAS_SENDIPCCMD, probin, probev);
  msg->text2 = CopyIfNotEmpty(url);
  msg->text3 = CopyIfNotEmpty(property);
  msg->text4 = CopyIfNotEmpty(propertyArg);
  msg->valueA = 0;
  msg->valueB = *pProxy;
  return Queue(std::move(msg));
}

HRESULT CRobBrennicServer::SendIPCMsg(RobInParams* probin, RobIPCHeaderInternal* pIPCHdr, BYTE* pdata, LONG size) {
  if (!pIPCHdr || (size > 0 && !pdata)) return E_POINTER;
  if (size < 0) return E_INVALIDARG;
  if (TraceOn(kTraceEntry))
    Trace("CRobBrennicServer::SendIPCMsg did=%d pdata=%.20s dataSize=%d\n", static_cast<int>(pIPCHdr->ipcParams.did),
          BodyStart(pdata, size).c_str(), static_cast<int>(pIPCHdr->bodySize));
  auto msg = ClientRecord(CAS_SENDIPCMSG, probin);
  msg->valueA = static_cast<DWORD>(size);
  msg->ipcHeader = *pIPCHdr;
  if (size > 0) {
    msg->ipcData = new (std::nothrow) BYTE[static_cast<size_t>(size)];
    if (!msg->ipcData) return E_OUTOFMEMORY;
    std::memcpy(msg->ipcData, pdata, static_cast<size_t>(size));
  }
  return Queue(std::move(msg));
}

// ---------------------------------------------------------------------------------
// Waiting calls. The record holds its own handle to the event, so the session may set
// it after this call has closed its handle (Async calls, a wait that timed out).

HRESULT CRobBrennicServer::GetProperty(RobInParams* /*probin*/, ULONG prop, BSTR* pout) {
  if (!pout) return E_POINTER;
  *pout = nullptr;
  if (prop != kPropertyMaxMessageSize && prop != kPropertySecondLimit) return E_INVALIDARG;
  if (!session_) return ROB_E_NOT_CONNECTED;
  HANDLE event = CreateEvent(false, false);
  if (!event) return E_UNEXPECTED;

  auto msg = NewSessionMessage(CAS_SYNCH_COMMAND);
  msg->SetEvent(event);
  HRESULT hr = Queue(std::move(msg));
  if (SUCCEEDED(hr)) {
    DWORD value = kDefaultSecondLimit;
    if (WaitForSingleObject(event, Ms(timing::kGetPropertyWait)) == WAIT_OBJECT_0) {
      const DWORD held = prop == kPropertyMaxMessageSize ? session_->MaxMessageSize() : session_->SecondLimit();
      const DWORD fallback = prop == kPropertyMaxMessageSize ? kDefaultMaxMessageSize : kDefaultSecondLimit;
      value = held != 0 ? held : fallback;
    } else {
      hr = E_UNEXPECTED;
    }
    *pout = DecimalText(value);
  }
  CloseHandle(event);
  return hr;
}

HRESULT CRobBrennicServer::WaitingCall(DWORD code, RobInParams* probin, BSTR path, const WaitingOutputs& out) {
  HANDLE event = CreateEvent(false, false);
  if (!event) return E_UNEXPECTED;
  auto msg = ClientRecord(code, probin);
  msg->text1 = CopyText(path);
  msg->SetEvent(event);
  const auto answer = std::make_shared<WaitingAnswer>();
  msg->answer = answer;
  for (BSTR* output : {out.path, out.user, out.password})
    if (output) *output = nullptr;

  const bool sync = SyncCall(probin);
  const DWORD timeout = WaitingCallTimeout(probin);
  HRESULT hr = Queue(std::move(msg));
  if (SUCCEEDED(hr) && sync) {
    if (WaitForSingleObject(event, timeout) != WAIT_OBJECT_0)
      hr = E_FAIL;
    else if (FAILED(answer->hr))
      hr = answer->hr;
    else
      CopyAnswer(*answer, out);
  }
  CloseHandle(event);
  return hr;
}

void CRobBrennicServer::CopyAnswer(const WaitingAnswer& answer, const WaitingOutputs& out) {
  if (out.path) *out.path = answer.path.Copy();
  if (out.user) *out.user = answer.user.Copy();
  if (out.password) *out.password = answer.password.Copy();
}

HRESULT CRobBrennicServer::TransformEnvironmentVarInFilePath(RobInParams* probin, BSTR pFilePath,
                                                             BSTR* pTransfFilePath) {
  if (!pTransfFilePath) return E_POINTER;
  if (!InSession()) return ROB_E_NOT_CONNECTED;
  return WaitingCall(CAS_TRANSFORM_FILEPATH, probin, pFilePath, {pTransfFilePath, nullptr, nullptr});
}

HRESULT CRobBrennicServer::GetFTPUserAndPassword(RobInParams* probin, BSTR* pUser, BSTR* pPassw) {
  if (!pUser || !pPassw) return E_POINTER;
  const HRESULT allowed = CheckAdministrator("CRobBrennicServer::GetFTPUserAndPassword");
  if (FAILED(allowed)) return allowed;
  if (!session_) return ROB_E_NOT_CONNECTED;
  return WaitingCall(CAS_FTP_USERANDPWD, probin, nullptr, {nullptr, pUser, pPassw});
}

HRESULT CRobBrennicServer::GetFTPUserAndPasswAndTransformEnvVarInFilePath(RobInParams* probin, BSTR pFilePath,
                                                                         BSTR* pTransfFilePath, BSTR* pUser,
                                                                         BSTR* pPassw, LONG* pConnected) {
  if (!pTransfFilePath || !pUser || !pPassw || !pConnected) return E_POINTER;
  *pConnected = 0;
  if (!InSession()) return ROB_E_NOT_CONNECTED;
  *pConnected = 1;
  // Anyone may read the path and the user; the password is for administrators, the
  // others are given an empty one.
  const bool password = SUCCEEDED(CheckAdministrator("CRobBrennicServer: the FTP password"));
  CComBSTR withheld;
  const HRESULT hr = WaitingCall(CAS_TRANSFORM_FILEPATH_FTP_USERANDPWD, probin, pFilePath,
                                 {pTransfFilePath, pUser, password ? pPassw : &withheld});
  if (!password && SUCCEEDED(hr)) *pPassw = SysAllocString(u"");
  return hr;
}

HRESULT CRobBrennicServer::GetBrennicServerMiscData(RobInParams* probin, BSTR pFilePath, BSTR* pTransfFilePath,
                                                   BSTR* pUser, BSTR* pPassw, LONG* pConnected, BSTR* pIpaddr) {
  if (!pIpaddr) return E_POINTER;
  *pIpaddr = nullptr;
  const HRESULT hr =
      GetFTPUserAndPasswAndTransformEnvVarInFilePath(probin, pFilePath, pTransfFilePath, pUser, pPassw, pConnected);
  if (FAILED(hr)) return hr;
  *pIpaddr = session_->IpAddressCopy();
  return hr;
}

// ---------------------------------------------------------------------------------
// Trace control of the whole process.

HRESULT CRobBrennicServer::SetTraceLevel(ULONG dwlevel, ULONG dwtime) {
  const HRESULT allowed = CheckAdministrator("CRobBrennicServer::SetTraceLevel");
  if (FAILED(allowed)) return allowed;
  if (dwlevel == kTraceLevelPrintClients) {
    CMonitorInterfaceAndProcessId::Instance().PrintTable();
    return S_OK;
  }
  if (dwlevel != kTraceLevelKeep) {
    SetTraceLevelValue(dwlevel);
    Trace("CRobBrennicServer::SetTraceLevel to %d\n", static_cast<int>(dwlevel));
  }
  if (session_) session_->SetTraceLevel(dwlevel, dwtime);
  return S_OK;
}

HRESULT CRobBrennicServer::GetTraceLevel(ULONG* pdwlevel) {
  if (!pdwlevel) return E_POINTER;
  *pdwlevel = GetTraceLevelValue();
  return S_OK;
}

// The thread table goes to the console (standard output), not to the trace output.
HRESULT CRobBrennicServer::DumpMessages(ULONG dwDump, GUID* riid, void* pvObj) {
  const HRESULT allowed = CheckAdministrator("CRobBrennicServer::DumpMessages");
  if (FAILED(allowed)) return allowed;
  const std::string table = ThreadTable::Instance().DumpText();
  std::fwrite(table.data(), 1, table.size(), stdout);
  std::fflush(stdout);
  if (session_) session_->DumpMessages(dwDump, riid, pvObj);
  return S_OK;
}

// ---------------------------------------------------------------------------------
// What the session holds.

// Every figure is an atomic that its owner publishes where its table changes, so
// nothing here waits: not for the worker, not for the data handler's lock (held while
// a subscription waits for the controller), not for the process lock.
HRESULT CRobBrennicServer::GetSessionStatus(LONG* connectCount, ULONG* clientProcesses, ULONG* items,
                                            ULONG* subscriptions, ULONG* stateSubscribers, ULONG* ipcSlots) {
  if (!connectCount || !clientProcesses || !items || !subscriptions || !stateSubscribers || !ipcSlots)
    return E_POINTER;
  const CAsyncServer::Figures figures = session_ ? session_->CurrentFigures() : CAsyncServer::Figures{};
  *connectCount = figures.connectCount;
  *clientProcesses = clientProcesses_.load();
  *items = figures.items;
  *subscriptions = figures.subscriptions;
  *stateSubscribers = figures.stateSubscribers;
  *ipcSlots = figures.ipcSlots;
  return S_OK;
}
