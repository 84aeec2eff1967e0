// Test tools for the controller simulator:
//
//   SimClient   the client end of the controller link, written with the link codec:
//               connects, greets, sends requests and reads frames with a bound on
//               every wait, keeping frames it was not asked for in arrival order.
//   Rad*        request buffers in network order, as the server sends them.
//
// Every wait is bounded by kFakeWaitMs unless a test passes its own limit.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "components/link_protocol.h"
#include "fakes/fake_calls.h"
#include "tools/sim/sim_config.h"
#include "tools/sim/sim_rad.h"

using link_protocol::Frame;
using link_protocol::FrameType;

class SimClient {
 public:
  SimClient() = default;
  ~SimClient();
  SimClient(const SimClient&) = delete;
  SimClient& operator=(const SimClient&) = delete;

  // TCP connect only; false when refused.
  bool Connect(const std::string& address, USHORT port);
  // Connect, HELLO and its reply.
  std::optional<Frame> Open(const std::string& address, USHORT port, std::uint32_t keepaliveMs = 0,
                            std::uint32_t idleTimeoutMs = 0);

  bool Send(const Frame& frame);
  bool SendRaw(const std::vector<std::uint8_t>& bytes);
  // Sends a REQUEST with a fresh tag; returns the tag (0 when the send failed).
  std::uint32_t SendRequest(ULONG service, const std::vector<BYTE>& buffer);
  // SendRequest, then its REPLY.
  std::optional<Frame> Request(ULONG service, const std::vector<BYTE>& buffer, DWORD timeoutMs = kFakeWaitMs);
  std::optional<Frame> WaitReply(std::uint32_t tag, DWORD timeoutMs = kFakeWaitMs);
  // The oldest frame of `type` not yet taken; nullopt when none comes in time or the
  // connection ends.
  std::optional<Frame> Next(FrameType type, DWORD timeoutMs = kFakeWaitMs);
  // Frames of `type` received and not yet taken, without waiting.
  size_t Kept(FrameType type) const;
  // Waits until the simulator closes the connection.
  bool WaitClosed(DWORD timeoutMs = kFakeWaitMs);
  bool DecoderFailed() const { return decoder_.error() != link_protocol::FrameError::kNone; }
  void Close();

 private:
  std::optional<Frame> Take(FrameType type, std::optional<std::uint32_t> tag);
  // Reads once within the deadline; false when the connection ended or time ran out.
  bool ReadSome(int timeoutMs);

  int fd_ = -1;
  bool ended_ = false;
  link_protocol::FrameDecoder decoder_;
  std::deque<Frame> frames_;
  std::uint32_t nextTag_ = 1;
};

// A command request as the server builds it (requests/command_request.h): the
// client's command word, url, property and data (as Windows-1252 bytes).
std::vector<BYTE> RadCommandRequest(const std::u16string& cmd, const std::string& url, const std::string& property,
                                    const std::string& data);
struct SubscribeTarget {
  std::string url;
  std::string property;
  std::string argument;
  bool noData = false;
  LONG pollTime = 0;
};
// One SUBSCRIBE request (kind 4), or a multi-subscription request (kind 8) of all.
std::vector<BYTE> RadSubscribeRequest(const SubscribeTarget& target);
std::vector<BYTE> RadMultiSubscribeRequest(const std::vector<SubscribeTarget>& targets);
std::vector<BYTE> RadUnsubscribeRequest(const std::string& url, LONG eventId);
// An IPC message request (kind 9) carrying `message` (its bodySize comes from the body).
std::vector<BYTE> RadIpcRequest(const RadIpcMessage& message);

// An EVENT or IPC buffer from the simulator, read back in host order.
struct ReceivedEvent {
  ULONG service = 0;
  BYTE kind = 0;
  std::vector<RadEvent> events;     // type-4 items
  std::vector<RadIpcMessage> ipc;   // type-7 items
};
std::optional<ReceivedEvent> ReadEventFrame(const Frame& frame);
// The sub-answer items of a multi-subscription answer: status and text (up to its NUL).
std::optional<std::vector<RadSubAnswer>> ReadSubAnswers(const std::vector<std::uint8_t>& data);
std::string Text(const std::vector<std::uint8_t>& bytes);

// The controller the tests talk to: system "ctrl-7", name "sim", version 6.1, and
//   /RAPID/reg1  Value   "42"                       text
//   /RAPID/blob  Data    00 01 FF 80 41 00          binary
//   /RAPID/text  Value   "Gr\xFC\xDF"               Windows-1252 text
//   /RAPID/bare  (no property) "B"
//   /IO/sig1     Value   "0", event id 40           two items share one id
//   /IO/sig2     Value   "1", event id 40
//   /IO/pulse    State   "ON", no data
//   /SYS/clock   Tick    "0", one up every 10 ms
//   environment  HOME = "/hd0a"
SimConfig TestConfig();
