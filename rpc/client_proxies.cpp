// Proxies of the interfaces client processes implement (callbacks and sinks) and of
// the objects either side may hand over: the reconnect object and the network
// scanner.
#include "rpc/client_proxies.h"

#include "components/network_scanner.h"
#include "components/orrin.h"
#include "idl/rob_client_callbacks.h"
#include "idl/rob_ipc_sink.h"
#include "idl/rob_reconnect.h"
#include "rpc/proxy_of.h"

namespace rpc {

namespace {

// Each proxy forwards its arguments with Remote under a slot number that the matching Invoke
// function in client_stubs.cpp maps back to the same method, so both sides must change together;
// slots count from 3, after the three IUnknown methods.
class CallbackProxy final : public ProxyOf<_IRobCallback> {
 public:
  using ProxyOf::ProxyOf;
  HRESULT Complete(RobCompleteData* data) override { return Remote(3, data); }
  HRESULT Progress(LONG* abort, ULONG done, ULONG total) override { return Remote(4, abort, done, total); }
};

// Its one method takes slot 3, the only slot InvokeObjectEvents accepts.
class ObjectEventsProxy final : public ProxyOf<_IRobObjectEvents> {
 public:
  using ProxyOf::ProxyOf;
  HRESULT OnChange(RobEventData* data) override { return Remote(3, data); }
};

class IpcSinkProxy final : public ProxyOf<_IRobIPCSink> {
 public:
  using ProxyOf::ProxyOf;
  // The pointer and length go as one ByteSpan so the bytes themselves cross; InvokeIpcSink splits
  // the span back into data and size.
  HRESULT OnIPCMessage(RobIPCHeaderInternal* hdr, BYTE* data, LONG size) override {
    return Remote(3, hdr, ByteSpan{data, size});
  }
};

// Only Reconnect is forwarded; the stub side answers slot 4 with E_ACCESSDENIED as well, so Init
// reaches no object from either direction.
class ReconnectProxy final : public ProxyOf<IReconnectObject> {
 public:
  using ProxyOf::ProxyOf;
  HRESULT Reconnect() override { return Remote(3); }
  // The argument is an address inside the server process: it never crosses.
  HRESULT Init(LONG*) override { return E_ACCESSDENIED; }
};

// Refresh takes slot 3 and RefreshForID slot 4, the same numbers InvokeOrrin switches on.
class OrrinProxy final : public ProxyOf<IOrrin> {
 public:
  using ProxyOf::ProxyOf;
  HRESULT Refresh() override { return Remote(3); }
  HRESULT RefreshForID(ULONG id) override { return Remote(4, id); }
};

// Thirteen methods on slots 3 to 15 in the order declared; InvokeOrrinLookup lists them in the
// same order, so adding one means a new slot at both ends.
class OrrinLookupProxy final : public ProxyOf<IOrrinLookup> {
 public:
  using ProxyOf::ProxyOf;
  HRESULT GetCount(ULONG* count) override { return Remote(3, count); }
  HRESULT GetIdByIndex(ULONG index, ULONG* id) override { return Remote(4, index, id); }
  HRESULT GetIdFromSystemID(BSTR sysid, ULONG* id) override { return Remote(5, sysid, id); }
  HRESULT GetIdFromAddress(BSTR address, ULONG* id) override { return Remote(6, address, id); }
  HRESULT IsCtrlValid(ULONG id, LONG* valid) override { return Remote(7, id, valid); }
  HRESULT GetCtrlAddress(ULONG id, BSTR* address) override { return Remote(8, id, address); }
  HRESULT GetCtrlName(ULONG id, BSTR* name) override { return Remote(9, id, name); }
  HRESULT GetLastSeen(ULONG id, FILETIME* time) override { return Remote(10, id, time); }
  HRESULT GetSystemID(ULONG id, BSTR* sysid) override { return Remote(11, id, sysid); }
  HRESULT GetCtrlVersionText(ULONG id, BSTR* text) override { return Remote(12, id, text); }
  HRESULT GetCtrlInfo(ULONG id, ULONG* major, ULONG* minor) override { return Remote(13, id, major, minor); }
  HRESULT GetIdFromName(BSTR name, ULONG* id) override { return Remote(14, name, id); }
  HRESULT GetCommPortNumber(ULONG id, ULONG* port) override { return Remote(15, id, port); }
};

// Subscribe and Unsubscribe take slots 3 and 4; the cookie out-parameter is handed to Remote like
// any other argument.
class OrrinSubscribeProxy final : public ProxyOf<IOrrinSubscribe> {
 public:
  using ProxyOf::ProxyOf;
  HRESULT Subscribe(RobEventParams* sink, ULONG* cookie) override { return Remote(3, sink, cookie); }
  HRESULT Unsubscribe(ULONG cookie) override { return Remote(4, cookie); }
};

// Three slots, 3 to 5, the same as InvokeOrrinConfig's switch.
class OrrinConfigProxy final : public ProxyOf<IOrrinConfig> {
 public:
  using ProxyOf::ProxyOf;
  HRESULT AddAddress(BSTR ip, ULONG port) override { return Remote(3, ip, port); }
  HRESULT RemoveAddress(BSTR ip, ULONG port) override { return Remote(4, ip, port); }
  HRESULT SetProbeInterval(ULONG ms) override { return Remote(5, ms); }
};

}  // namespace

// Each maker wraps MakeProxy for one proxy type, so the interface table gets functions of one
// signature while the proxy classes stay private to this file.
InterfaceProxy* MakeCallbackProxy(ProxyManager* m, std::uint8_t i) { return MakeProxy<CallbackProxy>(m, i); }
InterfaceProxy* MakeObjectEventsProxy(ProxyManager* m, std::uint8_t i) { return MakeProxy<ObjectEventsProxy>(m, i); }
InterfaceProxy* MakeIpcSinkProxy(ProxyManager* m, std::uint8_t i) { return MakeProxy<IpcSinkProxy>(m, i); }
InterfaceProxy* MakeReconnectProxy(ProxyManager* m, std::uint8_t i) { return MakeProxy<ReconnectProxy>(m, i); }
InterfaceProxy* MakeOrrinProxy(ProxyManager* m, std::uint8_t i) { return MakeProxy<OrrinProxy>(m, i); }
InterfaceProxy* MakeOrrinLookupProxy(ProxyManager* m, std::uint8_t i) { return MakeProxy<OrrinLookupProxy>(m, i); }
InterfaceProxy* MakeOrrinSubscribeProxy(ProxyManager* m, std::uint8_t i) { return MakeProxy<OrrinSubscribeProxy>(m, i); }
InterfaceProxy* MakeOrrinConfigProxy(ProxyManager* m, std::uint8_t i) { return MakeProxy<OrrinConfigProxy>(m, i); }

}  // namespace rpc
