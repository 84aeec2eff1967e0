#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "common/bounded_queue.h"
#include "common/fair_order.h"
#include "common/timing.h"

namespace {

// A record named by its owner's letter and its number among that owner's pushes
// ("A2"), counting how many are alive, so tests see who freed what.
struct Rec {
  explicit Rec(std::string n) : name(std::move(n)) { ++alive; }
  ~Rec() { --alive; }
  std::string name;
  static inline int alive = 0;
};

using FairQueue = BoundedQueue<Rec, std::default_delete<Rec>, FairOrder<Rec>>;

// Owners by letter: '0' the in-process owner, 'A'.. client connections.
OwnerId OwnerOf(char letter) { return letter == '0' ? kInProcessOwner : static_cast<OwnerId>(letter); }

// Runs a script on q: a letter pushes a record of that owner, F a fence, '.' takes
// one record. Then takes what is left. The names of the records in the order taken.
std::string RunScript(FairQueue& q, const std::string& script) {
  std::map<char, int> counts;
  std::string taken;
  auto take = [&] {
    Rec* r = nullptr;
    if (q.Wait(&r, 0) != kQueueMessage) return false;
    taken += (taken.empty() ? "" : " ") + r->name;
    delete r;
    return true;
  };
  std::istringstream tokens(script);
  for (std::string t; tokens >> t;) {
    const char c = t[0];
    if (c == '.') {
      EXPECT_TRUE(take()) << script;
      continue;
    }
    Rec* r = new Rec(t + std::to_string(++counts[c]));
    const FairQueue::Place place{c == 'F' ? kInProcessOwner : OwnerOf(c), c == 'F'};
    EXPECT_EQ(q.Push(r, place), S_OK) << script;
  }
  while (take()) {
  }
  return taken;
}

TEST(FairQueue, OwnersTakeTurnsAndFencesKeepTheirPlace) {
  struct Case {
    const char* what;
    const char* script;
    const char* taken;
  } cases[] = {
      {"one owner's records in their order", "A A A", "A1 A2 A3"},
      {"owners in turn, in the order they came", "A A A B B C", "A1 B1 C1 A2 B2 A3"},
      {"a flood holds a late record back by one", "A A A A A B", "A1 B1 A2 A3 A4 A5"},
      {"an owner that had nothing waiting joins last", "A A A . B", "A1 A2 B1 A3"},
      {"an owner whose line ran dry joins again last", "A B . . B A", "A1 B1 B2 A2"},
      {"the in-process owner is one among the others", "0 0 A A", "01 A1 02 A2"},
      {"a fence after all that came before it", "A A B F", "A1 B1 A2 F1"},
      {"nothing passes a fence", "A A A F B", "A1 A2 A3 F1 B1"},
      {"turns again after a fence", "A A B F A B B", "A1 B1 A2 F1 A3 B2 B3"},
      {"fences in a row", "F F A", "F1 F2 A1"},
      {"a fence taken at once when nothing is before it", "A . F B", "A1 F1 B1"},
  };
  for (const Case& c : cases) {
    FairQueue q(100);
    EXPECT_EQ(RunScript(q, c.script), c.taken) << c.what;
    EXPECT_EQ(q.Count(), 0u) << c.what;
  }
  EXPECT_EQ(Rec::alive, 0);
}

// The capacity counts every owner's records and the fences alike.
TEST(FairQueue, AdmitsOneMoreThanItsCapacityWhoeverPushes) {
  FairQueue q(3);
  ASSERT_EQ(q.Push(new Rec("A1"), {OwnerOf('A')}), S_OK);
  ASSERT_EQ(q.Push(new Rec("B1"), {OwnerOf('B')}), S_OK);
  ASSERT_EQ(q.Push(new Rec("F1"), {kInProcessOwner, true}), S_OK);
  ASSERT_EQ(q.Push(new Rec("C1"), {OwnerOf('C')}), S_OK);
  for (const FairQueue::Place place : {FairQueue::Place{OwnerOf('D')}, FairQueue::Place{kInProcessOwner, true}}) {
    auto refused = std::make_unique<Rec>("X");
    EXPECT_EQ(q.Push(refused.get(), place), E_FAIL) << "full for a new owner and for a fence";
  }
  EXPECT_EQ(q.Count(), 4u);
}

// PushAlways gets in beyond the capacity, in its owner's turn or as a fence; only a
// closed queue refuses it.
TEST(FairQueue, PushAlwaysAdmitsBeyondTheCapacityUntilClosed) {
  FairQueue q(0);
  ASSERT_EQ(q.Push(new Rec("A1"), {OwnerOf('A')}), S_OK);
  ASSERT_EQ(q.PushAlways(new Rec("A2"), {OwnerOf('A')}), S_OK);
  ASSERT_EQ(q.PushAlways(new Rec("B1"), {OwnerOf('B')}), S_OK);
  ASSERT_EQ(q.PushAlways(new Rec("F1"), {kInProcessOwner, true}), S_OK);
  ASSERT_EQ(q.PushAlways(new Rec("B2"), {OwnerOf('B')}), S_OK);
  EXPECT_EQ(RunScript(q, ""), "A1 B1 A2 F1 B2");
  q.Close();
  auto refused = std::make_unique<Rec>("X");
  EXPECT_EQ(q.PushAlways(refused.get(), {OwnerOf('A')}), E_FAIL);
  EXPECT_EQ(q.PushAlways(refused.get(), {kInProcessOwner, true}), E_FAIL);
}

// A closed queue refuses pushes, still hands out what it holds (in turn), then says
// closed at once; what nobody took is deleted with the queue, fences too.
TEST(FairQueue, ClosedQueueHandsOutWhatItHoldsAndDeletesTheRest) {
  {
    FairQueue q(10);
    for (const char* name : {"A1", "A2", "B1"})
      ASSERT_EQ(q.Push(new Rec(name), {OwnerOf(name[0])}), S_OK);
    ASSERT_EQ(q.Push(new Rec("F1"), {kInProcessOwner, true}), S_OK);
    ASSERT_EQ(q.Push(new Rec("C1"), {OwnerOf('C')}), S_OK);
    q.Close();
    auto refused = std::make_unique<Rec>("X");
    EXPECT_EQ(q.Push(refused.get(), {OwnerOf('A')}), E_FAIL);
    Rec* r = nullptr;
    ASSERT_EQ(q.Wait(&r, 0), kQueueMessage);
    EXPECT_EQ(r->name, "A1");
    delete r;
    ASSERT_EQ(q.Wait(&r, 0), kQueueMessage);
    EXPECT_EQ(r->name, "B1");
    delete r;
    EXPECT_EQ(Rec::alive, 4) << "A2, F1, C1 queued, and the refused one";
  }
  EXPECT_EQ(Rec::alive, 0) << "the queue deleted what it held";
}

TEST(FairQueue, WaitTimesOutWhenEmptyAndEndsAtOnceWhenClosed) {
  ScopedTimeScale fast(100);
  FairQueue q(10);
  Rec* r = reinterpret_cast<Rec*>(0x1);
  EXPECT_EQ(q.Wait(&r, Ms(timing::kWorkerPass)), kQueueTimedOut);
  EXPECT_EQ(r, nullptr);
  q.Close();
  EXPECT_EQ(q.Wait(&r, 1000), kQueueClosed);
}

}  // namespace
