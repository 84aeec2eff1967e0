#include "requests/subscription_request.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/trace.h"
#include "platform/codepage.h"
#include "requests/rad_buffer.h"

namespace {

constexpr char kSubscribeWord[] = "SUBSCRIBE";
constexpr char kUnsubscribeWord[] = "UNSUBSCRIBE";

std::u16string_view View(BSTR s) { return {s ? s : u"", SysStringLen(s)}; }

// Appends a field and its NUL.
void AppendField(std::string& payload, std::string_view field) {
  payload += field;
  payload += '\0';
}

// Appends a string field and its NUL, unless it is empty: then it is left out.
void AppendOptional(std::string& payload, BSTR s) {
  if (SysStringLen(s) != 0) AppendField(payload, WideToAnsi(View(s)));
}

std::string Decimal(LONG value) {
  char text[12];
  std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
  return text;
}

// "1" when the subscriber wants no data, "0" when it wants text or bytes.
std::optional<std::string_view> NoDataFlag(RobContainData containData) {
  switch (containData) {
    case RobContainData::NoData:
      return "1";
    case RobContainData::Data:
    case RobContainData::BinaryData:
      return "0";
  }
  Trace("Error no such case in switch data=%d", static_cast<int>(containData));
  return std::nullopt;
}

std::optional<std::string> SubscribePayload(const SubscriptionFields& fields) {
  const std::optional<std::string_view> flag = NoDataFlag(fields.containData);
  if (!flag) return std::nullopt;
  std::string payload;
  AppendField(payload, kSubscribeWord);
  AppendOptional(payload, fields.url);
  AppendOptional(payload, fields.property);
  AppendOptional(payload, fields.propertyArg);
  AppendField(payload, "");
  AppendField(payload, *flag);
  AppendField(payload, Decimal(static_cast<LONG>(fields.pollTime)));
  payload += '\0';
  return payload;
}

}  // namespace

// The room test is the same with or without the head, so that an item that fits a
// later place in a batch would also have fitted its first place.
USHORT FixSubscriptionRADBuffer(BYTE* destination, size_t size, const SubscriptionFields& fields, bool withHeader,
                                SubscriptionItemPlace* place) {
  const std::optional<std::string> payload = SubscribePayload(fields);
  if (!payload) return 0;
  const size_t need = payload->size() + kRadHeaderSize + kRadItemHeaderSize;
  if (payload->size() > kRadMaxPayload || size < need) {
    Trace("Error init rad for subscription, buffer size=%d, need=%d", static_cast<int>(size), static_cast<int>(need));
    return 0;
  }
  BYTE* item = withHeader ? destination + kRadHeaderSize : destination;
  std::memcpy(item + kRadItemHeaderSize, payload->data(), payload->size());
  place->item = item;
  place->request = withHeader ? destination : nullptr;
  place->pad = BuildRadItemHeader(item, payload->size(), kRadItemSubscribe);
  return static_cast<USHORT>(item - destination + kRadItemHeaderSize + payload->size());
}

USHORT BuildSingleSubscriptionRequest(BYTE (&buffer)[kSingleSubscriptionBufferSize], const SubscriptionFields& fields,
                                      ULONG cid) {
  SubscriptionItemPlace place;
  const USHORT length = FixSubscriptionRADBuffer(buffer, sizeof buffer, fields, true, &place);
  if (length != 0) BuildRadHeader(buffer, kRadKindSingle, 1, cid);
  return length;
}

// --- MultiSubscriptionBatch -----------------------------------------------------------

// Every place in the area is a multiple of 4 bytes from its start, and the area's size
// is one too, so an item that passes the room test still fits with its pad.
bool MultiSubscriptionBatch::Add(const SubscriptionFields& fields) {
  if (count_ == kMultiSubscriptionMaxItems) return false;
  const bool first = count_ == 0;
  SubscriptionItemPlace place;
  const USHORT written = FixSubscriptionRADBuffer(area_ + used_, sizeof area_ - used_, fields, first, &place);
  if (written == 0) return false;
  if (first) requestStart_ = place.request;
  std::memset(area_ + used_ + written, 0, place.pad);  // the filler goes out with the request
  ++count_;
  used_ += written + place.pad;
  return true;
}

void MultiSubscriptionBatch::Clear() {
  count_ = 0;
  used_ = 0;
  requestStart_ = nullptr;
}

bool SealMultiSubscriptionRequest(BYTE* start, size_t length, BYTE count) {
  if (!start || length < kRadHeaderSize) return false;
  BuildRadHeader(start, kRadKindMultiSubscription, count, kMultiSubscriptionCid);
  return celox_ram2net(start, length);
}

// --- UnsubscribeRequest ---------------------------------------------------------------

UnsubscribeRequest::UnsubscribeRequest(BSTR url, LONG eventId) {
  AppendField(payload_, kUnsubscribeWord);
  AppendOptional(payload_, url);
  AppendField(payload_, "");
  AppendField(payload_, Decimal(eventId));
  payload_ += '\0';
}

size_t UnsubscribeRequest::Size() const { return kRadHeaderSize + kRadItemHeaderSize + payload_.size(); }

void UnsubscribeRequest::Write(BYTE* buffer, ULONG cid) const {
  BuildRadHeader(buffer, kRadKindSingle, 1, cid);
  BuildRadItemHeader(buffer + kRadHeaderSize, payload_.size(), kRadItemCommand);
  std::memcpy(buffer + kRadHeaderSize + kRadItemHeaderSize, payload_.data(), payload_.size());
}
