// The server's own _IRobCallback objects.
//
// CRobCallback is the IUnknown part: an interlocked reference count and the interface
// answers. Objects are made with new and a count of 0; whoever queries them for
// _IRobCallback holds the first reference, and the last Release deletes them.
//
// CSubscriberResponder receives the controller's answer to one SUBSCRIBE request. The
// data handler makes one per request, hands it down as the request's pCallback, waits
// for the request (the wait object completes it, possibly on a controller link
// thread) and reads the outcome. Its fields are kept under its own lock, so a late
// Complete from a link thread never races with a reader.
#pragma once

#include <atomic>

#include "idl/rob_client_callbacks.h"
#include "idl/rob_types.h"
#include "platform/critical_section.h"

class CBrennicDataHndl;

class CRobCallback : public _IRobCallback {
 public:
  CRobCallback(const CRobCallback&) = delete;
  CRobCallback& operator=(const CRobCallback&) = delete;

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

 protected:
  CRobCallback() = default;
  virtual ~CRobCallback() = default;

 private:
  std::atomic<ULONG> refs_{0};
};

class CSubscriberResponder final : public CRobCallback {
 public:
  // Answers longer than this many code units are traced (and still scanned).
  static constexpr UINT kLongAnswerUnits = 1024;

  explicit CSubscriberResponder(CBrennicDataHndl* owner) : owner_(owner) {}

  // The controller's answer: "<word> <flags> <event id>". When all three parts are
  // there, the numbers are kept (the event id only for a status that is not a failure)
  // and pData's text is replaced by the word alone, its length counting a terminating
  // zero. The status is kept in every case. E_POINTER for a null record; else S_OK.
  HRESULT Complete(RobCompleteData* pData) override;
  // Stores 0 in *pAbort (go on); S_OK.
  HRESULT Progress(LONG* pAbort, ULONG done, ULONG total) override;

  // What the request came to: E_FAIL when Complete has not been received; otherwise
  // the status it brought, with the event id and the flags given out (either pointer
  // may be null). The event id is the 32-bit pattern of the number in the answer.
  HRESULT Outcome(ULONG* eventId, LONG* flags) const;

  CBrennicDataHndl* Owner() const { return owner_; }

 private:
  ~CSubscriberResponder() override = default;

  mutable CriticalSection lock_;
  LONG status_ = 0;
  LONG flags_ = 0;
  LONG eventId_ = 0;
  CBrennicDataHndl* const owner_;
  bool completed_ = false;
};
