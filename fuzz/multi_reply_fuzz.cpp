// Fuzzes ReadMultiSubscriptionReply, the reading of a controller's answer to a
// multi-subscription request.
//
// Input: byte 0 gives the answer's count (0 to 31) and, in its top bit, a failing or a
// succeeding status; byte 1 gives the number of items the request had (1 to 20); the
// rest is the answer's data, copied into a block of exactly its size so that a read
// past the end shows. Every run checks what the results may say: a valid result has a
// status that is not negative and a non-zero event id; an invalid one has no event id;
// and a request item beyond the answer's count stays invalid with 0x8000FFFF.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "fuzz/fuzz_checks.h"
#include "platform/debug_output.h"
#include "requests/multi_subscription_reply.h"
#include "requests/subscription_request.h"

namespace {

// The reader traces every answer it cannot read; millions of such lines would only
// slow the run down.
class Discard : public DebugSink {
 public:
  void Write(std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetDebugSink(std::make_shared<Discard>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const ULONG count = data[0] & 0x1F;
  const LONG status = (data[0] & 0x80) != 0 ? MakeHr(0x80040203) : MakeHr(0x00048004);
  const size_t items = 1 + data[1] % kMultiSubscriptionMaxItems;
  const size_t bytes = size - 2;
  std::unique_ptr<char[]> answer(new char[bytes == 0 ? 1 : bytes]);
  std::copy(data + 2, data + size, answer.get());

  MultiSubscriptionResult results[kMultiSubscriptionMaxItems];
  ReadMultiSubscriptionReply(status, count, std::string_view(answer.get(), bytes), std::span(results, items));

  for (size_t i = 0; i < items; ++i) {
    const MultiSubscriptionResult& r = results[i];
    if (r.valid) {
      FuzzCheck(r.status >= 0, "valid with a failing status");
      FuzzCheck(r.eventId != 0, "valid without an event id");
    } else {
      FuzzCheck(r.eventId == 0, "event id on an invalid result");
    }
    if (i >= count) FuzzCheck(!r.valid && r.status == E_UNEXPECTED, "a result beyond the answer's count");
    if (count == 1 && i == 0 && !r.valid && status < 0) FuzzCheck(r.status == status, "the answer's failure lost");
  }
  return 0;
}
