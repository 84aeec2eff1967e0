// How each argument type of the crossing interfaces travels (docs/transport-protocol.md).
//
// Arg<T> describes one parameter type T:
//   WriteIn(ctx, w, v)   the proxy writes what goes to the callee;
//   ReadOut(ctx, r, v)   the proxy reads what comes back into the caller's pointers;
//   Holder               the stub's storage: Read (the in part), Get (the value passed
//                        to the object), WriteOut (what goes back).
// Scalars go in; pointers to scalars go both ways (the type library leaves some without
// a direction); BSTR* goes out; records go in, field by field; interface pointers go
// as references (a proxy's own object goes home as its id).
//
// CallRemote and ServeMethod put these together for one method, so a proxy method or
// a stub case is one line.
#pragma once

#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include "idl/rob_types.h"
#include "platform/bstr.h"
#include "platform/unknown.h"
#include "platform/variant.h"
#include "rpc/interface_table.h"
#include "rpc/wire_buffer.h"

namespace rpc {

class Connection;

struct MarshalCtx {
  explicit MarshalCtx(Connection* c) : conn(c) {}
  Connection* conn;
  // Open descriptors that travel with the call (a client's local file), borrowed from
  // the caller, who closes them once the call returns. Only calls carry any.
  std::vector<int> descriptors;
  // Export ids this frame took references for; given back if the frame is dropped.
  std::vector<std::uint64_t> exported;
  // Set when an object coming home is no longer held here, or when an argument is
  // a proxy whose connection has closed.
  bool gone = false;
};

// Interface pointers. Write: false when the connection is closed. Read: the
// object's identity (null for a null pointer); the reader fails on a malformed
// reference, and ctx.gone tells a home object that is no longer held.
bool WriteInterface(MarshalCtx& ctx, WireWriter& w, IUnknown* p);
ComPtr<IUnknown> ReadInterface(MarshalCtx& ctx, WireReader& r);

// Records, field by field (a present flag first where a pointer may be null).
bool WriteVariant(WireWriter& w, const VARIANT& v);
bool ReadVariant(WireReader& r, VARIANT* v);  // v must be VT_EMPTY; caller clears
bool WriteInParams(MarshalCtx& ctx, WireWriter& w, const RobInParams* p);
bool WriteEventParams(MarshalCtx& ctx, WireWriter& w, const RobEventParams* p);

// Serves one kCall or kOneWay body (oneWay): finds the object, queries the interface
// and runs its stub; reply receives the HRESULT and out arguments (kGone writes
// RPC_E_DISCONNECTED). A body whose method is not of its frame's kind is malformed.
// The frame's descriptors (owned from here on) are the call context's: the stub's
// object takes those it uses, and the rest are closed when the call ends.
StubStatus ServeFrame(Connection& conn, const std::uint8_t* body, std::size_t n, bool oneWay,
                      std::vector<int> descriptors, WireWriter* reply);

template <class T>
struct Arg;

// 32-bit scalars (ULONG, LONG and BOOL), in.
template <class T>
struct ScalarArg {
  static bool WriteIn(MarshalCtx&, WireWriter& w, T v) {
    w.U32(static_cast<std::uint32_t>(v));
    return true;
  }
  static void ReadOut(MarshalCtx&, WireReader&, T) {}
  struct Holder {
    T v{};
    bool Read(MarshalCtx&, WireReader& r) {
      v = static_cast<T>(r.U32());
      return r.Ok();
    }
    T Get() { return v; }
    void WriteOut(MarshalCtx&, WireWriter&) {}
  };
};
template <>
struct Arg<ULONG> : ScalarArg<ULONG> {};
template <>
struct Arg<LONG> : ScalarArg<LONG> {};

// Pointers to 32-bit scalars, in and out.
template <class T>
struct ScalarPtrArg {
  static bool WriteIn(MarshalCtx&, WireWriter& w, T* p) {
    w.U8(p != nullptr);
    if (p != nullptr) w.U32(static_cast<std::uint32_t>(*p));
    return true;
  }
  static void ReadOut(MarshalCtx&, WireReader& r, T* p) {
    const bool present = r.Flag();
    const T v = present ? static_cast<T>(r.U32()) : T{};
    if (present && p != nullptr && r.Ok()) *p = v;
  }
  struct Holder {
    bool present = false;
    T v{};
    bool Read(MarshalCtx&, WireReader& r) {
      present = r.Flag();
      if (present) v = static_cast<T>(r.U32());
      return r.Ok();
    }
    T* Get() { return present ? &v : nullptr; }
    void WriteOut(MarshalCtx&, WireWriter& w) {
      w.U8(present);
      if (present) w.U32(static_cast<std::uint32_t>(v));
    }
  };
};
template <>
struct Arg<ULONG*> : ScalarPtrArg<ULONG> {};
template <>
struct Arg<LONG*> : ScalarPtrArg<LONG> {};

template <>
struct Arg<FILETIME*> {
  static bool WriteIn(MarshalCtx&, WireWriter& w, FILETIME* p);
  static void ReadOut(MarshalCtx&, WireReader& r, FILETIME* p);
  struct Holder {
    bool present = false;
    FILETIME v{};
    bool Read(MarshalCtx&, WireReader& r);
    FILETIME* Get() { return present ? &v : nullptr; }
    void WriteOut(MarshalCtx&, WireWriter& w);
  };
};

template <>
struct Arg<BSTR> {
  static bool WriteIn(MarshalCtx&, WireWriter& w, BSTR s) {
    w.Bstr(s);
    return true;
  }
  static void ReadOut(MarshalCtx&, WireReader&, BSTR) {}
  struct Holder {
    CComBSTR v;
    bool Read(MarshalCtx&, WireReader& r) {
      v = CComBSTR::Attach(r.Bstr());
      return r.Ok();
    }
    BSTR Get() { return v.Get(); }
    void WriteOut(MarshalCtx&, WireWriter&) {}
  };
};

// [out] strings: the caller's pointer is written with what the callee gave.
template <>
struct Arg<BSTR*> {
  static bool WriteIn(MarshalCtx&, WireWriter& w, BSTR* p) {
    w.U8(p != nullptr);
    return true;
  }
  static void ReadOut(MarshalCtx&, WireReader& r, BSTR* p);
  struct Holder {
    bool present = false;
    CComBSTR v;
    bool Read(MarshalCtx&, WireReader& r) {
      present = r.Flag();
      return r.Ok();
    }
    BSTR* Get() { return present ? &v : nullptr; }
    void WriteOut(MarshalCtx&, WireWriter& w) {
      w.U8(present);
      if (present) w.Bstr(v.Get());
    }
  };
};

// An opaque value the server passes on but never dereferences: it travels as a number.
template <>
struct Arg<void*> {
  static bool WriteIn(MarshalCtx&, WireWriter& w, void* p) {
    w.U64(reinterpret_cast<std::uintptr_t>(p));
    return true;
  }
  static void ReadOut(MarshalCtx&, WireReader&, void*) {}
  struct Holder {
    std::uint64_t v = 0;
    bool Read(MarshalCtx&, WireReader& r) {
      v = r.U64();
      return r.Ok();
    }
    void* Get() { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(v)); }
    void WriteOut(MarshalCtx&, WireWriter&) {}
  };
};

template <>
struct Arg<GUID*> {
  static bool WriteIn(MarshalCtx&, WireWriter& w, GUID* p) {
    w.U8(p != nullptr);
    if (p != nullptr) w.Guid(*p);
    return true;
  }
  static void ReadOut(MarshalCtx&, WireReader&, GUID*) {}
  struct Holder {
    bool present = false;
    GUID v{};
    bool Read(MarshalCtx&, WireReader& r) {
      present = r.Flag();
      if (present) v = r.Guid();
      return r.Ok();
    }
    GUID* Get() { return present ? &v : nullptr; }
    void WriteOut(MarshalCtx&, WireWriter&) {}
  };
};

template <>
struct Arg<IUnknown*> {
  static bool WriteIn(MarshalCtx& ctx, WireWriter& w, IUnknown* p) { return WriteInterface(ctx, w, p); }
  static void ReadOut(MarshalCtx&, WireReader&, IUnknown*) {}
  struct Holder {
    ComPtr<IUnknown> v;
    bool Read(MarshalCtx& ctx, WireReader& r) {
      v = ReadInterface(ctx, r);
      return r.Ok();
    }
    IUnknown* Get() { return v.Get(); }
    void WriteOut(MarshalCtx&, WireWriter&) {}
  };
};

// Records passed in by pointer. The holder keeps everything the record points at.
template <>
struct Arg<RobInParams*> {
  static bool WriteIn(MarshalCtx& ctx, WireWriter& w, RobInParams* p) { return WriteInParams(ctx, w, p); }
  static void ReadOut(MarshalCtx&, WireReader&, RobInParams*) {}
  struct Holder {
    bool present = false;
    RobInParams v{};
    GUID riid{};
    ComPtr<IUnknown> callback;
    bool Read(MarshalCtx& ctx, WireReader& r);
    RobInParams* Get() { return present ? &v : nullptr; }
    void WriteOut(MarshalCtx&, WireWriter&) {}
  };
};

template <>
struct Arg<RobEventParams*> {
  static bool WriteIn(MarshalCtx& ctx, WireWriter& w, RobEventParams* p) { return WriteEventParams(ctx, w, p); }
  static void ReadOut(MarshalCtx&, WireReader&, RobEventParams*) {}
  struct Holder {
    bool present = false;
    RobEventParams v{};
    GUID riid{};
    ComPtr<IUnknown> sink;
    bool Read(MarshalCtx& ctx, WireReader& r);
    RobEventParams* Get() { return present ? &v : nullptr; }
    void WriteOut(MarshalCtx&, WireWriter&) {}
  };
};

template <>
struct Arg<RobCompleteData*> {
  static bool WriteIn(MarshalCtx& ctx, WireWriter& w, RobCompleteData* p);
  static void ReadOut(MarshalCtx&, WireReader&, RobCompleteData*) {}
  struct Holder {
    bool present = false;
    RobCompleteData v{};
    ~Holder() { VariantClear(&v.data); }
    bool Read(MarshalCtx& ctx, WireReader& r);
    RobCompleteData* Get() { return present ? &v : nullptr; }
    void WriteOut(MarshalCtx&, WireWriter&) {}
  };
};

template <>
struct Arg<RobEventData*> {
  static bool WriteIn(MarshalCtx& ctx, WireWriter& w, RobEventData* p);
  static void ReadOut(MarshalCtx&, WireReader&, RobEventData*) {}
  struct Holder {
    bool present = false;
    RobEventData v{};
    ~Holder() { VariantClear(&v.data); }
    bool Read(MarshalCtx& ctx, WireReader& r);
    RobEventData* Get() { return present ? &v : nullptr; }
    void WriteOut(MarshalCtx&, WireWriter&) {}
  };
};

template <>
struct Arg<RobIPCHeaderInternal*> {
  static bool WriteIn(MarshalCtx& ctx, WireWriter& w, RobIPCHeaderInternal* p);
  static void ReadOut(MarshalCtx&, WireReader&, RobIPCHeaderInternal*) {}
  struct Holder {
    bool present = false;
    RobIPCHeaderInternal v{};
    bool Read(MarshalCtx& ctx, WireReader& r);
    RobIPCHeaderInternal* Get() { return present ? &v : nullptr; }
    void WriteOut(MarshalCtx&, WireWriter&) {}
  };
};

// The (REFIID riid, void** ppv) pair of a method that hands out an interface.
struct InterfaceOut {
  const IID* iid;
  void** ppv;
};
template <>
struct Arg<InterfaceOut> {
  static bool WriteIn(MarshalCtx&, WireWriter& w, InterfaceOut o) {
    w.Guid(*o.iid);
    w.U8(o.ppv != nullptr);
    return true;
  }
  static void ReadOut(MarshalCtx& ctx, WireReader& r, InterfaceOut o);
  struct Holder {
    GUID iid{};
    bool present = false;
    void* out = nullptr;  // a reference on the interface iid, once the callee gave one
    Holder() = default;
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { Drop(); }
    bool Read(MarshalCtx&, WireReader& r) {
      iid = r.Guid();
      present = r.Flag();
      return r.Ok();
    }
    InterfaceOut Get() { return {&iid, present ? &out : nullptr}; }
    void WriteOut(MarshalCtx& ctx, WireWriter& w);
    void Drop();
  };
};

// The (BYTE* data, LONG size) pair of a byte buffer: size bytes travel (none for a
// null buffer or a size below 1), and the size itself travels as given.
struct ByteSpan {
  BYTE* data;
  LONG size;
};
template <>
struct Arg<ByteSpan> {
  static bool WriteIn(MarshalCtx&, WireWriter& w, ByteSpan b);
  static void ReadOut(MarshalCtx&, WireReader&, ByteSpan) {}
  struct Holder {
    bool present = false;
    LONG size = 0;
    std::vector<BYTE> bytes;
    bool Read(MarshalCtx&, WireReader& r);
    ByteSpan Get() { return {present ? bytes.data() : nullptr, size}; }
    void WriteOut(MarshalCtx&, WireWriter&) {}
  };
};

// ---- one method ---------------------------------------------------------------

// Sends frame as a call (or one-way) and reads the reply into the caller's out
// arguments. Returns the callee's HRESULT, or the transport's failure.
HRESULT SendAndAwait(MarshalCtx& ctx, std::uint8_t index, std::uint16_t slot, WireWriter& frame,
                     std::vector<std::uint8_t>* reply);
// Gives back the references a frame that was never sent had taken.
void DropFrame(MarshalCtx& ctx);
// A reply body that does not match its call closes the connection.
HRESULT MalformedReply(MarshalCtx& ctx);

template <class... A>
HRESULT CallRemote(MarshalCtx& ctx, WireWriter frame, std::uint8_t index, std::uint16_t slot, A... args) {
  if (!(Arg<A>::WriteIn(ctx, frame, args) && ...)) {
    DropFrame(ctx);
    return ctx.gone ? RPC_E_DISCONNECTED : E_INVALIDARG;
  }
  std::vector<std::uint8_t> reply;
  const HRESULT sent = SendAndAwait(ctx, index, slot, frame, &reply);
  if (FAILED(sent) || IsOneWay(index, slot)) return sent;
  WireReader r(reply.data(), reply.size());
  const HRESULT hr = r.I32();
  (Arg<A>::ReadOut(ctx, r, args), ...);
  if (!r.Ok() || !r.AtEnd()) return MalformedReply(ctx);
  return hr;
}

// Reads the arguments of A..., calls call with them, writes the result and outs.
template <class... A, class F>
StubStatus ServeArgs(MarshalCtx& ctx, WireReader& r, WireWriter& w, F&& call) {
  std::tuple<typename Arg<A>::Holder...> held;
  const bool read = std::apply([&](auto&... h) { return (h.Read(ctx, r) && ...); }, held);
  if (!read || !r.Ok() || !r.AtEnd()) return ctx.gone ? StubStatus::kGone : StubStatus::kMalformed;
  const HRESULT hr = std::apply([&](auto&... h) { return call(h.Get()...); }, held);
  w.I32(hr);
  std::apply([&](auto&... h) { (h.WriteOut(ctx, w), ...); }, held);
  return StubStatus::kDone;
}

template <class O, class I, class... A>
StubStatus ServeMethod(MarshalCtx& ctx, WireReader& r, WireWriter& w, O* obj, HRESULT (I::*method)(A...)) {
  return ServeArgs<A...>(ctx, r, w, [&](A... a) { return (obj->*method)(a...); });
}

}  // namespace rpc
