// Re-establishing the subscriptions after a reconnect. The controller no longer holds
// them and the event ids it gave are void: the data handler cancels whatever the
// controller may still hold for us, and the database subscribes every object again,
// up to 20 SUBSCRIBE items to one multi-subscription request. Each sub-answer gives
// its object the new event id and makes it valid, or leaves it invalid with the
// sub-answer's status, which the dispatch thread reports once callbacks are enabled
// again.
//
// Runs on the session worker with the data handler's lock held throughout, including
// every wait for a batch's answer; events that arrive meanwhile wait in the queue.
#include <array>
#include <exception>
#include <new>
#include <string_view>

#include "common/timing.h"
#include "common/trace.h"
#include "components/rob_wait.h"
#include "eventdb/client_complete.h"
#include "eventdb/meventdb.h"
#include "platform/class_table.h"
#include "platform/variant.h"
#include "requests/subscription_request.h"

namespace {

// Bit of the controller's option word: it takes multi-subscription requests.
constexpr ULONG kMultiSubscriptionOption = 0x1;
// Handed on with the unsubscribe-all request; nobody waits for its answer.
constexpr ULONG kUnsubscribeAllTimeOut = 10000;

unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

SubscriptionFields FieldsOf(const CDbObjectType& object) {
  return {object.polltime, object.url, object.property, object.proparg, object.containData};
}

// The answer's data: a byte string.
std::string_view Bytes(BSTR data) { return {reinterpret_cast<const char*>(data), SysStringByteLen(data)}; }

}  // namespace

// The session comes here at every link-up into a session, also after the last client
// disconnected and one connected again, when the link was never reported lost: what
// the old link reported is dropped here in any case.
HRESULT CBrennicDataHndl::ReEstablishAllMadeSubscriptions() {
  CriticalSectionLock hold(lock_);
  InvalidateAllSubscriptions();
  db_.FollowControllerAddress([this](BSTR url) { return CComBSTR::Attach(session_->UrlAtCurrentAddress(url)); });
  GUID iid = IID_IUnknown;
  RobInParams params{&iid, nullptr, RobCallType::Sync, kUnsubscribeAllTimeOut, 0, 0, 0};
  CComBSTR all(kUnsubscribeAllUrl);
  session_->InternalUnsubscribeOnEvent(&params, all, kUnsubscribeAllEventId);
  if ((session_->ControllerOptions() & kMultiSubscriptionOption) == 0) return E_FAIL;
  return db_.ReEstablishAllMadeSubscriptions();
}

// The wait object is an outside component: nothing it throws leaves here. After a
// failed send nobody waits, so the wait object is only released.
HRESULT CBrennicDataHndl::SendMulti(BYTE* request, size_t length, std::span<MultiSubscriptionResult> results) {
  GUID unknownIid = IID_IUnknown;
  RobInParams params{&unknownIid, nullptr, RobCallType::Sync, Ms(timing::kControllerAnswer), 0, 0, 0};
  RobCompleteData reply{};
  HRESULT hr;
  try {
    ComPtr<IRobWait> wait;
    hr = CoCreateInstance(CLSID_RobWait, nullptr, CLSCTX_ALL, IID_IRobWait,
                          reinterpret_cast<void**>(wait.ReleaseAndGetAddressOf()));
    if (FAILED(hr)) return hr;
    hr = wait->Init(&params, &reply);
    if (FAILED(hr)) return hr;
    ComPtr<_IRobCallback> waitCallback;
    if (FAILED(wait.As(IID__IRobCallback, &waitCallback))) return E_FAIL;

    GUID callbackIid = IID__IRobCallback;
    RobInParams link{&callbackIid, waitCallback.Get(), RobCallType::Sync, Ms(timing::kControllerAnswer), 0, 0, 0};
    hr = session_->SendMultiSubscriptionRequest(static_cast<ULONG>(length), request, &link);
    if (FAILED(hr)) {
      Trace("CRobBrennicServer::SendMulti SendToAshlink hr=0x%x", Hex(hr));
      return hr;
    }

    const HRESULT waited = wait->Wait(&params, &reply);
    if (FAILED(waited)) {
      if (SUCCEEDED(reply.status)) reply.status = waited;
      hr = reply.status;
      Trace("CRobBrennicServer::SendMulti Wait robWait hr=0x%x obj=0x%x", Hex(hr), TraceAddress(this));
    } else if (reply.data.vt != VT_BSTR) {
      hr = E_UNEXPECTED;
    } else {
      ReadMultiSubscriptionReply(reply.status, reply.count, Bytes(reply.data.bstrVal), results);
      hr = waited;
    }
  } catch (...) {
    TraceError("CRobBrennicServer::SendMulti robWait threw exception");
    hr = E_FAIL;
  }
  VariantClear(&reply.data);
  return hr;
}

// An object whose item does not fit even an empty batch can never be sent this way:
// it is passed over and stays invalid, and the walk goes on with the next object.
HRESULT CDbTable::ReEstablishAllMadeSubscriptions() {
  eventIds_.clear();
  MultiSubscriptionBatch batch;
  std::array<CDbObjectType*, kMultiSubscriptionMaxItems> objects;
  HRESULT result = S_OK;
  auto it = rawIds_.begin();
  while (it != rawIds_.end() && SUCCEEDED(result)) {
    CDbObjectType& object = it->second;
    if (batch.Add(FieldsOf(object))) {
      objects[batch.Count() - 1] = &object;
    } else if (batch.Count() == 0) {
      Trace("Error CDbTable::ReEstablishAllMadeSubscriptions item too large rawid=%d", static_cast<int>(it->first));
      object.validsubscr = false;
      object.SetStatus(E_UNEXPECTED);
    } else {
      // The batch is full or this item does not fit what is left: send it, and the
      // same object opens the next batch.
      result = SendMultiSubscriptionRequestAndWaitForResp(batch, std::span(objects.data(), batch.Count()));
      batch.Clear();
      continue;
    }
    ++it;
  }
  if (batch.Count() != 0 && SUCCEEDED(result))
    result = SendMultiSubscriptionRequestAndWaitForResp(batch, std::span(objects.data(), batch.Count()));
  return result;
}

HRESULT CDbTable::SendMultiSubscriptionRequestAndWaitForResp(MultiSubscriptionBatch& batch,
                                                           std::span<CDbObjectType* const> objects) {
  const BYTE count = static_cast<BYTE>(objects.size());
  if (count == 0 || !batch.RequestStart()) return S_OK;
  if (!SealMultiSubscriptionRequest(batch.RequestStart(), batch.RequestLength(), count)) {
    Trace("CAsyncServer::InternalSubscribeOnEvent celox_ram2net");
    return E_UNEXPECTED;
  }
  std::array<MultiSubscriptionResult, kMultiSubscriptionMaxItems> results;
  const HRESULT hr = owner_->SendMulti(batch.RequestStart(), batch.RequestLength(), std::span(results.data(), count));
  if (FAILED(hr)) {
    Trace("CAsyncServer::Subsc SendMultiSubscriptionRequestAndWaitForResp");
    return hr;
  }

  for (size_t i = 0; i < count; ++i) {
    CDbObjectType& object = *objects[i];
    const MultiSubscriptionResult& r = results[i];
    object.validsubscr = r.valid;
    if (!r.valid) {
      Trace("CAsyncServer::Subsc invalid, eventid=%d or status=0x%x", static_cast<int>(object.EventId()),
            Hex(r.status));
      object.SetStatus(r.status);
      continue;
    }
    bool entered = false;
    try {
      entered = eventIds_.emplace(r.eventId, objects[i]).second;
    } catch (const std::bad_alloc&) {
      // Counted like an event id given twice: the object cannot receive its events.
    }
    if (entered) {
      object.SetEventId(r.eventId);
    } else {
      Trace("CAsyncServer::Subsc error insert object into event db");
      object.validsubscr = false;
      object.SetStatus(E_UNEXPECTED);
    }
  }
  return hr;
}
