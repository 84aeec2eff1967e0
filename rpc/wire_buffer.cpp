/*
 * Writes frame fields into a growing byte vector and reads them back with bounds checks.
 * Multi-byte values are little-endian and built from smaller pieces: U64 is two U32 values, and a
 * GUID is Data1, Data2, Data3 and then its eight raw bytes. The reader must call the mirror of
 * each writer call in the same order.
 */
#include "rpc/wire_buffer.h"

namespace rpc {

void WireWriter::U16(std::uint16_t v) {
  // Low byte first: 0x1234 goes out as 34 12.
  U8(static_cast<std::uint8_t>(v));
  U8(static_cast<std::uint8_t>(v >> 8));
}

void WireWriter::U32(std::uint32_t v) {
  std::uint8_t b[4];
  StoreLe32(b, v);
  Bytes(b, 4);
}

void WireWriter::U64(std::uint64_t v) {
  // Low half first: 0x0000000100000002 becomes 02 00 00 00 01 00 00 00.
  U32(static_cast<std::uint32_t>(v));
  U32(static_cast<std::uint32_t>(v >> 32));
}

void WireWriter::Bytes(const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  bytes_.insert(bytes_.end(), b, b + n);
}

void WireWriter::Guid(const GUID& g) {
  U32(g.Data1);
  U16(g.Data2);
  U16(g.Data3);
  Bytes(g.Data4, sizeof g.Data4);
}

void WireWriter::Bstr(BSTR s) {
  U8(s != nullptr ? 1 : 0);
  if (s == nullptr) return;
  const UINT n = SysStringByteLen(s);
  U32(n);
  Bytes(s, n);
}

const std::uint8_t* WireReader::Bytes(std::size_t n) {
  // Comparing n with Left() before moving p_ keeps even a huge n from carrying the pointer past
  // end_.
  if (!ok_ || Left() < n) {
    ok_ = false;
    return nullptr;
  }
  const std::uint8_t* at = p_;
  p_ += n;
  return at;
}

std::uint8_t WireReader::U8() {
  const std::uint8_t* b = Bytes(1);
  // After a failure reads return zero, so values stay defined until Ok() is tested.
  return b ? b[0] : 0;
}

std::uint16_t WireReader::U16() {
  const std::uint8_t* b = Bytes(2);
  return b ? static_cast<std::uint16_t>(b[0] | b[1] << 8) : 0;
}

std::uint32_t WireReader::U32() {
  const std::uint8_t* b = Bytes(4);
  return b ? LoadLe32(b) : 0;
}

std::uint64_t WireReader::U64() {
  const std::uint64_t lo = U32();
  const std::uint64_t hi = U32();
  return lo | hi << 32;
}

GUID WireReader::Guid() {
  GUID g{};
  g.Data1 = U32();
  g.Data2 = U16();
  g.Data3 = U16();
  if (const std::uint8_t* b = Bytes(sizeof g.Data4)) std::memcpy(g.Data4, b, sizeof g.Data4);
  return g;
}

bool WireReader::Flag() {
  const std::uint8_t v = U8();
  // A byte above 1 fails the reader yet still returns false.
  if (v > 1) ok_ = false;
  return v == 1;
}

BSTR WireReader::Bstr() {
  if (!Flag()) return nullptr;
  const std::uint32_t n = U32();
  const std::uint8_t* b = Bytes(n);
  // n comes from the body, so a length beyond what is left fails here before any allocation.
  if (b == nullptr) return nullptr;
  BSTR s = SysAllocStringByteLen(reinterpret_cast<const char*>(b), n);
  if (s == nullptr) ok_ = false;
  return s;
}

}  // namespace rpc
