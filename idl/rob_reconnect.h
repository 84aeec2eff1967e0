// IReconnectObject: the session's own interface on the reconnect class
// (ReconnectObject). The same object receives the network scanner's reports through
// _IRobObjectEvents.
#pragma once

#include "idl/rob_guids.h"
#include "idl/rob_types.h"

struct IReconnectObject : IUnknown {
  // Slot 3. Not implemented by the server (E_NOTIMPL); kept for the slot order.
  virtual HRESULT Reconnect() = 0;
  // Slot 4. pif is the address of the owning session, typed as in the type library;
  // never read as a LONG, meaningful only inside the server process.
  virtual HRESULT Init(LONG* pif) = 0;

 protected:
  ~IReconnectObject() = default;
};

template <>
inline const IID& IidOf<IReconnectObject>() {
  return IID_IReconnectObject;
}
