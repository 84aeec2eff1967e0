// The FTP credentials request byte for byte, as the link gets it at a link-up, and
// the scanner of the controller's reply: where reading stops and why.
#include <gtest/gtest.h>

#include <string>

#include "requests/credentials_request.h"
#include "session_fixture.h"
#include "wire_bytes.h"

using namespace request_test;

namespace {

class CredentialsRequestTest : public SessionFixture {};

// The 35-byte payload needs 1 byte to reach 36, so the item head records 39 with a pad of 1. The
// correlation id is all ones rather than any caller's.
TEST_F(CredentialsRequestTest, TheLinkUpSendsGetControllerCeloxPwdWithTheCorrelationIdAllOnes) {
  Handle(NewSessionMessage(CAS_LINK_UP));  // nobody answers: the worker waits its (scaled) time
  ASSERT_EQ(link_->Sends().size(), 1u);
  const AshlinkSendCall send = link_->Sends()[0];
  const std::string payload("GET\0/10.1.2.3/CONTROLLER\0CeloxPwd\0\0", 35);
  Wire expected;
  expected.Head(12, 4, 1, 0xFFFFFFFF).ItemHead(4 + 35, 1, 1).Text(payload);
  EXPECT_EQ(send.buffer, expected.Bytes());
  EXPECT_EQ(send.service, 0x202u);
}

TEST(CredentialsUrl, NamesTheControllerByItsAddress) {
  EXPECT_EQ(CredentialsUrl(u"10.1.2.3"), u"/10.1.2.3/CONTROLLER");
  EXPECT_EQ(CredentialsUrl(u"127.0.0.1"), u"/127.0.0.1/CONTROLLER");
}

// Ten fields are five label and value pairs: user, password and three decimal numbers.
TEST(CredentialsReplyScanner, ReadsTheTenFieldsInOrder) {
  const CredentialsReplyScan scan = ScanCredentialsReply(u"user: ftpuser pwd: Pw-7b1c9 max: 8000 opt: 1 lim: 4000");
  EXPECT_EQ(scan.count, 10);
  EXPECT_FALSE(scan.overlong);
  EXPECT_EQ(scan.values.user, u"ftpuser");
  EXPECT_EQ(scan.values.password, u"Pw-7b1c9");
  EXPECT_EQ(scan.values.maxMessageSize, 8000u);
  EXPECT_EQ(scan.values.optionWord, 1u);
  EXPECT_EQ(scan.values.secondLimit, 4000u);
}

// The count stops at the field that fails. A 128-unit user still counts its label, giving 1, and
// an 8-unit label counts nothing, giving 0. Only a length failure sets overlong; a missing or
// non-numeric value does not.
TEST(CredentialsReplyScanner, StopsAtTheFirstMissingMalformedOrOverlongField) {
  struct Case {
    const char* name;
    std::u16string text;
    int count;
    bool overlong;
  };
  const std::u16string u127(127, u'u');
  const Case cases[] = {
      {"empty", u"", 0, false},
      {"blanks", u" \t\n\v\f\r ", 0, false},
      {"user of 127", u"a " + u127, 2, false},
      {"user of 128", u"a " + u127 + u"u", 1, true},
      {"label of 7", u"label_7 u", 2, false},
      {"label of 8", u"label_08 u", 0, true},
      {"password of 128 after a good user", u"a " + u127 + u" b " + u127 + u"p", 3, true},
      {"a sign without digits", u"a u b p c + d", 5, false},
      {"letters where a number goes", u"a u b p c x", 5, false},
      {"a zero unit ends the text", std::u16string(u"a u") + u'\0' + u" b p", 2, false},
      {"a label of 8 after eight fields", u"a u b p c 1 d 2 label_08 3", 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CredentialsReplyScan scan = ScanCredentialsReply(c.text);
    EXPECT_EQ(scan.count, c.count);
    EXPECT_EQ(scan.overlong, c.overlong);
  }
}

// Worked case: 99999999999 is 23 times 2^32 plus 1215752191, so only that remainder is kept. "-1"
// wraps to 0xFFFFFFFF, and "007" is read as decimal 7.
TEST(CredentialsReplyScanner, NumbersAreDecimalAndKeepTheirLow32Bits) {
  struct Case {
    const char16_t* number;
    ULONG value;
  };
  const Case cases[] = {{u"0", 0},           {u"-0", 0},         {u"+17", 17},
                        {u"4294967295", 0xFFFFFFFF}, {u"4294967296", 0}, {u"99999999999", 1215752191},
                        {u"-1", 0xFFFFFFFF}, {u"0x10", 0},       {u"007", 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.number, c.number + std::char_traits<char16_t>::length(c.number)));
    // Two label and value pairs and one label come first, so the number under test is the sixth
    // field, the maximum message size.
    const CredentialsReplyScan scan = ScanCredentialsReply(std::u16string(u"a u b p c ") + c.number);
    EXPECT_GE(scan.count, 6);  // "0x10": the "x10" after the 0 is read as the next label
    EXPECT_EQ(scan.values.maxMessageSize, c.value);
  }
}

}  // namespace
