/*
 * Implements the controller link over TCP. Connect stores a Target and, under controlLock_, dials,
 * does the handshake, checks the peer and starts a LinkConnection whose I/O thread is kept in
 * workers_. The live connection is published through current_ under its own short lock, so Send,
 * IsConnected and DumpMessages never take controlLock_. The two task threads made in Create are
 * shared by every connection. The destructor closes the current connection and joins every I/O
 * thread before it stops the task threads. Reconnect and Disconnect reuse the stored Target.
 */
#include "components/ashlink_tcp.h"

#include <sys/eventfd.h>

#include <new>
#include <utility>

#include "common/timing.h"
#include "common/trace.h"
#include "components/component_class_factory.h"
#include "components/link_connection.h"
#include "components/link_protocol.h"
#include "components/link_socket.h"
#include "components/link_task_thread.h"
#include "platform/codepage.h"

namespace lp = link_protocol;
using link_tcp::UniqueFd;

namespace {

// The largest RAD buffer a REQUEST frame carries (tag and service come first).
constexpr ULONG kMaxRequestBytes = lp::kMaxBody - 8;

// An exception from the client's QueryInterface becomes E_NOINTERFACE so it does not propagate out
// of Send. ReleaseAndGetAddressOf first drops whatever the callback held.
HRESULT QueryCallback(IUnknown* given, ComPtr<_IRobCallback>* callback) {
  try {
    return given->QueryInterface(IID__IRobCallback, reinterpret_cast<void**>(callback->ReleaseAndGetAddressOf()));
  } catch (...) {
    TraceError("CAshlink: client QueryInterface threw");
    return E_NOINTERFACE;
  }
}

}  // namespace

// Both task threads must start before the object is made. If the second thread or the allocation
// fails, every thread already started is stopped and a null pointer is returned.
ComPtr<CAshlink> CAshlink::Create() {
  std::shared_ptr<LinkTaskThread> reporter = LinkTaskThread::Start();
  if (!reporter) return nullptr;
  std::shared_ptr<LinkTaskThread> delivery = LinkTaskThread::Start();
  CAshlink* link = delivery ? new (std::nothrow) CAshlink(reporter, delivery) : nullptr;
  if (link == nullptr) {
    reporter->Stop();
    if (delivery) delivery->Stop();
  }
  return ComPtr<CAshlink>::Attach(link);
}

CAshlink::CAshlink(std::shared_ptr<LinkTaskThread> reporter, std::shared_ptr<LinkTaskThread> delivery)
    : traceLevel_(std::make_shared<std::atomic<ULONG>>(0)),
      reporter_(std::move(reporter)),
      delivery_(std::move(delivery)) {}

// The workers are moved out under controlLock_ so that the joins below run without holding it.
CAshlink::~CAshlink() {
  std::vector<Worker> workers;
  {
    std::lock_guard<std::mutex> hold(controlLock_);
    if (std::shared_ptr<LinkConnection> connection = Current()) connection->Close(LinkEnd::kDropped);
    workers = std::move(workers_);
  }
  // The I/O threads run no client code, so none of them can be this thread.
  for (Worker& worker : workers) worker.thread.join();
  // With the I/O threads gone nothing is queued any more; what is runs first.
  delivery_->Stop();
  reporter_->Stop();
}

HRESULT CAshlink::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  // IID_IUnknown maps to the IAshlink base, so every query for IUnknown returns the same pointer.
  if (riid == IID_IUnknown || riid == IID_IAshlink) {
    *ppv = static_cast<IAshlink*>(this);
  } else if (riid == IID_IComponentTrace) {
    *ppv = static_cast<IComponentTrace*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CAshlink::AddRef() { return ++refs_; }

// The count is taken from the decrement itself, so nothing reads the object after delete.
ULONG CAshlink::Release() {
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

// The scanner interface is not kept; the mode is stored and is read only by DumpMessages.
HRESULT CAshlink::Init(LONG mode, IUnknown* /*scanner*/) {
  mode_.store(mode);
  return S_OK;
}

HRESULT CAshlink::Connect(BSTR ip, BSTR sysid, ULONG scannerId, ULONG port, ULONG sendInterval, ULONG rcvInterval,
                          const LinkInterfacePair* pairs, void* context) {
  // Both callback interfaces are required. They are queried below before any lock is taken, so a
  // failed query leaves the current link as it was.
  if (ip == nullptr || pairs == nullptr || pairs[kLinkMonitorPair].itf == nullptr ||
      pairs[kLinkUnsolicitedPair].itf == nullptr)
    return E_POINTER;
  if (port == 0 || port > 65535) return E_INVALIDARG;
  try {
    Target target;
    target.ip.assign(ip, SysStringLen(ip));
    target.sysid.assign(sysid != nullptr ? sysid : u"", SysStringLen(sysid));
    target.scannerId = scannerId;
    target.port = port;
    target.sendInterval = sendInterval;
    target.rcvInterval = rcvInterval;
    target.context = context;
    ComPtr<IUnknown> monitorItf(pairs[kLinkMonitorPair].itf);
    ComPtr<IUnknown> unsolicitedItf(pairs[kLinkUnsolicitedPair].itf);
    // target now holds its own references to the two interfaces; the caller's pairs are left
    // alone.
    if (FAILED(monitorItf.As(IID__IAshlinkMonitor, &target.monitor)) ||
        FAILED(unsolicitedItf.As(IID__IRobUnsolicited, &target.unsolicited)))
      return E_NOINTERFACE;

    std::lock_guard<std::mutex> hold(controlLock_);
    std::shared_ptr<LinkConnection> current = Current();
    // An open link is closed first; if DisconnectLocked posts the disconnect status itself, that
    // goes to the previous target's monitor because target_ has not been replaced yet.
    if (current && current->IsOpen()) DisconnectLocked();
    target_ = std::move(target);
    // target_ is kept even when opening fails, so a later Reconnect retries with the same
    // parameters and a Disconnect still reports.
    return OpenLocked();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CAshlink::Disconnect() {
  try {
    std::lock_guard<std::mutex> hold(controlLock_);
    if (target_) DisconnectLocked();
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// Reads current_ without controlLock_, so it answers even while a Connect is busy opening.
HRESULT CAshlink::IsConnected(LONG* connected) {
  if (connected == nullptr) return E_POINTER;
  std::shared_ptr<LinkConnection> current = Current();
  *connected = current && current->IsOpen() ? 1 : 0;
  return S_OK;
}

// The checks come before anything touches the link. A buffer larger than kMaxRequestBytes (the
// frame body less its tag and service) is refused with ROB_E_MESSAGE_TOO_LARGE.
HRESULT CAshlink::Send(ULONG size, BYTE* buffer, ULONG service, RobInParams* in) {
  if (buffer == nullptr) return E_POINTER;
  if (size < lp::kMinRadBuffer) return E_INVALIDARG;
  if (size > kMaxRequestBytes) return ROB_E_MESSAGE_TOO_LARGE;
  // The local shared_ptr keeps this connection alive for the whole call, even if a Disconnect
  // clears current_ in the meantime.
  std::shared_ptr<LinkConnection> current = Current();
  if (!current || !current->IsOpen()) return ROB_E_NOT_CONNECTED;
  ComPtr<_IRobCallback> callback;
  // With no RobInParams or no pCallback, the request goes out with an empty callback.
  if (in != nullptr && in->pCallback != nullptr) {
    const HRESULT hr = QueryCallback(in->pCallback, &callback);
    if (FAILED(hr)) return hr;
  }
  const ULONG userDef = in != nullptr ? in->userDef : 0;
  // A zero time-out means the default: for example, timeOut 0 gives Ms(kLinkRequestDefault), which
  // is 30000 ms in production and 30 ms under a time scale of 1000.
  const DWORD timeoutMs = in != nullptr && in->timeOut != 0 ? in->timeOut : Ms(timing::kLinkRequestDefault);
  try {
    return current->Send(buffer, size, service, std::move(callback), userDef, timeoutMs);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// Before any Connect there is no target, so the result is ROB_E_NOT_CONNECTED. Otherwise closing
// and reopening happen within one hold of controlLock_.
HRESULT CAshlink::Reconnect() {
  try {
    std::lock_guard<std::mutex> hold(controlLock_);
    if (!target_) return ROB_E_NOT_CONNECTED;
    DisconnectLocked();
    return OpenLocked();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// traceLevel_ is a shared atomic that every connection gets through setup.traceLevel, so a change
// reaches open connections too.
HRESULT CAshlink::SetTraceLevel(ULONG level, ULONG /*time*/) {
  traceLevel_->store(level);
  return S_OK;
}

HRESULT CAshlink::GetTraceLevel(ULONG* level) {
  if (level == nullptr) return E_POINTER;
  *level = traceLevel_->load();
  return S_OK;
}

HRESULT CAshlink::DumpMessages(ULONG /*dump*/, GUID* /*riid*/, void* /*obj*/) {
  try {
    std::shared_ptr<LinkConnection> current = Current();
    Trace("CAshlink 0x%p: mode %d, trace level 0x%x%s\n", static_cast<void*>(this), static_cast<int>(mode_.load()),
          static_cast<unsigned>(traceLevel_->load()), current ? "" : ", never connected");
    if (current) current->Dump();
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// current_ is cleared first, so Send and IsConnected stop seeing the link before it closes. If
// there is no connection, or Close returns false, BRENNIC_DISCONNECT is posted through the
// reporter here, so a Disconnect without an open link still reports.
void CAshlink::DisconnectLocked() {
  std::shared_ptr<LinkConnection> current = Current();
  SetCurrent(nullptr);
  if (current && current->Close(LinkEnd::kByOwner)) return;
  PostStatus(*reporter_, target_->monitor, BRENNIC_DISCONNECT);
}

HRESULT CAshlink::OpenLocked() {
  // Workers whose connection has finished are joined and dropped, so workers_ does not keep
  // growing across reconnects.
  ReapFinishedWorkers();
  const Target& target = *target_;
  LinkSetup setup;
  setup.address = WideToUtf8(target.ip) + ":" + std::to_string(target.port);
  setup.socket = link_tcp::DialTcp(WideToUtf8(target.ip), target.port);
  if (!setup.socket) {
    LinkTrace(*traceLevel_, kLinkTraceConnection, "CAshlink %s: cannot connect\n", setup.address.c_str());
    return ROB_E_CONNECTION;
  }
  // Handshake exchanges the intervals and fills the decoder and peer; AcceptPeer then checks the
  // peer against the target's sysid. If either fails, the result is ROB_E_CONNECTION.
  if (!link_tcp::Handshake(setup.socket.Get(), target.sendInterval, target.rcvInterval, &setup.decoder, &setup.peer,
                 setup.address) ||
      !link_tcp::AcceptPeer(setup.peer, target.sysid, setup.address))
    return ROB_E_CONNECTION;
  // A non-blocking, close-on-exec eventfd, handed to the connection as its wake handle.
  setup.wake = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!setup.wake) return ROB_E_CONNECTION;
  setup.sendInterval = target.sendInterval;
  setup.rcvInterval = target.rcvInterval;
  setup.monitor = target.monitor;
  setup.unsolicited = target.unsolicited;
  setup.reporter = reporter_;
  setup.delivery = delivery_;
  setup.traceLevel = traceLevel_;

  // Copied out because setup is moved into the connection on the next line.
  const std::string address = setup.address;
  const std::string peerSystemId = setup.peer.systemId;
  auto connection = std::make_shared<LinkConnection>(std::move(setup));
  workers_.reserve(workers_.size() + 1);  // the push below must not throw with a thread running
  Worker worker{connection, std::thread()};
  // Current before its CONNECT report is queued: whoever acts on the report may send
  // at once, from the reporter's side, before this thread gets past Start.
  SetCurrent(connection);
  // If the thread does not start, current_ is cleared again so that callers no longer see a
  // connection that has no I/O thread.
  if (!LinkConnection::Start(connection, &worker.thread)) {
    SetCurrent(nullptr);
    return ROB_E_CONNECTION;
  }
  // Keeping the thread in workers_ lets a later reap or the destructor join it.
  workers_.push_back(std::move(worker));
  LinkTrace(*traceLevel_, kLinkTraceConnection, "CAshlink %s: link up, system %s\n", address.c_str(),
            WideToUtf8(AnsiToWide(peerSystemId)).c_str());
  return S_OK;
}

void CAshlink::ReapFinishedWorkers() {
  std::erase_if(workers_, [](Worker& worker) {
    if (!worker.connection->Finished()) return false;
    worker.thread.join();
    return true;
  });
}

// currentLock_ guards only the pointer itself; the caller gets its own reference and uses the
// connection after the lock is released.
std::shared_ptr<LinkConnection> CAshlink::Current() const {
  std::lock_guard<std::mutex> hold(currentLock_);
  return current_;
}

void CAshlink::SetCurrent(std::shared_ptr<LinkConnection> connection) {
  std::lock_guard<std::mutex> hold(currentLock_);
  current_ = std::move(connection);
}

ComPtr<IClassFactory> CreateAshlinkClassObject() { return ComponentClassFactory<CAshlink>::Create(); }
