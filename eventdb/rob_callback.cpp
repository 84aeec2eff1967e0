#include "eventdb/rob_callback.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/trace.h"
#include "platform/variant.h"

namespace {

// The parts of a SUBSCRIBE answer: "<word> <flags> <event id>".
struct SubscribeAnswer {
  std::u16string_view word;
  LONG flags;
  LONG eventId;
};

// Reads an answer the way the wide scan "%s %ld %ld" does, without a buffer of its
// own: the text ends at its first zero unit; white space (the C locale's: space and
// \t \n \v \f \r) before each part is skipped; the word is a run of other units;
// a number is an optional sign and at least one decimal digit, ending at the first
// unit that is not a digit. Anything after the second number is ignored.
//
// The numbers are 32 bits. A value outside that range keeps its low 32 bits (it is
// taken modulo 2^32 and read as two's complement), so an event id above 0x7FFFFFFF
// that the controller writes as an unsigned number keeps its bits.
class AnswerScanner {
 public:
  explicit AnswerScanner(std::u16string_view text) : rest_(text.substr(0, text.find(u'\0'))) {}

  std::optional<SubscribeAnswer> Scan() {
    SubscribeAnswer answer{};
    if (!Word(&answer.word) || !Number(&answer.flags) || !Number(&answer.eventId)) return std::nullopt;
    return answer;
  }

 private:
  static bool IsSpace(char16_t u) { return u == u' ' || (u >= u'\t' && u <= u'\r'); }
  static bool IsDigit(char16_t u) { return u >= u'0' && u <= u'9'; }

  void SkipSpace() {
    auto it = std::find_if_not(rest_.begin(), rest_.end(), IsSpace);
    rest_.remove_prefix(static_cast<size_t>(it - rest_.begin()));
  }

  bool Word(std::u16string_view* word) {
    SkipSpace();
    const size_t length = static_cast<size_t>(std::find_if(rest_.begin(), rest_.end(), IsSpace) - rest_.begin());
    if (length == 0) return false;
    *word = rest_.substr(0, length);
    rest_.remove_prefix(length);
    return true;
  }

  bool Number(LONG* value) {
    SkipSpace();
    const bool negative = !rest_.empty() && rest_.front() == u'-';
    if (!rest_.empty() && (rest_.front() == u'-' || rest_.front() == u'+')) rest_.remove_prefix(1);
    if (rest_.empty() || !IsDigit(rest_.front())) return false;
    std::uint32_t magnitude = 0;  // unsigned: wraps modulo 2^32 by definition
    while (!rest_.empty() && IsDigit(rest_.front())) {
      magnitude = magnitude * 10u + static_cast<std::uint32_t>(rest_.front() - u'0');
      rest_.remove_prefix(1);
    }
    *value = static_cast<LONG>(negative ? 0u - magnitude : magnitude);
    return true;
  }

  std::u16string_view rest_;
};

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
  const std::optional<SubscribeAnswer> answer = AnswerScanner({text ? text : u"", length}).Scan();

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
