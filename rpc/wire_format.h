// The frame format of the transport between client processes and the server
// (docs/transport-protocol.md). Every frame starts with a 16-byte header, little-endian:
//
//   u32 magic    kFrameMagic
//   u8  version  kFrameVersion
//   u8  type     FrameType
//   u8  fds      descriptors that travel with the frame (SCM_RIGHTS), at most
//                kMaxFrameDescriptors; only a CALL carries any
//   u8  flags    0
//   u32 length   bytes of body that follow, at most kMaxFrameBody
//   u32 callId   CALL and REPLY: the call they belong to; other types: 0
//
// A header that breaks any of these rules is a protocol violation: the connection
// that sent it is closed. The descriptors of a frame are sent with its first byte,
// so the kernel hands them over with the read that brings that byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rpc {

constexpr std::uint32_t kFrameMagic = 0x50524252;  // "RBRP" on the wire
constexpr std::uint8_t kFrameVersion = 1;
constexpr std::size_t kFrameHeaderSize = 16;
constexpr std::uint32_t kMaxFrameBody = 2u << 20;
constexpr std::uint8_t kMaxFrameDescriptors = 4;
// Unsent bytes a connection may hold for a peer that does not read; past it the
// connection is closed rather than waited for.
constexpr std::size_t kMaxBacklogBytes = 4u << 20;
// Descriptors a peer may have sent with calls this process serves at once; past it
// the connection is closed, so no peer fills the process's descriptor table.
constexpr std::size_t kMaxDescriptorsInCalls = 16;

enum class FrameType : std::uint8_t {
  kCall = 1,     // object id, interface index, slot, arguments; answered by kReply
  kReply = 2,    // HRESULT, then the out arguments
  kOneWay = 3,   // as kCall, never answered
  kRelease = 4,  // object id, count: the sender drops that many references
};

struct FrameHeader {
  FrameType type;
  std::uint32_t length;
  std::uint32_t callId;
  std::uint8_t descriptors = 0;
};

// Writes the header's 16 bytes to out.
void EncodeFrameHeader(const FrameHeader& h, std::uint8_t* out);
// Reads 16 bytes; false when magic, version, type, descriptor count, flags, length
// or the call id (non-zero exactly for kCall and kReply) is wrong.
bool DecodeFrameHeader(const std::uint8_t* in, FrameHeader* h);

}  // namespace rpc
