// The interfaces through which every result and every event reaches a client. Clients
// implement them; the server, the controller link and the wait object call them.
//
//   _IRobCallback      given as RobInParams::pCallback; completes one request.
//   _IRobObjectEvents  given as RobEventParams::pSink (or as pCallback of a
//                      connection-state subscription); receives event data.
//
// The records passed in belong to the caller and are valid only during the call; a
// client that keeps data.bstrVal must copy it.
#pragma once

#include "idl/rob_guids.h"
#include "idl/rob_types.h"

struct _IRobCallback : IUnknown {
  // Slot 3. The request's status, answer text and RobInParams::userDef.
  virtual HRESULT Complete(RobCompleteData* pData) = 0;
  // Slot 4. The controller link may call it while a request is under way: done and
  // total describe the progress, and the callee may write *pAbort (0: go on). The
  // server's own callbacks store 0 and return S_OK.
  virtual HRESULT Progress(LONG* pAbort, ULONG done, ULONG total) = 0;

 protected:
  ~_IRobCallback() = default;
};

struct _IRobObjectEvents : IUnknown {
  // Slot 3. One event of a subscribed object, or a connection-state change.
  virtual HRESULT OnChange(RobEventData* pData) = 0;

 protected:
  ~_IRobObjectEvents() = default;
};

template <>
inline const IID& IidOf<_IRobCallback>() {
  return IID__IRobCallback;
}
template <>
inline const IID& IidOf<_IRobObjectEvents>() {
  return IID__IRobObjectEvents;
}
