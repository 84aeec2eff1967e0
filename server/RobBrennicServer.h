// CRobBrennicServer: the server object of one controller, shared by every client of
// that controller (the factory keeps one per system id). It owns the controller
// session and is its only entry point from clients: nearly every operation copies its
// arguments into a command message, takes references on the client's callback and
// sink, and queues the message on the session; the result reaches the client through
// its callback. It also carries the trace control of the whole process, and tells
// what its session holds (IRobBrennicServerStatus).
//
// Threads: every operation may run on any thread, also at once on one object; none
// takes a lock of its own. The object table, the client process monitor and the
// registration field are changed only under ProcessLock().
//
// Life: the factory makes the object, registers it in the object table and Inits it
// (which makes the session). When the last reference goes, the final release leaves
// the table and the monitor, has the session finish on its worker, and deletes it.
// An object made through the plain class-factory path has no session and answers
// ROB_E_NOT_CONNECTED wherever it would need one.
#pragma once

#include <atomic>
#include <memory>

#include "common/owner_counts.h"
#include "components/orrin.h"
#include "idl/rob_server.h"
#include "idl/rob_server_ipc.h"
#include "idl/rob_server_status.h"
#include "idl/rob_server_trace.h"
#include "platform/handle.h"
#include "session/command_message.h"

class CAsyncServer;

// SetTraceLevel values with a meaning of their own (1024 is the session's).
constexpr ULONG kTraceLevelKeep = 128;           // leave the level, hand on to the components
constexpr ULONG kTraceLevelPrintClients = 2048;  // print the client process monitor's table

// GetProperty: what prop asks for. While the controller has not told its limits the
// answers are the session's kDefaultMaxMessageSize and kDefaultSecondLimit.
constexpr ULONG kPropertyMaxMessageSize = 1;
constexpr ULONG kPropertySecondLimit = 2;
constexpr ULONG kDefaultSecondLimit = 3800;

class CRobBrennicServer final : public IRobBrennicServer2,
                                public IRobBrennicServerTrace,
                                public IRobBrennicServerIPCCommand,
                                public IRobBrennicServerStatus {
 public:
  // A new object without a session, made for the caller of the call this thread
  // serves, with one reference, into *object; it holds a module lock while it lives.
  // ROB_E_CLIENT_BOUND, with nothing made, when that caller's connection has made as
  // many objects that still exist as MaxClientServerObjects allows; E_OUTOFMEMORY
  // when memory runs out.
  static HRESULT Create(ComPtr<CRobBrennicServer>* object);
  // The object whose identity `unk` is (only for identities of server objects).
  static CRobBrennicServer* FromUnknown(IUnknown* unk);
  // The one COM identity of the object, without a new reference.
  IUnknown* Identity() { return static_cast<IRobBrennicServer2*>(this); }

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IRobBrennicServer
  HRESULT Connect(RobInParams* probin, BSTR url, BSTR option, ULONG processId) override;
  HRESULT Disconnect(RobInParams* probin, ULONG processId) override;
  HRESULT Reconnect() override;
  HRESULT IsServerRunning(LONG* pRun) override;
  HRESULT SendCmd(RobInParams* probin, BSTR cmd, BSTR url, BSTR property, BSTR propertyArg) override;
  HRESULT SubscribeOnEventUsingFilter(RobInParams* probin, RobEventParams* probev, BSTR url, BSTR property,
                                      BSTR propertyArg, ULONG filter, ULONG* cookie, ULONG processId) override;
  HRESULT UnsubscribeOnEvent(RobInParams* probin, ULONG cookie, ULONG processId) override;
  HRESULT SubscribeOnNetworkEvent(RobInParams* probin, RobEventParams* probev, ULONG* cookie,
                                  ULONG processId) override;
  HRESULT SubscribeOnSet(RobInParams* probin, RobEventParams* probev, IRobEnumSubscriptionSet* pSubscSetIf,
                         ULONG noInSet, ULONG* setcookie) override;
  HRESULT SubscribeOnAllIO(RobInParams* probin, RobEventParams* probev, ULONG* iocookie) override;
  HRESULT DownloadFile(RobInParams* probin, BSTR srcData, BSTR destFile) override;
  HRESULT UploadFile(RobInParams* probin, BSTR srcFile, BSTR destFile) override;
  HRESULT DeleteFile(RobInParams* probin, BSTR filename) override;
  HRESULT GetProperty(RobInParams* probin, ULONG prop, BSTR* pout) override;
  HRESULT CreateDirectory(RobInParams* pRip, BSTR NewDirectory) override;
  HRESULT RemoveDirectory(RobInParams* pRip, BSTR Directory, LONG bRecursive) override;
  HRESULT NoFileOperation(RobInParams* pRip) override;
  // IRobBrennicServer2
  HRESULT TransformEnvironmentVarInFilePath(RobInParams* probin, BSTR pFilePath, BSTR* pTransfFilePath) override;
  HRESULT GetFTPUserAndPassword(RobInParams* probin, BSTR* pUser, BSTR* pPassw) override;
  HRESULT GetFTPUserAndPasswAndTransformEnvVarInFilePath(RobInParams* probin, BSTR pFilePath, BSTR* pTransfFilePath,
                                                         BSTR* pUser, BSTR* pPassw, LONG* pConnected) override;
  HRESULT GetBrennicServerMiscData(RobInParams* probin, BSTR pFilePath, BSTR* pTransfFilePath, BSTR* pUser,
                                   BSTR* pPassw, LONG* pConnected, BSTR* pIpaddr) override;
  // IRobBrennicServerTrace
  HRESULT SetTraceLevel(ULONG dwlevel, ULONG dwtime) override;
  HRESULT GetTraceLevel(ULONG* pdwlevel) override;
  HRESULT DumpMessages(ULONG dwDump, GUID* riid, void* pvObj) override;
  // IRobBrennicServerIPCCommand
  HRESULT SendIPCCmd(RobInParams* probin, RobEventParams* probev, BSTR cmd, BSTR url, BSTR property,
                     BSTR propertyArg, ULONG* pProxy) override;
  HRESULT SendIPCMsg(RobInParams* probin, RobIPCHeaderInternal* pIPCHdr, BYTE* pdata, LONG size) override;
  // IRobBrennicServerStatus: takes no lock and does not wait for the session; an
  // object without a session has only its client processes to tell.
  HRESULT GetSessionStatus(LONG* connectCount, ULONG* clientProcesses, ULONG* items, ULONG* subscriptions,
                           ULONG* stateSubscribers, ULONG* ipcSlots) override;

  // --- The factory's (ProcessLock() held) ------------------------------------------
  // Takes the scanner interface from netScan, makes the session, starts its worker
  // and constructs it.
  HRESULT Init(BSTR ip, BSTR sysid, ULONG mode, ULONG netscid, IUnknown* netScan);
  // Enters the object table under `sysid` and remembers the registration.
  HRESULT RegisterObjectInROT(BSTR sysid, IUnknown* value);
  // Leaves the object table, if the object stands there.
  void RemoveObjectFromROT();
  // A reference for a lookup: none once the last reference has gone (the object is
  // then in its final release and must not be handed out again).
  bool TryAddRef();
  // One more client, owner, got this object from CreateRobBrennicServer.
  void AddClient(OwnerId owner) { clients_.Add(owner); }

  // --- The client process monitor's (ProcessLock() held) -----------------------------
  // A client (its connection; processId for display) has gone: its claims on the
  // object are given back (the object leaves the table when none is left), and the
  // session is asked to settle what the client held; the result is not used.
  void ReportDeadClient(OwnerId connection, DWORD processId);

  // --- Inspection --------------------------------------------------------------------
  // Tests: runs when an object's last reference has gone, before its final release
  // takes the process lock (null removes it).
  static void SetFinalReleaseHook(void (*hook)(IUnknown* identity));
  CAsyncServer* Session() const { return session_.get(); }
  LONG ClientCount() const;

 private:
  explicit CRobBrennicServer(OwnerId maker);
  ~CRobBrennicServer();
  // Runs when the last reference has gone, before destruction.
  void FinalRelease();
  // The final release and destruction on a thread of their own, for a last reference
  // dropped on one of the session's threads: the final release waits for them.
  void HandOffFinalRelease();
  static unsigned FinalReleaseThread(void* arg);

  // A queued call's steps 3 to 5: references for the record, InsertMsg, references
  // back on refusal.
  HRESULT Queue(std::unique_ptr<CommandMessage> msg);
  // Subscriptions: a new cookie from the session into *cookie, then the record with
  // that cookie; a refused record leaves the client no cookie.
  HRESULT TakeCookie(ULONG* cookie);
  HRESULT QueueSubscription(std::unique_ptr<CommandMessage> msg, ULONG* cookie);
  // The waiting calls: queue with an event and an answer of their own and, for Sync
  // calls, wait for the worker and copy its answer (or return its refusal). A caller
  // in another process waits at most timing::kRemoteWaitingCallLimit.
  struct WaitingOutputs {
    BSTR* path = nullptr;
    BSTR* user = nullptr;
    BSTR* password = nullptr;
  };
  HRESULT WaitingCall(DWORD code, RobInParams* probin, BSTR path, const WaitingOutputs& out);
  static void CopyAnswer(const WaitingAnswer& answer, const WaitingOutputs& out);
  bool InSession() const;

  std::atomic<ULONG> refs_{1};
  const OwnerId maker_;  // the connection that made it, counted until it is destroyed
  std::unique_ptr<CAsyncServer> session_;
  IUnknown* registration_ = nullptr;  // not owning; guarded by ProcessLock()
  HANDLE releaseDone_;                 // auto-reset; the session sets it after CAS_FINALRELEASE
  // The clients that got the object from CreateRobBrennicServer and have not
  // disconnected, by owner; guarded by ProcessLock().
  OwnerCounts clients_;
  // Distinct client processes that connected through this object, published by the
  // client process monitor under ProcessLock() (the object registers it with its
  // first Connect and leaves the monitor in its final release).
  std::atomic<ULONG> clientProcesses_{0};
  ComPtr<IOrrin> scanner_;
};
