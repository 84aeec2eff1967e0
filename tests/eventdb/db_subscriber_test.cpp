/*
 * Checks CDbSubscriber, the record kept for one client subscription. It must copy the client's
 * event parameters, with its own copy of the interface id, and keep the filter and cookie beside
 * them. Filter bits decide whether it starts dirty. Each instance holds one reference on a usable
 * sink, and none when the sink is unusable. Its dirty flag, data mode and in-call count can be
 * changed afterwards.
 */
#include "eventdb/db_subscriber.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "fakes/fake_client.h"

namespace {

// Gives each field a distinct non-default value, so a test can tell a copied field from one left
// zeroed; riid stays null unless a test passes one.
RobEventParams ParamsFor(IUnknown* sink, GUID* riid = nullptr) {
  RobEventParams ev{};
  ev.riid = riid;
  ev.pSink = sink;
  ev.subscriptionType = 3;
  ev.pollTime = 250;
  ev.userDef = 0xBEEF;
  ev.containData = RobContainData::BinaryData;
  return ev;
}

// A client object whose QueryInterface throws.
class ThrowingQuery : public ComObject<_IRobObjectEvents> {
 public:
  // Throws instead of returning a failure code, to check that the subscriber's interface query
  // survives an exception from client code.
  HRESULT QueryInterface(REFIID, void**) override { throw std::runtime_error("client fault"); }
  HRESULT OnChange(RobEventData*) override { return S_OK; }
};

TEST(DbSubscriberTest, KeepsTheClientsParametersFilterAndCookie) {
  auto sink = MakeComObject<FakeEventSink>();
  GUID iid = IID__IRobObjectEvents;
  RobEventParams ev = ParamsFor(sink.Get(), &iid);

  CDbSubscriber s(ev, 0x9, 77);

  RobEventParams kept = s.EventParams();
  EXPECT_EQ(kept.pSink, sink.Get());
  EXPECT_EQ(kept.subscriptionType, 3u);
  EXPECT_EQ(kept.pollTime, 250u);
  EXPECT_EQ(kept.userDef, 0xBEEFu);
  EXPECT_EQ(kept.containData, RobContainData::BinaryData);
  EXPECT_EQ(s.UserDef(), 0xBEEFu);
  EXPECT_EQ(s.ContainData(), RobContainData::BinaryData);
  EXPECT_EQ(s.Filter(), 0x9u);
  EXPECT_EQ(s.Cookie(), 77u);
  EXPECT_EQ(s.InCallCount(), 0);
  ASSERT_NE(kept.riid, nullptr);
  EXPECT_NE(kept.riid, &iid);  // its own copy: the client's record is gone after the call
  EXPECT_EQ(*kept.riid, IID__IRobObjectEvents);
}

// The client's GUID is overwritten and the first subscriber destroyed before any check, so every
// element must carry its own interface id through a copy and the moves.
TEST(DbSubscriberTest, KeepsItsOwnInterfaceIdThroughCopiesAndMoves) {
  auto sink = MakeComObject<FakeEventSink>();
  GUID iid = IID__IRobObjectEvents;
  std::vector<CDbSubscriber> list;
  {
    RobEventParams ev = ParamsFor(sink.Get(), &iid);
    CDbSubscriber original(ev, 0, 1);
    list.push_back(original);
  }
  iid = GUID_NULL;
  for (int i = 0; i < 8; ++i) list.push_back(list.front());  // the vector moves its elements
  for (const CDbSubscriber& s : list) {
    ASSERT_NE(s.EventParams().riid, nullptr);
    EXPECT_EQ(*s.EventParams().riid, IID__IRobObjectEvents);
  }
  // Without a client riid the subscriber keeps null rather than an empty id.
  RobEventParams noIid = ParamsFor(sink.Get());
  EXPECT_EQ(CDbSubscriber(noIid, 0, 2).EventParams().riid, nullptr);
}

// 0xFFFFFFFB has every bit set except the one of value 4 and must still start clean, so only a
// filter carrying that bit starts dirty.
TEST(DbSubscriberTest, StartsDirtyOnlyWithFilterBit4) {
  auto sink = MakeComObject<FakeEventSink>();
  RobEventParams ev = ParamsFor(sink.Get());
  struct Case {
    DWORD filter;
    bool dirty;
  } cases[] = {{0, false}, {kFilterCallAtOnce, false}, {kFilterCallFirst, false}, {0xFFFFFFFBu, false},
               {kFilterStartDirty, true}, {kFilterStartDirty | kFilterCallFirst | kFilterCallAtOnce, true}};
  for (const Case& c : cases) EXPECT_EQ(CDbSubscriber(ev, c.filter, 1).Dirty(), c.dirty) << c.filter;
}

// Counts trace the sink: 1 for the test's pointer, 2 with one subscriber, 3 with a copy, still 3
// after the move takes the copy's reference over, and 1 again once all three are destroyed.
TEST(DbSubscriberTest, HoldsOneReferenceOnTheSinkForItsLife) {
  auto sink = MakeComObject<FakeEventSink>();
  RobEventParams ev = ParamsFor(sink.Get());
  {
    CDbSubscriber s(ev, 0, 1);
    EXPECT_EQ(s.Sink(), static_cast<_IRobObjectEvents*>(sink.Get()));
    EXPECT_EQ(sink->RefCount(), 2u);
    CDbSubscriber copy = s;
    EXPECT_EQ(sink->RefCount(), 3u);
    CDbSubscriber moved = std::move(copy);
    EXPECT_EQ(sink->RefCount(), 3u);
  }
  EXPECT_EQ(sink->RefCount(), 1u);
}

// The subscriber is still built with its cookie and start-dirty filter, only without a sink, and
// the final counts of 1 show no case kept a reference.
TEST(DbSubscriberTest, HasNoSinkWhenTheClientGaveNoUsableOne) {
  auto callbackOnly = MakeComObject<FakeCallback>();
  auto refusing = MakeComObject<FakeEventSink>();
  refusing->SetRefused(IID__IRobObjectEvents, true);
  auto throwing = MakeComObject<ThrowingQuery>();
  struct Case {
    const char* name;
    IUnknown* pSink;
  } cases[] = {
      {"null", nullptr},
      {"other interface", callbackOnly.Get()},
      {"refused", refusing.Get()},
      {"query throws", throwing.Get()},
  };
  for (const Case& c : cases) {
    RobEventParams ev = ParamsFor(c.pSink);
    CDbSubscriber s(ev, kFilterStartDirty, 5);
    EXPECT_EQ(s.Sink(), nullptr) << c.name;
    EXPECT_EQ(s.Cookie(), 5u) << c.name;
    EXPECT_TRUE(s.Dirty()) << c.name;
  }
  EXPECT_EQ(callbackOnly->RefCount(), 1u);
  EXPECT_EQ(refusing->RefCount(), 1u);
  EXPECT_EQ(throwing->RefCount(), 1u);
}

// SetContainData must reach both ContainData and the stored parameters, and EnterCall and
// LeaveCall count up and down.
TEST(DbSubscriberTest, ContainDataDirtyAndInCallsChange) {
  auto sink = MakeComObject<FakeEventSink>();
  RobEventParams ev = ParamsFor(sink.Get());
  CDbSubscriber s(ev, 0, 1);
  s.SetContainData(RobContainData::NoData);
  EXPECT_EQ(s.ContainData(), RobContainData::NoData);
  EXPECT_EQ(s.EventParams().containData, RobContainData::NoData);
  s.SetDirty(true);
  EXPECT_TRUE(s.Dirty());
  s.SetDirty(false);
  EXPECT_FALSE(s.Dirty());
  s.EnterCall();
  s.EnterCall();
  EXPECT_EQ(s.InCallCount(), 2);
  s.LeaveCall();
  EXPECT_EQ(s.InCallCount(), 1);
}

}  // namespace
