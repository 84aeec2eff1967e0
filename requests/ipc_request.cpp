/*
 * Writes IPC message requests and builds IPC command arguments. BuildIpcMessageRequest checks the
 * service class first, then writes the RAD head, the item header and the wire header, and copies
 * the body after them.
 */
#include "requests/ipc_request.h"

#include <cstring>
#include <string>

#include "platform/codepage.h"

namespace {

void WriteWireHeader(BYTE* wire, BYTE serviceClass, const RobIPCHeaderInternal& header) {
  const RobIPCParams& ipc = header.ipcParams;
  wire[0] = serviceClass;
  wire[1] = 0;
  StoreU16(wire + 2, static_cast<USHORT>(ipc.msgType));
  StoreU16(wire + 4, static_cast<USHORT>(ipc.sid));
  StoreU16(wire + 6, static_cast<USHORT>(ipc.did));
  StoreU16(wire + 8, static_cast<USHORT>(ipc.cmd));
  StoreU16(wire + 10, static_cast<USHORT>(ipc.userDef));
  StoreU32(wire + 12, static_cast<ULONG>(header.bodySize));
  // The 16-bit did is sign-extended before widening: did -1 becomes destSlot 0xFFFFFFFF.
  StoreU32(wire + 16, static_cast<ULONG>(static_cast<LONG>(ipc.did)));
  StoreU32(wire + 20, header.uasUid);
  StoreU32(wire + 24, static_cast<ULONG>(ipc.userData));
}

}  // namespace

BYTE IpcServiceClass(SHORT service) {
  switch (service) {
    case 1: return 2;
    case 2: return 3;
    case 3: return 4;
    case 4: return 1;
    default: return 0;
  }
}

bool BuildIpcMessageRequest(BYTE* buffer, ULONG cid, const RobIPCHeaderInternal& header, const BYTE* body,
                            size_t size) {
  const BYTE serviceClass = IpcServiceClass(header.service);
  if (serviceClass == 0) return false;
  BuildRadHeader(buffer, kRadKindIpcMessage, 1, cid);
  BuildRadItemHeader(buffer + kRadHeaderSize, kIpcWireHeaderSize + size, kRadItemIpc);
  WriteWireHeader(buffer + kRadHeaderSize + kRadItemHeaderSize, serviceClass, header);
  // With size 0 no copy is made, so body may then be null.
  if (size > 0) std::memcpy(buffer + kIpcMessageHeadSize, body, size);
  return true;
}

CComBSTR WithProxySlotId(BSTR argument, ULONG slot) {
  std::u16string text(argument ? argument : u"", SysStringLen(argument));
  // The cast prints slots above 0x7FFFFFFF as negative: argument "X" and slot 5 give "X
  // -ProxySlotId 5", while slot 0xFFFFFFFF gives "-1".
  text += Utf8ToWide(" -ProxySlotId " + std::to_string(static_cast<int>(slot)));
  return CComBSTR(std::u16string_view(text));
}
