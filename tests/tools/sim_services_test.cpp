// The controller's own services: the FTP credentials request, environment
// variables, QSEND with proxy-slot bookkeeping, and the IPC echo to the sender's slot.
#include <gtest/gtest.h>

#include <cstdio>

#include "sim_client.h"
#include "tools/sim/controller_simulator.h"

namespace {

// Five configuration fields are set to values that differ from TestConfig. The credentials test
// can then see that the configured values, not the defaults, reach the reply.
class SimServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SimConfig config = TestConfig();
    config.user = "robot";
    config.password = "s3cret!";
    config.maxMessageSize = 8000;
    config.optionWord = 3;
    config.secondLimit = 4000;
    ASSERT_EQ(sim_.Start(config, &error_), S_OK) << error_;
    ASSERT_TRUE(client_.Open(sim_.Address(), sim_.Port()));
  }

  // Sends any text command on a chosen service number. A missing reply records a failure and gives
  // back an empty Frame.
  Frame Command(const std::u16string& cmd, const std::string& url, const std::string& property,
                const std::string& data, ULONG service) {
    const std::optional<Frame> reply = client_.Request(service, RadCommandRequest(cmd, url, property, data));
    EXPECT_TRUE(reply);
    return reply.value_or(Frame{});
  }
  // Every QSEND goes to the IPC url on kLinkServiceQsend. The property names the action and the
  // argument carries options such as -ProxySlotId.
  Frame Qsend(const std::string& property, const std::string& argument) {
    return Command(u"QSEND", "/127.0.0.1/IPC", property, argument, kLinkServiceQsend);
  }
  // The sender's slot goes into sid. Every other field gets a fixed, distinct value, so the echo
  // test can tell which fields were swapped, kept or cleared.
  static RadIpcMessage Message(USHORT fromSlot, std::string body) {
    RadIpcMessage m;
    m.serviceClass = 2;
    m.msgType = 1;
    m.sid = fromSlot;
    m.did = 17;  // the controller task
    m.cmd = 0x55;
    m.userDef = 0x1234;
    m.destSlot = 17;
    m.uasUid = 99;
    m.userData = 0xCAFEBABE;
    m.body = std::move(body);
    return m;
  }

  std::string error_;
  ControllerSimulator sim_;
  SimClient client_;
};

TEST_F(SimServicesTest, CredentialsReplyHasTheTenFieldsTheServerReads) {
  const Frame reply = Command(u"GET", "/127.0.0.1/CONTROLLER", "CeloxPwd", "", kLinkServiceTextCommand);
  EXPECT_EQ(reply.status, S_OK);
  char labels[5][8] = {};
  char user[128] = {};
  char password[128] = {};
  unsigned long maxMessage = 0, option = 0, limit = 0;
  // Widths are one less than each buffer so the NUL fits. Ten conversions means all ten
  // whitespace-separated fields came in label/value order; the labels themselves are not compared.
  const int read = std::sscanf(Text(reply.bytes).c_str(), "%7s %127s %7s %127s %7s %lu %7s %lu %7s %lu", labels[0],
                               user, labels[1], password, labels[2], &maxMessage, labels[3], &option, labels[4], &limit);
  ASSERT_EQ(read, 10) << Text(reply.bytes);
  EXPECT_STREQ(user, "robot");
  EXPECT_STREQ(password, "s3cret!");
  EXPECT_EQ(maxMessage, 8000u);
  EXPECT_EQ(option, 3u);
  EXPECT_EQ(limit, 4000u);
}

TEST_F(SimServicesTest, EnvironmentVariableRequestGetsTheValue) {
  const Frame reply = Command(u"GET", "/127.0.0.1/DHROOT", "EnvironmentVar", "HOME", kLinkServiceTextCommand);
  EXPECT_EQ(reply.status, S_OK);
  EXPECT_EQ(Text(reply.bytes), "/hd0a");
}

TEST_F(SimServicesTest, ConnectOpensTheSlotAndDisconnectClosesIt) {
  // A Connect with -task and slot 2 opens exactly that slot and answers TRUE.
  Frame reply = Qsend("Connect", "-task T_ROB1 -ProxySlotId 2");
  EXPECT_EQ(reply.status, S_OK);
  EXPECT_EQ(Text(reply.bytes), "TRUE");
  EXPECT_EQ(sim_.OpenSlots(), std::vector<ULONG>{2});
  // A leading space and a missing -task still parse; the list then reads 2, 5.
  ASSERT_EQ(Qsend("Connect", " -ProxySlotId 5").status, S_OK);
  EXPECT_EQ(sim_.OpenSlots(), (std::vector<ULONG>{2, 5}));
  // The server's clean-up after a client process that has gone.
  ASSERT_EQ(Qsend("DiscByProxy", "  -ProxySlotId 5").status, S_OK);
  // The lower-case property name is accepted too.
  ASSERT_EQ(Qsend("disconnect", "-task T_ROB1 -ProxySlotId 2").status, S_OK);
  EXPECT_TRUE(sim_.OpenSlots().empty());
  // Closing a slot that is not open is no error.
  EXPECT_EQ(Qsend("Disconnect", " -ProxySlotId 9").status, S_OK);
}

TEST_F(SimServicesTest, PlainQsendChangesNoSlot) {
  // Neither a plain command nor a Disconnect without a slot number touches the open slot 3; both
  // still answer S_OK.
  ASSERT_EQ(Qsend("Connect", " -ProxySlotId 3").status, S_OK);
  EXPECT_EQ(Qsend("Command", "-start").status, S_OK);
  EXPECT_EQ(Qsend("Disconnect", "-ProxySlotId x").status, S_OK);  // no number: no slot named
  EXPECT_EQ(sim_.OpenSlots(), std::vector<ULONG>{3});
}

// The S_OK reply comes first, and the echo then arrives as a separate event frame on the same
// connection.
TEST_F(SimServicesTest, IpcMessageIsEchoedToTheSendersSlot) {
  ASSERT_EQ(Qsend("Connect", " -ProxySlotId 2").status, S_OK);
  // The length is given explicitly so the embedded NUL and the 0xFF byte after it stay in the
  // body.
  const std::string body("ping\x00\xFF", 6);
  const std::optional<Frame> reply = client_.Request(kLinkServiceIpcMessage, RadIpcRequest(Message(2, body)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, S_OK);
  const std::optional<Frame> frame = client_.Next(FrameType::kEvent);
  ASSERT_TRUE(frame);
  const std::optional<ReceivedEvent> event = ReadEventFrame(*frame);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->service, kLinkServiceInboundIpc);
  EXPECT_EQ(event->kind, kRadKindIpcMessage);
  ASSERT_EQ(event->ipc.size(), 1u);
  const RadIpcMessage& echo = event->ipc.front();
  // destSlot becomes the sender's slot 2, and sid and did are swapped (17 and 2). uasUid is
  // cleared to 0; every other field and the body come back unchanged.
  EXPECT_EQ(echo.destSlot, 2u);
  EXPECT_EQ(echo.did, 2);
  EXPECT_EQ(echo.sid, 17);
  EXPECT_EQ(echo.serviceClass, 2);
  EXPECT_EQ(echo.msgType, 1);
  EXPECT_EQ(echo.cmd, 0x55);
  EXPECT_EQ(echo.userDef, 0x1234);
  EXPECT_EQ(echo.userData, 0xCAFEBABEu);
  EXPECT_EQ(echo.uasUid, 0u);
  EXPECT_EQ(echo.body, body);
}

TEST_F(SimServicesTest, EmptyIpcBodyIsEchoedEmpty) {
  ASSERT_EQ(Qsend("Connect", " -ProxySlotId 4").status, S_OK);
  // An empty body must neither be refused nor padded in the echo.
  const std::optional<Frame> reply = client_.Request(kLinkServiceIpcMessage, RadIpcRequest(Message(4, "")));
  ASSERT_TRUE(reply);
  const std::optional<Frame> frame = client_.Next(FrameType::kEvent);
  ASSERT_TRUE(frame);
  // 12 head + 4 item header + 28 wire header, and nothing else.
  EXPECT_EQ(frame->bytes.size(), 44u);
  const std::optional<ReceivedEvent> event = ReadEventFrame(*frame);
  ASSERT_TRUE(event && event->ipc.size() == 1);
  EXPECT_TRUE(event->ipc.front().body.empty());
}

// Slot 2 is open but the message claims slot 3, so it is refused with kSimNotFound.
TEST_F(SimServicesTest, IpcFromASlotThatIsNotOpenIsRefusedWithoutEcho) {
  ASSERT_EQ(Qsend("Connect", " -ProxySlotId 2").status, S_OK);
  std::optional<Frame> reply = client_.Request(kLinkServiceIpcMessage, RadIpcRequest(Message(3, "x")));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, kSimNotFound);
  // An IPC message in a command request's clothing is refused as well.
  reply = client_.Request(kLinkServiceIpcMessage, RadCommandRequest(u"GET", "/a/RAPID/reg1", "Value", ""));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, E_INVALIDARG);
  // After a round trip, no kept event shows that neither refused request produced an echo.
  ASSERT_TRUE(client_.Request(kLinkServiceTextCommand, RadCommandRequest(u"GET", "/a/RAPID/reg1", "Value", "")));
  EXPECT_EQ(client_.Kept(FrameType::kEvent), 0u);
}

TEST_F(SimServicesTest, SlotsCloseWithTheirConnection) {
  ASSERT_EQ(Qsend("Connect", " -ProxySlotId 2").status, S_OK);
  client_.Close();
  // Waits, for at most kFakeWaitMs, until the simulator counts no open connection, and only then
  // reads the slot list.
  ASSERT_TRUE(sim_.WaitStats([](const SimStats& s) { return s.open == 0; }, kFakeWaitMs));
  EXPECT_TRUE(sim_.OpenSlots().empty());
}

}  // namespace
