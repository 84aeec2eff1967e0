// Byte strings for the RAD tests, written field by field in network order (as the
// controller sends them) or in host order (as the session builds its requests).
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/win_types.h"

namespace request_test {

enum class Order { kNetwork, kHost };

class Wire {
 public:
  explicit Wire(Order order = Order::kNetwork) : order_(order) {}

  Wire& U8(unsigned v) {
    bytes_.push_back(static_cast<BYTE>(v));
    return *this;
  }
  Wire& U16(unsigned v) { return Number(v, 2); }
  Wire& U32(unsigned long v) { return Number(v, 4); }
  Wire& Text(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  Wire& Zeros(size_t n) {
    bytes_.insert(bytes_.end(), n, 0);
    return *this;
  }

  // A RAD head: header length, reserved 0, kind, count, cid, reserved 0.
  Wire& Head(unsigned headerLength, unsigned kind, unsigned count, unsigned long cid) {
    return U8(headerLength).U8(0).U8(kind).U8(count).U32(cid).U32(0);
  }
  // An item header with a 4-byte header length.
  Wire& ItemHead(unsigned length, unsigned pad, unsigned type) { return U16(length).U8(0x20 | pad).U8(type << 1); }
  // A controller event item (type 4) with its pad filler.
  // The time stamp is a FILETIME: its low half first.
  Wire& EventItem(unsigned long status, unsigned long eventId, std::uint64_t time, std::string_view text) {
    const unsigned length = 4 + 16 + static_cast<unsigned>(text.size());
    const unsigned pad = (4 - length % 4) % 4;
    ItemHead(length, pad, 4).U32(status).U32(eventId).U32(time & 0xFFFFFFFF).U32(time >> 32).Text(text);
    return Zeros(pad);
  }

  std::vector<BYTE>& Bytes() { return bytes_; }
  size_t Size() const { return bytes_.size(); }

 private:
  Wire& Number(unsigned long v, int width) {
    const bool bigEndian = order_ == Order::kNetwork || std::endian::native == std::endian::big;
    for (int i = 0; i < width; ++i) {
      const int shift = bigEndian ? 8 * (width - 1 - i) : 8 * i;
      bytes_.push_back(static_cast<BYTE>(v >> shift));
    }
    return *this;
  }

  Order order_;
  std::vector<BYTE> bytes_;
};

}  // namespace request_test
