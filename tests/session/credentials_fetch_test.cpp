// The FTP credentials fetched at every link-up: the request, the three reply shapes,
// the bounds of the reply's fields, what a failed, unusable, late or missing answer
// leaves, the hand-over to Ferrow, and that no trace line ever shows the password.
// The test thread plays the worker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/status_codes.h"
#include "controller_query_harness.h"
#include "eventdb/client_complete.h"
#include "session/ftp_credentials_callback.h"

using namespace query_test;

namespace {

// Ten blank-separated fields as five label-value pairs; only the values count (user, password,
// then the maximum message size, the options and the second limit), which is how kFromTenFields
// reads it.
constexpr char16_t kTenFields[] = u"user: ftpuser pwd: Pw-7b1c9 max: 8000 opt: 1 lim: 4000";
// A narrow copy of the password in kTenFields, used to search the captured trace text.
constexpr char kPassword[] = "Pw-7b1c9";
// The configured defaults the tests give their sessions.
constexpr char16_t kDefaultUser[] = u"robot";
// The password the session falls back to when the controller's reply is unusable. The trace test
// swaps in kPassword here so that a traced fallback would also show up.
constexpr char16_t kDefaultPassword[] = u"Def-4e2a";

// A snapshot of the five values a session holds after a credentials fetch, so that one comparison
// checks them all.
struct Learned {
  std::u16string user;
  std::u16string password;
  ULONG maxMessageSize;
  ULONG options;
  ULONG secondLimit;
};

// Copies the views into owned strings so the snapshot stays valid after the session stores newer
// values.
Learned LearnedBy(const CAsyncServer& session) {
  return {std::u16string(session.FtpUser().View()), std::u16string(session.FtpPassword().View()),
          session.MaxMessageSize(), session.ControllerOptions(), session.SecondLimit()};
}

// Compares field by field so a failure names the value that differs.
void ExpectLearned(const CAsyncServer& session, const Learned& expected) {
  const Learned got = LearnedBy(session);
  EXPECT_EQ(got.user, expected.user);
  EXPECT_EQ(got.password, expected.password);
  EXPECT_EQ(got.maxMessageSize, expected.maxMessageSize);
  EXPECT_EQ(got.options, expected.options);
  EXPECT_EQ(got.secondLimit, expected.secondLimit);
}

// What kTenFields yields: the second, fourth, sixth, eighth and tenth fields.
const Learned kFromTenFields{u"ftpuser", u"Pw-7b1c9", 8000, 1, 4000};
// What a session holds before any usable answer. The user is still null then, as the time-out test
// checks, and its view reads as empty.
const Learned kNothing{u"", u"", 0, 0, 0};

class CredentialsFetchTest : public ::testing::Test {
 protected:
  // Each session gets defaults before its link-up. The time-out and failed-send tests still expect
  // kNothing, so the defaults are used only when an answer arrives and cannot be used.
  CredentialsFetchTest() { h_.Session().SetFtpDefaults({kDefaultUser, kDefaultPassword}); }

  // Ferrow's recorded calls, filtered down to the hand-over of host, user and password.
  std::vector<FerrowCall> HostAndUserCalls() { return h_.Ferrow().CallsOf(FerrowOp::SetHostAndUser); }

  // Time is scaled down by 1000 so that unanswered waits end quickly. The cross-thread test uses 2
  // for a longer wait.
  ScopedTimeScale scale_{1000};
  QueryHarness h_;
};

// --- The request and a full answer ------------------------------------------------------

TEST_F(CredentialsFetchTest, TenFieldsAreLearnedAndHandedToFerrow) {
  // The answer must be registered before the link-up, because the link-up sends the question.
  h_.AnswerCredentials(kTenFields);
  h_.LinkUp();
  // The link-up reaches the session state after the fetch.
  EXPECT_EQ(h_.State(), sSession);
  ExpectLearned(h_.Session(), kFromTenFields);

  const std::vector<FerrowCall> calls = HostAndUserCalls();
  ASSERT_EQ(calls.size(), 1u);
  // The single number argument of SetHostAndUser is 0.
  EXPECT_EQ(calls[0].numbers, std::vector<LONG>{0});
  // Ferrow gets the controller's address, then the user and password exactly as learned.
  EXPECT_EQ(calls[0].texts, (std::vector<std::u16string>{kIp, u"ftpuser", u"Pw-7b1c9"}));
}

TEST_F(CredentialsFetchTest, TheRequestIsATextGetOfTheControllersCeloxPwdWithItsOwnCallback) {
  h_.AnswerCredentials(kTenFields);
  h_.LinkUp();
  // Exactly one credentials question per link-up.
  const std::vector<SentQuery> queries = h_.Queries(kCredentialsQuery);
  ASSERT_EQ(queries.size(), 1u);
  const SentQuery& q = queries[0];
  EXPECT_EQ(q.cmd, "GET");
  // The controller's address is part of the URL; the request carries no body.
  EXPECT_EQ(q.url, "/10.1.2.3/CONTROLLER");
  EXPECT_EQ(q.data, "");
  EXPECT_EQ(q.call.service, 0x202u);
  ASSERT_TRUE(q.call.hasParams);
  // The session passes its own callback, so the answer comes back asynchronously into it rather
  // than into a shared wait object.
  EXPECT_NE(q.call.params.pCallback, nullptr);
  EXPECT_EQ(q.call.params.callType, RobCallType::Async);
  EXPECT_EQ(q.call.params.timeOut, Ms(timing::kControllerAnswer));
  // userDef carries the session's trace address, the same value the Ferrow-refusal trace prints.
  EXPECT_EQ(q.call.params.userDef, TraceAddress(&h_.Session()));
  EXPECT_EQ(q.call.params.reserved, 0u);
  // cid is all ones here; the environment question sends 0.
  EXPECT_EQ(q.call.params.cid, 0xFFFFFFFFu);
}

TEST_F(CredentialsFetchTest, EveryLinkUpAsksAgainAndTheNewestAnswerWins) {
  h_.AnswerCredentials(kTenFields);
  h_.LinkUp();
  // The second link-up runs through the worker command, because the session is already linked.
  h_.AnswerCredentials(u"user: second pwd: pw2 max: 9000 opt: 0 lim: 100");
  h_.Run(CAS_LINK_UP);
  EXPECT_EQ(h_.Queries(kCredentialsQuery).size(), 2u);
  // All five values are replaced, including the options that drop from 1 to 0.
  ExpectLearned(h_.Session(), {u"second", u"pw2", 9000, 0, 100});
  ASSERT_EQ(HostAndUserCalls().size(), 2u);
  // The second hand-over carries the newer pair.
  EXPECT_EQ(HostAndUserCalls()[1].texts, (std::vector<std::u16string>{kIp, u"second", u"pw2"}));
}

// --- Reply shapes and field bounds --------------------------------------------------------

struct ShapeCase {
  const char* name;
  std::u16string text;
  Learned expected;
  // Each shape case expects either this exact line or no "invalid response" line at all.
  std::string invalidTrace;  // the "invalid response" line; empty when the reply is usable
};

// Each case gets a fresh harness, so the query count and Ferrow history start empty and exactly
// one hand-over is expected.
void ExpectShapes(const std::vector<ShapeCase>& cases) {
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTimeScale scale(1000);
    QueryHarness h;
    h.Session().SetFtpDefaults({kDefaultUser, kDefaultPassword});
    h.AnswerCredentials(c.text);
    // The capture starts after the answer is set up and before the link-up, so it holds only that
    // fetch's trace.
    DebugCapture capture;
    h.LinkUp();
    ExpectLearned(h.Session(), c.expected);
    if (!c.invalidTrace.empty()) {
      EXPECT_TRUE(capture.Contains(c.invalidTrace)) << capture.Text();
    } else {
      EXPECT_FALSE(capture.Contains("invalid response")) << capture.Text();
    }
    // What the session learned is what Ferrow gets.
    const std::vector<FerrowCall> calls = h.Ferrow().CallsOf(FerrowOp::SetHostAndUser);
    // Even an unusable reply leads to one hand-over, carrying the fallback values.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].texts, (std::vector<std::u16string>{kIp, c.expected.user, c.expected.password}));
  }
}

// A controller on none of the default networks (a host a client named) that answers
// nonsense gets no default credentials to fall back on.
TEST(CredentialsFallback, OnlyForControllersOnTheDefaultNetworks) {
  for (const std::u16string& networks : {std::u16string(u"10.0.0.0/8"), std::u16string(u"192.168.0.0/16")}) {
    const bool inside = networks == u"10.0.0.0/8";
    ScopedTimeScale scale(1000);
    QueryHarness h;
    h.Session().SetFtpDefaults({kDefaultUser, kDefaultPassword, networks});
    h.AnswerCredentials(u"nonsense");
    h.LinkUp();
    const std::vector<FerrowCall> calls = h.Ferrow().CallsOf(FerrowOp::SetHostAndUser);
    ASSERT_EQ(calls.size(), 1u);
    const std::vector<std::u16string> given = inside ? std::vector<std::u16string>{kIp, kDefaultUser, kDefaultPassword}
                                                     : std::vector<std::u16string>{kIp, u"", u""};
    EXPECT_EQ(calls[0].texts, given);
  }
}

// The "invalid response" line with its count.
std::string InvalidWith(int count) {
  // ret is the number of fields read before reading stopped.
  return "RobBrennicServer::CGetFtpUserNameAndPwdCb invalid response ret=" + std::to_string(count);
}

TEST(CredentialsReplyShapes, TenEightOrAnyOtherNumberOfFields) {
  // Eight fields set everything but the second limit, which becomes 3800. Any other count falls
  // back to user and password defaults, size 16000 and limit 3800. With nine fields the fifth
  // value (5) is kept. In "a u b p c 9000 d x e 7" reading stops at "x" after seven fields, so
  // ret=7 and even the read 9000 is dropped.
  ExpectShapes({
      {"ten fields", kTenFields, kFromTenFields, ""},
      {"eight fields: the second limit is 3800", u"user: u8 pwd: p8 max: 9000 opt: 3", {u"u8", u"p8", 9000, 3, 3800},
       ""},
      {"four fields: the defaults", u"user: u4 pwd: p4", {kDefaultUser, kDefaultPassword, 16000, 0, 3800},
       InvalidWith(4)},
      {"empty", u"", {kDefaultUser, kDefaultPassword, 16000, 0, 3800}, InvalidWith(0)},
      {"blanks only", u" \t\r\n", {kDefaultUser, kDefaultPassword, 16000, 0, 3800}, InvalidWith(0)},
      {"nine fields: the option word read stays", u"a u b p c 9000 d 5 e", {kDefaultUser, kDefaultPassword, 16000, 5, 3800},
       InvalidWith(9)},
      {"a malformed number ends the reading", u"a u b p c 9000 d x e 7", {kDefaultUser, kDefaultPassword, 16000, 0, 3800},
       InvalidWith(7)},
  });
}

TEST(CredentialsReplyShapes, BlanksOfEveryKindSeparateAndNumbersKeepTheirLow32Bits) {
  // -1 wraps to 0xFFFFFFFF, and +4294967297 keeps its low 32 bits, 1. "12ab" gives 12 and "ab"
  // becomes the next field, a label, so 34 is the options and 5 the limit. The zero unit cuts the
  // text after nine fields, so ret=9 and the options value 2 stays.
  ExpectShapes({
      {"tabs and line ends", u"\tuser:\nu\r\npwd:\vp\fmax:  1 opt: 2 lim: 3\n", {u"u", u"p", 1, 2, 3}, ""},
      {"signs and wrapping", u"a u b p c -1 d +4294967297 e 4294967296", {u"u", u"p", 0xFFFFFFFF, 1, 0}, ""},
      {"a number ends at its first non-digit", u"a u b p c 12ab 34 d 5 e 6", {u"u", u"p", 12, 34, 5}, ""},
      {"the text ends at a zero unit", std::u16string(u"a u b p c 1 d 2 e") + u'\0' + u" 3",
       {kDefaultUser, kDefaultPassword, 16000, 2, 3800}, InvalidWith(9)},
      {"what follows the tenth field is ignored", u"a u b p c 1 d 2 e 3 f g h", {u"u", u"p", 1, 2, 3}, ""},
  });
}

TEST(CredentialsReplyShapes, AFieldOverItsBoundMakesTheReplyUnusable) {
  // 127 units is the longest user or password accepted; "label_1" shows that labels may have 7.
  const std::u16string u127(127, u'u');
  const std::u16string p127(127, u'p');
  const Learned defaults{kDefaultUser, kDefaultPassword, 16000, 0, 3800};
  // One unit too many stops the reading at that field. A 128-unit user gives ret=1 and a 128-unit
  // password gives ret=3. An 8-unit first label gives ret=0, and an 8-unit ninth label gives
  // ret=8, keeping the options value already read.
  ExpectShapes({
      {"user and password of 127, labels of 7", u"label_1 " + u127 + u" label_2 " + p127 + u" label_3 1 l 2 l 3",
       {u127, p127, 1, 2, 3}, ""},
      {"user of 128", u"a " + u127 + u"u b p c 1 d 2 e 3", defaults, InvalidWith(1)},
      {"password of 128", u"a u b " + p127 + u"p c 1 d 2 e 3", defaults, InvalidWith(3)},
      {"first label of 8", u"label_12 u b p c 1 d 2 e 3", defaults, InvalidWith(0)},
      {"ninth label of 8, after eight good fields", u"a u b p c 1 d 2 label_12 3", {kDefaultUser, kDefaultPassword,
       16000, 2, 3800}, InvalidWith(8)},
  });
}

// --- Answers that change nothing ------------------------------------------------------------

TEST(CredentialsUnusableAnswers, AFailedNonTextOrMissingAnswerKeepsThePreviousValues) {
  struct Case {
    const char* name;
    Answerer second;
  };
  // An empty optional means the controller never answers; the others answer with a failed status,
  // a non-text value, or a link-result status carrying otherwise usable text.
  const Case cases[] = {
      {"failed", [](const SentQuery&) { return std::optional<Reply>(Reply{E_FAIL, u"False"}); }},
      {"not a string", [](const SentQuery&) { return std::optional<Reply>(Reply{S_OK, std::nullopt}); }},
      {"link result", [](const SentQuery&) { return std::optional<Reply>(Reply{ROB_E_LINK_RESULT, kTenFields}); }},
      {"no answer in time", [](const SentQuery&) { return std::optional<Reply>(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTimeScale scale(1000);
    QueryHarness h;
    h.AnswerCredentials(kTenFields);
    h.LinkUp();
    // Replaces the answer for the second link-up only; the first link-up has already learned
    // kTenFields.
    h.Answer(kCredentialsQuery, c.second);
    // The capture covers only the second link-up, which must not report an invalid response.
    DebugCapture capture;
    h.Run(CAS_LINK_UP);
    EXPECT_EQ(h.Queries(kCredentialsQuery).size(), 2u);
    ExpectLearned(h.Session(), kFromTenFields);
    EXPECT_EQ(h.Ferrow().CallsOf(FerrowOp::SetHostAndUser).size(), 1u);
    // An unusable answer does not stop the link-up.
    EXPECT_EQ(h.State(), sSession) << "the link-up goes on";
    EXPECT_FALSE(capture.Contains("invalid response"));
  }
}

TEST_F(CredentialsFetchTest, AnAnswerAfterTheTimeOutIsNotTaken) {
  // No answer is registered, so the wait times out.
  h_.LinkUp();  // nobody answers
  EXPECT_EQ(h_.State(), sSession);
  ExpectLearned(h_.Session(), kNothing);
  // The user is still null before the first answer arrives, not an empty string.
  EXPECT_EQ(h_.Session().FtpUser().Get(), nullptr) << "null until the first answer";

  // Delivers the answer to send 0 after the wait has given up; it must change nothing.
  ASSERT_EQ(h_.Link().CompleteSend(0, LinkAnswer{S_OK, kTenFields, 0}), S_OK);
  ExpectLearned(h_.Session(), kNothing);
  EXPECT_TRUE(HostAndUserCalls().empty());
}

TEST_F(CredentialsFetchTest, ASendThatFailsChangesNothing) {
  h_.AnswerCredentials(kTenFields);
  // The link's send fails, so no answer can ever arrive and the defaults are not applied either.
  h_.Link().Calls().SetResult(AshlinkOp::Send, E_FAIL);
  h_.LinkUp();
  EXPECT_EQ(h_.State(), sSession);
  ExpectLearned(h_.Session(), kNothing);
  EXPECT_TRUE(HostAndUserCalls().empty());
}

// --- How the answer arrives ------------------------------------------------------------------

TEST(CredentialsArrival, AnAnswerOnTheLinksThreadAfterSendReturnedIsTaken) {
  ScopedTimeScale scale(2);  // a generous wait: the answer comes from another thread
  QueryHarness h;
  // The responder answers on the link's thread after Send has returned, not inside Send.
  h.Link().SetResponder([](const AshlinkSendCall&) { return std::optional<LinkAnswer>(LinkAnswer{S_OK, kTenFields, 0}); });
  h.LinkUp();
  ExpectLearned(h.Session(), kFromTenFields);
}

TEST_F(CredentialsFetchTest, AProgressReportDoesNotEndTheWaitForTheAnswer) {
  // abort starts at 7 so the test can see that Progress sets it to 0.
  LONG abort = 7;
  h_.Answer(kCredentialsQuery, [&abort](const SentQuery& q) {
    ComPtr<_IRobCallback> callback;
    EXPECT_EQ(q.call.params.pCallback->QueryInterface(IID__IRobCallback,
                                                      reinterpret_cast<void**>(callback.ReleaseAndGetAddressOf())),
              S_OK);
    // The progress report comes before the real answer and must not end the wait.
    EXPECT_EQ(callback->Progress(&abort, 1, 2), S_OK);
    return TextReply(kTenFields);
  });
  h_.LinkUp();
  EXPECT_EQ(abort, 0);
  ExpectLearned(h_.Session(), kFromTenFields);
}

TEST(CredentialsCallback, ANullRecordWakesTheWaiterWithoutCredentials) {
  // A callback built directly, with its own pair of defaults.
  auto callback = ComPtr<CGetFtpUserNameAndPwdCb>(new CGetFtpUserNameAndPwdCb(u"d", u"p"));
  // A null record is refused with E_POINTER, but the wait still ends without credentials.
  EXPECT_EQ(callback->Complete(nullptr), E_POINTER);
  EXPECT_FALSE(callback->WaitForReply(0).has_value());
  // A usable answer that comes later still counts for a later wait.
  RobCompleteData data{};
  data.data.vt = VT_BSTR;
  data.data.bstrVal = SysAllocString(kTenFields);
  EXPECT_EQ(callback->Complete(&data), S_OK);
  // Frees the test's string once Complete has returned.
  VariantClear(&data.data);
  // The later usable answer is what this second wait returns.
  const std::optional<FtpCredentialsReply> reply = callback->WaitForReply(0);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->user, u"ftpuser");
  EXPECT_EQ(reply->secondLimit, 4000u);
}

// --- Ferrow ----------------------------------------------------------------------------------

TEST_F(CredentialsFetchTest, FerrowRefusingTheCredentialsIsTracedWithTheSessionsAddressAndTheValuesStay) {
  h_.AnswerCredentials(kTenFields);
  h_.Ferrow().Calls().SetResult(FerrowOp::SetHostAndUser, E_FAIL);
  DebugCapture capture;
  h_.LinkUp();
  char expected[128];
  // The session's trace address is printed in hex, the same value the request sent as userDef.
  std::snprintf(expected, sizeof expected,
                "CAsyncServer::GetAndSetFtpUserNameAndPassword() Couldn't call SetHostAndUser Ferrow 0x%x",
                TraceAddress(&h_.Session()));
  EXPECT_TRUE(capture.Contains(expected)) << capture.Text();
  // A refusal from Ferrow does not undo what the session learned.
  ExpectLearned(h_.Session(), kFromTenFields);
  EXPECT_EQ(h_.State(), sSession);
}

// --- The password stays out of the trace -------------------------------------------------------

TEST(CredentialsTrace, NoTraceLineCarriesThePasswordWithEveryTraceBitSet) {
  ScopedTimeScale scale(1000);
  // With every trace bit set, every optional trace line is emitted.
  ScopedTraceLevel level(0xFFFFFFFF);
  DebugCapture capture;
  {
    QueryHarness h;
    // The default password equals the reply's password, so tracing a fallback would also expose
    // it.
    h.Session().SetFtpDefaults({kDefaultUser, u"Pw-7b1c9"});
    // Ferrow's refusal adds its own trace line to the checked text.
    h.Ferrow().Calls().SetResult(FerrowOp::SetHostAndUser, E_FAIL);
    h.AnswerCredentials(kTenFields);
    h.LinkUp();
    // An unusable reply that carries the password, and one that falls back to it.
    h.AnswerCredentials(u"user: ftpuser pwd: Pw-7b1c9 max:");
    h.Run(CAS_LINK_UP);
    // 200 more units push the password past 127, making the reply unusable.
    h.AnswerCredentials(u"user: ftpuser pwd: Pw-7b1c9" + std::u16string(200, u'x'));
    h.Run(CAS_LINK_UP);
    // A client asking for the credentials, with a pair that fits and one that does not.
    WaitingRecord fits;
    h.Handle(fits.Message(CAS_FTP_USERANDPWD));
    // A 127-unit user and a password of 8 plus 119 units, both at the bound.
    h.AnswerCredentials(u"a " + std::u16string(127, u'u') + u" b Pw-7b1c9" + std::u16string(119, u'p') +
                        u" c 1 d 2 e 3");
    h.Run(CAS_LINK_UP);
    WaitingRecord tooLong;
    h.Handle(tooLong.Message(CAS_FTP_USERANDPWD));
    // The request made after the 127-unit pair is learned completes once, with E_FAIL.
    ASSERT_EQ(tooLong.callback->Completions().size(), 1u);
    EXPECT_EQ(tooLong.callback->Completions()[0].status, E_FAIL);
  }
  // Proves the capture saw the trace at all, so the missing password below means something.
  EXPECT_TRUE(capture.Contains("invalid response ret=5")) << "the trace was captured";
  EXPECT_TRUE(capture.Contains("CAsynchServerThread::Run() cmd=CAS_FTP_USERANDPWD"));
  EXPECT_FALSE(capture.Contains(kPassword)) << capture.Text();
}

}  // namespace
