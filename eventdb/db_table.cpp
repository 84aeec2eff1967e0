/*
 * Keeps the event database's four indexes in agreement as objects and subscribers come and go.
 * Objects live in the raw-id map, whose nodes never move, so the event-id and key indexes and
 * callers can hold plain pointers into it. InsertDbObject and AddSubscriber undo their earlier
 * steps when a later one fails. Entries that point at an object are removed before the object, and
 * the key entry leaves before a url changes. The atomic counts are updated after each such change.
 */
#include "eventdb/db_table.h"

#include <new>
#include <utility>

#include "common/trace.h"
#include "eventdb/subscriber_calls.h"

namespace {

// The text of the "ERROR" callbacks: the five letters and the terminating zero.
constexpr OLECHAR kErrorData[] = u"ERROR";
constexpr ULONG kErrorDataUnits = 6;

}  // namespace

// The table keeps a reference to the switch, so the owner's atomic must outlive the table.
CDbTable::CDbTable(CBrennicDataHndl* owner, const std::atomic<bool>& callbacksDisabled)
    : owner_(owner), callbacksDisabled_(callbacksDisabled) {}

// The members go in reverse order: cookie, key and event-id index, which only point
// at objects, and then the raw-id index with the objects.
CDbTable::~CDbTable() = default;

// Pointers to std::map values stay valid while other entries come and go, which is what lets the
// other indexes point at them.
CDbObjectType* CDbTable::ByRawId(ULONG rawid) {
  auto it = rawIds_.find(rawid);
  return it == rawIds_.end() ? nullptr : &it->second;
}

const CDbObjectType* CDbTable::ByRawId(ULONG rawid) const {
  auto it = rawIds_.find(rawid);
  return it == rawIds_.end() ? nullptr : &it->second;
}

CDbObjectType* CDbTable::ByEventId(ULONG eventid) const {
  auto it = eventIds_.find(eventid);
  return it == eventIds_.end() ? nullptr : it->second;
}

bool CDbTable::DoesSubscriptionExist(BSTR url, BSTR property, BSTR proparg, CDbObjectType** object,
                                     ULONG* rawid) {
  // The transparent KeyLess compares these views against each object's own strings, so the lookup
  // needs no object. On a miss the outputs are left unwritten.
  auto it = keys_.find(KeyOf(url, property, proparg));
  if (it == keys_.end()) return false;
  *object = *it;
  *rawid = (*it)->RawId();
  return true;
}

// The raw id is spent once the object exists, whether or not it enters the other
// indexes.
bool CDbTable::InsertDbObject(ULONG eventid, const CDBObject& description, ULONG* rawid) {
  // Example: with currentRawId_ at 0 the new object gets raw id 1. The counter moves only after
  // try_emplace returns, so an allocation failure leaves the id unspent.
  const ULONG next = currentRawId_ + 1;
  CDbObjectType* object = nullptr;
  try {
    auto [entry, made] = rawIds_.try_emplace(next, description, next);
    ++currentRawId_;
    if (!made) return false;  // only once the counter has gone round
    object = &entry->second;
    CountObjects();
  } catch (const std::bad_alloc&) {
    return false;
  }

  bool eventIdEntered = false;
  try {
    // The rollback needs to know whether this call made the event-id entry. Erasing by id after a
    // failed emplace would drop the entry of the object that already holds that id.
    eventIdEntered = eventIds_.emplace(eventid, object).second;
    if (eventIdEntered && keys_.insert(object).second) {
      object->SetEventId(eventid);
      *rawid = next;
      return true;
    }
  } catch (const std::bad_alloc&) {
    // Taken out again below, like an entry whose key was already there.
  }
  if (eventIdEntered) eventIds_.erase(eventid);
  // The counter is not stepped back, so this raw id stays spent.
  rawIds_.erase(next);
  CountObjects();
  return false;
}

// The entries that point at the object go before the object itself. Each goes only
// when it is this object's: after a reconnect another object may hold the event id
// that this one had before.
bool CDbTable::RemoveDbObject(ULONG rawid) {
  auto entry = rawIds_.find(rawid);
  if (entry == rawIds_.end()) return false;
  CDbObjectType* object = &entry->second;
  if (auto byKey = keys_.find(object); byKey != keys_.end() && *byKey == object) keys_.erase(byKey);
  if (auto byEventId = eventIds_.find(object->EventId()); byEventId != eventIds_.end() && byEventId->second == object)
    eventIds_.erase(byEventId);
  // The object's subscribers leave the total with it. Their cookie entries stay and later find no
  // object.
  subscriberCount_ -= object->SubscriberCount();
  rawIds_.erase(entry);
  CountObjects();
  return true;
}

// The key index orders objects by their own strings: an object leaves it before its
// url changes and comes back with the new one.
void CDbTable::FollowControllerAddress(const std::function<CComBSTR(BSTR)>& rewrite) {
  for (auto& [rawid, object] : rawIds_) {
    CComBSTR moved = rewrite(object.url);
    if (!moved || moved.View() == object.url.View()) continue;
    if (keys_.contains(KeyOf(moved, object.property, object.proparg))) {
      Trace("CDbTable::FollowControllerAddress key taken rawid=%d", static_cast<int>(rawid));
      continue;
    }
    // The object must leave the set before its url changes. The set orders by the object's own
    // strings, and changing them in place would break that order.
    if (auto byKey = keys_.find(&object); byKey != keys_.end()) keys_.erase(byKey);
    std::swap(object.url, moved);
    try {
      // If this insert fails, the object keeps the new url but is outside the key index, so
      // DoesSubscriptionExist no longer finds it.
      keys_.insert(&object);
    } catch (const std::bad_alloc&) {
      Trace("CDbTable::FollowControllerAddress out of memory rawid=%d", static_cast<int>(rawid));
    }
  }
}

bool CDbTable::GetDbObject(ULONG rawid, CDbObjectType** object, ULONG* eventid) {
  CDbObjectType* found = ByRawId(rawid);
  if (!found) return false;
  *object = found;
  *eventid = found->EventId();
  return true;
}

bool CDbTable::GetRawIdByEventId(ULONG eventid, ULONG* rawid) {
  CDbObjectType* found = ByEventId(eventid);
  if (!found) return false;
  *rawid = found->RawId();
  return true;
}

bool CDbTable::HoldsOwnEventId(ULONG rawid) const {
  const CDbObjectType* object = ByRawId(rawid);
  return object && ByEventId(object->EventId()) == object;
}

bool CDbTable::AdoptEventId(ULONG rawid, ULONG eventid) {
  CDbObjectType* object = ByRawId(rawid);
  // An object whose current id still maps to itself keeps it; only an object left without its own
  // id may take a new one.
  if (!object || HoldsOwnEventId(rawid)) return false;
  try {
    // emplace does not replace an entry. An id held by another object gives false, and this object
    // keeps its old event id.
    if (!eventIds_.emplace(eventid, object).second) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  object->SetEventId(eventid);
  return true;
}

bool CDbTable::UpdateData(ULONG eventid, const OLECHAR* data, ULONG length, LONG status, const FILETIME& time,
                          bool* changed, bool* wasDirty) {
  *changed = false;
  // *changed is cleared first; *wasDirty is written only when the object exists.
  CDbObjectType* object = ByEventId(eventid);
  if (!object) return false;
  *wasDirty = object->Dirty();
  // The dirty flag is cleared on every update, including one that repeats the stored value.
  object->SetDirty(false);
  if (object->HoldsValue(data, length, status)) return true;
  *changed = true;
  // From here *changed is true even if SetData fails; the object is then left without a value.
  return object->SetData(data, length, status, time);
}

bool CDbTable::GetSubscribers(ULONG eventid, DbSubscriberList** subscribers) {
  CDbObjectType* object = ByEventId(eventid);
  if (!object) return false;
  *subscribers = &object->Subscribers();
  return true;
}

bool CDbTable::AddSubscriber(const RobEventParams& ev, ULONG rawid, DWORD filter, DWORD cookie) {
  CDbObjectType* object = ByRawId(rawid);
  if (!object) return false;
  // The subscriber enters the object's list first. If the cookie entry then fails, the subscriber
  // is taken out again and the total is left as it was.
  try {
    object->AddSubscriber(ev, filter, cookie);
  } catch (const std::bad_alloc&) {
    return false;
  }
  try {
    cookies_.emplace(cookie, rawid);  // an entry the cookie already has stays as it is
  } catch (const std::bad_alloc&) {
    object->RemoveSubscriber(cookie);
    return false;
  }
  ++subscriberCount_;
  return true;
}

bool CDbTable::RemoveSubscriber(DWORD cookie, ULONG* rawid, size_t* left) {
  auto entry = cookies_.find(cookie);
  if (entry == cookies_.end()) return false;
  *rawid = entry->second;
  // *rawid is already written when the object turns out to be missing, and the cookie entry then
  // stays.
  CDbObjectType* object = ByRawId(entry->second);
  if (!object) return false;
  // The total drops only when the list really held the cookie; the cookie entry goes either way.
  if (object->RemoveSubscriber(cookie)) --subscriberCount_;
  *left = object->SubscriberCount();
  cookies_.erase(entry);
  return true;
}

bool CDbTable::SetSubscriberContainDataInEvent(DWORD cookie, ULONG rawid, RobContainData value) {
  CDbObjectType* object = ByRawId(rawid);
  CDbSubscriber* s = object ? object->FindSubscriber(cookie) : nullptr;
  if (!s) return false;
  s->SetContainData(value);
  return true;
}

bool CDbTable::SetSubscriberDirtyFlag(DWORD cookie, ULONG rawid, bool value) {
  CDbObjectType* object = ByRawId(rawid);
  if (!object) return false;
  object->SetDirty(value);
  CDbSubscriber* s = object->FindSubscriber(cookie);
  if (!s) return false;
  s->SetDirty(value);
  return true;
}

HRESULT CDbTable::InvokeSubscriberMethodOnChange(DWORD cookie, ULONG rawid) {
  CDbObjectType* object = ByRawId(rawid);
  if (!object) return E_UNEXPECTED;
  return object->InvokeSubscriber(cookie, callbacksDisabled_);
}

bool CDbTable::SetSubscriptionValidity(ULONG rawid, bool value) {
  CDbObjectType* object = ByRawId(rawid);
  if (!object) return false;
  object->validsubscr = value;
  return true;
}

bool CDbTable::InvalidateAllSubscriptions() {
  for (auto& [rawid, object] : rawIds_) {
    // ClearData keeps each object's status, which InvokeAllCallbacksForAllInvalidObjects later
    // reports.
    object.ClearData();
    object.validsubscr = false;
  }
  return true;
}

void CDbTable::InvokeAllCallbacksForAllInvalidObjects() {
  FILETIME now;
  CoFileTimeNow(&now);
  for (auto& [rawid, object] : rawIds_) {
    if (object.validsubscr) continue;
    // A failure status is passed on as it is, so a new object that never got a value reports -1. A
    // status of 0 or above becomes E_UNEXPECTED.
    const HRESULT status = object.Status() < 0 ? object.Status() : E_UNEXPECTED;
    for (CDbSubscriber& s : object.Subscribers())
      CallSubscriberWithValue(s, object.EventId(), kErrorData, kErrorDataUnits, now, status, callbacksDisabled_);
  }
}

void CDbTable::Dump() const {
  Trace("Current rawid= %d\n", static_cast<int>(currentRawId_));
  for (const auto& [rawid, object] : rawIds_) object.Dump();
}
