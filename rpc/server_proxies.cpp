// Proxies of the interfaces a server process serves: the class objects, the server
// object and its trace, IPC and status interfaces.
#include "rpc/server_proxies.h"

#include "idl/rob_enum_subscription_set.h"
#include "idl/rob_server.h"
#include "idl/rob_server_factory.h"
#include "idl/rob_server_ipc.h"
#include "idl/rob_server_status.h"
#include "idl/rob_server_trace.h"
#include "platform/class_table.h"
#include "rpc/local_file_transfer.h"
#include "rpc/proxy_of.h"

namespace rpc {

namespace {

// Forwards IClassFactory calls by slot number; slots 3 and 4 must match the cases of
// InvokeClassFactory in server_stubs.cpp.
class ClassFactoryProxy final : public ProxyOf<IClassFactory> {
 public:
  using ProxyOf::ProxyOf;
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    // A null ppv is refused here without any round trip, and *ppv is cleared first so every later
    // failure leaves it null.
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;  // an object cannot aggregate across processes
    // InterfaceOut carries the requested iid and the out pointer together; the stub unpacks them
    // as CreateInstance(nullptr, *o.iid, o.ppv).
    return Remote(3, InterfaceOut{&riid, ppv});
  }
  HRESULT LockServer(BOOL lock) override { return Remote(4, lock); }
};

// Slots 3, 4 and 5 match the cases of InvokeServerFactory.
class ServerFactoryProxy final : public ProxyOf<IRobBrennicServerFactory> {
 public:
  using ProxyOf::ProxyOf;
  HRESULT CreateRobBrennicServer(BSTR ip, BSTR sysid, ULONG mode, ULONG netscid, IUnknown* pNetScan, REFIID riid,
                                 void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // No outer object is involved here, so unlike CreateInstance there is no aggregation check
    // before the call.
    return Remote(3, ip, sysid, mode, netscid, pNetScan, InterfaceOut{&riid, ppv});
  }
  HRESULT Reserved1(ULONG a, ULONG b) override { return Remote(4, a, b); }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return Remote(5, InterfaceOut{&riid, ppv});
  }
};

// Serves both IRobBrennicServer and IRobBrennicServer2 (by the index it was made for).
class ServerProxy final : public ProxyOf<IRobBrennicServer2> {
 public:
  using ProxyOf::ProxyOf;
  // Slots 3 to 19 are shared by both server interfaces; 20 to 23 are accepted only by a stub made
  // for IRobBrennicServer2, and any other stub answers them as malformed. Each pid sent here is
  // replaced on the server side by the connection's real peer pid.
  HRESULT Connect(RobInParams* p, BSTR url, BSTR option, ULONG pid) override { return Remote(3, p, url, option, pid); }
  HRESULT Disconnect(RobInParams* p, ULONG pid) override { return Remote(4, p, pid); }
  HRESULT Reconnect() override { return Remote(5); }
  HRESULT IsServerRunning(LONG* pRun) override { return Remote(6, pRun); }
  HRESULT SendCmd(RobInParams* p, BSTR cmd, BSTR url, BSTR prop, BSTR arg) override {
    return Remote(7, p, cmd, url, prop, arg);
  }
  HRESULT SubscribeOnEventUsingFilter(RobInParams* p, RobEventParams* e, BSTR url, BSTR prop, BSTR arg, ULONG filter,
                                      ULONG* cookie, ULONG pid) override {
    return Remote(8, p, e, url, prop, arg, filter, cookie, pid);
  }
  HRESULT UnsubscribeOnEvent(RobInParams* p, ULONG cookie, ULONG pid) override { return Remote(9, p, cookie, pid); }
  HRESULT SubscribeOnNetworkEvent(RobInParams* p, RobEventParams* e, ULONG* cookie, ULONG pid) override {
    return Remote(10, p, e, cookie, pid);
  }
  // The enumerator never crosses: the server does not call it.
  HRESULT SubscribeOnSet(RobInParams* p, RobEventParams* e, IRobEnumSubscriptionSet*, ULONG n, ULONG* cookie) override {
    // Only n and the cookie pointer go with p and e; the stub's slot 11 passes nullptr where the
    // enumerator would be.
    return Remote(11, p, e, n, cookie);
  }
  HRESULT SubscribeOnAllIO(RobInParams* p, RobEventParams* e, ULONG* cookie) override { return Remote(12, p, e, cookie); }
  // The local file is this process's to open: it travels as a descriptor, and its
  // path only names it in the server's texts.
  HRESULT DownloadFile(RobInParams* p, BSTR src, BSTR dest) override {
    UniqueFd source;
    // A source that cannot be opened here fails the call before anything is sent.
    const HRESULT opened = OpenDownloadSource(src, &source);
    if (FAILED(opened)) return opened;
    // The descriptor travels beside the arguments; source is kept until RemoteWith returns, so it
    // stays open while it is sent.
    return RemoteWith({source.Get()}, 13, p, src, dest);
  }
  HRESULT UploadFile(RobInParams* p, BSTR src, BSTR dest) override {
    UploadTarget target;
    // Begin works on dest and p; a failure returns before anything reaches the server.
    HRESULT hr = target.Begin(dest, p);
    if (FAILED(hr)) return hr;
    // The server gets target.Params() in place of p, and target.File() as the descriptor to write
    // into.
    hr = RemoteWith({target.File()}, 14, target.Params(), src, dest);
    // Abandon is called only when the remote call failed; a successful call leaves the target as
    // it is.
    if (FAILED(hr)) target.Abandon();
    return hr;
  }
  HRESULT DeleteFile(RobInParams* p, BSTR name) override { return Remote(15, p, name); }
  HRESULT GetProperty(RobInParams* p, ULONG prop, BSTR* out) override { return Remote(16, p, prop, out); }
  HRESULT CreateDirectory(RobInParams* p, BSTR dir) override { return Remote(17, p, dir); }
  HRESULT RemoveDirectory(RobInParams* p, BSTR dir, LONG recursive) override { return Remote(18, p, dir, recursive); }
  HRESULT NoFileOperation(RobInParams* p) override { return Remote(19, p); }
  HRESULT TransformEnvironmentVarInFilePath(RobInParams* p, BSTR path, BSTR* out) override {
    return Remote(20, p, path, out);
  }
  HRESULT GetFTPUserAndPassword(RobInParams* p, BSTR* user, BSTR* pw) override { return Remote(21, p, user, pw); }
  HRESULT GetFTPUserAndPasswAndTransformEnvVarInFilePath(RobInParams* p, BSTR path, BSTR* out, BSTR* user, BSTR* pw,
                                                         LONG* connected) override {
    return Remote(22, p, path, out, user, pw, connected);
  }
  HRESULT GetBrennicServerMiscData(RobInParams* p, BSTR path, BSTR* out, BSTR* user, BSTR* pw, LONG* connected,
                                   BSTR* ip) override {
    return Remote(23, p, path, out, user, pw, connected, ip);
  }
};

// Slots 3 to 5 match the cases of InvokeServerTrace.
class ServerTraceProxy final : public ProxyOf<IRobBrennicServerTrace> {
 public:
  using ProxyOf::ProxyOf;
  HRESULT SetTraceLevel(ULONG level, ULONG time) override { return Remote(3, level, time); }
  HRESULT GetTraceLevel(ULONG* level) override { return Remote(4, level); }
  HRESULT DumpMessages(ULONG dump, GUID* riid, void* obj) override { return Remote(5, dump, riid, obj); }
};

// Slot 3 is the only one InvokeServerStatus accepts.
class ServerStatusProxy final : public ProxyOf<IRobBrennicServerStatus> {
 public:
  using ProxyOf::ProxyOf;
  HRESULT GetSessionStatus(LONG* connectCount, ULONG* processes, ULONG* items, ULONG* subscriptions,
                           ULONG* stateSubscribers, ULONG* ipcSlots) override {
    return Remote(3, connectCount, processes, items, subscriptions, stateSubscribers, ipcSlots);
  }
};

// Both calls carry RobInParams, whose reserved field the stub overwrites with the caller's real
// pid.
class ServerIpcProxy final : public ProxyOf<IRobBrennicServerIPCCommand> {
 public:
  using ProxyOf::ProxyOf;
  HRESULT SendIPCCmd(RobInParams* p, RobEventParams* e, BSTR cmd, BSTR url, BSTR prop, BSTR arg,
                     ULONG* proxy) override {
    return Remote(3, p, e, cmd, url, prop, arg, proxy);
  }
  HRESULT SendIPCMsg(RobInParams* p, RobIPCHeaderInternal* hdr, BYTE* data, LONG size) override {
    // The buffer goes as a counted ByteSpan of size bytes; the stub hands body.data and body.size
    // back as separate arguments.
    return Remote(4, p, hdr, ByteSpan{data, size});
  }
};

}  // namespace

// Each maker builds its proxy for the given manager and interface index; the index is how one
// ServerProxy serves IRobBrennicServer or IRobBrennicServer2.
InterfaceProxy* MakeClassFactoryProxy(ProxyManager* m, std::uint8_t i) { return MakeProxy<ClassFactoryProxy>(m, i); }
InterfaceProxy* MakeServerFactoryProxy(ProxyManager* m, std::uint8_t i) { return MakeProxy<ServerFactoryProxy>(m, i); }
InterfaceProxy* MakeServerProxy(ProxyManager* m, std::uint8_t i) { return MakeProxy<ServerProxy>(m, i); }
InterfaceProxy* MakeServerTraceProxy(ProxyManager* m, std::uint8_t i) { return MakeProxy<ServerTraceProxy>(m, i); }
InterfaceProxy* MakeServerIpcProxy(ProxyManager* m, std::uint8_t i) { return MakeProxy<ServerIpcProxy>(m, i); }
InterfaceProxy* MakeServerStatusProxy(ProxyManager* m, std::uint8_t i) { return MakeProxy<ServerStatusProxy>(m, i); }

}  // namespace rpc
