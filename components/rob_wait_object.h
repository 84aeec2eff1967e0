// CRobWait: the wait object (CLSID_RobWait). One request waits through it for the
// controller's answer:
//
//   Init(in, record)   remembers the caller's callback (in->pCallback, may be null),
//                      its userDef, and the record that is to receive the answer;
//   QueryInterface     for _IRobCallback gives the callback to hand to the link;
//   Wait(in, record)   returns S_OK once that callback has been completed, or
//                      ROB_E_WAIT_TIMEOUT when in->timeOut ms (kRobWaitDefault when 0)
//                      have passed.
//
// When the link completes the callback (on any thread), the caller's own callback is
// completed with the answer's status, a deep copy of its data, its count and the
// caller's userDef; that record (a callback may change its text) is then handed into
// the requester's record, and the waiter is woken. Only the first completion counts.
// Neither Wait nor the release of the wait object waits for the caller's callback
// beyond the wait's time-out: a callback still running when the time runs out lets
// the wait fail, and its record then goes nowhere.
//
// Lifetime. The callback is a separate object that shares the wait state with the
// wait object by reference count, so the link may hold it beyond the wait object and
// complete it late. The caller's record is written only while it is still the
// caller's: between Init and the end of Wait, or until the wait object is released.
// A completion after Wait has timed out is dropped (the requester has already
// reported the failure); one after the wait object was released without a Wait still
// completes the caller's callback.
#pragma once

#include <atomic>
#include <memory>

#include "components/rob_wait.h"
#include "idl/rob_client_callbacks.h"
#include "platform/class_table.h"
#include "platform/hresult.h"
#include "platform/unknown.h"

// Wait's result when the answer did not come in time (HRESULT_FROM_WIN32(ERROR_TIMEOUT)).
constexpr HRESULT ROB_E_WAIT_TIMEOUT = MakeHr(0x800705B4);

class RobWaitState;

class CRobWait final : public IRobWait {
 public:
  // A new wait object with one reference; null when memory runs out.
  static ComPtr<CRobWait> Create();

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // E_POINTER for a null argument; E_UNEXPECTED when already Init'ed; E_INVALIDARG
  // when in->pCallback is this object's own callback; a failure of querying
  // in->pCallback for _IRobCallback is returned as it is.
  HRESULT Init(RobInParams* in, RobCompleteData* out) override;
  // E_POINTER for a null argument; E_UNEXPECTED before Init; E_INVALIDARG for a
  // record other than Init's.
  HRESULT Wait(RobInParams* in, RobCompleteData* out) override;

 private:
  CRobWait(std::shared_ptr<RobWaitState> state, ComPtr<_IRobCallback> callback);
  ~CRobWait();

  std::atomic<ULONG> refs_{1};
  std::shared_ptr<RobWaitState> state_;
  ComPtr<_IRobCallback> callback_;  // the link-side callback; shares state_
};

// The class object the host registers under CLSID_RobWait.
ComPtr<IClassFactory> CreateRobWaitClassObject();
