// Re-establishing the subscriptions after a reconnect: the unsubscribe-all request
// first, then every object of the database in raw-id order in batches of at most 20
// SUBSCRIBE items, each answer giving its objects new event ids or leaving them
// invalid; a failed batch ends the walk, an object that no batch can carry is passed
// over, and an answer that points outside itself invalidates what it cannot answer.
//
// The data handler runs over the test session of data_handler_harness.h, extended by
// the multi-subscription request: it reads each request as a controller would and
// answers it at once with the sub-answers a test scripts.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "data_handler_harness.h"
#include "eventdb/db_table.h"
#include "requests/rad_buffer.h"
#include "requests/wire_bytes.h"

namespace {

using namespace eventdb_test;
using request_test::Wire;

constexpr LONG kRefused = static_cast<LONG>(0x80040203);

// One multi-subscription request as the controller reads it.
struct MultiRequest {
  BYTE kind = 0;
  ULONG cid = 0;
  std::vector<std::string> urls;  // of its SUBSCRIBE items, in order
  size_t requestsBefore = 0;      // SUBSCRIBE and UNSUBSCRIBE requests sent before it
};

// The controller's answer to one multi-subscription request.
struct MultiReply {
  LONG status = S_OK;
  ULONG count = 0;
  std::string data;
};

// One sub-answer item as the controller lays it out: status, text, NUL, filled to a
// multiple of 4 bytes.
void AppendSubAnswer(Wire& wire, LONG status, const std::string& text) {
  const unsigned used = 4 + 4 + static_cast<unsigned>(text.size()) + 1;
  const unsigned length = (used + 3) / 4 * 4;
  wire.ItemHead(length, 0, 2).U32(static_cast<ULONG>(status)).Text(text).Zeros(length - used + 1);
}

std::string Text(Wire& wire) { return {wire.Bytes().begin(), wire.Bytes().end()}; }

// Sub-answers as the controller sends them: a single one as plain text with its
// status, several as items.
MultiReply Reply(const std::vector<std::pair<LONG, ULONG>>& answers) {
  if (answers.size() == 1)
    return {answers[0].first, 1, "SUBSCRIBE 0 " + std::to_string(answers[0].second)};
  Wire wire;
  for (const auto& [status, eventId] : answers) AppendSubAnswer(wire, status, "SUBSCRIBE 0 " + std::to_string(eventId));
  return {S_OK, static_cast<ULONG>(answers.size()), Text(wire)};
}

class MultiSession : public TestSession {
 public:
  using Answerer = std::function<MultiReply(const MultiRequest&)>;
  using TestSession::TestSession;

  HRESULT SendMultiSubscriptionRequest(ULONG size, BYTE* request, RobInParams* rip) override {
    MultiRequest read = Read(std::vector<BYTE>(request, request + size));
    Answerer answerer;
    HRESULT sendResult;
    {
      std::lock_guard<std::mutex> lock(mu_);
      read.requestsBefore = Requests().size();
      multis_.push_back(read);
      answerer = answerer_;
      sendResult = sendResults_.empty() ? S_OK : sendResults_.front();
      if (!sendResults_.empty()) sendResults_.erase(sendResults_.begin());
    }
    if (FAILED(sendResult)) return sendResult;
    Complete(rip, answerer(read));
    return S_OK;
  }
  ULONG ControllerOptions() const override { return options_; }

  // --- Test side --------------------------------------------------------------------
  void SetOptions(ULONG options) { options_ = options; }
  void SetAnswerer(Answerer answerer) {
    std::lock_guard<std::mutex> lock(mu_);
    answerer_ = std::move(answerer);
  }
  // The results of the coming sends, in order (S_OK after them).
  void QueueSendResult(HRESULT hr) {
    std::lock_guard<std::mutex> lock(mu_);
    sendResults_.push_back(hr);
  }
  std::vector<MultiRequest> Multis() const {
    std::lock_guard<std::mutex> lock(mu_);
    return multis_;
  }

 private:
  static MultiRequest Read(std::vector<BYTE> bytes) {
    MultiRequest read;
    EXPECT_TRUE(celox_ram2host(bytes.data(), bytes.size()));
    read.kind = bytes[2];
    read.cid = LoadU32(bytes.data() + 4);
    size_t offset = RadFirstItemOffset(bytes.data());
    for (BYTE i = 0; i < RadItemCount(bytes.data()); ++i) {
      const RadItem item = RadItemAt(bytes.data(), offset);
      EXPECT_EQ(item.type, kRadItemSubscribe);
      const char* payload = reinterpret_cast<const char*>(bytes.data()) + item.PayloadOffset();
      read.urls.emplace_back(payload + std::string_view(payload).size() + 1);  // after "SUBSCRIBE"
      offset = item.NextOffset();
    }
    EXPECT_EQ(offset, bytes.size());
    return read;
  }

  // As a link completes a request: the answer's bytes as a byte string.
  static void Complete(RobInParams* rip, const MultiReply& reply) {
    ComPtr<_IRobCallback> callback;
    ASSERT_EQ(rip->pCallback->QueryInterface(IID__IRobCallback,
                                             reinterpret_cast<void**>(callback.ReleaseAndGetAddressOf())),
              S_OK);
    RobCompleteData data{};
    data.status = reply.status;
    data.data.vt = VT_BSTR;
    data.data.bstrVal = SysAllocStringByteLen(reply.data.data(), static_cast<UINT>(reply.data.size()));
    data.count = reply.count;
    callback->Complete(&data);
    VariantClear(&data.data);
  }

  ULONG options_ = 0x1;
  mutable std::mutex mu_;
  Answerer answerer_;
  std::vector<HRESULT> sendResults_;
  std::vector<MultiRequest> multis_;
};

// Every item gets a new event id: 1000 and up, in the order the requests carry them.
MultiSession::Answerer NewIds() {
  auto next = std::make_shared<ULONG>(1000);
  return [next](const MultiRequest& request) {
    std::vector<std::pair<LONG, ULONG>> answers;
    for (size_t i = 0; i < request.urls.size(); ++i) answers.emplace_back(S_OK, (*next)++);
    return Reply(answers);
  };
}

class ReEstablish : public ::testing::Test {
 protected:
  ReEstablish() : waitClass_(CLSID_RobWait, waitFactory_.Get()) {
    handler_ = std::make_unique<CBrennicDataHndl>(&session_);
    session_.SetAnswerer(NewIds());
  }
  ~ReEstablish() override {
    handler_.reset();
    EXPECT_TRUE(link_->WaitDelivered());
  }

  // Subscribes `count` objects, each with its own sink and event id 1..count. Their
  // urls fall in the opposite order to their raw ids.
  // linkLost: the session invalidated the database, as it does when the link goes
  // while connected; a reconnect after the last client disconnected does not.
  void SubscribeObjects(int count, bool linkLost = true) {
    for (int i = 0; i < count; ++i) {
      sinks_.push_back(MakeComObject<FakeEventSink>());
      session_.AnswerNextSubscribe(SubscribeAnswer(static_cast<ULONG>(i + 1)));
      RobInParams in{};
      in.pCallback = callback_->Unknown();  // a subscription that cannot be completed is withdrawn
      RobEventParams ev{};
      ev.pSink = sinks_.back()->Unknown();
      ev.pollTime = 500;
      CComBSTR url(Utf8ToWide(Url(i))), property(u"V"), err;
      ASSERT_EQ(handler_->Subscribe(&in, &ev, url, property, nullptr, 0, static_cast<DWORD>(i + 1), &err), S_OK)
          << i;
    }
    if (linkLost) handler_->InvalidateAllSubscriptions();
  }
  static std::string Url(int i) { return "/c/item" + std::to_string(99 - i); }

  // Whether an event for this id reaches an object.
  bool Known(ULONG eventId) {
    FILETIME time{1, 2};
    return handler_->EventUpdate(eventId, u"7", 1, S_OK, &time);
  }
  // The objects whose subscribers hear "ERROR" now, with the status they hear.
  std::vector<std::pair<int, LONG>> Invalid() {
    handler_->InvokeAllCallbacksForAllInvalidObjects();
    std::vector<std::pair<int, LONG>> found;
    for (size_t i = 0; i < sinks_.size(); ++i) {
      for (const SinkEventRecord& event : sinks_[i]->Events()) {
        if (event.data.text == std::u16string(u"ERROR\0", 6)) found.emplace_back(static_cast<int>(i), event.status);
      }
    }
    return found;
  }

  ScopedTimeScale scale_{20};
  ComPtr<IClassFactory> waitFactory_ = CreateRobWaitClassObject();
  ScopedClassObject waitClass_;
  ComPtr<FakeAshlink> link_ = MakeComObject<FakeAshlink>();
  MultiSession session_{link_.Get()};
  std::unique_ptr<CBrennicDataHndl> handler_;
  ComPtr<FakeCallback> callback_ = MakeComObject<FakeCallback>();
  std::vector<ComPtr<FakeEventSink>> sinks_;
};

TEST_F(ReEstablish, FortyFiveObjectsGoAsTwentyTwentyAndFiveInRawIdOrderAfterTheUnsubscribeAll) {
  SubscribeObjects(45);

  ASSERT_EQ(handler_->ReEstablishAllMadeSubscriptions(), S_OK);

  const auto unsubscribes = session_.Requests(SentRequest::kUnsubscribe);
  ASSERT_EQ(unsubscribes.size(), 1u);
  EXPECT_EQ(unsubscribes[0].url, u"/xxx/");
  EXPECT_EQ(unsubscribes[0].eventId, -15);
  EXPECT_FALSE(unsubscribes[0].withCallback);

  const auto multis = session_.Multis();
  ASSERT_EQ(multis.size(), 3u);
  const size_t sizes[] = {20, 20, 5};
  int next = 0;
  for (size_t b = 0; b < 3; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(multis[b].kind, kRadKindMultiSubscription);
    EXPECT_EQ(multis[b].cid, 0xFFFFFFFFu);
    EXPECT_EQ(multis[b].requestsBefore, 46u) << "the unsubscribe-all goes first";
    ASSERT_EQ(multis[b].urls.size(), sizes[b]);
    for (const std::string& url : multis[b].urls) EXPECT_EQ(url, Url(next++));
  }

  // Every object answers to its new event id only.
  for (ULONG id = 1000; id < 1045; ++id) EXPECT_TRUE(Known(id)) << id;
  EXPECT_FALSE(Known(1));
  EXPECT_FALSE(Known(45));
  EXPECT_TRUE(Invalid().empty());
}

TEST_F(ReEstablish, SubAnswersThatFailOrRepeatAnEventIdLeaveTheirObjectsInvalid) {
  SubscribeObjects(4);
  session_.SetAnswerer([](const MultiRequest&) {
    return Reply({{S_OK, 500}, {kRefused, 0}, {S_OK, 500}, {S_OK, 503}});
  });

  ASSERT_EQ(handler_->ReEstablishAllMadeSubscriptions(), S_OK);

  EXPECT_TRUE(Known(500));
  EXPECT_TRUE(Known(503));
  const std::vector<std::pair<int, LONG>> expected = {{1, kRefused}, {2, E_UNEXPECTED}};
  EXPECT_EQ(Invalid(), expected);
}

TEST_F(ReEstablish, AnAnswerThatPointsOutsideItselfLeavesTheRestInvalidWith8000FFFF) {
  SubscribeObjects(3);
  session_.SetAnswerer([](const MultiRequest&) {
    Wire wire;
    AppendSubAnswer(wire, S_OK, "SUBSCRIBE 0 600");
    wire.ItemHead(400, 0, 2).U32(S_OK).Text("SUBSCRIBE 0 601").U8(0);  // claims 400 bytes
    return MultiReply{S_OK, 3, Text(wire)};
  });

  ASSERT_EQ(handler_->ReEstablishAllMadeSubscriptions(), S_OK);

  EXPECT_TRUE(Known(600));
  EXPECT_FALSE(Known(601));
  const std::vector<std::pair<int, LONG>> expected = {{1, E_UNEXPECTED}, {2, E_UNEXPECTED}};
  EXPECT_EQ(Invalid(), expected);
}

TEST_F(ReEstablish, AFailedBatchEndsTheWalkAndTheRestStayInvalid) {
  SubscribeObjects(45);
  session_.QueueSendResult(S_OK);
  session_.QueueSendResult(MakeHr(0xC0040402));

  EXPECT_EQ(handler_->ReEstablishAllMadeSubscriptions(), MakeHr(0xC0040402));

  EXPECT_EQ(session_.Multis().size(), 2u) << "the third batch is not sent";
  for (ULONG id = 1000; id < 1020; ++id) EXPECT_TRUE(Known(id)) << id;
  const auto invalid = Invalid();
  ASSERT_EQ(invalid.size(), 25u);
  EXPECT_EQ(invalid.front().first, 20);
  EXPECT_EQ(invalid.back().first, 44);
}

TEST_F(ReEstablish, WithoutTheControllersMultiSubscriptionOptionNothingIsSubscribedAgain) {
  SubscribeObjects(3);
  session_.SetOptions(0x2);

  EXPECT_EQ(handler_->ReEstablishAllMadeSubscriptions(), E_FAIL);

  EXPECT_EQ(session_.Requests(SentRequest::kUnsubscribe).size(), 1u);
  EXPECT_TRUE(session_.Multis().empty());
  EXPECT_EQ(Invalid().size(), 3u);
}

TEST_F(ReEstablish, AnEmptyDatabaseSendsOnlyTheUnsubscribeAll) {
  EXPECT_EQ(handler_->ReEstablishAllMadeSubscriptions(), S_OK);
  EXPECT_EQ(session_.Requests().size(), 1u);
  EXPECT_TRUE(session_.Multis().empty());
}

// However the session came to re-establish, what the old link reported is gone: no
// object keeps its value, and an object the controller does not hold again is
// reported to its subscribers.
struct Unreported {
  const char* name;
  ULONG options;
  HRESULT result;
};

class ReEstablishUninvalidated : public ReEstablish, public ::testing::WithParamInterface<Unreported> {};

TEST_P(ReEstablishUninvalidated, OldValuesAreDroppedAndObjectsNotHeldAgainAreReported) {
  SubscribeObjects(3, false);
  for (ULONG id = 1; id <= 3; ++id) ASSERT_TRUE(Known(id)) << "each object holds a value";
  session_.SetOptions(GetParam().options);
  session_.QueueSendResult(MakeHr(0xC0040402));

  EXPECT_EQ(handler_->ReEstablishAllMadeSubscriptions(), GetParam().result);

  TraceLog log;
  handler_->Dump();
  EXPECT_EQ(log.Count("  Updated= 1\n"), 0);
  EXPECT_EQ(Invalid().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Runs, ReEstablishUninvalidated,
                         ::testing::Values(Unreported{"WithoutMultiSubscriptions", 0x2, E_FAIL},
                                           Unreported{"FailedBatch", 0x1, MakeHr(0xC0040402)}),
                         [](const ::testing::TestParamInfo<Unreported>& p) { return p.param.name; });

TEST_F(ReEstablish, ObjectsMadeAgainHoldNoValueUntilTheirNextEvent) {
  SubscribeObjects(2, false);
  ASSERT_TRUE(Known(1));
  ASSERT_TRUE(Known(2));
  ASSERT_EQ(handler_->ReEstablishAllMadeSubscriptions(), S_OK);
  TraceLog log;
  handler_->Dump();
  EXPECT_EQ(log.Count("  Updated= 0\n"), 2);
}

// An event the old link queued is not applied once the objects are subscribed again,
// even where its old event id now names another object.
TEST_F(ReEstablish, AnEventQueuedByTheOldLinkIsNotAppliedAfterwards) {
  SubscribeObjects(2, false);
  session_.SetAnswerer([](const MultiRequest&) { return Reply({{S_OK, 2}, {S_OK, 1}}); });
  ASSERT_EQ(handler_->PushCommandOntoEventMsgQ(true), S_OK);
  FILETIME time{1, 2};
  ASSERT_TRUE(handler_->PushEventOntoEventMsgQ(1, u"old", 3, S_OK, &time));  // object 0's id before

  ASSERT_EQ(handler_->ReEstablishAllMadeSubscriptions(), S_OK);
  ASSERT_EQ(handler_->PushCommandOntoEventMsgQ(false), S_OK);
  ASSERT_TRUE(handler_->PushEventOntoEventMsgQ(2, u"new", 3, S_OK, &time));  // object 0's id now

  ASSERT_TRUE(sinks_[0]->WaitEvents(1));
  EXPECT_EQ(sinks_[0]->Events()[0].data.text, u"new");
  EXPECT_TRUE(sinks_[1]->Events().empty()) << "object 1 holds id 1 now";
}

// An object that the controller did not take again can recover: a new subscriber's
// SUBSCRIBE gives it its new event id.
TEST_F(ReEstablish, AnObjectNotHeldAgainTakesTheEventIdOfItsNextSubscription) {
  SubscribeObjects(2);
  session_.SetAnswerer([](const MultiRequest&) { return Reply({{S_OK, 1000}, {kRefused, 0}}); });
  ASSERT_EQ(handler_->ReEstablishAllMadeSubscriptions(), S_OK);

  auto sink = MakeComObject<FakeEventSink>();
  session_.AnswerNextSubscribe(SubscribeAnswer(2001));
  RobInParams in{};
  in.pCallback = callback_->Unknown();
  RobEventParams ev{};
  ev.pSink = sink->Unknown();
  ev.pollTime = 500;
  CComBSTR url(Utf8ToWide(Url(1))), property(u"V"), err;
  ASSERT_EQ(handler_->Subscribe(&in, &ev, url, property, nullptr, 0, 50, &err), S_OK) << Utf8(err);

  EXPECT_TRUE(Known(2001));
  ASSERT_TRUE(sink->WaitEvents(1));
  EXPECT_EQ(sinks_[1]->Events().back().data.text, u"7");
  EXPECT_FALSE(Known(2));
}

// The event id an object had before the reconnect may be another object's now: its
// last unsubscribe sends nothing that would end that other subscription.
TEST_F(ReEstablish, AnObjectNotHeldAgainNeverUnsubscribesAnotherObjectsEventId) {
  SubscribeObjects(2);
  session_.SetAnswerer([](const MultiRequest&) { return Reply({{S_OK, 2}, {kRefused, 0}}); });
  ASSERT_EQ(handler_->ReEstablishAllMadeSubscriptions(), S_OK);
  const size_t before = session_.Requests(SentRequest::kUnsubscribe).size();

  auto done = MakeComObject<FakeCallback>();
  RobInParams in{};
  in.pCallback = done->Unknown();
  ASSERT_EQ(handler_->Unsubscribe(&in, 2, true), S_OK);

  EXPECT_EQ(session_.Requests(SentRequest::kUnsubscribe).size(), before);
  ASSERT_EQ(done->Completions().size(), 1u);
  EXPECT_EQ(done->Completions()[0].status, ROB_S_ANSWERED_FROM_CACHE);
  EXPECT_TRUE(Known(2)) << "object 0 still hears its events";
}

// A controller that moved: its objects are subscribed again under its new address,
// and a subscription to one of their items under that address finds the object.
TEST_F(ReEstablish, ObjectsFollowAControllerThatMoved) {
  SubscribeObjects(2);
  session_.MoveController(u"c2");
  ASSERT_EQ(handler_->ReEstablishAllMadeSubscriptions(), S_OK);
  const auto multis = session_.Multis();
  ASSERT_EQ(multis.size(), 1u);
  EXPECT_EQ(multis[0].urls, (std::vector<std::string>{"/c2/item99", "/c2/item98"}));

  auto sink = MakeComObject<FakeEventSink>();
  session_.AnswerNextSubscribe(SubscribeAnswer(1000));
  RobInParams in{};
  in.pCallback = callback_->Unknown();
  RobEventParams ev{};
  ev.pSink = sink->Unknown();
  ev.pollTime = 500;
  CComBSTR url(u"/c2/item99"), property(u"V"), err;
  ASSERT_EQ(handler_->Subscribe(&in, &ev, url, property, nullptr, kFilterStartDirty, 50, &err), S_OK) << Utf8(err);
  ASSERT_TRUE(Known(1000));
  ASSERT_TRUE(sink->WaitEvents(1));
  TraceLog log;
  handler_->Dump();
  EXPECT_EQ(log.Count("CDbObjectType this="), 2);
}

// Objects that no single subscription could have made: the database is filled
// directly, and the walk runs on it with the data handler as its owner.
class ReEstablishTable : public ReEstablish {
 protected:
  ULONG Insert(std::u16string url, ULONG eventId) {
    CComBSTR u(url), p(u"V");
    ULONG rawid = 0;
    EXPECT_TRUE(table_.InsertDbObject(eventId, CDBObject(u, p, nullptr, 500, RobContainData::Data), &rawid));
    return rawid;
  }
  CDbObjectType& Object(ULONG rawid) {
    CDbObjectType* object = nullptr;
    ULONG eventId = 0;
    EXPECT_TRUE(table_.GetDbObject(rawid, &object, &eventId));
    return *object;
  }

  std::atomic<bool> disabled_{false};
  CDbTable table_{handler_.get(), disabled_};
};

TEST_F(ReEstablishTable, AnObjectTooLargeForAnEmptyBatchIsPassedOverAndStaysInvalid) {
  const ULONG first = Insert(u"/c/a", 1);
  const ULONG second = Insert(u"/c/b", 2);
  const ULONG huge = Insert(u"/c/" + std::u16string(2100, u'h'), 3);
  const ULONG last = Insert(u"/c/d", 4);
  TraceLog log;

  ASSERT_EQ(table_.ReEstablishAllMadeSubscriptions(), S_OK);

  // The batch before it is sent, the large one alone cannot be, the walk goes on.
  const auto multis = session_.Multis();
  ASSERT_EQ(multis.size(), 2u);
  EXPECT_EQ(multis[0].urls, (std::vector<std::string>{"/c/a", "/c/b"}));
  EXPECT_EQ(multis[1].urls, std::vector<std::string>{"/c/d"});
  EXPECT_TRUE(Object(first).validsubscr);
  EXPECT_TRUE(Object(second).validsubscr);
  EXPECT_TRUE(Object(last).validsubscr);
  EXPECT_FALSE(Object(huge).validsubscr);
  EXPECT_EQ(Object(huge).Status(), E_UNEXPECTED);
  EXPECT_TRUE(log.Contains("item too large rawid=3"));
  ULONG rawid = 0;
  EXPECT_TRUE(table_.GetRawIdByEventId(1002, &rawid));
  EXPECT_EQ(rawid, last);
  EXPECT_FALSE(table_.GetRawIdByEventId(3, &rawid)) << "the old event ids are gone";
}

// An object whose re-subscription failed keeps its old event id, which another object
// may now hold: removing it must leave the other object's entry alone.
TEST_F(ReEstablishTable, RemovingAnObjectLeavesItsOldEventIdToTheObjectThatHoldsItNow) {
  const ULONG first = Insert(u"/c/a", 1);
  const ULONG second = Insert(u"/c/b", 2);
  session_.SetAnswerer([](const MultiRequest&) { return Reply({{S_OK, 2}, {kRefused, 0}}); });
  ASSERT_EQ(table_.ReEstablishAllMadeSubscriptions(), S_OK);
  ASSERT_EQ(Object(second).EventId(), 2u);

  ASSERT_TRUE(table_.RemoveDbObject(second));

  ULONG rawid = 0;
  ASSERT_TRUE(table_.GetRawIdByEventId(2, &rawid));
  EXPECT_EQ(rawid, first);
  CDbObjectType* found = nullptr;
  EXPECT_FALSE(table_.DoesSubscriptionExist(CComBSTR(u"/c/b"), CComBSTR(u"V"), nullptr, &found, &rawid));
  EXPECT_EQ(Insert(u"/c/b", 3), 3u) << "the key is free again";
  ASSERT_TRUE(table_.RemoveDbObject(first));
  EXPECT_FALSE(table_.GetRawIdByEventId(2, &rawid));
}

TEST_F(ReEstablishTable, AnItemThatNoLongerFitsTheCurrentBatchOpensTheNext) {
  // Payloads of 1000 bytes: two fill 2020 bytes of a batch, the third opens the next.
  for (int i = 0; i < 3; ++i) Insert(u"/c/" + std::u16string(976, static_cast<char16_t>(u'a' + i)), i + 1);

  ASSERT_EQ(table_.ReEstablishAllMadeSubscriptions(), S_OK);

  const auto multis = session_.Multis();
  ASSERT_EQ(multis.size(), 2u);
  EXPECT_EQ(multis[0].urls.size(), 2u);
  ASSERT_EQ(multis[1].urls.size(), 1u);
  EXPECT_EQ(multis[1].urls[0][3], 'c');
  for (ULONG rawid = 1; rawid <= 3; ++rawid) EXPECT_TRUE(Object(rawid).validsubscr) << rawid;
}

}  // namespace
