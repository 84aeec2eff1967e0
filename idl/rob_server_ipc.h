// IRobBrennicServerIPCCommand: inter-process messages between a client and tasks on
// the controller, through numbered proxy slots.
#pragma once

#include "idl/rob_guids.h"
#include "idl/rob_types.h"

struct IRobBrennicServerIPCCommand : IUnknown {
  // Slot 3. probev->subscriptionType is the IPC command type (RobIPCService...). For
  // RobIPCServiceConnect the server writes the new slot number into *pProxy and
  // probev->pSink (an _IRobIPCSink) receives the slot's messages; for the other types
  // the client passes its slot in *pProxy. `cmd` is not sent.
  virtual HRESULT SendIPCCmd(RobInParams* probin, RobEventParams* probev, BSTR cmd, BSTR url, BSTR property,
                             BSTR propertyArg, ULONG* pProxy) = 0;
  // Slot 4. pdata holds `size` bytes of message body; header and body are copied before
  // the call returns.
  virtual HRESULT SendIPCMsg(RobInParams* probin, RobIPCHeaderInternal* pIPCHdr, BYTE* pdata, LONG size) = 0;

 protected:
  ~IRobBrennicServerIPCCommand() = default;
};

template <>
inline const IID& IidOf<IRobBrennicServerIPCCommand>() {
  return IID_IRobBrennicServerIPCCommand;
}
