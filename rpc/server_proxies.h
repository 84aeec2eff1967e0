// Makers of the proxies of the interfaces a server process serves (server_proxies.cpp)
// and their stubs (server_stubs.cpp), for the interface table.
#pragma once

#include <cstdint>

#include "rpc/interface_table.h"

namespace rpc {

// Each maker gets the proxy manager and the interface index it is made for; MakeServerProxy serves
// both server interfaces.
InterfaceProxy* MakeClassFactoryProxy(ProxyManager* m, std::uint8_t index);
InterfaceProxy* MakeServerFactoryProxy(ProxyManager* m, std::uint8_t index);
InterfaceProxy* MakeServerProxy(ProxyManager* m, std::uint8_t index);
InterfaceProxy* MakeServerTraceProxy(ProxyManager* m, std::uint8_t index);
InterfaceProxy* MakeServerIpcProxy(ProxyManager* m, std::uint8_t index);
InterfaceProxy* MakeServerStatusProxy(ProxyManager* m, std::uint8_t index);

// Each Invoke function casts target to its interface and dispatches slot; an unknown slot gives
// StubStatus::kMalformed. InvokeServer2 accepts slots 20 to 23 as well.
StubStatus InvokeClassFactory(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& in, WireWriter& out);
StubStatus InvokeServerFactory(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& in, WireWriter& out);
StubStatus InvokeServer(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& in, WireWriter& out);
StubStatus InvokeServer2(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& in, WireWriter& out);
StubStatus InvokeServerTrace(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& in, WireWriter& out);
StubStatus InvokeServerIpc(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& in, WireWriter& out);
StubStatus InvokeServerStatus(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& in, WireWriter& out);

}  // namespace rpc
