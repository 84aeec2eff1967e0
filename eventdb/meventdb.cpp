#include "eventdb/meventdb.h"

#include <string_view>
#include <utility>

#include "common/error_text.h"
#include "common/server_settings.h"
#include "common/status_codes.h"
#include "common/timing.h"
#include "common/trace.h"
#include "components/rob_wait.h"
#include "eventdb/client_complete.h"
#include "eventdb/rob_callback.h"
#include "eventdb/subscriber_calls.h"
#include "platform/class_table.h"
#include "platform/codepage.h"
#include "platform/handle.h"
#include "platform/text_rules.h"
#include "platform/variant.h"

namespace {

// The answer of a request completed from the database: the four letters and the
// terminating zero.
constexpr OLECHAR kTrue[] = u"TRUE";
constexpr UINT kTrueUnits = 5;

// The time-out handed on with the UNSUBSCRIBE of a withdrawn subscription. Nobody
// waits for that request: it only travels with it to the link.
constexpr ULONG kWithdrawTimeOut = 10000;

// Flags bit of a SUBSCRIBE answer: the controller may give this event id to several
// subscriptions.
constexpr LONG kMultiSubscription = 0x1;

// A client's OnChange result with bit 0x10000 set, whatever its sign, is taken for a
// client that has gone. Every failure code of facility RPC has that bit (facility 1
// in bits 16..26), among them RPC_E_DISCONNECTED 0x80010108, and so do the codes of
// every other odd facility.
constexpr HRESULT kClientGoneBit = 0x10000;

unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

std::u16string_view View(BSTR s) { return {s ? s : u"", SysStringLen(s)}; }

// Can the object's stored value serve a further subscriber at once, without asking the
// controller? Not for a smaller poll time (the special one counts as smaller than any
// other), not without a valid subscription and value, not when data is wanted of an
// item whose events carry none, and not when the subscriber forces a new SUBSCRIBE.
bool StoredValueServes(const CDbObjectType& object, const RobEventParams& ev, DWORD filter) {
  const bool pollTimeServes = ev.pollTime >= object.polltime &&
                              (ev.pollTime != kSpecialPollTime || object.polltime == kSpecialPollTime);
  const bool wantsMissingData =
      object.containData == RobContainData::NoData && ev.containData != RobContainData::NoData;
  return pollTimeServes && object.validsubscr && object.HasValidData() && !wantsMissingData &&
         (filter & kFilterStartDirty) == 0;
}

BSTR ReplyText(const RobCompleteData& reply) { return reply.data.vt == VT_BSTR ? reply.data.bstrVal : nullptr; }

void SetReplyText(RobCompleteData* reply, const char16_t* text) {
  VariantClear(&reply->data);
  reply->data.vt = VT_BSTR;
  reply->data.bstrVal = SysAllocString(std::u16string_view(text));
}

// Completes the wait object's callback with a failure of our own, so that the waiting
// side (and the caller's callback behind it) learns it.
void CompleteWithFailure(_IRobCallback* callback, HRESULT status, ULONG userDef, const char16_t* text) {
  RobCompleteData failure{};
  failure.status = status;
  failure.userDef = userDef;
  SetReplyText(&failure, text);
  callback->Complete(&failure);
  VariantClear(&failure.data);
}

}  // namespace

CBrennicDataHndl::CBrennicDataHndl(IDataHandlerSession* session)
    : queue_(kEventQueueLimit),
      db_(this, callbacksDisabled_),
      session_(session),
      answerGetFromDb_(CurrentServerSettings().eventDbCache) {
  thread_ = std::make_unique<CEventMsgDispatchThread>(this, &queue_);
}

// Closing the queue wakes the thread at once; it still works off what is queued. A
// dispatch thread that does not end in time is still inside a client's callback or
// the database: it is waited for without a limit, since everything below is what it
// uses. (The server object stops waiting for such a session and leaves it alone.)
CBrennicDataHndl::~CBrennicDataHndl() {
  thread_->RequestStop();
  queue_.Close();
  if (HANDLE handle = thread_->Handle();
      handle && WaitForSingleObject(handle, Ms(timing::kDispatchStopWait)) != WAIT_OBJECT_0) {
    Trace("CBrennicDataHndl::~CBrennicDataHndl thread did not exit");
    WaitForSingleObject(handle, INFINITE);
  }
  thread_.reset();
  failedClients_.clear();
}

// --- Subscribe ---------------------------------------------------------------------------

HRESULT CBrennicDataHndl::Subscribe(RobInParams* probin, RobEventParams* probev, BSTR url, BSTR property,
                                    BSTR proparg, DWORD filter, DWORD cookie, BSTR* errText) {
  if (!probev) return E_INVALIDARG;
  CDBObject description(url, property, proparg, probev->pollTime, probev->containData);
  RobCompleteData reply{};

  CriticalSectionLock hold(lock_);
  CDbObjectType* object = nullptr;
  ULONG rawid = 0;
  const HRESULT hr =
      db_.DoesSubscriptionExist(url, property, proparg, &object, &rawid)
          ? SubscribeExisting(probin, probev, url, property, proparg, filter, cookie, object, rawid, &reply, errText)
          : SubscribeNew(probin, probev, url, property, proparg, filter, cookie, &description, &reply, errText);
  VariantClear(&reply.data);
  return hr;
}

// The subscriber joins the item at once, whatever the controller says afterwards.
HRESULT CBrennicDataHndl::SubscribeExisting(RobInParams* probin, RobEventParams* probev, BSTR url, BSTR property,
                                            BSTR proparg, DWORD filter, DWORD cookie, CDbObjectType* object,
                                            ULONG rawid, RobCompleteData* reply, BSTR* errText) {
  if (!db_.AddSubscriber(*probev, rawid, filter, cookie)) {
    SetErrorText(errText, "AddSubscriber url=%s hr=0x%x f=%s, l=%d", Utf8(url).c_str(), Hex(E_UNEXPECTED),
                 ROB_SOURCE_PATH, __LINE__);
    return E_UNEXPECTED;
  }
  if (StoredValueServes(*object, *probev, filter)) return AnswerFromDatabase(probin, url, filter, cookie, rawid);
  const HRESULT hr =
      ResubscribeExisting(probin, probev, url, property, proparg, cookie, object, rawid, reply, errText);
  // The client is told that it failed: it keeps no subscriber it could not remove.
  if (FAILED(hr)) {
    ULONG ignoredRawId = 0;
    size_t left = 0;
    db_.RemoveSubscriber(cookie, &ignoredRawId, &left);
  }
  return hr;
}

// The value handed over at once (filter bit 0x1) is a courtesy: the subscription is
// made and its client completed, so a failed OnChange only leaves a trace line.
HRESULT CBrennicDataHndl::AnswerFromDatabase(RobInParams* probin, BSTR url, DWORD filter, DWORD cookie,
                                             ULONG rawid) {
  if (FAILED(CompleteWithCopy(probin, ROB_S_ANSWERED_FROM_CACHE, kTrue, kTrueUnits))) {
    Withdraw(cookie);
    return S_OK;
  }
  if (filter & kFilterCallAtOnce) {
    const HRESULT hr = db_.InvokeSubscriberMethodOnChange(cookie, rawid);
    if (FAILED(hr))
      Trace("CBrennicDataHndl::Subscribe InvokeSubscriberMethodOnChange %s hr=0x%x", Utf8(url).c_str(), Hex(hr));
  }
  return S_OK;
}

// The new subscriber is dirty, so that it gets the next event even if the value stays.
// An object that was not subscribed again after a reconnect holds no event id of its
// own any more: it takes the one the controller gives now.
HRESULT CBrennicDataHndl::ResubscribeExisting(RobInParams* probin, RobEventParams* probev, BSTR url,
                                              BSTR property, BSTR proparg, DWORD cookie, CDbObjectType* object,
                                              ULONG rawid, RobCompleteData* reply, BSTR* errText) {
  if (!db_.SetSubscriberDirtyFlag(cookie, rawid, true)) Trace("CBrennicDataHndl::Subscribe SetSubscriberDirtyFlag");
  ULONG eventId = 0;
  LONG flags = 0;
  HRESULT hr = SendSubscriptionToController(reply, probev, url, property, proparg, &eventId, &flags);
  if (SUCCEEDED(hr) && !db_.HoldsOwnEventId(rawid)) db_.AdoptEventId(rawid, eventId);
  object->validsubscr = SUCCEEDED(hr);
  if (eventId != object->EventId()) {
    hr = E_UNEXPECTED;
    SetErrorText(errText, "Subscribe eventid error 0x%x != 0x%x url=%s hr=0x%x f=%s, l=%d",
                 static_cast<unsigned>(eventId), static_cast<unsigned>(object->EventId()), Utf8(url).c_str(),
                 Hex(hr), ROB_SOURCE_PATH, __LINE__);
    return hr;
  }
  if (FAILED(hr)) return hr;

  if (object->polltime > probev->pollTime || probev->pollTime == kSpecialPollTime) object->polltime = probev->pollTime;
  if (object->containData == RobContainData::NoData) object->containData = probev->containData;
  if (hr == ROB_S_SUBSCRIBED_NO_DATA) {
    object->containData = RobContainData::NoData;
    db_.SetSubscriberContainDataInEvent(cookie, rawid, RobContainData::NoData);
  }
  CompleteOrWithdraw(probin, *reply, cookie);
  return hr;
}

HRESULT CBrennicDataHndl::SubscribeNew(RobInParams* probin, RobEventParams* probev, BSTR url, BSTR property,
                                       BSTR proparg, DWORD filter, DWORD cookie, CDBObject* description,
                                       RobCompleteData* reply, BSTR* errText) {
  ULONG eventId = 0;
  LONG flags = 0;
  HRESULT hr = SendSubscriptionToController(reply, probev, url, property, proparg, &eventId, &flags);
  if (FAILED(hr)) {
    if (errText && ReplyText(*reply)) {
      SysFreeString(*errText);
      *errText = CComBSTR(View(ReplyText(*reply))).Detach();
    }
    return hr;
  }
  const std::string u = Utf8(url);
  const auto id = static_cast<unsigned>(eventId);
  if (eventId == 0) {
    hr = E_UNEXPECTED;
    SetErrorText(errText, "MakeSubscriptionOnController url=%s hr=0x%x f=%s, l=%d", u.c_str(), Hex(hr),
                 ROB_SOURCE_PATH, __LINE__);
    return hr;
  }
  // The caller's record changes too, so that the subscriber is made without data.
  if (hr == ROB_S_SUBSCRIBED_NO_DATA) {
    description->containData = RobContainData::NoData;
    probev->containData = RobContainData::NoData;
  }

  // A shared event id joins the object that already has it.
  const bool multi = (flags & kMultiSubscription) != 0;
  ULONG rawid = 0;
  if (!multi || !db_.GetRawIdByEventId(eventId, &rawid)) {
    if (multi)
      Trace("Multisub. eventid=0x%x url=%s hr=0x%x f=%s, l=%d", id, u.c_str(), Hex(hr), ROB_SOURCE_PATH, __LINE__);
    if (!db_.InsertDbObject(eventId, *description, &rawid)) {
      if (multi)
        Trace("Multisub. couldn't InsertDbObject eventid=0x%x url=%s hr=0x%x f=%s, l=%d", id, u.c_str(), Hex(hr),
              ROB_SOURCE_PATH, __LINE__);
      hr = E_UNEXPECTED;
      SetErrorText(errText, "InsertDbObject eventid=0x%x url=%s hr=0x%x f=%s, l=%d", id, u.c_str(), Hex(hr),
                   ROB_SOURCE_PATH, __LINE__);
      return hr;
    }
  }

  if (!db_.AddSubscriber(*probev, rawid, filter, cookie)) {
    hr = E_UNEXPECTED;
    SetErrorText(errText, "AddSubscriber eventid=0x%x url=%s hr=0x%x f=%s, l=%d", id, u.c_str(), Hex(hr),
                 ROB_SOURCE_PATH, __LINE__);
    return hr;
  }
  if (!db_.SetSubscriptionValidity(rawid, true)) {
    hr = E_UNEXPECTED;
    SetErrorText(errText, "SetSubscriptionValidity eventid=0x%x url=%s hr=0x%x f=%s, l=%d", id, u.c_str(), Hex(hr),
                 ROB_SOURCE_PATH, __LINE__);
    return hr;
  }
  // As for a stored value: the subscription stands whatever this call returns.
  if (multi && (filter & kFilterCallAtOnce)) {
    const HRESULT called = db_.InvokeSubscriberMethodOnChange(cookie, rawid);
    if (FAILED(called))
      Trace("CBrennicDataHndl::Subscribe InvokeSubscriberMethodOnChange(m) %s hr=0x%x", u.c_str(), Hex(called));
  }
  CompleteOrWithdraw(probin, *reply, cookie);
  return hr;
}

void CBrennicDataHndl::CompleteOrWithdraw(RobInParams* probin, const RobCompleteData& reply, DWORD cookie) {
  if (FAILED(CompleteWithString(probin, reply.status, ReplyText(reply)))) Withdraw(cookie);
}

void CBrennicDataHndl::Withdraw(DWORD cookie) {
  GUID iid = IID_IUnknown;
  RobInParams params{&iid, nullptr, RobCallType::Sync, kWithdrawTimeOut, 0, 0, 0};
  DropSubscription(&params, cookie);
}

void CBrennicDataHndl::DropSubscription(RobInParams* params, DWORD cookie) {
  CriticalSectionLock hold(lock_);
  Unsubscribe(params, cookie, true);
  session_->SubscriptionDropped(cookie);
}

// --- The SUBSCRIBE request ----------------------------------------------------------------

HRESULT CBrennicDataHndl::SendSubscriptionToController(RobCompleteData* reply, RobEventParams* ev, BSTR url,
                                                       BSTR property, BSTR proparg, ULONG* eventId, LONG* flags) {
  *eventId = 0;
  auto* responder = new (std::nothrow) CSubscriberResponder(this);
  if (!responder) return E_OUTOFMEMORY;
  ComPtr<_IRobCallback> callback;
  responder->QueryInterface(IID__IRobCallback, reinterpret_cast<void**>(callback.ReleaseAndGetAddressOf()));

  GUID iid = IID__IRobCallback;
  RobInParams params{&iid, callback.Get(), RobCallType::Sync, Ms(timing::kControllerAnswer), TraceAddress(responder),
                     0, 0};
  const HRESULT hr = SendDownSubscriptionCmd(&params, reply, ev, url, property, proparg);
  if (FAILED(hr)) {
    Trace("CBrennicDataHndl::SendSubscriptionToController hr=0x%x", Hex(hr));
    return hr;
  }
  return responder->Outcome(eventId, flags);
}

// The wait object is an outside component: nothing it throws leaves here.
HRESULT CBrennicDataHndl::SendDownSubscriptionCmd(RobInParams* rip, RobCompleteData* reply, RobEventParams* ev,
                                                  BSTR url, BSTR property, BSTR proparg) {
  GUID unknownIid = IID_IUnknown;
  RobInParams fallback{&unknownIid, nullptr, RobCallType::Sync, Ms(timing::kControllerAnswer), 0, 0, 0};
  if (!rip) rip = &fallback;
  try {
    ComPtr<IRobWait> wait;
    HRESULT hr = CoCreateInstance(CLSID_RobWait, nullptr, CLSCTX_ALL, IID_IRobWait,
                                  reinterpret_cast<void**>(wait.ReleaseAndGetAddressOf()));
    if (FAILED(hr)) return hr;
    hr = wait->Init(rip, reply);
    if (FAILED(hr)) return hr;
    ComPtr<_IRobCallback> waitCallback;
    if (FAILED(wait.As(IID__IRobCallback, &waitCallback))) return E_FAIL;

    // A request nobody wants an answer to goes without a callback.
    GUID callbackIid = IID__IRobCallback;
    const bool answered = rip->callType != RobCallType::Async || rip->pCallback;
    IUnknown* linkCallback = answered ? waitCallback.Get() : nullptr;
    RobInParams link{&callbackIid, linkCallback, RobCallType::Sync, rip->timeOut, rip->userDef, 0, rip->cid};
    hr = session_->InternalSubscribeOnEvent(&link, ev, url, property, proparg);
    if (FAILED(hr)) {
      Trace("CRobBrennicServer::SendDownSubscriptionCmd hr=0x%x", Hex(hr));
      if (link.pCallback) CompleteWithFailure(waitCallback.Get(), hr, rip->userDef, u"Error InternalSubscribeOnEvent");
      return hr;
    }

    const HRESULT waited = wait->Wait(rip, reply);
    if (FAILED(waited)) {
      if (SUCCEEDED(reply->status)) reply->status = waited;
      hr = reply->status;
      Trace("CRobBrennicServer::SendDownSubscriptionCmd Wait robWait hr=0x%x obj=0x%x", Hex(hr), TraceAddress(this));
      if (!ReplyText(*reply)) SetReplyText(reply, u"Error CRobBrennicServer::SendDownSubscriptionCmd");
    }
    return hr;
  } catch (...) {
    TraceError("CRobBrennicServer::SendDownSubscriptionCmd robWait threw exception");
    return E_FAIL;
  }
}

// --- Unsubscribe ---------------------------------------------------------------------------

HRESULT CBrennicDataHndl::Unsubscribe(RobInParams* probin, DWORD cookie, bool connected) {
  CriticalSectionLock hold(lock_);
  ULONG rawid = 0;
  size_t left = 0;
  if (!db_.RemoveSubscriber(cookie, &rawid, &left)) {
    Trace("CBrennicDataHndl::Unsubscribe error RemoveSubscriber cookie=%d", static_cast<int>(cookie));
    return E_INVALIDARG;
  }
  if (left == 0) {
    const HRESULT sent = connected ? UnsubscribeOnController(probin, cookie, rawid) : S_FALSE;
    if (!db_.RemoveDbObject(rawid)) {
      Trace("CBrennicDataHndl::Unsubscribe error RemoveDbObject rawid=%d", static_cast<int>(rawid));
      return E_UNEXPECTED;
    }
    // The controller's answer to the UNSUBSCRIBE completes the client.
    if (sent == S_OK) return S_OK;
    if (FAILED(sent)) {
      CComBSTR text(u"Error InternalUnsubscribeOnEvent");
      CompleteWithString(probin, sent, text);
      return S_OK;
    }
  }
  CompleteWithCopy(probin, ROB_S_ANSWERED_FROM_CACHE, kTrue, kTrueUnits);
  return S_OK;
}

// After a reconnect an object that was not subscribed again has no event id of its own:
// the one it had may be another object's now, and the controller holds nothing for it.
HRESULT CBrennicDataHndl::UnsubscribeOnController(RobInParams* probin, DWORD cookie, ULONG rawid) {
  CDbObjectType* object = nullptr;
  ULONG eventId = 0;
  if (!db_.GetDbObject(rawid, &object, &eventId)) {
    Trace("CBrennicDataHndl::Unsubscribe error GetDbObject eventid=%d", static_cast<int>(cookie));
    return S_FALSE;
  }
  if (!db_.HoldsOwnEventId(rawid)) return S_FALSE;
  const HRESULT hr = session_->InternalUnsubscribeOnEvent(probin, object->url, static_cast<LONG>(eventId));
  return FAILED(hr) ? hr : S_OK;
}

// --- Commands and the session's notifications ------------------------------------------------

HRESULT CBrennicDataHndl::AnswerCmdFromCache(RobInParams* in, BSTR cmd, BSTR url, BSTR property,
                                             BSTR propertyArg) {
  if (!answerGetFromDb_ || !EqualNoCase(View(cmd), u"GET")) return S_FALSE;
  CComBSTR value;
  LONG status = 0;
  {
    CriticalSectionLock hold(lock_);
    CDbObjectType* object = nullptr;
    ULONG rawid = 0;
    if (!db_.DoesSubscriptionExist(url, property, propertyArg, &object, &rawid)) return S_FALSE;
    if (!object->Updated() || object->Status() < 0 || object->containData == RobContainData::NoData) return S_FALSE;
    value = CComBSTR::Attach(SysAllocStringLen(object->Data(), object->DataLen()));
    if (!value) return S_FALSE;  // the controller answers instead
    status = object->Status();
  }
  CompleteWithString(in, status, value);
  return S_OK;
}

HRESULT CBrennicDataHndl::InvalidateAllSubscriptions() {
  CriticalSectionLock hold(lock_);
  linkGeneration_.fetch_add(1);
  db_.InvalidateAllSubscriptions();
  return S_OK;
}

void CBrennicDataHndl::Dump() {
  Trace("Comm server event database:\n");
  CriticalSectionLock hold(lock_);
  db_.Dump();
}

// --- The event message queue -------------------------------------------------------------

bool CBrennicDataHndl::PushEventOntoEventMsgQ(ULONG eventId, const OLECHAR* data, ULONG length, LONG status,
                                              FILETIME* time) {
  const FILETIME stamp = time ? *time : FILETIME{};
  std::unique_ptr<CEventMsg> msg = CEventMsg::Create(CEventMsg::kEvent, eventId, data, length, stamp, status);
  if (msg) msg->linkGeneration = linkGeneration_.load();
  return SUCCEEDED(PushOntoEventMsgQ(std::move(msg), false,
                                     "CBrennicDataHndl::PushEventOntoEventMsgQ CreateEventMsgObject",
                                     "CBrennicDataHndl::PushEventOntoEventMsgQ Push"));
}

HRESULT CBrennicDataHndl::PushCommandOntoEventMsgQ(bool disable) {
  const DWORD type = disable ? CEventMsg::kDisableCallbacks : CEventMsg::kEnableCallbacks;
  return PushOntoEventMsgQ(CEventMsg::Create(type, 0, nullptr, 0, FILETIME{}, 0), true,
                           "CBrennicDataHndl::PushCommandOntoEventMsgQ CreateEventMsgObject",
                           "CBrennicDataHndl::PushCommandOntoEventMsgQ Push");
}

HRESULT CBrennicDataHndl::PushOntoEventMsgQ(std::unique_ptr<CEventMsg> msg, bool control, const char* createTrace,
                                            const char* pushTrace) {
  if (!msg) {
    Trace("%s", createTrace);
    return E_OUTOFMEMORY;
  }
  if (FAILED(control ? queue_.PushAlways(msg.get()) : queue_.Push(msg.get()))) {
    Trace("%s", pushTrace);
    return E_FAIL;
  }
  msg.release();  // the queue owns it now
  return S_OK;
}

// --- Dispatch thread -------------------------------------------------------------------

bool CBrennicDataHndl::ApplyQueuedEvent(const CEventMsg& msg) {
  CriticalSectionLock hold(lock_);
  if (msg.linkGeneration != linkGeneration_.load()) return false;
  FILETIME time = msg.time;
  return EventUpdate(msg.eventId, msg.data, msg.length, msg.status, &time);
}

bool CBrennicDataHndl::EventUpdate(ULONG eventId, const OLECHAR* data, ULONG length, LONG status, FILETIME* time) {
  CriticalSectionLock hold(lock_);
  bool changed = false;
  bool wasDirty = false;
  const bool ok = db_.UpdateData(eventId, data, length, status, *time, &changed, &wasDirty);
  DbSubscriberList* subscribers = nullptr;
  if (!ok || !(changed || wasDirty) || !db_.GetSubscribers(eventId, &subscribers)) return ok;

  const CComBSTR text = CComBSTR::Attach(SysAllocStringLen(data, length));
  for (CDbSubscriber& subscriber : *subscribers) {
    bool clientCalled = false;
    const HRESULT hr = CallClientCallback(eventId, subscriber, text, status, *time, changed, &clientCalled);
    if (clientCalled && (hr & kClientGoneBit)) {
      failedClients_.push_back(subscriber.Cookie());
      Trace("CBrennicDataHndl::EventUpdate CallClientCallback cookie=%d hr=0x%x", static_cast<int>(subscriber.Cookie()),
            Hex(hr));
    }
  }
  return ok;
}

HRESULT CBrennicDataHndl::CallClientCallback(ULONG eventId, CDbSubscriber& subscriber, BSTR data, LONG status,
                                             const FILETIME& time, bool changed, bool* clientCalled) {
  if (clientCalled) *clientCalled = false;
  if (!subscriber.Dirty() && !changed) return S_OK;
  RobEventData record{};
  HRESULT hr = InsertClientEventData(subscriber, eventId, data, status, time, &record);
  if (FAILED(hr)) {
    Trace("CBrennicDataHndl::CallClientCallback Failed InsertClientEventData hr=0x%x", Hex(hr));
    return hr;
  }
  hr = CallSubscriberWithRecord(subscriber, &record, callbacksDisabled_, clientCalled);
  if (FAILED(hr))
    Trace("CBrennicDataHndl::CallClientCallback Failed Invoke callback eventid=%d hr=0x%x", static_cast<int>(eventId),
          Hex(hr));
  return hr;
}

std::vector<DWORD> CBrennicDataHndl::TakeFailedClients() {
  CriticalSectionLock hold(lock_);
  return std::exchange(failedClients_, {});
}

void CBrennicDataHndl::InvokeAllCallbacksForAllInvalidObjects() {
  CriticalSectionLock hold(lock_);
  db_.InvokeAllCallbacksForAllInvalidObjects();
}
