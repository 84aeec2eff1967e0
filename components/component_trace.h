// IComponentTrace: the trace interface of the controller link (Ashlink) and of the
// file transfer component (Ferrow). The server hands a client's trace settings on
// to it; only slots 3 and 5 are called by the server, slot 4 lets a tool read back
// what a component was set to.
#pragma once

#include "idl/rob_guids.h"
#include "platform/guid.h"
#include "platform/unknown.h"
#include "platform/win_types.h"

extern const IID IID_IComponentTrace;

struct IComponentTrace : IUnknown {
  // Slot 3. The component's own trace mask and a time value whose meaning is the
  // component's (how long the level holds, in ms; 0: until changed).
  virtual HRESULT SetTraceLevel(ULONG level, ULONG time) = 0;
  // Slot 4. The mask last set through slot 3.
  virtual HRESULT GetTraceLevel(ULONG* level) = 0;
  // Slot 5. Writes the component's message log to the trace output; dump selects
  // what, riid/obj optionally narrow it to one interface of one object.
  virtual HRESULT DumpMessages(ULONG dump, GUID* riid, void* obj) = 0;

 protected:
  ~IComponentTrace() = default;
};

template <>
inline const IID& IidOf<IComponentTrace>() {
  return IID_IComponentTrace;
}
