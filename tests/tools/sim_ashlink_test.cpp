// The server's own controller link (CAshlink) against the simulator: what a session
// will see through it, end to end over loopback.
#include <gtest/gtest.h>

#include "components/ashlink_tcp.h"
#include "fakes/com_object.h"
#include "fakes/fake_client.h"
#include "idl/rob_link_monitor.h"
#include "sim_client.h"
#include "tools/sim/controller_simulator.h"

namespace {

// Status and Event are the keys LinkLog counts its two callbacks under in calls_, and the keys
// WaitStatus and WaitEvent wait on.
enum class LinkOp { Status, Event, kCount };

// The session's side of the link: statuses and unsolicited buffers, in order.
class LinkLog : public ComObject<_IAshlinkMonitor, _IRobUnsolicited> {
 public:
  // The push runs inside calls_.Enter under LinkOp::Status, so a test can wait for the n-th status
  // with WaitStatus before reading it with StatusAt. The FILETIME argument is ignored.
  HRESULT Status(ERCStatus stat, FILETIME*) override {
    return calls_.Enter(LinkOp::Status, [&] { statuses_.push_back(stat); });
  }
  // Copies the length bytes at ram into an owned vector together with the service number, so the
  // record does not depend on ram after the call returns.
  HRESULT Event(ULONG service, LONG length, BYTE* ram) override {
    return calls_.Enter(LinkOp::Event, [&] { events_.push_back({service, {ram, ram + length}}); });
  }
  bool WaitStatus(int n) const { return calls_.WaitFor(LinkOp::Status, n); }
  bool WaitEvent(int n) const { return calls_.WaitFor(LinkOp::Event, n); }
  // at() throws std::out_of_range for a status not recorded yet, so tests call WaitStatus(i + 1)
  // first.
  ERCStatus StatusAt(size_t i) const { return calls_.Locked([&] { return statuses_.at(i); }); }
  // The i-th buffer as the EVENT frame that carried it.
  Frame EventAt(size_t i) const {
    // Rewraps the stored service and bytes with link_protocol::EventFrame, so ReadEventFrame can
    // parse a buffer the link delivered the same way it parses the simulator's frames.
    return calls_.Locked([&] { return link_protocol::EventFrame(events_.at(i).service, events_.at(i).bytes); });
  }

 protected:
  // Protected, so a LinkLog can't be a stack object or be deleted directly from outside; the tests
  // hold it through ComPtr.
  ~LinkLog() override = default;

 private:
  struct Buffer {
    ULONG service;
    std::vector<BYTE> bytes;
  };
  // Guards statuses_ and events_: every read and write of them goes through Enter or Locked.
  FakeCalls<LinkOp> calls_;
  std::vector<ERCStatus> statuses_;
  std::vector<Buffer> events_;
};

// Each test starts with the simulator running TestConfig and a connected CAshlink whose first
// status, BRENNIC_CONNECT, is already logged at index 0. Later statuses are therefore read from
// index 1.
class SimAshlinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sim_.Start(TestConfig(), &error_), S_OK) << error_;
    ASSERT_TRUE(link_);
    // Upper case against the simulator's system id "ctrl-7": the setup expects the link's
    // comparison to ignore case.
    ASSERT_EQ(Connect(u"CTRL-7"), S_OK);
    ASSERT_TRUE(log_->WaitStatus(1));
    ASSERT_EQ(log_->StatusAt(0), BRENNIC_CONNECT);
  }
  // Drops the fixture's reference to the link while the simulator and the log are still alive.
  void TearDown() override { link_.Reset(); }

  HRESULT Connect(std::u16string_view sysid) {
    const CComBSTR ip(u"127.0.0.1");
    const CComBSTR expected(sysid);
    // The same LinkLog answers for both interfaces, so statuses and unsolicited buffers land in
    // one log.
    const LinkInterfacePair pairs[2] = {{&IID__IAshlinkMonitor, log_->Unknown()},
                                        {&IID__IRobUnsolicited, log_->Unknown()}};
    // Tests that restart the simulator call Connect again with another expected id over this same
    // call.
    return link_->Connect(ip, expected, 1, sim_.Port(), 4000, 16000, pairs, nullptr);
  }
  // Sends and waits for the completion.
  CompletionRecord Send(ULONG service, std::vector<BYTE> rad, ULONG timeOut = 0) {
    // A fresh callback per Send, so a completion from an earlier request can't satisfy this wait.
    const ComPtr<FakeCallback> callback = MakeComObject<FakeCallback>();
    RobInParams in{};
    in.pCallback = callback->Unknown();
    in.timeOut = timeOut;
    EXPECT_EQ(link_->Send(static_cast<ULONG>(rad.size()), rad.data(), service, &in), S_OK);
    // EXPECT rather than ASSERT: this method returns a value, so a failure is recorded and the
    // method still returns.
    EXPECT_TRUE(callback->WaitCompletions(1));
    const std::vector<CompletionRecord> done = callback->Completions();
    // With no completion, a default record is returned so the test's field checks fail instead of
    // reading an empty vector.
    return done.empty() ? CompletionRecord{} : done.front();
  }

  std::string error_;
  ControllerSimulator sim_;
  ComPtr<LinkLog> log_ = MakeComObject<LinkLog>();
  ComPtr<CAshlink> link_ = CAshlink::Create();
};

// The expected string is built with an explicit length of 6, so its zero bytes are kept in the
// comparison.
TEST_F(SimAshlinkTest, BinaryGetCompletesWithTheItemsBytes) {
  const CompletionRecord done =
      Send(kLinkServiceBinaryCommand, RadCommandRequest(u"READ", "/127.0.0.1/RAPID/blob", "Data", ""));
  EXPECT_EQ(done.status, S_OK);
  ASSERT_EQ(done.data.vt, VT_BSTR);
  EXPECT_EQ(done.data.bytes, std::string("\x00\x01\xFF\x80\x41\x00", 6));
}

// TestConfig stores this item as Windows-1252 bytes; the completion is compared as UTF-16 text, so
// the link must have converted it.
TEST_F(SimAshlinkTest, TextGetCompletesWithTheTextInWindows1252) {
  const CompletionRecord done =
      Send(kLinkServiceTextCommand, RadCommandRequest(u"GET", "/127.0.0.1/RAPID/text", "Value", ""));
  EXPECT_EQ(done.status, S_OK);
  EXPECT_EQ(done.data.text, u"Gr\u00FC\u00DF");
}

TEST_F(SimAshlinkTest, SubscriptionEventReachesTheUnsolicitedInterface) {
  const CompletionRecord done =
      Send(kLinkServiceTextCommand, RadSubscribeRequest({"/127.0.0.1/IO/sig1", "Value", "", false, 0}));
  // 40 is the event id TestConfig gives /IO/sig1; the event below must carry the same id.
  EXPECT_EQ(done.data.text, u"SUBSCRIBED 1 40");
  ASSERT_EQ(sim_.SetValue({"/IO/sig1", "Value", ""}, "1"), S_OK);
  ASSERT_TRUE(log_->WaitEvent(1));
  const std::optional<ReceivedEvent> event = ReadEventFrame(log_->EventAt(0));
  ASSERT_TRUE(event && event->events.size() == 1);
  EXPECT_EQ(event->service, kSimEventService);
  EXPECT_EQ(event->events[0].eventId, 40u);
  EXPECT_EQ(event->events[0].text, "1");
}

TEST_F(SimAshlinkTest, MultiSubscriptionCompletesWithItsCount) {
  const CompletionRecord done =
      Send(kLinkServiceMultiSubscription, RadMultiSubscribeRequest({{"/127.0.0.1/RAPID/reg1", "Value", "", false, 0},
                                                                    {"/127.0.0.1/IO/sig2", "Value", "", false, 0}}));
  EXPECT_EQ(done.status, S_OK);
  EXPECT_EQ(done.count, 2u);
  // The answer bytes are parsed by ReadSubAnswers, which reads them field by field in network
  // order, apart from the RAD converter.
  const std::optional<std::vector<RadSubAnswer>> answers =
      ReadSubAnswers({done.data.bytes.begin(), done.data.bytes.end()});
  ASSERT_TRUE(answers);
  EXPECT_EQ(answers->size(), 2u);
}

TEST_F(SimAshlinkTest, SwallowedRequestTimesOut) {
  ASSERT_EQ(sim_.SetAnswering(false), S_OK);
  const CompletionRecord done =
      Send(kLinkServiceTextCommand, RadCommandRequest(u"GET", "/127.0.0.1/RAPID/reg1", "Value", ""), 50);
  EXPECT_EQ(done.status, ROB_E_LINK_TIMEOUT);
}

TEST_F(SimAshlinkTest, DroppedLinkIsReportedAsLinkDown) {
  ASSERT_EQ(sim_.DropLinks(), S_OK);
  ASSERT_TRUE(log_->WaitStatus(2));
  EXPECT_EQ(log_->StatusAt(1), BRENNIC_LINK_DOWN);
}

TEST_F(SimAshlinkTest, MalformedFrameIsReportedAsCommunicationError) {
  ASSERT_EQ(sim_.SendMalformedFrame(), S_OK);
  ASSERT_TRUE(log_->WaitStatus(2));
  EXPECT_EQ(log_->StatusAt(1), BRENNIC_COMM_ERROR);
}

// After the restart under a new id the link goes down; reconnecting with the old expected id is
// refused and the new one is accepted.
TEST_F(SimAshlinkTest, RestartedControllerIsNotTakenForTheExpectedOne) {
  ASSERT_EQ(sim_.Restart("ctrl-8"), S_OK);
  ASSERT_TRUE(log_->WaitStatus(2));
  EXPECT_EQ(log_->StatusAt(1), BRENNIC_LINK_DOWN);
  EXPECT_EQ(Connect(u"ctrl-7"), ROB_E_CONNECTION);
  EXPECT_EQ(Connect(u"ctrl-8"), S_OK);
}

}  // namespace
