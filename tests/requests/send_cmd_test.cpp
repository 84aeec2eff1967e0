// The worker's SendCmd and InternalSendCmd: the refusals with their exact error texts,
// the maximum message size, the request handed to the link with the client's
// parameters, the data handler's cache, and the communication error that a failed
// link Send raises. The test thread plays the worker.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/status_codes.h"
#include "platform/codepage.h"
#include "session_fixture.h"

using namespace request_test;

namespace {

// These values travel with the message to the link's parameters; the tests check them there.
constexpr ULONG kUserDef = 0x600D;
constexpr ULONG kCid = 0x01020304;
// The source-file part of every error text that SendCmd and InternalSendCmd produce, followed by a
// line number.
constexpr char kSource[] = "f=.\\session_send_cmd.cpp, l=";

// True when `text` is `head`, the source path and a line number.
::testing::AssertionResult IsErrorText(const std::string& text, const std::string& head) {
  // A matching text looks like "head f=.\session_send_cmd.cpp, l=123". Anything after the prefix
  // must be a non-empty run of digits.
  const std::string prefix = head + " " + kSource;
  if (text.rfind(prefix, 0) != 0)
    return ::testing::AssertionFailure() << "\"" << text << "\" does not begin with \"" << prefix << "\"";
  const std::string line = text.substr(prefix.size());
  if (line.empty()) return ::testing::AssertionFailure() << "no line number in \"" << text << "\"";
  for (char c : line)
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return ::testing::AssertionFailure() << "line \"" << line << "\" in \"" << text << "\"";
  return ::testing::AssertionSuccess();
}

struct Completion {
  LONG status = 0;
  std::string text;
};

// The worker's completion of a refused or failed command.
Completion OnlyCompletion(const ComPtr<FakeCallback>& callback) {
  const auto completions = callback->Completions();
  // The check expects exactly one completion. On none, an empty Completion is returned, so the
  // caller's checks fail instead of indexing out of range.
  EXPECT_EQ(completions.size(), 1u);
  if (completions.empty()) return {};
  // Converted to UTF-8 so it can be compared with the narrow expected texts.
  return {completions[0].status, WideToUtf8(completions[0].data.text)};
}

class SendCmdTest : public SessionFixture {
 protected:
  // Runs a CAS_SENDCMD as the client operation queues it (arg may be a byte string,
  // owned by the message) and returns the callback the message carried.
  ComPtr<FakeCallback> Run(const char16_t* cmd, const char16_t* url, const char16_t* prop, BSTR arg) {
    auto callback = MakeComObject<FakeCallback>();
    auto msg = NewSessionMessage(CAS_SENDCMD);
    callback->AddRef();  // the client operation's reference, which the worker releases
    msg->inParams.pCallback = static_cast<_IRobCallback*>(callback.Get());
    msg->inParams.userDef = kUserDef;
    msg->inParams.cid = kCid;
    // Null pointers stay null BSTRs, so the refusal tests can pass a missing cmd, url or property.
    msg->text1 = cmd ? SysAllocString(cmd) : nullptr;
    msg->text2 = url ? SysAllocString(url) : nullptr;
    msg->text3 = prop ? SysAllocString(prop) : nullptr;
    // The message takes ownership of arg.
    msg->text4 = arg;
    Handle(std::move(msg));
    return callback;
  }
  ComPtr<FakeCallback> RunText(const char16_t* cmd, const char16_t* url, const char16_t* prop = nullptr,
                               const std::u16string& arg = u"") {
    // An empty argument becomes a null BSTR, not an empty string.
    return Run(cmd, url, prop, arg.empty() ? nullptr : SysAllocString(std::u16string_view(arg)));
  }
  ComPtr<FakeCallback> RunBytes(const char16_t* cmd, const std::string& bytes) {
    // SysAllocStringByteLen keeps the byte length, so the data counts as binary. Embedded NUL
    // bytes are kept.
    return Run(cmd, u"/ctrl/A", nullptr, SysAllocStringByteLen(bytes.data(), static_cast<UINT>(bytes.size())));
  }

  // The payload of the index-th request sent (after the 16 bytes of head and item header).
  std::string SentPayload(size_t index) const {
    const std::vector<BYTE> buffer = link_->Sends().at(index).buffer;
    // The 16 bytes skipped are the 12-byte RAD head and the 4-byte item header.
    return std::string(buffer.begin() + 16, buffer.end());
  }
};

// --- Refusals -------------------------------------------------------------------------

struct Refusal {
  const char* name;
  const char16_t* cmd;
  const char16_t* url;
  HRESULT hr;
  std::string head;
};

void ExpectRefusals(const std::vector<Refusal>& refusals,
                    const std::function<ComPtr<FakeCallback>(const Refusal&)>& run) {
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    const Completion c = OnlyCompletion(run(r));
    EXPECT_EQ(c.status, r.hr);
    EXPECT_TRUE(IsErrorText(c.text, r.head));
  }
}

TEST_F(SendCmdTest, AShortOrMissingCmdOrUrlIsRefusedBeforeTheConnectionIsLookedAt) {
  // The state is set without ConnectClient, so after the argument checks only the not-connected
  // refusal can fire.
  session_->Worker()->SetState(sSession);  // but no client has connected
  const std::string refused = "10.1.2.3:SendCmd invalid url or cmd, url=/10.1.2.3/A hr=0x80070057";
  // A cmd of fewer than two characters is refused, while the two-character "RE" passes to the
  // connection check. The url "/" rewrites to empty, so the text shows "url=".
  const std::vector<Refusal> refusals = {
      {"null cmd", nullptr, u"/ctrl/A", E_INVALIDARG, refused},
      {"one-character cmd", u"R", u"/ctrl/A", E_INVALIDARG, refused},
      {"empty cmd", u"", u"/ctrl/A", E_INVALIDARG, refused},
      {"null url", u"READ", nullptr, E_INVALIDARG, "10.1.2.3:SendCmd invalid url or cmd, url= hr=0x80070057"},
      {"url that rewrites to nothing", u"READ", u"/", E_INVALIDARG,
       "10.1.2.3:SendCmd invalid url or cmd, url= hr=0x80070057"},
      {"not connected", u"RE", u"/ctrl/A", ROB_E_NOT_CONNECTED, "10.1.2.3:SendCmd() not connected, hr=0xc0040401"},
  };
  ExpectRefusals(refusals, [this](const Refusal& r) { return RunText(r.cmd, r.url); });
  // No refusal reached the link or asked the data handler.
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Send), 0);
  EXPECT_TRUE(handler_.CacheQueries().empty());
}

TEST_F(SendCmdTest, TheRefusalTextIsAlsoAnErrorLine) {
  session_->Worker()->SetState(sSession);
  const Completion c = OnlyCompletion(RunText(u"QSEND", u"/ctrl/A"));
  // The completion text equals the logged piece containing "not connected". A piece containing
  // "Error: " is logged as well.
  EXPECT_EQ(PieceWith("not connected"), c.text);
  EXPECT_NE(PieceWith("Error: "), "");
}

TEST_F(SendCmdTest, DataLongerThanTheLimitIsRefusedWithTheWouldBeRequestSize) {
  ConnectClient();
  // Text data: W=5 ("QSEND"), U=11 ("/10.1.2.3/A"), P=1, n=4.
  const Completion text = OnlyCompletion(RunText(u"QSEND", u"/ctrl/A", u"p", std::u16string(16001, u'x')));
  // The reported size is 16039 for text and 16035 for binary. The default data limit is 16000
  // while the controller reports none.
  EXPECT_EQ(text.status, ROB_E_MESSAGE_TOO_LARGE);
  EXPECT_TRUE(IsErrorText(text.text, "10.1.2.3:InternalSendCmd() msgsizetolarge=" +
                                         std::to_string(5 + 11 + 1 + 16001 + 4 + 17) + " hr=0xc0040406"));
  // Binary data is measured in bytes: W=3 ("GET"), U=11, P=0, n=3.
  const Completion binary = OnlyCompletion(RunBytes(u"read", std::string(16001, '\0')));
  EXPECT_EQ(binary.status, ROB_E_MESSAGE_TOO_LARGE);
  EXPECT_TRUE(IsErrorText(binary.text, "10.1.2.3:InternalSendCmd() msgsizetolarge=" +
                                           std::to_string(3 + 11 + 16001 + 3 + 17) + " hr=0xc0040406"));
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Send), 0);
  // A refusal queues nothing, in particular no CAS_COMMUNICATION_ERROR.
  EXPECT_TRUE(TakeQueued().empty()) << "a refused request is no communication error";
}

TEST_F(SendCmdTest, DataOfExactlyTheLimitIsSentBeforeAndAfterTheControllerReportsItsOwn) {
  ConnectClient();
  // Zero means the controller has reported no limit of its own, so the 16000 default applies.
  EXPECT_EQ(session_->MaxMessageSize(), 0u);
  EXPECT_EQ(RunText(u"QSEND", u"/ctrl/A", nullptr, std::u16string(16000, u'x'))->Completions().size(), 0u);
  EXPECT_EQ(RunBytes(u"READ", std::string(16000, '\x7f'))->Completions().size(), 0u);
  ASSERT_EQ(link_->Sends().size(), 2u);
  // The sent sizes are 16036 for text and 16034 for binary (GET, W=3).
  EXPECT_EQ(link_->Sends()[0].buffer.size(), 5u + 11 + 16000 + 3 + 17);
  EXPECT_EQ(link_->Sends()[1].buffer.size(), 3u + 11 + 16000 + 3 + 17);

  // Once set, the controller's limit of 20 applies to the data length: 20 characters are sent,
  // while 21 characters or 21 bytes are refused.
  session_->SetMaxMessageSize(20);
  EXPECT_EQ(RunText(u"QSEND", u"/ctrl/A", nullptr, std::u16string(20, u'x'))->Completions().size(), 0u);
  EXPECT_EQ(OnlyCompletion(RunText(u"QSEND", u"/ctrl/A", nullptr, std::u16string(21, u'x'))).status,
            ROB_E_MESSAGE_TOO_LARGE);
  EXPECT_EQ(OnlyCompletion(RunBytes(u"READ", std::string(21, 'b'))).status, ROB_E_MESSAGE_TOO_LARGE);
  EXPECT_EQ(link_->Sends().size(), 3u);
}

TEST_F(SendCmdTest, APayloadBeyondTheSixteenBitItemLengthIsRefusedWhateverTheLimit) {
  ConnectClient();
  // The limit is set above what 16 bits can hold, so only the item length can refuse.
  session_->SetMaxMessageSize(0x20000);
  // Payload = 4 ("GET") + 12 ("/10.1.2.3/A") + D + 1 + 1: 65531 is the most an item carries.
  const size_t largest = 65531 - 18;
  // largest is 65513. The sent item length fills bytes 12 and 13 as 0xFFFF.
  EXPECT_EQ(RunText(u"GET", u"/ctrl/A", nullptr, std::u16string(largest, u'x'))->Completions().size(), 0u);
  ASSERT_EQ(link_->Sends().size(), 1u);
  EXPECT_EQ(link_->Sends()[0].buffer[12], 0xFF);
  EXPECT_EQ(link_->Sends()[0].buffer[13], 0xFF);

  const Completion c = OnlyCompletion(RunText(u"GET", u"/ctrl/A", nullptr, std::u16string(largest + 1, u'x')));
  EXPECT_EQ(c.status, ROB_E_MESSAGE_TOO_LARGE);
  // One more character is refused, with a reported size of 65548.
  EXPECT_TRUE(IsErrorText(c.text, "10.1.2.3:InternalSendCmd() msgsizetolarge=" +
                                      std::to_string(3 + 11 + largest + 1 + 3 + 17) + " hr=0xc0040406"));
  EXPECT_EQ(link_->Sends().size(), 1u);
}

// --- What goes to the link --------------------------------------------------------------

TEST_F(SendCmdTest, ReadInAnyCaseGoesOutAsGetWithTheDatasRawBytes) {
  ConnectClient();
  // The data holds NUL bytes and must be sent verbatim, all 5 bytes.
  const std::string raw("\x01\0\x02\0\0", 5);
  for (const char16_t* cmd : {u"read", u"Read", u"READ"}) RunBytes(cmd, raw);
  ASSERT_EQ(link_->Sends().size(), 3u);
  for (const AshlinkSendCall& send : link_->Sends()) {
    // Service 0x201. The payload is "GET", the url, the raw bytes and two trailing zero bytes.
    EXPECT_EQ(send.service, 0x201u);
    EXPECT_EQ(std::string(send.buffer.begin() + 16, send.buffer.end()), std::string("GET\0/10.1.2.3/A\0", 16) + raw +
                                                                             std::string("\0\0", 2));
  }
}

TEST_F(SendCmdTest, LowerCaseWriteIsNoSetButTheWordWriteWithTextData) {
  ConnectClient();
  // Lowercase "write" goes out as the word WRITE under service 0x202. Its text is narrowed to one
  // byte per character: é becomes 0xE9, and the CJK character becomes '?'.
  RunText(u"write", u"/ctrl/A", u"Value", u"\u00e9\u4e00");
  // Uppercase WRITE goes out as SET under service 0x201, with the UTF-16 bytes of "ab".
  RunText(u"WRITE", u"/ctrl/A", u"Value", u"ab");
  ASSERT_EQ(link_->Sends().size(), 2u);
  EXPECT_EQ(link_->Sends()[0].service, 0x202u);
  EXPECT_EQ(SentPayload(0), std::string("WRITE\0/10.1.2.3/A\0Value\0\xe9?\0\0", 28));
  EXPECT_EQ(link_->Sends()[1].service, 0x201u);
  EXPECT_EQ(SentPayload(1), std::string("SET\0/10.1.2.3/A\0Value\0a\0b\0\0\0", 28)) << "binary: the UTF-16 bytes";
}

TEST_F(SendCmdTest, TheLinkGetsTheRequestInNetworkOrderWithTheClientsParameters) {
  ConnectClient();
  auto callback = RunText(u"QSEND", u"/ctrl/A", nullptr, u"abc");
  ASSERT_EQ(link_->Sends().size(), 1u);
  const AshlinkSendCall send = link_->Sends()[0];
  // QSEND goes out under service 0x1002.
  EXPECT_EQ(send.service, 0x1002u);
  ASSERT_TRUE(send.hasParams);
  EXPECT_EQ(send.params.pCallback, static_cast<IUnknown*>(static_cast<_IRobCallback*>(callback.Get())));
  EXPECT_EQ(send.params.userDef, kUserDef);
  EXPECT_EQ(send.params.cid, kCid);
  const std::vector<BYTE> head(send.buffer.begin(), send.buffer.begin() + 16);
  // Length 12, kind 4, count 1, the cid in network order, zeros, then item length 27 (4 + 23),
  // header byte 0x21 (pad 1) and type 1 shifted left by 1.
  EXPECT_EQ(head, (std::vector<BYTE>{0x0C, 0, 4, 1, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 0, 27, 0x21, 0x02}));
  EXPECT_EQ(SentPayload(0), std::string("QSEND\0/10.1.2.3/A\0abc\0\0", 23));
  EXPECT_TRUE(callback->Completions().empty()) << "the link completes a sent request";
  EXPECT_EQ(callback->RefCount(), 2u) << "the test's and the link's; the worker has released its own";

  // Completing the send through the fake link delivers the answer to the client's callback.
  ASSERT_EQ(link_->CompleteSend(0, LinkAnswer{0, u"42", 0}), S_OK);
  ASSERT_EQ(callback->Completions().size(), 1u);
  EXPECT_EQ(callback->Completions()[0].data.text, u"42");
}

struct LinkFailure {
  HRESULT hr;
  bool raisesCommunicationError;
};

// Only a failure of the link itself raises the communication error, which takes the
// link down and up again for every client. What the link refuses because of the
// request (its arguments, its size, a callback that is no _IRobCallback, memory), a
// result it passes back, and a link that is not up (it has reported that itself) go
// back to the requester alone.
TEST_F(SendCmdTest, OnlyAFailureOfTheLinkItselfQueuesACommunicationError) {
  ConnectClient();
  // Only E_FAIL and ROB_E_CONNECTION count as failures of the link itself. Every other result is
  // returned to the requester only.
  const LinkFailure failures[] = {{E_FAIL, true},
                                  {ROB_E_CONNECTION, true},
                                  {ROB_E_NOT_CONNECTED, false},
                                  {E_NOINTERFACE, false},
                                  {E_INVALIDARG, false},
                                  {E_POINTER, false},
                                  {ROB_E_MESSAGE_TOO_LARGE, false},
                                  {E_OUTOFMEMORY, false},
                                  {ROB_E_LINK_RESULT, false}};
  for (const LinkFailure& f : failures) {
    SCOPED_TRACE(static_cast<unsigned>(f.hr));
    link_->Calls().QueueResult(AshlinkOp::Send, f.hr);
    const Completion c = OnlyCompletion(RunText(u"QSEND", u"/ctrl/A", nullptr, u"x"));
    EXPECT_EQ(c.status, f.hr);
    char hex[16];
    // The error text shows the hr in lowercase hex after "0x".
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(f.hr));
    EXPECT_TRUE(IsErrorText(c.text, std::string("10.1.2.3:InternalSendCmd() SendToAshlink hr=0x") + hex));
    EXPECT_EQ(TakeQueued(), f.raisesCommunicationError ? std::vector<DWORD>{CAS_COMMUNICATION_ERROR}
                                                       : std::vector<DWORD>{});
  }
}

TEST_F(SendCmdTest, TheCommunicationErrorGetsIntoAQueueFullOfClientRequests) {
  ConnectClient();
  // Fills the worker queue with CAS_NOFILEOP until InsertMsg fails.
  while (SUCCEEDED(session_->InsertMsg(NewSessionMessage(CAS_NOFILEOP)))) {
  }
  link_->Calls().QueueResult(AshlinkOp::Send, ROB_E_CONNECTION);
  RunText(u"QSEND", u"/ctrl/A", nullptr, u"x");
  const std::vector<DWORD> queued = TakeQueued();
  ASSERT_FALSE(queued.empty());
  // The communication error is still queued last, even though the queue was full of client
  // requests.
  EXPECT_EQ(queued.back(), static_cast<DWORD>(CAS_COMMUNICATION_ERROR));
  // No failure to insert is logged.
  EXPECT_FALSE(capture_.Contains("SendToAshlink InsertMsg")) << capture_.Text();
}

// --- The data handler -----------------------------------------------------------------

TEST_F(SendCmdTest, ACommandTheDataHandlerAnswersFromItsDatabaseIsNotSent) {
  ConnectClient();
  // S_OK means the handler answers from its database itself, so nothing is sent.
  handler_.SetCacheAnswer(S_OK);
  auto callback = RunText(u"GET", u"/ctrl/A", u"Value");
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Send), 0);
  EXPECT_TRUE(callback->Completions().empty()) << "the data handler completes what it answers";
  ASSERT_EQ(handler_.CacheQueries().size(), 1u);
  EXPECT_EQ(handler_.CacheQueries()[0].cmd, u"GET");
  EXPECT_EQ(handler_.CacheQueries()[0].url, u"/10.1.2.3/A") << "the handler sees the rewritten url";
}

TEST_F(SendCmdTest, ADataHandlerFailureGetsTheSendCmdText) {
  ConnectClient();
  handler_.SetCacheAnswer(E_UNEXPECTED);
  const Completion c = OnlyCompletion(RunText(u"GET", u"/ctrl/A"));
  EXPECT_EQ(c.status, E_UNEXPECTED);
  // The handler's hr, E_UNEXPECTED (0x8000ffff), comes back under the SendCmd text with the
  // rewritten url.
  EXPECT_TRUE(IsErrorText(c.text, "10.1.2.3:SendCmd url=/10.1.2.3/A hr=0x8000ffff"));
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Send), 0);
}

TEST_F(SendCmdTest, WithoutADataHandlerTheCommandGoesStraightToTheLink) {
  // Only the link and the monitor are attached, leaving no data handler.
  SessionComponents parts;
  parts.link = ComPtr<IAshlink>(link_.Get());
  parts.monitor = ComPtr<IAshlinkMonitor>(monitor_.Get());
  session_->AttachComponents(std::move(parts));
  ConnectClient();
  RunText(u"GET", u"/ctrl/A");
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Send), 1);
}

// --- InternalSendCmd as the other requests call it --------------------------------------

TEST_F(SendCmdTest, InternalSendCmdWithoutCmdIsRefused) {
  CComBSTR url(u"/10.1.2.3/A"), errText;
  // A null cmd is refused before anything is sent.
  EXPECT_EQ(session_->InternalSendCmd(nullptr, nullptr, url, nullptr, nullptr, &errText), E_INVALIDARG);
  EXPECT_TRUE(IsErrorText(WideToUtf8(errText.View()), "10.1.2.3:InternalSendCmd() no cmd hr=0x80070057"));
}

TEST_F(SendCmdTest, InternalSendCmdWithoutParametersSendsCidZero) {
  CComBSTR cmd(u"GET"), url(u"/10.1.2.3/CONTROLLER"), prop(u"CeloxPwd"), errText;
  EXPECT_EQ(session_->InternalSendCmd(nullptr, cmd, url, prop, nullptr, &errText), S_OK);
  EXPECT_EQ(errText.Length(), 0u);
  ASSERT_EQ(link_->Sends().size(), 1u);
  // Without parameters nothing is passed to the link's params, and the cid in bytes 4 to 7 is
  // zero.
  EXPECT_FALSE(link_->Sends()[0].hasParams);
  EXPECT_EQ(link_->Sends()[0].service, 0x202u);
  const std::vector<BYTE> buffer = link_->Sends()[0].buffer;
  EXPECT_EQ(std::vector<BYTE>(buffer.begin() + 4, buffer.begin() + 8), (std::vector<BYTE>{0, 0, 0, 0}));
  // 35 bytes = 3 + 1 + 20 + 1 + 8 + 1 + 1: each string NUL-terminated, plus one closing zero for
  // the missing data.
  EXPECT_EQ(SentPayload(0), std::string("GET\0/10.1.2.3/CONTROLLER\0CeloxPwd\0\0", 35));
}

}  // namespace
