/*
 * Builds a completion record carrying the request's userDef and a BSTR answer, then calls the
 * client's _IRobCallback::Complete inside a catch-all guard. The copying form owns its BSTR and
 * frees it; the string form only lends the caller's.
 */
#include "eventdb/client_complete.h"

#include "common/trace.h"
#include "idl/rob_client_callbacks.h"
#include "platform/unknown.h"
#include "platform/variant.h"

namespace {

// Calls Complete on the client's callback with `record`. The query is part of the
// guarded call: it runs client code too. `throwTrace` names the completion form.
HRESULT CallComplete(IUnknown* callback, RobCompleteData* record, const char* throwTrace) {
  try {
    ComPtr<_IRobCallback> client;
    // The QueryInterface is client code too, so it sits inside the try. A failed query is returned
    // unchanged.
    HRESULT hr = ComPtr<IUnknown>(callback).As(IID__IRobCallback, &client);
    if (FAILED(hr)) return hr;
    return client->Complete(record);
  } catch (...) {
    // throwTrace supplies the format; it prints the low 32 bits of the callback's address.
    Trace(throwTrace, TraceAddress(callback));
    return E_FAIL;
  }
}

RobCompleteData NewRecord(const RobInParams& in, HRESULT status, BSTR text) {
  RobCompleteData record{};
  record.status = status;
  record.data.vt = VT_BSTR;
  // The record holds text without copying it; ownership stays with the caller.
  record.data.bstrVal = text;
  record.userDef = in.userDef;
  return record;
}

}  // namespace

HRESULT CompleteWithCopy(RobInParams* in, HRESULT status, const OLECHAR* text, UINT length) {
  if (!in || !in->pCallback) return E_INVALIDARG;
  BSTR copy = SysAllocStringLen(text, length);
  if (!copy) return E_OUTOFMEMORY;
  RobCompleteData record = NewRecord(*in, status, copy);
  HRESULT hr = CallComplete(in->pCallback, &record, "RobBrennicServer threw exception Client Complete=0x%x");
  // Frees the copy once Complete returns, whether the client succeeded, failed or threw.
  VariantClear(&record.data);
  return hr;
}

HRESULT CompleteWithString(RobInParams* in, HRESULT status, BSTR text) {
  if (!in || !in->pCallback) return E_INVALIDARG;
  RobCompleteData record = NewRecord(*in, status, text);
  return CallComplete(in->pCallback, &record, "RobBrennicServer threw exception client Complete=0x%x");
}
