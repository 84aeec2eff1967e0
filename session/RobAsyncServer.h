// CAsyncServer: the session of one controller. It owns the worker thread that alone
// changes the session state and issues controller requests, the controller link and
// the other outside components, the connection-state subscribers and the cookie table.
//
// Threads: client operations and link/scanner callbacks only queue commands
// (InsertMsg) or read the state; everything else runs on the worker.
// Lock order: link lock, then the component's own locks. The queue lock (inside the
// worker) is a leaf. The event text lock is taken before the data handler's event
// queue lock and before no other. No session lock is held while a client is called, except the
// connection-state list's own lock during its calls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/owner_counts.h"
#include "common/server_settings.h"
#include "common/trace.h"
#include "components/ashlink.h"
#include "components/ferrow.h"
#include "components/orrin.h"
#include "eventdb/meventdb.h"
#include "eventdb/subscribers_ctrl_event.h"
#include "idl/rob_link_monitor.h"
#include "idl/rob_reconnect.h"
#include "idl/rob_types.h"
#include "platform/bstr.h"
#include "platform/critical_section.h"
#include "platform/handle.h"
#include "platform/unknown.h"
#include "requests/inbound_ipc_sink.h"
#include "requests/ipc_inbound.h"
#include "session/command_message.h"
#include "session/cookie_table.h"
#include "session/session_data_handler.h"
#include "session/session_state.h"

class CAsynchServerThread;
struct FtpCredentialsReply;

// Connection mode 2: the controller runs on this PC.
constexpr LONG kLocalConnectionMode = 2;
// The controller link's port when the scanner reports none.
constexpr DWORD kDefaultLinkPort = 5515;
// The largest request data while the controller has not reported its own limit.
constexpr ULONG kDefaultMaxMessageSize = 16000;
// SetTraceLevel's value for printing the event database (the data handler's).
constexpr ULONG kTraceLevelPrintEventDatabase = 1024;
// Link intervals handed to the link, before the local-mode doubling. A session
// takes them from the server settings when it is made.
struct LinkIntervals {
  DWORD sendMs;
  DWORD receiveMs;
};

// The FTP user and password that Ferrow gets at construction, before the controller
// has told its own. A session takes them from the server settings when it is made.
// They are the cell's: they go only to controllers on the listed networks.
struct FtpDefaults {
  std::u16string user;
  std::u16string password;
  std::u16string networks = ServerSettings().ftpDefaultNetworks;
};

// The outside components and helpers a session drives. Construction makes them;
// tests hand in fakes.
struct SessionComponents {
  ComPtr<IAshlink> link;
  ComPtr<IFerrow> ferrow;
  ComPtr<IFerrow2> ferrow2;          // only for controllers of version 5.6 and later
  ComPtr<IOrrin> scanner;
  ComPtr<IAshlinkMonitor> monitor;   // the session monitor, answering the link's callbacks
  ISessionDataHandler* dataHandler = nullptr;  // not owned here
};

// What supervision remembers between passes of the worker loop. Worker thread only.
struct SupervisionState {
  enum LinkReport { kNone, kUp, kDown };
  DWORD reconnectDeadline = 0;
  LinkReport lastLinkReport = kNone;
  bool sessionReached = false;
  bool scannerRefreshPending = false;
  DWORD scannerPollCounter = 0;
};

class CAsyncServer : public IDataHandlerSession {
 public:
  // releaseDone: the server object's event, set when the worker-side teardown is over.
  // ownerScanner: the server object's scanner interface (it outlives the session);
  // null makes FinalConstruct fail.
  explicit CAsyncServer(HANDLE releaseDone, IOrrin* ownerScanner = nullptr);
  // FinalRelease: runs on the releasing thread once the worker-side teardown is over
  // (or the server object's wait for it failed).
  ~CAsyncServer();
  CAsyncServer(const CAsyncServer&) = delete;
  CAsyncServer& operator=(const CAsyncServer&) = delete;

  // Starts the worker thread ("CreateAsyncSrvThread"). 0 or -1 as CThread::Start.
  int StartWorker();
  // Before FinalConstruct.
  void SetFtpDefaults(FtpDefaults defaults) { ftpDefaults_ = std::move(defaults); }
  const FtpDefaults& DefaultFtpCredentials() const { return ftpDefaults_; }
  // The default credentials for a controller at ip: empty ones unless ip lies in the
  // networks the defaults are for.
  FtpDefaults DefaultFtpCredentialsFor(const CComBSTR& ip) const;
  // Makes the outside components and the session's own objects and wires them up
  // (creating thread, worker started and idle in sInit). What was made before a
  // failure stays and goes in the destructor. The data handler is made before the
  // scanner subscription, the first thing that can report to the session; tests that
  // skip FinalConstruct attach their own through AttachComponents.
  HRESULT FinalConstruct(LONG mode, BSTR ip, BSTR sysid, DWORD scannerId);
  // Session identity and components, before any command that needs them.
  void SetIdentity(LONG mode, BSTR ip, BSTR sysid, DWORD scannerId);
  void AttachComponents(SessionComponents components);

  // --- Any thread ---------------------------------------------------------------
  // Hands a message to the worker: S_OK (the queue owns it) or E_FAIL.
  HRESULT InsertMsg(CommandMessage* msg);
  HRESULT InsertMsg(std::unique_ptr<CommandMessage> msg);
  // For the messages the session must not lose (the link's and the scanner's reports,
  // the connect and disconnect events, the communication error, the final release):
  // the clients' requests cannot fill the queue for them. E_FAIL only once the queue
  // is closed (no worker will take it).
  HRESULT InsertAlways(std::unique_ptr<CommandMessage> msg);
  LONG State() const;
  // Whether the caller is the worker or the data handler's dispatch thread: threads
  // that the session's teardown waits for.
  bool OnSessionThread() const;
  bool IsLocal() const { return mode_ == kLocalConnectionMode; }
  DWORD ScannerId() const { return scannerId_.load(); }
  // Link status report (the session's link callback): queues the matching command.
  HRESULT Status(ERCStatus stat, FILETIME* pft);
  // Client-requested reconnect: the link's own Reconnect, on the caller's thread.
  HRESULT ClientReconnect();
  CookieTable& Cookies() { return cookies_; }
  CSubscribersCtrlEvent& ConnectionSubscribers() { return ctrlSubscribers_; }
  void SetLinkIntervals(LinkIntervals intervals) { intervals_ = intervals; }
  // Unsolicited buffer from the link (the session's link callback, on the link's
  // thread): event items go to the data handler, an inbound IPC message to the IPC
  // sink. Concurrent calls share the one event text buffer under its lock.
  HRESULT Event(ULONG service, LONG length, BYTE* ram);
  // Where inbound IPC messages go: the process-wide inbound IPC object the session
  // found when it was made; tests hand in their own before the link is connected.
  // Null: inbound IPC messages are traced and dropped.
  void SetInboundIpcSink(IInboundIpcSink* sink) { ipcSink_ = sink; }
  // The controller's largest request data, as it reported with the FTP credentials;
  // 0 until then, which means kDefaultMaxMessageSize.
  void SetMaxMessageSize(ULONG size) { maxMessageSize_.store(size); }
  ULONG MaxMessageSize() const { return maxMessageSize_.load(); }
  // The request data the controller takes: its reported limit, else the default.
  ULONG DataLimit() const {
    const ULONG reported = maxMessageSize_.load();
    return reported == 0 ? kDefaultMaxMessageSize : reported;
  }
  // Characters of the event text buffer, which grows to the longest text seen.
  UINT EventTextCapacity() const {
    std::lock_guard<std::mutex> hold(eventTextLock_);
    return eventText_.Length();
  }

  // --- Worker thread ------------------------------------------------------------
  // The worker runs one message: refusal, dispatch, completion, releases.
  void HandleMessage(CommandMessage* msg);
  // Supervision after every pass of the worker loop.
  void Supervise();
  // Whether supervision has anything to do on a pass without a message: only while
  // the session waits to reconnect or for the scanner, or is in sInv.
  bool SupervisionNeedsPasses() const;
  // Worker start: deadline 10 s ahead, sInit, eInit.
  void BeginWork();
  // Builds one command request and sends it through the link with `in` as its
  // context (session_send_cmd.cpp); IPC commands, the credentials and environment
  // requests and the data handler send their commands through it too.
  HRESULT InternalSendCmd(RobInParams* in, BSTR cmd, BSTR url, BSTR prop, BSTR data, BSTR* errText);
  // The data handler's SUBSCRIBE and UNSUBSCRIBE requests, sent through the link with
  // `rip` as their context (worker thread; the UNSUBSCRIBE of a client that is gone
  // also comes from the data handler's dispatch thread).
  HRESULT InternalSubscribeOnEvent(RobInParams* rip, RobEventParams* ev, BSTR url, BSTR property,
                                   BSTR propertyArg) override;
  HRESULT InternalUnsubscribeOnEvent(RobInParams* rip, BSTR url, LONG eventId) override;
  // The data handler's multi-subscription request after a reconnect (worker thread).
  HRESULT SendMultiSubscriptionRequest(ULONG size, BYTE* request, RobInParams* rip) override;
  // Forgets the cookie of a subscription the data handler dropped (its lock held; only
  // the cookie table's lock is taken).
  void SubscriptionDropped(DWORD cookie) override;
  // The url with the controller's current address, for the data handler's objects
  // once the controller has moved.
  BSTR UrlAtCurrentAddress(BSTR url) const override { return ReplaceControllerIdInURLWithIp(url); }

  // Connecting (clients' Connect and Disconnect, and the reconnect path). A connect
  // count belongs to its owner: a Disconnect gives back one of the owner's own, and
  // one from an owner that holds none changes nothing and answers ROB_E_NOT_HELD.
  HRESULT Connect(RobInParams* in, BSTR address, BSTR option, OwnerId owner);
  HRESULT Disconnect(RobInParams* in, OwnerId owner);
  HRESULT InternalConnect();
  HRESULT InternalDisconnect();
  bool RefreshNetscan();
  int IsSystemIdValid();
  bool ReplaceIpAddrIfChanged();
  HRESULT Reconnect();
  // The cookie becomes owner's: only owner may unsubscribe it.
  HRESULT SubscribeOnCtrlConnectionEvent(RobInParams* in, RobEventParams* ev, DWORD cookie, OwnerId owner);

  // The URL with its first segment (the controller's name) replaced by the
  // controller's address; null when the URL is empty, too long or only "/".
  BSTR ReplaceControllerIdInURLWithIp(BSTR url) const;

  // State-machine commands and notifications.
  void ApplyEvent(SessionEvent event);
  void RunStateCommand(DWORD code);
  void NotifyConnectionState(int kind);
  SupervisionState& Supervision() { return supervision_; }

  // Session fields that the reconnect path refreshes.
  CComBSTR IpAddress() const;
  CComBSTR SystemId() const;
  DWORD Port() const { return port_.load(); }
  LONG ConnectCount() const { return connectCount_.load(); }
  bool LinkDown() const { return linkDown_.load(); }
  CAsynchServerThread* Worker() { return worker_.get(); }
  const SessionComponents& Components() const { return components_; }

  // --- For the server object (client threads; session_client_side.cpp) ----------
  // A client's trace settings and dump requests, handed on to the link's trace
  // interface and then Ferrow's; a link without one ends the hand-off. Always S_OK.
  HRESULT SetTraceLevel(ULONG level, ULONG time);
  HRESULT DumpMessages(ULONG dump, GUID* riid, void* obj);
  // The last transformed path and the controller's FTP credentials: copies.
  CComBSTR TransformedPath() const;
  CComBSTR FtpUser() const;
  CComBSTR FtpPassword() const;
  // The controller's second limit, learned with the FTP credentials; 0 until then.
  ULONG SecondLimit() const { return secondLimit_.load(); }
  // The controller's option word, learned with the FTP credentials; 0 until then.
  // Bit 0: the controller takes multi-subscription requests.
  ULONG ControllerOptions() const override { return controllerOptions_.load(); }
  // A new copy of the controller's IP address, owned by the caller.
  BSTR IpAddressCopy() const { return IpAddress().Detach(); }
  // What the session holds at this moment, each count as its owner last published
  // it: read without the worker and without any lock (the data handler's is held
  // while a subscription waits for the controller, the connection-state list's while
  // a client is called).
  struct Figures {
    LONG connectCount = 0;
    ULONG items = 0;             // objects in the event database
    ULONG subscriptions = 0;     // client subscriptions over all of them
    ULONG stateSubscribers = 0;  // connection-state subscribers
    ULONG ipcSlots = 0;          // proxy slots connected through this session
  };
  Figures CurrentFigures() const;
  // The next subscription cookie (1 first), from the data handler's counter; 0 in a
  // session without one.
  DWORD NextSubscriptionCookie() { return dataHandler_ ? dataHandler_->NextSubscriptionCookie() : 0; }

 private:
  // Handlers of the commands, by code (worker thread). Those that the controller
  // requests, files, IPC and credentials provide are in their own files.
  HRESULT Dispatch(CommandMessage* msg, BSTR* errText);
  HRESULT TransformFilePath(CommandMessage* msg);
  HRESULT SendCmd(RobInParams* in, BSTR cmd, BSTR url, BSTR prop, BSTR propArg, BSTR* errText);
  // A subscription's cookie is its owner's: Unsubscribe of another owner's cookie is
  // refused with E_ACCESSDENIED.
  HRESULT SubscribeOnEvent(RobInParams* in, RobEventParams* ev, BSTR url, BSTR prop, BSTR propArg, DWORD filter,
                           DWORD cookie, OwnerId owner, BSTR* errText);
  HRESULT Unsubscribe(RobInParams* in, DWORD cookie, bool inSession, OwnerId owner, BSTR* errText);
  HRESULT FileOperation(CommandMessage* msg, BSTR* errText);
  // An IPC slot is its owner's: only owner disconnects or closes it, or sends from it.
  HRESULT SendIPCCommand(RobInParams* in, RobEventParams* ev, BSTR url, BSTR prop, BSTR propArg, BSTR* errText,
                         DWORD proxy, OwnerId owner);
  HRESULT SendIPCMessage(RobInParams* in, RobIPCHeaderInternal* header, BYTE* data, DWORD size, OwnerId owner,
                         BSTR* errText);
  HRESULT DiscByProxy(OwnerId owner, DWORD processId);
  // A client (owner; processId for display) has gone (session_gone_client.cpp): its IPC
  // slots are disconnected, its subscriptions and connection-state watchers ended and
  // its connect counts given back, the last of all closing the link.
  HRESULT SettleGoneClient(OwnerId owner, DWORD processId);
  void EndSubscriptionsOf(OwnerId owner);
  void GiveBackConnectsOf(OwnerId owner);
  // The proxy-slot bookkeeping of SendIPCCommand (session_ipc.cpp).
  HRESULT ConnectIpcSlot(RobInParams* in, RobEventParams* ev, DWORD slot, OwnerId owner, BSTR* errText);
  void DisconnectIpcSlot(DWORD slot);
  void CloseIpcSlot(DWORD slot);
  void CloseAllIpcSlots();
  // The client's close-all: the slots that owner connected.
  void CloseIpcSlotsOf(OwnerId owner);
  // Whether owner connected `slot` through this session.
  bool OwnsIpcSlot(OwnerId owner, DWORD slot) const;
  // Whether owner may name `source` as the source of a message: unless it is a slot
  // (of any session) that another client connected.
  bool MaySendFrom(SHORT source, OwnerId owner) const;
  HRESULT GetFtpUserAndPassword(CommandMessage* msg);
  HRESULT GetAndSetFtpUserNameAndPassword();
  HRESULT TransformEnvironmentVarInFilePath(BSTR path, BSTR* transformed);
  // Asks the controller for one environment variable and caches the answer
  // (session_environment.cpp); only on a cache miss.
  HRESULT GetEnvironmentVariable(BSTR name, BSTR* value);
  // The controller-side path a file operation hands to Ferrow: the transformed path,
  // or the path itself when it cannot be transformed.
  CComBSTR ControllerPath(BSTR path);
  // The values of a credentials reply, stored for the client threads and the link.
  void StoreCredentials(const FtpCredentialsReply& reply);
  void StoreTransformedPath(CComBSTR path);
  // The link's Send, guarded; a failure of the link itself queues
  // CAS_COMMUNICATION_ERROR (session_send_cmd.cpp).
  HRESULT SendToAshlink(ULONG size, BYTE* buffer, ULONG service, RobInParams* in);
  // The two roads of Event (session_event.cpp), on a buffer celox_ram2host accepted.
  HRESULT DeliverEventItems(const BYTE* ram);
  void PushEventItem(ISessionDataHandler* handler, const BYTE* payload, size_t textBytes);
  void DeliverInboundIpc(const BYTE* ram);
  // Construction steps (session_construction.cpp), creating thread.
  HRESULT Construct(LONG mode, BSTR ip, BSTR sysid, DWORD scannerId);
  HRESULT MakeFerrow(LONG mode);
  HRESULT MakeLink(LONG mode);
  HRESULT MakeMonitor();
  HRESULT SubscribeOnScanner(DWORD scannerId);
  HRESULT ReadControllerInfo();
  HRESULT FinalReleaseOnWorker();
  void UnsubscribeFromScanner();
  void WaitForLinkDisconnect();
  void ResubscribeAll();
  void RunSupervisionCheck();
  // Connecting (session_connection.cpp).
  HRESULT CheckConnectAddress(BSTR address) const;
  void CompleteConnect(RobInParams* in, HRESULT hr);
  HRESULT OpenLinkForFirstClient();
  // The last connect count has gone: eDisconnect, then the link is closed.
  HRESULT CloseLinkForLastClient();
  HRESULT AskLinkConnected();
  ComPtr<IOrrinLookup> ScannerLookup() const;
  void RefreshPort(IOrrinLookup* lookup, DWORD id, const char* failureTrace);
  // Reconnect's connect threads: started on the worker, each runs one InternalConnect.
  // The destructor waits for them once the worker has stopped (no new ones then) and
  // before the worker object goes (a failed attempt reports to its queue).
  HRESULT StartConnectThread();
  // A connect that failed after the link was closed: reported as BRENNIC_LINK_DOWN,
  // which brings the session to sError (any thread; only queues).
  void ReportLinkLost();
  static unsigned ConnectThreadBody(void* arg);
  void ConnectThreadEnded();
  void WaitForConnectThreads();

  HANDLE releaseDone_;  // our own duplicate of the server object's event
  IOrrin* ownerScanner_;  // not owned: the server object's
  FtpDefaults ftpDefaults_;
  CriticalSection linkLock_;  // serialises the link's Connect and Disconnect
  SessionComponents components_;
  LinkIntervals intervals_;
  // Guards the strings that client threads read while the worker may replace them:
  // ip_ and sysid_ (the reconnect path), transformedPath_, ftpUser_ and ftpPassword_.
  // A leaf lock: held only to copy or store.
  mutable CriticalSection identityLock_;
  CComBSTR ip_;
  CComBSTR sysid_;
  LONG mode_ = 0;
  std::atomic<DWORD> scannerId_{0};
  std::atomic<DWORD> port_{0};
  // The clients' connect counts by owner (worker thread only) and their sum, published
  // for readers on other threads.
  OwnerCounts connects_;
  std::atomic<LONG> connectCount_{0};
  std::atomic<bool> linkDown_{false};
  // The link was asked to connect at least once: only then has a teardown a disconnect
  // report to wait for.
  std::atomic<bool> linkOpened_{false};
  HANDLE statusEvent_;  // auto-reset; set on every link status report
  CSubscribersCtrlEvent ctrlSubscribers_;
  CookieTable cookies_;
  CComBSTR transformedPath_;
  std::atomic<ULONG> maxMessageSize_{0};
  CComBSTR ftpUser_;
  CComBSTR ftpPassword_;
  std::atomic<ULONG> secondLimit_{0};
  std::atomic<ULONG> controllerOptions_{0};
  // Environment variables the controller told, by name; added once, never replaced.
  // Written by the worker; its own leaf lock is held only around a lookup or an add.
  CriticalSection environmentLock_;
  std::map<std::u16string, std::u16string, std::less<>> environment_;
  // Made by FinalConstruct, destroyed by the worker-side teardown (or, when that
  // never ran, by the destructor once the worker has stopped).
  std::unique_ptr<CBrennicDataHndl> dataHandler_;
  // The link's threads (Event): the text of one controller event, reused from event
  // to event; 5120 characters at first. Guarded by eventTextLock_, which is held until
  // the data handler has copied the text.
  mutable std::mutex eventTextLock_;
  CComBSTR eventText_{CComBSTR::Attach(SysAllocStringLen(nullptr, 5120))};
  // The process host's inbound IPC object, published before any session is made;
  // null in a process without one (then no IPC slot can be connected). Its slot
  // tables are shared by every session. Shared with the host, which lets go of it at
  // the end of its run while clients may still hold sessions.
  std::shared_ptr<CIPCInbound> ipcInbound_ = ProcessIpcInbound();
  IInboundIpcSink* ipcSink_ = ipcInbound_.get();  // not owned
  // A proxy slot connected through this session and its owner, the client (its
  // connection) that connected it. A client may close only slots of its own.
  struct IpcSlotOwner {
    DWORD slot;
    OwnerId owner;
  };
  // The proxy slots connected through this session, in connection order (a slot may
  // appear twice). Worker thread only; its size is published in ipcSlotCount_ after
  // every change, for readers on other threads.
  std::vector<IpcSlotOwner> proxyArr_;
  std::atomic<ULONG> ipcSlotCount_{0};
  void CountIpcSlots() { ipcSlotCount_.store(static_cast<ULONG>(proxyArr_.size())); }
  SupervisionState supervision_;
  // The scanner subscription (construction makes it, the worker-side teardown ends
  // it). The session keeps its reconnect object so that teardown can cut it off from
  // the session while the scanner may still hold and call it.
  ComPtr<IOrrinSubscribe> scannerSubscribe_;
  ULONG scannerCookie_ = 0;
  ComPtr<IReconnectObject> reconnect_;
  std::unique_ptr<CAsynchServerThread> worker_;
  std::mutex connectThreadsLock_;  // guards connectThreads_; a leaf lock
  std::condition_variable connectThreadsIdle_;
  int connectThreads_ = 0;  // Reconnect's connect threads still running
};
