// CAS_FTP_USERANDPWD: a client asks for the FTP credentials the session holds. The
// client's callback gets "-user <user> -pwd <password>"; the client's event is set in
// every case. The test thread plays the worker.
#include <gtest/gtest.h>

#include <string>

#include "controller_query_harness.h"

using namespace query_test;

namespace {

class CredentialsClientTest : public ::testing::Test {
 protected:
  CredentialsClientTest() { h_.SetState(sSession); }

  // The session learns these credentials from a link-up.
  void Learn(const std::u16string& user, const std::u16string& password) {
    // The user and password are the second and fourth words of the answer, set among filler words.
    h_.AnswerCredentials(u"a " + user + u" b " + password + u" c 1 d 2 e 3");
    // The fake link answers inside Send, so the credentials are stored by the time Run returns.
    h_.Run(CAS_LINK_UP);
    // A failed ASSERT here returns only from Learn; the caller goes on.
    ASSERT_EQ(h_.Session().FtpUser().View(), user);
  }

  // Runs the client's request and returns its one completion.
  CompletionRecord Ask(WaitingRecord& record) {
    h_.Handle(record.Message(CAS_FTP_USERANDPWD));
    EXPECT_TRUE(record.Signalled());
    const auto completions = record.callback->Completions();
    EXPECT_EQ(completions.size(), 1u);
    // An empty record is returned when there is no completion, so the caller's checks fail instead
    // of reading out of range.
    return completions.empty() ? CompletionRecord{} : completions[0];
  }

  ScopedTimeScale scale_{1000};
  QueryHarness h_;
};

// Before any link-up the session holds empty credentials. The text keeps its template, with two
// spaces where the user would be.
TEST_F(CredentialsClientTest, BeforeAnyAnswerTheClientGetsAFailureWithEmptyCredentials) {
  WaitingRecord record;
  const CompletionRecord c = Ask(record);
  EXPECT_EQ(c.status, E_FAIL);
  EXPECT_EQ(c.data.vt, VT_BSTR);
  EXPECT_EQ(c.data.text, u"-user  -pwd ");
  EXPECT_EQ(c.userDef, 0x51u);
  // The request is answered from what the session holds; the link is never asked.
  EXPECT_EQ(h_.Link().Calls().Count(AshlinkOp::Send), 0) << "nothing is fetched here";
}

TEST_F(CredentialsClientTest, TheLearnedCredentialsReachTheClientWithItsUserValue) {
  Learn(u"ftpuser", u"Pw-7b1c9");
  WaitingRecord record;
  const CompletionRecord c = Ask(record);
  EXPECT_EQ(c.status, S_OK);
  EXPECT_EQ(c.data.text, u"-user ftpuser -pwd Pw-7b1c9");
  EXPECT_EQ(c.userDef, 0x51u);
  // Only the record's own pointer is left holding the callback.
  EXPECT_EQ(record.callback->RefCount(), 1u) << "the worker released the message's reference";
}

// The status is E_FAIL, yet the text still carries the credentials.
TEST_F(CredentialsClientTest, AUserOfOneCharacterIsAFailureThatStillShowsTheCredentials) {
  Learn(u"u", u"p");
  WaitingRecord record;
  const CompletionRecord c = Ask(record);
  EXPECT_EQ(c.status, E_FAIL);
  EXPECT_EQ(c.data.text, u"-user u -pwd p");
}

TEST_F(CredentialsClientTest, APairOfAtMost243CharactersFitsAndALongerOneIsRefusedNotCut) {
  struct Case {
    size_t passwordChars;
    HRESULT status;
    size_t textChars;
  };
  // Each case reuses h_, and Learn replaces the previous credentials. The text is "-user " (6
  // characters), the user (127), " -pwd " (6) and the password. With 116 that is 255 characters
  // and it fits. With 117 it would be 256, so the request is refused with an empty text instead of
  // a cut one.
  for (const Case& c : {Case{116, S_OK, 255}, Case{117, E_FAIL, 0}, Case{127, E_FAIL, 0}}) {
    SCOPED_TRACE(c.passwordChars);
    const std::u16string user(127, u'u');
    const std::u16string password(c.passwordChars, u'p');
    Learn(user, password);
    WaitingRecord record;
    const CompletionRecord got = Ask(record);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.data.text.size(), c.textChars);
    if (c.status == S_OK) {
      EXPECT_EQ(got.data.text, u"-user " + user + u" -pwd " + password);
    }
  }
}

// A message with no callback: the event is still set, and the record's unused callback gets no
// completion.
TEST_F(CredentialsClientTest, WithoutACallbackOnlyTheEventIsSet) {
  WaitingRecord record;
  auto msg = NewSessionMessage(CAS_FTP_USERANDPWD);
  msg->SetEvent(record.event);
  h_.Handle(std::move(msg));
  EXPECT_TRUE(record.Signalled());
  EXPECT_TRUE(record.callback->Completions().empty());
}

}  // namespace
