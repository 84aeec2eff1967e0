// The interfaces of the link monitor class (AshlinkMonitor): the session hands
// _IAshlinkMonitor and _IRobUnsolicited to the controller link, which reports link
// status and unsolicited buffers through them, possibly on threads of its own.
#pragma once

#include "idl/rob_guids.h"
#include "idl/rob_types.h"

struct _IAshlinkMonitor : IUnknown {
  // Slot 3. pft is the time of the report.
  virtual HRESULT Status(ERCStatus stat, FILETIME* pft) = 0;

 protected:
  ~_IAshlinkMonitor() = default;
};

struct IAshlinkMonitor : IUnknown {
  // Slot 3. pParent is the address of the owning session, typed as in the type
  // library. It is never read as a LONG, and it is meaningful only inside the server
  // process: no transport carries this interface.
  virtual HRESULT Init(LONG* pParent) = 0;

 protected:
  ~IAshlinkMonitor() = default;
};

struct _IRobUnsolicited : IUnknown {
  // Slot 3. One buffer of `length` bytes from the controller, of link service
  // `service`; valid only during the call.
  virtual HRESULT Event(ULONG service, LONG length, BYTE* ram) = 0;

 protected:
  ~_IRobUnsolicited() = default;
};

template <>
inline const IID& IidOf<_IAshlinkMonitor>() {
  return IID__IAshlinkMonitor;
}
template <>
inline const IID& IidOf<IAshlinkMonitor>() {
  return IID_IAshlinkMonitor;
}
template <>
inline const IID& IidOf<_IRobUnsolicited>() {
  return IID__IRobUnsolicited;
}
