#include "eventdb/subscribers_ctrl_event.h"

#include <algorithm>
#include <new>
#include <vector>

#include "common/trace.h"
#include "eventdb/client_complete.h"
#include "platform/filetime.h"
#include "platform/variant.h"

namespace {

// What a subscriber is told for one link status.
struct ConnectionState {
  HRESULT status;
  const char* text;        // for the trace line
  const OLECHAR* clientText;
};

constexpr HRESULT kNotConnected = MakeHr(0xC0040401);
constexpr HRESULT kConnectionError = MakeHr(0xC0040402);

// Null for a code that is not a link status.
const ConnectionState* StateForCode(DWORD code) {
  static constexpr ConnectionState kConnected{S_OK, "CONNECTED", u"CONNECTED"};
  static constexpr ConnectionState kDown{kNotConnected, "NOTCONNECTED", u"NOTCONNECTED"};
  static constexpr ConnectionState kCommError{kConnectionError, "E_CONNECT", u"E_CONNECT"};
  switch (code) {
    case BRENNIC_CONNECT:
      return &kConnected;
    case BRENNIC_DISCONNECT:
    case BRENNIC_LINK_DOWN:
      return &kDown;
    case BRENNIC_COMM_ERROR:
      return &kCommError;
    default:
      return nullptr;
  }
}

// One guarded call into a subscriber: a throwing client counts as a failed call.
HRESULT CallOnChange(_IRobObjectEvents* sink, RobEventData* data) {
  try {
    return sink->OnChange(data);
  } catch (...) {
    Trace("RobBrennicServer threw exception Client OnChange=0x%x", TraceAddress(sink));
    return E_FAIL;
  }
}

}  // namespace

CSubscribersCtrlEvent::~CSubscribersCtrlEvent() { RemoveAll(); }

bool CSubscribersCtrlEvent::Add(const RobEventParams* ev, DWORD cookie) {
  if (!ev || !ev->pSink) return false;
  CriticalSectionLock hold(lock_);
  try {
    ComPtr<_IRobObjectEvents> sink;
    if (FAILED(ComPtr<IUnknown>(ev->pSink).As(IID__IRobObjectEvents, &sink))) return false;
    Entry& entry = entries_.emplace_back(Entry{cookie, *ev, ev->riid ? *ev->riid : GUID_NULL, std::move(sink)});
    entry.params.riid = ev->riid ? &entry.iid : nullptr;
    count_.store(entries_.size());
    return true;
  } catch (...) {
    // The list could not grow, or the client's QueryInterface threw; the reference,
    // if taken, went with the unwinding.
    return false;
  }
}

bool CSubscribersCtrlEvent::Remove(DWORD cookie) {
  CriticalSectionLock hold(lock_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [cookie](const Entry& e) { return e.cookie == cookie; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  count_.store(entries_.size());
  return true;
}

void CSubscribersCtrlEvent::RemoveAll() {
  CriticalSectionLock hold(lock_);
  entries_.clear();
  count_.store(0);
}

HRESULT CSubscribersCtrlEvent::InvokeClientCallback(HRESULT status, BSTR text, DWORD cookie) {
  CriticalSectionLock hold(lock_);
  if (entries_.empty()) return E_FAIL;
  auto it = std::find_if(entries_.begin(), entries_.end(), [cookie](const Entry& e) { return e.cookie == cookie; });
  if (it == entries_.end()) {
    Trace("CSubscribersCtrlEvent::InvokeClientCallback no index for cookie=%d", static_cast<int>(cookie));
    return E_INVALIDARG;
  }
  RobEventData record{};
  record.userDef = it->params.userDef;
  record.data.vt = VT_BSTR;
  record.data.bstrVal = text;
  CoFileTimeNow(&record.time);
  record.status = status;
  // Our own reference for the call: the client may unsubscribe from inside it.
  ComPtr<_IRobObjectEvents> sink = it->sink;
  return CallOnChange(sink.Get(), &record);
}

bool CSubscribersCtrlEvent::InvokeAll(DWORD code, FILETIME* time) {
  CriticalSectionLock hold(lock_);
  struct Target {
    DWORD cookie;
    ULONG userDef;
    ComPtr<_IRobObjectEvents> sink;
  };
  // Called over a snapshot: a client may add or remove subscribers (on this thread,
  // the lock being re-entrant) from inside its OnChange.
  std::vector<Target> targets;
  std::vector<DWORD> gone;
  try {
    for (const Entry& e : entries_) targets.push_back(Target{e.cookie, e.params.userDef, e.sink});
    gone.reserve(kMaxDroppedPerCall);
  } catch (const std::bad_alloc&) {
    TraceError("CSubscribersCtrlEvent::InvokeAll out of memory 0x%x", TraceAddress(this));
    return true;
  }

  const ConnectionState* state = StateForCode(code);
  RobEventData record{};
  if (time) {
    record.time = *time;
  } else {
    CoFileTimeNow(&record.time);
  }
  for (Target& target : targets) {
    if (!state) {
      Trace("CRobBrennicServer::InvokeAll() 0x%x", TraceAddress(this));
      continue;
    }
    record.userDef = target.userDef;
    record.status = state->status;
    if (TraceOn(kTraceConnectionState)) {
      Trace("CSubscribersCtrlEvent::InvokeAll OnChange status=%s 0x%x\n", state->text, TraceAddress(this));
    }
    record.data.vt = VT_BSTR;
    record.data.bstrVal = SysAllocString(state->clientText);
    HRESULT r = CallOnChange(target.sink.Get(), &record);
    if (IsRpcFailure(r) && gone.size() < kMaxDroppedPerCall) {
      gone.push_back(target.cookie);
      Trace("CRobBrennicServer::InvokeAll() Client cb returned status=0x%x this=0x%x", static_cast<unsigned>(r),
            TraceAddress(this));
    }
    VariantClear(&record.data);
  }
  for (DWORD cookie : gone) Remove(cookie);
  return true;
}
