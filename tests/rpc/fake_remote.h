// FakeRemote: an object that answers the server, IPC and callback interfaces that
// cross between processes, for the transport's tests and fuzz target. Every call
// it serves is written down (copied, so nothing points into a freed frame) and
// handed to whoever waits for it; the out arguments it gives are set in advance.
// DownloadFile and UploadFile take the descriptors that came with the call, as the
// server does, and write down what each held; UploadFile writes uploadBytes into it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "idl/rob_client_callbacks.h"
#include "idl/rob_ipc_sink.h"
#include "idl/rob_server.h"
#include "idl/rob_server_ipc.h"
#include "idl/rob_server_status.h"
#include "fakes/com_object.h"
#include "platform/bstr.h"
#include "platform/call_context.h"
#include "platform/unique_fd.h"
#include "platform/variant.h"

namespace rpc_test {

// A BSTR's bytes, or nothing for a null BSTR.
using Bytes = std::optional<std::string>;

inline Bytes BytesOf(BSTR s) {
  if (s == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(s), SysStringByteLen(s));
}
inline BSTR BstrOf(const Bytes& b) {
  return b ? SysAllocStringByteLen(b->data(), static_cast<UINT>(b->size())) : nullptr;
}

// What one call brought, copied out of the frame.
struct Seen {
  explicit Seen(std::string m = {}) : method(std::move(m)) {}
  std::string method;
  std::vector<Bytes> strings;   // the BSTR arguments, in order (VARIANT strings too)
  std::vector<ULONG> numbers;   // the scalar arguments, in order
  bool hasIn = false;
  RobInParams in{};
  std::optional<GUID> inRiid;
  ComPtr<IUnknown> callback;   // RobInParams::pCallback or RobEventParams::pSink
  bool hasEvent = false;
  RobEventParams event{};
  std::optional<GUID> eventRiid;
  VARTYPE variantType = VT_EMPTY;
  LONG status = 0;
  FILETIME time{};
  bool hasIpc = false;
  RobIPCHeaderInternal ipc{};
  bool hasData = false;         // the byte buffer's pointer was not null
  LONG size = 0;
  std::string data;
  bool hadPointer = false;      // an in/out or out pointer was passed
  LONG inOut = 0;               // what an in/out pointer brought
  std::vector<std::string> files;  // what each descriptor that came with a file call held
  std::size_t filesWritten = 0;    // descriptors UploadFile wrote uploadBytes into
};

class FakeRemote : public ComObject<IRobBrennicServer2, IRobBrennicServerIPCCommand, IRobBrennicServerStatus,
                                    _IRobCallback, _IRobObjectEvents, _IRobIPCSink> {
 public:
  // What out arguments receive: strings, a number for in/out LONG and ULONG outs.
  std::vector<Bytes> outStrings;
  LONG outNumber = 0;
  HRESULT result = S_OK;
  std::string uploadBytes;  // what UploadFile writes into the descriptors it takes

  // Waits (bounded) until n calls were seen; false on time-out.
  bool WaitForCalls(std::size_t n, int ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return seen_.size() >= n; });
  }
  std::vector<Seen> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  // Waits (bounded) until the reference count is n; the caller holds one of them.
  bool WaitForRefCount(ULONG n, int ms = 5000) {
    std::unique_lock<std::mutex> lock(RefMutex());
    return RefCv().wait_for(lock, std::chrono::milliseconds(ms), [&] { return RefCount() == n; });
  }
  // Tells the waiters of every fake after each release; touches nothing of the
  // object after its count went down, since that may have deleted it.
  ULONG Release() override {
    const ULONG left = ComObject::Release();
    { std::lock_guard<std::mutex> lock(RefMutex()); }
    RefCv().notify_all();
    return left;
  }
  // Makes Reconnect and Progress wait until Unblock (calls pending while a link goes,
  // a client that does not answer).
  void BlockAnswers() {
    std::lock_guard<std::mutex> lock(mutex_);
    blocked_ = true;
  }
  // Forgets the calls seen so far (the fuzz target serves millions).
  void Forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.clear();
  }
  // Makes OnChange, once it has been seen, wait until Unblock (holds up the
  // receiver's one-way deliveries).
  void BlockOnChange() {
    std::lock_guard<std::mutex> lock(mutex_);
    onChangeBlocked_ = true;
  }
  // OnChange calls that have returned (or are returning).
  std::size_t OnChangesEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return onChangesEnded_;
  }
  void Unblock() {
    std::lock_guard<std::mutex> lock(mutex_);
    blocked_ = false;
    onChangeBlocked_ = false;
    cv_.notify_all();
  }

  // IRobBrennicServer
  HRESULT Connect(RobInParams* p, BSTR url, BSTR option, ULONG pid) override {
    Seen s = Begin("Connect", p);
    s.strings = {BytesOf(url), BytesOf(option)};
    s.numbers = {pid};
    return Done(std::move(s));
  }
  HRESULT Disconnect(RobInParams* p, ULONG pid) override {
    Seen s = Begin("Disconnect", p);
    s.numbers = {pid};
    return Done(std::move(s));
  }
  HRESULT Reconnect() override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      seen_.push_back(Seen{"Reconnect"});
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !blocked_; });
    }
    return result;
  }
  HRESULT IsServerRunning(LONG* run) override {
    Seen s{"IsServerRunning"};
    InOut(&s, run);
    return Done(std::move(s));
  }
  HRESULT SendCmd(RobInParams* p, BSTR cmd, BSTR url, BSTR prop, BSTR arg) override {
    Seen s = Begin("SendCmd", p);
    s.strings = {BytesOf(cmd), BytesOf(url), BytesOf(prop), BytesOf(arg)};
    return Done(std::move(s));
  }
  HRESULT SubscribeOnEventUsingFilter(RobInParams* p, RobEventParams* e, BSTR url, BSTR prop, BSTR arg, ULONG filter,
                                      ULONG* cookie, ULONG pid) override {
    Seen s = Begin("SubscribeOnEventUsingFilter", p);
    Event(&s, e);
    s.strings = {BytesOf(url), BytesOf(prop), BytesOf(arg)};
    s.numbers = {filter, pid};
    Out(&s, cookie);
    return Done(std::move(s));
  }
  HRESULT UnsubscribeOnEvent(RobInParams* p, ULONG cookie, ULONG pid) override {
    Seen s = Begin("UnsubscribeOnEvent", p);
    s.numbers = {cookie, pid};
    return Done(std::move(s));
  }
  HRESULT SubscribeOnNetworkEvent(RobInParams* p, RobEventParams* e, ULONG* cookie, ULONG) override {
    Seen s = Begin("SubscribeOnNetworkEvent", p);
    Event(&s, e);
    Out(&s, cookie);
    return Done(std::move(s));
  }
  HRESULT SubscribeOnSet(RobInParams* p, RobEventParams* e, IRobEnumSubscriptionSet*, ULONG n, ULONG* cookie) override {
    Seen s = Begin("SubscribeOnSet", p);
    Event(&s, e);
    s.numbers = {n};
    Out(&s, cookie);
    return Done(std::move(s));
  }
  HRESULT SubscribeOnAllIO(RobInParams* p, RobEventParams* e, ULONG* cookie) override {
    Seen s = Begin("SubscribeOnAllIO", p);
    Event(&s, e);
    Out(&s, cookie);
    return Done(std::move(s));
  }
  HRESULT DownloadFile(RobInParams* p, BSTR src, BSTR dest) override { return Files("DownloadFile", p, src, dest); }
  HRESULT UploadFile(RobInParams* p, BSTR src, BSTR dest) override { return Files("UploadFile", p, src, dest); }
  HRESULT DeleteFile(RobInParams* p, BSTR name) override { return Strings("DeleteFile", p, {name}); }
  HRESULT GetProperty(RobInParams* p, ULONG prop, BSTR* out) override {
    Seen s = Begin("GetProperty", p);
    s.numbers = {prop};
    OutStrings(&s, {out});
    return Done(std::move(s));
  }
  HRESULT CreateDirectory(RobInParams* p, BSTR dir) override { return Strings("CreateDirectory", p, {dir}); }
  HRESULT RemoveDirectory(RobInParams* p, BSTR dir, LONG recursive) override {
    Seen s = Begin("RemoveDirectory", p);
    s.strings = {BytesOf(dir)};
    s.numbers = {static_cast<ULONG>(recursive)};
    return Done(std::move(s));
  }
  HRESULT NoFileOperation(RobInParams* p) override { return Done(Begin("NoFileOperation", p)); }

  // IRobBrennicServer2
  HRESULT TransformEnvironmentVarInFilePath(RobInParams* p, BSTR path, BSTR* out) override {
    Seen s = Begin("TransformEnvironmentVarInFilePath", p);
    s.strings = {BytesOf(path)};
    OutStrings(&s, {out});
    return Done(std::move(s));
  }
  HRESULT GetFTPUserAndPassword(RobInParams* p, BSTR* user, BSTR* password) override {
    Seen s = Begin("GetFTPUserAndPassword", p);
    OutStrings(&s, {user, password});
    return Done(std::move(s));
  }
  HRESULT GetFTPUserAndPasswAndTransformEnvVarInFilePath(RobInParams* p, BSTR path, BSTR* out, BSTR* user,
                                                         BSTR* password, LONG* connected) override {
    Seen s = Begin("GetFTPUserAndPasswAndTransformEnvVarInFilePath", p);
    s.strings = {BytesOf(path)};
    OutStrings(&s, {out, user, password});
    InOut(&s, connected);
    return Done(std::move(s));
  }
  HRESULT GetBrennicServerMiscData(RobInParams* p, BSTR path, BSTR* out, BSTR* user, BSTR* password, LONG* connected,
                                   BSTR* address) override {
    Seen s = Begin("GetBrennicServerMiscData", p);
    s.strings = {BytesOf(path)};
    OutStrings(&s, {out, user, password, address});
    InOut(&s, connected);
    return Done(std::move(s));
  }

  // IRobBrennicServerIPCCommand
  HRESULT SendIPCCmd(RobInParams* p, RobEventParams* e, BSTR cmd, BSTR url, BSTR prop, BSTR arg,
                     ULONG* proxy) override {
    Seen s = Begin("SendIPCCmd", p);
    Event(&s, e);
    s.strings = {BytesOf(cmd), BytesOf(url), BytesOf(prop), BytesOf(arg)};
    Out(&s, proxy);
    return Done(std::move(s));
  }
  HRESULT SendIPCMsg(RobInParams* p, RobIPCHeaderInternal* hdr, BYTE* data, LONG size) override {
    Seen s = Begin("SendIPCMsg", p);
    Ipc(&s, hdr, data, size);
    return Done(std::move(s));
  }

  // IRobBrennicServerStatus: the six out arguments get outNumber, outNumber + 1, ...
  // in order; `numbers` records for each whether its pointer came (1) or was null (0).
  HRESULT GetSessionStatus(LONG* clients, ULONG* processes, ULONG* items, ULONG* subscriptions, ULONG* states,
                           ULONG* slots) override {
    Seen s{"GetSessionStatus"};
    s.numbers.push_back(clients != nullptr);
    if (clients != nullptr) *clients = outNumber;
    ULONG next = static_cast<ULONG>(outNumber);
    for (ULONG* out : {processes, items, subscriptions, states, slots}) {
      s.numbers.push_back(out != nullptr);
      ++next;
      if (out != nullptr) *out = next;
    }
    return Done(std::move(s));
  }

  // _IRobCallback
  HRESULT Complete(RobCompleteData* d) override {
    Seen s{"Complete"};
    if (d != nullptr) {
      s.status = d->status;
      Variant(&s, d->data);
      s.numbers = {d->userDef, d->count};
    }
    return Done(std::move(s));
  }
  HRESULT Progress(LONG* abort, ULONG done, ULONG total) override {
    Seen s{"Progress"};
    s.numbers = {done, total};
    InOut(&s, abort);
    const HRESULT hr = Done(std::move(s));
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !blocked_; });
    return hr;
  }

  // _IRobObjectEvents
  HRESULT OnChange(RobEventData* d) override {
    Seen s{"OnChange"};
    if (d != nullptr) {
      s.numbers = {d->userDef, d->eventId};
      Variant(&s, d->data);
      s.time = d->time;
      s.status = d->status;
    }
    const HRESULT hr = Done(std::move(s));
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !onChangeBlocked_; });
    ++onChangesEnded_;
    return hr;
  }

  // _IRobIPCSink
  HRESULT OnIPCMessage(RobIPCHeaderInternal* hdr, BYTE* data, LONG size) override {
    Seen s{"OnIPCMessage"};
    Ipc(&s, hdr, data, size);
    return Done(std::move(s));
  }

 protected:
  void* FindInherited(REFIID riid) override {
    return riid == IID_IRobBrennicServer ? static_cast<IRobBrennicServer*>(this) : nullptr;
  }

 private:
  static Seen Begin(const char* method, RobInParams* p) {
    Seen s{method};
    if (p == nullptr) return s;
    s.hasIn = true;
    s.in = *p;
    if (p->riid != nullptr) s.inRiid = *p->riid;
    s.in.riid = nullptr;
    s.callback = ComPtr<IUnknown>(p->pCallback);
    return s;
  }
  static void Event(Seen* s, RobEventParams* e) {
    if (e == nullptr) return;
    s->hasEvent = true;
    s->event = *e;
    if (e->riid != nullptr) s->eventRiid = *e->riid;
    s->event.riid = nullptr;
    s->callback = ComPtr<IUnknown>(e->pSink);
  }
  static void Variant(Seen* s, const VARIANT& v) {
    s->variantType = v.vt;
    if (v.vt == VT_BSTR) s->strings.push_back(BytesOf(v.bstrVal));
  }
  static void Ipc(Seen* s, RobIPCHeaderInternal* hdr, BYTE* data, LONG size) {
    if (hdr != nullptr) {
      s->hasIpc = true;
      s->ipc = *hdr;
    }
    s->hasData = data != nullptr;
    s->size = size;
    if (data != nullptr && size > 0) s->data.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  }
  HRESULT Strings(const char* method, RobInParams* p, std::initializer_list<BSTR> strings) {
    Seen s = Begin(method, p);
    for (BSTR b : strings) s.strings.push_back(BytesOf(b));
    return Done(std::move(s));
  }
  HRESULT Files(const char* method, RobInParams* p, BSTR src, BSTR dest) {
    Seen s = Begin(method, p);
    s.strings = {BytesOf(src), BytesOf(dest)};
    CallContext* call = CoGetCallContext();
    for (int fd = call ? call->TakeDescriptor() : -1; fd >= 0; fd = call->TakeDescriptor()) {
      const UniqueFd file(fd);
      std::string held(1 << 20, '\0');
      const ssize_t n = ::pread(fd, held.data(), held.size(), 0);
      held.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      s.files.push_back(held);
      const bool upload = s.method == "UploadFile";
      if (upload && ::pwrite(fd, uploadBytes.data(), uploadBytes.size(), 0) == static_cast<ssize_t>(uploadBytes.size()))
        ++s.filesWritten;
    }
    return Done(std::move(s));
  }
  void OutStrings(Seen* s, std::initializer_list<BSTR*> outs) {
    std::size_t i = 0;
    for (BSTR* out : outs) {
      s->hadPointer = s->hadPointer || out != nullptr;
      if (out != nullptr) *out = i < outStrings.size() ? BstrOf(outStrings[i]) : nullptr;
      ++i;
    }
  }
  void InOut(Seen* s, LONG* p) {
    s->hadPointer = p != nullptr;
    if (p == nullptr) return;
    s->inOut = *p;
    *p = outNumber;
  }
  void Out(Seen* s, ULONG* p) {
    s->hadPointer = p != nullptr;
    if (p != nullptr) *p = static_cast<ULONG>(outNumber);
  }
  HRESULT Done(Seen s) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(std::move(s));
    cv_.notify_all();
    return result;
  }

  // Never destroyed: the transport's pool threads may release a fake while the test
  // process exits.
  static std::mutex& RefMutex() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::condition_variable& RefCv() {
    static auto* cv = new std::condition_variable;
    return *cv;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  bool blocked_ = false;
  bool onChangeBlocked_ = false;
  std::size_t onChangesEnded_ = 0;
};

}  // namespace rpc_test
