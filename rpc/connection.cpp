#include "rpc/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>

#include "common/server_settings.h"
#include "common/timing.h"
#include "common/trace.h"
#include "rpc/call_pool.h"
#include "rpc/interface_table.h"
#include "rpc/io_loop.h"
#include "rpc/marshal.h"
#include "rpc/proxy_manager.h"

namespace rpc {

namespace {

std::atomic<void (*)(const CallerIdentity&, Connection::Side)> g_closedHandler{nullptr};

// Every open connection, weakly: the I/O loop owns them.
std::mutex g_allMutex;
std::vector<std::weak_ptr<Connection>>& AllConnections() {
  static auto* all = new std::vector<std::weak_ptr<Connection>>;
  return *all;
}

void Remember(const std::shared_ptr<Connection>& conn) {
  std::lock_guard<std::mutex> lock(g_allMutex);
  auto& all = AllConnections();
  std::erase_if(all, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
  all.push_back(conn);
}

// What a waiting call costs beyond its frame (its entry, its buffer): counted with its
// bytes, so that many small calls cannot hold more memory than the bound says.
constexpr std::size_t kWaitingCallCost = 256;

// How long a caller spins for a reply before it sleeps: replies on this machine
// usually come within a few microseconds of the call, and a sleep costs a wake-up.
constexpr int kReplySpins = 2000;

}  // namespace

struct Connection::PendingCall {
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::condition_variable cv;
  HRESULT hr = S_OK;
  std::vector<std::uint8_t> reply;
};

void Connection::SetClosedHandler(void (*handler)(const CallerIdentity&, Side)) { g_closedHandler.store(handler); }

void ForEachConnection(const std::function<void(Connection&)>& fn) {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard<std::mutex> lock(g_allMutex);
    for (auto& w : AllConnections()) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) fn(*c);
}

std::size_t OpenConnections() {
  std::size_t open = 0;
  ForEachConnection([&](Connection& c) { open += c.Closed() ? 0 : 1; });
  return open;
}

void CloseAllConnections(const char* reason) {
  ForEachConnection([&](Connection& c) { c.Close(reason); });
}

namespace {

std::atomic<std::uint64_t> g_lastConnectionId{0};

CallerIdentity CallerOf(const PeerIdentity& peer) {
  return {g_lastConnectionId.fetch_add(1, std::memory_order_relaxed) + 1, peer.pid, peer.uid, peer.gid, peer.groups};
}

// What the server takes of one client at once; a client takes what its server sends.
// The bytes are never fewer than one largest call.
CallAdmission AdmissionFor(Connection::Side side) {
  if (side == Connection::Side::kClient) return CallAdmission(SIZE_MAX, SIZE_MAX);
  const ServerSettings settings = CurrentServerSettings();
  return CallAdmission(settings.maxClientCalls,
                       std::max<std::size_t>(settings.maxClientInputBytes, kMaxFrameBody + kFrameHeaderSize));
}

std::chrono::milliseconds FrameTimeFor(Connection::Side side) {
  if (side == Connection::Side::kClient) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(CurrentServerSettings().frameCompletionMs);
}

}  // namespace

Connection::Connection(int fd, Side side, const PeerIdentity& peer)
    : fd_(fd),
      side_(side),
      peer_(peer),
      caller_(CallerOf(peer)),
      frameTime_(FrameTimeFor(side)),
      admission_(AdmissionFor(side)) {}

Connection::~Connection() { ::close(fd_); }

std::shared_ptr<Connection> Connection::Start(int fd, Side side, const PeerIdentity& peer) {
  std::shared_ptr<Connection> conn(new Connection(fd, side, peer));
  if (!IoLoop::Instance().Watch(conn)) return nullptr;
  Remember(conn);
  return conn;
}

WireWriter Connection::NewFrame() {
  WireWriter w;
  w.Buffer().resize(kFrameHeaderSize);
  return w;
}

// ---- sending --------------------------------------------------------------

HRESULT Connection::SendFrame(FrameType type, std::uint32_t callId, WireWriter& frame,
                              const std::vector<int>& descriptors) {
  std::vector<std::uint8_t>& bytes = frame.Buffer();
  if (bytes.size() - kFrameHeaderSize > kMaxFrameBody || descriptors.size() > kMaxFrameDescriptors)
    return E_INVALIDARG;
  // The frame keeps copies: the caller may close its own before the frame is written.
  std::vector<UniqueFd> copies;
  if (!CopyDescriptors(descriptors, &copies)) return E_INVALIDARG;
  EncodeFrameHeader({type, static_cast<std::uint32_t>(bytes.size() - kFrameHeaderSize), callId,
                     static_cast<std::uint8_t>(copies.size())},
                    bytes.data());
  const char* failure = nullptr;
  {
    std::lock_guard<std::mutex> lock(outMutex_);
    if (Closed()) return RPC_E_DISCONNECTED;
    std::size_t written = 0;
    if (out_.empty()) {
      const ssize_t n = SendSome(fd_, bytes.data(), bytes.size(), copies);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        failure = "send failed";
      } else if (n > 0) {
        written = static_cast<std::size_t>(n);
      }
    }
    if (failure == nullptr && written < bytes.size()) {
      const std::size_t rest = bytes.size() - written;
      if (outBytes_ + rest > kMaxBacklogBytes) {
        failure = "peer stopped reading, backlog full";
      } else {
        const bool first = out_.empty();
        if (written == 0) {
          out_.push_back({std::move(bytes), std::move(copies)});
        } else {
          out_.push_back({{bytes.begin() + static_cast<std::ptrdiff_t>(written), bytes.end()}, {}});
        }
        outBytes_ += rest;
        if (first) WantWrite(true);
      }
    }
  }
  if (failure != nullptr) {
    Close(failure);
    return RPC_E_DISCONNECTED;
  }
  return S_OK;
}

HRESULT Connection::Post(FrameType type, WireWriter& frame) { return SendFrame(type, 0, frame); }

HRESULT Connection::Call(WireWriter& frame, std::vector<std::uint8_t>* reply, const std::vector<int>& descriptors) {
  PendingCall call;
  std::uint32_t id;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    if (pendingClosed_) return RPC_E_DISCONNECTED;
    do {
      id = ++lastCallId_;
    } while (id == 0 || pending_.count(id) != 0);
    pending_[id] = &call;
  }
  const HRESULT hr = SendFrame(FrameType::kCall, id, frame, descriptors);
  if (FAILED(hr)) {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    // Still ours: nobody else will touch call. Otherwise a closing thread has taken it
    // and completes it below, before call may go.
    if (pending_.erase(id) != 0) return hr == E_INVALIDARG ? hr : RPC_E_DISCONNECTED;
  }
  for (int i = 0; i < kReplySpins && !call.done.load(std::memory_order_acquire); ++i) {
  }
  {
    const auto answered = [&] { return call.done.load(std::memory_order_acquire); };
    std::unique_lock<std::mutex> lock(call.mutex);
    // A client process may not hold up the server: one that does not answer in time
    // is cut off, which fails this call as every other pending one.
    const auto bound = std::chrono::milliseconds(Ms(timing::kClientCallAnswer));
    if (side_ == Side::kServer && !call.cv.wait_for(lock, bound, answered)) {
      lock.unlock();
      Close("it did not answer a call in time");
      lock.lock();
    }
    call.cv.wait(lock, answered);
  }
  reply->swap(call.reply);
  return call.hr;
}

void Connection::OnWritable() {
  std::lock_guard<std::mutex> lock(outMutex_);
  while (!out_.empty()) {
    Outgoing& front = out_.front();
    const ssize_t n =
        SendSome(fd_, front.bytes.data() + outOffset_, front.bytes.size() - outOffset_, front.descriptors);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      out_.clear();
      outBytes_ = 0;
      ::shutdown(fd_, SHUT_RDWR);  // the read side sees the end and closes the connection
      return;
    }
    front.descriptors.clear();  // sent with the first byte
    outOffset_ += static_cast<std::size_t>(n);
    outBytes_ -= static_cast<std::size_t>(n);
    if (outOffset_ < front.bytes.size()) return;
    out_.pop_front();
    outOffset_ = 0;
  }
  WantWrite(false);
}

void Connection::WantRead(bool want) {
  std::lock_guard<std::mutex> lock(interestMutex_);
  reading_ = want;
  IoLoop::Instance().SetInterest(this, reading_, writing_);
}

void Connection::WantWrite(bool want) {
  std::lock_guard<std::mutex> lock(interestMutex_);
  writing_ = want;
  IoLoop::Instance().SetInterest(this, reading_, writing_);
}

// ---- receiving ------------------------------------------------------------

// The frames of each read are handed on before the next read, so that descriptors
// are matched to the frames whose first byte came with them.
void Connection::OnReadable() {
  if (Closed()) {
    arrived_.Clear();
    return;
  }
  // A connection that is not read is watched for the peer's hang-up only.
  if (stopped_) {
    EndReading("peer closed the connection");
    return;
  }
  std::uint8_t chunk[64 * 1024];
  while (true) {
    Received got = ReceiveSome(fd_, chunk, sizeof chunk);
    if (got.bytes == 0) {
      EndReading("peer closed the connection");
      return;
    }
    if (got.bytes < 0) {
      if (got.error == EAGAIN || got.error == EWOULDBLOCK) break;
      if (got.error == EINTR) continue;
      EndReading("receive failed");
      return;
    }
    if (got.truncated) {
      got.descriptors.clear();  // closed before the connection, as every other
      EndReading("more descriptors than a frame may carry");
      return;
    }
    const std::size_t n = static_cast<std::size_t>(got.bytes);
    const std::uint64_t from = inOffset_ + in_.size();
    in_.insert(in_.end(), chunk, chunk + n);
    if (!got.descriptors.empty()) arrived_.Add(from, from + n, std::move(got.descriptors));
    if (!HandleFrames()) return;
    if (stopped_ || n < sizeof chunk) break;
  }
}

// A call of the connection ended and made room: waiting calls go on, and once few
// enough wait, the socket is read again.
void Connection::OnResume() {
  if (Closed()) return;
  DispatchWaiting();
  if (!stopped_ || waitingBytes_ >= admission_.MaxBytes()) return;
  stopped_ = false;
  if (!HandleFrames() || stopped_) return;
  WantRead(true);
}

void Connection::OnFrameDeadline(IoLoop::Clock::time_point now) {
  if (Closed() || !partialSince_ || now < *partialSince_ + frameTime_) return;
  EndReading("it did not send the rest of a frame in time");
}

bool Connection::HandleFrames() {
  while (!stopped_ && in_.size() - inStart_ >= kFrameHeaderSize) {
    FrameHeader h;
    if (!DecodeFrameHeader(in_.data() + inStart_, &h)) return EndReading("malformed frame header");
    if (in_.size() - inStart_ - kFrameHeaderSize < h.length) break;
    if (descriptorsInCalls_.load() + h.descriptors > kMaxDescriptorsInCalls)
      return EndReading("too many descriptors in calls at once");
    std::vector<UniqueFd> descriptors;
    if (!arrived_.Take(inOffset_ + inStart_, h.descriptors, &descriptors))
      return EndReading("descriptors that do not match their frame");
    const std::uint8_t* body = in_.data() + inStart_ + kFrameHeaderSize;
    inStart_ += kFrameHeaderSize + h.length;
    if (!HandleFrame(h, body, std::move(descriptors))) return EndReading("protocol violation");
  }
  // Frames not yet read keep their descriptors until they are.
  if (!stopped_ && !arrived_.Settled(inOffset_ + inStart_)) return EndReading("descriptors that came with no frame");
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(inStart_));
  inOffset_ += inStart_;
  inStart_ = 0;
  WatchFrameDeadline();
  return true;
}

// Calls go to the pool in their order while the connection's bounds allow; the
// first that does not fit waits, and with it every later one, until a call of the
// connection ends (admission_.End resumes). Only the connection's first wait is
// traced.
void Connection::DispatchWaiting() {
  while (!waiting_.empty()) {
    const std::size_t bytes = kFrameHeaderSize + waiting_.front().body.size();
    if (!admission_.Admit(bytes)) {
      if (!admission_.Hold(bytes)) continue;
      TraceFirstWait();
      return;
    }
    auto call = std::make_shared<WaitingCall>(std::move(waiting_.front()));
    waiting_.pop_front();
    waitingBytes_ -= bytes + kWaitingCallCost;
    CallPool::Instance().Post(caller_.connection, [self = shared_from_this(), call] {
      self->ServeCall(call->id, call->body, std::move(call->descriptors));
    });
  }
}

void Connection::TraceFirstWait() {
  if (tracedWaiting_) return;
  tracedWaiting_ = true;
  Trace("rpc: process %d has %zu calls (%zu bytes) being served; its further calls wait\n",
        static_cast<int>(peer_.pid), admission_.Calls(), admission_.Bytes());
}

// The time runs from the first byte of a frame that is not complete; not while the
// socket is not read, which is the server's doing.
void Connection::WatchFrameDeadline() {
  if (frameTime_.count() == 0) return;
  const bool begun = !in_.empty() && !stopped_;
  if (!begun) {
    if (partialSince_) IoLoop::Instance().ClearFrameDeadline(fd_);
    partialSince_.reset();
    return;
  }
  if (partialSince_ && partialAt_ == inOffset_) return;
  partialAt_ = inOffset_;
  partialSince_ = IoLoop::Clock::now();
  IoLoop::Instance().SetFrameDeadline(fd_, *partialSince_ + frameTime_);
}

bool Connection::EndReading(const char* reason) {
  arrived_.Clear();
  Close(reason);
  return false;
}

bool Connection::HandleFrame(const FrameHeader& h, const std::uint8_t* body, std::vector<UniqueFd> descriptors) {
  switch (h.type) {
    case FrameType::kReply: {
      bool known = false;
      CompleteCall(h.callId, body, h.length, &known);
      return known;
    }
    case FrameType::kCall:
      descriptorsInCalls_ += descriptors.size();
      waiting_.push_back({h.callId, std::vector<std::uint8_t>(body, body + h.length), std::move(descriptors)});
      waitingBytes_ += kFrameHeaderSize + h.length + kWaitingCallCost;
      DispatchWaiting();
      // Replies and one-way messages are still read past waiting calls, up to a
      // bound of what waits.
      if (waitingBytes_ >= admission_.MaxBytes()) {
        stopped_ = true;
        WantRead(false);
      }
      return true;
    case FrameType::kOneWay:
    case FrameType::kRelease:
      QueueInOrder(h.type, body, h.length);
      return !Closed();
  }
  return false;
}

void Connection::CompleteCall(std::uint32_t callId, const std::uint8_t* body, std::size_t n, bool* known) {
  PendingCall* call = nullptr;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    auto it = pending_.find(callId);
    if (it == pending_.end()) return;
    call = it->second;
    pending_.erase(it);
  }
  *known = true;
  call->reply.assign(body, body + n);
  call->hr = S_OK;
  std::lock_guard<std::mutex> lock(call->mutex);
  call->done.store(true, std::memory_order_release);
  call->cv.notify_one();
}

// ---- serving ----------------------------------------------------------------

void Connection::ServeCall(std::uint32_t callId, const std::vector<std::uint8_t>& body,
                           std::vector<UniqueFd> descriptors) {
  const std::size_t count = descriptors.size();
  std::vector<int> owned;
  for (UniqueFd& fd : descriptors) owned.push_back(fd.Release());
  WireWriter reply = NewFrame();
  const StubStatus status = ServeFrame(*this, body.data(), body.size(), false, std::move(owned), &reply);
  descriptorsInCalls_ -= count;
  if (status == StubStatus::kMalformed) {
    Close("malformed call");
  } else {
    SendFrame(FrameType::kReply, callId, reply);
  }
  EndCall(kFrameHeaderSize + body.size());
}

void Connection::EndCall(std::size_t bytes) {
  if (admission_.End(bytes)) IoLoop::Instance().Resume(shared_from_this());
}

void Connection::QueueInOrder(FrameType type, const std::uint8_t* body, std::size_t n) {
  {
    std::lock_guard<std::mutex> lock(strandMutex_);
    strandBytes_ += n;
    if (strandBytes_ > kMaxBacklogBytes) {
      // The deliveries of this process fall too far behind its peer: rather than let
      // memory grow without bound, the connection ends like one whose peer is gone.
      strand_.clear();
      strandBytes_ = 0;
    } else {
      strand_.push_back({type, std::vector<std::uint8_t>(body, body + n)});
      if (strandRunning_) return;
      strandRunning_ = true;
      auto self = shared_from_this();
      CallPool::Instance().Post(caller_.connection, [self] { self->DrainStrand(); });
      return;
    }
  }
  Close("deliveries fell behind, backlog full");
}

void Connection::DrainStrand() {
  while (true) {
    InOrder next;
    {
      std::lock_guard<std::mutex> lock(strandMutex_);
      if (strand_.empty() || Closed()) {
        strandRunning_ = false;
        return;
      }
      next = std::move(strand_.front());
      strand_.pop_front();
      strandBytes_ -= next.body.size();
    }
    if (next.type == FrameType::kRelease) {
      if (!ServeRelease(next.body)) Close("malformed or excess release");
      continue;
    }
    WireWriter ignored;
    if (ServeFrame(*this, next.body.data(), next.body.size(), true, {}, &ignored) == StubStatus::kMalformed)
      Close("malformed one-way call");
  }
}

bool Connection::ServeRelease(const std::vector<std::uint8_t>& body) {
  WireReader r(body.data(), body.size());
  const std::uint64_t id = r.U64();
  const std::uint32_t count = r.U32();
  if (!r.Ok() || !r.AtEnd() || count == 0) return false;
  Exported last;
  if (!TakeExport(id, count, &last)) return false;
  // A final release may take long (a session ending): it runs on the pool by itself.
  if (last.object)
    CallPool::Instance().Post(caller_.connection,
                              [gone = std::make_shared<Exported>(std::move(last))]() mutable { gone.reset(); });
  return true;
}

// ---- closing ----------------------------------------------------------------

void Connection::Close(const char* reason) {
  {
    std::lock_guard<std::mutex> lock(outMutex_);
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    out_.clear();
    outBytes_ = 0;
  }
  if (side_ == Side::kServer) Trace("rpc: connection of process %d closed: %s\n", static_cast<int>(peer_.pid), reason);
  ::shutdown(fd_, SHUT_RDWR);  // wakes the I/O loop, which then forgets the connection
  FailPendingCalls();
  auto self = shared_from_this();
  CallPool::Instance().Post(caller_.connection, [self] {
    self->ReleaseAllExports();
    if (auto handler = g_closedHandler.load()) handler(self->caller_, self->side_);
  });
}

void Connection::FailPendingCalls() {
  std::unordered_map<std::uint32_t, PendingCall*> failed;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pendingClosed_ = true;
    failed.swap(pending_);
  }
  for (auto& [id, call] : failed) {
    call->hr = RPC_E_DISCONNECTED;
    std::lock_guard<std::mutex> lock(call->mutex);
    call->done.store(true, std::memory_order_release);
    call->cv.notify_one();
  }
}

// ---- exported objects -----------------------------------------------------

std::uint64_t Connection::Export(IUnknown* identity) {
  std::lock_guard<std::mutex> lock(exportMutex_);
  if (exportsClosed_) return 0;
  if (auto it = exportIds_.find(identity); it != exportIds_.end()) {
    ++exports_[it->second].refs;
    return it->second;
  }
  const std::uint64_t id = ++lastExportId_;
  exports_.emplace(id, Exported{side_ == Side::kServer ? ModuleLockHold::Take() : ModuleLockHold(),
                                ComPtr<IUnknown>(identity), 1});
  exportIds_.emplace(identity, id);
  return id;
}

ComPtr<IUnknown> Connection::FindExport(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(exportMutex_);
  auto it = exports_.find(id);
  return it == exports_.end() ? nullptr : it->second.object;
}

bool Connection::ReleaseExport(std::uint64_t id, std::uint32_t count) {
  Exported last;  // released after the lock is dropped: it may run a final release
  return TakeExport(id, count, &last);
}

bool Connection::TakeExport(std::uint64_t id, std::uint32_t count, Exported* last) {
  std::lock_guard<std::mutex> lock(exportMutex_);
  auto it = exports_.find(id);
  if (it == exports_.end()) return true;  // disconnected meanwhile, or released on close
  if (count > it->second.refs) return false;
  it->second.refs -= count;
  if (it->second.refs != 0) return true;
  *last = std::move(it->second);
  exportIds_.erase(last->object.Get());
  exports_.erase(it);
  return true;
}

void Connection::DisconnectObject(IUnknown* identity) {
  Exported dropped;
  std::lock_guard<std::mutex> lock(exportMutex_);
  auto it = exportIds_.find(identity);
  if (it == exportIds_.end()) return;
  dropped = std::move(exports_[it->second]);
  exports_.erase(it->second);
  exportIds_.erase(it);
  // dropped is released after the lock (declared first, destroyed last)
}

void Connection::ReleaseAllExports() {
  std::unordered_map<std::uint64_t, Exported> dropped;
  {
    std::lock_guard<std::mutex> lock(exportMutex_);
    exportsClosed_ = true;
    dropped.swap(exports_);
    exportIds_.clear();
  }
  dropped.clear();
}

// ---- proxies ----------------------------------------------------------------

ComPtr<IUnknown> Connection::ProxyFor(std::uint64_t id, std::uint32_t mask) {
  std::lock_guard<std::mutex> lock(proxyMutex_);
  auto it = proxies_.find(id);
  if (it != proxies_.end() && it->second->TryAddRef()) {
    ProxyManager* proxy = it->second;
    ++proxy->remoteRefs_;
    proxy->mask_.fetch_or(mask);
    return ComPtr<IUnknown>::Attach(proxy);
  }
  // A manager in its final release gives back its own references; the new one counts
  // only this one.
  auto* proxy = new ProxyManager(shared_from_this(), id, mask);
  proxies_[id] = proxy;
  return ComPtr<IUnknown>::Attach(proxy);
}

void Connection::ProxyGone(ProxyManager* proxy) {
  std::uint32_t refs;
  {
    std::lock_guard<std::mutex> lock(proxyMutex_);
    auto it = proxies_.find(proxy->id_);
    if (it != proxies_.end() && it->second == proxy) proxies_.erase(it);
    refs = proxy->remoteRefs_;
  }
  if (Closed()) return;
  WireWriter w = NewFrame();
  w.U64(proxy->id_);
  w.U32(refs);
  Post(FrameType::kRelease, w);
}

}  // namespace rpc
