/*
 * Lists the interfaces the transport carries, each with its IID, traced name, proxy maker and
 * invoker. A row's position is its index: IndexOf finds it by IID, InterfaceAt reads the row,
 * IsOneWay tests a slot bit, and InterfaceMaskOf sets bit i for each row the object supports.
 * Moving a row therefore changes every later index and mask bit.
 */
#include "rpc/interface_table.h"

#include "components/network_scanner.h"
#include "components/orrin.h"
#include "idl/rob_client_callbacks.h"
#include "idl/rob_ipc_sink.h"
#include "idl/rob_reconnect.h"
#include "idl/rob_server.h"
#include "idl/rob_server_factory.h"
#include "idl/rob_server_ipc.h"
#include "idl/rob_server_status.h"
#include "idl/rob_server_trace.h"
#include "platform/class_table.h"
#include "rpc/client_proxies.h"
#include "rpc/server_proxies.h"

namespace rpc {

namespace {

constexpr std::uint32_t kNone = 0;
// Bit 3 of oneWaySlots: for the three callback rows, IsOneWay(index, 3) is true, while every slot
// of a kNone row answers false.
constexpr std::uint32_t kSlot3 = 1u << 3;

const InterfaceInfo kInterfaces[kInterfaceCount] = {
    {&IID_IClassFactory, "IClassFactory", 3, 4, kNone, &MakeClassFactoryProxy, &InvokeClassFactory},
    {&IID_IRobBrennicServerFactory, "IRobBrennicServerFactory", 3, 5, kNone, &MakeServerFactoryProxy,
     &InvokeServerFactory},
    {&IID_IRobBrennicServer, "IRobBrennicServer", 3, 19, kNone, &MakeServerProxy, &InvokeServer},
    {&IID_IRobBrennicServer2, "IRobBrennicServer2", 3, 23, kNone, &MakeServerProxy, &InvokeServer2},
    {&IID_IRobBrennicServerTrace, "IRobBrennicServerTrace", 3, 5, kNone, &MakeServerTraceProxy, &InvokeServerTrace},
    {&IID_IRobBrennicServerIPCCommand, "IRobBrennicServerIPCCommand", 3, 4, kNone, &MakeServerIpcProxy,
     &InvokeServerIpc},
    // Complete is one-way; Progress answers (its out-argument aborts a transfer).
    {&IID__IRobCallback, "_IRobCallback", 3, 4, kSlot3, &MakeCallbackProxy, &InvokeCallback},
    {&IID__IRobObjectEvents, "_IRobObjectEvents", 3, 3, kSlot3, &MakeObjectEventsProxy, &InvokeObjectEvents},
    {&IID__IRobIPCSink, "_IRobIPCSink", 3, 3, kSlot3, &MakeIpcSinkProxy, &InvokeIpcSink},
    {&IID_IReconnectObject, "IReconnectObject", 3, 4, kNone, &MakeReconnectProxy, &InvokeReconnect},
    {&IID_IOrrin, "IOrrin", 3, 4, kNone, &MakeOrrinProxy, &InvokeOrrin},
    {&IID_IOrrinLookup, "IOrrinLookup", 3, 15, kNone, &MakeOrrinLookupProxy, &InvokeOrrinLookup},
    {&IID_IOrrinSubscribe, "IOrrinSubscribe", 3, 4, kNone, &MakeOrrinSubscribeProxy, &InvokeOrrinSubscribe},
    {&IID_IOrrinConfig, "IOrrinConfig", 3, 5, kNone, &MakeOrrinConfigProxy, &InvokeOrrinConfig},
    {&IID_IRobBrennicServerStatus, "IRobBrennicServerStatus", 3, 3, kNone, &MakeServerStatusProxy,
     &InvokeServerStatus},
};

}  // namespace

const InterfaceInfo& InterfaceAt(std::uint8_t index) { return kInterfaces[index]; }

std::uint8_t IndexOf(REFIID iid) {
  for (std::uint8_t i = 0; i < kInterfaceCount; ++i) {
    if (*kInterfaces[i].iid == iid) return i;
  }
  // kInterfaceCount, one past the last position, means the IID is not in the table.
  return kInterfaceCount;
}

bool IsOneWay(std::uint8_t index, std::uint16_t slot) {
  // slot < 32 keeps the shift inside the 32-bit mask, so an index or slot out of range is never
  // reported as one-way.
  return index < kInterfaceCount && slot < 32 && (kInterfaces[index].oneWaySlots & (1u << slot)) != 0;
}

std::uint32_t InterfaceMaskOf(IUnknown* obj) {
  std::uint32_t mask = 0;
  for (std::uint8_t i = 0; i < kInterfaceCount; ++i) {
    void* p = nullptr;
    if (SUCCEEDED(obj->QueryInterface(*kInterfaces[i].iid, &p)) && p != nullptr) {
      // QueryInterface added a reference only to test support, so it is released at once and the
      // object's count ends where it began.
      static_cast<IUnknown*>(p)->Release();
      mask |= 1u << i;
    }
  }
  return mask;
}

}  // namespace rpc
