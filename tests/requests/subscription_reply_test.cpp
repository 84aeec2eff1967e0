// Reading the controller's answer to a multi-subscription request: the plain text of a
// single sub-answer, the run of RAD items of several, and above all answers that do
// not hold what they claim. Answers are handed over as exactly-sized strings, so a
// read past the end shows under AddressSanitizer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/debug_output.h"
#include "requests/multi_subscription_reply.h"
#include "wire_bytes.h"

using namespace request_test;

namespace {

constexpr LONG kFailed = static_cast<LONG>(0x80040203);
constexpr LONG kNoDataOk = 0x00048004;

std::string Text(Wire& wire) { return {wire.Bytes().begin(), wire.Bytes().end()}; }

// One sub-answer item as the controller lays it: status, text, NUL, filled with NULs
// to a multiple of 4 bytes so that its pad is 0.
Wire& SubAnswer(Wire& wire, LONG status, std::string_view text) {
  const unsigned used = 4 + 4 + static_cast<unsigned>(text.size()) + 1;
  const unsigned length = (used + 3) / 4 * 4;
  return wire.ItemHead(length, 0, 2).U32(static_cast<ULONG>(status)).Text(text).Zeros(length - used + 1);
}

std::vector<MultiSubscriptionResult> Read(LONG status, ULONG count, const std::string& data, size_t items) {
  std::vector<MultiSubscriptionResult> results(items);
  ReadMultiSubscriptionReply(status, count, data, results);
  return results;
}

void ExpectValid(const MultiSubscriptionResult& r, ULONG eventId, LONG status = S_OK) {
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(r.eventId, eventId);
  EXPECT_EQ(r.status, status);
}

void ExpectInvalid(const MultiSubscriptionResult& r, LONG status) {
  EXPECT_FALSE(r.valid);
  EXPECT_EQ(r.eventId, 0u);
  EXPECT_EQ(r.status, status);
}

// --- One sub-answer: the whole string is its text -------------------------------------------

struct SingleCase {
  const char* name;
  LONG status;
  std::string text;
  bool valid;
  ULONG eventId;
  LONG resultStatus;
};

TEST(MultiSubscriptionReply, ASingleSubAnswerIsTheAnswerTextWithTheAnswerStatus) {
  const SingleCase cases[] = {
      {"plain", S_OK, "OK 0 77", true, 77, S_OK},
      {"no-data success", kNoDataOk, "OK 1 9", true, 9, kNoDataOk},
      {"unsigned id keeps its bits", S_OK, "OK 1 4294967295", true, 0xFFFFFFFF, S_OK},
      {"white space and signs", S_OK, "  W\t+1 \n-15", true, 0xFFFFFFF1, S_OK},
      {"failure", kFailed, "ERR 0 5", false, 0, kFailed},
      {"success without numbers", S_OK, "TRUE", false, 0, E_UNEXPECTED},
      {"success with event id 0", S_OK, "OK 0 0", false, 0, E_UNEXPECTED},
      {"text ends at its NUL", S_OK, std::string("OK 0\0 12", 8), false, 0, E_UNEXPECTED},
      {"empty", S_OK, "", false, 0, E_UNEXPECTED},
  };
  for (const SingleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto results = Read(c.status, 1, c.text, 1);
    EXPECT_EQ(results[0].valid, c.valid);
    EXPECT_EQ(results[0].eventId, c.eventId);
    EXPECT_EQ(results[0].status, c.resultStatus);
  }
}

TEST(MultiSubscriptionReply, ACountOf1LeavesTheOtherItemsOfTheBatchUnanswered) {
  const auto results = Read(S_OK, 1, "OK 0 31", 3);
  ExpectValid(results[0], 31);
  ExpectInvalid(results[1], E_UNEXPECTED);
  ExpectInvalid(results[2], E_UNEXPECTED);
}

// --- Several sub-answers: RAD items -------------------------------------------------------------

TEST(MultiSubscriptionReply, ItemsAreReadInOrderWithTheirOwnStatus) {
  Wire wire;
  SubAnswer(wire, S_OK, "OK 0 101");
  SubAnswer(wire, kFailed, "ERR 0 0");
  SubAnswer(wire, kNoDataOk, "OK 1 103");
  SubAnswer(wire, S_OK, "OK 0");  // success, but no event id
  const auto results = Read(S_OK, 4, Text(wire), 4);
  ExpectValid(results[0], 101);
  ExpectInvalid(results[1], kFailed);
  ExpectValid(results[2], 103, kNoDataOk);
  ExpectInvalid(results[3], E_UNEXPECTED);
}

TEST(MultiSubscriptionReply, TheFirstPayloadStartsAfterHeaderAndPadTheOthersAfterTheHeader) {
  Wire wire;
  // First item: length 14, pad 2, two filler bytes before the status; the next item
  // starts 16 bytes in. Its text runs on into the two bytes of the pad.
  wire.ItemHead(14, 2, 2).Zeros(2).U32(S_OK).Text("A 0 5").U8(0);
  // Second item: pad 3 is not skipped before its status, only after it.
  wire.ItemHead(17, 3, 2).U32(S_OK).Text("B 0 66").Zeros(3 + 3);
  SubAnswer(wire, S_OK, "C 0 7");
  const auto results = Read(S_OK, 3, Text(wire), 3);
  ExpectValid(results[0], 5);
  ExpectValid(results[1], 66);
  ExpectValid(results[2], 7);
}

TEST(MultiSubscriptionReply, AnItemOf500BytesOrMoreIsNotReadButTheNextOneIs) {
  DebugCapture capture;
  Wire wire;
  wire.ItemHead(500, 0, 2).U32(S_OK).Text("OK 0 1").Zeros(500 - 14);
  wire.ItemHead(496, 0, 2).U32(S_OK).Text("OK 0 2").Zeros(496 - 14);
  SubAnswer(wire, S_OK, "OK 0 3");
  const auto results = Read(S_OK, 3, Text(wire), 3);
  ExpectInvalid(results[0], E_UNEXPECTED);
  ExpectValid(results[1], 2);
  ExpectValid(results[2], 3);
  EXPECT_TRUE(capture.Contains("RobBrennicServer, multi subscr, input string to large sz=500"));
}

TEST(MultiSubscriptionReply, AnItemLongerThanTheAnswerEndsTheReadingThere) {
  DebugCapture capture;
  Wire wire;
  SubAnswer(wire, S_OK, "OK 0 11");
  wire.ItemHead(200, 0, 2).U32(S_OK).Text("OK 0 12").U8(0);  // claims 200 bytes, has 16
  const auto results = Read(S_OK, 3, Text(wire), 3);
  ExpectValid(results[0], 11);
  ExpectInvalid(results[1], E_UNEXPECTED);
  ExpectInvalid(results[2], E_UNEXPECTED);
  EXPECT_TRUE(capture.Contains("RobBrennicServer, multi subscr, item 1 outside the answer"));
}

// Answers that point outside themselves, each after one good sub-answer.
struct OutsideCase {
  const char* name;
  std::vector<BYTE> tail;
};

TEST(MultiSubscriptionReply, AnAnswerThatPointsOutsideItselfLeavesTheRestInvalid) {
  const OutsideCase cases[] = {
      {"nothing after the first item", {}},
      {"half an item header", Wire().U16(12).Bytes()},
      {"header without a status", Wire().ItemHead(8, 0, 2).Bytes()},
      {"status cut short", Wire().ItemHead(8, 0, 2).U16(0).Bytes()},
      {"header length beyond the end", Wire().U16(8).U8(0xF8).U8(4).U32(0).Bytes()},
  };
  for (const OutsideCase& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire;
    SubAnswer(wire, S_OK, "OK 0 21");
    std::string data = Text(wire);
    data.append(c.tail.begin(), c.tail.end());
    const auto results = Read(S_OK, 3, data, 3);
    ExpectValid(results[0], 21);
    ExpectInvalid(results[1], E_UNEXPECTED);
    ExpectInvalid(results[2], E_UNEXPECTED);
  }
}

TEST(MultiSubscriptionReply, APadThatStepsPastTheEndOnlyInvalidatesWhatFollows) {
  Wire wire;
  SubAnswer(wire, S_OK, "OK 0 7");
  wire.ItemHead(14, 3, 2).U32(S_OK).Text("A 0 8").U8(0);  // the last item, without its filler
  const auto results = Read(S_OK, 3, Text(wire), 3);
  ExpectValid(results[0], 7);
  ExpectValid(results[1], 8);
  ExpectInvalid(results[2], E_UNEXPECTED);
}

TEST(MultiSubscriptionReply, AnItemOfLength0IsReadAgainAndAgainButTheReadingEnds) {
  Wire wire;
  wire.ItemHead(0, 0, 2).U32(S_OK).Text("A 0 8").U8(0);
  const auto results = Read(S_OK, 20, Text(wire), 20);
  for (const MultiSubscriptionResult& r : results) ExpectInvalid(r, E_UNEXPECTED);
}

TEST(MultiSubscriptionReply, TheCountNeverReadsBeyondTheBatchNorFillsBeyondTheAnswer) {
  Wire wire;
  SubAnswer(wire, S_OK, "OK 0 1");
  SubAnswer(wire, S_OK, "OK 0 2");
  SubAnswer(wire, S_OK, "OK 0 3");
  const std::string data = Text(wire);

  const auto fewer = Read(S_OK, 30, data, 2);  // the answer claims more than was asked
  ExpectValid(fewer[0], 1);
  ExpectValid(fewer[1], 2);

  const auto more = Read(S_OK, 2, data, 4);  // the answer leaves items out
  ExpectValid(more[0], 1);
  ExpectValid(more[1], 2);
  ExpectInvalid(more[2], E_UNEXPECTED);
  ExpectInvalid(more[3], E_UNEXPECTED);

  for (const MultiSubscriptionResult& r : Read(S_OK, 0, data, 3)) ExpectInvalid(r, E_UNEXPECTED);
}

TEST(MultiSubscriptionReply, ResultsOfAnEarlierBatchDoNotSurvive) {
  std::vector<MultiSubscriptionResult> results(2);
  results[1] = {55, S_OK, true};
  ReadMultiSubscriptionReply(S_OK, 1, "OK 0 4", results);
  ExpectValid(results[0], 4);
  ExpectInvalid(results[1], E_UNEXPECTED);
}

}  // namespace
