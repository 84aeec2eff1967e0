// Commands end to end: a client's GET, SET, READ, WRITE and QSEND travel over the
// real controller link to the simulated controller, and the answers come back to the
// client's callback. What goes wrong on the way (an unknown item, a refused request,
// a link that is down) reaches the client as a status, and the session carries on; a
// controller that stops answering or sends garbage is in reconnect_test.cpp.
#include <string>

#include "common/status_codes.h"
#include "e2e_fixture.h"
#include "platform/codepage.h"

namespace e2e {
namespace {

constexpr HRESULT kNotFound = MakeHr(0x80070490);
constexpr char16_t kUnknownUrl[] = u"/ctrl/RAPID/T_ROB1/user/nothing";
constexpr char16_t kTaskUrl[] = u"/ctrl/RAPID/T_ROB1";

using CommandsTest = EndToEndTest;

Answer Await(const FakeCallback* callback) { return AwaitCompletion(callback, S_OK); }

CComBSTR ByteString(const std::string& bytes) {
  return CComBSTR::Attach(SysAllocStringByteLen(bytes.data(), static_cast<UINT>(bytes.size())));
}

TEST_F(CommandsTest, GetAnswersWithTheControllersText) {
  ServerClient client = ConnectClient();
  const Answer answer = SendCmd(client.server.Get(), u"GET", kSpeedUrl);
  EXPECT_EQ(answer.status, S_OK) << Describe(answer);
  EXPECT_EQ(answer.vt, VT_BSTR);
  EXPECT_EQ(answer.text, u"100");
}

// READ goes out as a binary GET: the controller's bytes come back as a byte string,
// NUL, 0xff and 0x80 included.
TEST_F(CommandsTest, ReadGivesTheBinaryItemByteForByte) {
  ServerClient client = ConnectClient();
  const Answer answer = SendCmd(client.server.Get(), u"READ", kBlobUrl);
  EXPECT_EQ(answer.status, S_OK) << Describe(answer);
  EXPECT_EQ(answer.bytes, std::string(kBlobBytes, sizeof kBlobBytes));
}

TEST_F(CommandsTest, SetChangesTheControllerAndGetReadsItBack) {
  ServerClient client = ConnectClient();
  const Answer set = SendCmd(client.server.Get(), u"SET", kSpeedUrl, kValue, u"250");
  EXPECT_EQ(set.status, S_OK) << Describe(set);
  EXPECT_EQ(set.text, u"TRUE");
  EXPECT_EQ(Controller().Value(Key(kSpeedUrl)), "250");

  const Answer get = SendCmd(client.server.Get(), u"GET", kSpeedUrl);
  EXPECT_EQ(get.status, S_OK) << Describe(get);
  EXPECT_EQ(get.text, u"250");
}

// WRITE takes the raw bytes of its argument, an odd count with NUL, 0xff and 0x80
// among them, and READ gives the same bytes back.
TEST_F(CommandsTest, WriteStoresRawBytesAndReadGivesThemBack) {
  ServerClient client = ConnectClient();
  const std::string bytes("\x80\x00\xff\x41\x00", 5);
  const CComBSTR data = ByteString(bytes);
  const Answer write = Await(StartCmd(client.server.Get(), u"WRITE", kBlobUrl, data).Get());
  EXPECT_EQ(write.status, S_OK) << Describe(write);
  EXPECT_EQ(Controller().Value(Key(kBlobUrl)), bytes);

  const Answer read = SendCmd(client.server.Get(), u"READ", kBlobUrl);
  EXPECT_EQ(read.status, S_OK) << Describe(read);
  EXPECT_EQ(read.bytes, bytes);
}

TEST_F(CommandsTest, AnUnknownItemFailsWithTheControllersStatusAndTheSessionGoesOn) {
  ServerClient client = ConnectClient();
  const int requestsBefore = Controller().Stats().requests;
  const Answer unknown = SendCmd(client.server.Get(), u"GET", kUnknownUrl);
  ASSERT_TRUE(unknown.came);
  EXPECT_EQ(unknown.status, kNotFound) << Describe(unknown);
  EXPECT_EQ(Controller().Stats().requests, requestsBefore + 1);

  const Answer known = SendCmd(client.server.Get(), u"GET", kSpeedUrl);
  EXPECT_EQ(known.status, S_OK) << Describe(known);
  EXPECT_EQ(known.text, u"100");
  EXPECT_EQ(client.States().back(), u"CONNECTED");
}

// Requests the session refuses never reach the controller; the client's callback gets
// the status and the session's text.
TEST_F(CommandsTest, RefusedCommandsReachTheCallbackWithStatusAndText) {
  struct Case {
    const char* what;
    std::u16string cmd;
    std::u16string url;
    HRESULT status;
    std::string text;
  };
  const Case cases[] = {
      {"one-character url", u"GET", u"/", E_INVALIDARG, "SendCmd invalid url or cmd"},
      {"one-character command", u"G", kSpeedUrl, E_INVALIDARG, "SendCmd invalid url or cmd"},
  };
  ServerClient client = ConnectClient();
  const int requestsBefore = Controller().Stats().requests;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = SendCmd(client.server.Get(), c.cmd, c.url);
    ASSERT_TRUE(answer.came);
    EXPECT_EQ(answer.status, c.status) << Describe(answer);
    EXPECT_NE(WideToAnsi(answer.text).find(c.text), std::string::npos) << Describe(answer);
  }
  EXPECT_EQ(Controller().Stats().requests, requestsBefore);
  const Answer after = SendCmd(client.server.Get(), u"GET", kSpeedUrl);
  EXPECT_EQ(after.text, u"100") << Describe(after);
}

// While the link is down the session refuses commands itself, without touching the
// link; once the controller takes connections again the server reconnects and the
// same command goes through.
TEST_F(CommandsTest, ACommandWhileTheLinkIsDownIsRefusedUntilTheServerReconnects) {
  ServerClient client = ConnectClient();
  const size_t statesBefore = client.States().size();
  ASSERT_EQ(Controller().SetRefusing(true), S_OK);
  ASSERT_EQ(Controller().DropLinks(), S_OK);
  ASSERT_TRUE(WaitStateAfter(client, statesBefore, u"NOTCONNECTED") != 0);

  const int requestsBefore = Controller().Stats().requests;
  const Answer refused = SendCmd(client.server.Get(), u"GET", kSpeedUrl);
  ASSERT_TRUE(refused.came);
  EXPECT_EQ(refused.status, ROB_E_NOT_CONNECTED) << Describe(refused);
  EXPECT_EQ(refused.text, u"False");
  EXPECT_EQ(Controller().Stats().requests, requestsBefore);

  const size_t statesDown = client.States().size();
  ASSERT_EQ(Controller().SetRefusing(false), S_OK);
  ASSERT_TRUE(WaitStateAfter(client, statesDown, u"CONNECTED") != 0) << "the server did not reconnect";
  const Answer after = SendCmd(client.server.Get(), u"GET", kSpeedUrl);
  EXPECT_EQ(after.status, S_OK) << Describe(after);
  EXPECT_EQ(after.text, u"100");
}

// A client's QSEND is a plain text command to the controller; it names no proxy slot,
// so no slot opens.
TEST_F(CommandsTest, QsendReachesTheControllerAndItsAnswerComesBack) {
  ServerClient client = ConnectClient();
  const int requestsBefore = Controller().Stats().requests;
  const Answer answer = SendCmd(client.server.Get(), u"QSEND", kTaskUrl, u"Task", u"hello task");
  EXPECT_EQ(answer.status, S_OK) << Describe(answer);
  EXPECT_EQ(answer.text, u"TRUE");
  EXPECT_EQ(Controller().Stats().requests, requestsBefore + 1);
  EXPECT_TRUE(Controller().OpenSlots().empty());
}

// The controller reports its maximum message size with the credentials at link-up;
// data of exactly that size goes out, one character more is refused with a text that
// names the size the request would have had.
TEST_F(CommandsTest, TheControllersMessageSizeLimitsTheData) {
  constexpr ULONG kLimit = 64;
  SimConfig config = DefaultController(FtpRoot().string());
  config.maxMessageSize = kLimit;
  ASSERT_NO_FATAL_FAILURE(RestartController(config));
  ServerClient client = ConnectClient();

  const std::u16string fits(kLimit, u'7');
  const Answer sent = SendCmd(client.server.Get(), u"SET", kSpeedUrl, kValue, fits);
  EXPECT_EQ(sent.status, S_OK) << Describe(sent);
  EXPECT_EQ(Controller().Value(Key(kSpeedUrl)), WideToAnsi(fits));

  const int requestsBefore = Controller().Stats().requests;
  const std::u16string tooLong(kLimit + 1, u'8');
  const Answer refused = SendCmd(client.server.Get(), u"SET", kSpeedUrl, kValue, tooLong);
  ASSERT_TRUE(refused.came);
  EXPECT_EQ(refused.status, ROB_E_MESSAGE_TOO_LARGE) << Describe(refused);
  // The request as it would have gone: "SET", the url with the controller's address,
  // "Value", the data, a NUL after each of the four and 17 bytes of head and end.
  const std::string url = "/" + Controller().Address() + "/RAPID/T_ROB1/user/speed";
  const size_t wouldBe = 3 + url.size() + 5 + tooLong.size() + 4 + 17;
  EXPECT_NE(WideToAnsi(refused.text).find("msgsizetolarge=" + std::to_string(wouldBe)), std::string::npos)
      << Describe(refused);
  EXPECT_EQ(Controller().Stats().requests, requestsBefore);
  EXPECT_EQ(Controller().Value(Key(kSpeedUrl)), WideToAnsi(fits));
}

}  // namespace
}  // namespace e2e
