/*
 * Runs one controller link: an I/O thread reads and decodes frames, matches each reply to its
 * pending request by tag, passes events on, expires requests past their deadlines, and sends
 * keepalives. Send registers a request under mu_ before writing its frame, so that a quick reply
 * finds it. Writes are serialized by writeLock_, kept apart from mu_, so a stalled write never
 * blocks the bookkeeping. Completions, events and status reports are posted to the delivery and
 * reporter task threads, never run on the I/O thread. Close switches open_ off once and hands
 * every pending request over for completion with ROB_E_CONNECTION; the I/O thread then says BYE if
 * the owner closed, releases the socket and sets finished_.
 */
#include "components/link_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <system_error>
#include <utility>
#include <vector>

#include "common/timing.h"
#include "common/trace.h"
#include "components/ashlink_tcp.h"
#include "platform/codepage.h"
#include "platform/filetime.h"

namespace lp = link_protocol;
using link_tcp::Clock;
using link_tcp::Millis;

// The level bit is tested before any formatting, so a disabled trace costs one atomic load. The
// finished text is passed through "%s" so that a '%' inside it is not read as a format directive.
void LinkTrace(const std::atomic<ULONG>& level, ULONG bit, const char* format, ...) {
  if ((level.load(std::memory_order_relaxed) & bit) == 0) return;
  va_list args;
  va_start(args, format);
  const std::string text = FormatTraceText(format, args);
  va_end(args);
  Trace("%s", text.c_str());
}

namespace {

// Replies to these services are byte strings; all others are Windows-1252 text.
constexpr ULONG kServiceMultiSubscription = 0x200;
constexpr ULONG kServiceBinaryCommand = 0x201;

// The reply's data as the requester receives it: raw bytes for the binary services,
// text from the ANSI code page otherwise. Null only when memory runs out.
BSTR ReplyData(ULONG service, const std::vector<std::uint8_t>& bytes) {
  // The binary services keep the bytes as they are: the BSTR's length counts bytes and may include
  // zeros. For example, a 3-byte reply to 0x201 gives a 3-byte BSTR, while the same bytes for any
  // other service become 3 UTF-16 characters.
  const char* raw = reinterpret_cast<const char*>(bytes.data());
  if (service == kServiceMultiSubscription || service == kServiceBinaryCommand)
    return SysAllocStringByteLen(raw, static_cast<UINT>(bytes.size()));
  const std::u16string text = AnsiToWide(std::string_view(raw, bytes.size()));
  return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

// Completes one request; data (owned, may be null: VT_EMPTY) is freed afterwards.
void CompleteRequest(const PendingRequest& request, HRESULT status, ULONG count, BSTR data) {
  RobCompleteData record{};
  record.status = status;
  // With no data the variant stays VT_EMPTY; when data is given, the record takes ownership of it.
  VariantInit(&record.data);
  if (data != nullptr) {
    record.data.vt = VT_BSTR;
    record.data.bstrVal = data;
  }
  record.userDef = request.userDef;
  record.count = count;
  // A throwing client is traced and contained, so the task thread that runs this completion goes
  // on to the next one.
  try {
    request.callback->Complete(&record);
  } catch (...) {
    TraceError("CAshlink: client Complete threw, tag=%u", request.tag);
  }
  // Frees data, which the record now owns, after the client has returned.
  VariantClear(&record.data);
}

void ReportStatus(_IAshlinkMonitor* monitor, ERCStatus status, FILETIME at) {
  try {
    monitor->Status(status, &at);
  } catch (...) {
    TraceError("CAshlink: monitor Status threw, status=%d", static_cast<int>(status));
  }
}

// kDropped yields no status, so the monitor hears nothing when the link is released; each of the
// other ends maps to one ERCStatus.
std::optional<ERCStatus> ReportOf(LinkEnd end) {
  switch (end) {
    case LinkEnd::kByOwner:
      return BRENNIC_DISCONNECT;
    case LinkEnd::kLost:
      return BRENNIC_LINK_DOWN;
    case LinkEnd::kFault:
      return BRENNIC_COMM_ERROR;
    case LinkEnd::kDropped:
      break;
  }
  return std::nullopt;
}

const char* EndName(LinkEnd end) {
  switch (end) {
    case LinkEnd::kByOwner:
      return "closed by its owner";
    case LinkEnd::kLost:
      return "lost";
    case LinkEnd::kFault:
      return "protocol fault";
    case LinkEnd::kDropped:
      return "link released";
  }
  return "?";
}

}  // namespace

// The time is taken when the status is posted, not when it is reported, so the monitor gets the
// moment of the change even when the reporter is behind. The lambda holds its own ComPtr, which
// keeps the monitor alive until the task runs.
void PostStatus(LinkTaskThread& reporter, ComPtr<_IAshlinkMonitor> monitor, ERCStatus status) {
  FILETIME at;
  CoFileTimeNow(&at);
  reporter.Post([monitor, status, at] { ReportStatus(monitor.Get(), status, at); });
}

// mu_ is held while the thread starts and CONNECT is posted. The I/O thread's first IsOpen, and
// any Close it makes, wait for mu_, so CONNECT is queued ahead of any end status. The lambda holds
// a shared_ptr, so the connection outlives its thread. If the thread cannot be created, the link
// is marked closed and no CONNECT is posted.
bool LinkConnection::Start(const std::shared_ptr<LinkConnection>& self, std::thread* thread) {
  std::lock_guard<std::mutex> hold(self->mu_);
  try {
    *thread = std::thread([self] { self->Run(); });
  } catch (const std::system_error&) {
    self->open_ = false;
    return false;
  }
  PostStatus(*self->s_.reporter, self->s_.monitor, BRENNIC_CONNECT);
  return true;
}

bool LinkConnection::IsOpen() const {
  std::lock_guard<std::mutex> hold(mu_);
  return open_;
}

HRESULT LinkConnection::Send(const BYTE* buffer, ULONG size, ULONG service, ComPtr<_IRobCallback> callback,
                             ULONG userDef, DWORD timeoutMs) {
  std::uint32_t tag;
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (!open_) return ROB_E_NOT_CONNECTED;
    tag = NextTagLocked();
  }
  // The frame is built outside the lock; the tag is already reserved, because NextTagLocked skips
  // tags that are pending.
  const lp::Frame frame = lp::RequestFrame(tag, service, buffer, size);
  // Registered before the write, so that a quick reply finds its request. The I/O
  // thread is woken only when the request's deadline comes before the time it sleeps
  // towards: most requests are answered long before, and a wake-up per request would
  // cost a thread switch on every command.
  const bool tracked = static_cast<bool>(callback);
  if (tracked) {
    const Clock::time_point deadline = Clock::now() + Millis(timeoutMs);
    bool nearest = false;
    {
      std::lock_guard<std::mutex> hold(mu_);
      // Checked again because Close may have run between the two locked sections. A request added
      // after Close had emptied pending_ would never be completed.
      if (!open_) return ROB_E_NOT_CONNECTED;
      pending_.emplace(tag, PendingRequest{tag, service, userDef, std::move(callback), deadline});
      nearest = deadline < sleepsUntil_;
    }
    if (nearest) Wake();
  }
  LinkTrace(Level(), kLinkTraceFrames, "CAshlink %s: REQUEST tag=%u service=0x%x bytes=%u\n", s_.address.c_str(), tag,
            service, size);
  if (Write(frame)) return S_OK;
  // If the request is still ours, the caller reports the failure. If the link's end
  // already took it, the link completes it, so the send must not count as failed.
  const bool ours = tracked && Take(tag).has_value();
  // Any failed write ends the link. If the link is already closed, Close returns false and nothing
  // is reported twice.
  Close(LinkEnd::kLost);
  return ours || !tracked ? ROB_E_CONNECTION : S_OK;
}

// Only the first call does anything and returns true; every later call returns false.
bool LinkConnection::Close(LinkEnd end) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (!open_) return false;
    open_ = false;
    if (!pending_.empty()) {
      std::vector<PendingRequest> cut;
      for (auto& [tag, request] : pending_) cut.push_back(std::move(request));
      pending_.clear();
      // The cut requests are posted before the status report on the same reporter thread, so their
      // ROB_E_CONNECTION completions come ahead of the monitor's report of the end.
      s_.reporter->Post([cut] {
        for (const PendingRequest& request : cut) CompleteRequest(request, ROB_E_CONNECTION, 0, nullptr);
      });
    }
    if (std::optional<ERCStatus> report = ReportOf(end)) PostStatus(*s_.reporter, s_.monitor, *report);
  }
  LinkTrace(Level(), kLinkTraceConnection, "CAshlink %s: link ended, %s\n", s_.address.c_str(), EndName(end));
  // The I/O thread says BYE on its way out: here a write in progress would have to be
  // waited for, and Disconnect must not wait behind a stalled socket.
  if (end == LinkEnd::kByOwner) sayBye_.store(true);
  // Wakes the I/O thread from poll so it notices that open_ is false and leaves Serve.
  Wake();
  return true;
}

// Copies under mu_ and traces afterwards, so tracing never holds the lock. An overdue request
// shows a negative "due in".
void LinkConnection::Dump() const {
  std::vector<PendingRequest> copy;
  bool open;
  {
    std::lock_guard<std::mutex> hold(mu_);
    open = open_;
    for (const auto& [tag, request] : pending_) copy.push_back(request);
  }
  Trace("CAshlink %s: %s, system %s, controller %u.%u, %zu pending\n", s_.address.c_str(), open ? "up" : "down",
        WideToUtf8(AnsiToWide(s_.peer.systemId)).c_str(), s_.peer.controllerMajor, s_.peer.controllerMinor,
        copy.size());
  const Clock::time_point now = Clock::now();
  for (const PendingRequest& request : copy) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(request.deadline - now).count();
    Trace("CAshlink pending tag=%u service=0x%x userDef=0x%x due in %lld ms\n", request.tag, request.service,
          request.userDef, static_cast<long long>(left));
  }
}

void LinkConnection::Run() {
  std::optional<LinkEnd> end;
  try {
    end = Serve();
  } catch (const std::exception&) {
    TraceError("CAshlink %s: I/O thread out of memory", s_.address.c_str());
    end = LinkEnd::kLost;
  }
  // end is empty when Serve saw the link already closed by someone else, who has already called
  // Close.
  if (end) Close(*end);
  if (sayBye_.load()) SendBye();
  ReleaseSocket();
  // Set last, once the socket is gone, so the owner can tell that nothing more will touch it.
  finished_.store(true);
}

std::optional<LinkEnd> LinkConnection::Serve() {
  // Starting from now makes the receive interval count from the start of serving.
  Clock::time_point lastFrame = Clock::now();
  for (;;) {
    if (std::optional<LinkEnd> end = HandleFrames(&lastFrame)) return end;
    if (!IsOpen()) return std::nullopt;
    const Clock::time_point now = Clock::now();
    // Example: with rcvInterval 5000, 5000 ms without any complete frame, keepalives included,
    // ends the link as lost.
    if (s_.rcvInterval > 0 && now - lastFrame >= Millis(s_.rcvInterval)) {
      LinkTrace(Level(), kLinkTraceConnection, "CAshlink %s: nothing received for %u ms\n", s_.address.c_str(),
                s_.rcvInterval);
      return LinkEnd::kLost;
    }
    if (s_.sendInterval > 0 && now - LastSend() >= Millis(s_.sendInterval) && !SendKeepalive())
      return LinkEnd::kLost;
    ExpireRequests(now);
    if (!ReadSome(NextWake(lastFrame))) return LinkEnd::kLost;
  }
}

// Drains every complete frame already decoded before the next read. A frame of any type, keepalive
// included, refreshes lastFrame.
std::optional<LinkEnd> LinkConnection::HandleFrames(Clock::time_point* lastFrame) {
  lp::Frame frame;
  for (;;) {
    switch (s_.decoder.Next(&frame)) {
      case lp::FrameDecoder::Result::kNeedMore:
        return std::nullopt;
      case lp::FrameDecoder::Result::kError:
        TraceError("CAshlink %s: bad frame from the controller (%s)", s_.address.c_str(),
                   lp::FrameErrorName(s_.decoder.error()));
        return LinkEnd::kFault;
      case lp::FrameDecoder::Result::kFrame:
        break;
    }
    *lastFrame = Clock::now();
    // Once the link is closed, frames still buffered are dropped undispatched.
    if (!IsOpen()) return std::nullopt;
    if (std::optional<LinkEnd> end = Dispatch(frame)) return end;
  }
}

std::optional<LinkEnd> LinkConnection::Dispatch(lp::Frame& frame) {
  switch (frame.type) {
    case lp::FrameType::kReply:
      CompleteReply(frame);
      return std::nullopt;
    case lp::FrameType::kEvent:
      DeliverEvent(frame);
      return std::nullopt;
    case lp::FrameType::kKeepalive:
      return std::nullopt;
    case lp::FrameType::kBye:
      LinkTrace(Level(), kLinkTraceConnection, "CAshlink %s: the controller said BYE\n", s_.address.c_str());
      return LinkEnd::kLost;
    // Handshake frames and requests are never valid from the controller here, so they count as a
    // protocol fault.
    case lp::FrameType::kHello:
    case lp::FrameType::kHelloReply:
    case lp::FrameType::kRequest:
      break;
  }
  TraceError("CAshlink %s: unexpected %s frame from the controller", s_.address.c_str(),
             lp::FrameTypeName(frame.type));
  return LinkEnd::kFault;
}

void LinkConnection::CompleteReply(lp::Frame& frame) {
  // A reply for a tag that has already expired or been cut by Close finds nothing, and is traced
  // and ignored.
  std::optional<PendingRequest> request = Take(frame.tag);
  if (!request) {
    LinkTrace(Level(), kLinkTraceFrames, "CAshlink %s: REPLY tag=%u answers nothing pending\n", s_.address.c_str(),
              frame.tag);
    return;
  }
  LinkTrace(Level(), kLinkTraceFrames, "CAshlink %s: REPLY tag=%u status=0x%x count=%u bytes=%zu\n",
            s_.address.c_str(), frame.tag, static_cast<unsigned>(frame.status), frame.count, frame.bytes.size());
  // The bytes are converted on the delivery thread, off the I/O thread. If the BSTR cannot be
  // allocated, the controller's status is replaced by E_OUTOFMEMORY.
  s_.delivery->Post([request = std::move(*request), status = frame.status, count = frame.count,
                     bytes = std::move(frame.bytes)] {
    BSTR data = ReplyData(request.service, bytes);
    CompleteRequest(request, data != nullptr ? status : E_OUTOFMEMORY, count, data);
  });
}

void LinkConnection::DeliverEvent(lp::Frame& frame) {
  LinkTrace(Level(), kLinkTraceFrames, "CAshlink %s: EVENT service=0x%x bytes=%zu\n", s_.address.c_str(),
            frame.service, frame.bytes.size());
  // shared_from_this keeps the connection, and with it s_.unsolicited, alive until the event has
  // been delivered.
  s_.delivery->Post([self = shared_from_this(), service = frame.service, bytes = std::move(frame.bytes)]() mutable {
    try {
      self->s_.unsolicited->Event(service, static_cast<LONG>(bytes.size()), bytes.data());
    } catch (...) {
      TraceError("CAshlink %s: Event threw, service=0x%x", self->s_.address.c_str(), service);
    }
  });
}

void LinkConnection::ExpireRequests(Clock::time_point now) {
  std::vector<PendingRequest> expired;
  {
    std::lock_guard<std::mutex> hold(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      // The test is strict, so a deadline equal to now counts as expired.
      if (it->second.deadline > now) {
        ++it;
        continue;
      }
      expired.push_back(std::move(it->second));
      it = pending_.erase(it);
    }
  }
  if (expired.empty()) return;
  for (const PendingRequest& request : expired)
    LinkTrace(Level(), kLinkTraceFrames, "CAshlink %s: tag=%u timed out\n", s_.address.c_str(), request.tag);
  s_.delivery->Post([expired = std::move(expired)] {
    for (const PendingRequest& request : expired) CompleteRequest(request, ROB_E_LINK_TIMEOUT, 0, nullptr);
  });
}

// Waits for bytes, a wake-up or wakeAt, and feeds what arrived to the decoder.
// False when the controller closed the connection or the socket failed.
bool LinkConnection::ReadSome(Clock::time_point wakeAt) {
  // The socket and the wake descriptor are polled together, so Close, or Send with a nearer
  // deadline, can cut the sleep short.
  pollfd fds[2] = {{s_.socket.Get(), POLLIN, 0}, {s_.wake.Get(), POLLIN, 0}};
  const int n = ::poll(fds, 2, link_tcp::PollTimeout(wakeAt));
  // An interrupted poll is not a failure: the caller just loops again.
  if (n < 0) return errno == EINTR;
  if (fds[1].revents != 0) {
    std::uint64_t count;
    // Reads until nothing more comes, so every pending wake-up is consumed at once and the next
    // poll does not return straight away.
    while (::read(s_.wake.Get(), &count, sizeof count) > 0) {
    }
  }
  if (fds[0].revents == 0) return true;
  const ssize_t got = ::recv(s_.socket.Get(), readBuffer_.data(), readBuffer_.size(), 0);
  if (got > 0) {
    s_.decoder.Feed(readBuffer_.data(), static_cast<std::size_t>(got));
    return true;
  }
  // A read of 0 (orderly shutdown by the controller) or any other error ends the link.
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  LinkTrace(Level(), kLinkTraceConnection, "CAshlink %s: connection closed by the controller\n", s_.address.c_str());
  return false;
}

// Example: lastFrame t with rcvInterval 5000, last send t+200 with sendInterval 1000, and one
// request due t+3000 give t+1200. sleepsUntil_ is published under mu_ for Send to compare against.
Clock::time_point LinkConnection::NextWake(Clock::time_point lastFrame) {
  Clock::time_point next = Clock::time_point::max();
  if (s_.rcvInterval > 0) next = std::min(next, lastFrame + Millis(s_.rcvInterval));
  if (s_.sendInterval > 0) next = std::min(next, LastSend() + Millis(s_.sendInterval));
  std::lock_guard<std::mutex> hold(mu_);
  for (const auto& [tag, request] : pending_) next = std::min(next, request.deadline);
  sleepsUntil_ = next;
  return next;
}

bool LinkConnection::Write(const lp::Frame& frame) {
  const std::vector<std::uint8_t> bytes = lp::Encode(frame);
  // writeLock_ keeps frames from different threads from interleaving on the socket; the encoding
  // is done before it is taken.
  std::lock_guard<std::mutex> hold(writeLock_);
  return WriteLocked(bytes);
}

// A keepalive only shows that the link is alive, and the write that holds the socket
// shows as much once it is through. Waiting behind it, up to a whole write stall,
// would stop the reading: the keepalive is skipped, and falls due again one send
// interval later.
bool LinkConnection::SendKeepalive() {
  std::unique_lock<std::mutex> hold(writeLock_, std::try_to_lock);
  if (!hold.owns_lock()) {
    lastSend_.store(Clock::now().time_since_epoch().count());
    return true;
  }
  return WriteLocked(lp::Encode(lp::KeepaliveFrame()));
}

// writeLock_ held.
bool LinkConnection::WriteLocked(const std::vector<std::uint8_t>& bytes) {
  // The socket is empty once ReleaseSocket has run, so late writers fail here instead of using a
  // closed descriptor.
  if (!s_.socket) return false;
  // Example: a write that cannot finish within timing::kLinkWriteStall fails, and the link is then
  // closed.
  const Clock::time_point giveUp = Clock::now() + Millis(Ms(timing::kLinkWriteStall));
  if (!link_tcp::SendAll(s_.socket.Get(), bytes.data(), bytes.size(), giveUp)) {
    LinkTrace(Level(), kLinkTraceConnection, "CAshlink %s: write failed\n", s_.address.c_str());
    return false;
  }
  lastSend_.store(Clock::now().time_since_epoch().count());
  return true;
}

// Best effort: a BYE goes out only if the socket is free and has room at once.
void LinkConnection::SendBye() {
  // MSG_DONTWAIT keeps a full socket from blocking the exit, MSG_NOSIGNAL keeps a closed peer from
  // raising SIGPIPE, and the result is ignored.
  std::lock_guard<std::mutex> hold(writeLock_);
  if (!s_.socket) return;
  const std::vector<std::uint8_t> bye = lp::Encode(lp::ByeFrame());
  [[maybe_unused]] const ssize_t sent = ::send(s_.socket.Get(), bye.data(), bye.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void LinkConnection::ReleaseSocket() {
  // Taking writeLock_ means the socket is never closed while a write is in progress.
  std::lock_guard<std::mutex> hold(writeLock_);
  s_.socket.Reset();
}

void LinkConnection::Wake() {
  const std::uint64_t one = 1;
  // Makes the wake descriptor readable, so poll in ReadSome returns; a failed write is ignored.
  [[maybe_unused]] const ssize_t written = ::write(s_.wake.Get(), &one, sizeof one);
}

// 0 is never handed out, and a tag still awaiting its reply is skipped, so no two pending requests
// share a tag.
std::uint32_t LinkConnection::NextTagLocked() {
  do {
    ++lastTag_;
  } while (lastTag_ == 0 || pending_.count(lastTag_) != 0);
  return lastTag_;
}

// Take, Close and ExpireRequests each remove requests under mu_, so every request is handed to
// exactly one of them and completed once.
std::optional<PendingRequest> LinkConnection::Take(std::uint32_t tag) {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = pending_.find(tag);
  if (it == pending_.end()) return std::nullopt;
  PendingRequest request = std::move(it->second);
  pending_.erase(it);
  return request;
}
