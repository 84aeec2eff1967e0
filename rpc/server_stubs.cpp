// Stubs of the interfaces a server process serves. A process id that a client in
// another process passes is replaced by that connection's real process id, so no
// client can make the server act for another process; so is the process id an IPC
// call carries in RobInParams::reserved.
#include "idl/rob_enum_subscription_set.h"
#include "idl/rob_server.h"
#include "idl/rob_server_factory.h"
#include "idl/rob_server_ipc.h"
#include "idl/rob_server_status.h"
#include "idl/rob_server_trace.h"
#include "platform/class_table.h"
#include "rpc/connection.h"
#include "rpc/marshal.h"
#include "rpc/server_proxies.h"

namespace rpc {

namespace {

// On the server side of a connection the given value is ignored and the peer's pid is used: a
// client claiming pid 1234 from process 5678 is served as 5678. On the other side the given value
// passes through unchanged.
ULONG CallerPid(const MarshalCtx& ctx, ULONG given) {
  return ctx.conn->GetSide() == Connection::Side::kServer ? static_cast<ULONG>(ctx.conn->Peer().pid) : given;
}

void StampCaller(const MarshalCtx& ctx, RobInParams* p) {
  // A null p is left alone; otherwise reserved is overwritten by the same rule as CallerPid.
  if (p != nullptr) p->reserved = CallerPid(ctx, p->reserved);
}

// Shared by both server interfaces; the slot numbers must match those the ServerProxy in
// server_proxies.cpp sends.
template <class I>
StubStatus InvokeServerSlots(MarshalCtx& ctx, I* s, std::uint16_t slot, WireReader& r, WireWriter& w) {
  switch (slot) {
    case 3:
      return ServeArgs<RobInParams*, BSTR, BSTR, ULONG>(ctx, r, w, [&](RobInParams* p, BSTR url, BSTR opt, ULONG pid) {
        // The pid the client sent is decoded but only used when this is not the server side.
        return s->Connect(p, url, opt, CallerPid(ctx, pid));
      });
    case 4:
      return ServeArgs<RobInParams*, ULONG>(
          ctx, r, w, [&](RobInParams* p, ULONG pid) { return s->Disconnect(p, CallerPid(ctx, pid)); });
    // Slots without a pid go straight through ServeMethod, which decodes the arguments the
    // member's signature names.
    case 5: return ServeMethod(ctx, r, w, s, &I::Reconnect);
    case 6: return ServeMethod(ctx, r, w, s, &I::IsServerRunning);
    case 7: return ServeMethod(ctx, r, w, s, &I::SendCmd);
    case 8:
      return ServeArgs<RobInParams*, RobEventParams*, BSTR, BSTR, BSTR, ULONG, ULONG*, ULONG>(
          ctx, r, w,
          [&](RobInParams* p, RobEventParams* e, BSTR url, BSTR prop, BSTR arg, ULONG filter, ULONG* cookie, ULONG pid) {
            return s->SubscribeOnEventUsingFilter(p, e, url, prop, arg, filter, cookie, CallerPid(ctx, pid));
          });
    case 9:
      return ServeArgs<RobInParams*, ULONG, ULONG>(ctx, r, w, [&](RobInParams* p, ULONG cookie, ULONG pid) {
        return s->UnsubscribeOnEvent(p, cookie, CallerPid(ctx, pid));
      });
    case 10:
      return ServeArgs<RobInParams*, RobEventParams*, ULONG*, ULONG>(
          ctx, r, w, [&](RobInParams* p, RobEventParams* e, ULONG* cookie, ULONG pid) {
            return s->SubscribeOnNetworkEvent(p, e, cookie, CallerPid(ctx, pid));
          });
    case 11:
      // The wire carries no enumerator for this slot, so the server always receives nullptr in its
      // place.
      return ServeArgs<RobInParams*, RobEventParams*, ULONG, ULONG*>(
          ctx, r, w, [&](RobInParams* p, RobEventParams* e, ULONG n, ULONG* cookie) {
            return s->SubscribeOnSet(p, e, nullptr, n, cookie);
          });
    case 12: return ServeMethod(ctx, r, w, s, &I::SubscribeOnAllIO);
    case 13: return ServeMethod(ctx, r, w, s, &I::DownloadFile);
    case 14: return ServeMethod(ctx, r, w, s, &I::UploadFile);
    case 15: return ServeMethod(ctx, r, w, s, &I::DeleteFile);
    case 16: return ServeMethod(ctx, r, w, s, &I::GetProperty);
    case 17: return ServeMethod(ctx, r, w, s, &I::CreateDirectory);
    case 18: return ServeMethod(ctx, r, w, s, &I::RemoveDirectory);
    case 19: return ServeMethod(ctx, r, w, s, &I::NoFileOperation);
    default: break;
  }
  // This switch is compiled only for IRobBrennicServer2, so a stub for IRobBrennicServer falls
  // through to kMalformed on slots 20 to 23.
  if constexpr (std::is_same_v<I, IRobBrennicServer2>) {
    switch (slot) {
      case 20: return ServeMethod(ctx, r, w, s, &I::TransformEnvironmentVarInFilePath);
      case 21: return ServeMethod(ctx, r, w, s, &I::GetFTPUserAndPassword);
      case 22: return ServeMethod(ctx, r, w, s, &I::GetFTPUserAndPasswAndTransformEnvVarInFilePath);
      case 23: return ServeMethod(ctx, r, w, s, &I::GetBrennicServerMiscData);
      default: break;
    }
  }
  return StubStatus::kMalformed;
}

}  // namespace

StubStatus InvokeClassFactory(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& r, WireWriter& w) {
  auto* f = static_cast<IClassFactory*>(target);
  switch (slot) {
    case 3:
      // The outer object is always nullptr here, since the proxy refuses aggregation before
      // sending.
      return ServeArgs<InterfaceOut>(ctx, r, w, [&](InterfaceOut o) { return f->CreateInstance(nullptr, *o.iid, o.ppv); });
    case 4: return ServeMethod(ctx, r, w, f, &IClassFactory::LockServer);
    default: return StubStatus::kMalformed;
  }
}

StubStatus InvokeServerFactory(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& r, WireWriter& w) {
  auto* f = static_cast<IRobBrennicServerFactory*>(target);
  switch (slot) {
    case 3:
      return ServeArgs<BSTR, BSTR, ULONG, ULONG, IUnknown*, InterfaceOut>(
          ctx, r, w, [&](BSTR ip, BSTR sysid, ULONG mode, ULONG netscid, IUnknown* scan, InterfaceOut o) {
            return f->CreateRobBrennicServer(ip, sysid, mode, netscid, scan, *o.iid, o.ppv);
          });
    case 4: return ServeMethod(ctx, r, w, f, &IRobBrennicServerFactory::Reserved1);
    case 5:
      // The same as slot 3 of InvokeClassFactory, at this interface's slot 5.
      return ServeArgs<InterfaceOut>(ctx, r, w, [&](InterfaceOut o) { return f->CreateInstance(nullptr, *o.iid, o.ppv); });
    default: return StubStatus::kMalformed;
  }
}

StubStatus InvokeServer(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& r, WireWriter& w) {
  // The interface type picks which template instance runs, and so whether slots 20 to 23 exist.
  return InvokeServerSlots(ctx, static_cast<IRobBrennicServer*>(target), slot, r, w);
}

StubStatus InvokeServer2(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& r, WireWriter& w) {
  return InvokeServerSlots(ctx, static_cast<IRobBrennicServer2*>(target), slot, r, w);
}

StubStatus InvokeServerTrace(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& r, WireWriter& w) {
  auto* t = static_cast<IRobBrennicServerTrace*>(target);
  switch (slot) {
    case 3: return ServeMethod(ctx, r, w, t, &IRobBrennicServerTrace::SetTraceLevel);
    case 4: return ServeMethod(ctx, r, w, t, &IRobBrennicServerTrace::GetTraceLevel);
    case 5: return ServeMethod(ctx, r, w, t, &IRobBrennicServerTrace::DumpMessages);
    default: return StubStatus::kMalformed;
  }
}

StubStatus InvokeServerStatus(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& r, WireWriter& w) {
  auto* s = static_cast<IRobBrennicServerStatus*>(target);
  switch (slot) {
    case 3: return ServeMethod(ctx, r, w, s, &IRobBrennicServerStatus::GetSessionStatus);
    default: return StubStatus::kMalformed;
  }
}

StubStatus InvokeServerIpc(MarshalCtx& ctx, void* target, std::uint16_t slot, WireReader& r, WireWriter& w) {
  auto* s = static_cast<IRobBrennicServerIPCCommand*>(target);
  switch (slot) {
    case 3:
      return ServeArgs<RobInParams*, RobEventParams*, BSTR, BSTR, BSTR, BSTR, ULONG*>(
          ctx, r, w,
          [&](RobInParams* p, RobEventParams* e, BSTR cmd, BSTR url, BSTR prop, BSTR arg, ULONG* proxy) {
            // The stamp is applied before the call, so the server sees the connection's real pid
            // in reserved rather than whatever the client wrote.
            StampCaller(ctx, p);
            return s->SendIPCCmd(p, e, cmd, url, prop, arg, proxy);
          });
    case 4:
      return ServeArgs<RobInParams*, RobIPCHeaderInternal*, ByteSpan>(
          ctx, r, w, [&](RobInParams* p, RobIPCHeaderInternal* hdr, ByteSpan body) {
            StampCaller(ctx, p);
            // The span is unpacked back into the pointer and size that SendIPCMsg takes.
            return s->SendIPCMsg(p, hdr, body.data, body.size);
          });
    default: return StubStatus::kMalformed;
  }
}

}  // namespace rpc
