/*
 * Encodes and decodes the link's frames. Each frame is a header followed by a body whose layout
 * depends on its type; the header holds a magic byte, the frame version, the type, a zero flags
 * byte and a big-endian u32 body length. EncodeFrame checks the fields and the body length against
 * the type's range before it writes anything. FrameDecoder buffers the bytes given to Feed, and
 * Next pulls out complete frames one by one. It checks a header as soon as the header is buffered
 * and checks a body once all of it has arrived. The first error sticks and discards the buffer.
 * AllowedFrom tells which side may send each type.
 */
#include "components/link_protocol.h"

#include <utility>

namespace link_protocol {

namespace {

// Body length limits per type: [min, max]. HELLO_REPLY's exact length depends on its
// strings and is checked once the body is there.
struct BodyRange {
  std::uint32_t min;
  std::uint32_t max;
};

constexpr std::uint32_t kHelloBody = 12;
constexpr std::uint32_t kHelloReplyFixed = 12;  // four u16 versions, two u16 lengths
// These are the fixed parts, each field a u32: REQUEST holds tag and service, REPLY holds tag,
// status and count, and EVENT holds service. The data bytes follow them.
constexpr std::uint32_t kRequestFixed = 8;
constexpr std::uint32_t kReplyFixed = 12;
constexpr std::uint32_t kEventFixed = 4;

bool KnownType(std::uint8_t type) {
  return type >= static_cast<std::uint8_t>(FrameType::kHello) && type <= static_cast<std::uint8_t>(FrameType::kBye);
}

// KEEPALIVE and BYE fall through to {0, 0}, so their body must be empty. HELLO_REPLY's minimum of
// the fixed part plus one leaves room for at least one text byte, which matches the rule that
// systemId is non-empty. Its maximum lets both strings reach kMaxTextBytes.
BodyRange RangeOf(FrameType type) {
  switch (type) {
    case FrameType::kHello:
      return {kHelloBody, kHelloBody};
    case FrameType::kHelloReply:
      return {kHelloReplyFixed + 1, kHelloReplyFixed + 2 * kMaxTextBytes};
    case FrameType::kRequest:
      return {kRequestFixed + kMinRadBuffer, kMaxBody};
    case FrameType::kReply:
      return {kReplyFixed, kMaxBody};
    case FrameType::kEvent:
      return {kEventFixed + kMinRadBuffer, kMaxBody};
    case FrameType::kKeepalive:
    case FrameType::kBye:
      break;
  }
  return {0, 0};
}

// --- Writing ----------------------------------------------------------------------

void PutU8(std::vector<std::uint8_t>* out, std::uint8_t v) { out->push_back(v); }

// Integers go out big-endian. For example, 0x1234 is written as 0x12 and then 0x34.
void PutU16(std::vector<std::uint8_t>* out, std::uint16_t v) {
  out->push_back(static_cast<std::uint8_t>(v >> 8));
  out->push_back(static_cast<std::uint8_t>(v));
}

void PutU32(std::vector<std::uint8_t>* out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<std::uint8_t>(v >> shift));
}

// The u16 prefix carries the text size. For HELLO_REPLY, EncodeFrame has already refused strings
// longer than kMaxTextBytes through CheckFields before this runs.
void PutText(std::vector<std::uint8_t>* out, const std::string& text) {
  PutU16(out, static_cast<std::uint16_t>(text.size()));
  out->insert(out->end(), text.begin(), text.end());
}

void PutBytes(std::vector<std::uint8_t>* out, const std::vector<std::uint8_t>& bytes) {
  out->insert(out->end(), bytes.begin(), bytes.end());
}

// The field order here must match ParseBody exactly, because the decoder reads the same fields
// back in the same order.
void PutBody(const Frame& frame, std::vector<std::uint8_t>* out) {
  switch (frame.type) {
    case FrameType::kHello:
      PutU16(out, frame.protocolMajor);
      PutU16(out, frame.protocolMinor);
      PutU32(out, frame.keepaliveMs);
      PutU32(out, frame.idleTimeoutMs);
      break;
    case FrameType::kHelloReply:
      PutU16(out, frame.protocolMajor);
      PutU16(out, frame.protocolMinor);
      PutU16(out, frame.controllerMajor);
      PutU16(out, frame.controllerMinor);
      PutText(out, frame.systemId);
      PutText(out, frame.controllerName);
      break;
    case FrameType::kRequest:
      PutU32(out, frame.tag);
      PutU32(out, frame.service);
      PutBytes(out, frame.bytes);
      break;
    case FrameType::kReply:
      PutU32(out, frame.tag);
      PutU32(out, static_cast<std::uint32_t>(frame.status));
      PutU32(out, frame.count);
      PutBytes(out, frame.bytes);
      break;
    case FrameType::kEvent:
      PutU32(out, frame.service);
      PutBytes(out, frame.bytes);
      break;
    case FrameType::kKeepalive:
    case FrameType::kBye:
      break;
  }
}

// The field rules the decoder applies after the length checks.
FrameError CheckFields(const Frame& frame) {
  // Both EncodeFrame and ParseBody call this, so a frame the encoder refuses is also refused on
  // receipt. Tag 0 is never accepted for REQUEST or REPLY.
  switch (frame.type) {
    case FrameType::kHelloReply:
      if (frame.systemId.empty() || frame.systemId.size() > kMaxTextBytes ||
          frame.controllerName.size() > kMaxTextBytes)
        return FrameError::kBadField;
      break;
    case FrameType::kRequest:
    case FrameType::kReply:
      if (frame.tag == 0) return FrameError::kBadField;
      break;
    default:
      break;
  }
  return FrameError::kNone;
}

// --- Reading ----------------------------------------------------------------------

// Reads fields off a body in order; any read past the end marks the reader failed.
class BodyReader {
 public:
  BodyReader(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}

  std::uint16_t U16() {
    if (!Take(2)) return 0;
    // Take has already advanced p_, so the two bytes just consumed sit at p_[-2] and p_[-1].
    return static_cast<std::uint16_t>((p_[-2] << 8) | p_[-1]);
  }
  std::uint32_t U32() {
    if (!Take(4)) return 0;
    return (std::uint32_t{p_[-4]} << 24) | (std::uint32_t{p_[-3]} << 16) | (std::uint32_t{p_[-2]} << 8) | p_[-1];
  }
  // If the length prefix is larger than what remains, the reader fails and an empty string is
  // returned.
  std::string Text() {
    const std::uint16_t n = U16();
    if (!Take(n)) return {};
    return std::string(reinterpret_cast<const char*>(p_ - n), n);
  }
  std::vector<std::uint8_t> Rest() {
    std::vector<std::uint8_t> rest(p_, p_ + left_);
    Take(left_);
    return rest;
  }
  // True when every read fitted and the body was used up exactly.
  bool Exact() const { return ok_ && left_ == 0; }

 private:
  // Failure is sticky. Once a read overruns, every later Take fails, the field readers return 0 or
  // empty, and Exact reports false.
  bool Take(std::size_t n) {
    if (!ok_ || n > left_) {
      ok_ = false;
      return false;
    }
    p_ += n;
    left_ -= n;
    return true;
  }

  const std::uint8_t* p_;
  std::size_t left_;
  bool ok_ = true;
};

// Resets *frame first, so no field survives from a frame parsed earlier into the same object.
FrameError ParseBody(FrameType type, const std::uint8_t* data, std::size_t size, Frame* frame) {
  *frame = Frame{};
  frame->type = type;
  BodyReader in(data, size);
  switch (type) {
    case FrameType::kHello:
      frame->protocolMajor = in.U16();
      frame->protocolMinor = in.U16();
      frame->keepaliveMs = in.U32();
      frame->idleTimeoutMs = in.U32();
      break;
    case FrameType::kHelloReply:
      frame->protocolMajor = in.U16();
      frame->protocolMinor = in.U16();
      frame->controllerMajor = in.U16();
      frame->controllerMinor = in.U16();
      frame->systemId = in.Text();
      frame->controllerName = in.Text();
      break;
    case FrameType::kRequest:
      frame->tag = in.U32();
      frame->service = in.U32();
      frame->bytes = in.Rest();
      break;
    case FrameType::kReply:
      frame->tag = in.U32();
      frame->status = static_cast<std::int32_t>(in.U32());
      frame->count = in.U32();
      frame->bytes = in.Rest();
      break;
    case FrameType::kEvent:
      frame->service = in.U32();
      frame->bytes = in.Rest();
      break;
    case FrameType::kKeepalive:
    case FrameType::kBye:
      break;
  }
  // A body that is too short and one with bytes left over both end here. Example: a HELLO_REPLY
  // body of 20 bytes whose strings are 3 and 2 bytes long uses 12 + 3 + 2 = 17 bytes. That leaves
  // 3 bytes unread, so the result is kBadLength.
  if (!in.Exact()) return FrameError::kBadLength;
  return CheckFields(*frame);
}

std::uint32_t ReadU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The checks run as magic, version, type, flags, then length, and the first one that fails is the
// error reported. The length is judged against the type's range from the header alone, so a bad
// length fails before any of the body has been buffered.
FrameError CheckHeader(const std::uint8_t* header) {
  if (header[0] != kMagic) return FrameError::kBadMagic;
  if (header[1] != kFrameVersion) return FrameError::kBadVersion;
  if (!KnownType(header[2])) return FrameError::kUnknownType;
  if (header[3] != 0) return FrameError::kBadFlags;
  const std::uint32_t length = ReadU32(header + 4);
  // This comes ahead of the per-type range, so a length over kMaxBody is named kTooLong rather
  // than kBadLength.
  if (length > kMaxBody) return FrameError::kTooLong;
  const BodyRange range = RangeOf(static_cast<FrameType>(header[2]));
  if (length < range.min || length > range.max) return FrameError::kBadLength;
  return FrameError::kNone;
}

}  // namespace

// HELLO and REQUEST may come only from the client. HELLO_REPLY, REPLY and EVENT may come only from
// the controller. KEEPALIVE and BYE may come from either side.
bool AllowedFrom(FrameType type, Side from) {
  switch (type) {
    case FrameType::kHello:
    case FrameType::kRequest:
      return from == Side::kClient;
    case FrameType::kHelloReply:
    case FrameType::kReply:
    case FrameType::kEvent:
      return from == Side::kController;
    case FrameType::kKeepalive:
    case FrameType::kBye:
      return true;
  }
  return false;
}

const char* FrameTypeName(FrameType type) {
  switch (type) {
    case FrameType::kHello:
      return "HELLO";
    case FrameType::kHelloReply:
      return "HELLO_REPLY";
    case FrameType::kRequest:
      return "REQUEST";
    case FrameType::kReply:
      return "REPLY";
    case FrameType::kEvent:
      return "EVENT";
    case FrameType::kKeepalive:
      return "KEEPALIVE";
    case FrameType::kBye:
      return "BYE";
  }
  return "?";
}

const char* FrameErrorName(FrameError error) {
  switch (error) {
    case FrameError::kNone:
      return "none";
    case FrameError::kBadMagic:
      return "bad magic";
    case FrameError::kBadVersion:
      return "bad frame version";
    case FrameError::kBadFlags:
      return "bad flags";
    case FrameError::kUnknownType:
      return "unknown frame type";
    case FrameError::kTooLong:
      return "frame too long";
    case FrameError::kBadLength:
      return "bad frame length";
    case FrameError::kBadField:
      return "bad field";
  }
  return "?";
}

// protocolMajor and protocolMinor are not set here, so the HELLO carries Frame's default values
// for them.
Frame HelloFrame(std::uint32_t keepaliveMs, std::uint32_t idleTimeoutMs) {
  Frame f;
  f.type = FrameType::kHello;
  f.keepaliveMs = keepaliveMs;
  f.idleTimeoutMs = idleTimeoutMs;
  return f;
}

Frame HelloReplyFrame(std::string systemId, std::string controllerName, std::uint16_t controllerMajor,
                      std::uint16_t controllerMinor) {
  Frame f;
  f.type = FrameType::kHelloReply;
  f.systemId = std::move(systemId);
  f.controllerName = std::move(controllerName);
  f.controllerMajor = controllerMajor;
  f.controllerMinor = controllerMinor;
  return f;
}

Frame RequestFrame(std::uint32_t tag, std::uint32_t service, const std::uint8_t* buffer, std::size_t size) {
  Frame f;
  f.type = FrameType::kRequest;
  f.tag = tag;
  f.service = service;
  if (size > 0) f.bytes.assign(buffer, buffer + size);
  return f;
}

Frame ReplyFrame(std::uint32_t tag, std::int32_t status, std::uint32_t count, std::vector<std::uint8_t> data) {
  Frame f;
  f.type = FrameType::kReply;
  f.tag = tag;
  f.status = status;
  f.count = count;
  f.bytes = std::move(data);
  return f;
}

Frame EventFrame(std::uint32_t service, std::vector<std::uint8_t> buffer) {
  Frame f;
  f.type = FrameType::kEvent;
  f.service = service;
  f.bytes = std::move(buffer);
  return f;
}

Frame KeepaliveFrame() { return Frame{}; }

Frame ByeFrame() {
  Frame f;
  f.type = FrameType::kBye;
  return f;
}

// Builds the body in its own vector so its length is known before the header is written. Bytes are
// appended to *out only after every check has passed, so on error *out is unchanged. On success
// the frame follows any bytes that were already in *out.
FrameError EncodeFrame(const Frame& frame, std::vector<std::uint8_t>* out) {
  if (!KnownType(static_cast<std::uint8_t>(frame.type))) return FrameError::kUnknownType;
  if (const FrameError fields = CheckFields(frame); fields != FrameError::kNone) return fields;
  std::vector<std::uint8_t> body;
  PutBody(frame, &body);
  if (body.size() > kMaxBody) return FrameError::kTooLong;
  const BodyRange range = RangeOf(frame.type);
  if (body.size() < range.min || body.size() > range.max) return FrameError::kBadLength;
  out->reserve(out->size() + kHeaderSize + body.size());
  PutU8(out, kMagic);
  PutU8(out, kFrameVersion);
  PutU8(out, static_cast<std::uint8_t>(frame.type));
  PutU8(out, 0);
  PutU32(out, static_cast<std::uint32_t>(body.size()));
  out->insert(out->end(), body.begin(), body.end());
  return FrameError::kNone;
}

// The error code is dropped here, so a frame that EncodeFrame refuses comes back as an empty
// vector.
std::vector<std::uint8_t> Encode(const Frame& frame) {
  std::vector<std::uint8_t> out;
  EncodeFrame(frame, &out);
  return out;
}

void FrameDecoder::Feed(const std::uint8_t* data, std::size_t size) {
  // Once the decoder has failed, fed bytes are ignored; an empty read changes nothing.
  if (error_ != FrameError::kNone || size == 0) return;
  // Drop what has been handed out before growing, so the buffer holds at most one
  // partial frame plus the latest read.
  if (start_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + size);
}

// Returns at most one frame per call. Keep calling until kNeedMore, because one Feed may have
// delivered several frames.
FrameDecoder::Result FrameDecoder::Next(Frame* frame) {
  if (error_ != FrameError::kNone) return Result::kError;
  if (Buffered() < kHeaderSize) return Result::kNeedMore;
  const std::uint8_t* header = buffer_.data() + start_;
  if (const FrameError bad = CheckHeader(header); bad != FrameError::kNone) return Fail(bad);
  const std::uint32_t length = ReadU32(header + 4);
  // A good header with an incomplete body waits. For example, with a length of 100 and 60 body
  // bytes buffered, this returns kNeedMore and start_ stays on the header for the next try.
  if (Buffered() - kHeaderSize < length) return Result::kNeedMore;
  const FrameError bad = ParseBody(static_cast<FrameType>(header[2]), header + kHeaderSize, length, frame);
  if (bad != FrameError::kNone) return Fail(bad);
  // Moves start_ past the header and body. Those bytes remain in buffer_ until the next Feed
  // erases them.
  start_ += kHeaderSize + length;
  return Result::kFrame;
}

// The error stays set from here on: Next keeps returning kError and Feed ignores new data, so a
// decoder that has failed never yields another frame.
FrameDecoder::Result FrameDecoder::Fail(FrameError error) {
  error_ = error;
  buffer_.clear();
  start_ = 0;
  return Result::kError;
}

}  // namespace link_protocol
