// IInboundIpcSink: where a session hands each IPC message that arrives from its
// controller (an unsolicited buffer of link service 7). The process-wide inbound IPC
// dispatcher implements it: PushInbound runs on the controller link's thread, so it
// only copies the message and queues it for its own thread.
#pragma once

#include "idl/rob_types.h"
#include "platform/hresult.h"
#include "platform/win_types.h"

class IInboundIpcSink {
 public:
  virtual ~IInboundIpcSink() = default;
  // header: as the client's sink gets it (bodySize == size; uasUid and service 0).
  // slot: the proxy slot the controller addressed (the wire destSlot).
  // data: `size` bytes, valid only during the call.
  virtual HRESULT PushInbound(const RobIPCHeaderInternal& header, ULONG slot, const BYTE* data, ULONG size) = 0;

 protected:
  IInboundIpcSink() = default;
  IInboundIpcSink(const IInboundIpcSink&) = default;
  IInboundIpcSink& operator=(const IInboundIpcSink&) = default;
};
