// The subscription requests of a session: SUBSCRIBE items (type 3) and the single and
// multi-subscription requests made of them, and the UNSUBSCRIBE request (a type-1
// item), including the form that drops every subscription of this client at once.
//
// SUBSCRIBE payload: "SUBSCRIBE", the url, property and argument (each only when not
// empty), an empty field, the no-data flag ("1" for NoData, "0" for Data and
// BinaryData), the poll time in signed decimal; each field ends in a NUL, and one
// more NUL ends the payload. UNSUBSCRIBE payload: "UNSUBSCRIBE", the url (when not
// empty), an empty field, the event id in signed decimal, and the closing NUL. The
// strings travel one byte per character in the ANSI code page.
//
// Everything here is built in host order; the sender turns it with celox_ram2net.
#pragma once

#include <cstddef>
#include <string>

#include "idl/rob_types.h"
#include "platform/bstr.h"
#include "platform/win_types.h"

// A single subscription request must fit this buffer, head and all.
constexpr size_t kSingleSubscriptionBufferSize = 512;
// A multi-subscription request: at most this many SUBSCRIBE items in this many bytes.
constexpr size_t kMultiSubscriptionAreaSize = 2048;
constexpr size_t kMultiSubscriptionMaxItems = 20;
constexpr ULONG kMultiSubscriptionCid = 0xFFFFFFFF;
// The unsubscribe request that drops every subscription the controller holds for us.
constexpr char16_t kUnsubscribeAllUrl[] = u"/xxx/";
constexpr LONG kUnsubscribeAllEventId = -15;

// What one SUBSCRIBE item asks for. The strings are read, not owned.
struct SubscriptionFields {
  ULONG pollTime;
  BSTR url;
  BSTR property;
  BSTR propertyArg;
  RobContainData containData;
};

// Where FixSubscriptionRADBuffer put an item.
struct SubscriptionItemPlace {
  BYTE* item = nullptr;     // the item header
  BYTE* request = nullptr;  // the RAD head of the request (with the header only)
  BYTE pad = 0;             // filler that brings the item to a multiple of 4 bytes
};

// Lays one SUBSCRIBE item into `destination` of `size` bytes. With `withHeader` the
// item goes 12 bytes in, leaving room for the RAD head (which the caller writes), and
// the result is payload + 16; without it the item starts at `destination` and the
// result is payload + 4. Either way the destination must hold payload + 16 bytes.
// 0 (traced, nothing written) when it does not, or when the contain-data value is
// none of the three.
USHORT FixSubscriptionRADBuffer(BYTE* destination, size_t size, const SubscriptionFields& fields, bool withHeader,
                                SubscriptionItemPlace* place);

// The single subscription request (kind 4, one item, the caller's cid) in `buffer`.
// Returns its length, 0 when FixSubscriptionRADBuffer refused the item.
USHORT BuildSingleSubscriptionRequest(BYTE (&buffer)[kSingleSubscriptionBufferSize], const SubscriptionFields& fields,
                                      ULONG cid);

// The multi-subscription request under construction: SUBSCRIBE items laid one after
// another in a 2048-byte area, each at the previous item's start + length + pad, with
// room for the RAD head before the first. SealMultiSubscriptionRequest then writes
// the head and turns the request to network order; Clear starts an empty batch.
class MultiSubscriptionBatch {
 public:
  MultiSubscriptionBatch() = default;
  MultiSubscriptionBatch(const MultiSubscriptionBatch&) = delete;
  MultiSubscriptionBatch& operator=(const MultiSubscriptionBatch&) = delete;

  // Adds one item at the first free byte. false when the batch already holds
  // kMultiSubscriptionMaxItems items or the item does not fit the space left (the
  // batch is then unchanged); an empty batch refuses only an item that can never be
  // sent this way.
  bool Add(const SubscriptionFields& fields);
  size_t Count() const { return count_; }
  BYTE* RequestStart() { return requestStart_; }
  // Head and items, the pad of the last item included.
  size_t RequestLength() const { return used_; }
  void Clear();

 private:
  BYTE area_[kMultiSubscriptionAreaSize];
  size_t count_ = 0;
  size_t used_ = 0;
  BYTE* requestStart_ = nullptr;  // set by the first item
};

// Writes the head of a multi-subscription request (kind 8, `count` items, cid
// 0xFFFFFFFF) at `start` and turns the `length` bytes of the request to network order
// in place. false when the request is malformed (it may then be partly turned).
bool SealMultiSubscriptionRequest(BYTE* start, size_t length, BYTE count);

// The unsubscribe request (kind 4, one item, the caller's cid).
class UnsubscribeRequest {
 public:
  UnsubscribeRequest(BSTR url, LONG eventId);

  size_t PayloadLength() const { return payload_.size(); }
  // Head, item header and payload (the pad is not carried).
  size_t Size() const;
  // Writes the request in host order into `buffer` of Size() bytes. The payload must
  // fit the item (PayloadLength() <= kRadMaxPayload).
  void Write(BYTE* buffer, ULONG cid) const;

 private:
  std::string payload_;
};
