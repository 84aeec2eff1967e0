// The objects of the event database: CDBObject, the description of one subscribed
// controller item (url, property, property argument, poll time, data shape, validity),
// and CDbObjectType, the database object that holds a description together with the
// item's last value and the list of client subscriptions to it.
//
// Nothing here has a lock of its own: every object is used only with the owning data
// handler's lock held (eventdb/meventdb.h), the subscriber calls into clients included.
// The subscriber list is a std::list so that a subscriber stays where it is while a
// call into its client is in progress.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <string>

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

// A free-standing description is made from a client's request; copying it copies the
// three strings.
struct CDBObject {
  CDBObject(BSTR itemUrl, BSTR itemProperty, BSTR itemProparg, ULONG itemPolltime, RobContainData itemContainData);

  // The subscription key: url + property + proparg, with nothing between the parts.
  std::u16string Key() const;
  // The description's part of the database dump.
  void DumpDescription() const;

  CComBSTR url;
  CComBSTR property;
  CComBSTR proparg;
  ULONG polltime;              // the smallest poll time any subscriber asked for
  RobContainData containData;  // whether the item's events carry data
  bool validsubscr = false;    // the controller holds a working subscription for it
};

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
  std::list<CDbSubscriber>& Subscribers() { return subscribers_; }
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
  const ULONG rawid_;
  std::list<CDbSubscriber> subscribers_;
  std::unique_ptr<OLECHAR[]> data_;  // no terminator; null when there is no value
  ULONG dataLen_ = 0;
  bool updated_ = false;
  LONG status_ = -1;
  ULONG eventid_ = 0;
  FILETIME timestamp_{};
  bool dirty_ = false;
};

// The indexes of the table share each object through a handle; the object goes with
// its last handle. Handles are only copied and dropped under the data handler's lock.
using DbObjectHandle = std::shared_ptr<CDbObjectType>;
