// IRobBrennicServerStatus: what the session of one server object holds at this
// moment, for the operator's tools. Not part of the type library: an interface of
// this server's own, reached through any server object and carried by the transport.
#pragma once

#include "idl/rob_guids.h"
#include "idl/rob_types.h"

struct IRobBrennicServerStatus : IUnknown {
  // Slot 3. The figures are read without waiting for the session: each one is as its
  // owner last left it, so two of them may be a moment apart.
  //   connectCount      the session's count of clients that asked for the connection
  //   clientProcesses   distinct client processes of this object (client process monitor)
  //   items             objects in the event database
  //   subscriptions     client subscriptions over all items
  //   stateSubscribers  connection-state subscribers
  //   ipcSlots          IPC proxy slots open on the controller
  // E_POINTER when any pointer is null (nothing written); all six written on success.
  virtual HRESULT GetSessionStatus(LONG* connectCount, ULONG* clientProcesses, ULONG* items, ULONG* subscriptions,
                                   ULONG* stateSubscribers, ULONG* ipcSlots) = 0;

 protected:
  ~IRobBrennicServerStatus() = default;
};

template <>
inline const IID& IidOf<IRobBrennicServerStatus>() {
  return IID_IRobBrennicServerStatus;
}
