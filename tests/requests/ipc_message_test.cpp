// The worker's SendIPCMessage: the IPC message handed to the link byte for byte with
// the client's parameters, the service classes, the refusals with their exact error
// texts (a body beyond the 16-bit item length among them), and a failed link send.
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
  const struct {
    const char* name;
    bool connected;
    SHORT service;
    const std::vector<BYTE>* body;
    HRESULT hr;
    std::string head;
  } cases[] = {
      {"not connected", false, 1, nullptr, ROB_E_NOT_CONNECTED,
       "10.1.2.3:SendIPCMessage() not connected, hr=0xc0040401"},
      {"service 0", true, 0, nullptr, E_INVALIDARG, "10.1.2.3:SendIPCMessage() invalid arg hr=0x80070057"},
      {"service 5", true, 5, nullptr, E_INVALIDARG, "10.1.2.3:SendIPCMessage() invalid arg hr=0x80070057"},
      {"body beyond the item length", true, 1, &tooLarge, ROB_E_MESSAGE_TOO_LARGE,
       "10.1.2.3:SendIPCMessage() msgsizetolarge=" + std::to_string(44 + tooLarge.size()) + " hr=0xc0040406"},
  };
  session_->Worker()->SetState(sSession);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.connected && session_->ConnectCount() == 0) ConnectClient();
    const auto [status, text] = Refusal(Run(ClientHeader(1, c.service, 0), c.body ? *c.body : std::vector<BYTE>{}));
    EXPECT_EQ(status, c.hr);
    EXPECT_TRUE(IsIpcErrorText(text, c.head));
    EXPECT_EQ(PieceWith(c.head), text) << "also an error line";
  }
  EXPECT_EQ(link_->Calls().Count(AshlinkOp::Send), 0);
}

TEST_F(IpcMessageTest, TheLargestBodyThatFitsIsSent) {
  ConnectClient();
  Run(ClientHeader(1, 1, 0), std::vector<BYTE>(kIpcMaxBodySize, 0x42));
  const auto sends = link_->Sends();
  ASSERT_EQ(sends.size(), 1u);
  ASSERT_EQ(sends[0].buffer.size(), 44 + kIpcMaxBodySize);
  EXPECT_EQ(sends[0].buffer[12], 0xFF);
  EXPECT_EQ(sends[0].buffer[13], 0xFF);
}

TEST_F(IpcMessageTest, AFailedSendCompletesTheClientAndRaisesACommunicationErrorUnlessPassedBack) {
  ConnectClient();
  link_->Calls().QueueResult(AshlinkOp::Send, E_FAIL);
  link_->Calls().QueueResult(AshlinkOp::Send, ROB_E_LINK_RESULT);

  const auto [failed, failedText] = Refusal(Run(ClientHeader(1, 1, 0), Bytes("x")));
  EXPECT_EQ(failed, E_FAIL);
  EXPECT_TRUE(IsIpcErrorText(failedText, "10.1.2.3:SendIPCMessage() SendToAshlink hr=0x80004005"));
  EXPECT_EQ(TakeQueued(), std::vector<DWORD>{CAS_COMMUNICATION_ERROR});

  const auto [passed, passedText] = Refusal(Run(ClientHeader(1, 1, 0), Bytes("y")));
  EXPECT_EQ(passed, ROB_E_LINK_RESULT);
  EXPECT_TRUE(IsIpcErrorText(passedText, "10.1.2.3:SendIPCMessage() SendToAshlink hr=0xc0040404"));
  EXPECT_TRUE(TakeQueued().empty());
}

TEST_F(IpcMessageTest, TheIpcTraceBitWritesTheRequestLine) {
  ConnectClient();
  Run(ClientHeader(-2, 1, 0), Bytes("abc"));
  EXPECT_EQ(PieceWith("SendIPCMessage size="), "") << "not without the bit";
  TraceLevelFor level(kTraceIpc);
  Run(ClientHeader(-2, 1, 0), Bytes("abc"));
  EXPECT_EQ(PieceWith("SendIPCMessage size="), "CAsyncServer::SendIPCMessage size=3 to did=-2\n");
}

}  // namespace
