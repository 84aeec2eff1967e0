/*
 * Implements the loopback test controller and the recording link monitor. One serving thread polls
 * the listening socket, an eventfd used only to wake it, and the current connection. It accepts
 * connections, decodes frames with a per-connection decoder, records them, and answers HELLO as
 * scripted. Test threads script replies, write to the connection and wait on changed_ for frame
 * and end counts, all under mu_. Only the serving thread closes a connection descriptor; other
 * threads shut it down and let that thread notice. The monitor records statuses and events under
 * calls_'s lock and runs the test hooks outside that lock.
 */
#include "link_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace lp = link_protocol;

// --- LinkPeer ---------------------------------------------------------------------

LinkPeer::LinkPeer() : helloReply_(lp::HelloReplyFrame("ctrl-1", "sim", 5, 2)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 asks the system for a free port, which getsockname reads back; any failure throws
  // rather than leaving a peer without a listener.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 8) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("LinkPeer: cannot listen on 127.0.0.1");
  port_ = ntohs(address.sin_port);
  // The eventfd wakes the serving thread's poll when stop_ or paused_ changes; the thread starts
  // last, after every descriptor it polls exists.
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  thread_ = std::thread([this] { Serve(); });
}

LinkPeer::~LinkPeer() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    stop_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  thread_.join();
  if (connFd_ >= 0) ::close(connFd_);
  ::close(listenFd_);
  ::close(wakeFd_);
}

void LinkPeer::SetHelloMode(HelloMode mode) {
  std::lock_guard<std::mutex> hold(mu_);
  helloMode_ = mode;
}

void LinkPeer::SetHelloReply(lp::Frame reply) {
  std::lock_guard<std::mutex> hold(mu_);
  helloReply_ = std::move(reply);
}

void LinkPeer::SetHelloBytes(std::vector<std::uint8_t> bytes) {
  std::lock_guard<std::mutex> hold(mu_);
  helloBytes_ = std::move(bytes);
}

void LinkPeer::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> hold(mu_);
  responder_ = std::move(responder);
}

bool LinkPeer::Send(const lp::Frame& frame) { return SendRaw(lp::Encode(frame)); }

bool LinkPeer::SendRaw(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard<std::mutex> hold(mu_);
  return WriteLocked(bytes);
}

void LinkPeer::DropConnection() {
  std::lock_guard<std::mutex> hold(mu_);
  // The serving thread sees the end and closes the descriptor itself.
  if (connFd_ >= 0) ::shutdown(connFd_, SHUT_RDWR);
}

void LinkPeer::PauseReading(bool paused) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    paused_ = paused;
  }
  const std::uint64_t one = 1;
  // The wake makes the serving thread rebuild its poll set, dropping or re-adding the connection;
  // without it poll would keep waiting on the old set.
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

std::vector<lp::Frame> LinkPeer::Frames(lp::FrameType type) const {
  // Returns copies made under mu_, so later frames do not change the result.
  std::lock_guard<std::mutex> hold(mu_);
  std::vector<lp::Frame> found;
  for (const lp::Frame& frame : frames_)
    if (frame.type == type) found.push_back(frame);
  return found;
}

bool LinkPeer::WaitFrames(lp::FrameType type, int n, DWORD timeoutMs) const {
  std::unique_lock<std::mutex> hold(mu_);
  // Counts the matching frames again each time changed_ fires; returns false when the timeout
  // passes first.
  return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
    int count = 0;
    for (const lp::Frame& frame : frames_) count += frame.type == type ? 1 : 0;
    return count >= n;
  });
}

int LinkPeer::Accepted() const {
  std::lock_guard<std::mutex> hold(mu_);
  return accepted_;
}

bool LinkPeer::WaitEnded(int n, DWORD timeoutMs) const {
  std::unique_lock<std::mutex> hold(mu_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return ended_ >= n; });
}

void LinkPeer::Serve() {
  for (;;) {
    int conn;
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (stop_) return;
      // While paused, or with no connection, conn is -1 and only the listener and the eventfd are
      // polled, so unread data stays in the socket.
      conn = paused_ ? -1 : connFd_;
    }
    pollfd fds[3] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {conn, POLLIN, 0}};
    // A poll error other than EINTR ends the thread; EINTR just goes round the loop again.
    if (::poll(fds, conn >= 0 ? 3 : 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) {
      std::uint64_t count;
      // Reading the eventfd resets its counter so the next poll blocks again.
      [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
    }
    // The connection is read before accepting, so frames ready this round are handled before a new
    // connection replaces it.
    if (conn >= 0 && fds[2].revents != 0 && !ReadConnection()) {
      std::lock_guard<std::mutex> hold(mu_);
      EndConnectionLocked();
    }
    if (fds[0].revents != 0) Accept();
  }
}

void LinkPeer::Accept() {
  const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::lock_guard<std::mutex> hold(mu_);
  // Only one connection is kept: a new one ends the previous one, counting it in ended_, and gets
  // a fresh decoder.
  EndConnectionLocked();
  connFd_ = fd;
  decoder_ = lp::FrameDecoder();
  ++accepted_;
  changed_.notify_all();
}

bool LinkPeer::ReadConnection() {
  int conn;
  {
    std::lock_guard<std::mutex> hold(mu_);
    conn = connFd_;
  }
  std::array<std::uint8_t, 65536> chunk;
  const ssize_t got = ::recv(conn, chunk.data(), chunk.size(), 0);
  // EOF or an error ends the connection; an interrupted recv does not.
  if (got <= 0) return got < 0 && errno == EINTR;
  decoder_.Feed(chunk.data(), static_cast<std::size_t>(got));
  lp::Frame frame;
  for (;;) {
    switch (decoder_.Next(&frame)) {
      case lp::FrameDecoder::Result::kNeedMore:
        return true;
      // Undecodable bytes end the connection just as a close would.
      case lp::FrameDecoder::Result::kError:
        return false;
      case lp::FrameDecoder::Result::kFrame:
        Handle(frame);
        break;
    }
  }
}

void LinkPeer::Handle(const lp::Frame& frame) {
  std::optional<lp::Frame> answer;
  Responder responder;
  {
    std::lock_guard<std::mutex> hold(mu_);
    frames_.push_back(frame);
    changed_.notify_all();
    // The responder is copied under mu_ and run after mu_ is released, because its reply goes
    // through Send, which locks mu_ again.
    responder = responder_;
    // HELLO is answered while mu_ is held and never reaches the responder; in kSilent nothing is
    // written and the connection stays open.
    if (frame.type == lp::FrameType::kHello) {
      if (helloMode_ == HelloMode::kReply || helloMode_ == HelloMode::kReplyThenClose)
        WriteLocked(helloBytes_ ? *helloBytes_ : lp::Encode(helloReply_));
      // Shutdown rather than close: this serving thread closes the descriptor itself once a later
      // recv sees the end.
      if (helloMode_ == HelloMode::kReplyThenClose || helloMode_ == HelloMode::kClose) ::shutdown(connFd_, SHUT_RDWR);
      return;
    }
  }
  if (frame.type != lp::FrameType::kRequest || !responder) return;
  if (std::optional<lp::Frame> reply = responder(frame)) Send(*reply);
}

void LinkPeer::EndConnectionLocked() {
  // Does nothing without a connection, so ended_ counts each connection once.
  if (connFd_ < 0) return;
  ::close(connFd_);
  connFd_ = -1;
  ++ended_;
  changed_.notify_all();
}

bool LinkPeer::WriteLocked(const std::vector<std::uint8_t>& bytes) {
  // Loops over partial sends; MSG_NOSIGNAL makes a write to a closed peer return false instead of
  // raising SIGPIPE.
  if (connFd_ < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(connFd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// --- TestLinkMonitor --------------------------------------------------------------

HRESULT TestLinkMonitor::Status(ERCStatus stat, FILETIME*) {
  // The hook is copied under calls_'s lock and run outside it, before the status is recorded, so
  // whoever waits for the status sees what the hook did.
  const std::function<void(ERCStatus)> before = calls_.Locked([&] { return beforeStatus_; });
  if (before) before(stat);
  return calls_.Enter(MonitorOp::Status, [&] {
    statuses_.push_back(stat);
    statusThreads_.push_back(std::this_thread::get_id());
  });
}

HRESULT TestLinkMonitor::Event(ULONG service, LONG length, BYTE* ram) {
  MonitorEvent event{service, length, {}, std::this_thread::get_id()};
  // Bytes are copied only for a non-null buffer with a positive length; otherwise the event keeps
  // an empty vector.
  if (ram != nullptr && length > 0) event.bytes.assign(ram, ram + length);
  std::function<void()> during;
  const HRESULT hr = calls_.Enter(MonitorOp::Event, [&] {
    events_.push_back(std::move(event));
    // The hook is read in the same locked step that records the event and runs only after Enter
    // returns, so it may itself query the monitor.
    during = duringEvent_;
  });
  if (during) during();
  return hr;
}

std::vector<ERCStatus> TestLinkMonitor::Statuses() const {
  // Each accessor returns a copy taken under calls_'s lock.
  return calls_.Locked([&] { return statuses_; });
}

std::vector<std::thread::id> TestLinkMonitor::StatusThreads() const {
  return calls_.Locked([&] { return statusThreads_; });
}

std::vector<MonitorEvent> TestLinkMonitor::Events() const {
  return calls_.Locked([&] { return events_; });
}

void TestLinkMonitor::SetDuringEvent(std::function<void()> f) {
  calls_.Locked([&] { duringEvent_ = std::move(f); });
}

void TestLinkMonitor::SetBeforeStatus(std::function<void(ERCStatus)> f) {
  calls_.Locked([&] { beforeStatus_ = std::move(f); });
}
