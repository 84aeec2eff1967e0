// Decoding an inbound IPC message: the first item of a service-7 buffer, an IPC item
// whose payload is the 28-byte IPC wire header followed by the message body.
#pragma once

#include <cstddef>

#include "idl/rob_types.h"
#include "platform/win_types.h"

constexpr size_t kIpcWireHeaderSize = 28;

struct InboundIpcMessage {
  RobIPCHeaderInternal header;  // bodySize: the body's real length; uasUid, service: 0
  ULONG slot;                   // the wire destSlot: the receiving proxy slot
  const BYTE* body;             // inside the decoded buffer
  ULONG bodySize;
};

// Decodes the first item of `buffer`, which celox_ram2host has accepted (so host
// order). false when the buffer has no item, or its first item is not an IPC item.
bool DecodeInboundIpc(const BYTE* buffer, InboundIpcMessage* out);
