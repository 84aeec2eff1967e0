// Event subscriptions of a session: the worker's SubscribeOnEvent and Unsubscribe for
// CAS_SUBSCRIBE and CAS_UNSUBSCRIBE, and the SUBSCRIBE and UNSUBSCRIBE requests that
// the data handler sends through the session.
//
// The cookie table says what a cookie names: kind 1, an object of the data handler's
// database; kind 4, the session's connection-state subscribers; and which client (its
// connection) subscribed. Unsubscribe takes a cookie of the caller's own out of the
// table and hands it to the database or the subscriber list; another client's cookie
// is refused, so a guessed cookie ends nobody's subscription.
//
// Threads: SubscribeOnEvent and Unsubscribe run on the worker. The data handler sends
// its requests from the worker, and an UNSUBSCRIBE for a client that is gone from its
// dispatch thread; building a request touches nothing shared, and the link's Send is
// safe from any thread. The cookie table's lock is taken only inside its own calls; the
// data handler may hold its own lock around one (SubscriptionDropped), never the other
// way round.
//
// An event cookie is recorded before the data handler subscribes, so that a
// subscription the handler drops again (in Subscribe itself, or later for a client
// that has gone) takes its cookie out with it.
#include <memory>
#include <new>
#include <string>

#include "common/error_text.h"
#include "common/status_codes.h"
#include "common/trace.h"
#include "eventdb/client_complete.h"
#include "platform/codepage.h"
#include "requests/rad_buffer.h"
#include "requests/subscription_request.h"
#include "session/RobAsyncServer.h"

namespace {

// The shortest url a subscription may name.
constexpr UINT kMinUrlChars = 2;

unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

bool IsEmpty(BSTR* text) { return !text || SysStringLen(*text) == 0; }

}  // namespace

HRESULT CAsyncServer::SubscribeOnEvent(RobInParams* in, RobEventParams* ev, BSTR url, BSTR prop, BSTR propArg,
                                       DWORD filter, DWORD cookie, OwnerId owner, BSTR* errText) {
  const std::string ip = Utf8(IpAddress());
  if (SysStringLen(url) < kMinUrlChars) {
    SetErrorText(errText, "%s:SubscribeOnEvent invalid url hr=0x%x f=%s, l=%d", ip.c_str(), Hex(E_INVALIDARG),
                 ROB_SOURCE_PATH, __LINE__);
    return E_INVALIDARG;
  }
  if (connectCount_.load() <= 0) {
    SetErrorText(errText, "%s:SubscribeOnEvent() not connected url hr=0x%x f=%s, l=%d", ip.c_str(),
                 Hex(ROB_E_NOT_CONNECTED), ROB_SOURCE_PATH, __LINE__);
    return ROB_E_NOT_CONNECTED;
  }

  if (!cookies_.Add(cookie, CookieTable::kEventSubscription, owner)) {
    SetErrorText(errText, "%s:SubscribeOnEvent add cookie to map cookie=%d hr=0x%x f=%s, l=%d", ip.c_str(),
                 static_cast<int>(cookie), Hex(E_UNEXPECTED), ROB_SOURCE_PATH, __LINE__);
    return E_UNEXPECTED;
  }
  const HRESULT hr =
      dataHandler_ ? dataHandler_->Subscribe(in, ev, url, prop, propArg, filter, cookie, errText) : E_UNEXPECTED;
  if (FAILED(hr)) {
    cookies_.Remove(cookie);
    if (IsEmpty(errText))
      SetErrorText(errText, "%s:SubscribeOnEvent Subscribe hr=0x%x f=%s, l=%d", ip.c_str(), Hex(hr), ROB_SOURCE_PATH,
                   __LINE__);
  }
  return hr;
}

void CAsyncServer::SubscriptionDropped(DWORD cookie) { cookies_.Remove(cookie); }

HRESULT CAsyncServer::Unsubscribe(RobInParams* in, DWORD cookie, bool inSession, OwnerId owner, BSTR* errText) {
  const std::string ip = Utf8(IpAddress());
  if (connectCount_.load() <= 0) {
    SetErrorText(errText, "%s:Unsubscribe not connected hr=0x%x f=%s, l=%d", ip.c_str(), Hex(ROB_E_NOT_CONNECTED),
                 ROB_SOURCE_PATH, __LINE__);
    return ROB_E_NOT_CONNECTED;
  }
  const DWORD kind = cookies_.Find(cookie);
  if (kind == 0) {
    SetErrorText(errText, "%s:Unsubscribe no index for cookie=%d hr=0x%x f=%s, l=%d", ip.c_str(),
                 static_cast<int>(cookie), Hex(E_INVALIDARG), ROB_SOURCE_PATH, __LINE__);
    return E_INVALIDARG;
  }
  if (!cookies_.Owns(cookie, owner)) {
    SetErrorText(errText, "%s:Unsubscribe cookie=%d is not the caller's hr=0x%x f=%s, l=%d", ip.c_str(),
                 static_cast<int>(cookie), Hex(E_ACCESSDENIED), ROB_SOURCE_PATH, __LINE__);
    return E_ACCESSDENIED;
  }
  cookies_.Remove(cookie);

  HRESULT hr;
  switch (kind) {
    case CookieTable::kEventSubscription:
      hr = dataHandler_ ? dataHandler_->Unsubscribe(in, cookie, inSession) : E_UNEXPECTED;
      if (FAILED(hr))
        SetErrorText(errText, "%s:Unsubscribe single object hr=0x%x f=%s, l=%d", ip.c_str(), Hex(hr),
                     ROB_SOURCE_PATH, __LINE__);
      return hr;
    case CookieTable::kConnectionState: {
      // A failure reaches the client once, through the worker, with its error text.
      if (!ctrlSubscribers_.Remove(cookie)) {
        SetErrorText(errText, "%s:Unsubscribe network event hr=0x%x f=%s, l=%d", ip.c_str(), Hex(E_FAIL),
                     ROB_SOURCE_PATH, __LINE__);
        return E_FAIL;
      }
      CComBSTR answer(u"TRUE");
      if (in && in->pCallback) CompleteWithString(in, S_OK, answer);
      return S_OK;
    }
    default:
      SetErrorText(errText, "%s:Unsubscribe no such type of event hr=0x%x f=%s, l=%d", ip.c_str(),
                   Hex(E_UNEXPECTED), ROB_SOURCE_PATH, __LINE__);
      return E_UNEXPECTED;
  }
}

HRESULT CAsyncServer::InternalSubscribeOnEvent(RobInParams* rip, RobEventParams* ev, BSTR url, BSTR property,
                                               BSTR propertyArg) {
  if (!ev) return E_POINTER;
  BYTE buffer[kSingleSubscriptionBufferSize];
  const SubscriptionFields fields{ev->pollTime, url, property, propertyArg, ev->containData};
  const USHORT length = BuildSingleSubscriptionRequest(buffer, fields, rip ? rip->cid : 0);
  if (length == 0) {
    Trace("CAsyncServer::InternalSubscribeOnEvent FixSubscriptionRADBuffer");
    return E_UNEXPECTED;
  }
  if (!celox_ram2net(buffer, length)) {
    Trace("CAsyncServer::InternalSubscribeOnEvent celox_ram2net");
    return E_FAIL;
  }
  const HRESULT hr = SendToAshlink(length, buffer, kLinkServiceTextCommand, rip);
  if (FAILED(hr)) Trace("CAsyncServer::InternalSubscribeOnEvent Subscribe 0x%x", Hex(hr));
  return hr;
}

// The url of a subscribed object fitted a single subscription, but the request is
// built for any url the caller gives: one the 16-bit item length cannot carry is
// refused rather than sent with a wrong length.
HRESULT CAsyncServer::InternalUnsubscribeOnEvent(RobInParams* rip, BSTR url, LONG eventId) {
  const UnsubscribeRequest request(url, eventId);
  if (request.PayloadLength() > kRadMaxPayload) return E_INVALIDARG;
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[request.Size()]);
  if (!buffer) return E_OUTOFMEMORY;
  request.Write(buffer.get(), rip ? rip->cid : 0);
  if (!celox_ram2net(buffer.get(), request.Size())) {
    Trace("CAsyncServer::InternalUnsubscribeOnEvent celox_ram2net 0x%x", Hex(E_FAIL));
    return E_FAIL;
  }
  const HRESULT hr = SendToAshlink(static_cast<ULONG>(request.Size()), buffer.get(), kLinkServiceTextCommand, rip);
  if (FAILED(hr)) Trace("CAsyncServer::InternalUnsubscribeOnEvent UnSubscribe 0x%x", Hex(hr));
  return hr;
}

HRESULT CAsyncServer::SendMultiSubscriptionRequest(ULONG size, BYTE* request, RobInParams* rip) {
  return SendToAshlink(size, request, kLinkServiceMultiSubscription, rip);
}
