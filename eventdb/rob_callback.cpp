#include "eventdb/rob_callback.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "common/trace.h"
#include "common/wide_scanner.h"
#include "platform/variant.h"

namespace {

// The parts of a SUBSCRIBE answer: "<word> <flags> <event id>".
struct SubscribeAnswer {
  std::u16string_view word;
  LONG flags;
  LONG eventId;
};

// Reads an answer the way the wide scan "%s %ld %ld" does (common/wide_scanner.h),
// without a buffer of its own. Anything after the second number is ignored. A
// number outside 32 bits keeps its low 32 bits, so an event id above 0x7FFFFFFF
// that the controller writes as an unsigned number keeps its bits.
std::optional<SubscribeAnswer> ScanAnswer(std::u16string_view text) {
  SubscribeAnswer answer{};
  WideScanner scanner(text);
  scanner.Word(&answer.word);
  scanner.Number(&answer.flags);
  scanner.Number(&answer.eventId);
  if (scanner.Converted() != 3) return std::nullopt;
  return answer;
}

// Replaces the record's text by `word` followed by a counted zero unit. Left as it
// is when the new string cannot be made: the numbers are what the caller needs.
void ReplaceTextByWord(VARIANT& data, std::u16string_view word) {
  const UINT units = static_cast<UINT>(word.size());
  BSTR replacement = SysAllocStringLen(nullptr, units + 1);  // zero-filled
  if (!replacement) return;
  std::copy(word.begin(), word.end(), replacement);
  SysFreeString(data.bstrVal);
  data.bstrVal = replacement;
}

}  // namespace

// --- CRobCallback -------------------------------------------------------------------

HRESULT CRobCallback::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid != IID_IUnknown && riid != IID__IRobCallback) {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  *ppv = static_cast<_IRobCallback*>(this);
  AddRef();
  return S_OK;
}

ULONG CRobCallback::AddRef() { return ++refs_; }

ULONG CRobCallback::Release() {
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

// --- CSubscriberResponder -------------------------------------------------------------

HRESULT CSubscriberResponder::Complete(RobCompleteData* pData) {
  if (!pData) return E_POINTER;
  const BSTR text = pData->data.vt == VT_BSTR ? pData->data.bstrVal : nullptr;
  const UINT length = SysStringLen(text);
  if (length > kLongAnswerUnits) Trace("BrennicServer CRobCallback::Complete, input string to long");
  const std::optional<SubscribeAnswer> answer = ScanAnswer({text ? text : u"", length});

  CriticalSectionLock hold(lock_);
  completed_ = true;
  eventId_ = 0;
  status_ = pData->status;
  if (answer) {
    flags_ = answer->flags;
    if (SUCCEEDED(pData->status)) eventId_ = answer->eventId;
    ReplaceTextByWord(pData->data, answer->word);
  }
  return S_OK;
}

HRESULT CSubscriberResponder::Progress(LONG* pAbort, ULONG, ULONG) {
  if (pAbort) *pAbort = 0;
  return S_OK;
}

HRESULT CSubscriberResponder::Outcome(ULONG* eventId, LONG* flags) const {
  CriticalSectionLock hold(lock_);
  if (!completed_) return E_FAIL;
  if (eventId) *eventId = static_cast<ULONG>(eventId_);
  if (flags) *flags = flags_;
  return status_;
}
