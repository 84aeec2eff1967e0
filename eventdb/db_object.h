// The objects of the event database: CDBObject, the description of one subscribed
// controller item (url, property, property argument, poll time, data shape, validity),
// and CDbObjectType, the database object that holds a description together with the
// item's last value and the list of client subscriptions to it.
//
// Nothing here has a lock of its own: every object is used only with the owning data
// handler's lock held (eventdb/meventdb.h), the subscriber calls into clients included.
// The subscriber list is a node list so that a subscriber stays where it is while a
// call into its client is in progress; a singly linked one, since most items have one
// subscriber and the database may hold a hundred thousand items.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <forward_list>
#include <memory>
#include <string>
#include <string_view>

#include "eventdb/db_subscriber.h"
#include "idl/rob_types.h"
#include "platform/bstr.h"
#include "platform/filetime.h"
#include "platform/hresult.h"

// The poll time a client asks for to get the controller's own special polling; it
// counts as smaller than any other poll time (see CBrennicDataHndl::Subscribe).
constexpr ULONG kSpecialPollTime = 0xFFFFFFFE;

// The first code units of event data as the trace lines print them with "%.32s": up to
// the first zero unit and at most 32 characters, as UTF-8.
std::string DataForTrace(const OLECHAR* data, ULONG length);

// The subscription key: url + property + proparg, with nothing between the parts (a
// null part counts as empty). It is kept as views of the three parts and compared
// part by part, so that the joined text is never built; the views are only as good as
// the strings they look at.
struct SubscriptionKey {
  std::array<std::u16string_view, 3> parts;
};
SubscriptionKey KeyOf(BSTR url, BSTR property, BSTR proparg);
// CompareLocale of the two joined keys: -1, 0 or 1.
int CompareSubscriptionKeys(const SubscriptionKey& a, const SubscriptionKey& b);

// A free-standing description is made from a client's request; copying it copies the
// three strings. An empty string is kept as null, which costs no allocation: the key,
// the dump and the controller requests treat the two alike. The strings never change
// while the object is in the table's key index, which looks at them in place; only
// the url follows a controller that moved.
struct CDBObject {
  CDBObject(BSTR itemUrl, BSTR itemProperty, BSTR itemProparg, ULONG itemPolltime, RobContainData itemContainData);

  // Views of the object's own strings.
  SubscriptionKey Key() const { return KeyOf(url, property, proparg); }
  // The description's part of the database dump.
  void DumpDescription() const;

  CComBSTR url;  // changed only by CDbTable, while the object is out of its key index
  const CComBSTR property;
  const CComBSTR proparg;
  ULONG polltime;              // the smallest poll time any subscriber asked for
  RobContainData containData;  // whether the item's events carry data
  bool validsubscr = false;    // the controller holds a working subscription for it
};

// The subscribers of one object, in the order in which they are called.
using DbSubscriberList = std::forward_list<CDbSubscriber>;

class CDbObjectType : public CDBObject {
 public:
  // A new object without data (Status -1), not dirty, with no subscribers.
  CDbObjectType(const CDBObject& description, ULONG rawid);
  CDbObjectType(const CDbObjectType&) = delete;
  CDbObjectType& operator=(const CDbObjectType&) = delete;

  ULONG RawId() const { return rawid_; }
  ULONG EventId() const { return eventid_; }
  void SetEventId(ULONG eventid) { eventid_ = eventid; }

  // --- The last value -------------------------------------------------------------
  // Replaces the value with a copy of `length` units (0 gives an empty value that is
  // there); false, and no value, when the copy cannot be allocated.
  bool SetData(const OLECHAR* data, ULONG length, LONG status, const FILETIME& time);
  // Drops the value; Status stays.
  void ClearData();
  // True when a value is stored and it equals these units and this status.
  bool HoldsValue(const OLECHAR* data, ULONG length, LONG status) const;
  // A value reported since the object was made or last cleared, with a status that
  // is not a failure.
  bool HasValidData() const { return status_ >= 0 && updated_; }
  const OLECHAR* Data() const { return data_.get(); }
  ULONG DataLen() const { return dataLen_; }
  bool Updated() const { return updated_; }
  LONG Status() const { return status_; }
  void SetStatus(LONG status) { status_ = status; }
  const FILETIME& TimeStamp() const { return timestamp_; }

  // Set when a subscriber is to get the next event even if the value is unchanged.
  bool Dirty() const { return dirty_; }
  void SetDirty(bool value) { dirty_ = value; }

  // --- Subscribers, in the order in which they are called ------------------------
  DbSubscriberList& Subscribers() { return subscribers_; }
  size_t SubscriberCount() const;
  // At the front with filter bit 0x8, else at the back. May throw std::bad_alloc.
  void AddSubscriber(const RobEventParams& ev, DWORD filter, DWORD cookie);
  // Removes the first subscriber with the cookie; false when there is none.
  bool RemoveSubscriber(DWORD cookie);
  // The first subscriber with the cookie; null when there is none.
  CDbSubscriber* FindSubscriber(DWORD cookie);
  // Hands the first subscriber with the cookie the stored value (event id, data,
  // time stamp, status). E_FAIL when there is no such subscriber.
  HRESULT InvokeSubscriber(DWORD cookie, const std::atomic<bool>& callbacksDisabled);

  // The object's part of the database dump, its description included.
  void Dump() const;

 private:
  // The order packs the object into 80 bytes: the two flags and the raw id fill the
  // end of CDBObject. The raw-id index holds each object in its own node.
  bool updated_ = false;
  bool dirty_ = false;
  const ULONG rawid_;
  DbSubscriberList subscribers_;
  std::unique_ptr<OLECHAR[]> data_;  // no terminator; null when there is no value
  ULONG dataLen_ = 0;
  LONG status_ = -1;
  ULONG eventid_ = 0;
  FILETIME timestamp_{};
};
