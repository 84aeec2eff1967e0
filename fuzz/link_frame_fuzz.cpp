// The controller link's frame decoder on arbitrary bytes, fed in pieces whose sizes
// come from the input itself: it must never crash or read past what it was given,
// must hold no more than it was fed, and every frame it hands out must encode back
// to exactly the bytes it was decoded from.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "components/link_protocol.h"

namespace lp = link_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size (1..256), the rest is the stream.
  const std::size_t step = std::size_t{data[0]} + 1;
  const std::uint8_t* stream = data + 1;
  const std::size_t length = size - 1;

  lp::FrameDecoder decoder;
  std::size_t fed = 0;
  std::size_t consumed = 0;
  lp::Frame frame;
  while (fed < length) {
    const std::size_t piece = length - fed < step ? length - fed : step;
    // A copy of exactly the piece, so that the sanitizer sees any read past it.
    const std::vector<std::uint8_t> chunk(stream + fed, stream + fed + piece);
    decoder.Feed(chunk.data(), chunk.size());
    fed += piece;
    lp::FrameDecoder::Result result;
    while ((result = decoder.Next(&frame)) == lp::FrameDecoder::Result::kFrame) {
      const std::vector<std::uint8_t> again = lp::Encode(frame);
      if (again.empty() || again.size() > fed - consumed) __builtin_trap();
      for (std::size_t i = 0; i < again.size(); ++i)
        if (again[i] != stream[consumed + i]) __builtin_trap();
      consumed += again.size();
    }
    if (result == lp::FrameDecoder::Result::kError) {
      if (decoder.error() == lp::FrameError::kNone || decoder.Buffered() != 0) __builtin_trap();
      return 0;
    }
    if (decoder.Buffered() != fed - consumed) __builtin_trap();
  }
  return 0;
}
