// robbrennic ipc: a slot opened on a task, one message sent from it, the replies the
// controller's echo service sends back, and the slot closed again.
#include "robbrennic_fixture.h"

namespace robbrennic_test {
namespace {

constexpr char kTask[] = "/RAPID/T_ROB1";

using IpcTest = RobbrennicTest;

TEST_F(IpcTest, ATextMessageComesBackAndTheSlotIsClosed) {
  const Outcome o = Robbrennic({"ipc", kTask, "hello robot"});
  ASSERT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(o.err, "");
  const std::vector<std::string> lines = Lines(o.out);
  ASSERT_EQ(lines.size(), 4u) << o.out;
  EXPECT_EQ(lines[0].rfind("slot ", 0), 0u) << o.out;
  EXPECT_NE(lines[0].find(std::string("open on ") + kTask), std::string::npos) << o.out;
  EXPECT_EQ(lines[1], "sent 11 bytes to task 7");
  EXPECT_EQ(lines[2], "received from task 7: hello robot");
  EXPECT_NE(lines[3].find(" closed"), std::string::npos) << o.out;
  EXPECT_TRUE(sim_.OpenSlots().empty());
}

TEST_F(IpcTest, JsonLinesOfAHexMessage) {
  const Outcome o = Robbrennic({"--json", "ipc", kTask, "00ff7f10", "--hex", "--did", "9", "--cmd", "3"});
  ASSERT_EQ(o.exit, 0) << o.Passed();
  const std::vector<Json> lines = JsonLines(o.out);
  ASSERT_EQ(lines.size(), 4u) << o.out;
  EXPECT_EQ(Keys(lines[0]), (std::set<std::string>{"kind", "slot"})) << o.out;
  EXPECT_EQ(lines[0].value("kind", ""), "connected");
  const unsigned slot = lines[0].value("slot", 0u);
  EXPECT_NE(slot, 0u) << o.out;

  EXPECT_EQ(Keys(lines[1]), (std::set<std::string>{"kind", "slot", "did", "bytes"})) << o.out;
  EXPECT_EQ(lines[1].value("kind", ""), "sent");
  EXPECT_EQ(lines[1].value("did", 0), 9);
  EXPECT_EQ(lines[1].value("bytes", 0), 4);

  EXPECT_EQ(Keys(lines[2]), (std::set<std::string>{"kind", "slot", "sid", "cmd", "bytes", "hex"})) << o.out;
  EXPECT_EQ(lines[2].value("kind", ""), "received");
  EXPECT_EQ(lines[2].value("hex", ""), "00ff7f10");
  EXPECT_EQ(lines[2].value("sid", 0), 9);  // from the task it was sent to
  EXPECT_EQ(lines[2].value("cmd", 0), 3);
  EXPECT_EQ(lines[2].value("bytes", 0), 4);

  EXPECT_EQ(Keys(lines[3]), (std::set<std::string>{"kind", "slot"})) << o.out;
  EXPECT_EQ(lines[3].value("kind", ""), "disconnected");
  EXPECT_EQ(lines[3].value("slot", 0u), slot);
  EXPECT_TRUE(sim_.OpenSlots().empty());
}

// The echo service answers once: waiting for a second reply ends at the timeout, and
// the slot is closed all the same.
TEST_F(IpcTest, ARepliesThatNeverComeEndAtTheTimeoutWithOneLine) {
  const Outcome o = Spawn({kTool, "--address", sim_.Address(), "--port", std::to_string(sim_.Port()), "--sysid",
                           sim_.SystemId(), "--timeout", "3000", "ipc", kTask, "once", "--replies", "2"});
  EXPECT_EQ(o.exit, 1) << o.Passed();
  EXPECT_EQ(o.ErrLines(), 1u) << o.Passed();
  EXPECT_EQ(o.err.rfind("robbrennic: 0x800705b4", 0), 0u) << o.Passed();
  EXPECT_NE(o.out.find("received from task 7: once"), std::string::npos) << o.out;
  EXPECT_TRUE(sim_.OpenSlots().empty());
}

// The server goes (killed) while the tool waits for a reply: it ends at once with the
// transport's code rather than at its time-out.
TEST_F(IpcTest, AServerThatGoesEndsTheWaitForRepliesWithOneLine) {
  const Running ipc = StartRobbrennic({"ipc", kTask, "once", "--replies", "2"}, "ipc");
  ASSERT_TRUE(ipc.Says("received from task 7: once")) << ipc.Out();
  ASSERT_NO_FATAL_FAILURE(KillServer());
  // Well inside the 20 s the tool would otherwise wait for the second reply.
  ExpectServerWent(Finish(ipc, 15000), "waiting for IPC replies)");
}

class IpcCaseTest : public RobbrennicCaseTest {};

TEST_P(IpcCaseTest, EndsWithItsStatusAndOneClearLine) { RunCase(); }

INSTANTIATE_TEST_SUITE_P(
    Runs, IpcCaseTest,
    ::testing::Values(Case{"OddHexDigits", {"ipc", kTask, "abc", "--hex"}, false, 2, "", "even number of hex digits"},
                      Case{"NoMessage", {"ipc", kTask}, false, 2, "", "message is required"}),
    CaseName);

}  // namespace
}  // namespace robbrennic_test
