/*
 * Holds one client socket's read and write state for the simulator's loop. Read drains everything
 * the socket holds, without blocking, into the frame decoder, then takes out every complete frame.
 * Send, Queue and SendRaw append bytes to one output buffer that Flush writes as far as the socket
 * takes them, keeping the offset of what is already out. The times of the last whole frame
 * received and the last frame queued, with the values Greeted sets, decide when a keepalive is due
 * and when the connection expires.
 */
#include "tools/sim/sim_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Bytes per recv; the buffer for them lives on the stack in Read.
constexpr size_t kReadChunk = 64 * 1024;
// A client that lets this much pile up unread is treated as gone.
constexpr size_t kMaxWaitingOutput = 8u << 20;

}  // namespace

SimConnection::SimConnection(ConnectionId id, int fd, SimClock::time_point now)
    : id_(id), fd_(fd), accepted_(now), lastReceived_(now), lastSent_(now) {}

// The connection owns the socket and closes it when destroyed.
SimConnection::~SimConnection() { close(fd_); }

SimConnection::ReadResult SimConnection::Read(SimClock::time_point now, std::vector<link_protocol::Frame>* frames) {
  std::uint8_t chunk[kReadChunk];
  for (;;) {
    // Repeats until the socket would block, so one call takes in all data at hand.
    const ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) return ReadResult::kClosed;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return ReadResult::kClosed;
    }
    decoder_.Feed(chunk, static_cast<size_t>(n));
  }
  link_protocol::Frame frame;
  for (;;) {
    switch (decoder_.Next(&frame)) {
      case link_protocol::FrameDecoder::Result::kFrame:
        // Only a whole frame counts as traffic for the idle timeout; bytes of a partial frame
        // leave lastReceived_ as it was.
        lastReceived_ = now;
        frames->push_back(std::move(frame));
        continue;
      case link_protocol::FrameDecoder::Result::kNeedMore:
        return ReadResult::kOpen;
      case link_protocol::FrameDecoder::Result::kError:
        return ReadResult::kFault;
    }
  }
}

bool SimConnection::Send(const link_protocol::Frame& frame, SimClock::time_point now) {
  return Queue(frame, now) && Flush();
}

// Only a frame built wrong here fails to encode; the client then sees the link end
// rather than wait for an answer that never comes.
bool SimConnection::Queue(const link_protocol::Frame& frame, SimClock::time_point now) {
  if (link_protocol::EncodeFrame(frame, &out_) != link_protocol::FrameError::kNone) return false;
  // The keepalive clock runs from when a frame is queued, not from when its bytes leave.
  lastSent_ = now;
  return true;
}

bool SimConnection::SendRaw(const std::vector<std::uint8_t>& bytes, SimClock::time_point now) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  lastSent_ = now;
  return Flush();
}

bool SimConnection::Flush() {
  while (sent_ < out_.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer an error (EPIPE) instead of a SIGPIPE.
    const ssize_t n = send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    sent_ += static_cast<size_t>(n);
  }
  // The buffer is emptied only once all of it went out; while some is pending, later frames go
  // behind it and sent_ keeps the offset.
  if (sent_ == out_.size()) {
    out_.clear();
    sent_ = 0;
  }
  // With 9 MiB still unwritten the result is false even though no write failed.
  return out_.size() - sent_ <= kMaxWaitingOutput;
}

void SimConnection::Greeted(std::uint32_t keepaliveMs, std::uint32_t idleTimeoutMs) {
  greeted_ = true;
  keepalive_ = std::chrono::milliseconds(keepaliveMs);
  idleTimeout_ = std::chrono::milliseconds(idleTimeoutMs);
}

bool SimConnection::KeepaliveDue(SimClock::time_point now) const {
  // With a keepalive of 5000 ms and the last frame queued at t, one is due at t + 5 s; any frame
  // queued meanwhile pushes that later.
  return greeted_ && keepalive_.count() != 0 && now >= lastSent_ + keepalive_;
}

bool SimConnection::Expired(SimClock::time_point now, SimClock::duration helloWait) const {
  // Before the HELLO only the wait from accept applies; after it only the idle timeout from the
  // last whole frame received.
  if (!greeted_) return now >= accepted_ + helloWait;
  return idleTimeout_.count() != 0 && now >= lastReceived_ + idleTimeout_;
}

SimClock::time_point SimConnection::NextDeadline(SimClock::duration helloWait) const {
  if (!greeted_) return accepted_ + helloWait;
  // Stays at time_point::max() when the client asked for neither a keepalive nor an idle timeout.
  SimClock::time_point next = SimClock::time_point::max();
  if (keepalive_.count() != 0) next = std::min(next, lastSent_ + keepalive_);
  if (idleTimeout_.count() != 0) next = std::min(next, lastReceived_ + idleTimeout_);
  return next;
}
