// Fuzzes celox_ram2host, the conversion of every buffer a controller link delivers.
//
// Input: the buffer itself, copied into a block of exactly its size so that a read
// past the end shows. When the conversion accepts it, every item it walked must lie
// inside the buffer; and a buffer in the shape the session itself builds (12-byte
// head, 4-byte item headers) must come back byte for byte through celox_ram2net.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fuzz/fuzz_checks.h"
#include "requests/rad_buffer.h"

namespace {

// Walks the items of an accepted buffer; true when all have 4-byte headers.
bool WalkItems(const BYTE* buffer, size_t size) {
  bool ownShape = RadFirstItemOffset(buffer) == kRadHeaderSize;
  size_t offset = RadFirstItemOffset(buffer);
  for (BYTE i = 0; i < RadItemCount(buffer); ++i) {
    FuzzCheck(offset + kRadItemHeaderSize <= size, "item header outside the buffer");
    const RadItem item = RadItemAt(buffer, offset);
    FuzzCheck(item.PayloadOffset() <= offset + item.length, "payload before its item's end");
    FuzzCheck(offset + item.length <= size, "item outside the buffer");
    ownShape = ownShape && item.headerLength == kRadItemHeaderSize;
    offset = item.NextOffset();
  }
  return ownShape;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<BYTE[]> buffer(new BYTE[size == 0 ? 1 : size]);
  std::copy(data, data + size, buffer.get());
  if (!celox_ram2host(size == 0 ? nullptr : buffer.get(), size)) return 0;
  if (!WalkItems(buffer.get(), size)) return 0;
  FuzzCheck(celox_ram2net(buffer.get(), size), "ram2net refused what ram2host accepted");
  FuzzCheck(std::equal(data, data + size, buffer.get()), "the round trip changed the buffer");
  return 0;
}
