#include "eventdb/db_table.h"

#include <new>

#include "common/trace.h"
#include "eventdb/subscriber_calls.h"
#include "platform/text_rules.h"

namespace {

// The text of the "ERROR" callbacks: the five letters and the terminating zero.
constexpr OLECHAR kErrorData[] = u"ERROR";
constexpr ULONG kErrorDataUnits = 6;

std::u16string KeyOf(BSTR url, BSTR property, BSTR proparg) {
  std::u16string key(url ? url : u"", SysStringLen(url));
  key.append(property ? property : u"", SysStringLen(property));
  key.append(proparg ? proparg : u"", SysStringLen(proparg));
  return key;
}

}  // namespace

bool CDbTable::KeyLess::operator()(const std::u16string& a, const std::u16string& b) const {
  return CompareLocale(a, b) < 0;
}

CDbTable::CDbTable(CBrennicDataHndl* owner, const std::atomic<bool>& callbacksDisabled)
    : owner_(owner), callbacksDisabled_(callbacksDisabled) {}

// The members go in reverse order: key, cookie, raw-id and then event-id index; each
// object with its last handle.
CDbTable::~CDbTable() = default;

CDbObjectType* CDbTable::ByRawId(ULONG rawid) const {
  auto it = rawIds_.find(rawid);
  return it == rawIds_.end() ? nullptr : it->second.get();
}

CDbObjectType* CDbTable::ByEventId(ULONG eventid) const {
  auto it = eventIds_.find(eventid);
  return it == eventIds_.end() ? nullptr : it->second.get();
}

bool CDbTable::DoesSubscriptionExist(BSTR url, BSTR property, BSTR proparg, CDbObjectType** object,
                                     ULONG* rawid) {
  auto it = keys_.find(KeyOf(url, property, proparg));
  if (it == keys_.end()) return false;
  *object = it->second.get();
  *rawid = it->second->RawId();
  return true;
}

// The raw id is spent once the object exists, whether or not it enters the indexes.
bool CDbTable::InsertDbObject(ULONG eventid, const CDBObject& description, ULONG* rawid) {
  DbObjectHandle object;
  try {
    object = std::make_shared<CDbObjectType>(description, currentRawId_ + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  ++currentRawId_;

  bool eventIdEntered = false;
  bool rawIdEntered = false;
  try {
    eventIdEntered = eventIds_.emplace(eventid, object).second;
    if (!eventIdEntered) return false;
    rawIdEntered = rawIds_.emplace(object->RawId(), object).second;
    if (rawIdEntered && keys_.emplace(object->Key(), object).second) {
      object->SetEventId(eventid);
      *rawid = object->RawId();
      return true;
    }
  } catch (const std::bad_alloc&) {
    // Taken out again below, like an entry whose key was already there.
  }
  if (rawIdEntered) rawIds_.erase(object->RawId());
  if (eventIdEntered) eventIds_.erase(eventid);
  return false;
}

// The event-id entry goes only when it is this object's: after a reconnect another
// object may hold the event id that this one had before.
bool CDbTable::RemoveDbObject(ULONG rawid) {
  auto it = rawIds_.find(rawid);
  if (it == rawIds_.end()) return false;
  const DbObjectHandle object = it->second;
  keys_.erase(object->Key());
  rawIds_.erase(it);
  auto byEventId = eventIds_.find(object->EventId());
  if (byEventId != eventIds_.end() && byEventId->second == object) eventIds_.erase(byEventId);
  return true;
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

bool CDbTable::UpdateData(ULONG eventid, const OLECHAR* data, ULONG length, LONG status, const FILETIME& time,
                          bool* changed, bool* wasDirty) {
  *changed = false;
  CDbObjectType* object = ByEventId(eventid);
  if (!object) return false;
  *wasDirty = object->Dirty();
  object->SetDirty(false);
  if (object->HoldsValue(data, length, status)) return true;
  *changed = true;
  return object->SetData(data, length, status, time);
}

bool CDbTable::GetSubscribers(ULONG eventid, std::list<CDbSubscriber>** subscribers) {
  CDbObjectType* object = ByEventId(eventid);
  if (!object) return false;
  *subscribers = &object->Subscribers();
  return true;
}

bool CDbTable::AddSubscriber(const RobEventParams& ev, ULONG rawid, DWORD filter, DWORD cookie) {
  CDbObjectType* object = ByRawId(rawid);
  if (!object) return false;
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
  return true;
}

bool CDbTable::RemoveSubscriber(DWORD cookie, ULONG* rawid, size_t* left) {
  auto entry = cookies_.find(cookie);
  if (entry == cookies_.end()) return false;
  *rawid = entry->second;
  CDbObjectType* object = ByRawId(entry->second);
  if (!object) return false;
  object->RemoveSubscriber(cookie);
  *left = object->Subscribers().size();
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
    object->ClearData();
    object->validsubscr = false;
  }
  return true;
}

void CDbTable::InvokeAllCallbacksForAllInvalidObjects() {
  FILETIME now;
  CoFileTimeNow(&now);
  for (auto& [rawid, object] : rawIds_) {
    if (object->validsubscr) continue;
    const HRESULT status = object->Status() < 0 ? object->Status() : E_UNEXPECTED;
    for (CDbSubscriber& s : object->Subscribers())
      CallSubscriberWithValue(s, object->EventId(), kErrorData, kErrorDataUnits, now, status, callbacksDisabled_);
  }
}

void CDbTable::Dump() const {
  Trace("Current rawid= %d\n", static_cast<int>(currentRawId_));
  for (const auto& [rawid, object] : rawIds_) object->Dump();
}
