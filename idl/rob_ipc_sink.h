// _IRobIPCSink: implemented by a client that opens an IPC proxy slot; the server calls
// it with every message addressed to the slot, and once more (header service 3, size 0,
// did = the slot) when the slot is closed on the client's behalf.
#pragma once

#include "idl/rob_guids.h"
#include "idl/rob_types.h"

struct _IRobIPCSink : IUnknown {
  // Slot 3. data holds `size` bytes (hdr->bodySize); both belong to the server and are
  // valid only during the call.
  virtual HRESULT OnIPCMessage(RobIPCHeaderInternal* hdr, BYTE* data, LONG size) = 0;

 protected:
  ~_IRobIPCSink() = default;
};

template <>
inline const IID& IidOf<_IRobIPCSink>() {
  return IID__IRobIPCSink;
}
