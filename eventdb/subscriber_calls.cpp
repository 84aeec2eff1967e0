#include "eventdb/subscriber_calls.h"

#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "common/trace.h"
#include "eventdb/client_complete.h"
#include "platform/codepage.h"

namespace {

// The Windows last error of a conversion that ran out of memory (ERROR_NOT_ENOUGH_MEMORY).
constexpr int kNotEnoughMemory = 8;

// The "dta=" text of a trace line: "%.48s" prints at most 48 characters.
constexpr size_t kTraceDataChars = 48;

std::u16string_view TextOf(const VARIANT& data) {
  if (data.vt != VT_BSTR || !data.bstrVal) return {};
  return {data.bstrVal, SysStringLen(data.bstrVal)};
}

// `length` units as a byte string of `length` bytes, one ANSI byte per unit. If the
// conversion fails the string keeps the zero bytes it was made with. Null when the
// string cannot be allocated.
BSTR ToByteString(const OLECHAR* data, UINT length) {
  BSTR bytes = SysAllocStringByteLen(nullptr, length);
  if (!bytes || !data) return bytes;
  try {
    const std::string ansi = WideToAnsi({data, length});
    std::memcpy(bytes, ansi.data(), length);
  } catch (const std::bad_alloc&) {
    Trace("wchar2ansi lasterr=%d", kNotEnoughMemory);
  }
  return bytes;
}

// The line written under trace bit 0x200 before a subscriber is called; `text` is the
// data the subscriber gets and `length` the length the line shows.
void TraceOnChange(const CDbSubscriber& s, const RobEventData& record, std::u16string_view text, UINT length) {
  const unsigned evid = record.eventId;
  const unsigned evstat = static_cast<unsigned>(record.status);
  const unsigned udef = s.UserDef();
  const unsigned cb = TraceAddress(s.Sink());
  const unsigned self = TraceAddress(&s);
  switch (s.ContainData()) {
    case RobContainData::Data:
      Trace("OnChange() evid=0x%x evstat=0x%x dta=%.48s dtalen=%d udef=0x%x cb=0x%x this=0x%x\n", evid, evstat,
            TraceCut(text, kTraceDataChars).c_str(), static_cast<int>(length), udef, cb, self);
      break;
    case RobContainData::BinaryData:
      Trace("OnChange() evid=0x%x evstat=0x%x bindata dtalen=%d udef=0x%x cb=0x%x this=0x%x\n", evid, evstat,
            static_cast<int>(length), udef, cb, self);
      break;
    default:
      Trace("OnChange() evid=0x%x evstat=0x%x nodta dtalen=0 udef=0x%x cb=0x%x this=0x%x\n", evid, evstat, udef, cb,
            self);
      break;
  }
}

// Counts the call in the subscriber's in-call count for as long as it runs, however
// it ends.
class InCall {
 public:
  explicit InCall(CDbSubscriber& s) : s_(s) { s_.EnterCall(); }
  ~InCall() { s_.LeaveCall(); }
  InCall(const InCall&) = delete;
  InCall& operator=(const InCall&) = delete;

 private:
  CDbSubscriber& s_;
};

// The guarded call into the client; `throwTrace` names the calling form.
HRESULT CallOnChange(CDbSubscriber& s, RobEventData* record, const char* throwTrace) {
  InCall counted(s);
  try {
    return s.Sink()->OnChange(record);
  } catch (...) {
    Trace(throwTrace, TraceAddress(s.Sink()));
    return S_OK;
  }
}

// What both calls check first. The result to return without calling (S_OK while
// callbacks are disabled, E_UNEXPECTED without a sink); empty when the call may go on.
std::optional<HRESULT> RefusedCall(const CDbSubscriber& s, const std::atomic<bool>& callbacksDisabled) {
  if (callbacksDisabled.load()) return S_OK;
  if (!s.Sink()) return E_UNEXPECTED;
  return std::nullopt;
}

}  // namespace

HRESULT ShapeEventData(RobContainData containData, const OLECHAR* data, UINT length, VARIANT* out) {
  VariantInit(out);
  BSTR shaped = nullptr;
  switch (containData) {
    case RobContainData::Data:
      shaped = SysAllocStringLen(data, length);
      break;
    case RobContainData::BinaryData:
      shaped = ToByteString(data, length);
      break;
    default:
      return S_OK;
  }
  if (!shaped) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  out->bstrVal = shaped;
  return S_OK;
}

HRESULT CallSubscriberWithValue(CDbSubscriber& subscriber, ULONG eventId, const OLECHAR* data, UINT length,
                                const FILETIME& time, HRESULT status, const std::atomic<bool>& callbacksDisabled) {
  if (std::optional<HRESULT> refused = RefusedCall(subscriber, callbacksDisabled)) return *refused;
  RobEventData record{};
  // Shaped before the dirty flag goes, so that a subscriber nobody could call stays dirty.
  if (HRESULT hr = ShapeEventData(subscriber.ContainData(), data, length, &record.data); FAILED(hr)) return hr;
  subscriber.SetDirty(false);
  record.userDef = subscriber.UserDef();
  record.time = time;
  record.status = status;
  record.eventId = eventId;
  if (TraceOn(kTraceSubscriber)) {
    TraceOnChange(subscriber, record, data ? std::u16string_view(data, length) : std::u16string_view(), length);
  }
  const HRESULT hr = CallOnChange(subscriber, &record, "RobBrennicServer threw exception Client OnChange=0x%x");
  VariantClear(&record.data);
  return hr;
}

HRESULT InsertClientEventData(const CDbSubscriber& subscriber, ULONG eventId, BSTR data, HRESULT status,
                              const FILETIME& time, RobEventData* record) {
  if (!record) return E_POINTER;
  *record = RobEventData{};
  record->userDef = subscriber.UserDef();
  const RobContainData containData = subscriber.ContainData();
  if (containData == RobContainData::Data || containData == RobContainData::BinaryData) {
    record->data.vt = VT_BSTR;
    record->data.bstrVal = data;
  }
  record->time = time;
  record->status = status;
  record->eventId = eventId;
  return S_OK;
}

HRESULT CallSubscriberWithRecord(CDbSubscriber& subscriber, RobEventData* record,
                                 const std::atomic<bool>& callbacksDisabled, bool* clientCalled) {
  if (clientCalled) *clientCalled = false;
  if (!record) return E_POINTER;
  if (std::optional<HRESULT> refused = RefusedCall(subscriber, callbacksDisabled)) return *refused;
  const VARIANT given = record->data;
  BSTR bytes = nullptr;
  if (subscriber.ContainData() == RobContainData::BinaryData) {
    const std::u16string_view text = TextOf(given);
    bytes = ToByteString(text.data(), static_cast<UINT>(text.size()));
    if (!bytes) return E_OUTOFMEMORY;
    record->data.vt = VT_BSTR;
    record->data.bstrVal = bytes;
  }
  subscriber.SetDirty(false);
  if (TraceOn(kTraceSubscriber)) {
    const std::u16string_view text = TextOf(record->data);
    TraceOnChange(subscriber, *record, text, static_cast<UINT>(text.size()));
  }
  const HRESULT hr = CallOnChange(subscriber, record, "RobBrennicServer threw exception client OnChange=0x%x");
  if (clientCalled) *clientCalled = true;
  SysFreeString(bytes);
  record->data = given;
  return hr;
}
