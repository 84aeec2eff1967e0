// CBrennicDataHndl: the event side of one controller session. It owns the event
// database (CDbTable), the event message queue and its dispatch thread, and one lock.
// Through it the session's worker makes and removes event subscriptions (SUBSCRIBE
// and UNSUBSCRIBE requests sent through the session), answers "GET" commands from
// stored values, invalidates the database when the link is lost and makes every
// subscription again after a reconnect. The link monitor hands it every controller
// event; the dispatch thread applies them and calls the subscribers.
//
// Threads and locks:
// - lock_ (re-entrant) guards the database and the failed-client list. The worker
//   (Subscribe, Unsubscribe, AnswerCmdFromCache, InvalidateAllSubscriptions,
//   re-establishing) and the dispatch thread (EventUpdate, unsubscribing failed
//   clients) take it; a client thread takes it for Dump.
// - Subscribe holds it while it waits for the controller's answer (up to the
//   controller-answer time-out): events wait in the queue meanwhile.
// - Calls into clients (Complete, OnChange) are made with it held, except the
//   Complete of an answer from the cache.
// - The two pushes take only the queue's own lock, so the link's threads never wait
//   for a request in progress. The commands that switch callbacks are never refused
//   for a full queue: a lost enable would keep a connected controller's events off.
// - Each link the session has is one link generation: invalidating the database
//   starts a new one, under lock_. An event is stamped with the generation it was
//   pushed in and is dropped when it is applied in a later one, so nothing an old
//   link queued lands on objects subscribed again (possibly under its event id).
// - The callbacks-disabled switch belongs to this handler: a reconnect of one
//   controller never holds up the events of another.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include "eventdb/db_table.h"
#include "eventdb/event_dispatch_thread.h"
#include "idl/rob_types.h"
#include "platform/bstr.h"
#include "platform/critical_section.h"
#include "platform/filetime.h"
#include "platform/hresult.h"
#include "requests/multi_subscription_reply.h"
#include "session/session_data_handler.h"

// What the data handler asks of its session: the controller requests it sends. The
// session's link completes rip->pCallback with the controller's answer.
class IDataHandlerSession {
 public:
  virtual ~IDataHandlerSession() = default;
  // One SUBSCRIBE request for url/property/propertyArg with ev's poll time and data
  // shape.
  virtual HRESULT InternalSubscribeOnEvent(RobInParams* rip, RobEventParams* ev, BSTR url, BSTR property,
                                           BSTR propertyArg) = 0;
  // One UNSUBSCRIBE request for the subscription with eventId.
  virtual HRESULT InternalUnsubscribeOnEvent(RobInParams* rip, BSTR url, LONG eventId) = 0;
  // One multi-subscription request of `size` bytes, already in network order (link
  // service 0x200). A session that takes none keeps the default.
  virtual HRESULT SendMultiSubscriptionRequest(ULONG size, BYTE* request, RobInParams* rip) { return E_NOTIMPL; }
  // The option word the controller reported; bit 0x1: it takes multi-subscription
  // requests, so subscriptions can be made again after a reconnect.
  virtual ULONG ControllerOptions() const { return 0; }
  // The data handler dropped the subscription with this cookie on its own (its
  // client could not be completed, or showed that it has gone): the session forgets
  // the cookie. Called with the data handler's lock held, so it takes no lock that is
  // ever held while that one is taken.
  virtual void SubscriptionDropped(DWORD cookie) {}
  // `url` with the controller's current address in its first segment, as a new
  // string; null when the url is to stay as it is. The objects follow a controller
  // that moved before they are subscribed again.
  virtual BSTR UrlAtCurrentAddress(BSTR url) const { return nullptr; }
};

// The controller's success status for an item that is subscribed but whose events
// carry no data.
constexpr HRESULT ROB_S_SUBSCRIBED_NO_DATA = MakeHr(0x00048004);

class CBrennicDataHndl final : public ISessionDataHandler {
 public:
  // Events queued beyond this many are refused (the queue admits one more).
  static constexpr size_t kEventQueueLimit = 4000;

  // Starts the dispatch thread. Whether "GET" may be answered from the database is
  // taken from the server settings now.
  explicit CBrennicDataHndl(IDataHandlerSession* session);
  // Stops the dispatch thread and waits for it; never frees what it still uses.
  ~CBrennicDataHndl() override;
  CBrennicDataHndl(const CBrennicDataHndl&) = delete;
  CBrennicDataHndl& operator=(const CBrennicDataHndl&) = delete;

  // --- Session worker -------------------------------------------------------------
  // Adds the client's subscription to the database, subscribing on the controller
  // where the stored value cannot serve it; completes the client at most once
  // (0x00048000 "TRUE" from the database, or the controller's answer). On a failure
  // before that point the reason is in errText and the client is not completed.
  HRESULT Subscribe(RobInParams* probin, RobEventParams* probev, BSTR url, BSTR property, BSTR proparg,
                    DWORD filter, DWORD cookie, BSTR* errText);
  // Removes the subscriber; its item's last subscriber takes the object with it, and
  // while connected the controller's subscription too (the controller's answer then
  // completes probin). Otherwise probin is completed with 0x00048000 "TRUE".
  // E_INVALIDARG for an unknown cookie.
  // An UNSUBSCRIBE that cannot be sent completes probin with its failure.
  HRESULT Unsubscribe(RobInParams* probin, DWORD cookie, bool connected);
  // Unsubscribes (connected) a subscriber that the handler drops on its own, and tells
  // the session to forget its cookie. Dispatch thread or worker.
  void DropSubscription(RobInParams* params, DWORD cookie);
  // ISessionDataHandler
  HRESULT AnswerCmdFromCache(RobInParams* in, BSTR cmd, BSTR url, BSTR property, BSTR propertyArg) override;
  HRESULT InvalidateAllSubscriptions() override;
  HRESULT ReEstablishAllMadeSubscriptions() override;
  // Any thread; takes no handler lock.
  HRESULT PushCommandOntoEventMsgQ(bool disable) override;
  bool PushEventOntoEventMsgQ(ULONG eventId, const OLECHAR* data, ULONG length, LONG status,
                              FILETIME* time) override;

  // One SUBSCRIBE through a CSubscriberResponder: the controller's status, with its
  // event id and flags given out (event id 0 when the request failed).
  HRESULT SendSubscriptionToController(RobCompleteData* reply, RobEventParams* ev, BSTR url, BSTR property,
                                       BSTR proparg, ULONG* eventId, LONG* flags);
  // Sends one SUBSCRIBE and waits (rip->timeOut) through a wait object for the answer,
  // which lands in *reply and completes rip->pCallback. rip null: a synchronous
  // request without a callback.
  HRESULT SendDownSubscriptionCmd(RobInParams* rip, RobCompleteData* reply, RobEventParams* ev, BSTR url,
                                  BSTR property, BSTR proparg);
  // Sends one sealed multi-subscription request and waits through a wait object for
  // the answer, read into one result per request item (meventdb_reestablish.cpp).
  // Called by the database under the lock while it re-subscribes its objects.
  HRESULT SendMulti(BYTE* request, size_t length, std::span<MultiSubscriptionResult> results);

  // The next subscription cookie, 1 first; any thread.
  DWORD NextSubscriptionCookie() { return ++cookies_; }
  // The id of the dispatch thread (0 when none was made); any thread.
  DWORD DispatchThreadId() const { return thread_ ? thread_->ThreadId() : 0; }
  // Writes the event database to the trace output; any thread.
  void Dump();
  // The objects in the event database and the client subscriptions they hold; any
  // thread, without lock_ (which a subscription holds while it waits for the
  // controller): the database's own counts.
  size_t ItemCount() const { return db_.ObjectCount(); }
  size_t SubscriptionCount() const { return db_.SubscriberCount(); }

  // --- Dispatch thread ------------------------------------------------------------
  // EventUpdate for a queued event, unless a link generation has passed since it was
  // pushed: then it is dropped (false).
  bool ApplyQueuedEvent(const CEventMsg& msg);
  // Applies one event and calls the subscribers that want it; false when the event
  // id is unknown or the value cannot be stored (nobody is called then).
  bool EventUpdate(ULONG eventId, const OLECHAR* data, ULONG length, LONG status, FILETIME* time);
  // Calls one subscriber with the event unless it neither changed nor is wanted
  // anyway (dirty); the subscriber call's result.
  // *clientCalled (when given): the result is the client's own.
  HRESULT CallClientCallback(ULONG eventId, CDbSubscriber& subscriber, BSTR data, LONG status,
                             const FILETIME& time, bool changed, bool* clientCalled = nullptr);
  // The cookies of subscribers whose callbacks showed their client gone, in order;
  // the list is empty afterwards.
  std::vector<DWORD> TakeFailedClients();
  void InvokeAllCallbacksForAllInvalidObjects();
  bool CallbacksDisabled() const { return callbacksDisabled_.load(); }
  void SetCallbacksDisabled(bool disabled) { callbacksDisabled_.store(disabled); }

 private:
  HRESULT SubscribeExisting(RobInParams* probin, RobEventParams* probev, BSTR url, BSTR property, BSTR proparg,
                            DWORD filter, DWORD cookie, CDbObjectType* object, ULONG rawid, RobCompleteData* reply,
                            BSTR* errText);
  HRESULT SubscribeNew(RobInParams* probin, RobEventParams* probev, BSTR url, BSTR property, BSTR proparg,
                       DWORD filter, DWORD cookie, CDBObject* description, RobCompleteData* reply, BSTR* errText);
  HRESULT AnswerFromDatabase(RobInParams* probin, BSTR url, DWORD filter, DWORD cookie, ULONG rawid);
  HRESULT ResubscribeExisting(RobInParams* probin, RobEventParams* probev, BSTR url, BSTR property, BSTR proparg,
                              DWORD cookie, CDbObjectType* object, ULONG rawid, RobCompleteData* reply,
                              BSTR* errText);
  // Hands the controller's answer to the client; a client that cannot take it loses
  // the subscription at once.
  void CompleteOrWithdraw(RobInParams* probin, const RobCompleteData& reply, DWORD cookie);
  void Withdraw(DWORD cookie);
  // The UNSUBSCRIBE of an item's last subscriber: S_OK when sent (its answer completes
  // probin), S_FALSE when there is nothing the controller holds under this object's
  // own event id, else the send's failure.
  HRESULT UnsubscribeOnController(RobInParams* probin, DWORD cookie, ULONG rawid);
  // control: a command that switches callbacks, which the queue's limit never refuses.
  HRESULT PushOntoEventMsgQ(std::unique_ptr<CEventMsg> msg, bool control, const char* createTrace,
                            const char* pushTrace);

  CriticalSection lock_;
  EventMsgQueue queue_;
  std::atomic<bool> callbacksDisabled_{false};
  std::atomic<ULONG> linkGeneration_{0};  // changed under lock_, read by the pushes without it
  CDbTable db_;                       // under lock_
  std::vector<DWORD> failedClients_;  // under lock_
  IDataHandlerSession* const session_;
  const bool answerGetFromDb_;
  std::atomic<DWORD> cookies_{0};
  std::unique_ptr<CEventMsgDispatchThread> thread_;
};
