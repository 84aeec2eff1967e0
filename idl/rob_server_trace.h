// IRobBrennicServerTrace: trace control of the whole server process, reached through
// any server object.
#pragma once

#include "idl/rob_guids.h"
#include "idl/rob_types.h"

struct IRobBrennicServerTrace : IUnknown {
  // Slot 3. dwlevel becomes the process-wide trace mask, except for the selectors
  // 128 (leave the mask), 1024 (dump the event database) and 2048 (dump the client
  // process table); dwtime is passed on to the components.
  virtual HRESULT SetTraceLevel(ULONG dwlevel, ULONG dwtime) = 0;
  virtual HRESULT GetTraceLevel(ULONG* pdwlevel) = 0;
  // Slot 5. riid and pvObj are handed to the components' own dump operations
  // uninterpreted; pvObj is an opaque value, never dereferenced by the server, and a
  // transport passes it as a number.
  virtual HRESULT DumpMessages(ULONG dwDump, GUID* riid, void* pvObj) = 0;

 protected:
  ~IRobBrennicServerTrace() = default;
};

template <>
inline const IID& IidOf<IRobBrennicServerTrace>() {
  return IID_IRobBrennicServerTrace;
}
