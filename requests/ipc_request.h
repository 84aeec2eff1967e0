// The IPC requests of a session. An IPC message is a RAD buffer of kind 9 with one IPC
// item: the 28-byte IPC wire header, then the client's body unchanged. An IPC command
// travels as a "QSEND" command request (command_request.h) whose argument names the
// proxy slot for the connect and disconnect commands.
//
// IPC wire header (host order here, big-endian once celox_ram2net has run):
//   0 u8 service class   1 u8 reserved   2 u16 msgType   4 u16 sid   6 u16 did
//   8 u16 cmd   10 u16 userDef   12 u32 bodySize   16 u32 destSlot (did, sign-extended)
//   20 u32 uasUid   24 u32 userData
#pragma once

#include <cstddef>

#include "idl/rob_types.h"
#include "platform/bstr.h"
#include "requests/inbound_ipc_message.h"
#include "requests/rad_buffer.h"

// Head, item header and wire header: where the body of an IPC message starts.
constexpr size_t kIpcMessageHeadSize = kRadHeaderSize + kRadItemHeaderSize + kIpcWireHeaderSize;
// The largest body that the 16-bit item length carries next to the wire header.
constexpr size_t kIpcMaxBodySize = kRadMaxPayload - kIpcWireHeaderSize;

// The user values of an IPC service-control command (RobIPCServiceCtrl) that close
// proxy slots on the server instead of going to the controller.
constexpr ULONG kIpcCloseAllSlots = 43707;  // every slot of the session
constexpr ULONG kIpcCloseSlot = 2748;       // the slot the command names

// The wire's service class of a client header's `service`: 1 -> 2, 2 -> 3, 3 -> 4,
// 4 -> 1; 0 for any other value, which has none.
BYTE IpcServiceClass(SHORT service);

// Writes the IPC message request in host order into `buffer` of kIpcMessageHeadSize +
// size bytes (size at most kIpcMaxBodySize). false, with nothing written, when the
// header's service has no service class.
bool BuildIpcMessageRequest(BYTE* buffer, ULONG cid, const RobIPCHeaderInternal& header, const BYTE* body,
                            size_t size);

// An IPC command's argument with " -ProxySlotId <slot>" appended (slot as a signed
// decimal).
CComBSTR WithProxySlotId(BSTR argument, ULONG slot);
