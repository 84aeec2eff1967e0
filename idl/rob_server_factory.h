// IRobBrennicServerFactory: the custom interface of the RobBrennicServer class object.
// Clients get the one server object of a controller through it; it is not part of the
// type library.
#pragma once

#include "idl/rob_guids.h"
#include "idl/rob_types.h"

struct IRobBrennicServerFactory : IUnknown {
  // Slot 3. Finds or makes the server object of the controller whose system id is
  // `sysid` (compared upper-cased) and asks it for riid. ip, mode, netscid and pNetScan
  // are used only when a new object is made: mode 2 is a controller on this PC, netscid
  // the controller's id in the network scanner pNetScan.
  virtual HRESULT CreateRobBrennicServer(BSTR ip, BSTR sysid, ULONG mode, ULONG netscid, IUnknown* pNetScan,
                                         REFIID riid, void** ppv) = 0;
  // Slot 4. Always E_FAIL; kept for the slot order.
  virtual HRESULT Reserved1(ULONG dwReserved1, ULONG dwReserved2) = 0;
  // Slot 5. As IClassFactory::CreateInstance: an object without a controller session.
  virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) = 0;

 protected:
  ~IRobBrennicServerFactory() = default;
};

template <>
inline const IID& IidOf<IRobBrennicServerFactory>() {
  return IID_IRobBrennicServerFactory;
}
