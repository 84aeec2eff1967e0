#include "requests/rad_buffer.h"

#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <span>

namespace {

constexpr BYTE kHeaderLengthBits = kRadItemHeaderSize << 3;  // byte 2 of an item header, pad 0
constexpr BYTE kMaxPad = 4;

// Where the numeric fields of an item type sit in its payload, and how many payload
// bytes they need. Text items have none.
struct ItemLayout {
  std::span<const BYTE> u16;
  std::span<const BYTE> u32;
  size_t fieldsEnd;
};

constexpr BYTE kNumericU32[] = {0};
constexpr BYTE kEventDataU32[] = {0, 4, 8, 12};
constexpr BYTE kIpcU16[] = {2, 4, 6, 8, 10};
constexpr BYTE kIpcU32[] = {12, 16, 20, 24};

std::optional<ItemLayout> LayoutOf(BYTE type) {
  switch (type) {
    case kRadItemCommand:
    case kRadItemSubscribe:
      return ItemLayout{{}, {}, 0};
    case kRadItemNumeric:
      return ItemLayout{{}, kNumericU32, 4};
    case kRadItemEventData:
      return ItemLayout{{}, kEventDataU32, 16};
    case kRadItemIpc:
      return ItemLayout{kIpcU16, kIpcU32, 28};
    default:
      return std::nullopt;
  }
}

// Both directions swap the same bytes.
void TurnU16(BYTE* at) { StoreU16(at, htons(LoadU16(at))); }
void TurnU32(BYTE* at) { StoreU32(at, htonl(LoadU32(at))); }

void TurnHead(BYTE* buffer) {
  TurnU32(buffer + 4);
  TurnU32(buffer + 8);
}

void TurnFields(BYTE* payload, const ItemLayout& layout) {
  for (BYTE at : layout.u16) TurnU16(payload + at);
  for (BYTE at : layout.u32) TurnU32(payload + at);
}

// The layout of a host-order item when the whole item, its header and its numeric
// fields lie inside the buffer and its header fields are valid.
std::optional<ItemLayout> CheckItem(const RadItem& item, size_t size) {
  if (item.length < kRadItemHeaderSize || item.pad > kMaxPad) return std::nullopt;
  if (item.headerLength < kRadItemHeaderSize || item.headerLength > item.length) return std::nullopt;
  if (item.offset + item.length > size) return std::nullopt;
  std::optional<ItemLayout> layout = LayoutOf(item.type);
  if (layout && item.PayloadSize() < layout->fieldsEnd) return std::nullopt;
  return layout;
}

bool HasItemHeaderAt(size_t offset, size_t size) { return offset + kRadItemHeaderSize <= size; }

}  // namespace

USHORT LoadU16(const BYTE* at) {
  USHORT value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

ULONG LoadU32(const BYTE* at) {
  ULONG value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

void StoreU16(BYTE* at, USHORT value) { std::memcpy(at, &value, sizeof value); }
void StoreU32(BYTE* at, ULONG value) { std::memcpy(at, &value, sizeof value); }

void BuildRadHeader(BYTE* buffer, BYTE kind, BYTE count, ULONG cid) {
  buffer[0] = kRadHeaderSize;
  buffer[1] = 0;
  buffer[2] = kind;
  buffer[3] = count;
  StoreU32(buffer + 4, cid);
  StoreU32(buffer + 8, 0);
}

BYTE BuildRadItemHeader(BYTE* item, size_t payloadLength, BYTE type) {
  const size_t length = payloadLength + kRadItemHeaderSize;
  const BYTE pad = static_cast<BYTE>((4 - length % 4) % 4);
  StoreU16(item, static_cast<USHORT>(length));
  item[2] = kHeaderLengthBits | pad;
  item[3] = static_cast<BYTE>(type << 1);
  return pad;
}

size_t RadFirstItemOffset(const BYTE* buffer) { return buffer[0] & 0x1F; }

BYTE RadItemCount(const BYTE* buffer) { return buffer[3]; }

RadItem RadItemAt(const BYTE* buffer, size_t offset) {
  const BYTE* item = buffer + offset;
  return RadItem{offset, LoadU16(item), static_cast<BYTE>(item[2] >> 3), static_cast<BYTE>(item[2] & 0x07),
                 static_cast<BYTE>((item[3] >> 1) & 0x1F)};
}

// Our own requests: items start right after the 12-byte head, and every item header
// is 4 bytes whatever byte 2 said.
bool celox_ram2net(BYTE* buffer, size_t size) {
  if (!buffer || size < kRadHeaderSize) return false;
  TurnHead(buffer);
  size_t offset = kRadHeaderSize;
  for (BYTE i = 0; i < RadItemCount(buffer); ++i) {
    if (!HasItemHeaderAt(offset, size)) return false;
    BYTE* header = buffer + offset;
    header[2] = static_cast<BYTE>(kHeaderLengthBits | (header[2] & 0x07));
    const RadItem item = RadItemAt(buffer, offset);
    const std::optional<ItemLayout> layout = CheckItem(item, size);
    if (!layout) return false;
    TurnFields(buffer + item.PayloadOffset(), *layout);
    TurnU16(header);
    offset = item.NextOffset();
  }
  return true;
}

// Received buffers: the head gives the first item's offset and each item header its
// own length; each item length is turned first, so that the checks read host order.
bool celox_ram2host(BYTE* buffer, size_t size) {
  if (!buffer || size < kRadHeaderSize) return false;
  size_t offset = RadFirstItemOffset(buffer);
  if (offset < kRadHeaderSize || offset > size) return false;
  TurnHead(buffer);
  for (BYTE i = 0; i < RadItemCount(buffer); ++i) {
    if (!HasItemHeaderAt(offset, size)) return false;
    TurnU16(buffer + offset);
    const RadItem item = RadItemAt(buffer, offset);
    const std::optional<ItemLayout> layout = CheckItem(item, size);
    if (!layout) return false;
    TurnFields(buffer + item.PayloadOffset(), *layout);
    offset = item.NextOffset();
  }
  return true;
}
