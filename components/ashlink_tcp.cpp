#include "components/ashlink_tcp.h"

#include "components/component_class_factory.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <functional>
#include <map>
#include <new>
#include <system_error>
#include <utility>

#include "common/timing.h"
#include "common/trace.h"
#include "components/link_protocol.h"
#include "platform/codepage.h"
#include "platform/filetime.h"
#include "platform/text_rules.h"

namespace lp = link_protocol;
using Clock = std::chrono::steady_clock;

namespace {

// Replies to these services are byte strings; all others are Windows-1252 text.
constexpr ULONG kServiceMultiSubscription = 0x200;
constexpr ULONG kServiceBinaryCommand = 0x201;
// The largest RAD buffer a REQUEST frame carries (tag and service come first).
constexpr ULONG kMaxRequestBytes = lp::kMaxBody - 8;

std::chrono::milliseconds Millis(DWORD ms) { return std::chrono::milliseconds(ms); }

// Milliseconds from now until `at`, rounded up, for poll: 0 when past, -1 for never.
int PollTimeout(Clock::time_point at) {
  if (at == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

void LinkTrace(const std::atomic<ULONG>& level, ULONG bit, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void LinkTrace(const std::atomic<ULONG>& level, ULONG bit, const char* format, ...) {
  if ((level.load(std::memory_order_relaxed) & bit) == 0) return;
  va_list args;
  va_start(args, format);
  const std::string text = FormatTraceText(format, args);
  va_end(args);
  Trace("%s", text.c_str());
}

// Owns one file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { Reset(); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// --- Socket helpers -----------------------------------------------------------------

// Waits until fd shows one of `events` (or an error) or `giveUp` passes.
bool WaitFor(int fd, short events, Clock::time_point giveUp) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, PollTimeout(giveUp));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Writes all of data to the non-blocking socket, waiting for room until giveUp.
bool SendAll(int fd, const std::uint8_t* data, std::size_t size, Clock::time_point giveUp) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLOUT, giveUp)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// A connected, non-blocking socket to one resolved address, or none by giveUp.
UniqueFd DialOne(const addrinfo& address, Clock::time_point giveUp) {
  UniqueFd fd(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol));
  if (!fd) return fd;
  if (::connect(fd.Get(), address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS || !WaitFor(fd.Get(), POLLOUT, giveUp)) return UniqueFd();
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return UniqueFd();
  }
  const int on = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Tries each address of host:port in turn, all within one time-out.
UniqueFd DialTcp(const std::string& host, ULONG port) {
  const Clock::time_point giveUp = Clock::now() + Millis(Ms(timing::kLinkConnectTimeout));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return UniqueFd();
  UniqueFd fd;
  for (const addrinfo* a = found; a != nullptr && !fd && Clock::now() < giveUp; a = a->ai_next) fd = DialOne(*a, giveUp);
  ::freeaddrinfo(found);
  return fd;
}

// Sends HELLO and reads the controller's HELLO_REPLY into *reply. Whatever the
// controller sent after the reply stays in *decoder for the I/O thread.
bool Handshake(int fd, ULONG sendInterval, ULONG rcvInterval, lp::FrameDecoder* decoder, lp::Frame* reply,
               const std::string& address) {
  const Clock::time_point giveUp = Clock::now() + Millis(Ms(timing::kLinkHelloTimeout));
  const std::vector<std::uint8_t> hello = lp::Encode(lp::HelloFrame(sendInterval, rcvInterval));
  if (!SendAll(fd, hello.data(), hello.size(), giveUp)) {
    TraceError("CAshlink %s: cannot send HELLO", address.c_str());
    return false;
  }
  for (;;) {
    switch (decoder->Next(reply)) {
      case lp::FrameDecoder::Result::kFrame:
        if (reply->type == lp::FrameType::kHelloReply) return true;
        TraceError("CAshlink %s: %s instead of HELLO_REPLY", address.c_str(), lp::FrameTypeName(reply->type));
        return false;
      case lp::FrameDecoder::Result::kError:
        TraceError("CAshlink %s: bad HELLO_REPLY (%s)", address.c_str(), lp::FrameErrorName(decoder->error()));
        return false;
      case lp::FrameDecoder::Result::kNeedMore:
        break;
    }
    if (!WaitFor(fd, POLLIN, giveUp)) {
      TraceError("CAshlink %s: no HELLO_REPLY in time", address.c_str());
      return false;
    }
    std::array<std::uint8_t, 4096> chunk;
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n > 0) {
      decoder->Feed(chunk.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      TraceError("CAshlink %s: the controller closed the connection during the hello", address.c_str());
      return false;
    }
  }
}

// Whether the hello reply names a controller this link may talk to.
bool AcceptPeer(const lp::Frame& reply, const std::u16string& sysid, const std::string& address) {
  if (reply.protocolMajor != lp::kProtocolMajor) {
    TraceError("CAshlink %s: controller speaks protocol %u.%u, not %u.x", address.c_str(), reply.protocolMajor,
               reply.protocolMinor, lp::kProtocolMajor);
    return false;
  }
  if (!sysid.empty() && !EqualNoCase(AnsiToWide(reply.systemId), sysid)) {
    TraceError("CAshlink %s: controller is system %s, expected %s", address.c_str(),
               WideToUtf8(AnsiToWide(reply.systemId)).c_str(), WideToUtf8(sysid).c_str());
    return false;
  }
  return true;
}

// --- Calls out --------------------------------------------------------------------

struct PendingRequest {
  std::uint32_t tag = 0;
  ULONG service = 0;
  ULONG userDef = 0;
  ComPtr<_IRobCallback> callback;
  Clock::time_point deadline;
};

// The reply's data as the requester receives it: raw bytes for the binary services,
// text from the ANSI code page otherwise. Null only when memory runs out.
BSTR ReplyData(ULONG service, const std::vector<std::uint8_t>& bytes) {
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
  VariantInit(&record.data);
  if (data != nullptr) {
    record.data.vt = VT_BSTR;
    record.data.bstrVal = data;
  }
  record.userDef = request.userDef;
  record.count = count;
  try {
    request.callback->Complete(&record);
  } catch (...) {
    TraceError("CAshlink: client Complete threw, tag=%u", request.tag);
  }
  VariantClear(&record.data);
}

void ReportStatus(_IAshlinkMonitor* monitor, ERCStatus status, FILETIME at) {
  try {
    monitor->Status(status, &at);
  } catch (...) {
    TraceError("CAshlink: monitor Status threw, status=%d", static_cast<int>(status));
  }
}

HRESULT QueryCallback(IUnknown* given, ComPtr<_IRobCallback>* callback) {
  try {
    return given->QueryInterface(IID__IRobCallback, reinterpret_cast<void**>(callback->ReleaseAndGetAddressOf()));
  } catch (...) {
    TraceError("CAshlink: client QueryInterface threw");
    return E_NOINTERFACE;
  }
}

}  // namespace

// --- LinkReporter -----------------------------------------------------------------

// The link's reporter thread: runs posted tasks one after another, in order. Post
// never runs a task on the caller's thread, so callers may post while holding locks.
class LinkReporter {
 public:
  // Null when the thread cannot be made.
  static std::shared_ptr<LinkReporter> Start() {
    try {
      auto reporter = std::make_shared<LinkReporter>();
      reporter->thread_ = std::thread([reporter] { reporter->Run(); });
      return reporter;
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

  // Runs what is queued, then ends the thread. Joins it, unless called on it: then
  // the thread finishes the queue on its own (it holds its own reference).
  void Stop() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(mu_);
    for (;;) {
      wake_.wait(hold, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      hold.unlock();
      task();
      task = nullptr;  // its references go before the lock is taken again
      hold.lock();
    }
  }

  std::mutex mu_;  // leaf
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::thread thread_;
};

namespace {

void PostStatus(LinkReporter& reporter, ComPtr<_IAshlinkMonitor> monitor, ERCStatus status) {
  FILETIME at;
  CoFileTimeNow(&at);
  reporter.Post([monitor, status, at] { ReportStatus(monitor.Get(), status, at); });
}

}  // namespace

// --- LinkConnection ---------------------------------------------------------------

namespace {

// How a link ended; every end but kDropped is reported.
enum class LinkEnd {
  kByOwner,   // Disconnect, Reconnect, or Connect over an open link: DISCONNECT
  kLost,      // the controller closed, said BYE, went silent, or a write failed: LINK_DOWN
  kFault,     // the controller broke the protocol: COMM_ERROR
  kDropped,   // the link object went away: no report
};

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

// Everything a connection starts with, gathered by Connect.
struct LinkSetup {
  UniqueFd socket;
  UniqueFd wake;  // eventfd: rouses the I/O thread
  lp::FrameDecoder decoder;
  lp::Frame peer;  // the HELLO_REPLY
  std::string address;
  ULONG sendInterval = 0;
  ULONG rcvInterval = 0;
  ComPtr<_IAshlinkMonitor> monitor;
  ComPtr<_IRobUnsolicited> unsolicited;
  std::shared_ptr<LinkReporter> reporter;
  std::shared_ptr<std::atomic<ULONG>> traceLevel;
};

}  // namespace

// One open TCP link, from the hello to its end. Shared by the link object and the
// I/O thread, so either may let go first.
class LinkConnection {
 public:
  explicit LinkConnection(LinkSetup setup) : s_(std::move(setup)) {}

  // Starts the I/O thread into *thread and queues the CONNECT report ahead of any
  // report the thread could make. False, with the link closed and nothing reported,
  // when the thread cannot be made.
  static bool Start(const std::shared_ptr<LinkConnection>& self, std::thread* thread) {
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

  bool IsOpen() const {
    std::lock_guard<std::mutex> hold(mu_);
    return open_;
  }
  bool Finished() const { return finished_.load(); }

  HRESULT Send(const BYTE* buffer, ULONG size, ULONG service, ComPtr<_IRobCallback> callback, ULONG userDef,
               DWORD timeoutMs);
  // Ends the link. The first call wins and returns true: it hands the cut-off requests
  // and the report of `end` to the reporter thread. Later calls do nothing.
  bool Close(LinkEnd end);
  void Dump() const;

 private:
  void Run();
  // The I/O loop; the end to close with, or nullopt when someone else closed the link.
  std::optional<LinkEnd> Serve();
  std::optional<LinkEnd> HandleFrames(Clock::time_point* lastFrame);
  std::optional<LinkEnd> Dispatch(lp::Frame& frame);
  void CompleteReply(const lp::Frame& frame);
  void DeliverEvent(lp::Frame& frame);
  void ExpireRequests(Clock::time_point now);
  bool ReadSome(Clock::time_point wakeAt);
  // When the I/O thread must wake next, recorded as the time it sleeps towards.
  Clock::time_point NextWake(Clock::time_point lastFrame);

  bool Write(const lp::Frame& frame);
  void SendBye();
  void ReleaseSocket();
  void Wake();
  Clock::time_point LastSend() const { return Clock::time_point(Clock::duration(lastSend_.load())); }

  std::uint32_t NextTagLocked();
  std::optional<PendingRequest> Take(std::uint32_t tag);
  const std::atomic<ULONG>& Level() const { return *s_.traceLevel; }

  // Set up by Connect; the socket is written under writeLock_, read only by the I/O
  // thread, and closed by it (under writeLock_) when it ends. decoder is the I/O
  // thread's.
  LinkSetup s_;

  mutable std::mutex mu_;
  bool open_ = true;                                // guarded by mu_
  std::uint32_t lastTag_ = 0;                       // guarded by mu_
  std::map<std::uint32_t, PendingRequest> pending_;  // guarded by mu_
  // The I/O thread's next wake-up, written under mu_ with the pending requests in view:
  // a send needs to wake it only for a deadline before that.
  Clock::time_point sleepsUntil_ = Clock::time_point::min();  // guarded by mu_

  std::mutex writeLock_;  // one frame at a time on the socket
  std::atomic<Clock::rep> lastSend_{Clock::now().time_since_epoch().count()};
  std::atomic<bool> finished_{false};
  std::atomic<bool> sayBye_{false};  // closed by its owner: the I/O thread says BYE as it ends
  std::array<std::uint8_t, 65536> readBuffer_;  // the I/O thread's
};

HRESULT LinkConnection::Send(const BYTE* buffer, ULONG size, ULONG service, ComPtr<_IRobCallback> callback,
                             ULONG userDef, DWORD timeoutMs) {
  std::uint32_t tag;
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (!open_) return ROB_E_NOT_CONNECTED;
    tag = NextTagLocked();
  }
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
  Close(LinkEnd::kLost);
  return ours || !tracked ? ROB_E_CONNECTION : S_OK;
}

bool LinkConnection::Close(LinkEnd end) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (!open_) return false;
    open_ = false;
    if (!pending_.empty()) {
      std::vector<PendingRequest> cut;
      for (auto& [tag, request] : pending_) cut.push_back(std::move(request));
      pending_.clear();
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
  Wake();
  return true;
}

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
  if (end) Close(*end);
  if (sayBye_.load()) SendBye();
  ReleaseSocket();
  finished_.store(true);
}

std::optional<LinkEnd> LinkConnection::Serve() {
  Clock::time_point lastFrame = Clock::now();
  for (;;) {
    if (std::optional<LinkEnd> end = HandleFrames(&lastFrame)) return end;
    if (!IsOpen()) return std::nullopt;
    const Clock::time_point now = Clock::now();
    if (s_.rcvInterval > 0 && now - lastFrame >= Millis(s_.rcvInterval)) {
      LinkTrace(Level(), kLinkTraceConnection, "CAshlink %s: nothing received for %u ms\n", s_.address.c_str(),
                s_.rcvInterval);
      return LinkEnd::kLost;
    }
    if (s_.sendInterval > 0 && now - LastSend() >= Millis(s_.sendInterval) && !Write(lp::KeepaliveFrame()))
      return LinkEnd::kLost;
    ExpireRequests(now);
    if (!ReadSome(NextWake(lastFrame))) return LinkEnd::kLost;
  }
}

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
    case lp::FrameType::kHello:
    case lp::FrameType::kHelloReply:
    case lp::FrameType::kRequest:
      break;
  }
  TraceError("CAshlink %s: unexpected %s frame from the controller", s_.address.c_str(),
             lp::FrameTypeName(frame.type));
  return LinkEnd::kFault;
}

void LinkConnection::CompleteReply(const lp::Frame& frame) {
  std::optional<PendingRequest> request = Take(frame.tag);
  if (!request) {
    LinkTrace(Level(), kLinkTraceFrames, "CAshlink %s: REPLY tag=%u answers nothing pending\n", s_.address.c_str(),
              frame.tag);
    return;
  }
  LinkTrace(Level(), kLinkTraceFrames, "CAshlink %s: REPLY tag=%u status=0x%x count=%u bytes=%zu\n",
            s_.address.c_str(), frame.tag, static_cast<unsigned>(frame.status), frame.count, frame.bytes.size());
  BSTR data = ReplyData(request->service, frame.bytes);
  CompleteRequest(*request, data != nullptr ? frame.status : E_OUTOFMEMORY, frame.count, data);
}

void LinkConnection::DeliverEvent(lp::Frame& frame) {
  LinkTrace(Level(), kLinkTraceFrames, "CAshlink %s: EVENT service=0x%x bytes=%zu\n", s_.address.c_str(),
            frame.service, frame.bytes.size());
  try {
    s_.unsolicited->Event(frame.service, static_cast<LONG>(frame.bytes.size()), frame.bytes.data());
  } catch (...) {
    TraceError("CAshlink %s: Event threw, service=0x%x", s_.address.c_str(), frame.service);
  }
}

void LinkConnection::ExpireRequests(Clock::time_point now) {
  std::vector<PendingRequest> expired;
  {
    std::lock_guard<std::mutex> hold(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.deadline > now) {
        ++it;
        continue;
      }
      expired.push_back(std::move(it->second));
      it = pending_.erase(it);
    }
  }
  for (const PendingRequest& request : expired) {
    LinkTrace(Level(), kLinkTraceFrames, "CAshlink %s: tag=%u timed out\n", s_.address.c_str(), request.tag);
    CompleteRequest(request, ROB_E_LINK_TIMEOUT, 0, nullptr);
  }
}

// Waits for bytes, a wake-up or wakeAt, and feeds what arrived to the decoder.
// False when the controller closed the connection or the socket failed.
bool LinkConnection::ReadSome(Clock::time_point wakeAt) {
  pollfd fds[2] = {{s_.socket.Get(), POLLIN, 0}, {s_.wake.Get(), POLLIN, 0}};
  const int n = ::poll(fds, 2, PollTimeout(wakeAt));
  if (n < 0) return errno == EINTR;
  if (fds[1].revents != 0) {
    std::uint64_t count;
    while (::read(s_.wake.Get(), &count, sizeof count) > 0) {
    }
  }
  if (fds[0].revents == 0) return true;
  const ssize_t got = ::recv(s_.socket.Get(), readBuffer_.data(), readBuffer_.size(), 0);
  if (got > 0) {
    s_.decoder.Feed(readBuffer_.data(), static_cast<std::size_t>(got));
    return true;
  }
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  LinkTrace(Level(), kLinkTraceConnection, "CAshlink %s: connection closed by the controller\n", s_.address.c_str());
  return false;
}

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
  std::lock_guard<std::mutex> hold(writeLock_);
  if (!s_.socket) return false;
  const Clock::time_point giveUp = Clock::now() + Millis(Ms(timing::kLinkWriteStall));
  if (!SendAll(s_.socket.Get(), bytes.data(), bytes.size(), giveUp)) {
    LinkTrace(Level(), kLinkTraceConnection, "CAshlink %s: write failed\n", s_.address.c_str());
    return false;
  }
  lastSend_.store(Clock::now().time_since_epoch().count());
  return true;
}

// Best effort: a BYE goes out only if the socket is free and has room at once.
void LinkConnection::SendBye() {
  std::lock_guard<std::mutex> hold(writeLock_);
  if (!s_.socket) return;
  const std::vector<std::uint8_t> bye = lp::Encode(lp::ByeFrame());
  [[maybe_unused]] const ssize_t sent = ::send(s_.socket.Get(), bye.data(), bye.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void LinkConnection::ReleaseSocket() {
  std::lock_guard<std::mutex> hold(writeLock_);
  s_.socket.Reset();
}

void LinkConnection::Wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(s_.wake.Get(), &one, sizeof one);
}

std::uint32_t LinkConnection::NextTagLocked() {
  do {
    ++lastTag_;
  } while (lastTag_ == 0 || pending_.count(lastTag_) != 0);
  return lastTag_;
}

std::optional<PendingRequest> LinkConnection::Take(std::uint32_t tag) {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = pending_.find(tag);
  if (it == pending_.end()) return std::nullopt;
  PendingRequest request = std::move(it->second);
  pending_.erase(it);
  return request;
}

// --- CAshlink ---------------------------------------------------------------------

ComPtr<CAshlink> CAshlink::Create() {
  std::shared_ptr<LinkReporter> reporter = LinkReporter::Start();
  if (!reporter) return nullptr;
  CAshlink* link = new (std::nothrow) CAshlink(reporter);
  if (link == nullptr) reporter->Stop();
  return ComPtr<CAshlink>::Attach(link);
}

CAshlink::CAshlink(std::shared_ptr<LinkReporter> reporter)
    : traceLevel_(std::make_shared<std::atomic<ULONG>>(0)), reporter_(std::move(reporter)) {}

CAshlink::~CAshlink() {
  std::vector<Worker> workers;
  {
    std::lock_guard<std::mutex> hold(controlLock_);
    if (std::shared_ptr<LinkConnection> connection = Current()) connection->Close(LinkEnd::kDropped);
    workers = std::move(workers_);
  }
  for (Worker& worker : workers) {
    if (worker.thread.get_id() == std::this_thread::get_id()) {
      worker.thread.detach();
    } else {
      worker.thread.join();
    }
  }
  reporter_->Stop();
}

HRESULT CAshlink::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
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

ULONG CAshlink::Release() {
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT CAshlink::Init(LONG mode, IUnknown* /*scanner*/) {
  mode_.store(mode);
  return S_OK;
}

HRESULT CAshlink::Connect(BSTR ip, BSTR sysid, ULONG scannerId, ULONG port, ULONG sendInterval, ULONG rcvInterval,
                          const LinkInterfacePair* pairs, void* context) {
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
    if (FAILED(monitorItf.As(IID__IAshlinkMonitor, &target.monitor)) ||
        FAILED(unsolicitedItf.As(IID__IRobUnsolicited, &target.unsolicited)))
      return E_NOINTERFACE;

    std::lock_guard<std::mutex> hold(controlLock_);
    std::shared_ptr<LinkConnection> current = Current();
    if (current && current->IsOpen()) DisconnectLocked();
    target_ = std::move(target);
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

HRESULT CAshlink::IsConnected(LONG* connected) {
  if (connected == nullptr) return E_POINTER;
  std::shared_ptr<LinkConnection> current = Current();
  *connected = current && current->IsOpen() ? 1 : 0;
  return S_OK;
}

HRESULT CAshlink::Send(ULONG size, BYTE* buffer, ULONG service, RobInParams* in) {
  if (buffer == nullptr) return E_POINTER;
  if (size < lp::kMinRadBuffer) return E_INVALIDARG;
  if (size > kMaxRequestBytes) return ROB_E_MESSAGE_TOO_LARGE;
  std::shared_ptr<LinkConnection> current = Current();
  if (!current || !current->IsOpen()) return ROB_E_NOT_CONNECTED;
  ComPtr<_IRobCallback> callback;
  if (in != nullptr && in->pCallback != nullptr) {
    const HRESULT hr = QueryCallback(in->pCallback, &callback);
    if (FAILED(hr)) return hr;
  }
  const ULONG userDef = in != nullptr ? in->userDef : 0;
  const DWORD timeoutMs = in != nullptr && in->timeOut != 0 ? in->timeOut : Ms(timing::kLinkRequestDefault);
  try {
    return current->Send(buffer, size, service, std::move(callback), userDef, timeoutMs);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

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

void CAshlink::DisconnectLocked() {
  std::shared_ptr<LinkConnection> current = Current();
  SetCurrent(nullptr);
  if (current && current->Close(LinkEnd::kByOwner)) return;
  PostStatus(*reporter_, target_->monitor, BRENNIC_DISCONNECT);
}

HRESULT CAshlink::OpenLocked() {
  ReapFinishedWorkers();
  const Target& target = *target_;
  LinkSetup setup;
  setup.address = WideToUtf8(target.ip) + ":" + std::to_string(target.port);
  setup.socket = DialTcp(WideToUtf8(target.ip), target.port);
  if (!setup.socket) {
    LinkTrace(*traceLevel_, kLinkTraceConnection, "CAshlink %s: cannot connect\n", setup.address.c_str());
    return ROB_E_CONNECTION;
  }
  if (!Handshake(setup.socket.Get(), target.sendInterval, target.rcvInterval, &setup.decoder, &setup.peer,
                 setup.address) ||
      !AcceptPeer(setup.peer, target.sysid, setup.address))
    return ROB_E_CONNECTION;
  setup.wake = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!setup.wake) return ROB_E_CONNECTION;
  setup.sendInterval = target.sendInterval;
  setup.rcvInterval = target.rcvInterval;
  setup.monitor = target.monitor;
  setup.unsolicited = target.unsolicited;
  setup.reporter = reporter_;
  setup.traceLevel = traceLevel_;

  const std::string address = setup.address;
  const std::string peerSystemId = setup.peer.systemId;
  auto connection = std::make_shared<LinkConnection>(std::move(setup));
  workers_.reserve(workers_.size() + 1);  // the push below must not throw with a thread running
  Worker worker{connection, std::thread()};
  // Current before its CONNECT report is queued: whoever acts on the report may send
  // at once, from the reporter's side, before this thread gets past Start.
  SetCurrent(connection);
  if (!LinkConnection::Start(connection, &worker.thread)) {
    SetCurrent(nullptr);
    return ROB_E_CONNECTION;
  }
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

std::shared_ptr<LinkConnection> CAshlink::Current() const {
  std::lock_guard<std::mutex> hold(currentLock_);
  return current_;
}

void CAshlink::SetCurrent(std::shared_ptr<LinkConnection> connection) {
  std::lock_guard<std::mutex> hold(currentLock_);
  current_ = std::move(connection);
}

ComPtr<IClassFactory> CreateAshlinkClassObject() { return ComponentClassFactory<CAshlink>::Create(); }
