// The worker's SendIPCMessage: the IPC message handed to the link byte for byte with
// the client's parameters, the service classes, the refusals with their exact error
// texts (a body beyond the controller's limit or the 16-bit item length, a header
// whose bodySize is not the body's among them), and a failed link send.
// The test thread plays the worker.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "ipc_test_support.h"
#include "platform/codepage.h"
#include "requests/ipc_request.h"
#include "session_fixture.h"

using namespace request_test;
using namespace ipc_test;

namespace {

// kCid and kUserDef have distinct values so they can be traced into the sent buffer, the link's
// params and the completions.
constexpr ULONG kCid = 0x0A0B0C0D;
constexpr ULONG kUserDef = 0x0BAD;

class IpcMessageTest : public SessionFixture {
 protected:
  // Runs a CAS_SENDIPCMSG as the client operation queues it; returns its callback.
  ComPtr<FakeCallback> Run(const RobIPCHeaderInternal& header, const std::vector<BYTE>& body) {
    auto callback = MakeComObject<FakeCallback>();
    auto msg = NewSessionMessage(CAS_SENDIPCMSG);
    callback->AddRef();  // the client operation's reference, which the worker releases
    msg->inParams.pCallback = static_cast<_IRobCallback*>(callback.Get());
    msg->inParams.cid = kCid;
    msg->inParams.userDef = kUserDef;
    msg->ipcHeader = header;
    // valueA carries the body's length. An empty body allocates nothing for ipcData.
    msg->valueA = static_cast<DWORD>(body.size());
    if (!body.empty()) {
      msg->ipcData = new BYTE[body.size()];
      std::memcpy(msg->ipcData, body.data(), body.size());
    }
    Handle(std::move(msg));
    return callback;
  }

  // The one completion of a refused message: status and text.
  static std::pair<LONG, std::string> Refusal(const ComPtr<FakeCallback>& callback) {
    const auto completions = callback->Completions();
    EXPECT_EQ(completions.size(), 1u);
    if (completions.empty()) return {};
    EXPECT_EQ(completions[0].userDef, kUserDef);
    return {completions[0].status, WideToUtf8(completions[0].data.text)};
  }
};

// On success the link gets exactly one send and the worker completes nothing itself. Completing
// the client is left to the link.
TEST_F(IpcMessageTest, TheLinkGetsTheMessageInNetworkOrderWithTheClientsParameters) {
  ConnectClient();
  auto callback = Run(ClientHeader(-2, 3, 5), Bytes("hello"));

  const auto sends = link_->Sends();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].buffer, IpcBuffer(Order::kNetwork, kCid,
                                       {4, 1, 0x0102, 0xFFFE, 0x0304, 0x0506, 5, 0xFFFFFFFE, 0x0A0B0C0D, 0x11223344},
                                       Bytes("hello")));
  EXPECT_EQ(sends[0].service, 0x1001u);
  ASSERT_TRUE(sends[0].hasParams);
  EXPECT_EQ(sends[0].params.cid, kCid);
  EXPECT_EQ(sends[0].params.userDef, kUserDef);
  EXPECT_EQ(callback->Completions().size(), 0u) << "the link completes the client";
  EXPECT_EQ(callback->RefCount(), 2u) << "the test's and the link's until it answers; the worker let go of its own";
}

// Each service gets its own class byte at offset 16. An empty body leaves only the 44-byte head,
// the same 44 that is added to body sizes elsewhere.
TEST_F(IpcMessageTest, EachServiceGoesOutWithItsServiceClass) {
  ConnectClient();
  const struct {
    SHORT service;
    BYTE serviceClass;
  } cases[] = {{1, 2}, {2, 3}, {3, 4}, {4, 1}};
  for (const auto& c : cases) Run(ClientHeader(1, c.service, 0), {});
  const auto sends = link_->Sends();
  ASSERT_EQ(sends.size(), std::size(cases));
  for (size_t i = 0; i < sends.size(); ++i) {
    ASSERT_EQ(sends[i].buffer.size(), 44u) << "an empty body";
    EXPECT_EQ(sends[i].buffer[16], cases[i].serviceClass) << cases[i].service;
  }
}

TEST_F(IpcMessageTest, RefusalsCarryTheirExactTextsAndSendNothing) {
  const std::vector<BYTE> tooLarge(kIpcMaxBodySize + 1, 1);
  const std::vector<BYTE> hello = Bytes("hello");
  // bodySize cases are built as hello's length ±1, giving the 6 and 4 in the texts.
  const LONG helloSize = static_cast<LONG>(hello.size());
  const struct {
    const char* name;
    bool connected;
    SHORT service;
    const std::vector<BYTE>* body;
    LONG bodySize;  // the header's
    HRESULT hr;
    std::string head;
  } cases[] = {
      {"not connected", false, 1, nullptr, 0, ROB_E_NOT_CONNECTED,
       "10.1.2.3:SendIPCMessage() not connected, hr=0xc0040401"},
      {"service 0", true, 0, nullptr, 0, E_INVALIDARG, "10.1.2.3:SendIPCMessage() invalid arg hr=0x80070057"},
      {"service 5", true, 5, nullptr, 0, E_INVALIDARG, "10.1.2.3:SendIPCMessage() invalid arg hr=0x80070057"},
      {"body beyond the item length", true, 1, &tooLarge, static_cast<LONG>(tooLarge.size()),
       ROB_E_MESSAGE_TOO_LARGE,
       "10.1.2.3:SendIPCMessage() msgsizetolarge=" + std::to_string(44 + tooLarge.size()) + " hr=0xc0040406"},
      {"bodySize beyond the body", true, 1, &hello, helloSize + 1, E_INVALIDARG,
       "10.1.2.3:SendIPCMessage() bodySize=6 for a body of 5 bytes hr=0x80070057"},
      {"bodySize short of the body", true, 1, &hello, helloSize - 1, E_INVALIDARG,
       "10.1.2.3:SendIPCMessage() bodySize=4 for a body of 5 bytes hr=0x80070057"},
      {"bodySize far beyond an empty body", true, 1, nullptr, 0x7FFFFFFF, E_INVALIDARG,
       "10.1.2.3:SendIPCMessage() bodySize=2147483647 for a body of 0 bytes hr=0x80070057"},
      {"negative bodySize", true, 1, nullptr, -1, E_INVALIDARG,
       "10.1.2.3:SendIPCMessage() bodySize=-1 for a body of 0 bytes hr=0x80070057"},
  };
  // The cases run in order. "not connected" must come first, because the first connected case
  // connects the client once, when ConnectCount is still 0.
  session_->Worker()->SetState(sSession);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.connected && session_->ConnectCount() == 0) ConnectClient();
    const auto [status, text] =
        Refusal(Run(ClientHeader(1, c.service, c.bodySize), c.body ? *c.body : std::vector<BYTE>{}));
    EXPECT_EQ(status, c.hr);
    // The refusal text must start with the case's head and also appear as a line in the debug
    // output.
    EXPECT_TRUE(IsIpcErrorText(text, c.head));
    EXPECT_EQ(PieceWith(c.head), text) << "also an error line";
  }
  // Across every case no send reaches the link.
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Send), 0);
}

// The body is held against the controller's limit (the default until it reports its
// own) and against what the item length carries, whichever is smaller: the largest
// body within both is sent, one byte more is refused.
TEST_F(IpcMessageTest, TheLargestBodyWithinTheControllersLimitIsSentAndOneByteMoreRefused) {
  // The three cases cover the default limit, a reported limit of 100, and a reported limit above
  // the item length, which is held to kIpcMaxBodySize.
  const struct {
    const char* name;
    ULONG reported;  // the controller's limit; 0: not reported
    size_t largest;
  } cases[] = {
      {"not reported", 0, kDefaultMaxMessageSize},
      {"reported", 100, 100},
      {"beyond the item length", 0xFFFFFFFF, kIpcMaxBodySize},
  };
  ConnectClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_->SetMaxMessageSize(c.reported);
    // Sends are counted before each case so its own send and refusal can be told apart.
    const size_t before = link_->Sends().size();
    // The header's bodySize always matches the body, so only the size limit can refuse the second
    // message.
    Run(ClientHeader(1, 1, static_cast<LONG>(c.largest)), std::vector<BYTE>(c.largest, 0x42));
    const auto sends = link_->Sends();
    ASSERT_EQ(sends.size(), before + 1);
    EXPECT_EQ(sends.back().buffer.size(), 44 + c.largest);

    const auto [status, text] =
        Refusal(Run(ClientHeader(1, 1, static_cast<LONG>(c.largest + 1)), std::vector<BYTE>(c.largest + 1, 0x42)));
    EXPECT_EQ(status, ROB_E_MESSAGE_TOO_LARGE);
    EXPECT_TRUE(IsIpcErrorText(text, "10.1.2.3:SendIPCMessage() msgsizetolarge=" + std::to_string(44 + c.largest + 1) +
                                         " hr=0xc0040406"));
    EXPECT_EQ(link_->Sends().size(), before + 1);
  }
}

// Two send results are queued in order. E_FAIL completes the client and queues a
// communication-error message; ROB_E_LINK_RESULT is handed back to the client without one.
TEST_F(IpcMessageTest, AFailedSendCompletesTheClientAndRaisesACommunicationErrorUnlessPassedBack) {
  ConnectClient();
  link_->Calls().QueueResult(AshlinkOp::Send, E_FAIL);
  link_->Calls().QueueResult(AshlinkOp::Send, ROB_E_LINK_RESULT);

  const auto [failed, failedText] = Refusal(Run(ClientHeader(1, 1, 1), Bytes("x")));
  EXPECT_EQ(failed, E_FAIL);
  EXPECT_TRUE(IsIpcErrorText(failedText, "10.1.2.3:SendIPCMessage() SendToAshlink hr=0x80004005"));
  EXPECT_EQ(TakeQueued(), std::vector<DWORD>{CAS_COMMUNICATION_ERROR});

  const auto [passed, passedText] = Refusal(Run(ClientHeader(1, 1, 1), Bytes("y")));
  EXPECT_EQ(passed, ROB_E_LINK_RESULT);
  EXPECT_TRUE(IsIpcErrorText(passedText, "10.1.2.3:SendIPCMessage() SendToAshlink hr=0xc0040404"));
  EXPECT_TRUE(TakeQueued().empty());
}

// The first run without the trace bit writes no request line. With the bit set, the line shows the
// body size 3 and did -2.
TEST_F(IpcMessageTest, TheIpcTraceBitWritesTheRequestLine) {
  ConnectClient();
  Run(ClientHeader(-2, 1, 0), Bytes("abc"));
  EXPECT_EQ(PieceWith("SendIPCMessage size="), "") << "not without the bit";
  TraceLevelFor level(kTraceIpc);
  Run(ClientHeader(-2, 1, 0), Bytes("abc"));
  EXPECT_EQ(PieceWith("SendIPCMessage size="), "CAsyncServer::SendIPCMessage size=3 to did=-2\n");
}

}  // namespace
