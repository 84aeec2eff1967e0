// IRobWait: the wait object through which one request waits for the controller's
// answer. Created per request (CLSID_RobWait). Besides IRobWait it answers
// QueryInterface for _IRobCallback: that callback is what the caller hands to the
// controller link as RobInParams::pCallback.
#pragma once

#include "idl/rob_client_callbacks.h"
#include "idl/rob_guids.h"
#include "idl/rob_types.h"
#include "platform/guid.h"
#include "platform/unknown.h"

extern const CLSID CLSID_RobWait;
extern const IID IID_IRobWait;

struct IRobWait : IUnknown {
  // Slot 3. in: the caller's parameters (in->pCallback is completed with the answer,
  // in->timeOut bounds Wait); out: the record that is to receive the answer.
  virtual HRESULT Init(RobInParams* in, RobCompleteData* out) = 0;
  // Slot 4. Returns once the wait object's _IRobCallback has been completed, or when
  // in->timeOut has run out (a failure). On success *out holds status, data (VT_BSTR)
  // and count, and in->pCallback has been completed with them.
  virtual HRESULT Wait(RobInParams* in, RobCompleteData* out) = 0;

 protected:
  ~IRobWait() = default;
};

template <>
inline const IID& IidOf<IRobWait>() {
  return IID_IRobWait;
}
