/*
 * Implements SimClient and the request builders the simulator tests share. SimClient writes
 * encoded frames to a TCP socket and reads with poll, feeding each received chunk to one
 * FrameDecoder and queueing the decoded frames in arrival order. Next and WaitReply first take the
 * oldest matching frame from that queue and read more only when none matches, all against one
 * deadline. The Rad* builders assemble a RAD header plus items in host order and convert the whole
 * buffer to network order as the last step. ReadEventFrame and ReadSubAnswers parse the
 * simulator's buffers back, and TestConfig builds the item set the tests address.
 */
#include "sim_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/bstr.h"
#include "platform/codepage.h"
#include "requests/command_request.h"
#include "requests/rad_buffer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Clamps to 0 because poll treats a negative timeout as waiting forever. With 0, poll returns at
// once, so after the deadline ReadSome only picks up data that is already waiting.
int Remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Converts the buffer in place; when celox_ram2net reports failure, the builder returns an empty
// buffer instead.
std::vector<BYTE> Network(std::vector<BYTE> host) {
  if (!celox_ram2net(host.data(), host.size())) return {};
  return host;
}

// A SUBSCRIBE item's payload, field by field.
std::string SubscribePayload(const SubscribeTarget& s) {
  // Ten characters, so the payload starts with the nine letters and their terminating NUL.
  std::string payload("SUBSCRIBE", 10);
  // An empty field is left out entirely, NUL included; the NUL appended after the loop ends the
  // field list. For example, url "/a" with empty property and argument gives "/a\0\0".
  for (const std::string* field : {&s.url, &s.property, &s.argument}) {
    if (!field->empty()) payload += *field + '\0';
  }
  payload += '\0';
  // The flag goes as "1" or "0" and the poll time in decimal, each NUL-terminated; the last NUL
  // closes the payload.
  payload += std::string(s.noData ? "1" : "0") + '\0';
  payload += std::to_string(s.pollTime) + '\0';
  payload += '\0';
  return payload;
}

// Appends one item (header, payload, pad filler) in host order.
void AppendItem(std::vector<BYTE>* buffer, const std::string& payload, BYTE type) {
  const size_t offset = buffer->size();
  // Makes room for the header and payload only. BuildRadItemHeader returns how many zero filler
  // bytes must follow, and those are appended after the copy.
  buffer->resize(offset + kRadItemHeaderSize + payload.size());
  const BYTE pad = BuildRadItemHeader(buffer->data() + offset, payload.size(), type);
  std::memcpy(buffer->data() + offset + kRadItemHeaderSize, payload.data(), payload.size());
  buffer->resize(buffer->size() + pad, 0);
}

std::vector<BYTE> Head(BYTE kind, BYTE count, ULONG cid) {
  std::vector<BYTE> buffer(kRadHeaderSize);
  BuildRadHeader(buffer.data(), kind, count, cid);
  return buffer;
}

// Reads four bytes as big-endian whatever the host order; 00 00 00 28 gives 40.
ULONG BigU32(const std::uint8_t* at) { return (ULONG{at[0]} << 24) | (ULONG{at[1]} << 16) | (ULONG{at[2]} << 8) | at[3]; }

}  // namespace

SimClient::~SimClient() { Close(); }

// fd_ is set to -1, so the destructor's Close after an explicit Close does nothing.
void SimClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// Close first, so one SimClient can reconnect. ended_, the decoder and the queue are reset so
// nothing from the old connection reaches the new one; nextTag_ is not reset and keeps counting
// across connections.
bool SimClient::Connect(const std::string& address, USHORT port) {
  Close();
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  ended_ = false;
  decoder_ = link_protocol::FrameDecoder{};
  frames_.clear();
  return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

std::optional<Frame> SimClient::Open(const std::string& address, USHORT port, std::uint32_t keepaliveMs,
                                     std::uint32_t idleTimeoutMs) {
  // HELLO goes out only after the TCP connect succeeded; the reply is awaited with the default
  // bound kFakeWaitMs.
  if (!Connect(address, port) || !Send(link_protocol::HelloFrame(keepaliveMs, idleTimeoutMs))) return std::nullopt;
  return Next(FrameType::kHelloReply);
}

bool SimClient::Send(const Frame& frame) {
  const std::vector<std::uint8_t> bytes = link_protocol::Encode(frame);
  // An empty encoding counts as failure without touching the socket.
  return !bytes.empty() && SendRaw(bytes);
}

bool SimClient::SendRaw(const std::vector<std::uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may write only part of the buffer, so the loop continues from the offset already sent.
    // MSG_NOSIGNAL makes a closed peer show up as an error instead of SIGPIPE, and a 0 return also
    // counts as failure so the loop can't spin.
    const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::uint32_t SimClient::SendRequest(ULONG service, const std::vector<BYTE>& buffer) {
  // Tags start at 1 and advance even when the send fails, so 0 can mean failure to the caller.
  const std::uint32_t tag = nextTag_++;
  return Send(link_protocol::RequestFrame(tag, service, buffer.data(), buffer.size())) ? tag : 0;
}

std::optional<Frame> SimClient::Request(ULONG service, const std::vector<BYTE>& buffer, DWORD timeoutMs) {
  const std::uint32_t tag = SendRequest(service, buffer);
  if (tag == 0) return std::nullopt;
  return WaitReply(tag, timeoutMs);
}

// Returns the first match in arrival order and erases it, so a frame is handed out once and the
// frames before and after it keep their order. Without a tag, any frame of the type matches.
std::optional<Frame> SimClient::Take(FrameType type, std::optional<std::uint32_t> tag) {
  for (auto it = frames_.begin(); it != frames_.end(); ++it) {
    if (it->type == type && (!tag || it->tag == *tag)) {
      Frame frame = std::move(*it);
      frames_.erase(it);
      return frame;
    }
  }
  return std::nullopt;
}

std::optional<Frame> SimClient::WaitReply(std::uint32_t tag, DWORD timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The queue is checked before reading, because a reply may already have been decoded while the
    // client waited for some other frame.
    if (std::optional<Frame> frame = Take(FrameType::kReply, tag)) return frame;
    // One more Take after ReadSome fails: a read that ends in a decoder error still queues the
    // frames decoded before it.
    if (!ReadSome(Remaining(deadline))) return Take(FrameType::kReply, tag);
  }
}

std::optional<Frame> SimClient::Next(FrameType type, DWORD timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (std::optional<Frame> frame = Take(type, std::nullopt)) return frame;
    // Same final Take as in WaitReply, for frames queued by the read that ended the connection.
    if (!ReadSome(Remaining(deadline))) return Take(type, std::nullopt);
  }
}

// Counts only frames already decoded and does not read the socket.
size_t SimClient::Kept(FrameType type) const {
  size_t n = 0;
  for (const Frame& frame : frames_) n += frame.type == type ? 1 : 0;
  return n;
}

bool SimClient::WaitClosed(DWORD timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!ended_) {
    // ReadSome returning true means data came but the connection is still open, so the loop reads
    // again. False with ended_ set means closed, which ends the loop; false with ended_ unset
    // means time ran out. Frames read while waiting stay queued.
    if (!ReadSome(Remaining(deadline)) && !ended_) return false;
  }
  return true;
}

// One poll and at most one recv per call. A poll timeout or error returns false but leaves the
// connection open; a recv result of 0 (peer closed) or an error ends it for good.
bool SimClient::ReadSome(int timeoutMs) {
  if (ended_ || fd_ < 0) return false;
  pollfd pfd{fd_, POLLIN, 0};
  if (poll(&pfd, 1, timeoutMs) <= 0) return false;
  std::uint8_t chunk[65536];
  const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  decoder_.Feed(chunk, static_cast<size_t>(n));
  Frame frame;
  link_protocol::FrameDecoder::Result result;
  // Drains every complete frame the chunk finished; the loop stops at the first result other than
  // kFrame, and only kError marks the connection ended.
  while ((result = decoder_.Next(&frame)) == link_protocol::FrameDecoder::Result::kFrame) {
    frames_.push_back(std::move(frame));
  }
  // A stream the decoder refused yields nothing more: the client would close here.
  if (result == link_protocol::FrameDecoder::Result::kError) ended_ = true;
  return !ended_;
}

std::vector<BYTE> RadCommandRequest(const std::u16string& cmd, const std::string& url, const std::string& property,
                                    const std::string& data) {
  const CComBSTR c(cmd);
  const CComBSTR u(AnsiToWide(url));
  const CComBSTR p(AnsiToWide(property));
  // Binary commands carry the string's raw bytes, so the data goes in as a byte string.
  const bool binary = MapCommandWord(cmd).data == CommandData::kBinary;
  // SysAllocStringByteLen copies exactly data.size() bytes, so zero bytes and bytes above 0x7F
  // reach the request unchanged; Attach hands the new BSTR to d, which frees it.
  const CComBSTR d = binary ? CComBSTR::Attach(SysAllocStringByteLen(data.data(), static_cast<UINT>(data.size())))
                            : CComBSTR(AnsiToWide(data));
  const CommandRequest request(c, u, p, d);
  // The request serializes itself at offset 0 into a buffer of exactly request.Size() bytes; the
  // network-order conversion follows.
  std::vector<BYTE> buffer(request.Size());
  request.Write(buffer.data(), 0);
  return Network(std::move(buffer));
}

std::vector<BYTE> RadSubscribeRequest(const SubscribeTarget& target) {
  std::vector<BYTE> buffer = Head(kRadKindSingle, 1, 0);
  AppendItem(&buffer, SubscribePayload(target), kRadItemSubscribe);
  return Network(std::move(buffer));
}

std::vector<BYTE> RadMultiSubscribeRequest(const std::vector<SubscribeTarget>& targets) {
  std::vector<BYTE> buffer = Head(kRadKindMultiSubscription, static_cast<BYTE>(targets.size()), 0xFFFFFFFF);
  for (const SubscribeTarget& target : targets) AppendItem(&buffer, SubscribePayload(target), kRadItemSubscribe);
  return Network(std::move(buffer));
}

std::vector<BYTE> RadUnsubscribeRequest(const std::string& url, LONG eventId) {
  // Twelve characters: the eleven letters and their NUL. As in SubscribePayload, an empty url is
  // left out, then an empty field, the event id in decimal, and a closing NUL.
  std::string payload("UNSUBSCRIBE", 12);
  if (!url.empty()) payload += url + '\0';
  payload += '\0';
  payload += std::to_string(eventId) + '\0';
  payload += '\0';
  std::vector<BYTE> buffer = Head(kRadKindSingle, 1, 0);
  AppendItem(&buffer, payload, kRadItemCommand);
  return Network(std::move(buffer));
}

std::vector<BYTE> RadIpcRequest(const RadIpcMessage& message) {
  // Starts with kIpcWireHeader zero bytes and stores the fields at fixed offsets; byte 1 stays
  // zero. The size field is taken from body.size(), so the message's own value is not used.
  std::string payload(kIpcWireHeader, '\0');
  auto* wire = reinterpret_cast<BYTE*>(payload.data());
  wire[0] = message.serviceClass;
  StoreU16(wire + 2, message.msgType);
  StoreU16(wire + 4, message.sid);
  StoreU16(wire + 6, message.did);
  StoreU16(wire + 8, message.cmd);
  StoreU16(wire + 10, message.userDef);
  StoreU32(wire + 12, static_cast<ULONG>(message.body.size()));
  StoreU32(wire + 16, message.destSlot);
  StoreU32(wire + 20, message.uasUid);
  StoreU32(wire + 24, message.userData);
  payload += message.body;
  std::vector<BYTE> buffer = Head(kRadKindIpcMessage, 1, 7);
  AppendItem(&buffer, payload, kRadItemIpc);
  return Network(std::move(buffer));
}

std::optional<ReceivedEvent> ReadEventFrame(const Frame& frame) {
  if (frame.type != FrameType::kEvent) return std::nullopt;
  // ReadRequest takes the buffer by pointer, so it works on a copy and the frame stays as it was.
  std::vector<BYTE> buffer = frame.bytes;
  RadRequest parsed;
  if (!ReadRequest(&buffer, &parsed)) return std::nullopt;
  ReceivedEvent out{frame.service, parsed.kind, {}, {}};
  for (const RadRequestItem& item : parsed.items) {
    // An event item needs at least kEventItemFixed bytes: four 32-bit fields at offsets 0, 4, 8
    // and 12, then the text. A shorter event item, an unknown item type or an IPC item that fails
    // to parse makes the whole result nullopt.
    if (item.type == kRadItemEventData && item.payload.size() >= kEventItemFixed) {
      const auto* p = reinterpret_cast<const BYTE*>(item.payload.data());
      out.events.push_back({static_cast<HRESULT>(LoadU32(p)), LoadU32(p + 4), {LoadU32(p + 8), LoadU32(p + 12)},
                            std::string(item.payload.substr(kEventItemFixed))});
    } else if (item.type == kRadItemIpc) {
      RadIpcMessage message;
      if (!ReadIpcMessage(item.payload, &message)) return std::nullopt;
      out.ipc.push_back(std::move(message));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Read field by field in network order, independently of the RAD converter.
std::optional<std::vector<RadSubAnswer>> ReadSubAnswers(const std::vector<std::uint8_t>& data) {
  std::vector<RadSubAnswer> answers;
  size_t at = 0;
  while (at < data.size()) {
    if (at + 8 > data.size()) return std::nullopt;
    // Each item: a 2-byte big-endian length, then a byte whose high five bits must read 4 and
    // whose low three bits give the filler after the item. The status is at offset 4 and the text
    // starts at offset 8. For bytes 00 0C 20 …, the length is 12 and 0x20 gives 4 and filler 0, so
    // the next item starts 12 bytes on.
    const size_t length = (size_t{data[at]} << 8) | data[at + 1];
    const size_t headerLength = data[at + 2] >> 3;
    const size_t pad = data[at + 2] & 0x07;
    // The length must cover the 8 header bytes plus at least one text byte and must stay within
    // data; the 8-byte check above guards the reads of the header.
    if (headerLength != 4 || length < 9 || at + length > data.size()) return std::nullopt;
    const char* text = reinterpret_cast<const char*>(data.data() + at + 8);
    // strnlen stops at the first NUL but never reads past the item's own length.
    answers.push_back({static_cast<HRESULT>(BigU32(data.data() + at + 4)), std::string(text, strnlen(text, length - 8))});
    at += length + pad;
  }
  return answers;
}

// Keeps every byte, zeros included, so tests can compare binary values as strings.
std::string Text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

SimConfig TestConfig() {
  SimConfig config;
  config.systemId = "ctrl-7";
  config.controllerName = "sim";
  config.versionMajor = 6;
  config.versionMinor = 1;
  auto item = [](std::string url, std::string property, std::string value) {
    SimItem i;
    i.url = std::move(url);
    i.property = std::move(property);
    i.value = std::move(value);
    return i;
  };
  // The blob value is built with an explicit length so its zero bytes survive; EnvironmentItem
  // adds the HOME variable as an item of its own.
  config.items = {item("/RAPID/reg1", "Value", "42"), item("/RAPID/blob", "Data", std::string("\x00\x01\xFF\x80\x41\x00", 6)),
                  item("/RAPID/text", "Value", "Gr\xFC\xDF"), item("/RAPID/bare", "", "B"),
                  item("/IO/sig1", "Value", "0"), item("/IO/sig2", "Value", "1"), item("/IO/pulse", "State", "ON"),
                  item("/SYS/clock", "Tick", "0"), EnvironmentItem("HOME", "/hd0a")};
  // Patched by index into the list above: 4 and 5 are the two /IO signals sharing event id 40, 6
  // is the pulse without data, and 7 is the clock counting every 10 ms. Reordering the list moves
  // these settings onto other items.
  config.items[4].eventId = 40;
  config.items[5].eventId = 40;
  config.items[6].noData = true;
  config.items[7].timerMs = 10;
  return config;
}
