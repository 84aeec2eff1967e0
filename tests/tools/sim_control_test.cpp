// The control commands of a running simulator, as robctrl-sim's standard input and
// control socket hand them over.
#include <gtest/gtest.h>

#include "sim_client.h"
#include "tools/sim/sim_control.h"

namespace {

// Each test gets its own running simulator. Run keeps only the answer's text; tests that need the
// quit flag call ExecuteControl directly.
class SimControlTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sim_.Start(TestConfig(), &error_), S_OK) << error_; }
  std::string Run(std::string_view line) { return ExecuteControl(sim_, line).text; }

  std::string error_;
  ControllerSimulator sim_;
};

TEST_F(SimControlTest, StatusNamesAddressPortsAndSystemId) {
  // On a fresh simulator with no connection yet, the counters read 0 and ftp-port reads 0.
  EXPECT_EQ(Run("status"), "ok address=127.0.0.1 port=" + std::to_string(sim_.Port()) +
                               " ftp-port=0 sysid=ctrl-7 connections=0 requests=0");
}

TEST_F(SimControlTest, SetTakesTheRestOfTheLineAndGetShowsIt) {
  // The spaces before the value are skipped, but everything after it is kept, trailing space
  // included.
  EXPECT_EQ(Run("set /RAPID/reg1 Value  two words "), "ok");
  EXPECT_EQ(sim_.Value({"/RAPID/reg1", "Value", ""}), "two words ");
  // The control line is read as UTF-8, stored in Windows-1252, and shown as UTF-8 again by get.
  EXPECT_EQ(Run("set /RAPID/text Value Äpfel"), "ok");  // UTF-8 here, Windows-1252 inside
  EXPECT_EQ(sim_.Value({"/RAPID/text", "Value", ""}), "\xC4pfel");
  EXPECT_EQ(Run("get /RAPID/text Value"), "ok Äpfel");
  EXPECT_EQ(Run("get /RAPID/none Value"), "error 0x80070490 no such item");
}

// The steps run in order on one SimClient, which Connect and Open reset each time. restart closes
// the open connection and changes the system id. refuse on lets the TCP connect through but then
// closes it. malformed makes the decoder fail, so Next gets nothing. move needs a fresh Open on
// the new address before drop closes it.
TEST_F(SimControlTest, FaultCommandsReachTheSimulator) {
  SimClient client;
  ASSERT_TRUE(client.Open(sim_.Address(), sim_.Port()));
  EXPECT_EQ(Run("restart ctrl-9"), "ok");
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(sim_.SystemId(), "ctrl-9");
  EXPECT_EQ(Run("refuse on"), "ok");
  ASSERT_TRUE(client.Connect(sim_.Address(), sim_.Port()));
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_EQ(Run("refuse off"), "ok");
  ASSERT_TRUE(client.Open(sim_.Address(), sim_.Port()));
  EXPECT_EQ(Run("malformed"), "ok");
  EXPECT_FALSE(client.Next(FrameType::kReply));
  EXPECT_TRUE(client.DecoderFailed());
  EXPECT_EQ(Run("move 127.0.0.4"), "ok");
  EXPECT_EQ(sim_.Address(), "127.0.0.4");
  ASSERT_TRUE(client.Open("127.0.0.4", sim_.Port()));
  EXPECT_EQ(Run("drop"), "ok");
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(SimControlTest, AnswerOffSwallowsRequests) {
  SimClient client;
  ASSERT_TRUE(client.Open(sim_.Address(), sim_.Port()));
  EXPECT_EQ(Run("answer off"), "ok");
  ASSERT_NE(client.SendRequest(kLinkServiceTextCommand, RadCommandRequest(u"GET", "/a/RAPID/reg1", "Value", "")), 0u);
  // With answering off, the request is still counted in the simulator's stats but gets no reply.
  ASSERT_TRUE(sim_.WaitStats([](const SimStats& s) { return s.requests == 1; }, kFakeWaitMs));
  EXPECT_EQ(Run("answer on"), "ok");
  ASSERT_TRUE(client.Request(kLinkServiceTextCommand, RadCommandRequest(u"GET", "/a/RAPID/reg1", "Value", "")));
  // No reply is left over after the answered request, so the swallowed one was not answered late
  // once answering came back on.
  EXPECT_EQ(client.Kept(FrameType::kReply), 0u);
}

TEST_F(SimControlTest, HelpListsEveryCommandAndEndsWithOk) {
  const std::string help = Run("help");
  for (const char* command : {"status", "get", "set", "drop", "answer", "refuse", "restart", "move", "malformed",
                              "quit"}) {
    // Each command must appear after two spaces and before a space, and the help text must end
    // with a line reading "ok".
    EXPECT_NE(help.find(std::string("  ") + command + " "), std::string::npos) << command;
  }
  EXPECT_EQ(help.substr(help.size() - 3), "\nok");
}

TEST_F(SimControlTest, QuitIsOnlyAnswered) {
  const ControlAnswer answer = ExecuteControl(sim_, "quit");
  EXPECT_EQ(answer.text, "ok");
  EXPECT_TRUE(answer.quit);
  // quit only sets the flag in the answer; the simulator keeps running with its port.
  EXPECT_NE(sim_.Port(), 0);  // stopping is the caller's
}

class SimBadControlTest : public SimControlTest, public ::testing::WithParamInterface<const char*> {};

// Every line must be answered with text starting with "error" and no quit flag, and the system id
// and address must stay as TestConfig set them, which covers the bad restart and move lines.
TEST_P(SimBadControlTest, IsAnsweredWithAnErrorAndChangesNothing) {
  const ControlAnswer answer = ExecuteControl(sim_, GetParam());
  EXPECT_EQ(answer.text.rfind("error", 0), 0u) << answer.text;
  EXPECT_FALSE(answer.quit);
  EXPECT_EQ(sim_.SystemId(), "ctrl-7");
  EXPECT_EQ(sim_.Address(), "127.0.0.1");
}

// The cases include blank lines, unknown words, extra arguments ("status now", "quit now", "drop
// all"), missing arguments and invalid values.
INSTANTIATE_TEST_SUITE_P(Lines, SimBadControlTest,
                         ::testing::Values("", "   ", "frobnicate", "status now", "answer", "answer maybe",
                                           "refuse yes", "restart", "restart a b", "move 10.0.0.1", "move",
                                           "set /RAPID/reg1 Value", "set /RAPID/none Value 1", "get /RAPID/reg1",
                                           "quit now", "drop all"));

}  // namespace
