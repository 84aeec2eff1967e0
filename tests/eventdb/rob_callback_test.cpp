/*
 * Tests the COM plumbing of CRobCallback and how CSubscriberResponder reads a completion record.
 * Responder holds the single reference the data handler would, Answer builds a record that owns
 * its text, and OutcomeOf reads status, flags and event id after Complete. A text that scans fully
 * as a word and two numbers yields those numbers, and the record's text is cut to the word plus a
 * counted zero unit. Any shorter scan leaves the text untouched and yields flags and event id 0. A
 * failing status yields event id 0, and answers over 1024 units are traced but still scanned.
 */
#include "eventdb/rob_callback.h"

#include <gtest/gtest.h>

#include <climits>
#include <cwchar>
#include <string>
#include <vector>

#include "common/trace.h"
#include "fakes/fake_text.h"
#include "platform/debug_output.h"

namespace {

// One success code other than S_OK and one failing code, to show that the status passes through to
// the outcome unchanged.
constexpr HRESULT kTrueStatus = MakeHr(0x00048000);
constexpr HRESULT kRefused = MakeHr(0xC0040401);

// A CRobCallback that tells when it is destroyed, to see that Release deletes it
// through the virtual destructor.
class DestructionProbe : public CRobCallback {
 public:
  explicit DestructionProbe(bool* destroyed) : destroyed_(destroyed) {}
  HRESULT Complete(RobCompleteData*) override { return S_OK; }
  HRESULT Progress(LONG*, ULONG, ULONG) override { return S_OK; }

 private:
  // Private, so only the last Release can end the probe; the flag it sets is the only sign the
  // tests have of that.
  ~DestructionProbe() override { *destroyed_ = true; }
  bool* destroyed_;
};

// One responder, referenced for the test's life the way the data handler holds it.
class Responder {
 public:
  // The count starts at zero, so this AddRef makes the wrapper the only holder, and the Release in
  // the destructor deletes the responder.
  Responder() : p_(new CSubscriberResponder(nullptr)) { p_->AddRef(); }
  ~Responder() { p_->Release(); }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  CSubscriberResponder* operator->() const { return p_; }

 private:
  CSubscriberResponder* p_;
};

// A completion record that owns its answer text, as the wait object's would.
class Answer {
 public:
  Answer(HRESULT status, const std::u16string& text) {
    record_.status = status;
    record_.data.vt = VT_BSTR;
    // The view carries the full length, so texts with embedded zero units keep them; the
    // incomplete-answer cases depend on this.
    record_.data.bstrVal = SysAllocString(std::u16string_view(text));
  }
  // Frees the string even where Complete has shortened it in place, so every case ends with no
  // leak.
  ~Answer() { VariantClear(&record_.data); }
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  RobCompleteData* Get() { return &record_; }
  // Read by the string's stored length, so a zero unit that Complete put after the word shows up
  // as the last unit.
  std::u16string Text() const { return BstrText(record_.data.bstrVal); }

 private:
  RobCompleteData record_{};
};

struct Outcome {
  HRESULT hr;
  ULONG eventId;
  LONG flags;
};

Outcome OutcomeOf(const Responder& r) {
  // Sentinels that make visible an Outcome call that writes nothing, as the before-Complete test
  // checks.
  Outcome o{S_OK, 0xDEAD, -7};
  o.hr = r->Outcome(&o.eventId, &o.flags);
  return o;
}

TEST(RobCallbackTest, AnswersIUnknownAndCallbackWithItselfAndNothingElse) {
  bool destroyed = false;
  CRobCallback* cb = new DestructionProbe(&destroyed);
  void* unknown = nullptr;
  void* callback = nullptr;
  // Starts non-null so the test can see that a refused query clears the out pointer.
  void* other = reinterpret_cast<void*>(1);

  ASSERT_EQ(cb->QueryInterface(IID_IUnknown, &unknown), S_OK);
  ASSERT_EQ(cb->QueryInterface(IID__IRobCallback, &callback), S_OK);
  EXPECT_EQ(cb->QueryInterface(IID__IRobObjectEvents, &other), E_NOINTERFACE);
  // A null out pointer takes no reference, which the two Releases below confirm by reaching 0.
  EXPECT_EQ(cb->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

  EXPECT_EQ(unknown, static_cast<_IRobCallback*>(cb));
  EXPECT_EQ(callback, static_cast<_IRobCallback*>(cb));
  EXPECT_EQ(other, nullptr);
  // Made with 0 references; the two successful queries hold one each.
  EXPECT_EQ(cb->Release(), 1u);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(cb->Release(), 0u);
  EXPECT_TRUE(destroyed);
}

TEST(RobCallbackTest, CountStartsAtZeroAndLastReleaseDeletes) {
  bool destroyed = false;
  CRobCallback* cb = new DestructionProbe(&destroyed);
  EXPECT_EQ(cb->AddRef(), 1u);
  EXPECT_EQ(cb->AddRef(), 2u);
  EXPECT_EQ(cb->Release(), 1u);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(cb->Release(), 0u);
  EXPECT_TRUE(destroyed);
}

TEST(SubscriberResponderTest, BeforeCompleteTheOutcomeFailsAndGivesNothing) {
  Responder r;
  Outcome o = OutcomeOf(r);
  EXPECT_EQ(o.hr, E_FAIL);
  EXPECT_EQ(o.eventId, 0xDEADu);
  EXPECT_EQ(o.flags, -7);
  EXPECT_EQ(r->Outcome(nullptr, nullptr), E_FAIL);
}

TEST(SubscriberResponderTest, KeepsItsOwner) {
  // A made-up address that is only compared, never used as an object.
  auto* owner = reinterpret_cast<CBrennicDataHndl*>(0x1000);
  CSubscriberResponder* r = new CSubscriberResponder(owner);
  r->AddRef();
  EXPECT_EQ(r->Owner(), owner);
  r->Release();
}

TEST(SubscriberResponderTest, FullAnswerKeepsNumbersAndLeavesTheWordWithACountedZero) {
  struct Case {
    const char* name;
    HRESULT status;
    std::u16string text;
    LONG flags;
    ULONG eventId;
    std::u16string word;
  } cases[] = {
      {"plain", S_OK, u"ab 0 17", 0, 17, u"ab"},
      {"success status", kTrueStatus, u"SUBSCRIBED 3 42", 3, 42, u"SUBSCRIBED"},
      {"negative status keeps event id 0", kRefused, u"ab 0 17", 0, 0, u"ab"},
      {"leading and mixed white space", S_OK, u" \t\r\nw\v-5\f +42", -5, 42, u"w"},
      {"trailing text ignored", S_OK, u"ab 1 2xyz 9", 1, 2, u"ab"},
      {"signs", S_OK, u"x +7 -0", 7, 0, u"x"},
      {"word of any other units", S_OK, u"\u00e9-1,\u20ac 4 5", 4, 5, u"\u00e9-1,\u20ac"},
      {"digits as the word", S_OK, u"12 34 56", 34, 56, u"12"},
      {"unsigned event id keeps its bits", S_OK, u"w 4294967295 3000000000", -1, 3000000000u, u"w"},
      {"32-bit extremes", S_OK, u"w -2147483648 2147483648", INT_MIN, 0x80000000u, u"w"},
      {"wider values keep their low 32 bits", S_OK, u"w 99999999999 -4294967297",
       static_cast<LONG>(99999999999ull % (1ull << 32)), 0xFFFFFFFFu, u"w"},
  };
  // For the widest case, 99999999999 minus 23 × 2^32 leaves 1215752191 as flags, and -4294967297,
  // which is -(2^32 + 1), leaves 0xFFFFFFFF as event id.
  for (const Case& c : cases) {
    Responder r;
    Answer answer(c.status, c.text);

    EXPECT_EQ(r->Complete(answer.Get()), S_OK) << c.name;

    Outcome o = OutcomeOf(r);
    EXPECT_EQ(o.hr, c.status) << c.name;
    EXPECT_EQ(o.flags, c.flags) << c.name;
    EXPECT_EQ(o.eventId, c.eventId) << c.name;
    EXPECT_EQ(answer.Get()->data.vt, VT_BSTR) << c.name;
    // The zero unit is counted in the string's length, so the text is the word followed by one
    // u'\0'.
    EXPECT_EQ(answer.Text(), c.word + u'\0') << c.name;
  }
}

TEST(SubscriberResponderTest, IncompleteAnswerKeepsOnlyTheStatusAndTheText) {
  struct Case {
    const char* name;
    std::u16string text;
  } cases[] = {
      {"empty", u""},
      {"white space only", u" \t\n "},
      {"word only", u"ab"},
      {"one number", u"ab 1"},
      {"number stops at a non-digit", u"ab 12x 5"},
      {"sign without digits", u"ab - 5"},
      {"sign before a letter", u"ab 1 +x"},
      {"second number missing after white space", u"ab 1 \t"},
      {"text ends at a zero unit", std::u16string(u"ab 1\0 2", 7)},
      {"zero unit after the word", std::u16string(u"ab\0 1 2", 7)},
      {"full-width digits are no digits", u"ab \uff11 2"},
  };
  // Each incomplete text is tried under both statuses: a failing status changes only the outcome's
  // status, never how the text is kept.
  for (HRESULT status : {S_OK, kRefused}) {
    for (const Case& c : cases) {
      Responder r;
      Answer answer(status, c.text);

      EXPECT_EQ(r->Complete(answer.Get()), S_OK) << c.name;

      Outcome o = OutcomeOf(r);
      EXPECT_EQ(o.hr, status) << c.name;
      EXPECT_EQ(o.flags, 0) << c.name;
      EXPECT_EQ(o.eventId, 0u) << c.name;
      EXPECT_EQ(answer.Text(), c.text) << c.name;
    }
  }
}

TEST(SubscriberResponderTest, AnswerWithoutTextCompletesWithItsStatus) {
  Responder r;
  RobCompleteData record{};
  record.status = kRefused;
  EXPECT_EQ(r->Complete(&record), S_OK);
  // A record without text is left as it was: no string is made for it.
  EXPECT_EQ(record.data.vt, VT_EMPTY);
  Outcome o = OutcomeOf(r);
  EXPECT_EQ(o.hr, kRefused);
  EXPECT_EQ(o.eventId, 0u);

  record.data.vt = VT_BSTR;  // a null string is an empty one
  record.status = S_OK;
  EXPECT_EQ(r->Complete(&record), S_OK);
  EXPECT_EQ(record.data.bstrVal, nullptr);
  EXPECT_EQ(OutcomeOf(r).hr, S_OK);
}

TEST(SubscriberResponderTest, NullRecordIsRefusedAndLeavesItIncomplete) {
  Responder r;
  EXPECT_EQ(r->Complete(nullptr), E_POINTER);
  EXPECT_EQ(OutcomeOf(r).hr, E_FAIL);
}

TEST(SubscriberResponderTest, LaterAnswerReplacesTheEarlierOne) {
  Responder r;
  Answer first(S_OK, u"a 1 2");
  Answer second(kRefused, u"b 3 4");
  ASSERT_EQ(r->Complete(first.Get()), S_OK);
  ASSERT_EQ(r->Complete(second.Get()), S_OK);
  // The second answer wins completely: its flags 3 stay, but its failing status forces event id 0
  // instead of 4.
  Outcome o = OutcomeOf(r);
  EXPECT_EQ(o.hr, kRefused);
  EXPECT_EQ(o.flags, 3);
  EXPECT_EQ(o.eventId, 0u);
}

TEST(SubscriberResponderTest, LongAnswerIsTracedAndStillScanned) {
  struct Case {
    size_t units;
    bool traced;
  } cases[] = {{1024, false}, {1025, true}, {2000, true}};
  // The tail " 3 4" takes 4 units, so the word is 1020 x's at 1024 units. The trace starts only
  // above 1024, and the scan still finds 3 and 4.
  for (const Case& c : cases) {
    const std::u16string tail = u" 3 4";
    const std::u16string word(c.units - tail.size(), u'x');
    Responder r;
    Answer answer(S_OK, word + tail);
    ASSERT_EQ(answer.Text().size(), c.units);
    DebugCapture capture;

    ASSERT_EQ(r->Complete(answer.Get()), S_OK);

    std::vector<std::string> expected;
    if (c.traced) expected.push_back("BrennicServer CRobCallback::Complete, input string to long");
    EXPECT_EQ(capture.Pieces(), expected) << c.units;
    Outcome o = OutcomeOf(r);
    EXPECT_EQ(o.flags, 3) << c.units;
    EXPECT_EQ(o.eventId, 4u) << c.units;
    EXPECT_EQ(answer.Text(), word + u'\0') << c.units;
  }
}

TEST(SubscriberResponderTest, LongAnswerThatIsNotFullIsTracedToo) {
  Responder r;
  // Without numbers the text stays whole, yet its length alone triggers the trace.
  Answer answer(S_OK, std::u16string(2000, u'y'));
  DebugCapture capture;
  ASSERT_EQ(r->Complete(answer.Get()), S_OK);
  EXPECT_TRUE(capture.Contains("input string to long"));
  EXPECT_EQ(answer.Text(), std::u16string(2000, u'y'));
}

// The scan reads what the C library's wide scan "%ls %ld %ld" reads, for numbers that
// fit in 32 bits.
TEST(SubscriberResponderTest, ReadsWhatTheWideScanReads) {
  const std::u16string inputs[] = {
      u"ab 0 17", u"  ab\t-1\n+2", u"ab 1", u"ab 12x 5", u"ab -x 5", u"ab 1 2 3", u"ab 1 -", u"a b c",
      u"+ 1 2",   u"- - -",        u"x 0009 -0", u"",  u" ",        u"\u00e4\u00f6 5 6", u"q\x0b" u"1\x0c" u"2",
  };
  for (const std::u16string& in : inputs) {
    std::wstring wide(in.begin(), in.end());
    // A token can be no longer than the whole input, so in.size() + 1 units always hold it with
    // its terminator.
    std::vector<wchar_t> word(in.size() + 1);
    long first = 0;
    long second = 0;
    // swscanf counts the fields it filled. Only 3 matches a full scan; any other count, including
    // the end-of-input result for "" and " ", must leave the text unchanged.
    const int read = std::swscanf(wide.c_str(), L"%ls %ld %ld", word.data(), &first, &second);

    Responder r;
    Answer answer(S_OK, in);
    ASSERT_EQ(r->Complete(answer.Get()), S_OK);
    Outcome o = OutcomeOf(r);
    const std::string name(in.begin(), in.end());
    if (read == 3) {
      EXPECT_EQ(o.flags, first) << name;
      EXPECT_EQ(o.eventId, static_cast<ULONG>(second)) << name;
      EXPECT_EQ(answer.Text(), std::u16string(word.data(), word.data() + std::wcslen(word.data())) + u'\0') << name;
    } else {
      EXPECT_EQ(answer.Text(), in) << name;
      EXPECT_EQ(o.eventId, 0u) << name;
    }
  }
}

TEST(SubscriberResponderTest, ProgressAsksToGoOn) {
  Responder r;
  LONG abort = 5;
  // Progress always writes 0 to the abort flag so the link goes on, and it accepts a null flag
  // pointer.
  EXPECT_EQ(r->Progress(&abort, 1, 2), S_OK);
  EXPECT_EQ(abort, 0);
  EXPECT_EQ(r->Progress(nullptr, 0, 0), S_OK);
  EXPECT_EQ(OutcomeOf(r).hr, E_FAIL);  // progress is no completion
}

}  // namespace
