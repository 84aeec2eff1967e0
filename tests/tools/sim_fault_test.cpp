// Faults on command: a dropped link, swallowed requests, refused connections, a
// restart under another system id, a move to another address, a malformed frame.
#include <gtest/gtest.h>

#include "sim_client.h"
#include "tools/sim/controller_simulator.h"

namespace {

class SimFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT inside SetUp stops the test before its body runs when the start fails, and error_
    // carries the reason into the message.
    ASSERT_EQ(sim_.Start(TestConfig(), &error_), S_OK) << error_;
    // Every test starts with this client already past the handshake on the simulator's address and
    // port.
    ASSERT_TRUE(client_.Open(sim_.Address(), sim_.Port()));
  }

  // The configuration from TestConfig gives reg1's Value as "42", which Answers checks for.
  static std::vector<BYTE> GetReg1() { return RadCommandRequest(u"GET", "/127.0.0.1/RAPID/reg1", "Value", ""); }
  // True only when a reply arrives with S_OK and the text "42". Each test calls it after its fault
  // to show that the simulator still serves requests.
  bool Answers(SimClient& client) {
    const std::optional<Frame> reply = client.Request(kLinkServiceTextCommand, GetReg1());
    return reply && reply->status == S_OK && Text(reply->bytes) == "42";
  }

  std::string error_;
  ControllerSimulator sim_;
  SimClient client_;
};

TEST_F(SimFaultTest, DroppedLinkEndsWithoutByeAndTheNextClientIsServed) {
  // The link is cut without a BYE, so the client may keep no BYE frame, and the open count is
  // already back to zero.
  ASSERT_EQ(sim_.DropLinks(), S_OK);
  EXPECT_TRUE(client_.WaitClosed());
  EXPECT_EQ(client_.Kept(FrameType::kBye), 0u);
  EXPECT_EQ(sim_.Stats().open, 0);
  // The same client object is reused for a fresh link after the drop.
  ASSERT_TRUE(client_.Open(sim_.Address(), sim_.Port()));
  EXPECT_TRUE(Answers(client_));
}

TEST_F(SimFaultTest, SwallowedRequestIsNeverAnsweredWhileKeepalivesGoOn) {
  // Reopens with a 10 ms keepalive and no idle timeout, so keepalives keep arriving while the
  // request hangs.
  ASSERT_TRUE(client_.Open(sim_.Address(), sim_.Port(), 10, 0));
  ASSERT_EQ(sim_.SetAnswering(false), S_OK);
  const std::uint32_t swallowed = client_.SendRequest(kLinkServiceTextCommand, GetReg1());
  ASSERT_NE(swallowed, 0u);
  // Waiting until the request has been counted makes sure it reached the simulator while answering
  // was off, before answering is turned back on.
  ASSERT_TRUE(sim_.WaitStats([](const SimStats& s) { return s.requests == 1; }, kFakeWaitMs));
  // Two keepalives show that the link stays alive while the request stays unanswered.
  EXPECT_TRUE(client_.Next(FrameType::kKeepalive));
  EXPECT_TRUE(client_.Next(FrameType::kKeepalive));
  ASSERT_EQ(sim_.SetAnswering(true), S_OK);
  EXPECT_TRUE(Answers(client_));
  // Replies come in request order on one link: the swallowed one would be here by now.
  EXPECT_EQ(client_.Kept(FrameType::kReply), 0u);
}

TEST_F(SimFaultTest, RefusedConnectionIsClosedBeforeItsHelloWhileOpenLinksStay) {
  // Only new connections are refused; the client opened in SetUp keeps its link.
  ASSERT_EQ(sim_.SetRefusing(true), S_OK);
  SimClient refused;
  // A bare TCP connect succeeds; the refusal comes only once the hello is sent.
  ASSERT_TRUE(refused.Connect(sim_.Address(), sim_.Port()));
  ASSERT_TRUE(refused.Send(link_protocol::HelloFrame(0, 0)));
  EXPECT_TRUE(refused.WaitClosed());
  EXPECT_EQ(refused.Kept(FrameType::kHelloReply), 0u);
  // The statistics are published after the loop's pass that closed the connection,
  // which the client may see first.
  EXPECT_TRUE(sim_.WaitStats([](const SimStats& stats) { return stats.refused == 1; }, 10000));
  // The link made before refusing was switched on still gets answers.
  EXPECT_TRUE(Answers(client_));

  // Once refusing is off, a new client gets through again.
  ASSERT_EQ(sim_.SetRefusing(false), S_OK);
  SimClient accepted;
  ASSERT_TRUE(accepted.Open(sim_.Address(), sim_.Port()));
  EXPECT_TRUE(Answers(accepted));
}

TEST_F(SimFaultTest, RestartDropsTheLinksAndComesBackUnderTheNewSystemId) {
  // The restart closes the existing link and takes on the new system id.
  ASSERT_EQ(sim_.Restart("ctrl-8"), S_OK);
  EXPECT_TRUE(client_.WaitClosed());
  EXPECT_EQ(sim_.SystemId(), "ctrl-8");
  // Open returns the hello reply, which carries the system id the simulator now reports.
  const std::optional<Frame> hello = client_.Open(sim_.Address(), sim_.Port());
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->systemId, "ctrl-8");
  EXPECT_TRUE(Answers(client_));
}

TEST_F(SimFaultTest, RestartRefusesAnUnusableSystemId) {
  // An empty id and an id of 256 characters both fail, and the id stays the "ctrl-7" of
  // TestConfig.
  EXPECT_EQ(sim_.Restart(""), E_INVALIDARG);
  EXPECT_EQ(sim_.Restart(std::string(256, 'x')), E_INVALIDARG);
  EXPECT_EQ(sim_.SystemId(), "ctrl-7");
  // A refused restart leaves the link up.
  EXPECT_TRUE(Answers(client_));
}

TEST_F(SimFaultTest, MoveTakesTheListenerToTheNewAddressOnTheSamePort) {
  // The port is kept so the move can be shown to leave it unchanged.
  const USHORT port = sim_.Port();
  ASSERT_EQ(sim_.MoveTo("127.0.0.2", &error_), S_OK) << error_;
  EXPECT_TRUE(client_.WaitClosed());
  EXPECT_EQ(sim_.Address(), "127.0.0.2");
  EXPECT_EQ(sim_.Port(), port);
  SimClient old;
  // Nothing listens any longer at the old address on that port.
  EXPECT_FALSE(old.Connect("127.0.0.1", port));
  ASSERT_TRUE(client_.Open("127.0.0.2", port));
  EXPECT_TRUE(Answers(client_));
}

TEST_F(SimFaultTest, MoveOffThisMachineIsRefusedAndNothingChanges) {
  // The address is not on this machine, so the move fails, error_ gets a reason and the address
  // stays 127.0.0.1.
  EXPECT_EQ(sim_.MoveTo("192.168.1.1", &error_), E_INVALIDARG);
  EXPECT_FALSE(error_.empty());
  EXPECT_EQ(sim_.Address(), "127.0.0.1");
  EXPECT_TRUE(Answers(client_));
}

TEST_F(SimFaultTest, MalformedFrameBreaksTheClientsDecoder) {
  ASSERT_EQ(sim_.SendMalformedFrame(), S_OK);
  // The client's decoder fails on the frame, so no reply can be read after it.
  EXPECT_FALSE(client_.Next(FrameType::kReply));
  EXPECT_TRUE(client_.DecoderFailed());
  // The simulator leaves the closing to the client; others are not touched.
  SimClient other;
  // A second client is still served after the first one's decoder has failed.
  ASSERT_TRUE(other.Open(sim_.Address(), sim_.Port()));
  EXPECT_TRUE(Answers(other));
}

TEST_F(SimFaultTest, FaultsOnAStoppedSimulatorAreRefused) {
  // After Stop, every fault, every item write and every item read is refused: the calls return
  // E_UNEXPECTED, and Value returns an empty optional.
  sim_.Stop();
  EXPECT_EQ(sim_.DropLinks(), E_UNEXPECTED);
  EXPECT_EQ(sim_.SetAnswering(false), E_UNEXPECTED);
  EXPECT_EQ(sim_.SetRefusing(true), E_UNEXPECTED);
  EXPECT_EQ(sim_.SendMalformedFrame(), E_UNEXPECTED);
  EXPECT_EQ(sim_.Restart("ctrl-9"), E_UNEXPECTED);
  // MoveTo is called here without an error string.
  EXPECT_EQ(sim_.MoveTo("127.0.0.2"), E_UNEXPECTED);
  EXPECT_EQ(sim_.SetValue({"/RAPID/reg1", "Value", ""}, "1"), E_UNEXPECTED);
  EXPECT_FALSE(sim_.Value({"/RAPID/reg1", "Value", ""}));
}

}  // namespace
