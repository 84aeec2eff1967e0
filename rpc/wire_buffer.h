// WireWriter and WireReader: the body of a frame, built and read field by field in
// little-endian order. The reader checks every read against what is left and stays
// failed after the first short read, so a decoder can read a whole record and test
// once at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/bstr.h"
#include "platform/guid.h"

namespace rpc {

inline void StoreLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline std::uint32_t LoadLe32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

class WireWriter {
 public:
  void U8(std::uint8_t v) { bytes_.push_back(v); }
  void U16(std::uint16_t v);
  void U32(std::uint32_t v);
  void U64(std::uint64_t v);
  void I32(std::int32_t v) { U32(static_cast<std::uint32_t>(v)); }
  void Bytes(const void* p, std::size_t n);
  void Guid(const GUID& g);
  // u8 present, then u32 byte length and the bytes: null and empty stay apart, odd
  // byte lengths and embedded zeros survive.
  void Bstr(BSTR s);

  std::size_t Size() const { return bytes_.size(); }
  std::vector<std::uint8_t>& Buffer() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

class WireReader {
 public:
  WireReader(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n) {}

  std::uint8_t U8();
  std::uint16_t U16();
  std::uint32_t U32();
  std::uint64_t U64();
  std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
  // A pointer to n bytes inside the body, or null (and failed) when fewer are left.
  const std::uint8_t* Bytes(std::size_t n);
  GUID Guid();
  // A new BSTR (null for a null string) owned by the caller; null on failure too,
  // so test Ok().
  BSTR Bstr();
  // A flag byte that must be 0 or 1.
  bool Flag();

  void Fail() { ok_ = false; }
  bool Ok() const { return ok_; }
  bool AtEnd() const { return p_ == end_; }
  std::size_t Left() const { return static_cast<std::size_t>(end_ - p_); }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  bool ok_ = true;
};

}  // namespace rpc
