// The controller's answer to a multi-subscription request: one sub-answer per
// SUBSCRIBE item of the request, in item order. The answer's data is a byte string.
//
// With a count of 1 the whole string is the one sub-answer's text, "<word> <flags>
// <event id>", and the answer's status is its status. Otherwise the string is a run
// of RAD items in network order, one per sub-answer: each payload holds the status
// (u32) and then that text. The first item's payload starts header length + pad bytes
// after the item, every later one header length bytes after its own item; each item
// starts length + pad bytes after the one before.
//
// The string comes from the controller and is not trusted: every step stays inside
// its bytes. An item whose header, status or body would lie outside the string ends
// the reading, and it and every sub-answer after it stay invalid with 0x8000FFFF.
#pragma once

#include <span>
#include <string_view>

#include "platform/hresult.h"
#include "platform/win_types.h"

// A sub-answer item this long or longer is not read; its status becomes 0x8000FFFF.
constexpr size_t kMultiSubscriptionMaxAnswerItem = 500;

struct MultiSubscriptionResult {
  ULONG eventId = 0;       // the controller's event id, when valid
  LONG status = E_UNEXPECTED;
  bool valid = false;
};

// Fills one result per request item from the answer (its status, its count and its
// data's bytes). A result is valid only when its status is not negative and its text
// names a non-zero event id; a successful status without one becomes 0x8000FFFF, as
// does every result the answer leaves out (a count below the number of results).
void ReadMultiSubscriptionReply(LONG status, ULONG count, std::string_view data,
                                std::span<MultiSubscriptionResult> results);
