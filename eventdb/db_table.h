// CDbTable: the event database of one data handler. It holds one object per distinct
// subscribed controller item and, in each object, the client subscriptions to it. Four
// indexes find the objects:
//   raw id   -> object   every object, under the number the table gave it; this index
//                        owns the objects, each in its own node
//   event id -> object   the objects with a controller event id (the key of events)
//   key      -> object   url + property + proparg, ordered like VarBstrCmp with
//                        flags 0 (case matters), read from the object's own strings
//   cookie   -> raw id   the object that holds each subscriber
// The event-id and key indexes only point at objects: an object leaves them before its
// raw-id entry, and with it the object, goes. The cookie index holds raw ids, so an
// entry that outlives its object finds nothing. One object costs one allocation, and
// the indexes hold no copy of anything; the database may hold a hundred thousand.
// Raw ids count up from 1 and are never given out twice while the table lives.
//
// The table has no lock: the owning data handler holds its lock around every call,
// including the calls into clients made by InvokeSubscriberMethodOnChange and
// InvokeAllCallbacksForAllInvalidObjects. An id or cookie that is not in its index
// gives a false result without a trace line. Only the two counts (ObjectCount,
// SubscriberCount) may be read on any thread without that lock: they are written
// under it wherever objects or subscribers come and go.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <unordered_map>

#include "eventdb/db_object.h"
#include "idl/rob_types.h"
#include "platform/bstr.h"
#include "platform/filetime.h"
#include "platform/hresult.h"

class CBrennicDataHndl;
class MultiSubscriptionBatch;

class CDbTable {
 public:
  // owner: the data handler whose session re-subscribes the table's objects after a
  // reconnect. callbacksDisabled: the owner's switch; while it is on no subscriber
  // call reaches a client.
  CDbTable(CBrennicDataHndl* owner, const std::atomic<bool>& callbacksDisabled);
  ~CDbTable();
  CDbTable(const CDbTable&) = delete;
  CDbTable& operator=(const CDbTable&) = delete;

  // The object subscribed under url + property + proparg, and its raw id.
  bool DoesSubscriptionExist(BSTR url, BSTR property, BSTR proparg, CDbObjectType** object, ULONG* rawid);
  // A new object made from `description`, under a new raw id, in the event-id, raw-id
  // and key indexes. False, and the indexes as they were, when the event id or the
  // key is already there or memory runs out.
  bool InsertDbObject(ULONG eventid, const CDBObject& description, ULONG* rawid);
  // Takes the object out of every index; it goes once nothing holds it any more.
  bool RemoveDbObject(ULONG rawid);
  bool GetDbObject(ULONG rawid, CDbObjectType** object, ULONG* eventid);
  bool GetRawIdByEventId(ULONG eventid, ULONG* rawid);
  // Whether the event-id index finds the object under its own event id. After a
  // reconnect an object that was not subscribed again is not there, and the id it
  // kept may be another object's.
  bool HoldsOwnEventId(ULONG rawid) const;
  // Gives an object that holds no event id of its own `eventid` and enters it in the
  // event-id index; false when the object is missing or already holds its own, or
  // when the id is another object's.
  bool AdoptEventId(ULONG rawid, ULONG eventid);

  // Applies a controller value to the object of `eventid`. *changed: the value or its
  // status differs from the stored one (or none was stored), so it was stored; an
  // equal value keeps the stored time stamp. *wasDirty: the object's dirty flag
  // before the update, which every update clears. False when there is no such
  // object or the value cannot be stored.
  bool UpdateData(ULONG eventid, const OLECHAR* data, ULONG length, LONG status, const FILETIME& time,
                  bool* changed, bool* wasDirty);
  // The object's own list, to be used under the lock.
  bool GetSubscribers(ULONG eventid, DbSubscriberList** subscribers);

  bool AddSubscriber(const RobEventParams& ev, ULONG rawid, DWORD filter, DWORD cookie);
  // *left: the subscribers that the object still has. The object stays in the table
  // even when none is left; the data handler removes it.
  bool RemoveSubscriber(DWORD cookie, ULONG* rawid, size_t* left);
  bool SetSubscriberContainDataInEvent(DWORD cookie, ULONG rawid, RobContainData value);
  // Sets the object's dirty flag (whether or not the cookie is found), then the
  // subscriber's; false when either is missing.
  bool SetSubscriberDirtyFlag(DWORD cookie, ULONG rawid, bool value);
  // Hands the subscriber the object's stored value; the subscriber call's result,
  // E_UNEXPECTED without the object, E_FAIL without the subscriber.
  HRESULT InvokeSubscriberMethodOnChange(DWORD cookie, ULONG rawid);
  bool SetSubscriptionValidity(ULONG rawid, bool value);

  // The link is gone: every object loses its value and its valid subscription.
  // Status, event ids and subscribers stay.
  bool InvalidateAllSubscriptions();
  // Every subscriber of an object that the controller does not hold gets "ERROR"
  // with the object's failure status (0x8000FFFF when the status is no failure).
  void InvokeAllCallbacksForAllInvalidObjects();

  void Dump() const;

  // Gives every object the url that `rewrite` makes of its own (the controller's
  // current address in the first segment), keeping the key index in step, so that a
  // subscription to the same item after the controller moved finds its object. A
  // null or equal url leaves the object as it is; an object whose new key is already
  // another object's keeps its url.
  void FollowControllerAddress(const std::function<CComBSTR(BSTR)>& rewrite);

  // After a reconnect (meventdb_reestablish.cpp): empties the event-id index and
  // subscribes every object again through the owner, in raw-id order, up to 20 to a
  // multi-subscription request. Each answer gives its object the new event id and
  // makes it valid, or leaves it invalid with the answer's status. A failed request
  // ends the walk; the objects after it stay invalid.
  HRESULT ReEstablishAllMadeSubscriptions();

  CBrennicDataHndl* Owner() const { return owner_; }

  // Any thread, no lock: the objects in the table, and the subscribers they hold.
  size_t ObjectCount() const { return objectCount_.load(); }
  size_t SubscriberCount() const { return subscriberCount_.load(); }

 private:
  // The subscription key order: VarBstrCmp under the user default locale, flags 0.
  // Objects are compared by their own key; a key looks up without an object.
  struct KeyLess {
    using is_transparent = void;
    static SubscriptionKey Of(const CDbObjectType* object) { return object->Key(); }
    static const SubscriptionKey& Of(const SubscriptionKey& key) { return key; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return CompareSubscriptionKeys(Of(a), Of(b)) < 0;
    }
  };

  // One batch of ReEstablishAllMadeSubscriptions: `objects` hold the batch's items
  // in order.
  HRESULT SendMultiSubscriptionRequestAndWaitForResp(MultiSubscriptionBatch& batch,
                                                     std::span<CDbObjectType* const> objects);

  CDbObjectType* ByRawId(ULONG rawid);
  const CDbObjectType* ByRawId(ULONG rawid) const;
  CDbObjectType* ByEventId(ULONG eventid) const;
  // Publishes the object count after rawIds_ changed.
  void CountObjects() { objectCount_.store(rawIds_.size()); }

  // The owner comes first, so that it goes last.
  std::map<ULONG, CDbObjectType> rawIds_;
  std::unordered_map<ULONG, CDbObjectType*> eventIds_;
  std::set<CDbObjectType*, KeyLess> keys_;
  std::unordered_map<DWORD, ULONG> cookies_;
  ULONG currentRawId_ = 0;
  std::atomic<size_t> objectCount_{0};      // rawIds_.size()
  std::atomic<size_t> subscriberCount_{0};  // the subscribers of all objects
  CBrennicDataHndl* const owner_;
  const std::atomic<bool>& callbacksDisabled_;
};
