// Stubs of the callback, sink, reconnect and scanner interfaces.
#include "components/network_scanner.h"
#include "components/orrin.h"
#include "idl/rob_client_callbacks.h"
#include "idl/rob_ipc_sink.h"
#include "idl/rob_reconnect.h"
#include "rpc/client_proxies.h"
#include "rpc/marshal.h"

namespace rpc {

// Slots match CallbackProxy's Remote calls; ServeMethod gets the member pointer, from which the
// argument types it reads from r come.
StubStatus InvokeCallback(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& r, WireWriter& w) {
  auto* c = static_cast<_IRobCallback*>(target);
  switch (slot) {
    case 3: return ServeMethod(ctx, r, w, c, &_IRobCallback::Complete);
    case 4: return ServeMethod(ctx, r, w, c, &_IRobCallback::Progress);
    // Slots 0 to 2 land here too, so a frame naming an IUnknown slot, or one past the last method,
    // is refused as malformed.
    default: return StubStatus::kMalformed;
  }
}

StubStatus InvokeObjectEvents(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& r, WireWriter& w) {
  auto* e = static_cast<_IRobObjectEvents*>(target);
  // With a single method the slot is checked by an if; any slot but 3 is malformed.
  if (slot != 3) return StubStatus::kMalformed;
  return ServeMethod(ctx, r, w, e, &_IRobObjectEvents::OnChange);
}

StubStatus InvokeIpcSink(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& r, WireWriter& w) {
  auto* s = static_cast<_IRobIPCSink*>(target);
  if (slot != 3) return StubStatus::kMalformed;
  // The argument types are given explicitly because the wire form, hdr and one ByteSpan, differs
  // from the method's pointer and LONG size; the lambda splits the span back, matching
  // IpcSinkProxy.
  return ServeArgs<RobIPCHeaderInternal*, ByteSpan>(
      ctx, r, w, [&](RobIPCHeaderInternal* hdr, ByteSpan body) { return s->OnIPCMessage(hdr, body.data, body.size); });
}

StubStatus InvokeReconnect(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& r, WireWriter& w) {
  auto* o = static_cast<IReconnectObject*>(target);
  // Slot 4 is served rather than falling to kMalformed, so Init is answered with E_ACCESSDENIED as
  // an ordinary result.
  switch (slot) {
    case 3: return ServeMethod(ctx, r, w, o, &IReconnectObject::Reconnect);
    // Init takes an address inside the server process; from another process it is
    // never believed.
    case 4: return ServeArgs<LONG*>(ctx, r, w, [](LONG*) { return E_ACCESSDENIED; });
    default: return StubStatus::kMalformed;
  }
}

StubStatus InvokeOrrin(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& r, WireWriter& w) {
  auto* o = static_cast<IOrrin*>(target);
  switch (slot) {
    case 3: return ServeMethod(ctx, r, w, o, &IOrrin::Refresh);
    case 4: return ServeMethod(ctx, r, w, o, &IOrrin::RefreshForID);
    default: return StubStatus::kMalformed;
  }
}

StubStatus InvokeOrrinLookup(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& r, WireWriter& w) {
  auto* l = static_cast<IOrrinLookup*>(target);
  using L = IOrrinLookup;
  // Slots 3 to 15 follow OrrinLookupProxy's declaration order; slot 10, for instance, is
  // GetLastSeen at both ends.
  switch (slot) {
    case 3: return ServeMethod(ctx, r, w, l, &L::GetCount);
    case 4: return ServeMethod(ctx, r, w, l, &L::GetIdByIndex);
    case 5: return ServeMethod(ctx, r, w, l, &L::GetIdFromSystemID);
    case 6: return ServeMethod(ctx, r, w, l, &L::GetIdFromAddress);
    case 7: return ServeMethod(ctx, r, w, l, &L::IsCtrlValid);
    case 8: return ServeMethod(ctx, r, w, l, &L::GetCtrlAddress);
    case 9: return ServeMethod(ctx, r, w, l, &L::GetCtrlName);
    case 10: return ServeMethod(ctx, r, w, l, &L::GetLastSeen);
    case 11: return ServeMethod(ctx, r, w, l, &L::GetSystemID);
    case 12: return ServeMethod(ctx, r, w, l, &L::GetCtrlVersionText);
    case 13: return ServeMethod(ctx, r, w, l, &L::GetCtrlInfo);
    case 14: return ServeMethod(ctx, r, w, l, &L::GetIdFromName);
    case 15: return ServeMethod(ctx, r, w, l, &L::GetCommPortNumber);
    default: return StubStatus::kMalformed;
  }
}

StubStatus InvokeOrrinSubscribe(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& r, WireWriter& w) {
  auto* s = static_cast<IOrrinSubscribe*>(target);
  // Slot 3 subscribes and slot 4 unsubscribes, matching OrrinSubscribeProxy.
  switch (slot) {
    case 3: return ServeMethod(ctx, r, w, s, &IOrrinSubscribe::Subscribe);
    case 4: return ServeMethod(ctx, r, w, s, &IOrrinSubscribe::Unsubscribe);
    default: return StubStatus::kMalformed;
  }
}

StubStatus InvokeOrrinConfig(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& r, WireWriter& w) {
  auto* c = static_cast<IOrrinConfig*>(target);
  // Slots 3 to 5 mirror OrrinConfigProxy, with SetProbeInterval on 5; any other slot is malformed.
  switch (slot) {
    case 3: return ServeMethod(ctx, r, w, c, &IOrrinConfig::AddAddress);
    case 4: return ServeMethod(ctx, r, w, c, &IOrrinConfig::RemoveAddress);
    case 5: return ServeMethod(ctx, r, w, c, &IOrrinConfig::SetProbeInterval);
    default: return StubStatus::kMalformed;
  }
}

}  // namespace rpc
