// The simulator's link side: handshake, keepalive and idle watch, requests and
// replies, BYE, and what it does with a client that breaks the protocol.
#include <gtest/gtest.h>

#include <chrono>

#include "common/timing.h"
#include "sim_client.h"
#include "tools/sim/controller_simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using link_protocol::FrameType;

class SimLinkTest : public ::testing::Test {
 protected:
  // The simulator is started, but client_ is not connected; each test opens the link it needs.
  void SetUp() override { ASSERT_EQ(sim_.Start(TestConfig(), &error_), S_OK) << error_; }

  // The defaults of 0 for the keepalive interval and the idle timeout are passed to Open. It
  // returns the hello reply, or nothing if the handshake fails.
  std::optional<Frame> Open(std::uint32_t keepaliveMs = 0, std::uint32_t idleMs = 0) {
    return client_.Open(sim_.Address(), sim_.Port(), keepaliveMs, idleMs);
  }
  std::vector<BYTE> GetReg1() { return RadCommandRequest(u"GET", "/127.0.0.1/RAPID/reg1", "Value", ""); }

  std::string error_;
  ControllerSimulator sim_;
  SimClient client_;
};

TEST_F(SimLinkTest, HelloReplyCarriesTheControllerIdentity) {
  EXPECT_EQ(sim_.Address(), "127.0.0.1");
  EXPECT_NE(sim_.Port(), 0);
  const std::optional<Frame> reply = Open(4000, 16000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->protocolMajor, 1);
  EXPECT_EQ(reply->protocolMinor, 0);
  EXPECT_EQ(reply->systemId, "ctrl-7");
  EXPECT_EQ(reply->controllerName, "sim");
  EXPECT_EQ(reply->controllerMajor, 6);
  EXPECT_EQ(reply->controllerMinor, 1);
  // Both counters reach one only for this single greeted connection.
  EXPECT_TRUE(sim_.WaitStats([](const SimStats& s) { return s.greeted == 1 && s.accepted == 1; }, kFakeWaitMs));
}

TEST_F(SimLinkTest, PipelinedRequestsAreAnsweredWithTheirTags) {
  ASSERT_TRUE(Open());
  // All three requests are sent before any reply is read, so they are in flight together.
  const std::uint32_t tags[] = {client_.SendRequest(kLinkServiceTextCommand, GetReg1()),
                                client_.SendRequest(kLinkServiceTextCommand, GetReg1()),
                                client_.SendRequest(kLinkServiceTextCommand, GetReg1())};
  for (std::uint32_t tag : tags) {
    // Replies are read in sending order and must carry the tags in that same order.
    const std::optional<Frame> reply = client_.Next(FrameType::kReply);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->tag, tag);
    EXPECT_EQ(reply->status, S_OK);
    EXPECT_EQ(reply->count, 0u);
    EXPECT_EQ(Text(reply->bytes), "42");
  }
  // The simulator counts each of the three pipelined requests.
  EXPECT_TRUE(sim_.WaitStats([](const SimStats& s) { return s.requests == 3; }, kFakeWaitMs));
}

TEST_F(SimLinkTest, BadRadBufferIsAnsweredWithAFailureAndTheLinkStays) {
  ASSERT_TRUE(Open());
  // A head that promises one item and has none.
  const std::vector<BYTE> noItem = {12, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  std::optional<Frame> reply = client_.Request(kLinkServiceTextCommand, noItem);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, E_INVALIDARG);
  // The service number 0x4711 is unknown and gets E_NOTIMPL instead of closing the link.
  reply = client_.Request(0x4711, GetReg1());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, E_NOTIMPL);
  // After two failed requests the same link still answers.
  reply = client_.Request(kLinkServiceTextCommand, GetReg1());
  ASSERT_TRUE(reply);
  EXPECT_EQ(Text(reply->bytes), "42");
}

TEST_F(SimLinkTest, KeepalivesFollowTheClientsInterval) {
  // A 20 ms keepalive interval and no idle timeout.
  ASSERT_TRUE(Open(20, 0));
  Clock::time_point last = Clock::now();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(client_.Next(FrameType::kKeepalive)) << i;
    const Clock::time_point now = Clock::now();
    // The simulator sends one when it has sent nothing for 20 ms; delivery may bunch
    // two a little, never to a flood.
    EXPECT_GE(now - last, std::chrono::milliseconds(10)) << i;
    last = now;
  }
}

TEST_F(SimLinkTest, ClientSilentForItsIdleTimeoutIsDropped) {
  const Clock::time_point start = Clock::now();
  // A 60 ms idle timeout, with no keepalives asked for and nothing sent by the client.
  ASSERT_TRUE(Open(0, 60));
  ASSERT_TRUE(client_.WaitClosed());
  // The link must not close before the 60 ms have passed.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(60));
  EXPECT_TRUE(sim_.WaitStats([](const SimStats& s) { return s.open == 0; }, kFakeWaitMs));
}

TEST_F(SimLinkTest, ClientThatKeepsTalkingOutlivesItsIdleTimeout) {
  const Clock::time_point start = Clock::now();
  ASSERT_TRUE(Open(25, 400));
  // The simulator's keepalives pace the client: answering each of 40 (at least a
  // second) keeps the link alive well past its 400 ms idle timeout.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(client_.Next(FrameType::kKeepalive)) << i;
    // Each keepalive sent back counts as traffic from the client and restarts its idle watch.
    ASSERT_TRUE(client_.Send(link_protocol::KeepaliveFrame()));
  }
  // 40 keepalives at 25 ms each take about a second; 800 ms is the lower bound checked, twice the
  // idle timeout.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(800));
  const std::optional<Frame> reply = client_.Request(kLinkServiceTextCommand, GetReg1());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, S_OK);
}

TEST_F(SimLinkTest, ByeFromTheClientEndsTheConnection) {
  ASSERT_TRUE(Open());
  ASSERT_TRUE(client_.Send(link_protocol::ByeFrame()));
  EXPECT_TRUE(client_.WaitClosed());
  EXPECT_TRUE(sim_.WaitStats([](const SimStats& s) { return s.open == 0; }, kFakeWaitMs));
}

TEST_F(SimLinkTest, HelloOfAnotherMajorVersionIsRefusedWithBye) {
  // Connect makes only the TCP connection, without the handshake that Open does, so a hello of its
  // own can be sent.
  ASSERT_TRUE(client_.Connect(sim_.Address(), sim_.Port()));
  Frame hello = link_protocol::HelloFrame(0, 0);
  // The simulator speaks major version 1, as the hello reply in
  // HelloReplyCarriesTheControllerIdentity shows.
  hello.protocolMajor = 2;
  ASSERT_TRUE(client_.Send(hello));
  EXPECT_TRUE(client_.WaitClosed());
  EXPECT_EQ(client_.Kept(FrameType::kHelloReply), 0u);
  // A refused hello gets exactly one BYE and no hello reply.
  EXPECT_EQ(client_.Kept(FrameType::kBye), 1u);
}

TEST_F(SimLinkTest, StopSaysByeToEveryClient) {
  ASSERT_TRUE(Open());
  sim_.Stop();
  // Stop sends a BYE on the open link before closing it, and Port reads 0 afterwards.
  EXPECT_TRUE(client_.Next(FrameType::kBye));
  EXPECT_TRUE(client_.WaitClosed());
  EXPECT_EQ(sim_.Port(), 0);
}

// name becomes the test name, afterHello decides whether the handshake is done before bytes is
// sent raw.
struct Garbage {
  const char* name;
  bool afterHello;
  std::vector<std::uint8_t> bytes;
};

// Builds well-formed frames for the table, whose wrongness lies in their type or in when they are
// sent.
std::vector<std::uint8_t> Encoded(const Frame& frame) { return link_protocol::Encode(frame); }

class SimLinkGarbageTest : public SimLinkTest, public ::testing::WithParamInterface<Garbage> {};

TEST_P(SimLinkGarbageTest, ProtocolFaultClosesTheConnectionAndTheNextClientIsServed) {
  const Garbage& g = GetParam();
  // Some faults only count as faults before the handshake and others only after it, so the link is
  // set up to match.
  if (g.afterHello) {
    ASSERT_TRUE(Open());
  } else {
    ASSERT_TRUE(client_.Connect(sim_.Address(), sim_.Port()));
  }
  ASSERT_TRUE(client_.SendRaw(g.bytes));
  EXPECT_TRUE(client_.WaitClosed());
  // The bad input never gets a reply, and before the handshake it gets no hello reply either.
  EXPECT_EQ(client_.Kept(FrameType::kReply), 0u);
  if (!g.afterHello) {
    EXPECT_EQ(client_.Kept(FrameType::kHelloReply), 0u);
  }

  // A fresh client is served afterwards, so a protocol fault closes only its own connection.
  SimClient next;
  ASSERT_TRUE(next.Open(sim_.Address(), sim_.Port()));
  const std::optional<Frame> reply = next.Request(kLinkServiceTextCommand, GetReg1());
  ASSERT_TRUE(reply);
  EXPECT_EQ(Text(reply->bytes), "42");
}

// Defined ahead of the table below so it is built before the table's entries use it.
const std::vector<BYTE> kGet = RadCommandRequest(u"GET", "/127.0.0.1/RAPID/reg1", "Value", "");

INSTANTIATE_TEST_SUITE_P(
    Faults, SimLinkGarbageTest,
    ::testing::Values(
        Garbage{"BadMagic", false, {0x5A, 1, 1, 0, 0, 0, 0, 12}},
        Garbage{"BadVersion", false, {0xA5, 2, 1, 0, 0, 0, 0, 12}},
        Garbage{"NonZeroFlags", true, {0xA5, 1, 6, 1, 0, 0, 0, 0}},
        Garbage{"UnknownType", true, {0xA5, 1, 9, 0, 0, 0, 0, 0}},
        Garbage{"LengthAboveOneMiB", true, {0xA5, 1, 3, 0, 0, 0x10, 0, 1}},
        Garbage{"HelloOfElevenBytes", false, {0xA5, 1, 1, 0, 0, 0, 0, 11, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        Garbage{"RequestBeforeHello", false, Encoded(link_protocol::RequestFrame(1, 0x202, kGet.data(), kGet.size()))},
        Garbage{"KeepaliveBeforeHello", false, Encoded(link_protocol::KeepaliveFrame())},
        Garbage{"SecondHello", true, Encoded(link_protocol::HelloFrame(0, 0))},
        Garbage{"ReplyFromTheClient", true, Encoded(link_protocol::ReplyFrame(1, 0, 0, {}))},
        Garbage{"EventFromTheClient", true, Encoded(link_protocol::EventFrame(0x202, kGet))},
        Garbage{"RequestWithTagZero", true,
                [] {
                  // A valid request frame is encoded first and then changed byte by byte.
                  std::vector<std::uint8_t> b = Encoded(link_protocol::RequestFrame(1, 0x202, kGet.data(), kGet.size()));
                  b[11] = 0;  // the tag's last byte
                  return b;
                }()}),
    [](const ::testing::TestParamInfo<Garbage>& p) { return p.param.name; });

TEST(SimLinkHelloWaitTest, ConnectionWithoutHelloIsClosedAfterTheHelloWait) {
  ScopedTimeScale fast(100);  // the 5 s wait becomes 50 ms
  ControllerSimulator sim;
  std::string error;
  ASSERT_EQ(sim.Start(TestConfig(), &error), S_OK) << error;
  SimClient client;
  const Clock::time_point start = Clock::now();
  ASSERT_TRUE(client.Connect(sim.Address(), sim.Port()));
  EXPECT_TRUE(client.WaitClosed());
  // 45 ms leaves a little slack below the scaled 50 ms wait.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));
}

struct BadConfig {
  const char* name;
  // Changes one field of a valid configuration so that Start must refuse it.
  void (*change)(SimConfig*);
};

class SimStartTest : public ::testing::TestWithParam<BadConfig> {};

// Each change must give E_INVALIDARG with a reason and leave no listener, shown by Port being 0.
TEST_P(SimStartTest, UnusableConfigurationIsRefusedWithAReason) {
  SimConfig config = TestConfig();
  GetParam().change(&config);
  ControllerSimulator sim;
  std::string error;
  EXPECT_EQ(sim.Start(config, &error), E_INVALIDARG);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(sim.Port(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Configs, SimStartTest,
    ::testing::Values(
        BadConfig{"AddressOffThisMachine", [](SimConfig* c) { c->address = "10.1.2.3"; }},
        BadConfig{"HostName", [](SimConfig* c) { c->address = "localhost"; }},
        BadConfig{"EmptySystemId", [](SimConfig* c) { c->systemId.clear(); }},
        BadConfig{"SystemIdOf256", [](SimConfig* c) { c->systemId.assign(256, 'x'); }},
        BadConfig{"UserWithBlank", [](SimConfig* c) { c->user = "ce lox"; }},
        BadConfig{"EmptyPassword", [](SimConfig* c) { c->password.clear(); }},
        BadConfig{"UrlWithoutSlash", [](SimConfig* c) { c->items[0].url = "RAPID/reg1"; }},
        BadConfig{"SameItemTwiceIgnoringCase",
                  [](SimConfig* c) {
                    // The copy differs from the first item only in the case of its URL, which must
                    // still count as the same item.
                    c->items.push_back(c->items[0]);
                    c->items.back().url = "/rapid/REG1";
                  }},
        BadConfig{"TimerItemNotACounter", [](SimConfig* c) { c->items[7].value = "x1"; }},
        BadConfig{"ValueTooLongForAnEvent", [](SimConfig* c) { c->items[0].value.assign(kMaxEventText + 1, 'v'); }},
        BadConfig{"FtpRootMissing", [](SimConfig* c) { c->ftpRoot = "/nonexistent/robctrl-sim-root"; }},
        BadConfig{"NegativeFtpRate", [](SimConfig* c) { c->ftpBytesPerSecond = -1; }},
        BadConfig{"FtpRateTooSmallToServe", [](SimConfig* c) { c->ftpBytesPerSecond = kMinFtpBytesPerSecond - 1; }},
        BadConfig{"FtpRateBeyondAnyLink", [](SimConfig* c) { c->ftpBytesPerSecond = kMaxFtpBytesPerSecond + 1; }}),
    [](const ::testing::TestParamInfo<BadConfig>& p) { return p.param.name; });

TEST(SimStartTest, SecondStartAndTakenPortAreRefused) {
  ControllerSimulator first;
  std::string error;
  ASSERT_EQ(first.Start(TestConfig(), &error), S_OK) << error;
  // A second Start on a simulator that is running is refused with E_UNEXPECTED.
  EXPECT_EQ(first.Start(TestConfig(), &error), E_UNEXPECTED);

  SimConfig config = TestConfig();
  // The second simulator is given the port the first one holds, so its listener cannot bind and
  // the error names the listen failure.
  config.port = first.Port();
  ControllerSimulator second;
  EXPECT_EQ(second.Start(config, &error), E_FAIL);
  EXPECT_NE(error.find("cannot listen"), std::string::npos) << error;
}

}  // namespace
