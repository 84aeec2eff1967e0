// robbrennic watch: the events of items as they arrive and the connection-state
// changes, until a count, a duration or Ctrl-C ends it.
#include "robbrennic_fixture.h"

namespace robbrennic_test {
namespace {

constexpr char kReg2[] = "/RAPID/T_ROB1/user/reg2";

class WatchTest : public RobbrennicTest {
 protected:
  void Configure(SimConfig* config) override { config->items.push_back({kReg2, "Value", "", "0"}); }

  // The lines of a --json watch of one kind ("subscribed", "event", "connection").
  static std::vector<Json> OfKind(const std::string& out, const std::string& kind) {
    std::vector<Json> lines;
    for (const Json& j : JsonLines(out))
      if (j.is_object() && j.value("kind", "") == kind) lines.push_back(j);
    return lines;
  }
};

TEST_F(WatchTest, EventsArriveInOrderWithTheirValuesAndTheCountEndsTheWatch) {
  const Running watch = StartRobbrennic({"--json", "watch", kReg1, "Value", "--count", "3"}, "watch");
  ASSERT_TRUE(watch.Says("\"subscribed\"")) << watch.Out();
  // One more change than the count: the watch must stop at three.
  for (const char* value : {"1", "2", "3", "4"}) ASSERT_EQ(sim_.SetValue({kReg1, "Value", ""}, value), S_OK);
  const Outcome o = Finish(watch);
  ASSERT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(o.err, "");

  for (const Json& j : JsonLines(o.out)) EXPECT_TRUE(j.is_object()) << "not a JSON object: " << o.out;
  const std::vector<Json> subscribed = OfKind(o.out, "subscribed");
  ASSERT_EQ(subscribed.size(), 1u) << o.out;
  EXPECT_EQ(Keys(subscribed[0]), (std::set<std::string>{"kind", "url", "property", "cookie"})) << o.out;
  EXPECT_EQ(subscribed[0].value("url", ""), kReg1);

  const std::vector<Json> events = OfKind(o.out, "event");
  ASSERT_EQ(events.size(), 3u) << o.out;
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(Keys(events[i]), (std::set<std::string>{"kind", "time", "eventId", "status", "value", "url", "property"}))
        << o.out;
    EXPECT_EQ(events[i].value("value", ""), std::to_string(i + 1)) << o.out;
    EXPECT_EQ(events[i].value("url", ""), kReg1);
    EXPECT_EQ(events[i].value("property", ""), "Value");
    EXPECT_EQ(events[i].value("status", ""), "0x00000000");
    EXPECT_NE(events[i].value("time", "-"), "-") << "an event without its time: " << o.out;
    EXPECT_EQ(events[i].value("eventId", 0u), events[0].value("eventId", 0u));
  }
  // Subscribed while the link is up: the connection state is told at once.
  const std::vector<Json> connection = OfKind(o.out, "connection");
  ASSERT_FALSE(connection.empty()) << o.out;
  EXPECT_EQ(Keys(connection[0]), (std::set<std::string>{"kind", "time", "eventId", "status", "value"})) << o.out;
}

TEST_F(WatchTest, TextLinesNameTheItemAndCarryTheValue) {
  const Running watch = StartRobbrennic({"watch", kReg1, "Value", kReg2, "Value", "--count", "2"}, "watch");
  ASSERT_TRUE(watch.Says(std::string("watching ") + kReg2 + " Value")) << watch.Out();
  ASSERT_EQ(sim_.SetValue({kReg2, "Value", ""}, "first"), S_OK);
  ASSERT_EQ(sim_.SetValue({kReg1, "Value", ""}, "second"), S_OK);
  const Outcome o = Finish(watch);
  ASSERT_EQ(o.exit, 0) << o.Passed();
  std::vector<std::string> events;
  for (const std::string& line : Lines(o.out))
    if (line.find(" event ") != std::string::npos) events.push_back(line);
  ASSERT_EQ(events.size(), 2u) << o.out;
  EXPECT_NE(events[0].find(std::string(kReg2) + " Value event "), std::string::npos) << events[0];
  EXPECT_EQ(events[0].substr(events[0].size() - 6), " first") << events[0];
  EXPECT_NE(events[1].find(std::string(kReg1) + " Value event "), std::string::npos) << events[1];
  EXPECT_EQ(events[1].substr(events[1].size() - 7), " second") << events[1];
}

TEST_F(WatchTest, ForEndsTheWatchWithoutEvents) {
  const Outcome o = Robbrennic({"--json", "watch", kReg1, "Value", "--for", "300ms"});
  EXPECT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(OfKind(o.out, "subscribed").size(), 1u) << o.out;
  EXPECT_TRUE(OfKind(o.out, "event").empty()) << o.out;
}

// Ctrl-C ends a watch with success, and it takes its subscription back: the controller
// keeps only the other watch's, whose client is still there (so the link stays up).
TEST_F(WatchTest, AnInterruptEndsTheWatchAndUnsubscribes) {
  const Running first = StartRobbrennic({"watch", kReg1, "Value"}, "first");
  const Running second = StartRobbrennic({"--json", "watch", kReg2, "Value", "--count", "1"}, "second");
  ASSERT_TRUE(first.Says("watching")) << first.Out();
  ASSERT_TRUE(second.Says("\"subscribed\"")) << second.Out();
  ASSERT_TRUE(sim_.WaitStats([](const SimStats& s) { return s.subscriptions == 2; }, kLongWaitMs));

  ASSERT_EQ(::kill(first.pid, SIGINT), 0);
  const Outcome o = Finish(first);
  EXPECT_EQ(o.exit, 0) << o.Passed();
  EXPECT_EQ(o.err, "");
  // Well inside the server's sweep of departed clients, which would take it back too.
  EXPECT_TRUE(sim_.WaitStats([](const SimStats& s) { return s.subscriptions == 1; }, 15000))
      << "the subscription of the interrupted watch is still there: " << sim_.Stats().subscriptions;

  ASSERT_EQ(sim_.SetValue({kReg2, "Value", ""}, "5"), S_OK);
  const Outcome rest = Finish(second);
  EXPECT_EQ(rest.exit, 0) << rest.Passed();
  ASSERT_EQ(OfKind(rest.out, "event").size(), 1u) << rest.out;
  EXPECT_EQ(OfKind(rest.out, "event")[0].value("value", ""), "5");
}

// The controller drops its links: the watch says so, the server connects again and
// subscribes again, and the events go on. The server it starts waits a tenth of its
// production reconnect delays.
TEST_F(WatchTest, TheConnectionStateIsShownAndEventsResumeAfterAReconnect) {
  const ScopedEnv scale("ROBBRENNIC_TIME_SCALE", "10");
  const Running watch = StartRobbrennic({"--json", "watch", kReg1, "Value", "--count", "1"}, "watch");
  ASSERT_TRUE(watch.Says("\"subscribed\"")) << watch.Out();
  auto connectionLines = [&] { return OfKind(watch.Out(), "connection"); };
  ASSERT_TRUE(PollUntil([&] { return !connectionLines().empty(); }, kLongWaitMs)) << watch.Out();
  const size_t before = connectionLines().size();

  ASSERT_EQ(sim_.DropLinks(), S_OK);
  // Down, then up again: a failure status, then a success after it.
  auto reconnected = [&] {
    const std::vector<Json> lines = connectionLines();
    bool down = false;
    for (size_t i = before; i < lines.size(); ++i) {
      if (lines[i].value("status", "") != "0x00000000") down = true;
      else if (down) return true;
    }
    return false;
  };
  ASSERT_TRUE(PollUntil(reconnected, kLongWaitMs)) << watch.Out();
  ASSERT_TRUE(sim_.WaitStats([](const SimStats& s) { return s.subscriptions == 1; }, kLongWaitMs));

  ASSERT_EQ(sim_.SetValue({kReg1, "Value", ""}, "after"), S_OK);
  const Outcome o = Finish(watch);
  EXPECT_EQ(o.exit, 0) << o.Passed();
  ASSERT_EQ(OfKind(o.out, "event").size(), 1u) << o.out;
  EXPECT_EQ(OfKind(o.out, "event")[0].value("value", ""), "after");
}

// The server goes (killed) under a watch that has no end of its own: the watch ends
// with the transport's code on one line instead of waiting for events for ever.
TEST_F(WatchTest, AServerThatGoesEndsTheWatchWithOneLine) {
  const Running watch = StartRobbrennic({"watch", kReg1, "Value"}, "watch");
  ASSERT_TRUE(watch.Says("watching")) << watch.Out();
  ASSERT_NO_FATAL_FAILURE(KillServer());
  ExpectServerWent(Finish(watch), "watching)");
}

class WatchCaseTest : public RobbrennicCaseTest {};

TEST_P(WatchCaseTest, EndsWithItsStatusAndOneClearLine) { RunCase(); }

INSTANTIATE_TEST_SUITE_P(
    Runs, WatchCaseTest,
    ::testing::Values(Case{"UnknownItem", {"watch", kMissing, "Value", "--count", "1"}, false, 1, "", "0x80070490"},
                      Case{"OddWords", {"watch", kReg1, "Value", kReg1}, false, 2, "", "URL PROPERTY pairs"},
                      Case{"BadDuration", {"watch", kReg1, "Value", "--for", "soon"}, false, 2, "", "--for"},
                      Case{"ZeroCount", {"watch", kReg1, "Value", "--count", "0"}, false, 2, "", "--count"}),
    CaseName);

}  // namespace
}  // namespace robbrennic_test
