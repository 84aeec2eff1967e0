// The interfaces that cross between processes, by their index on the wire. A call
// names the interface by this index; an interface pointer carries the mask of the
// indexes its object answers, so a proxy answers QueryInterface without asking.
// The order is part of the protocol: append, never reorder.
#pragma once

#include <cstdint>

#include "platform/guid.h"
#include "platform/unknown.h"

namespace rpc {

class ProxyManager;
class WireReader;
class WireWriter;
struct MarshalCtx;

enum InterfaceIndex : std::uint8_t {
  kIClassFactory = 0,
  kIRobBrennicServerFactory,
  kIRobBrennicServer,
  kIRobBrennicServer2,
  kIRobBrennicServerTrace,
  kIRobBrennicServerIPCCommand,
  kIRobCallback,
  kIRobObjectEvents,
  kIRobIPCSink,
  kIReconnectObject,
  kIOrrin,
  kIOrrinLookup,
  kIOrrinSubscribe,
  kIOrrinConfig,
  kIRobBrennicServerStatus,
  kInterfaceCount
};
// The interface index of the connection's own activation object (object id 0).
constexpr std::uint8_t kActivatorIndex = 0xFF;
constexpr std::uint16_t kActivatorGetClassObject = 3;

enum class StubStatus {
  kDone,       // the reply is written
  kMalformed,  // the arguments broke the protocol: close the connection
  kGone,       // an object coming home is no longer held: RPC_E_DISCONNECTED
};

// One interface proxy of a proxy manager: the interface's methods marshal the call
// and send it on the manager's connection.
class InterfaceProxy {
 public:
  InterfaceProxy(ProxyManager* manager, std::uint8_t index) : manager_(manager), index_(index) {}
  virtual ~InterfaceProxy() = default;
  // The interface pointer QueryInterface hands out.
  virtual void* Interface() = 0;

 protected:
  ProxyManager* manager_;
  std::uint8_t index_;
};

struct InterfaceInfo {
  const IID* iid;
  const char* name;
  std::uint16_t firstSlot;  // 3 for every interface
  std::uint16_t lastSlot;
  std::uint32_t oneWaySlots;  // bit n: slot n is one-way
  InterfaceProxy* (*makeProxy)(ProxyManager* manager, std::uint8_t index);
  // Reads the arguments of slot, calls target (already queried for this interface)
  // and writes the HRESULT and the out arguments.
  StubStatus (*invoke)(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& in, WireWriter& out);
};

const InterfaceInfo& InterfaceAt(std::uint8_t index);
// The index of iid, or kInterfaceCount when it does not cross.
std::uint8_t IndexOf(REFIID iid);
bool IsOneWay(std::uint8_t index, std::uint16_t slot);
// The mask of the crossing interfaces obj answers.
std::uint32_t InterfaceMaskOf(IUnknown* obj);

}  // namespace rpc
