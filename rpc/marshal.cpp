/*
 * Writes call arguments onto the wire, reads them back, and serves incoming call frames. An
 * interface pointer travels under one of three tags: null; an object of the sender's, exported
 * with its id and interface mask, which the receiver turns into a proxy; or the receiver's own
 * object coming back through a proxy of this connection, sent as its id alone. Each structured
 * argument is a presence byte and then its fields in a fixed order, and each Holder::Read mirrors
 * its WriteIn field by field, so a change to one side must be matched on the other. Ids exported
 * while a frame is built go into ctx.exported, so DropFrame can release them when the frame is
 * never sent. ServeFrame checks the frame header, finds the target export and dispatches the call
 * to the interface table's invoke.
 */
#include "rpc/marshal.h"

#include "common/trace.h"
#include "platform/class_table.h"
#include "rpc/connection.h"
#include "rpc/proxy_manager.h"

namespace rpc {

namespace {

// These values are on the wire and must not change.
enum InterfaceTag : std::uint8_t {
  kNullInterface = 0,
  kSendersObject = 1,  // u64 id in the sender's exports, u32 interface mask
  kReceiversObject = 2,  // u64 id in the receiver's exports: the object goes home
};

// Reads a record's present flag; false (and no record) when absent or malformed.
bool Present(WireReader& r, bool* present) {
  *present = r.Flag();
  return r.Ok();
}

}  // namespace

bool WriteInterface(MarshalCtx& ctx, WireWriter& w, IUnknown* p) {
  if (p == nullptr) {
    w.U8(kNullInterface);
    return true;
  }
  ComPtr<IUnknown> proxy;
  // An object answering IID_IRpcProxyManager is taken to be a ProxyManager and cast to one.
  if (SUCCEEDED(p->QueryInterface(IID_IRpcProxyManager, reinterpret_cast<void**>(proxy.ReleaseAndGetAddressOf())))) {
    auto* manager = static_cast<ProxyManager*>(proxy.Get());
    // A proxy of this very connection stands for an object the receiver exports, so only that id
    // goes back. A proxy of another connection falls through and is exported as this process's
    // object, so the receiver's calls pass through here.
    if (&manager->Conn() == ctx.conn) {
      w.U8(kReceiversObject);
      w.U64(manager->Id());
      return true;
    }
    // A proxy whose own connection is gone stands for nothing any more.
    if (manager->Conn().Closed()) {
      // ctx.gone tells this failure apart from the other write failures, which leave it unset.
      ctx.gone = true;
      return false;
    }
  }
  ComPtr<IUnknown> identity;
  // The identity is what gets exported, so the same object reached through different interfaces
  // gets one export.
  if (FAILED(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(identity.ReleaseAndGetAddressOf()))) ||
      !identity)
    return false;
  const std::uint32_t mask = InterfaceMaskOf(identity.Get());
  // Export answers 0 on failure; id 0 is never an export, since it names the activation object.
  const std::uint64_t id = ctx.conn->Export(identity.Get());
  if (id == 0) return false;
  // Recorded so that DropFrame releases one reference on this id when the frame is not sent.
  ctx.exported.push_back(id);
  w.U8(kSendersObject);
  w.U64(id);
  w.U32(mask);
  return true;
}

ComPtr<IUnknown> ReadInterface(MarshalCtx& ctx, WireReader& r) {
  switch (r.U8()) {
    case kNullInterface:
      return nullptr;
    case kSendersObject: {
      const std::uint64_t id = r.U64();
      const std::uint32_t mask = r.U32();
      // Id 0 is the activation object and never a sender's export. With kInterfaceCount 15, a mask
      // of 1 << 15 = 32768 or more names an interface index this side does not know.
      if (!r.Ok() || id == 0 || mask >= (1u << kInterfaceCount)) break;
      return ctx.conn->ProxyFor(id, mask);
    }
    case kReceiversObject: {
      const std::uint64_t id = r.U64();
      if (!r.Ok()) break;
      ComPtr<IUnknown> home = ctx.conn->FindExport(id);
      if (!home) {
        // An object coming home that is no longer exported both sets gone and fails the reader,
        // through the break.
        ctx.gone = true;
        break;
      }
      return home;
    }
    default:
      break;
  }
  // Every malformed case ends here: the failed reader makes the following reads and the caller's
  // Ok() report it.
  r.Fail();
  return nullptr;
}

bool WriteVariant(WireWriter& w, const VARIANT& v) {
  // Only empty and BSTR variants cross; any other type fails the write, and the caller drops the
  // frame.
  if (v.vt != VT_EMPTY && v.vt != VT_BSTR) return false;
  w.U16(v.vt);
  if (v.vt == VT_BSTR) w.Bstr(v.bstrVal);
  return true;
}

bool ReadVariant(WireReader& r, VARIANT* v) {
  const VARTYPE vt = r.U16();
  if (vt == VT_BSTR) {
    // Nothing is stored for VT_EMPTY, so the reading Holders run VariantInit on their variant
    // first.
    v->bstrVal = r.Bstr();
    v->vt = VT_BSTR;
  } else if (vt != VT_EMPTY) {
    r.Fail();
  }
  return r.Ok();
}

bool WriteInParams(MarshalCtx& ctx, WireWriter& w, const RobInParams* p) {
  // Each argument struct starts with a presence byte; a null pointer writes only that byte.
  w.U8(p != nullptr);
  if (p == nullptr) return true;
  w.U8(p->riid != nullptr);
  if (p->riid != nullptr) w.Guid(*p->riid);
  if (!WriteInterface(ctx, w, p->pCallback)) return false;
  w.I32(static_cast<std::int32_t>(p->callType));
  w.U32(p->timeOut);
  w.U32(p->userDef);
  w.U32(p->reserved);
  w.U32(p->cid);
  return true;
}

bool Arg<RobInParams*>::Holder::Read(MarshalCtx& ctx, WireReader& r) {
  // An absent record reads no further field and leaves v at its defaults. riid and callback are
  // kept in the Holder so that the pointers in v stay valid while the call runs.
  if (!Present(r, &present) || !present) return r.Ok();
  if (r.Flag()) {
    riid = r.Guid();
    v.riid = &riid;
  }
  // A malformed interface record fails the reader, which the final Ok() reports.
  callback = ReadInterface(ctx, r);
  v.pCallback = callback.Get();
  v.callType = static_cast<RobCallType>(r.I32());
  v.timeOut = r.U32();
  v.userDef = r.U32();
  v.reserved = r.U32();
  v.cid = r.U32();
  return r.Ok();
}

bool WriteEventParams(MarshalCtx& ctx, WireWriter& w, const RobEventParams* p) {
  w.U8(p != nullptr);
  if (p == nullptr) return true;
  w.U8(p->riid != nullptr);
  if (p->riid != nullptr) w.Guid(*p->riid);
  if (!WriteInterface(ctx, w, p->pSink)) return false;
  w.U32(p->subscriptionType);
  w.U32(p->pollTime);
  w.U32(p->userDef);
  w.I32(static_cast<std::int32_t>(p->containData));
  return true;
}

bool Arg<RobEventParams*>::Holder::Read(MarshalCtx& ctx, WireReader& r) {
  if (!Present(r, &present) || !present) return r.Ok();
  if (r.Flag()) {
    riid = r.Guid();
    v.riid = &riid;
  }
  sink = ReadInterface(ctx, r);
  v.pSink = sink.Get();
  v.subscriptionType = r.U32();
  v.pollTime = r.U32();
  v.userDef = r.U32();
  v.containData = static_cast<RobContainData>(r.I32());
  return r.Ok();
}

bool Arg<RobCompleteData*>::WriteIn(MarshalCtx&, WireWriter& w, RobCompleteData* p) {
  w.U8(p != nullptr);
  if (p == nullptr) return true;
  w.I32(p->status);
  if (!WriteVariant(w, p->data)) return false;
  w.U32(p->userDef);
  w.U32(p->count);
  return true;
}

bool Arg<RobCompleteData*>::Holder::Read(MarshalCtx&, WireReader& r) {
  VariantInit(&v.data);
  if (!Present(r, &present) || !present) return r.Ok();
  v.status = r.I32();
  // The result is not checked here: a failed variant read shows in the reader's Ok() at the end.
  ReadVariant(r, &v.data);
  v.userDef = r.U32();
  v.count = r.U32();
  return r.Ok();
}

bool Arg<RobEventData*>::WriteIn(MarshalCtx&, WireWriter& w, RobEventData* p) {
  w.U8(p != nullptr);
  if (p == nullptr) return true;
  w.U32(p->userDef);
  if (!WriteVariant(w, p->data)) return false;
  w.U32(p->time.dwLowDateTime);
  w.U32(p->time.dwHighDateTime);
  w.I32(p->status);
  w.U32(p->eventId);
  return true;
}

bool Arg<RobEventData*>::Holder::Read(MarshalCtx&, WireReader& r) {
  VariantInit(&v.data);
  if (!Present(r, &present) || !present) return r.Ok();
  v.userDef = r.U32();
  ReadVariant(r, &v.data);
  v.time.dwLowDateTime = r.U32();
  v.time.dwHighDateTime = r.U32();
  v.status = r.I32();
  v.eventId = r.U32();
  return r.Ok();
}

bool Arg<RobIPCHeaderInternal*>::WriteIn(MarshalCtx&, WireWriter& w, RobIPCHeaderInternal* p) {
  w.U8(p != nullptr);
  if (p == nullptr) return true;
  w.I32(p->ipcParams.msgType);
  // These SHORT fields cross as 16 bits and are cast back on reading, so -1 travels as 0xFFFF and
  // is read again as -1.
  w.U16(static_cast<std::uint16_t>(p->ipcParams.did));
  w.U16(static_cast<std::uint16_t>(p->ipcParams.sid));
  w.U16(static_cast<std::uint16_t>(p->ipcParams.cmd));
  w.U16(static_cast<std::uint16_t>(p->ipcParams.userDef));
  w.I32(p->ipcParams.userData);
  w.U32(p->uasUid);
  w.I32(p->bodySize);
  w.U16(static_cast<std::uint16_t>(p->service));
  return true;
}

bool Arg<RobIPCHeaderInternal*>::Holder::Read(MarshalCtx&, WireReader& r) {
  if (!Present(r, &present) || !present) return r.Ok();
  v.ipcParams.msgType = static_cast<RobIPCMsgType>(r.I32());
  v.ipcParams.did = static_cast<SHORT>(r.U16());
  v.ipcParams.sid = static_cast<SHORT>(r.U16());
  v.ipcParams.cmd = static_cast<SHORT>(r.U16());
  v.ipcParams.userDef = static_cast<SHORT>(r.U16());
  v.ipcParams.userData = r.I32();
  v.uasUid = r.U32();
  v.bodySize = r.I32();
  v.service = static_cast<SHORT>(r.U16());
  return r.Ok();
}

bool Arg<FILETIME*>::WriteIn(MarshalCtx&, WireWriter& w, FILETIME* p) {
  w.U8(p != nullptr);
  if (p != nullptr) {
    w.U32(p->dwLowDateTime);
    w.U32(p->dwHighDateTime);
  }
  return true;
}

void Arg<FILETIME*>::ReadOut(MarshalCtx&, WireReader& r, FILETIME* p) {
  if (!r.Flag()) return;
  // Braced initialisation evaluates left to right, so the low word is read before the high one,
  // matching WriteIn.
  FILETIME v{r.U32(), r.U32()};
  // The caller's FILETIME is written only when the record read whole.
  if (p != nullptr && r.Ok()) *p = v;
}

bool Arg<FILETIME*>::Holder::Read(MarshalCtx&, WireReader& r) {
  present = r.Flag();
  if (present) v = FILETIME{r.U32(), r.U32()};
  return r.Ok();
}

void Arg<FILETIME*>::Holder::WriteOut(MarshalCtx&, WireWriter& w) {
  w.U8(present);
  if (present) {
    w.U32(v.dwLowDateTime);
    w.U32(v.dwHighDateTime);
  }
}

void Arg<BSTR*>::ReadOut(MarshalCtx&, WireReader& r, BSTR* p) {
  if (!r.Flag()) return;
  BSTR s = r.Bstr();
  if (p != nullptr && r.Ok()) {
    *p = s;
  } else {
    // A string with no place to go, or read from a broken reply, is freed here rather than handed
    // out.
    SysFreeString(s);
  }
}

void Arg<InterfaceOut>::ReadOut(MarshalCtx& ctx, WireReader& r, InterfaceOut o) {
  ComPtr<IUnknown> object = ReadInterface(ctx, r);
  // On a broken reply *ppv is left as the caller had it, and the proxy just read is released when
  // this returns.
  if (o.ppv == nullptr || !r.Ok()) return;
  *o.ppv = nullptr;
  // The QueryInterface result is not returned; *ppv stays null when the object lacks the
  // interface.
  if (object) object->QueryInterface(*o.iid, o.ppv);
}

void Arg<InterfaceOut>::Holder::WriteOut(MarshalCtx& ctx, WireWriter& w) {
  // A null tag in place of a failed record keeps the reply's layout intact for the reader.
  if (!WriteInterface(ctx, w, static_cast<IUnknown*>(out))) w.U8(0);  // closed: nothing can reach the peer
  // The reference that the served method gave through its out pointer is released once written.
  Drop();
}

void Arg<InterfaceOut>::Holder::Drop() {
  if (out != nullptr) static_cast<IUnknown*>(out)->Release();
  out = nullptr;
}

bool Arg<ByteSpan>::WriteIn(MarshalCtx&, WireWriter& w, ByteSpan b) {
  w.U8(b.data != nullptr);
  // The size crosses even when data is null, because the reader reads the size in every case.
  w.I32(b.size);
  if (b.data == nullptr || b.size <= 0) return true;
  if (static_cast<std::uint32_t>(b.size) > kMaxFrameBody) return false;
  w.Bytes(b.data, static_cast<std::size_t>(b.size));
  return true;
}

bool Arg<ByteSpan>::Holder::Read(MarshalCtx&, WireReader& r) {
  present = r.Flag();
  size = r.I32();
  // Absent or non-positive sizes read no bytes: a present buffer of size -5 gives n = 0.
  const std::size_t n = present && size > 0 ? static_cast<std::size_t>(size) : 0;
  const std::uint8_t* b = r.Bytes(n);
  if (!r.Ok()) return false;
  bytes.assign(b, b + n);
  if (bytes.empty()) bytes.push_back(0);  // a present buffer is never a null pointer
  return true;
}

// ---- calls ----------------------------------------------------------------------

HRESULT SendAndAwait(MarshalCtx& ctx, std::uint8_t index, std::uint16_t slot, WireWriter& frame,
                     std::vector<std::uint8_t>* reply) {
  const bool oneWay = IsOneWay(index, slot);
  // E_INVALIDARG stands until a send runs, so a one-way frame with descriptors is never sent and
  // counts as unsendable.
  HRESULT hr = E_INVALIDARG;  // a one-way frame carries no descriptor
  if (!oneWay) {
    hr = ctx.conn->Call(frame, reply, ctx.descriptors);
  } else if (ctx.descriptors.empty()) {
    hr = ctx.conn->Post(FrameType::kOneWay, frame);
  }
  // Call and Post answering E_INVALIDARG are treated the same way: the frame's exports are
  // released, since the peer never learned their ids.
  if (hr == E_INVALIDARG) DropFrame(ctx);  // not sendable: nothing left this process
  return hr;
}

void DropFrame(MarshalCtx& ctx) {
  for (std::uint64_t id : ctx.exported) ctx.conn->ReleaseExport(id, 1);
  ctx.exported.clear();
}

HRESULT MalformedReply(MarshalCtx& ctx) {
  // The connection is closed, because a reply that broke the protocol leaves the stream
  // unreliable.
  ctx.conn->Close("malformed reply");
  return RPC_E_DISCONNECTED;
}

namespace {

// Object 0 of every connection: CoGetClassObject for the peer. Only a server hands out
// class objects, and only those registered for local-server activation.
StubStatus ServeActivation(MarshalCtx& ctx, std::uint16_t slot, WireReader& r, WireWriter& w) {
  // GetClassObject is the only method the activation object serves.
  if (slot != kActivatorGetClassObject) return StubStatus::kMalformed;
  const CLSID clsid = r.Guid();
  return ServeArgs<InterfaceOut>(ctx, r, w, [&](InterfaceOut out) {
    // A client-side connection refuses activation from its peer.
    if (ctx.conn->GetSide() != Connection::Side::kServer) return E_ACCESSDENIED;
    if (out.ppv == nullptr) return E_POINTER;
    return CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER, nullptr, *out.iid, out.ppv);
  });
}

}  // namespace

StubStatus ServeFrame(Connection& conn, const std::uint8_t* body, std::size_t n, bool oneWay,
                      std::vector<int> descriptors, WireWriter* reply) {
  // The object goes last: whoever waits for its release finds the call ended and
  // the descriptors it left closed.
  ComPtr<IUnknown> object, held;
  // Built before any early return, so the passed descriptors are closed on every path.
  CallContext call(conn.Caller(), std::move(descriptors));  // closes what the call leaves
  WireReader r(body, n);
  // The frame starts with the target's export id, its interface index and the method slot.
  const std::uint64_t id = r.U64();
  const std::uint8_t index = r.U8();
  const std::uint16_t slot = r.U16();
  if (!r.Ok()) return StubStatus::kMalformed;
  MarshalCtx ctx(&conn);
  if (index == kActivatorIndex)
    return id == 0 && !oneWay ? ServeActivation(ctx, slot, r, *reply) : StubStatus::kMalformed;
  if (index >= kInterfaceCount) return StubStatus::kMalformed;
  const InterfaceInfo& info = InterfaceAt(index);
  // A slot outside the interface, or one-way marking that disagrees with the table, breaks the
  // protocol.
  if (slot < info.firstSlot || slot > info.lastSlot || IsOneWay(index, slot) != oneWay) return StubStatus::kMalformed;
  object = conn.FindExport(id);
  if (!object) {
    // An object no longer exported is answered with RPC_E_DISCONNECTED alone.
    reply->I32(RPC_E_DISCONNECTED);
    return StubStatus::kGone;
  }
  void* target = nullptr;
  const HRESULT qi = object->QueryInterface(*info.iid, &target);
  if (FAILED(qi) || target == nullptr) {
    // A successful QueryInterface that hands back null is answered as E_NOINTERFACE.
    reply->I32(FAILED(qi) ? qi : E_NOINTERFACE);
    return StubStatus::kDone;
  }
  // Attach takes over the reference that QueryInterface added, with no further AddRef.
  held = ComPtr<IUnknown>::Attach(static_cast<IUnknown*>(target));
  // The reply's size before invoke, so out arguments written partway can be cut off again.
  const std::size_t mark = reply->Size();
  ScopedCallContext scope(&call);
  StubStatus status;
  try {
    status = info.invoke(ctx, target, slot, r, *reply);
  } catch (...) {
    TraceError("rpc: %s slot %u threw an exception", info.name, static_cast<unsigned>(slot));
    reply->Buffer().resize(mark);
    reply->I32(E_UNEXPECTED);
    return StubStatus::kDone;
  }
  // The invoke met an object coming home that is no longer held; its partial out arguments are
  // replaced by RPC_E_DISCONNECTED.
  if (status == StubStatus::kGone) {
    reply->Buffer().resize(mark);
    reply->I32(RPC_E_DISCONNECTED);
  }
  return status;
}

}  // namespace rpc
