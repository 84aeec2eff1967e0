/*
 * Tests CSubscribersCtrlEvent, a list of connection-state subscribers keyed by cookie. Add checks
 * a client's registration and keeps its own copy. InvokeAll turns a connection code into a status
 * and text and calls each subscriber in the order it was added, while InvokeClientCallback calls
 * one subscriber by cookie. The tests pin how failing, disconnected and throwing clients are
 * handled, the per-call limit on dropped clients, changes made from inside a callback, and that
 * Remove, RemoveAll or destruction releases every reference taken on a sink.
 */
#include "eventdb/subscribers_ctrl_event.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/trace.h"
#include "eventdb/client_complete.h"
#include "fakes/fake_client.h"
#include "fakes/fake_text.h"
#include "platform/debug_output.h"

namespace {

// Expected statuses for the not-connected and error codes, compared only as the values given.
constexpr HRESULT kNotConnected = MakeHr(0xC0040401);
constexpr HRESULT kConnectionError = MakeHr(0xC0040402);

// Every field other than riid, sink and userDef stays zero-initialized.
RobEventParams ParamsFor(IUnknown* sink, ULONG userDef, GUID* riid = nullptr) {
  RobEventParams ev{};
  ev.riid = riid;
  ev.pSink = sink;
  ev.userDef = userDef;
  return ev;
}

class SubscribersCtrlEventTest : public ::testing::Test {
 protected:
  // Restores the global trace level that some tests raise, so that it cannot leak into later
  // tests.
  void TearDown() override { SetTraceLevelValue(kInitialTraceLevel); }

  // A new sink subscribed under `cookie` with userDef 100 + cookie.
  ComPtr<FakeEventSink> Subscribe(DWORD cookie) {
    auto sink = MakeComObject<FakeEventSink>();
    RobEventParams ev = ParamsFor(sink.Get(), 100 + cookie);
    EXPECT_TRUE(list_.Add(&ev, cookie));
    return sink;
  }
  // The list's own address in the traced format, so expected lines can name this list.
  std::string ListAddress() { return FormatTraceTextF("0x%x", TraceAddress(&list_)); }

  CSubscribersCtrlEvent list_;
};

// Add refuses a null record, a null sink, an object without the event interface and one that
// refuses it, and keeps no reference on any object it rejects.
TEST_F(SubscribersCtrlEventTest, AddRefusesWhatIsNoSubscriber) {
  auto callbackOnly = MakeComObject<FakeCallback>();
  auto refusing = MakeComObject<FakeEventSink>();
  refusing->SetRefused(IID__IRobObjectEvents, true);
  RobEventParams noSink = ParamsFor(nullptr, 1);
  RobEventParams notASink = ParamsFor(callbackOnly.Get(), 1);
  RobEventParams refused = ParamsFor(refusing.Get(), 1);

  EXPECT_FALSE(list_.Add(nullptr, 1));
  EXPECT_FALSE(list_.Add(&noSink, 1));
  EXPECT_FALSE(list_.Add(&notASink, 1));
  EXPECT_FALSE(list_.Add(&refused, 1));
  EXPECT_EQ(list_.Count(), 0u);
  EXPECT_EQ(callbackOnly->RefCount(), 1u);
  EXPECT_EQ(refusing->RefCount(), 1u);
}

// Add copies both the record and the interface id it points to: changing either afterwards does
// not affect the userDef delivered, and the sink gains exactly one reference.
TEST_F(SubscribersCtrlEventTest, AddKeepsItsOwnCopiesOfTheClientsRecords) {
  auto sink = MakeComObject<FakeEventSink>();
  GUID iid = IID__IRobObjectEvents;
  {
    RobEventParams ev = ParamsFor(sink.Get(), 77, &iid);
    ASSERT_TRUE(list_.Add(&ev, 5));
    ev.userDef = 0;  // the client's record changes after the call
  }
  iid = GUID_NULL;
  EXPECT_EQ(sink->RefCount(), 2u);
  FILETIME t{1, 2};
  list_.InvokeAll(BRENNIC_CONNECT, &t);
  ASSERT_EQ(sink->Events().size(), 1u);
  EXPECT_EQ(sink->Events()[0].userDef, 77u);
}

// Each code maps to a status and a text. Subscribers added under cookies 3, 1, 2 are called in
// that order of adding, not by cookie value, on the calling thread, with event id 0 and the given
// time, and none of them is removed.
TEST_F(SubscribersCtrlEventTest, InvokeAllTellsEverySubscriberInOrderByCode) {
  struct Case {
    DWORD code;
    HRESULT status;
    std::u16string text;
  } cases[] = {
      {BRENNIC_CONNECT, S_OK, u"CONNECTED"},
      {BRENNIC_DISCONNECT, kNotConnected, u"NOTCONNECTED"},
      {BRENNIC_LINK_DOWN, kNotConnected, u"NOTCONNECTED"},
      {BRENNIC_COMM_ERROR, kConnectionError, u"E_CONNECT"},
  };
  for (const Case& c : cases) {
    CSubscribersCtrlEvent list;
    std::vector<std::pair<ULONG, std::thread::id>> order;
    std::vector<ComPtr<FakeEventSink>> sinks;
    for (DWORD cookie : {3u, 1u, 2u}) {
      auto sink = MakeComObject<FakeEventSink>();
      ULONG userDef = 100 + cookie;
      sink->SetDuringOnChange([&order, userDef] { order.emplace_back(userDef, std::this_thread::get_id()); });
      RobEventParams ev = ParamsFor(sink.Get(), userDef);
      ASSERT_TRUE(list.Add(&ev, cookie));
      sinks.push_back(sink);
    }
    FILETIME t{0x11223344, 0x55667788};

    EXPECT_TRUE(list.InvokeAll(c.code, &t));

    std::vector<std::pair<ULONG, std::thread::id>> expectedOrder;
    for (ULONG u : {103u, 101u, 102u}) expectedOrder.emplace_back(u, std::this_thread::get_id());
    EXPECT_EQ(order, expectedOrder) << c.code;
    for (const auto& sink : sinks) {
      std::vector<SinkEventRecord> events = sink->Events();
      ASSERT_EQ(events.size(), 1u) << c.code;
      EXPECT_EQ(events[0].status, c.status) << c.code;
      EXPECT_EQ(events[0].data.vt, VT_BSTR) << c.code;
      EXPECT_EQ(events[0].data.text, c.text) << c.code;
      EXPECT_EQ(events[0].eventId, 0u) << c.code;
      EXPECT_EQ(events[0].time.dwLowDateTime, t.dwLowDateTime) << c.code;
      EXPECT_EQ(events[0].time.dwHighDateTime, t.dwHighDateTime) << c.code;
    }
    EXPECT_EQ(list.Count(), 3u);
  }
}

// An unrecognized code calls no client and traces one line per subscriber with no trace bit set;
// every subscriber is kept.
TEST_F(SubscribersCtrlEventTest, UnknownCodeCallsNobodyAndTracesEachSubscriber) {
  auto a = Subscribe(1);
  auto b = Subscribe(2);
  DebugCapture capture;
  FILETIME t{};

  EXPECT_TRUE(list_.InvokeAll(7, &t));

  EXPECT_EQ(a->Calls().Count(SinkOp::OnChange), 0);
  EXPECT_EQ(b->Calls().Count(SinkOp::OnChange), 0);
  const std::string line = "CRobBrennicServer::InvokeAll() " + ListAddress();
  std::vector<std::string> expected = {line, line};
  EXPECT_EQ(capture.Pieces(), expected);
  EXPECT_EQ(list_.Count(), 2u);
}

// The per-call trace appears only once kTraceConnectionState is set: one line naming the status
// text and the list.
TEST_F(SubscribersCtrlEventTest, InvokeAllTracesEachCallUnderBit0x100Only) {
  auto a = Subscribe(1);
  FILETIME t{};
  {
    DebugCapture capture;
    list_.InvokeAll(BRENNIC_LINK_DOWN, &t);
    EXPECT_EQ(capture.Text(), "");
  }
  SetTraceLevelValue(kTraceConnectionState);
  DebugCapture capture;
  list_.InvokeAll(BRENNIC_LINK_DOWN, &t);
  std::vector<std::string> expected = {"CSubscribersCtrlEvent::InvokeAll OnChange status=NOTCONNECTED " +
                                       ListAddress() + "\n"};
  EXPECT_EQ(capture.Pieces(), expected);
}

// Removing a cookie that was never added returns false and leaves the list, the sink's reference
// and later calls unchanged; an empty list also returns false.
TEST_F(SubscribersCtrlEventTest, RemovingAnUnknownCookieChangesNothing) {
  auto only = Subscribe(4);
  EXPECT_FALSE(list_.Remove(5));
  EXPECT_EQ(list_.Count(), 1u);
  EXPECT_EQ(only->RefCount(), 2u);
  FILETIME t{};
  list_.InvokeAll(BRENNIC_CONNECT, &t);
  EXPECT_EQ(only->Calls().Count(SinkOp::OnChange), 1);

  CSubscribersCtrlEvent empty;
  EXPECT_FALSE(empty.Remove(4));
}

// Remove releases the removed sink's reference at once and fails on a second try; InvokeAll then
// calls the others in their original order, 101 then 103.
TEST_F(SubscribersCtrlEventTest, RemoveReleasesAndKeepsTheOthersInOrder) {
  auto a = Subscribe(1);
  auto b = Subscribe(2);
  auto c = Subscribe(3);
  std::vector<ULONG> order;
  for (auto* s : {a.Get(), c.Get()}) s->SetDuringOnChange([&order, s] { order.push_back(s->Events().back().userDef); });

  EXPECT_TRUE(list_.Remove(2));
  EXPECT_FALSE(list_.Remove(2));

  EXPECT_EQ(b->RefCount(), 1u);
  FILETIME t{};
  list_.InvokeAll(BRENNIC_CONNECT, &t);
  EXPECT_EQ(order, (std::vector<ULONG>{101, 103}));
  EXPECT_EQ(b->Calls().Count(SinkOp::OnChange), 0);
}

// Only the client returning RPC_E_DISCONNECTED is released after its call and traced with its
// status. The E_FAIL client is kept, left untraced and called again by the next InvokeAll.
TEST_F(SubscribersCtrlEventTest, GoneClientIsDroppedAfterTheCallOthersAreKept) {
  auto gone = Subscribe(1);
  auto failing = Subscribe(2);
  auto fine = Subscribe(3);
  gone->Calls().SetResult(SinkOp::OnChange, RPC_E_DISCONNECTED);
  failing->Calls().SetResult(SinkOp::OnChange, E_FAIL);
  DebugCapture capture;
  FILETIME t{};

  EXPECT_TRUE(list_.InvokeAll(BRENNIC_CONNECT, &t));

  EXPECT_EQ(gone->Calls().Count(SinkOp::OnChange), 1);
  EXPECT_EQ(fine->Calls().Count(SinkOp::OnChange), 1);
  EXPECT_EQ(list_.Count(), 2u);
  EXPECT_EQ(gone->RefCount(), 1u);
  EXPECT_EQ(failing->RefCount(), 2u);
  std::vector<std::string> expected = {"CRobBrennicServer::InvokeAll() Client cb returned status=0x80010108 this=" +
                                       ListAddress()};
  EXPECT_EQ(capture.Pieces(), expected);

  list_.InvokeAll(BRENNIC_LINK_DOWN, &t);
  EXPECT_EQ(gone->Calls().Count(SinkOp::OnChange), 1);
  EXPECT_EQ(failing->Calls().Count(SinkOp::OnChange), 2);
}

// Twelve disconnected clients are each called once, yet one InvokeAll drops and traces only
// kMaxDroppedPerCall of them; a second call clears the rest.
TEST_F(SubscribersCtrlEventTest, AtMostTenGoneClientsAreDroppedPerCall) {
  std::vector<ComPtr<FakeEventSink>> dead;
  for (DWORD cookie = 1; cookie <= 12; ++cookie) {
    dead.push_back(Subscribe(cookie));
    dead.back()->Calls().SetResult(SinkOp::OnChange, RPC_E_DISCONNECTED);
  }
  FILETIME t{};
  DebugCapture capture;

  list_.InvokeAll(BRENNIC_LINK_DOWN, &t);

  EXPECT_EQ(capture.Pieces().size(), CSubscribersCtrlEvent::kMaxDroppedPerCall) << capture.Text();
  for (const auto& sink : dead) EXPECT_EQ(sink->Calls().Count(SinkOp::OnChange), 1);
  ASSERT_EQ(list_.Count(), 2u);
  // The first ten noted went; the last two are still subscribed.
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(dead[i]->RefCount(), i < 10 ? 1u : 2u) << i;

  list_.InvokeAll(BRENNIC_LINK_DOWN, &t);
  EXPECT_EQ(list_.Count(), 0u);
}

// A throwing client is caught and traced with its sink's address, the next subscriber is still
// called and the thrower stays subscribed. InvokeClientCallback also contains the thrower's
// exception, but reports E_FAIL rather than S_OK.
TEST_F(SubscribersCtrlEventTest, ThrowingClientDoesNotEscapeAndIsKept) {
  auto thrower = Subscribe(1);
  auto after = Subscribe(2);
  thrower->SetDuringOnChange([] { throw std::runtime_error("client fault"); });
  DebugCapture capture;
  FILETIME t{};

  EXPECT_NO_THROW(list_.InvokeAll(BRENNIC_CONNECT, &t));

  EXPECT_EQ(after->Calls().Count(SinkOp::OnChange), 1);
  EXPECT_EQ(list_.Count(), 2u);
  // The traced address is that of the sink's event interface, which under multiple inheritance can
  // differ from the object's own address.
  const std::string sinkAddress = FormatTraceTextF("0x%x", TraceAddress(static_cast<_IRobObjectEvents*>(thrower.Get())));
  EXPECT_TRUE(capture.Contains("RobBrennicServer threw exception Client OnChange=" + sinkAddress)) << capture.Text();

  CComBSTR text(u"CONNECTED");
  HRESULT hr = S_OK;
  EXPECT_NO_THROW(hr = list_.InvokeClientCallback(S_OK, text, 1));
  EXPECT_EQ(hr, E_FAIL);
}

// Only the subscriber with the given cookie is called. Its result comes back unchanged, the time
// is taken at the moment of the call, and event id is 0.
TEST_F(SubscribersCtrlEventTest, InvokeClientCallbackTellsOneSubscriber) {
  auto a = Subscribe(1);
  auto b = Subscribe(2);
  b->Calls().SetResult(SinkOp::OnChange, MakeHr(0x00000003));
  CComBSTR text(u"NOTCONNECTED");
  FILETIME before;
  CoFileTimeNow(&before);

  EXPECT_EQ(list_.InvokeClientCallback(kNotConnected, text, 2), MakeHr(0x00000003));

  EXPECT_EQ(a->Calls().Count(SinkOp::OnChange), 0);
  std::vector<SinkEventRecord> events = b->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].userDef, 102u);
  EXPECT_EQ(events[0].status, kNotConnected);
  EXPECT_EQ(events[0].data.text, u"NOTCONNECTED");
  EXPECT_EQ(events[0].eventId, 0u);
  EXPECT_GE(FileTimeToU64(events[0].time), FileTimeToU64(before));
  EXPECT_EQ(BstrText(text), u"NOTCONNECTED");  // not freed: it stays the caller's
}

// An empty list gives E_FAIL without tracing; a non-empty list with an unknown cookie gives
// E_INVALIDARG and one trace line naming the cookie.
TEST_F(SubscribersCtrlEventTest, InvokeClientCallbackOnEmptyListOrUnknownCookie) {
  CComBSTR text(u"CONNECTED");
  {
    DebugCapture capture;
    EXPECT_EQ(list_.InvokeClientCallback(S_OK, text, 1), E_FAIL);
    EXPECT_EQ(capture.Text(), "");
  }
  auto a = Subscribe(1);
  DebugCapture capture;
  EXPECT_EQ(list_.InvokeClientCallback(S_OK, text, 9), E_INVALIDARG);
  std::vector<std::string> expected = {"CSubscribersCtrlEvent::InvokeClientCallback no index for cookie=9"};
  EXPECT_EQ(capture.Pieces(), expected);
  EXPECT_EQ(a->Calls().Count(SinkOp::OnChange), 0);
}

// After a call, each sink still holds one reference from the list. RemoveAll drops it, and AddRef
// and Release counts balance apart from the test's own reference. Destroying a list releases what
// it still holds.
TEST_F(SubscribersCtrlEventTest, ReferencesAreBalancedAfterRemoveAllAndDestruction) {
  auto a = Subscribe(1);
  auto b = Subscribe(2);
  FILETIME t{};
  list_.InvokeAll(BRENNIC_CONNECT, &t);
  EXPECT_EQ(a->RefCount(), 2u);

  list_.RemoveAll();

  EXPECT_EQ(list_.Count(), 0u);
  EXPECT_EQ(a->RefCount(), 1u);
  EXPECT_EQ(b->RefCount(), 1u);
  EXPECT_EQ(a->AddRefCalls(), a->ReleaseCalls() + 1);

  auto c = MakeComObject<FakeEventSink>();
  {
    CSubscribersCtrlEvent shortLived;
    RobEventParams ev = ParamsFor(c.Get(), 1);
    ASSERT_TRUE(shortLived.Add(&ev, 1));
  }
  EXPECT_EQ(c->RefCount(), 1u);
}

// A client may remove subscribers, itself included, and add a new one from inside OnChange without
// InvokeAll failing; afterwards only the new one remains, and the removed sinks are back to the
// test's reference alone.
TEST_F(SubscribersCtrlEventTest, SubscriberMayChangeTheListFromInsideItsCall) {
  auto a = Subscribe(1);
  auto b = Subscribe(2);
  auto late = MakeComObject<FakeEventSink>();
  // On the calling thread, as an in-process client would: a drops b and itself and
  // subscribes another.
  a->SetDuringOnChange([&] {
    list_.Remove(2);
    list_.Remove(1);
    RobEventParams ev = ParamsFor(late.Get(), 3);
    list_.Add(&ev, 3);
  });
  FILETIME t{};

  EXPECT_TRUE(list_.InvokeAll(BRENNIC_CONNECT, &t));

  EXPECT_EQ(list_.Count(), 1u);
  EXPECT_EQ(a->RefCount(), 1u);
  EXPECT_EQ(b->RefCount(), 1u);
  EXPECT_EQ(late->RefCount(), 2u);
}

// A null time makes InvokeAll stamp the event with the current time, checked as no earlier than a
// reading taken just before the call.
TEST_F(SubscribersCtrlEventTest, NullTimeGivesTheCurrentTime) {
  auto a = Subscribe(1);
  FILETIME before;
  CoFileTimeNow(&before);
  EXPECT_TRUE(list_.InvokeAll(BRENNIC_CONNECT, nullptr));
  ASSERT_EQ(a->Events().size(), 1u);
  EXPECT_GE(FileTimeToU64(a->Events()[0].time), FileTimeToU64(before));
}

}  // namespace
