// RAD buffers: the binary requests a session hands to the controller link and the
// unsolicited buffers the link hands back. A 12-byte head (header length, kind, item
// count, cid) is followed by typed items, each with a 4-byte item header (length,
// header length and pad, type) and its payload. Multi-byte fields are big-endian on
// the wire: requests are built in host order and turned in place by celox_ram2net
// just before sending; received buffers are turned by celox_ram2host before anything
// reads them.
//
// A received buffer is never trusted: celox_ram2host checks every header and item
// field against the buffer's real size, so that code walking a converted buffer with
// RadFirstItemOffset / RadItemAt / NextOffset stays inside it.
#pragma once

#include <cstddef>

#include "platform/win_types.h"

constexpr size_t kRadHeaderSize = 12;
constexpr size_t kRadItemHeaderSize = 4;
// The item length is a u16 that counts the item header.
constexpr size_t kRadMaxPayload = 0xFFFF - kRadItemHeaderSize;

// Request kinds (byte 2 of the head).
constexpr BYTE kRadKindSingle = 4;  // command, SUBSCRIBE, UNSUBSCRIBE
constexpr BYTE kRadKindMultiSubscription = 8;
constexpr BYTE kRadKindIpcMessage = 9;

// Item types. The others (0, 5, 6, 8..31) are invalid.
constexpr BYTE kRadItemCommand = 1;    // text fields; also UNSUBSCRIBE
constexpr BYTE kRadItemNumeric = 2;    // a u32 at 0
constexpr BYTE kRadItemSubscribe = 3;  // text fields
constexpr BYTE kRadItemEventData = 4;  // status, event id, time stamp (u32 each), then text
constexpr BYTE kRadItemIpc = 7;        // the 28-byte IPC wire header, then the body

// Link service codes: the third argument of the link's Send.
constexpr ULONG kLinkServiceMultiSubscription = 0x200;
constexpr ULONG kLinkServiceBinaryCommand = 0x201;  // "GET", "SET"
constexpr ULONG kLinkServiceTextCommand = 0x202;    // other commands, SUBSCRIBE, UNSUBSCRIBE
constexpr ULONG kLinkServiceIpcMessage = 0x1001;
constexpr ULONG kLinkServiceQsend = 0x1002;         // "QSEND" and the IPC commands
// The service of an unsolicited buffer that carries an inbound IPC message; every
// other service carries controller events.
constexpr ULONG kLinkServiceInboundIpc = 7;

// Writes the 12-byte head in host order: header length 12, both reserved fields 0.
void BuildRadHeader(BYTE* buffer, BYTE kind, BYTE count, ULONG cid);
// Writes the item header at `item` in host order for a payload of payloadLength
// bytes (at most kRadMaxPayload) and returns the pad that brings the item to a
// multiple of 4 bytes.
BYTE BuildRadItemHeader(BYTE* item, size_t payloadLength, BYTE type);

// One item of a host-order buffer, as its header describes it.
struct RadItem {
  size_t offset;       // of the item header, from the buffer's start
  USHORT length;       // item header included
  BYTE headerLength;   // bits 3..7 of byte 2
  BYTE pad;            // bits 0..2 of byte 2
  BYTE type;           // bits 1..5 of byte 3

  size_t PayloadOffset() const { return offset + headerLength; }
  size_t PayloadSize() const { return length - headerLength; }
  size_t NextOffset() const { return offset + length + pad; }
};

// Reading a host-order buffer (one that celox_ram2host accepted, or one built here).
size_t RadFirstItemOffset(const BYTE* buffer);  // low five bits of byte 0
BYTE RadItemCount(const BYTE* buffer);
RadItem RadItemAt(const BYTE* buffer, size_t offset);

// In-place byte-order conversion of a buffer of `size` bytes. false: malformed (null,
// shorter than its head, an item or a numeric field outside the buffer or its item, a
// length below 4, a pad above 4, an invalid type); the buffer may then be partly
// converted and must not be used.
bool celox_ram2net(BYTE* buffer, size_t size);
bool celox_ram2host(BYTE* buffer, size_t size);

// Host-order loads and stores at any alignment.
USHORT LoadU16(const BYTE* at);
ULONG LoadU32(const BYTE* at);
void StoreU16(BYTE* at, USHORT value);
void StoreU32(BYTE* at, ULONG value);
