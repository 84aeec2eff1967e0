// The data handler's operations: subscribing (new items, items already in the
// database, multi-subscriptions, failures), unsubscribing, answering "GET" from the
// database, applying events, and the clients it drops when their callbacks show them
// gone. Requests go through the fake link and are answered on its thread; the answers
// come back through the real wait object.
#include "eventdb/meventdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "data_handler_harness.h"

using namespace eventdb_test;

namespace {

// Both urls name the same controller and differ only in the last segment, so they are two separate
// items.
constexpr char16_t kUrl[] = u"/10.0.0.9/RAPID/T_ROB1/user/reg1";
constexpr char16_t kOtherUrl[] = u"/10.0.0.9/RAPID/T_ROB1/user/reg2";
// This is the event id each scripted SUBSCRIBE answer reports for kUrl. kEventId+1 serves either
// as a second item or as a mismatching answer.
constexpr ULONG kEventId = 17;
// The controller's answer text once the responder has read it: the word and a
// counted terminating zero.
const std::u16string kAnswerWord(u"SUBSCRIBE\0", 10);
// Like the 10 for kAnswerWord, the explicit length 5 keeps the trailing zero inside the string.
// Built from the literal alone, the string would stop at the zero and the comparison with the
// completion text would fail.
const std::u16string kTrueText(u"TRUE\0", 5);

// Cuts an error text just after " l=", so comparisons ignore the source line number that follows;
// "x f=a, l=123" becomes "x f=a, l=". Without " l=", find gives npos, npos+3 wraps to 2, and two
// characters are kept.
std::string Prefix(const std::string& text) { return text.substr(0, text.find(" l=") + 3); }

// --- A new item -----------------------------------------------------------------------

TEST_F(DataHandlerTest, NewItemIsSubscribedOnTheControllerAndCompletedWithItsAnswer) {
  auto callback = MakeComObject<FakeCallback>();
  auto sink = MakeComObject<FakeEventSink>();
  // The fake link's responder takes the scripted answer on its own thread. The checks below read
  // the completion without waiting, so Subscribe is expected to return only after it has arrived.
  ASSERT_EQ(Subscribe(callback.Get(), sink.Get(), kUrl, 1, SubscribeAnswer(kEventId)), S_OK);

  const std::vector<SentRequest> sent = session_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, SentRequest::kSubscribe);
  EXPECT_EQ(sent[0].url, kUrl);
  EXPECT_EQ(sent[0].property, u"Value");
  EXPECT_EQ(sent[0].pollTime, 500u);
  // withCallback shows that the request went out with a callback for the controller's answer.
  EXPECT_TRUE(sent[0].withCallback);
  const std::vector<CompletionRecord> done = callback->Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, S_OK);
  // The client gets the answer's first word with a counted zero, not the whole "SUBSCRIBE 0 17"
  // text.
  EXPECT_EQ(done[0].data.text, kAnswerWord);
  EXPECT_EQ(done[0].userDef, 0x77u);

  // The status given with the event reaches the sink unchanged, together with the subscriber's
  // userDef 0x55 from Ev.
  ASSERT_TRUE(Push(kEventId, u"42", 0x00048001));
  ASSERT_TRUE(sink->WaitEvents(1));
  const SinkEventRecord e = sink->Events()[0];
  EXPECT_EQ(e.data.text, u"42");
  EXPECT_EQ(e.eventId, kEventId);
  EXPECT_EQ(e.status, 0x00048001);
  EXPECT_EQ(e.userDef, 0x55u);
}

TEST_F(DataHandlerTest, NoDataAnswerMakesTheItemAndTheCallersRecordNoData) {
  auto callback = MakeComObject<FakeCallback>();
  auto sink = MakeComObject<FakeEventSink>();
  // A no-data answer status downgrades the request: Subscribe returns that status and rewrites the
  // caller's containData to NoData.
  session_.AnswerNextSubscribe(SubscribeAnswer(kEventId, ROB_S_SUBSCRIBED_NO_DATA));
  RobInParams in = In(callback.Get());
  RobEventParams ev = Ev(sink.Get(), RobContainData::Data);
  CComBSTR url(kUrl), err;
  ASSERT_EQ(handler_->Subscribe(&in, &ev, url, nullptr, nullptr, 0, 1, &err), ROB_S_SUBSCRIBED_NO_DATA);
  EXPECT_EQ(ev.containData, RobContainData::NoData);
  ASSERT_EQ(callback->Completions().size(), 1u);
  EXPECT_EQ(callback->Completions()[0].status, ROB_S_SUBSCRIBED_NO_DATA);

  ASSERT_TRUE(Push(kEventId, u"42"));
  ASSERT_TRUE(sink->WaitEvents(1));
  // Although the event carried "42", a no-data subscriber's sink gets an empty variant.
  EXPECT_EQ(sink->Events()[0].data.vt, VT_EMPTY);
  TraceLog log;
  handler_->Dump();
  // The object keeps the downgraded shape, and the dump shows it as contain data= 1.
  EXPECT_TRUE(log.Contains("     contain data= 1\n"));
}

// An answer whose event id is 0 is unusable. The result is E_UNEXPECTED, an error text naming the
// url, and no completion.
TEST_F(DataHandlerTest, AnswerWithoutEventIdMakesNoObject) {
  auto callback = MakeComObject<FakeCallback>();
  CComBSTR err;
  TraceLog log;
  EXPECT_EQ(Subscribe(callback.Get(), nullptr, kUrl, 1, SubscribeAnswer(0), 0, RobContainData::Data, 500, u"Value",
                      &err),
            E_UNEXPECTED);
  const std::string text = Utf8(err);
  // Only the part before the line number is fixed. It names the failing step, the url and
  // hr=0x8000ffff, which is E_UNEXPECTED.
  EXPECT_EQ(Prefix(text), std::string("MakeSubscriptionOnController url=") + Utf8(CComBSTR(kUrl)) +
                              " hr=0x8000ffff f=.\\meventdb.cpp, l=");
  // The same text the client got is also written to the trace.
  EXPECT_TRUE(log.Contains(text));
  EXPECT_TRUE(callback->Completions().empty());
  log.Clear();
  handler_->Dump();
  // The dump holds only its header and a raw id of 0, so no object was made.
  EXPECT_EQ(log.Pieces(), (std::vector<std::string>{"Comm server event database:\n", "Current rawid= 0\n"}));
}

struct RequestFailure {
  const char* name;
  std::optional<LinkAnswer> answer;   // none: the controller never answers
  HRESULT sendResult;                 // InternalSubscribeOnEvent's result
  HRESULT expected;
  std::u16string errText;
  const char* trace;  // null: no trace line of the handler's own
};

class SubscribeFailureTest : public DataHandlerTest, public ::testing::WithParamInterface<RequestFailure> {};

// Whatever the cause, no completion and no stored object may remain; the final GET from the
// database confirms this by returning S_FALSE.
TEST_P(SubscribeFailureTest, FailedRequestLeavesNoObjectAndTellsWhy) {
  const RequestFailure& c = GetParam();
  // sendResult S_OK lets the request reach the link; a failed value makes the session refuse it
  // before anything is sent.
  session_.FailSubscribes(c.sendResult);
  auto callback = MakeComObject<FakeCallback>();
  CComBSTR err;
  TraceLog log;
  EXPECT_EQ(Subscribe(callback.Get(), nullptr, kUrl, 1, c.answer, 0, RobContainData::Data, 500, u"Value", &err),
            c.expected);
  EXPECT_EQ(BstrText(err), c.errText);
  // Cases with a trace expect both the cause's line and the handler's own line with the final hr.
  // The refusal cases expect no trace at all.
  if (c.trace) {
    EXPECT_TRUE(log.Contains(c.trace)) << c.trace;
    EXPECT_TRUE(log.Contains(FormatTraceTextF("CBrennicDataHndl::SendSubscriptionToController hr=0x%x",
                                              static_cast<unsigned>(c.expected))));
  } else {
    EXPECT_TRUE(log.Pieces().empty());
  }
  EXPECT_TRUE(callback->Completions().empty());
  CComBSTR url(kUrl), prop(u"Value"), get(u"GET");
  RobInParams in = In(callback.Get());
  EXPECT_EQ(handler_->AnswerCmdFromCache(&in, get, url, prop, nullptr), S_FALSE);
}

// ControllerRefuses passes the status and text through. ControllerRefusesWithNumbers comes back as
// E_FAIL with only the first word and a counted zero. NoAnswer gives up after the scaled wait.
// NotSent fails before the link.
INSTANTIATE_TEST_SUITE_P(
    Causes, SubscribeFailureTest,
    ::testing::Values(
        RequestFailure{"ControllerRefuses", LinkAnswer{static_cast<LONG>(0xC0040404), u"no such item", 0}, S_OK,
                       static_cast<HRESULT>(0xC0040404), u"no such item", nullptr},
        RequestFailure{"ControllerRefusesWithNumbers", LinkAnswer{static_cast<LONG>(0x80004005), u"ERR 3 9", 0}, S_OK,
                       E_FAIL, std::u16string(u"ERR\0", 4), nullptr},
        RequestFailure{"NoAnswer", std::nullopt, S_OK, ROB_E_WAIT_TIMEOUT,
                       u"Error CRobBrennicServer::SendDownSubscriptionCmd",
                       "CRobBrennicServer::SendDownSubscriptionCmd Wait robWait hr=0x800705b4 obj=0x"},
        RequestFailure{"NotSent", std::nullopt, E_FAIL, E_FAIL, u"Error InternalSubscribeOnEvent",
                       "CRobBrennicServer::SendDownSubscriptionCmd hr=0x80004005"}),
    [](const ::testing::TestParamInfo<RequestFailure>& p) { return p.param.name; });

// --- An item already in the database ----------------------------------------------------

class StoredValueTest : public DataHandlerTest {
 protected:
  // A first subscriber with a value: "42" from the controller.
  void SetUp() override {
    // The first subscriber, cookie 1, receives "42", so the item holds a stored value before each
    // test. firstShape_ lets a subclass make this subscriber NoData.
    DataHandlerTest::SetUp();
    ASSERT_EQ(Subscribe(firstCallback_.Get(), first_.Get(), kUrl, 1, SubscribeAnswer(kEventId), 0, firstShape_), S_OK);
    ASSERT_TRUE(Push(kEventId, u"42"));
    ASSERT_TRUE(first_->WaitEvents(1));
  }

  // A derived constructor sets this, and the constructor runs before SetUp reads it.
  RobContainData firstShape_ = RobContainData::Data;
  ComPtr<FakeCallback> firstCallback_ = MakeComObject<FakeCallback>();
  ComPtr<FakeEventSink> first_ = MakeComObject<FakeEventSink>();
  // callback_ and second_ belong to the second subscriber that tests add with cookie 2.
  ComPtr<FakeCallback> callback_ = MakeComObject<FakeCallback>();
  ComPtr<FakeEventSink> second_ = MakeComObject<FakeEventSink>();
};

class FromMemoryTest : public StoredValueTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(FromMemoryTest, SecondSubscriptionIsAnsweredFromTheDatabase) {
  const DWORD filter = GetParam();
  // Same url and no scripted answer; the request count staying at 1 shows the controller was not
  // asked.
  ASSERT_EQ(Subscribe(callback_.Get(), second_.Get(), kUrl, 2, std::nullopt, filter), S_OK);
  EXPECT_EQ(session_.Requests().size(), 1u);
  const std::vector<CompletionRecord> done = callback_->Completions();
  ASSERT_EQ(done.size(), 1u);
  // An answer from the database completes with its own status and the text TRUE with a counted
  // zero.
  EXPECT_EQ(done[0].status, ROB_S_ANSWERED_FROM_CACHE);
  EXPECT_EQ(done[0].data.text, kTrueText);

  // With filter bit 0x1 the stored value comes at once, inside Subscribe.
  const std::vector<SinkEventRecord> now = second_->Events();
  // kFilterCallAtOnce decides whether the sink gets the stored value during Subscribe: one event
  // with the filter, none without it.
  ASSERT_EQ(now.size(), filter & kFilterCallAtOnce ? 1u : 0u);
  if (!now.empty()) {
    EXPECT_EQ(now[0].data.text, u"42");
    EXPECT_EQ(now[0].eventId, kEventId);
  }

  // Both subscribers get the next change.
  ASSERT_TRUE(Push(kEventId, u"43"));
  // second_ expects now.size()+1 events, so 2 with the filter and 1 without; first_ then has "42"
  // and "43".
  ASSERT_TRUE(second_->WaitEvents(static_cast<int>(now.size()) + 1));
  ASSERT_TRUE(first_->WaitEvents(2));
  EXPECT_EQ(second_->Events().back().data.text, u"43");
}

INSTANTIATE_TEST_SUITE_P(Filters, FromMemoryTest, ::testing::Values(DWORD{0}, kFilterCallAtOnce));

struct Resubscription {
  const char* name;
  DWORD filter;
  RobContainData shape;
  ULONG pollTime;
  const char* pollTimeLine;  // the object's poll time afterwards
};

class ResubscribeTest : public StoredValueTest, public ::testing::WithParamInterface<Resubscription> {};

// Each case forces a new SUBSCRIBE despite the stored value: the start-dirty filter, a poll time
// below the stored 500, or kSpecialPollTime.
TEST_P(ResubscribeTest, SecondSubscriptionGoesToTheControllerAndGetsTheNextValue) {
  const Resubscription& c = GetParam();
  ASSERT_EQ(Subscribe(callback_.Get(), second_.Get(), kUrl, 2, SubscribeAnswer(kEventId), c.filter, c.shape,
                      c.pollTime),
            S_OK);
  ASSERT_EQ(session_.Requests(SentRequest::kSubscribe).size(), 2u);
  // The second request carries the new subscriber's own poll time.
  EXPECT_EQ(session_.Requests()[1].pollTime, c.pollTime);
  ASSERT_EQ(callback_->Completions().size(), 1u);
  EXPECT_EQ(callback_->Completions()[0].data.text, kAnswerWord);

  // The new subscriber is dirty: it gets the same value again, the first does not.
  ASSERT_TRUE(Push(kEventId, u"42"));
  // The first push repeats the stored "42". Only the dirty second_ receives it, so first_'s second
  // event is "44".
  ASSERT_TRUE(Push(kEventId, u"44"));
  ASSERT_TRUE(second_->WaitEvents(2));
  ASSERT_TRUE(first_->WaitEvents(2));
  EXPECT_EQ(second_->Events()[0].data.text, u"42");
  EXPECT_EQ(first_->Events()[1].data.text, u"44");

  TraceLog log;
  handler_->Dump();
  // The dump shows the poll time the object kept: 300 replaces 500, and kSpecialPollTime appears
  // as -2.
  EXPECT_TRUE(log.Contains(c.pollTimeLine));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ResubscribeTest,
    ::testing::Values(Resubscription{"FilterBit4", kFilterStartDirty, RobContainData::Data, 500, "polltime= 500\n"},
                      Resubscription{"SmallerPollTime", 0, RobContainData::Data, 300, "polltime= 300\n"},
                      Resubscription{"SpecialPollTime", 0, RobContainData::Data, kSpecialPollTime,
                                     "polltime= -2\n"}),
    [](const ::testing::TestParamInfo<Resubscription>& p) { return p.param.name; });

class NoDataItemTest : public StoredValueTest {
 protected:
  // This runs before StoredValueTest::SetUp, so the first subscriber is made NoData.
  NoDataItemTest() { firstShape_ = RobContainData::NoData; }
};

TEST_F(NoDataItemTest, AskingForDataOfANoDataItemGoesToTheController) {
  // A NoData item cannot serve a Data request, so a second SUBSCRIBE goes out, and the dump then
  // shows contain data= 0.
  ASSERT_EQ(Subscribe(callback_.Get(), second_.Get(), kUrl, 2, SubscribeAnswer(kEventId)), S_OK);
  ASSERT_EQ(session_.Requests(SentRequest::kSubscribe).size(), 2u);
  TraceLog log;
  handler_->Dump();
  EXPECT_TRUE(log.Contains("     contain data= 0\n"));
}

TEST_F(NoDataItemTest, NoDataSubscriberIsServedFromTheDatabase) {
  // A NoData request needs no value, so the NoData item answers it from the database.
  ASSERT_EQ(Subscribe(callback_.Get(), second_.Get(), kUrl, 2, std::nullopt, 0, RobContainData::NoData), S_OK);
  EXPECT_EQ(session_.Requests().size(), 1u);
  EXPECT_EQ(callback_->Completions()[0].status, ROB_S_ANSWERED_FROM_CACHE);
}

TEST_F(StoredValueTest, LargerPollTimeIsServedFromTheDatabase) {
  // A poll time of 1000, above the stored 500, needs no new request, unlike 300 in
  // ResubscribeTest.
  ASSERT_EQ(Subscribe(callback_.Get(), second_.Get(), kUrl, 2, std::nullopt, 0, RobContainData::Data, 1000), S_OK);
  EXPECT_EQ(session_.Requests().size(), 1u);
}

// The controller answers with event id 18 for an item stored as 17, and the subscription fails
// with E_UNEXPECTED.
TEST_F(StoredValueTest, OtherEventIdInTheAnswerFailsWithItsText) {
  CComBSTR err;
  TraceLog log;
  ASSERT_EQ(Subscribe(callback_.Get(), second_.Get(), kUrl, 2, SubscribeAnswer(kEventId + 1), kFilterStartDirty,
                      RobContainData::Data, 500, u"Value", &err),
            E_UNEXPECTED);
  const std::string text = Utf8(err);
  // "0x12 != 0x11" is kEventId+1 set against kEventId, written in hex.
  EXPECT_EQ(Prefix(text), "Subscribe eventid error 0x12 != 0x11 url=" + Utf8(CComBSTR(kUrl)) +
                              " hr=0x8000ffff f=.\\meventdb.cpp, l=");
  const std::vector<std::string> pieces = log.Pieces();
  EXPECT_NE(std::find(pieces.begin(), pieces.end(), text), pieces.end());
  // The trace holds a separate "Error: " piece besides the text itself.
  EXPECT_NE(std::find(pieces.begin(), pieces.end(), "Error: "), pieces.end());
  EXPECT_TRUE(callback_->Completions().empty());
  // The subscriber the client was told failed is gone again; the object keeps its
  // validity (the controller said yes).
  log.Clear();
  handler_->Dump();
  // Cookie 2 is taken off the object again, but validsubscr stays 1 because the controller's
  // answer itself succeeded.
  EXPECT_FALSE(log.Contains("   subscriber cookie= 0x2\n"));
  EXPECT_TRUE(log.Contains("     validsubscr= 1\n"));
}

TEST_F(StoredValueTest, FailedResubscriptionMakesTheObjectInvalid) {
  CComBSTR err;
  // A refusal carries no event id, so the comparison reads 0x0 != 0x11 and gives the same
  // E_UNEXPECTED text; this time the object is marked invalid.
  ASSERT_EQ(Subscribe(callback_.Get(), second_.Get(), kUrl, 2, LinkAnswer{static_cast<LONG>(0x80004005), u"no", 0},
                      kFilterStartDirty, RobContainData::Data, 500, u"Value", &err),
            E_UNEXPECTED);
  EXPECT_EQ(Prefix(Utf8(err)), "Subscribe eventid error 0x0 != 0x11 url=" + Utf8(CComBSTR(kUrl)) +
                                   " hr=0x8000ffff f=.\\meventdb.cpp, l=");
  TraceLog log;
  handler_->Dump();
  EXPECT_TRUE(log.Contains("     validsubscr= 0\n"));
}

// A subscription whose client was told it failed leaves nothing behind: no events
// reach its sink, and its cookie is unknown to Unsubscribe.
struct FailedResubscription {
  const char* name;
  LinkAnswer answer;
};

class FailedResubscriptionTest : public StoredValueTest,
                                 public ::testing::WithParamInterface<FailedResubscription> {};

TEST_P(FailedResubscriptionTest, LeavesNoSubscriberBehind) {
  CComBSTR err;
  // Either failure kind gives the same result: "43" then reaches first_ only, and cookie 2 is
  // unknown, so Unsubscribe refuses it and no UNSUBSCRIBE is sent.
  ASSERT_TRUE(FAILED(Subscribe(callback_.Get(), second_.Get(), kUrl, 2, GetParam().answer, kFilterStartDirty,
                               RobContainData::Data, 500, u"Value", &err)));
  ASSERT_TRUE(Push(kEventId, u"43"));
  ASSERT_TRUE(first_->WaitEvents(2));
  EXPECT_TRUE(second_->Events().empty());
  RobInParams in = In(nullptr);
  EXPECT_EQ(handler_->Unsubscribe(&in, 2, true), E_INVALIDARG);
  EXPECT_EQ(session_.Requests(SentRequest::kUnsubscribe).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FailedResubscriptionTest,
    ::testing::Values(FailedResubscription{"OtherEventId", SubscribeAnswer(kEventId + 1)},
                      FailedResubscription{"Refused", LinkAnswer{static_cast<LONG>(0x80004005), u"no", 0}}),
    [](const ::testing::TestParamInfo<FailedResubscription>& p) { return p.param.name; });

// A subscription whose completion cannot be delivered is withdrawn at once.
struct Undeliverable {
  const char* name;
  bool withCallback;  // a callback that fails Complete, or none at all
};

class WithdrawTest : public DataHandlerTest, public ::testing::WithParamInterface<Undeliverable> {
 protected:
  // Returns null for the no-callback case, or else a callback whose Complete fails with
  // RPC_E_DISCONNECTED; either way the completion cannot be delivered.
  ComPtr<FakeCallback> Callback() {
    if (!GetParam().withCallback) return nullptr;
    auto callback = MakeComObject<FakeCallback>();
    callback->Calls().SetResult(CallbackOp::Complete, RPC_E_DISCONNECTED);
    return callback;
  }
};

TEST_P(WithdrawTest, NewItemIsUnsubscribedAgain) {
  ComPtr<FakeCallback> callback = Callback();
  // Subscribe still returns S_OK, but an UNSUBSCRIBE for the new item follows. WaitRequests allows
  // that request to arrive after Subscribe has returned.
  ASSERT_EQ(Subscribe(callback.Get(), nullptr, kUrl, 1, SubscribeAnswer(kEventId)), S_OK);
  ASSERT_TRUE(session_.WaitRequests(2));
  const SentRequest unsubscribe = session_.Requests()[1];
  EXPECT_EQ(unsubscribe.kind, SentRequest::kUnsubscribe);
  EXPECT_EQ(unsubscribe.url, kUrl);
  EXPECT_EQ(unsubscribe.eventId, static_cast<LONG>(kEventId));
  // The withdrawal carries no callback, and cookie 1 is unknown afterwards.
  EXPECT_FALSE(unsubscribe.withCallback);
  RobInParams in = In(nullptr);
  EXPECT_EQ(handler_->Unsubscribe(&in, 1, true), E_INVALIDARG);
}

TEST_P(WithdrawTest, SubscriberServedFromMemoryIsRemovedAgain) {
  auto sink = MakeComObject<FakeEventSink>();
  ASSERT_EQ(Subscribe(MakeComObject<FakeCallback>().Get(), sink.Get(), kUrl, 1, SubscribeAnswer(kEventId)), S_OK);
  ASSERT_TRUE(Push(kEventId, u"42"));
  ASSERT_TRUE(sink->WaitEvents(1));

  ComPtr<FakeCallback> callback = Callback();
  auto second = MakeComObject<FakeEventSink>();
  // The item has a value and the filter asks for it at once, yet the sink gets nothing and no
  // request goes out. The subscriber is removed before the hand-over, while cookie 1 and its item
  // stay.
  ASSERT_EQ(Subscribe(callback.Get(), second.Get(), kUrl, 2, std::nullopt, kFilterCallAtOnce), S_OK);
  // Withdrawn before the stored value could be handed over; the item stays.
  EXPECT_TRUE(second->Events().empty());
  EXPECT_EQ(session_.Requests().size(), 1u);
  RobInParams in = In(nullptr);
  EXPECT_EQ(handler_->Unsubscribe(&in, 2, true), E_INVALIDARG);
  EXPECT_EQ(handler_->Unsubscribe(&in, 1, false), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Clients, WithdrawTest,
                         ::testing::Values(Undeliverable{"NoCallback", false}, Undeliverable{"FailingCallback", true}),
                         [](const ::testing::TestParamInfo<Undeliverable>& p) { return p.param.name; });

TEST_F(StoredValueTest, FailedImmediateValueLeavesTheSubscriptionInPlace) {
  // Here the completion does reach the client, but the sink fails the immediate value. The handler
  // only traces this, and cookie 2 stays subscribed.
  second_->Calls().SetResult(SinkOp::OnChange, E_FAIL);
  TraceLog log;
  ASSERT_EQ(Subscribe(callback_.Get(), second_.Get(), kUrl, 2, std::nullopt, kFilterCallAtOnce), S_OK);
  EXPECT_EQ(callback_->Completions().size(), 1u);
  EXPECT_TRUE(log.Contains("CBrennicDataHndl::Subscribe InvokeSubscriberMethodOnChange " + Utf8(CComBSTR(kUrl)) +
                           " hr=0x80004005"));
  RobInParams in = In(nullptr);
  EXPECT_EQ(handler_->Unsubscribe(&in, 2, true), S_OK);
}

// --- Multi-subscriptions ----------------------------------------------------------------

TEST_F(DataHandlerTest, SharedEventIdJoinsTheExistingObject) {
  // Flag 0x1 in the answer marks a multi-subscription; event id 30 appears in the trace as 0x1e.
  constexpr LONG kMulti = 0x1;
  constexpr ULONG kShared = 30;
  auto sink1 = MakeComObject<FakeEventSink>();
  auto sink2 = MakeComObject<FakeEventSink>();
  TraceLog log;
  auto callback1 = MakeComObject<FakeCallback>();
  ASSERT_EQ(Subscribe(callback1.Get(), sink1.Get(), kUrl, 1, SubscribeAnswer(kShared, S_OK, kMulti)), S_OK);
  EXPECT_TRUE(log.Contains("Multisub. eventid=0x1e url=" + Utf8(CComBSTR(kUrl)) + " hr=0x0 f=.\\meventdb.cpp, l="));
  ASSERT_TRUE(Push(kShared, u"7"));
  ASSERT_TRUE(sink1->WaitEvents(1));

  log.Clear();
  auto callback = MakeComObject<FakeCallback>();
  // A different url answered with the same event id joins the first object instead of making a
  // second one, and writes no new Multisub. trace.
  ASSERT_EQ(Subscribe(callback.Get(), sink2.Get(), kOtherUrl, 2, SubscribeAnswer(kShared, S_OK, kMulti),
                      kFilterCallAtOnce),
            S_OK);
  EXPECT_FALSE(log.Contains("Multisub."));
  ASSERT_EQ(callback->Completions().size(), 1u);
  // Filter bit 0x1: the joined object's value at once.
  ASSERT_EQ(sink2->Events().size(), 1u);
  EXPECT_EQ(sink2->Events()[0].data.text, u"7");

  log.Clear();
  handler_->Dump();
  // The dump shows rawid 1, a single object, and cookie 2 among its subscribers.
  EXPECT_TRUE(log.Contains("Current rawid= 1\n"));
  EXPECT_EQ(log.Count("CDbObjectType this="), 1);
  EXPECT_TRUE(log.Contains("   subscriber cookie= 0x2\n"));

  // One push to event 30 reaches both sinks, whichever url each subscribed with.
  ASSERT_TRUE(Push(kShared, u"8"));
  ASSERT_TRUE(sink1->WaitEvents(2));
  ASSERT_TRUE(sink2->WaitEvents(2));
}

// --- Unsubscribe --------------------------------------------------------------------------

TEST_F(StoredValueTest, LastSubscriberWhileConnectedIsCompletedByTheController) {
  RobInParams in = In(callback_.Get());
  // The last subscriber leaves while connected. The UNSUBSCRIBE carries the client's callback, so
  // the client's completion is the controller's answer.
  ASSERT_EQ(handler_->Unsubscribe(&in, 1, true), S_OK);
  const SentRequest unsubscribe = session_.Requests().back();
  EXPECT_EQ(unsubscribe.kind, SentRequest::kUnsubscribe);
  EXPECT_EQ(unsubscribe.eventId, static_cast<LONG>(kEventId));
  EXPECT_TRUE(unsubscribe.withCallback);
  ASSERT_TRUE(callback_->WaitCompletions(1));
  // Waiting until the link has delivered everything means no late completion can come after the
  // count is read.
  ASSERT_TRUE(link_->WaitDelivered());
  ASSERT_EQ(callback_->Completions().size(), 1u);
  EXPECT_EQ(callback_->Completions()[0].data.text, kUnsubscribeAnswerText);
  // The object went with it: the item is new again.
  ASSERT_EQ(Subscribe(MakeComObject<FakeCallback>().Get(), nullptr, kUrl, 3, SubscribeAnswer(kEventId)), S_OK);
  EXPECT_EQ(session_.Requests(SentRequest::kSubscribe).size(), 2u);
}

// The UNSUBSCRIBE of the last subscriber cannot be sent: nobody will answer it, so
// the client is completed with the failure at once.
TEST_F(StoredValueTest, LastSubscriberWhoseUnsubscribeCannotBeSentIsCompletedWithTheFailure) {
  session_.FailUnsubscribes(MakeHr(0xC0040402));
  RobInParams in = In(callback_.Get());
  // The return value is not checked. What counts is that the client is completed with the send
  // failure and its userDef, and that the object is removed anyway.
  handler_->Unsubscribe(&in, 1, true);
  ASSERT_EQ(callback_->Completions().size(), 1u);
  EXPECT_EQ(callback_->Completions()[0].status, MakeHr(0xC0040402));
  EXPECT_EQ(callback_->Completions()[0].userDef, 0x77u);
  TraceLog log;
  handler_->Dump();
  EXPECT_EQ(log.Count("CDbObjectType this="), 0) << "the object goes all the same";
}

struct LocalUnsubscribe {
  const char* name;
  bool secondSubscriber;
  bool connected;
};

class LocalUnsubscribeTest : public StoredValueTest, public ::testing::WithParamInterface<LocalUnsubscribe> {};

TEST_P(LocalUnsubscribeTest, CompletedWithTrueWithoutTheController) {
  const LocalUnsubscribe& c = GetParam();
  if (c.secondSubscriber) {
    // The second subscriber is served from the database, so the request count stays at 1.
    ASSERT_EQ(Subscribe(MakeComObject<FakeCallback>().Get(), second_.Get(), kUrl, 2, std::nullopt), S_OK);
  }
  RobInParams in = In(callback_.Get());
  // When the controller is not needed, because another subscriber still uses the item or because
  // the link is not connected, the client is completed locally with TRUE.
  ASSERT_EQ(handler_->Unsubscribe(&in, 1, c.connected), S_OK);
  EXPECT_EQ(session_.Requests().size(), 1u);
  ASSERT_EQ(callback_->Completions().size(), 1u);
  EXPECT_EQ(callback_->Completions()[0].status, ROB_S_ANSWERED_FROM_CACHE);
  EXPECT_EQ(callback_->Completions()[0].data.text, kTrueText);
  TraceLog log;
  handler_->Dump();
  // The object survives only while cookie 2 still uses it.
  EXPECT_EQ(log.Count("CDbObjectType this="), c.secondSubscriber ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalUnsubscribeTest,
                         ::testing::Values(LocalUnsubscribe{"LastWhileNotConnected", false, false},
                                           LocalUnsubscribe{"NotLastWhileConnected", true, true},
                                           LocalUnsubscribe{"NotLastWhileNotConnected", true, false}),
                         [](const ::testing::TestParamInfo<LocalUnsubscribe>& p) { return p.param.name; });

TEST_F(DataHandlerTest, UnknownCookieIsAnInvalidArgument) {
  auto callback = MakeComObject<FakeCallback>();
  RobInParams in = In(callback.Get());
  TraceLog log;
  // An unknown cookie is refused with exactly one trace piece and no completion.
  EXPECT_EQ(handler_->Unsubscribe(&in, 99, true), E_INVALIDARG);
  EXPECT_EQ(log.Pieces(), (std::vector<std::string>{"CBrennicDataHndl::Unsubscribe error RemoveSubscriber cookie=99"}));
  EXPECT_TRUE(callback->Completions().empty());
}

// --- GET from the database -------------------------------------------------------------------

struct CacheCase {
  const char* name;
  bool cacheOn;
  const char16_t* cmd;
  bool answered;
};

class CacheTest : public DataHandlerTest, public ::testing::WithParamInterface<CacheCase> {};

TEST_P(CacheTest, GetOfASubscribedValueIsAnsweredFromTheDatabase) {
  const CacheCase& c = GetParam();
  ServerSettings settings;
  settings.eventDbCache = c.cacheOn;
  ScopedSettings published(settings);
  // The settings are published before the handler is remade, because the cache switch is read when
  // the handler is constructed.
  handler_.reset();  // the switch is read when a handler is made
  handler_ = std::make_unique<CBrennicDataHndl>(&session_);
  auto sink = MakeComObject<FakeEventSink>();
  ASSERT_EQ(Subscribe(MakeComObject<FakeCallback>().Get(), sink.Get(), kUrl, 1, SubscribeAnswer(kEventId)), S_OK);
  ASSERT_TRUE(Push(kEventId, u"42", 0x00048001));
  ASSERT_TRUE(sink->WaitEvents(1));

  auto callback = MakeComObject<FakeCallback>();
  RobInParams in = In(callback.Get());
  CComBSTR cmd(c.cmd), url(kUrl), prop(u"Value");
  // A GET in either case with the cache on is answered with S_OK and one completion. Any other
  // command, or the cache off, gives S_FALSE and no completion.
  EXPECT_EQ(handler_->AnswerCmdFromCache(&in, cmd, url, prop, nullptr), c.answered ? S_OK : S_FALSE);
  ASSERT_EQ(callback->Completions().size(), c.answered ? 1u : 0u);
  if (c.answered) {
    // The answer repeats the stored event's status and value.
    EXPECT_EQ(callback->Completions()[0].status, 0x00048001);
    EXPECT_EQ(callback->Completions()[0].data.text, u"42");
    EXPECT_EQ(callback->Completions()[0].userDef, 0x77u);
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, CacheTest,
                         ::testing::Values(CacheCase{"GetWithCacheOn", true, u"GET", true},
                                           CacheCase{"LowerCaseGet", true, u"get", true},
                                           CacheCase{"ReadIsNotGet", true, u"READ", false},
                                           CacheCase{"GetWithCacheOff", false, u"GET", false}),
                         [](const ::testing::TestParamInfo<CacheCase>& p) { return p.param.name; });

TEST_F(DataHandlerTest, GetIsNotAnsweredWithoutAUsableValue) {
  auto dataSink = MakeComObject<FakeEventSink>();
  auto noDataSink = MakeComObject<FakeEventSink>();
  auto callback = MakeComObject<FakeCallback>();
  ASSERT_EQ(Subscribe(callback.Get(), dataSink.Get(), kUrl, 1, SubscribeAnswer(kEventId)), S_OK);
  ASSERT_EQ(Subscribe(callback.Get(), noDataSink.Get(), kOtherUrl, 2, SubscribeAnswer(kEventId + 1), 0,
                      RobContainData::NoData),
            S_OK);
  auto asking = MakeComObject<FakeCallback>();
  RobInParams in = In(asking.Get());
  CComBSTR get(u"GET"), url(kUrl), other(kOtherUrl), prop(u"Value"), unknown(u"/nowhere");
  // Each call asks the same GET with property "Value" for one item, so only the item's state
  // changes between the checks.
  const auto answer = [&](BSTR item) { return handler_->AnswerCmdFromCache(&in, get, item, prop, nullptr); };

  EXPECT_EQ(answer(url), S_FALSE);  // no value yet
  ASSERT_TRUE(Push(kEventId + 1, u"5"));
  ASSERT_TRUE(noDataSink->WaitEvents(1));
  EXPECT_EQ(answer(other), S_FALSE);  // events without data
  EXPECT_EQ(answer(unknown), S_FALSE);
  ASSERT_TRUE(Push(kEventId, u"x", static_cast<LONG>(0x80004005)));
  ASSERT_TRUE(dataSink->WaitEvents(1));
  EXPECT_EQ(answer(url), S_FALSE);  // a failure status
  EXPECT_TRUE(asking->Completions().empty());

  ASSERT_TRUE(Push(kEventId, u"ok"));
  ASSERT_TRUE(dataSink->WaitEvents(2));
  EXPECT_EQ(answer(url), S_OK);
  handler_->InvalidateAllSubscriptions();
  EXPECT_EQ(answer(url), S_FALSE);  // the link went
  // Only the single S_OK answer produced a completion; answers returning S_FALSE never complete
  // the client.
  EXPECT_EQ(asking->Completions().size(), 1u);
}

// --- Events -------------------------------------------------------------------------------

TEST_F(StoredValueTest, UnchangedValueReachesOnlyDirtySubscribers) {
  // second_ starts dirty, so the repeated "42" goes to it alone. The next identical push goes to
  // nobody, and event id 99 matches no object.
  ASSERT_EQ(Subscribe(callback_.Get(), second_.Get(), kUrl, 2, SubscribeAnswer(kEventId), kFilterStartDirty), S_OK);
  ASSERT_TRUE(Push(kEventId, u"42"));  // the dirty one only
  ASSERT_TRUE(Push(kEventId, u"42"));  // nobody
  ASSERT_TRUE(Push(99, u"1"));         // unknown event id: nobody
  ASSERT_TRUE(Push(kEventId, u"43"));  // both
  // Waiting for "43" at both sinks before pushing "44" lets the lists below be checked in order.
  ASSERT_TRUE(first_->WaitEvents(2));
  ASSERT_TRUE(second_->WaitEvents(2));
  ASSERT_TRUE(Push(kEventId, u"44"));
  ASSERT_TRUE(first_->WaitEvents(3));
  ASSERT_TRUE(second_->WaitEvents(3));
  std::vector<std::u16string> seen;
  for (const SinkEventRecord& e : second_->Events()) seen.push_back(e.data.text);
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"42", u"43", u"44"}));
  EXPECT_EQ(first_->Events()[1].data.text, u"43");
}

TEST_F(StoredValueTest, SameValueWithOtherStatusIsAChange) {
  // Same text with a new status of 3 still counts as a change, so first_ gets a second event.
  ASSERT_TRUE(Push(kEventId, u"42", 3));
  ASSERT_TRUE(first_->WaitEvents(2));
  EXPECT_EQ(first_->Events()[1].status, 3);
}

struct CallbackResult {
  const char* name;
  HRESULT result;
  bool dropped;
};

class FailedClientTest : public StoredValueTest, public ::testing::WithParamInterface<CallbackResult> {};

TEST_P(FailedClientTest, ClientShowingItIsGoneIsUnsubscribedAfterItsEvent) {
  const CallbackResult& c = GetParam();
  TraceLog log;
  // The scripted result is queued for first_'s OnChange, which the next event calls.
  first_->Calls().QueueResult(SinkOp::OnChange, c.result);
  ASSERT_TRUE(Push(kEventId, u"43"));
  ASSERT_TRUE(Push(kEventId, u"44"));
  // Per the parameters, RPC_E_DISCONNECTED and a success code with bit 0x10000 set both drop the
  // client, while E_FAIL and S_OK do not.
  if (c.dropped) {
    // Its item's last subscriber: the controller's subscription goes too.
    ASSERT_TRUE(session_.WaitRequests(2));
    const SentRequest unsubscribe = session_.Requests()[1];
    EXPECT_EQ(unsubscribe.kind, SentRequest::kUnsubscribe);
    EXPECT_EQ(unsubscribe.eventId, static_cast<LONG>(kEventId));
    // The UNSUBSCRIBE sent for a dropped client carries no callback.
    EXPECT_FALSE(unsubscribe.withCallback);
    EXPECT_TRUE(log.Contains(FormatTraceTextF("CBrennicDataHndl::EventUpdate CallClientCallback cookie=1 hr=0x%x",
                                              static_cast<unsigned>(c.result))));
    RobInParams in = In(nullptr);
    EXPECT_EQ(handler_->Unsubscribe(&in, 1, true), E_INVALIDARG);
    // The second event finds nobody: the thread works off the queue before it ends.
    handler_.reset();
    // Two events: the initial "42" and the "43" whose result dropped the client. "44" never
    // reaches it.
    EXPECT_EQ(first_->Events().size(), 2u);
  } else {
    ASSERT_TRUE(first_->WaitEvents(3));
    // A client that is kept gets all three events, and no UNSUBSCRIBE is sent.
    EXPECT_EQ(session_.Requests().size(), 1u);
    EXPECT_FALSE(log.Contains("EventUpdate CallClientCallback"));
  }
}

// Out of memory while the server shapes a binary subscriber's data is the server's
// failure, not a sign that the client has gone: the subscriber stays.
TEST_F(DataHandlerTest, TheServersOwnOutOfMemoryDoesNotDropTheSubscriber) {
  auto sink = MakeComObject<FakeEventSink>();
  ASSERT_EQ(Subscribe(MakeComObject<FakeCallback>().Get(), sink.Get(), kUrl, 1, SubscribeAnswer(kEventId), 0,
                      RobContainData::BinaryData),
            S_OK);
  const std::u16string data(37, u'x');  // the byte string made for the sink: 37 bytes
  FILETIME time{1, 2};
  TraceLog log;
  {
    // EventUpdate is called directly on this thread while the 37-byte allocation is made to fail.
    const ScopedBstrAllocationFailure noMemory(37);
    EXPECT_TRUE(handler_->EventUpdate(kEventId, data.data(), static_cast<ULONG>(data.size()), S_OK, &time));
  }
  // The allocation failure is not held against the client: no client is queued for dropping,
  // nothing is traced, and the sink just misses that event.
  EXPECT_TRUE(handler_->TakeFailedClients().empty());
  EXPECT_FALSE(log.Contains("EventUpdate CallClientCallback"));
  EXPECT_TRUE(sink->Events().empty());
  // With memory back, the next event reaches the sink, which is still subscribed.
  ASSERT_TRUE(Push(kEventId, u"43"));
  ASSERT_TRUE(sink->WaitEvents(1));
}

INSTANTIATE_TEST_SUITE_P(
    Results, FailedClientTest,
    ::testing::Values(CallbackResult{"Disconnected", RPC_E_DISCONNECTED, true},
                      CallbackResult{"BitSetButNotAFailure", MakeHr(0x00010000), true},
                      CallbackResult{"GeneralFailure", E_FAIL, false},
                      CallbackResult{"Success", S_OK, false}),
    [](const ::testing::TestParamInfo<CallbackResult>& p) { return p.param.name; });

// --- Requests made directly ------------------------------------------------------------------

struct DirectRequest {
  const char* name;
  bool withParams;       // false: SendDownSubscriptionCmd makes its own
  RobCallType callType;  // of the given parameters, which carry no callback
  bool answered;
};

class SendDownTest : public DataHandlerTest, public ::testing::WithParamInterface<DirectRequest> {};

TEST_P(SendDownTest, AnswerLandsInTheReplyOrTheWaitGivesUp) {
  const DirectRequest& c = GetParam();
  session_.AnswerNextSubscribe(SubscribeAnswer(kEventId));
  GUID iid = IID_IUnknown;
  // The parameters carry no callback; across the cases only the call type varies.
  RobInParams params{&iid, nullptr, c.callType, Ms(timing::kControllerAnswer), 0x33, 0, 0};
  RobEventParams ev = Ev(nullptr);
  RobCompleteData reply{};
  CComBSTR url(kUrl);
  // Without parameters the handler makes its own and sends the request with a callback. With given
  // parameters and no callback, Sync still gets a callback for the answer, but Async does not, so
  // the wait gives up.
  const HRESULT hr = handler_->SendDownSubscriptionCmd(c.withParams ? &params : nullptr, &reply, &ev, url, nullptr,
                                                       nullptr);
  ASSERT_EQ(session_.Requests().size(), 1u);
  EXPECT_EQ(session_.Requests()[0].withCallback, c.answered);
  if (c.answered) {
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(reply.status, S_OK);
    EXPECT_EQ(BstrText(reply.data.bstrVal), u"SUBSCRIBE 0 17");
  } else {
    EXPECT_EQ(hr, ROB_E_WAIT_TIMEOUT);
    EXPECT_EQ(reply.status, ROB_E_WAIT_TIMEOUT);
    EXPECT_EQ(BstrText(reply.data.bstrVal), u"Error CRobBrennicServer::SendDownSubscriptionCmd");
  }
  // The reply's variant holds a string in both branches and is cleared here.
  VariantClear(&reply.data);
}

INSTANTIATE_TEST_SUITE_P(Params, SendDownTest,
                         ::testing::Values(DirectRequest{"Defaults", false, RobCallType::Sync, true},
                                           DirectRequest{"SyncWithoutCallback", true, RobCallType::Sync, true},
                                           DirectRequest{"AsyncWithoutCallback", true, RobCallType::Async, false}),
                         [](const ::testing::TestParamInfo<DirectRequest>& p) { return p.param.name; });

// The wait object comes from the class table; without it nothing is sent.
TEST(DataHandlerWaitObjectTest, RefusedWaitObjectFailsTheSubscriptionBeforeSending) {
  // The handler is built by hand rather than through DataHandlerTest, so the wait object's class
  // factory can be one that fails.
  ScopedTimeScale scale(20);
  auto factory = MakeComObject<FakeClassFactory>(nullptr);
  factory->SetResult(E_OUTOFMEMORY);
  ScopedClassObject registration(CLSID_RobWait, factory.Get());
  auto link = MakeComObject<FakeAshlink>();
  TestSession session(link.Get());
  CBrennicDataHndl handler(&session);
  auto callback = MakeComObject<FakeCallback>();
  RobInParams in{};
  in.pCallback = callback->Unknown();
  RobEventParams ev{};
  CComBSTR url(kUrl), err;
  // The factory's E_OUTOFMEMORY comes back from Subscribe after one creation attempt, with no
  // request sent and no completion.
  EXPECT_EQ(handler.Subscribe(&in, &ev, url, nullptr, nullptr, 0, 1, &err), E_OUTOFMEMORY);
  EXPECT_EQ(factory->Creations(), 1);
  EXPECT_TRUE(session.Requests().empty());
  EXPECT_TRUE(callback->Completions().empty());
}

TEST_F(DataHandlerTest, NullEventParametersAreRefusedAtOnce) {
  RobInParams in = In(nullptr);
  CComBSTR url(kUrl), err;
  // A null RobEventParams is refused before anything reaches the session.
  EXPECT_EQ(handler_->Subscribe(&in, nullptr, url, nullptr, nullptr, 0, 1, &err), E_INVALIDARG);
  EXPECT_TRUE(session_.Requests().empty());
}

TEST_F(DataHandlerTest, CookiesCountUpFromOne) {
  // On a new handler, cookies start at 1 and rise by one per call.
  EXPECT_EQ(handler_->NextSubscriptionCookie(), 1u);
  EXPECT_EQ(handler_->NextSubscriptionCookie(), 2u);
}

// --- The counts a status reader takes ------------------------------------------------

// Two items, three subscriptions; each unsubscribe lowers the subscriptions, and the
// last subscriber of an item takes the item with it.
TEST_F(DataHandlerTest, ItemAndSubscriptionCountsFollowSubscribeAndUnsubscribe) {
  auto callback = MakeComObject<FakeCallback>();
  auto sink = MakeComObject<FakeEventSink>();
  EXPECT_EQ(handler_->ItemCount(), 0u);
  EXPECT_EQ(handler_->SubscriptionCount(), 0u);
  // Cookies 1 and 2 share kUrl and therefore one item; cookie 3 makes a second item.
  ASSERT_EQ(Subscribe(callback.Get(), sink.Get(), kUrl, 1, SubscribeAnswer(kEventId)), S_OK);
  ASSERT_EQ(Subscribe(callback.Get(), sink.Get(), kUrl, 2, SubscribeAnswer(kEventId)), S_OK);
  ASSERT_EQ(Subscribe(callback.Get(), sink.Get(), kOtherUrl, 3, SubscribeAnswer(kEventId + 1)), S_OK);
  EXPECT_EQ(handler_->ItemCount(), 2u);
  EXPECT_EQ(handler_->SubscriptionCount(), 3u);

  const struct {
    DWORD cookie;
    size_t items;
    size_t subscriptions;
  } steps[] = {{2, 2, 2}, {1, 1, 1}, {3, 0, 0}};
  for (const auto& step : steps) {
    RobInParams in = In(callback.Get());
    ASSERT_EQ(handler_->Unsubscribe(&in, step.cookie, true), S_OK) << step.cookie;
    EXPECT_EQ(handler_->ItemCount(), step.items) << step.cookie;
    EXPECT_EQ(handler_->SubscriptionCount(), step.subscriptions) << step.cookie;
  }
}

// A subscription the controller refuses leaves no object and no subscriber behind.
TEST_F(DataHandlerTest, RefusedSubscriptionLeavesTheCountsAsTheyWere) {
  auto callback = MakeComObject<FakeCallback>();
  auto sink = MakeComObject<FakeEventSink>();
  ASSERT_EQ(Subscribe(callback.Get(), sink.Get(), kUrl, 1, SubscribeAnswer(kEventId)), S_OK);
  // Failed subscribes for the existing url and for a new one leave the counts at one item and one
  // subscription.
  EXPECT_TRUE(FAILED(Subscribe(callback.Get(), sink.Get(), kUrl, 2, SubscribeAnswer(kEventId, E_FAIL))));
  EXPECT_TRUE(FAILED(Subscribe(callback.Get(), sink.Get(), kOtherUrl, 3, SubscribeAnswer(kEventId + 1, E_FAIL))));
  EXPECT_EQ(handler_->ItemCount(), 1u);
  EXPECT_EQ(handler_->SubscriptionCount(), 1u);
}

}  // namespace
