// Makers of the proxies of the callback, sink, reconnect and scanner interfaces
// (client_proxies.cpp) and their stubs (client_stubs.cpp), for the interface table.
#pragma once

#include <cstdint>

#include "rpc/interface_table.h"

namespace rpc {

// Each maker builds the proxy of one interface for manager m, passing index on to MakeProxy
// unchanged; all share one signature so they can sit side by side in the interface table.
InterfaceProxy* MakeCallbackProxy(ProxyManager* m, std::uint8_t index);
InterfaceProxy* MakeObjectEventsProxy(ProxyManager* m, std::uint8_t index);
InterfaceProxy* MakeIpcSinkProxy(ProxyManager* m, std::uint8_t index);
InterfaceProxy* MakeReconnectProxy(ProxyManager* m, std::uint8_t index);
InterfaceProxy* MakeOrrinProxy(ProxyManager* m, std::uint8_t index);
InterfaceProxy* MakeOrrinLookupProxy(ProxyManager* m, std::uint8_t index);
InterfaceProxy* MakeOrrinSubscribeProxy(ProxyManager* m, std::uint8_t index);
InterfaceProxy* MakeOrrinConfigProxy(ProxyManager* m, std::uint8_t index);

// Each stub casts target to its interface without any check, so the caller must pass an object of
// that interface; it serves the method at slot from in into out and answers StubStatus::kMalformed
// for a slot the interface lacks.
StubStatus InvokeCallback(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& in, WireWriter& out);
StubStatus InvokeObjectEvents(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& in, WireWriter& out);
StubStatus InvokeIpcSink(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& in, WireWriter& out);
StubStatus InvokeReconnect(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& in, WireWriter& out);
StubStatus InvokeOrrin(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& in, WireWriter& out);
StubStatus InvokeOrrinLookup(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& in, WireWriter& out);
StubStatus InvokeOrrinSubscribe(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& in, WireWriter& out);
StubStatus InvokeOrrinConfig(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& in, WireWriter& out);

}  // namespace rpc
