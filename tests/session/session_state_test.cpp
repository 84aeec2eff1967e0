#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/debug_output.h"
#include "platform/tick.h"
#include "session/session_state.h"

namespace {

// The transition table as the state machine is documented, one line per event,
// columns in state order. Kept as text so it is an independent transcription.
const char* const kDocumentedTable = R"(
eInv           sError sInv     sInv     sInv     sInv         sInv      sInv         sInv         sInv
eInit          sInv   sInit    sInv     sInv     sInv         sInv      sInv         sInv         sInv
eConnect       sInv   sConnect sInv     sConnect sInv         sConnect  sInv         sInv         sInv
eLinkUp        sInv   sInv     sSession sExit    sSession     sShutdown sSession     sSession     sSession
eLinkDown      sInv   sInv     sExit    sExit    sError       sShutdown sError       sError       sNetscanWait
eAshlinkDiscon sInv   sInv     sInv     sExit    sSession     sExit     sSessionWait sError       sNetscanWait
eNSCtrlLost    sInv   sInv     sConnect sExit    sNetscanWait sShutdown sNetscanWait sNetscanWait sNetscanWait
eNSCtrlValid   sInv   sInv     sConnect sExit    sSession     sShutdown sSessionWait sError       sError
eReconnect     sInv   sInv     sInv     sInv     sInv         sShutdown sSessionWait sSessionWait sNetscanWait
eDisconnect    sInv   sInv     sExit    sExit    sShutdown    sShutdown sShutdown    sShutdown    sShutdown
)";

LONG StateByName(const std::string& name) {
  for (LONG s = 0; s < kSessionStateCount; ++s)
    if (name == StateName(s)) return s;
  ADD_FAILURE() << "unknown state " << name;
  return -1;
}

TEST(SessionStateMachine, EveryCellOfTheTable) {
  std::istringstream rows(kDocumentedTable);
  std::string line;
  LONG event = 0;
  while (std::getline(rows, line)) {
    if (line.empty()) continue;
    std::istringstream cells(line);
    std::string eventName;
    cells >> eventName;
    ASSERT_EQ(eventName, EventName(event));
    for (LONG state = 0; state < kSessionStateCount; ++state) {
      std::string expected;
      cells >> expected;
      DebugCapture capture;
      SessionState next = Transition(event, state);
      EXPECT_EQ(next, StateByName(expected)) << EventName(event) << " in " << StateName(state);
      // Undefined cells are traced as errors; defined cells (and eInv leaving sInv) are not.
      const bool undefined = next == sInv;
      const std::string trace =
          std::string("BrennicServer::State oldstate=") + StateName(state) + ", event=" + EventName(event);
      EXPECT_EQ(capture.Contains(trace), undefined) << capture.Text();
      if (!undefined) {
        EXPECT_EQ(capture.Text(), "");
      }
    }
    ++event;
  }
  EXPECT_EQ(event, kSessionEventCount);
}

TEST(SessionStateMachine, UndefinedCellTraceNamesOldStateAndEvent) {
  DebugCapture capture;
  EXPECT_EQ(Transition(eLinkUp, sInit), sInv);
  std::vector<std::string> pieces = {"Error: ", "BrennicServer::State oldstate=sInit, event=eLinkUp", "\n"};
  EXPECT_EQ(capture.Pieces(), pieces);
}

TEST(SessionStateMachine, ValuesOutsideTheTablesAreUndefined) {
  DebugCapture capture;
  EXPECT_EQ(Transition(10, sSession), sInv);
  EXPECT_EQ(Transition(eLinkUp, 9), sInv);
  EXPECT_EQ(Transition(-1, -1), sInv);
  EXPECT_TRUE(capture.Contains("oldstate=?, event=?"));
}

class DeadlineTest : public ::testing::Test {
 protected:
  void TearDown() override { SetTickCountOffsetForTesting(0); }
  // Puts the tick count at `value` (give or take the few ms the test itself takes).
  void SetTickNear(DWORD value) {
    SetTickCountOffsetForTesting(0);
    SetTickCountOffsetForTesting(value - GetTickCount());
  }
};

TEST_F(DeadlineTest, NeverValue) {
  EXPECT_EQ(Deadline(kNeverDeadline), kNeverDeadline);
  EXPECT_EQ(Remaining(kNeverDeadline), kNeverDeadline);
}

TEST_F(DeadlineTest, ComputedNeverValueMovesOn) {
  // With the tick at 100, a 100000 ms deadline would be exactly the never value.
  for (int attempt = 0; attempt < 5; ++attempt) {
    SetTickNear(100);
    DWORD tick = GetTickCount();
    DWORD d = Deadline(100000);
    if (tick != 100) continue;  // the clock moved between the two reads; try again
    EXPECT_EQ(d, kNeverDeadline + 1);
    return;
  }
  GTEST_SKIP() << "could not hold the tick still";
}

TEST_F(DeadlineTest, RequestsAreCappedAt100Seconds) {
  SetTickNear(5000);
  DWORD d = Deadline(0xFFFFFFF0u);
  DWORD r = Remaining(d);
  EXPECT_LE(r, kMaxDeadlineMs);
  EXPECT_GT(r, kMaxDeadlineMs - 1000);
}

TEST_F(DeadlineTest, RemainingAcrossTheWrap) {
  SetTickNear(0xFFFFFFFFu - 1000);  // the tick wraps within the next second or so
  DWORD d = Deadline(5000);         // lies beyond the wrap
  EXPECT_LT(d, 5000u);
  DWORD r = Remaining(d);
  EXPECT_GT(r, 3000u);
  EXPECT_LE(r, 5000u);
  SetTickNear(d + 10);  // just past it, on the far side of the wrap
  EXPECT_EQ(Remaining(d), 0u);
}

TEST_F(DeadlineTest, NowIsDueAndPastStaysDue) {
  SetTickNear(200000);
  DWORD now = Deadline(0);
  EXPECT_LE(Remaining(now), 5u);
  SetTickNear(200000 + 50000);
  EXPECT_EQ(Remaining(now), 0u) << "a deadline long past has no time left";
  SetTickNear(200000 + 3000000);
  EXPECT_EQ(Remaining(now), 0u);
}

}  // namespace
