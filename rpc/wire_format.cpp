/*
 * Packs and checks the 16-byte frame header. Encoding writes the flags byte as zero, and decoding
 * rejects any header whose fields break the format's rules.
 */
#include "rpc/wire_format.h"

#include "rpc/wire_buffer.h"

namespace rpc {

void EncodeFrameHeader(const FrameHeader& h, std::uint8_t* out) {
  StoreLe32(out, kFrameMagic);
  out[4] = kFrameVersion;
  out[5] = static_cast<std::uint8_t>(h.type);
  out[6] = h.descriptors;
  out[7] = 0;
  StoreLe32(out + 8, h.length);
  StoreLe32(out + 12, h.callId);
}

bool DecodeFrameHeader(const std::uint8_t* in, FrameHeader* h) {
  if (LoadLe32(in) != kFrameMagic || in[4] != kFrameVersion || in[7] != 0) return false;
  const std::uint8_t type = in[5];
  if (type < static_cast<std::uint8_t>(FrameType::kCall) || type > static_cast<std::uint8_t>(FrameType::kRelease))
    return false;
  h->type = static_cast<FrameType>(type);
  h->length = LoadLe32(in + 8);
  h->callId = LoadLe32(in + 12);
  h->descriptors = in[6];
  if (h->length > kMaxFrameBody) return false;
  // Only a kCall may carry descriptors: a kOneWay with 1 fails.
  if (h->descriptors > kMaxFrameDescriptors || (h->descriptors != 0 && h->type != FrameType::kCall)) return false;
  const bool numbered = h->type == FrameType::kCall || h->type == FrameType::kReply;
  // Worked cases: a kReply with callId 0 fails, and so does a kRelease with callId 5; a kCall with
  // 7 passes.
  return numbered == (h->callId != 0);
}

}  // namespace rpc
