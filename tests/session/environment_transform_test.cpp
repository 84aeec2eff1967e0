// Environment variables in controller paths: the transformation that
// CAS_TRANSFORM_FILEPATH runs, the question to the controller through the real wait
// object, the per-session cache, and what an unanswered, failed or unusable answer
// leaves. The test thread plays the worker.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "controller_query_harness.h"

using namespace query_test;

namespace {

constexpr char16_t kModPath[] = u"(HOME$)/prog/a.mod";

class EnvironmentTransformTest : public ::testing::Test {
 protected:
  EnvironmentTransformTest() { h_.SetState(sSession); }

  // Runs CAS_TRANSFORM_FILEPATH as the client's waiting call queues it and returns the
  // path the session holds afterwards; the client's answer must be that path.
  std::u16string Transform(const char16_t* path) {
    WaitingRecord record;
    h_.Handle(record.Message(CAS_TRANSFORM_FILEPATH, path));
    EXPECT_TRUE(record.Signalled());
    const std::u16string held(h_.Session().TransformedPath().View());
    const auto completions = record.callback->Completions();
    EXPECT_EQ(completions.size(), 1u);
    if (!completions.empty()) {
      EXPECT_EQ(completions[0].status, S_OK);
      EXPECT_EQ(completions[0].data.text, held);
    }
    return held;
  }
  size_t Questions() const { return h_.Queries(kEnvironmentQuery).size(); }

  ScopedTimeScale scale_{1000};
  std::optional<ScopedWaitObjectClass> waitClass_{std::in_place};
  QueryHarness h_;
};

TEST_F(EnvironmentTransformTest, HomeIsAskedOnceAndThenServedFromTheCache) {
  h_.AnswerEnvironment({{"HOME", u"/hd0a"}, {"TEMP", u"/tmp0"}});
  EXPECT_EQ(Transform(kModPath), u"/hd0a/prog/a.mod");
  EXPECT_EQ(Questions(), 1u);
  EXPECT_EQ(Transform(kModPath), u"/hd0a/prog/a.mod");
  EXPECT_EQ(Transform(u"(HOME$)/other"), u"/hd0a/other");
  EXPECT_EQ(Questions(), 1u) << "the second time the controller is not asked";
  EXPECT_EQ(Transform(u"(TEMP$)x"), u"/tmp0x");
  EXPECT_EQ(Questions(), 2u);
}

TEST_F(EnvironmentTransformTest, TheQuestionIsASynchronousTextGetOfTheVariable) {
  h_.AnswerEnvironment({{"HOME", u"/hd0a"}});
  Transform(kModPath);
  const std::vector<SentQuery> queries = h_.Queries(kEnvironmentQuery);
  ASSERT_EQ(queries.size(), 1u);
  const SentQuery& q = queries[0];
  EXPECT_EQ(q.cmd, "GET");
  EXPECT_EQ(q.url, "/10.1.2.3/DHROOT");
  EXPECT_EQ(q.data, "HOME");
  EXPECT_EQ(q.call.service, 0x202u);
  ASSERT_TRUE(q.call.hasParams);
  EXPECT_NE(q.call.params.pCallback, nullptr) << "the wait object's callback";
  EXPECT_EQ(q.call.params.callType, RobCallType::Sync);
  EXPECT_EQ(q.call.params.timeOut, Ms(timing::kControllerAnswer));
  EXPECT_EQ(q.call.params.userDef, 0u);
  EXPECT_EQ(q.call.params.reserved, 0u);
  EXPECT_EQ(q.call.params.cid, 0u);
}

TEST_F(EnvironmentTransformTest, OnlyAPathOpeningWithAReferenceIsTransformed) {
  h_.AnswerEnvironment({{"HOME", u"/hd0a"}, {"A", u"/va"}, {"", u"/empty"}});
  struct Case {
    const char16_t* path;
    const char16_t* result;
    size_t questions;  // in total, after this case
  };
  const Case cases[] = {
      {u"/hd0a/prog/a.mod", u"/hd0a/prog/a.mod", 0},
      {u"hd0a/prog/a.mod", u"hd0a/prog/a.mod", 0},
      {u"(HOME", u"(HOME", 0},
      {u"(HOME)/prog/a.mod", u"(HOME)/prog/a.mod", 0},
      {u" (HOME$)/a", u" (HOME$)/a", 0},
      {u"(HOME$", u"/hd0a", 1},  // the "$" closes the reference alone
      {u"(HOME$)", u"/hd0a", 1},
      {u"(A$B$/c", u"/va$/c", 2},  // the first "$" ends the name
      {u"($)/x", u"/empty/x", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
    EXPECT_EQ(Transform(c.path), c.result);
    EXPECT_EQ(Questions(), c.questions);
  }
}

TEST_F(EnvironmentTransformTest, AControllerThatDoesNotAnswerInTimeLeavesThePathAndCachesNothing) {
  DebugCapture capture;
  EXPECT_EQ(Transform(kModPath), kModPath);
  EXPECT_TRUE(capture.Contains("CAsyncServer::GetEnvironmentVariable Wait robWait")) << capture.Text();
  // The late answer finds nobody waiting any more (the wait object drops it).
  h_.Link().CompleteSend(0, LinkAnswer{S_OK, u"/late", 0});
  EXPECT_EQ(Transform(kModPath), kModPath);
  EXPECT_EQ(Questions(), 2u) << "nothing was cached";

  h_.AnswerEnvironment({{"HOME", u"/hd0a"}});
  EXPECT_EQ(Transform(kModPath), u"/hd0a/prog/a.mod");
  EXPECT_EQ(Questions(), 3u);
}

TEST_F(EnvironmentTransformTest, AnAnswerThatIsNoStringDropsTheReferenceAndIsNotCached) {
  h_.Answer(kEnvironmentQuery, [](const SentQuery&) { return std::optional<Reply>(Reply{S_OK, std::nullopt}); });
  EXPECT_EQ(Transform(kModPath), u"/prog/a.mod");
  EXPECT_EQ(Transform(kModPath), u"/prog/a.mod");
  EXPECT_EQ(Questions(), 2u);
}

TEST_F(EnvironmentTransformTest, AFailedAnswerIsNoValueEvenWithAText) {
  h_.Answer(kEnvironmentQuery,
            [](const SentQuery&) { return std::optional<Reply>(Reply{ROB_E_LINK_RESULT, u"False"}); });
  EXPECT_EQ(Transform(kModPath), kModPath);
  EXPECT_EQ(Transform(kModPath), kModPath);
  EXPECT_EQ(Questions(), 2u);
}

// Memory runs out while the session copies the controller's value: the path stays as
// it is, nothing is cached, and the next use asks the controller again.
TEST_F(EnvironmentTransformTest, AValueThatCouldNotBeCopiedIsNotCached) {
  constexpr char16_t kValue[] = u"/hd0a-copied";
  constexpr UINT kValueBytes = 12 * sizeof(char16_t);
  // The link's answer and the wait object's copy of it are made before the session's.
  constexpr unsigned kAnswerCopies = 2;
  h_.AnswerEnvironment({{"HOME", kValue}});
  {
    const ScopedBstrAllocationFailure noMemory(kValueBytes, kAnswerCopies);
    EXPECT_EQ(Transform(kModPath), kModPath);
  }
  EXPECT_EQ(Transform(kModPath), u"/hd0a-copied/prog/a.mod");
  EXPECT_EQ(Questions(), 2u);
}

TEST_F(EnvironmentTransformTest, ASendThatFailsIsTracedWithTheNameAndLeavesThePath) {
  h_.AnswerEnvironment({{"HOME", u"/hd0a"}});
  h_.Link().Calls().SetResult(AshlinkOp::Send, E_FAIL);
  DebugCapture capture;
  EXPECT_EQ(Transform(kModPath), kModPath);
  EXPECT_TRUE(capture.Contains("CAsyncServer::GetEnvironmentVariable HOME hr=0x80004005")) << capture.Text();
  EXPECT_FALSE(capture.Contains("Wait robWait"));
}

TEST_F(EnvironmentTransformTest, WithoutAWaitObjectNothingIsAskedAndThePathStays) {
  waitClass_.reset();
  h_.AnswerEnvironment({{"HOME", u"/hd0a"}});
  EXPECT_EQ(Transform(kModPath), kModPath);
  EXPECT_EQ(h_.Link().Calls().Count(AshlinkOp::Send), 0);
}

TEST_F(EnvironmentTransformTest, TheCombinedRequestAnswersEmptyAndHoldsTheTransformedPath) {
  h_.AnswerEnvironment({{"HOME", u"/hd0a"}});
  WaitingRecord record;
  h_.Handle(record.Message(CAS_TRANSFORM_FILEPATH_FTP_USERANDPWD, kModPath));
  EXPECT_TRUE(record.Signalled());
  ASSERT_EQ(record.callback->Completions().size(), 1u);
  EXPECT_EQ(record.callback->Completions()[0].data.text, u"");
  EXPECT_EQ(h_.Session().TransformedPath().View(), u"/hd0a/prog/a.mod");
}

TEST(EnvironmentCache, EachSessionAsksForItself) {
  ScopedTimeScale scale(1000);
  ScopedWaitObjectClass waitClass;
  for (const char16_t* value : {u"/one", u"/two"}) {
    QueryHarness h;
    h.SetState(sSession);
    h.AnswerEnvironment({{"HOME", value}});
    WaitingRecord record;
    h.Handle(record.Message(CAS_TRANSFORM_FILEPATH, kModPath));
    EXPECT_EQ(h.Session().TransformedPath().View(), std::u16string(value) + u"/prog/a.mod");
  }
}

}  // namespace
