/*
 * Reads the first item of a host-order buffer into an InboundIpcMessage, taking the header fields
 * from the wire offsets laid out in ipc_request.h; the body stays inside the buffer.
 */
#include "requests/inbound_ipc_message.h"

#include "requests/rad_buffer.h"

bool DecodeInboundIpc(const BYTE* buffer, InboundIpcMessage* out) {
  if (RadItemCount(buffer) == 0) return false;
  const RadItem item = RadItemAt(buffer, RadFirstItemOffset(buffer));
  // celox_ram2host has checked that an IPC item holds the whole wire header.
  if (item.type != kRadItemIpc) return false;
  const BYTE* wire = buffer + item.PayloadOffset();
  const auto bodySize = static_cast<ULONG>(item.PayloadSize() - kIpcWireHeaderSize);

  RobIPCHeaderInternal header{};
  // Each 16-bit field is read unsigned and reinterpreted as SHORT, so 0xFFFF becomes -1.
  header.ipcParams.msgType = static_cast<RobIPCMsgType>(static_cast<SHORT>(LoadU16(wire + 2)));
  header.ipcParams.sid = static_cast<SHORT>(LoadU16(wire + 4));
  header.ipcParams.did = static_cast<SHORT>(LoadU16(wire + 6));
  header.ipcParams.cmd = static_cast<SHORT>(LoadU16(wire + 8));
  header.ipcParams.userDef = static_cast<SHORT>(LoadU16(wire + 10));
  header.ipcParams.userData = static_cast<LONG>(LoadU32(wire + 24));
  header.bodySize = static_cast<LONG>(bodySize);
  *out = InboundIpcMessage{header, LoadU32(wire + 16), wire + kIpcWireHeaderSize, bodySize};
  return true;
}
