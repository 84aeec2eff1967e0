/*
 * Plays a network scanner in tests, answering from a table of controllers that the test fills with
 * SetController. Each interface method first passes through calls_.Enter, which gives the scripted
 * result. Through its lambda, Enter also provides a section under calls_'s lock, where the method
 * reads or changes controllers_, refreshed_ or sinks_; answers are then built from copies outside
 * that lock. Lookup serves the queries by id, and Find serves the searches by text. Subscribe
 * stores each sink's event interface under a cookie, and the Notify methods deliver to a snapshot
 * of those sinks on delivery_'s thread, returning the first failure.
 */
#include "fakes/fake_orrin.h"

#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "fakes/fake_text.h"
#include "platform/filetime.h"
#include "platform/text_rules.h"

FakeOrrin::~FakeOrrin() = default;

// --- Helpers ----------------------------------------------------------------------

template <class F>
HRESULT FakeOrrin::Lookup(OrrinOp op, ULONG id, bool outGiven, F&& answer) {
  std::optional<OrrinController> controller;
  const HRESULT hr = calls_.Enter(op, [&] {
    // The controller is copied, so answer works on a snapshot that a concurrent SetController or
    // RemoveController cannot change while it runs.
    if (auto it = controllers_.find(id); it != controllers_.end()) controller = it->second;
  });
  if (FAILED(hr)) return hr;
  if (!outGiven) return E_POINTER;
  if (!controller) return E_INVALIDARG;
  return answer(*controller);
}

template <class Match>
HRESULT FakeOrrin::Find(OrrinOp op, ULONG* id, Match&& match) {
  ULONG found = 0;
  const HRESULT hr = calls_.Enter(op, [&] {
    // controllers_ is a std::map, so the search runs in ascending id order and the lowest matching
    // id wins; found stays 0 when nothing matches, a value no real id takes.
    for (const auto& [key, controller] : controllers_) {
      if (match(controller)) {
        found = key;
        break;
      }
    }
  });
  if (FAILED(hr)) return hr;
  if (id == nullptr) return E_POINTER;
  *id = found;
  return S_OK;
}

namespace {

// Equal ignoring case, an empty text matching nothing.
bool SameText(const std::u16string& known, BSTR asked) {
  // An empty known text never matches, so a controller without an address is not found even by an
  // empty query.
  return !known.empty() && EqualNoCase(known, BstrText(asked));
}

// A controller without a name answers with its system id, both in GetCtrlName and in
// GetIdFromName.
const std::u16string& NameOf(const OrrinController& c) { return c.name.empty() ? c.sysid : c.name; }

HRESULT AllocText(const std::u16string& text, BSTR* out) {
  *out = SysAllocString(std::u16string_view(text));
  // A failed allocation leaves *out null and returns E_OUTOFMEMORY.
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

// --- IOrrin -----------------------------------------------------------------------

HRESULT FakeOrrin::Refresh() { return calls_.Enter(OrrinOp::Refresh); }

HRESULT FakeOrrin::RefreshForID(ULONG id) {
  // The id is appended inside the locked section whether or not the table knows it.
  return calls_.Enter(OrrinOp::RefreshForID, [&] { refreshed_.push_back(id); });
}

// --- IOrrinLookup -----------------------------------------------------------------

HRESULT FakeOrrin::GetCount(ULONG* count) {
  ULONG known = 0;
  const HRESULT hr = calls_.Enter(OrrinOp::GetCount, [&] { known = static_cast<ULONG>(controllers_.size()); });
  if (FAILED(hr)) return hr;
  if (count == nullptr) return E_POINTER;
  *count = known;
  return S_OK;
}

HRESULT FakeOrrin::GetIdByIndex(ULONG index, ULONG* id) {
  ULONG found = 0;
  const HRESULT hr = calls_.Enter(OrrinOp::GetIdByIndex, [&] {
    // std::next walks the map in ascending id order. With ids 3 and 7, index 1 gives 7, while
    // index 2 leaves found at 0, which is answered below with E_INVALIDARG.
    if (index < controllers_.size()) found = std::next(controllers_.begin(), index)->first;
  });
  if (FAILED(hr)) return hr;
  if (id == nullptr) return E_POINTER;
  if (found == 0) return E_INVALIDARG;
  *id = found;
  return S_OK;
}

HRESULT FakeOrrin::GetIdFromSystemID(BSTR sysid, ULONG* id) {
  return Find(OrrinOp::GetIdFromSystemID, id, [&](const OrrinController& c) { return SameText(c.sysid, sysid); });
}

HRESULT FakeOrrin::GetIdFromAddress(BSTR address, ULONG* id) {
  return Find(OrrinOp::GetIdFromAddress, id, [&](const OrrinController& c) { return SameText(c.address, address); });
}

HRESULT FakeOrrin::IsCtrlValid(ULONG id, LONG* valid) {
  return Lookup(OrrinOp::IsCtrlValid, id, valid != nullptr, [&](const OrrinController& c) {
    *valid = c.valid ? 1 : 0;
    return S_OK;
  });
}

HRESULT FakeOrrin::GetCtrlAddress(ULONG id, BSTR* address) {
  return Lookup(OrrinOp::GetCtrlAddress, id, address != nullptr,
                [&](const OrrinController& c) { return AllocText(c.address, address); });
}

HRESULT FakeOrrin::GetCtrlName(ULONG id, BSTR* name) {
  return Lookup(OrrinOp::GetCtrlName, id, name != nullptr,
                [&](const OrrinController& c) { return AllocText(NameOf(c), name); });
}

// The fake probes nothing: a valid controller was seen just now, an invalid one never.
HRESULT FakeOrrin::GetLastSeen(ULONG id, FILETIME* time) {
  return Lookup(OrrinOp::GetLastSeen, id, time != nullptr, [&](const OrrinController& c) {
    *time = FILETIME{0, 0};
    if (c.valid) CoFileTimeNow(time);
    return S_OK;
  });
}

HRESULT FakeOrrin::GetSystemID(ULONG id, BSTR* sysid) {
  return Lookup(OrrinOp::GetSystemID, id, sysid != nullptr,
                [&](const OrrinController& c) { return AllocText(c.sysid, sysid); });
}

HRESULT FakeOrrin::GetCtrlVersionText(ULONG id, BSTR* text) {
  return Lookup(OrrinOp::GetCtrlVersionText, id, text != nullptr, [&](const OrrinController& c) {
    // Major 2 and minor 15 give "2.15"; digits and the dot are ASCII, so widening each char to
    // char16_t below keeps them.
    const std::string version = std::to_string(c.major) + "." + std::to_string(c.minor);
    return AllocText(std::u16string(version.begin(), version.end()), text);
  });
}

HRESULT FakeOrrin::GetCtrlInfo(ULONG id, ULONG* major, ULONG* minor) {
  return Lookup(OrrinOp::GetCtrlInfo, id, major != nullptr && minor != nullptr, [&](const OrrinController& c) {
    *major = c.major;
    *minor = c.minor;
    return S_OK;
  });
}

HRESULT FakeOrrin::GetIdFromName(BSTR name, ULONG* id) {
  return Find(OrrinOp::GetIdFromName, id, [&](const OrrinController& c) { return SameText(NameOf(c), name); });
}

HRESULT FakeOrrin::GetCommPortNumber(ULONG id, ULONG* port) {
  return Lookup(OrrinOp::GetCommPortNumber, id, port != nullptr, [&](const OrrinController& c) {
    // A port of 0 gives E_FAIL and leaves *port untouched.
    if (c.port == 0) return E_FAIL;
    *port = c.port;
    return S_OK;
  });
}

// --- IOrrinSubscribe --------------------------------------------------------------

HRESULT FakeOrrin::Subscribe(RobEventParams* sink, ULONG* cookie) {
  const HRESULT hr = calls_.Enter(OrrinOp::Subscribe);
  if (FAILED(hr)) return hr;
  // Pointer checks come after the scripted result, as in Lookup.
  if (sink == nullptr || cookie == nullptr) return E_POINTER;
  if (sink->pSink == nullptr) return E_INVALIDARG;
  Sink entry;
  // QueryInterface stores a counted reference in entry.events; if it fails, its code is returned
  // and nothing is subscribed.
  const HRESULT qi =
      sink->pSink->QueryInterface(IID__IRobObjectEvents, reinterpret_cast<void**>(entry.events.ReleaseAndGetAddressOf()));
  if (FAILED(qi)) return qi;
  // A null riid is recorded as GUID_NULL; the cookie is left 0 here and filled in under the lock
  // below.
  entry.subscription = {0, sink->riid != nullptr ? *sink->riid : GUID_NULL, sink->subscriptionType, sink->userDef,
                        sink->containData};
  *cookie = calls_.Locked([&] {
    // Cookies start at 1 and grow by one per subscription, so no two subscriptions share one.
    entry.subscription.cookie = nextCookie_++;
    sinks_.push_back(std::move(entry));
    return sinks_.back().subscription.cookie;
  });
  return S_OK;
}

HRESULT FakeOrrin::Unsubscribe(ULONG cookie) {
  const HRESULT hr = calls_.Enter(OrrinOp::Unsubscribe);
  if (FAILED(hr)) return hr;
  Sink removed;  // released outside the lock
  calls_.Locked([&] {
    for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
      if (it->subscription.cookie == cookie) {
        // Moving the ComPtr out keeps the reference in removed, so its Release runs when removed
        // leaves scope, after the locked section has ended.
        removed = std::move(*it);
        sinks_.erase(it);
        return;
      }
    }
  });
  // An unknown cookie, or one already unsubscribed, finds nothing and gives E_INVALIDARG.
  return removed.events ? S_OK : E_INVALIDARG;
}

// --- Test side --------------------------------------------------------------------

void FakeOrrin::SetController(ULONG id, OrrinController controller) {
  // operator[] adds a new id or overwrites the controller already there.
  calls_.Locked([&] { controllers_[id] = std::move(controller); });
}

void FakeOrrin::RemoveController(ULONG id) {
  calls_.Locked([&] { controllers_.erase(id); });
}

std::vector<ULONG> FakeOrrin::RefreshedIds() const {
  return calls_.Locked([&] { return refreshed_; });
}

std::vector<OrrinSubscription> FakeOrrin::Subscriptions() const {
  return calls_.Locked([&] {
    std::vector<OrrinSubscription> out;
    for (const Sink& sink : sinks_) out.push_back(sink.subscription);
    return out;
  });
}

HRESULT FakeOrrin::NotifyChange(ULONG id, LONG kind, LONG third) {
  // Id 5, kind 2 and third 0 give "5;2;0;"; every field, the last one included, ends with a
  // semicolon.
  const std::string text = std::to_string(id) + ";" + std::to_string(kind) + ";" + std::to_string(third) + ";";
  return NotifyText(std::u16string(text.begin(), text.end()));
}

HRESULT FakeOrrin::NotifyText(const std::u16string& text) {
  // data owns the BSTR until this method returns, and Notify returns only with the sinks' answers,
  // so no sink sees it freed.
  BstrVariant data(text);
  return Notify(data.Get());
}

HRESULT FakeOrrin::NotifyEmpty() {
  VARIANT empty;
  // VariantInit makes it VT_EMPTY, which holds nothing and so needs no VariantClear.
  VariantInit(&empty);
  return Notify(empty);
}

HRESULT FakeOrrin::Notify(const VARIANT& data) {
  // Copying sinks_ under the lock takes a reference on each sink, so OnChange runs without the
  // lock, and an Unsubscribe during delivery cannot release a sink still being called.
  std::vector<Sink> sinks = calls_.Locked([&] { return sinks_; });
  if (sinks.empty()) return E_UNEXPECTED;
  return delivery_.Call([&sinks, &data] {
    HRESULT first = S_OK;
    for (const Sink& sink : sinks) {
      RobEventData event{};
      event.userDef = sink.subscription.userDef;
      // Plain struct assignment: the event shares data's BSTR instead of owning a copy of it.
      event.data = data;
      CoFileTimeNow(&event.time);
      // Starts as E_UNEXPECTED, so a sink that throws leaves this code in place.
      HRESULT hr = E_UNEXPECTED;
      try {
        hr = sink.events->OnChange(&event);
      } catch (...) {
        // reported as E_UNEXPECTED, as a scanner guarding its calls would
      }
      // Only the first failure is kept, and every remaining sink is still called.
      if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    }
    return first;
  });
}
