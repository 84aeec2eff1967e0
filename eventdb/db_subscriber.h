// CDbSubscriber: one client subscription to an item of the event database, held by
// value in the list of the item's object. The database makes it when a client
// subscribes and destroys it when the client unsubscribes or the object goes.
//
// Like everything in the database it is used only with the owning data handler's lock
// held; it has no lock of its own. While a call into the client is in progress (the
// in-call count is not 0) the record must stay where it is: the subscriber calls
// (eventdb/subscriber_calls.h) lower the count through this record when the call
// returns.
#pragma once

#include "idl/rob_client_callbacks.h"
#include "idl/rob_types.h"
#include "platform/unknown.h"

// Bits of a subscription's filter; all others are ignored.
constexpr DWORD kFilterCallAtOnce = 0x1;    // called with the current value when subscribed
constexpr DWORD kFilterStartDirty = 0x4;    // starts dirty; forces a fresh SUBSCRIBE on an existing object
constexpr DWORD kFilterCallFirst = 0x8;     // put at the front of the object's list

class CDbSubscriber {
 public:
  // Copies the client's event parameters and queries ev.pSink for _IRobObjectEvents;
  // the subscriber has no sink when pSink is null, lacks the interface or throws.
  CDbSubscriber(const RobEventParams& ev, DWORD filter, DWORD cookie);

  // The client's parameters as given. riid points at this record's copy of the
  // interface id (or is null); pSink is the pointer the client gave, not a reference:
  // calls go through Sink().
  RobEventParams EventParams() const;
  ULONG UserDef() const { return userDef_; }
  RobContainData ContainData() const { return containData_; }
  void SetContainData(RobContainData value) { containData_ = value; }

  DWORD Filter() const { return filter_; }
  DWORD Cookie() const { return cookie_; }
  // Null when the client gave no usable sink.
  _IRobObjectEvents* Sink() const { return sink_.Get(); }

  // Set: this subscriber gets the next event even if the value has not changed.
  bool Dirty() const { return dirty_; }
  void SetDirty(bool value) { dirty_ = value; }

  // OnChange calls into this subscriber now in progress (the dump's "monitor callback").
  SHORT InCallCount() const { return inCalls_; }
  void EnterCall() { ++inCalls_; }
  void LeaveCall() { --inCalls_; }

 private:
  // The client's parameters are kept field by field, the pointers and the interface id
  // first, so that the record takes 64 bytes: one per subscription, and the database
  // may hold a hundred thousand. riid is kept as iid_, so that copies stay valid.
  IUnknown* pSink_;
  ComPtr<_IRobObjectEvents> sink_;
  IID iid_;
  ULONG subscriptionType_;
  ULONG pollTime_;
  ULONG userDef_;
  RobContainData containData_;
  DWORD filter_;
  DWORD cookie_;
  SHORT inCalls_ = 0;
  bool hasIid_;
  bool dirty_;
};
