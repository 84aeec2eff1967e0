// The dispatch thread of a data handler: switching event callbacks off and on around a
// reconnect (recording, replay in arrival order, then the "ERROR" callbacks), the
// limits of its two queues, its trace lines, and how it ends with its handler.
#include "eventdb/event_dispatch_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data_handler_harness.h"

using namespace eventdb_test;

namespace {

constexpr char16_t kUrl[] = u"/10.0.0.9/RAPID/T_ROB1/user/reg1";
constexpr char16_t kOtherUrl[] = u"/10.0.0.9/RAPID/T_ROB1/user/reg2";
const std::u16string kErrorText(u"ERROR\0", 6);

std::u16string Number(size_t i) { return Utf8ToWide(std::to_string(i)); }

// Holds the first OnChange of a sink until the test lets it go.
class Gate {
 public:
  void HoldFirstCallOf(FakeEventSink* sink) {
    sink->SetDuringOnChange([this] {
      std::unique_lock<std::mutex> lock(mu_);
      if (entered_) return;
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
    });
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kFakeWaitMs), [this] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

class DispatchTest : public DataHandlerTest {
 protected:
  void Subscribe(FakeEventSink* sink, const char16_t* url, DWORD cookie, ULONG eventId) {
    ASSERT_EQ(DataHandlerTest::Subscribe(callback_.Get(), sink, url, cookie, SubscribeAnswer(eventId)), S_OK);
  }

  ComPtr<FakeCallback> callback_ = MakeComObject<FakeCallback>();
  ComPtr<FakeEventSink> sink_ = MakeComObject<FakeEventSink>();
};

// --- Switching callbacks off and on -------------------------------------------------------

TEST_F(DispatchTest, RecordedEventsAreReplayedInOrderBeforeTheErrorCallbacks) {
  Subscribe(sink_.Get(), kUrl, 1, 17);
  Subscribe(sink_.Get(), kOtherUrl, 2, 18);
  handler_->InvalidateAllSubscriptions();  // the link went; now it is back
  SetTraceLevelValue(kTraceConnectionState);
  TraceLog log;

  ASSERT_EQ(handler_->PushCommandOntoEventMsgQ(true), S_OK);
  ASSERT_TRUE(Push(17, u"a"));
  ASSERT_TRUE(Push(17, u"b"));
  ASSERT_TRUE(Push(18, u"c", static_cast<LONG>(0xC0040401)));
  ASSERT_TRUE(log.WaitFor("EventUpdate() evid=", 3));
  EXPECT_TRUE(log.Contains("Disable invoke event callbacks this=0x"));
  EXPECT_TRUE(sink_->Events().empty());

  ASSERT_EQ(handler_->PushCommandOntoEventMsgQ(false), S_OK);
  ASSERT_TRUE(sink_->WaitEvents(5));
  EXPECT_TRUE(log.Contains("Enable invoke event callbacks recorded events=3 this=0x"));
  const std::vector<SinkEventRecord> events = sink_->Events();
  ASSERT_EQ(events.size(), 5u);
  const std::vector<std::pair<ULONG, std::u16string>> expected = {
      {17, u"a"}, {17, u"b"}, {18, u"c"}, {17, kErrorText}, {18, kErrorText}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(events[i].eventId, expected[i].first) << i;
    EXPECT_EQ(events[i].data.text, expected[i].second) << i;
  }
  // The failure the controller reported last is the one the subscribers hear.
  EXPECT_EQ(events[3].status, static_cast<LONG>(0x8000FFFF));
  EXPECT_EQ(events[4].status, static_cast<LONG>(0xC0040401));
}

TEST_F(DispatchTest, EnableWithoutDisableStillReportsInvalidObjects) {
  auto valid = MakeComObject<FakeEventSink>();
  Subscribe(sink_.Get(), kUrl, 1, 17);
  handler_->InvalidateAllSubscriptions();
  Subscribe(valid.Get(), kOtherUrl, 2, 18);
  SetTraceLevelValue(kTraceConnectionState);
  TraceLog log;

  ASSERT_EQ(handler_->PushCommandOntoEventMsgQ(false), S_OK);
  ASSERT_TRUE(Push(18, u"after"));
  ASSERT_TRUE(valid->WaitEvents(1));
  EXPECT_EQ(valid->Events()[0].data.text, u"after");
  ASSERT_EQ(sink_->Events().size(), 1u);
  EXPECT_EQ(sink_->Events()[0].data.text, kErrorText);
  EXPECT_EQ(sink_->Events()[0].status, -1);  // the object never had a value
  EXPECT_TRUE(log.Contains("Enable invoke event callbacks recorded events=0 this=0x"));
}

TEST_F(DispatchTest, OneHandlersSwitchDoesNotHoldUpAnother) {
  auto otherLink = MakeComObject<FakeAshlink>();
  TestSession otherSession(otherLink.Get());
  auto other = std::make_unique<CBrennicDataHndl>(&otherSession);
  auto otherSink = MakeComObject<FakeEventSink>();
  otherSession.AnswerNextSubscribe(SubscribeAnswer(17));
  RobInParams in = In(callback_.Get());
  RobEventParams ev = Ev(otherSink.Get());
  CComBSTR url(kUrl), err;
  ASSERT_EQ(other->Subscribe(&in, &ev, url, nullptr, nullptr, 0, 1, &err), S_OK);
  Subscribe(sink_.Get(), kUrl, 1, 17);
  SetTraceLevelValue(kTraceConnectionState);
  TraceLog log;

  ASSERT_EQ(handler_->PushCommandOntoEventMsgQ(true), S_OK);
  ASSERT_TRUE(Push(17, u"held"));
  ASSERT_TRUE(log.WaitFor("dta=held"));
  FILETIME time{};
  ASSERT_TRUE(other->PushEventOntoEventMsgQ(17, u"free", 4, S_OK, &time));
  ASSERT_TRUE(otherSink->WaitEvents(1));
  EXPECT_TRUE(sink_->Events().empty());

  ASSERT_EQ(handler_->PushCommandOntoEventMsgQ(false), S_OK);
  ASSERT_TRUE(sink_->WaitEvents(1));
  EXPECT_EQ(sink_->Events()[0].data.text, u"held");
  other.reset();
  ASSERT_TRUE(otherLink->WaitDelivered());
}

// --- Queue limits ----------------------------------------------------------------------------

TEST_F(DispatchTest, RecorderKeepsAtMostItsLimitAndOneMore) {
  constexpr size_t kEvents = CEventMsgDispatchThread::kRecorderLimit + 2;
  constexpr size_t kChunk = 2000;  // well inside the event queue's limit
  Subscribe(sink_.Get(), kUrl, 1, 17);
  SetTraceLevelValue(kTraceConnectionState);
  TraceLog log;
  ASSERT_EQ(handler_->PushCommandOntoEventMsgQ(true), S_OK);
  ASSERT_TRUE(log.WaitForPieces(1));

  // Every event the thread takes writes one line, so the lines pace the pushes.
  for (size_t pushed = 0; pushed < kEvents;) {
    for (size_t end = std::min(pushed + kChunk, kEvents); pushed < end; ++pushed) ASSERT_TRUE(Push(17, Number(pushed)));
    ASSERT_TRUE(log.WaitForPieces(1 + pushed));
  }
  ASSERT_TRUE(log.WaitFor("Could not push event onto DisabledEventRecorderMsgQ"));
  EXPECT_EQ(log.Count("Could not push event onto DisabledEventRecorderMsgQ"), 1);
  EXPECT_TRUE(sink_->Events().empty());

  ASSERT_EQ(handler_->PushCommandOntoEventMsgQ(false), S_OK);
  ASSERT_TRUE(sink_->WaitEvents(static_cast<int>(kEvents - 1)));
  const std::vector<SinkEventRecord> events = sink_->Events();
  EXPECT_EQ(events.front().data.text, u"0");
  EXPECT_EQ(events.back().data.text, Number(kEvents - 2));  // the last one was lost
}

TEST_F(DispatchTest, FullEventQueueRefusesTheEventAndLosesIt) {
  Gate gate;
  gate.HoldFirstCallOf(sink_.Get());
  Subscribe(sink_.Get(), kUrl, 1, 17);
  TraceLog log;
  ASSERT_TRUE(Push(17, u"first"));
  ASSERT_TRUE(gate.WaitEntered());

  const size_t admitted = CBrennicDataHndl::kEventQueueLimit + 1;
  for (size_t i = 0; i < admitted; ++i) ASSERT_TRUE(Push(17, Number(i)));
  EXPECT_FALSE(Push(17, u"refused"));
  EXPECT_EQ(log.Pieces(), (std::vector<std::string>{"CBrennicDataHndl::PushEventOntoEventMsgQ Push"}));

  gate.Open();
  ASSERT_TRUE(sink_->WaitEvents(static_cast<int>(admitted + 1)));
  handler_.reset();
  EXPECT_EQ(sink_->Events().back().data.text, Number(admitted - 1));
}

// The commands that switch callbacks around a reconnect are never lost to a full
// queue: a refused enable would leave the controller's events off for good.
TEST_F(DispatchTest, FullEventQueueStillTakesTheCommandsThatSwitchCallbacks) {
  Gate gate;
  gate.HoldFirstCallOf(sink_.Get());
  Subscribe(sink_.Get(), kUrl, 1, 17);
  ASSERT_TRUE(Push(17, u"first"));
  ASSERT_TRUE(gate.WaitEntered());
  const size_t admitted = CBrennicDataHndl::kEventQueueLimit + 1;
  for (size_t i = 0; i < admitted; ++i) ASSERT_TRUE(Push(17, Number(i)));
  ASSERT_FALSE(Push(17, u"refused"));

  EXPECT_EQ(handler_->PushCommandOntoEventMsgQ(true), S_OK);
  EXPECT_EQ(handler_->PushCommandOntoEventMsgQ(false), S_OK);
  gate.Open();
  ASSERT_TRUE(sink_->WaitEvents(static_cast<int>(admitted + 1)));
  // Callbacks are on again: a later event reaches the sink.
  ASSERT_TRUE(Push(17, u"after"));
  ASSERT_TRUE(sink_->WaitEvents(static_cast<int>(admitted + 2)));
  EXPECT_FALSE(handler_->CallbacksDisabled());
  handler_.reset();  // the gate goes with this test: no call may still be inside it
  EXPECT_EQ(sink_->Events().back().data.text, u"after");
}

// --- Trace lines --------------------------------------------------------------------------------

TEST_F(DispatchTest, EventLineShowsTheFirst32CharactersOfTheData) {
  Subscribe(sink_.Get(), kUrl, 1, 17);
  SetTraceLevelValue(kTraceConnectionState);
  TraceLog log;
  ASSERT_TRUE(Push(17, u"0123456789abcdefghijklmnopqrstuvwxyz!#$%", 0x00048001));
  ASSERT_TRUE(sink_->WaitEvents(1));
  EXPECT_TRUE(log.Contains(
      "EventUpdate() evid=0x11 evstat=0x48001 dta=0123456789abcdefghijklmnopqrstuv dtalen=40 this=0x"));
}

// An idle thread sleeps until its next entry; from then on, with the bit on, it keeps
// its passes and their heartbeat.
TEST_F(DispatchTest, HeartbeatLineUnderTheWorkerBit) {
  Subscribe(sink_.Get(), kUrl, 1, 17);
  TraceLog log;
  SetTraceLevelValue(kTraceWorker);
  ASSERT_TRUE(Push(17, u"wake"));
  ASSERT_TRUE(sink_->WaitEvents(1));
  EXPECT_TRUE(log.WaitFor("CEventMsgDispatchThread::Run 0x"));
}

// --- Ending with the handler --------------------------------------------------------------------

TEST_F(DispatchTest, IdleThreadEndsWithinAPass) {
  TraceLog log;
  const auto start = std::chrono::steady_clock::now();
  handler_.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(Ms(timing::kDispatchStopWait)));
  EXPECT_FALSE(log.Contains("thread did not exit"));
}

TEST_F(DispatchTest, HandlerWaitsForAThreadStuckInAClientBeforeItFreesAnything) {
  Gate gate;
  gate.HoldFirstCallOf(sink_.Get());
  Subscribe(sink_.Get(), kUrl, 1, 17);
  ASSERT_TRUE(Push(17, u"stuck"));
  ASSERT_TRUE(gate.WaitEntered());
  ASSERT_TRUE(Push(17, u"queued"));

  TraceLog log;
  std::atomic<bool> destroyed{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread destroyer([&] {
    handler_.reset();
    destroyed = true;
  });
  ASSERT_TRUE(log.WaitFor("CBrennicDataHndl::~CBrennicDataHndl thread did not exit"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(Ms(timing::kDispatchStopWait)));
  EXPECT_FALSE(destroyed.load());

  gate.Open();
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
  // What was still queued was worked off before the thread ended.
  ASSERT_EQ(sink_->Events().size(), 2u);
  EXPECT_EQ(sink_->Events()[1].data.text, u"queued");
}

}  // namespace
