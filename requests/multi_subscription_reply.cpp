#include "requests/multi_subscription_reply.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/trace.h"
#include "requests/rad_buffer.h"

namespace {

constexpr size_t kStatusBytes = 4;

// A sub-answer's text: "<word> <flags> <event id>", read the way the narrow scan
// "%s %ld %ld" reads it (up to the first NUL). The event id keeps the low 32 bits of
// the number. false when the text does not hold all three parts.
bool ScanEventId(std::string_view text, ULONG* eventId) {
  const std::string copy(text.substr(0, text.find('\0')));
  long flags = 0;
  long id = 0;
  if (std::sscanf(copy.c_str(), "%*s %ld %ld", &flags, &id) != 2) return false;
  *eventId = static_cast<ULONG>(id);
  return true;
}

// One sub-answer from its status and text. A controller that reports success but
// names no event id has not made a subscription we could receive events for.
MultiSubscriptionResult SubAnswer(LONG status, std::string_view text) {
  MultiSubscriptionResult result;
  result.status = status;
  if (FAILED(status)) return result;
  if (!ScanEventId(text, &result.eventId) || result.eventId == 0) {
    result.status = E_UNEXPECTED;
    result.eventId = 0;
    return result;
  }
  result.valid = true;
  return result;
}

USHORT LoadNetU16(const char* at) { return ntohs(LoadU16(reinterpret_cast<const BYTE*>(at))); }
ULONG LoadNetU32(const char* at) { return ntohl(LoadU32(reinterpret_cast<const BYTE*>(at))); }

// Reads the items of an answer with more than one sub-answer into results, in order,
// until one of them does not lie inside the data.
void ReadItems(std::string_view data, std::span<MultiSubscriptionResult> results) {
  size_t offset = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    if (data.size() < kRadItemHeaderSize || offset > data.size() - kRadItemHeaderSize) return;
    const char* item = data.data() + offset;
    const size_t length = LoadNetU16(item);
    const size_t headerLength = static_cast<BYTE>(item[2]) >> 3;
    const size_t pad = static_cast<BYTE>(item[2]) & 0x07;
    const size_t payload = offset + headerLength + (i == 0 ? pad : 0);
    if (offset + length > data.size() || payload + kStatusBytes > data.size()) {
      Trace("RobBrennicServer, multi subscr, item %d outside the answer sz=%d", static_cast<int>(i),
            static_cast<int>(data.size()));
      return;
    }
    const LONG status = static_cast<LONG>(LoadNetU32(data.data() + payload));
    if (length >= kMultiSubscriptionMaxAnswerItem) {
      Trace("RobBrennicServer, multi subscr, input string to large sz=%d", static_cast<int>(length));
      results[i] = MultiSubscriptionResult{};
    } else {
      // The text may run on into the item's filler, up to where the next item starts.
      const size_t textStart = payload + kStatusBytes;
      const size_t textEnd = std::max(std::min(offset + length + pad, data.size()), textStart);
      results[i] = SubAnswer(status, data.substr(textStart, textEnd - textStart));
    }
    offset += length + pad;
  }
}

}  // namespace

void ReadMultiSubscriptionReply(LONG status, ULONG count, std::string_view data,
                                std::span<MultiSubscriptionResult> results) {
  std::fill(results.begin(), results.end(), MultiSubscriptionResult{});
  const std::span<MultiSubscriptionResult> answered = results.first(std::min<size_t>(count, results.size()));
  if (answered.empty()) return;
  if (count == 1) {
    answered[0] = SubAnswer(status, data);
    return;
  }
  ReadItems(data, answered);
}
