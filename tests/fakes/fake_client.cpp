/*
 * Implements the client fakes. Each call copies what it was handed, including the calling thread's
 * id, into a record, then stores the record and takes its scripted result under calls_'s lock. The
 * test's during function runs after the lock is released, so it can block or throw without
 * stalling the test side.
 */
#include "fakes/fake_client.h"

#include <utility>

#include "fakes/fake_text.h"

namespace {

// Only a VT_BSTR is copied beyond its type. A null BSTR leaves text and bytes empty, and
// SysStringByteLen keeps an odd byte length intact.
VariantRecord CopyOf(const VARIANT& v) {
  VariantRecord copy;
  copy.vt = v.vt;
  if (v.vt == VT_BSTR && v.bstrVal != nullptr) {
    copy.text = BstrText(v.bstrVal);
    copy.bytes.assign(reinterpret_cast<const char*>(v.bstrVal), SysStringByteLen(v.bstrVal));
  }
  return copy;
}

}  // namespace

// --- FakeCallback -----------------------------------------------------------------

FakeCallback::~FakeCallback() = default;

HRESULT FakeCallback::Complete(RobCompleteData* pData) {
  if (pData == nullptr) return E_POINTER;
  CompletionRecord record{pData->status, CopyOf(pData->data), pData->userDef, pData->count,
                          std::this_thread::get_id()};
  std::function<void()> during;
  const HRESULT hr = calls_.Enter(CallbackOp::Complete, [&] {
    completions_.push_back(std::move(record));
    // The function is copied under the lock so that a concurrent SetDuringComplete cannot change
    // it mid-call.
    during = during_;
  });
  // Waiters on the count have already been woken here, and an exception thrown by the function
  // leaves Complete unhandled.
  if (during) during();
  return hr;
}

HRESULT FakeCallback::Progress(LONG* pAbort, ULONG, ULONG) {
  return calls_.Enter(CallbackOp::Progress, [&] {
    // done and total are ignored, and the answer is written only when pAbort is not null.
    if (pAbort != nullptr) *pAbort = abortAnswer_;
  });
}

std::vector<CompletionRecord> FakeCallback::Completions() const {
  return calls_.Locked([&] { return completions_; });
}

void FakeCallback::SetDuringComplete(std::function<void()> f) {
  calls_.Locked([&] { during_ = std::move(f); });
}

void FakeCallback::SetAbortAnswer(LONG abort) {
  calls_.Locked([&] { abortAnswer_ = abort; });
}

// --- FakeEventSink ----------------------------------------------------------------

FakeEventSink::~FakeEventSink() = default;

HRESULT FakeEventSink::OnChange(RobEventData* pData) {
  if (pData == nullptr) return E_POINTER;
  SinkEventRecord record{pData->userDef, CopyOf(pData->data), pData->time, pData->status, pData->eventId,
                         std::this_thread::get_id()};
  std::function<void()> during;
  const HRESULT hr = calls_.Enter(SinkOp::OnChange, [&] {
    events_.push_back(std::move(record));
    during = during_;
  });
  if (during) during();
  return hr;
}

std::vector<SinkEventRecord> FakeEventSink::Events() const {
  return calls_.Locked([&] { return events_; });
}

void FakeEventSink::SetDuringOnChange(std::function<void()> f) {
  calls_.Locked([&] { during_ = std::move(f); });
}
