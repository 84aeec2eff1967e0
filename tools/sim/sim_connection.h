// One client connection of the simulator: its socket, its frame decoder, the bytes
// still to be written, and the times its keepalive and idle watch go by. Owned and
// used by SimLoop on the simulator's I/O thread.
#pragma once

#include <optional>
#include <vector>

#include "components/link_protocol.h"
#include "tools/sim/sim_controller.h"

class SimConnection {
 public:
  SimConnection(ConnectionId id, int fd, SimClock::time_point now);
  ~SimConnection();
  SimConnection(const SimConnection&) = delete;
  SimConnection& operator=(const SimConnection&) = delete;

  ConnectionId Id() const { return id_; }
  int Fd() const { return fd_; }

  enum class ReadResult { kOpen, kClosed, kFault };
  // Reads what the socket holds and appends the frames it completes to *frames.
  // kClosed: the peer closed or the read failed; kFault: the peer broke the protocol
  // (*frames still holds the good frames before the fault).
  ReadResult Read(SimClock::time_point now, std::vector<link_protocol::Frame>* frames);

  // Queue bytes and write what the socket takes at once. false: the connection is
  // lost (a write failed, or the peer does not read and too much is waiting).
  bool Send(const link_protocol::Frame& frame, SimClock::time_point now);
  // Queue bytes only; the next Send or Flush writes them. false: the frame does not
  // encode.
  bool Queue(const link_protocol::Frame& frame, SimClock::time_point now);
  bool SendRaw(const std::vector<std::uint8_t>& bytes, SimClock::time_point now);
  // Writes more of what is waiting; false when the connection is lost.
  bool Flush();
  bool WantsWrite() const { return sent_ < out_.size(); }

  // After the HELLO: the client's keepalive and idle timeout (0: none).
  void Greeted(std::uint32_t keepaliveMs, std::uint32_t idleTimeoutMs);
  bool IsGreeted() const { return greeted_; }

  // What is due at `now`: a KEEPALIVE to send, or the end of the connection (idle
  // timeout, or no HELLO in time).
  bool KeepaliveDue(SimClock::time_point now) const;
  bool Expired(SimClock::time_point now, SimClock::duration helloWait) const;
  // The earliest of those times.
  SimClock::time_point NextDeadline(SimClock::duration helloWait) const;

 private:
  const ConnectionId id_;
  const int fd_;
  link_protocol::FrameDecoder decoder_;
  std::vector<std::uint8_t> out_;
  size_t sent_ = 0;  // bytes of out_ already written
  const SimClock::time_point accepted_;
  SimClock::time_point lastReceived_;
  SimClock::time_point lastSent_;
  bool greeted_ = false;
  SimClock::duration keepalive_{};
  SimClock::duration idleTimeout_{};
};
