// The network scanner component, Orrin. It knows the controllers on the network: for
// each a numeric scanner id (never 0), system id, address, port and version. Clients
// create it (CLSID_Orrin) and hand it to the server, which queries these interfaces:
//
//   IOrrin           the scanner interface the server object and sessions hold;
//   IOrrinLookup     what the scanner knows about each controller;
//   IOrrinSubscribe  reports of controllers found (kind 1) and lost (kinds 2, 3).
//
// A subscriber's _IRobObjectEvents::OnChange receives RobEventData whose data is
// VT_BSTR "%d;%d;%d;": scanner id, kind, and the number of controllers the scanner
// knows after the change. It may be called on any thread.
#pragma once

#include "idl/rob_client_callbacks.h"
#include "idl/rob_guids.h"
#include "idl/rob_types.h"
#include "platform/bstr.h"
#include "platform/filetime.h"
#include "platform/guid.h"
#include "platform/unknown.h"
#include "platform/win_types.h"

extern const CLSID CLSID_Orrin;
extern const IID IID_IOrrin;
extern const IID IID_IOrrinLookup;
extern const IID IID_IOrrinSubscribe;

// Event kinds of the "%d;%d;%d;" text.
constexpr LONG kOrrinControllerFound = 1;
constexpr LONG kOrrinControllerLost = 2;
constexpr LONG kOrrinControllerGone = 3;  // lost and forgotten: its id is not reused

struct IOrrin : IUnknown {
  // Slot 3. Probes every known controller now.
  virtual HRESULT Refresh() = 0;
  // Slot 4. Probes the controller with this scanner id now.
  virtual HRESULT RefreshForID(ULONG id) = 0;

 protected:
  ~IOrrin() = default;
};

// Every operation taking an id fails with E_INVALIDARG for an id the scanner does
// not know. Text results are new BSTRs owned by the caller.
struct IOrrinLookup : IUnknown {
  // Slot 3. Number of controllers known.
  virtual HRESULT GetCount(ULONG* count) = 0;
  // Slot 4. Scanner id of the index-th known controller (0 <= index < count).
  virtual HRESULT GetIdByIndex(ULONG index, ULONG* id) = 0;
  // Slot 5. Scanner id of the controller with this system id (case ignored); S_OK
  // with *id = 0 when no controller has it.
  virtual HRESULT GetIdFromSystemID(BSTR sysid, ULONG* id) = 0;
  // Slot 6. As slot 5, by address.
  virtual HRESULT GetIdFromAddress(BSTR address, ULONG* id) = 0;
  // Slot 7. Non-zero in *valid when the controller answered its last probe.
  virtual HRESULT IsCtrlValid(ULONG id, LONG* valid) = 0;
  // Slot 8. The controller's address; empty when it has none.
  virtual HRESULT GetCtrlAddress(ULONG id, BSTR* address) = 0;
  // Slot 9. The name the controller gave in its greeting (its system id if none).
  virtual HRESULT GetCtrlName(ULONG id, BSTR* name) = 0;
  // Slot 10. When the controller last answered a probe.
  virtual HRESULT GetLastSeen(ULONG id, FILETIME* time) = 0;
  // Slot 11. The controller's system id.
  virtual HRESULT GetSystemID(ULONG id, BSTR* sysid) = 0;
  // Slot 12. The controller's version as "major.minor".
  virtual HRESULT GetCtrlVersionText(ULONG id, BSTR* text) = 0;
  // Slot 13. The controller's version as numbers.
  virtual HRESULT GetCtrlInfo(ULONG id, ULONG* major, ULONG* minor) = 0;
  // Slot 14. As slot 5, by the name of slot 9 (case ignored).
  virtual HRESULT GetIdFromName(BSTR name, ULONG* id) = 0;
  // Slot 15. The controller's link port; a failure when it reported none.
  virtual HRESULT GetCommPortNumber(ULONG id, ULONG* port) = 0;

 protected:
  ~IOrrinLookup() = default;
};

struct IOrrinSubscribe : IUnknown {
  // Slot 3. sink->pSink answers QueryInterface(*sink->riid) with _IRobObjectEvents;
  // the scanner holds a reference until Unsubscribe, and hands sink->userDef back in
  // every RobEventData. *cookie (never 0) names the subscription.
  virtual HRESULT Subscribe(RobEventParams* sink, ULONG* cookie) = 0;
  // Slot 4. Ends the subscription; E_INVALIDARG for an unknown cookie.
  virtual HRESULT Unsubscribe(ULONG cookie) = 0;

 protected:
  ~IOrrinSubscribe() = default;
};

template <>
inline const IID& IidOf<IOrrin>() {
  return IID_IOrrin;
}
template <>
inline const IID& IidOf<IOrrinLookup>() {
  return IID_IOrrinLookup;
}
template <>
inline const IID& IidOf<IOrrinSubscribe>() {
  return IID_IOrrinSubscribe;
}
