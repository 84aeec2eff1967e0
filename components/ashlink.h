// IAshlink: the controller link component. It carries every byte between a session
// and its controller. Each session creates one (CLSID_Ashlink) and holds it until
// teardown. The link answers QueryInterface for IComponentTrace as well.
//
// The link calls back only through the two interfaces that Connect hands it
// (_IAshlinkMonitor: Status, _IRobUnsolicited: Event), on threads of its own, and
// completes each sent request through RobInParams::pCallback.
#pragma once

#include "components/component_trace.h"
#include "idl/rob_guids.h"
#include "idl/rob_types.h"
#include "platform/bstr.h"
#include "platform/guid.h"
#include "platform/unknown.h"
#include "platform/win_types.h"

extern const CLSID CLSID_Ashlink;
extern const IID IID_IAshlink;

// One (interface id, interface) entry of IAshlink::Connect. The link queries itf
// for what it needs and holds its own references; the caller keeps its own.
struct LinkInterfacePair {
  const IID* iid;
  IUnknown* itf;
};

// Connect takes exactly two pairs, in this order.
constexpr ULONG kLinkMonitorPair = 0;      // _IAshlinkMonitor
constexpr ULONG kLinkUnsolicitedPair = 1;  // _IRobUnsolicited
constexpr ULONG kLinkInterfacePairCount = 2;

struct IAshlink : IUnknown {
  // Slot 3. Once, right after creation: the connection mode (2: local) and the
  // network scanner interface (IOrrin), which the link may query for addresses.
  virtual HRESULT Init(LONG mode, IUnknown* scanner) = 0;
  // Slot 4. Opens the link. The result is that of the attempt; once the link is up,
  // Status(BRENNIC_CONNECT) follows on the link's own thread. Intervals in ms.
  // context is the caller's address, carried along and never dereferenced.
  virtual HRESULT Connect(BSTR ip, BSTR sysid, ULONG scannerId, ULONG port, ULONG sendInterval,
                          ULONG rcvInterval, const LinkInterfacePair* pairs, void* context) = 0;
  // Slot 5. Closes the link; Status(BRENNIC_DISCONNECT) follows.
  virtual HRESULT Disconnect() = 0;
  // Slot 6. Non-zero in *connected while the link is up.
  virtual HRESULT IsConnected(LONG* connected) = 0;
  // Slot 7. Sends one request buffer of `size` bytes under link service `service`.
  // The reply completes in->pCallback (exactly once); the buffer is the caller's.
  virtual HRESULT Send(ULONG size, BYTE* buffer, ULONG service, RobInParams* in) = 0;
  // Slot 8. Drops and re-opens the link with the parameters of the last Connect.
  virtual HRESULT Reconnect() = 0;

 protected:
  ~IAshlink() = default;
};

template <>
inline const IID& IidOf<IAshlink>() {
  return IID_IAshlink;
}
