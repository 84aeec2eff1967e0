// The framing of the controller link (docs/controller-link-protocol.md), for both
// ends: the link component encodes HELLO, REQUEST, KEEPALIVE and BYE and decodes the
// controller's frames; the controller simulator does the reverse. Neither the encoder
// nor the decoder knows which side it serves: which frame types a side accepts is
// checked by that side (AllowedFrom).
//
// The decoder is fed whatever the socket produced and hands out whole frames. It
// checks each header as soon as it has one, so a bad length never makes it wait for
// or allocate a body; after a fault it stays failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace link_protocol {

constexpr std::uint8_t kMagic = 0xA5;
constexpr std::uint8_t kFrameVersion = 1;
constexpr std::size_t kHeaderSize = 8;
constexpr std::uint32_t kMaxBody = 1u << 20;  // 1 MiB
constexpr std::uint16_t kProtocolMajor = 1;
constexpr std::uint16_t kProtocolMinor = 0;
constexpr std::size_t kMaxTextBytes = 255;    // system id and controller name
constexpr std::size_t kMinRadBuffer = 12;     // a RAD buffer's head

enum class FrameType : std::uint8_t {
  kHello = 1,
  kHelloReply = 2,
  kRequest = 3,
  kReply = 4,
  kEvent = 5,
  kKeepalive = 6,
  kBye = 7,
};

enum class Side { kClient, kController };

// Whether `from` may send frames of `type`.
bool AllowedFrom(FrameType type, Side from);
const char* FrameTypeName(FrameType type);

// One decoded frame, or one to encode. Only the fields of `type` are meaningful:
//   kHello        protocolMajor/Minor, keepaliveMs, idleTimeoutMs
//   kHelloReply   protocolMajor/Minor, controllerMajor/Minor, systemId, controllerName
//   kRequest      tag, service, bytes (the RAD buffer)
//   kReply        tag, status, count, bytes (the answer data)
//   kEvent        service, bytes (the RAD buffer)
//   kKeepalive, kBye  nothing
struct Frame {
  FrameType type = FrameType::kKeepalive;
  std::uint16_t protocolMajor = kProtocolMajor;
  std::uint16_t protocolMinor = kProtocolMinor;
  std::uint32_t keepaliveMs = 0;
  std::uint32_t idleTimeoutMs = 0;
  std::uint16_t controllerMajor = 0;
  std::uint16_t controllerMinor = 0;
  std::string systemId;        // Windows-1252 bytes
  std::string controllerName;  // Windows-1252 bytes
  std::uint32_t tag = 0;
  std::uint32_t service = 0;
  std::int32_t status = 0;
  std::uint32_t count = 0;
  std::vector<std::uint8_t> bytes;
};

Frame HelloFrame(std::uint32_t keepaliveMs, std::uint32_t idleTimeoutMs);
Frame HelloReplyFrame(std::string systemId, std::string controllerName, std::uint16_t controllerMajor,
                      std::uint16_t controllerMinor);
Frame RequestFrame(std::uint32_t tag, std::uint32_t service, const std::uint8_t* buffer, std::size_t size);
Frame ReplyFrame(std::uint32_t tag, std::int32_t status, std::uint32_t count, std::vector<std::uint8_t> data);
Frame EventFrame(std::uint32_t service, std::vector<std::uint8_t> buffer);
Frame KeepaliveFrame();
Frame ByeFrame();

// Why a frame was refused (encoding or decoding).
enum class FrameError {
  kNone,
  kBadMagic,
  kBadVersion,
  kBadFlags,
  kUnknownType,
  kTooLong,       // length above kMaxBody
  kBadLength,     // length outside the type's range, or fields that do not fill the body exactly
  kBadField,      // a field value the protocol forbids (tag 0, empty system id, text too long)
};
const char* FrameErrorName(FrameError error);

// Appends the encoded frame to *out. A frame that the decoder would refuse is not
// encoded: the error is returned and *out is left as it was.
FrameError EncodeFrame(const Frame& frame, std::vector<std::uint8_t>* out);
// The same, as a new buffer (empty on error).
std::vector<std::uint8_t> Encode(const Frame& frame);

class FrameDecoder {
 public:
  enum class Result { kFrame, kNeedMore, kError };

  // Appends bytes received from the peer; ignored once the decoder has failed.
  void Feed(const std::uint8_t* data, std::size_t size);
  // The next whole frame into *frame (kFrame), kNeedMore when the bytes fed so far
  // end inside a frame, or kError (for good) when they break the protocol.
  Result Next(Frame* frame);

  FrameError error() const { return error_; }
  // Bytes fed and not yet handed out as frames.
  std::size_t Buffered() const { return buffer_.size() - start_; }

 private:
  Result Fail(FrameError error);

  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // first byte not yet handed out
  FrameError error_ = FrameError::kNone;
};

}  // namespace link_protocol
