// What the data handler and dispatch thread tests share: a trace log that tests can
// wait on, a session that sends the data handler's requests through the fake link
// (which answers them with scripted controller answers on its own thread), the real
// wait object registered in the class table, and a data handler made on top.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/timing.h"
#include "common/trace.h"
#include "components/rob_wait.h"
#include "components/rob_wait_object.h"
#include "eventdb/meventdb.h"
#include "fakes/com_object.h"
#include "fakes/fake_ashlink.h"
#include "fakes/fake_class_factory.h"
#include "fakes/fake_client.h"
#include "fakes/scoped_settings.h"
#include "fakes/fake_text.h"
#include "platform/codepage.h"
#include "platform/debug_output.h"

namespace eventdb_test {

// Every trace piece written while it lives; tests wait for a piece to appear instead
// of sleeping.
class TraceLog {
 public:
  TraceLog() : sink_(std::make_shared<Sink>()) { previous_ = SetDebugSink(sink_); }
  ~TraceLog() { SetDebugSink(previous_); }
  TraceLog(const TraceLog&) = delete;
  TraceLog& operator=(const TraceLog&) = delete;

  std::vector<std::string> Pieces() const {
    std::lock_guard<std::mutex> lock(sink_->mu);
    return sink_->pieces;
  }
  int Count(std::string_view needle) const {
    std::lock_guard<std::mutex> lock(sink_->mu);
    return CountLocked(needle);
  }
  bool Contains(std::string_view needle) const { return Count(needle) > 0; }
  // True once `count` pieces contain `needle`.
  bool WaitFor(std::string_view needle, int count = 1, DWORD timeoutMs = kFakeWaitMs) const {
    std::unique_lock<std::mutex> lock(sink_->mu);
    return sink_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return CountLocked(needle) >= count; });
  }
  // True once at least n pieces have been written (since the last Clear).
  bool WaitForPieces(size_t n, DWORD timeoutMs = kFakeWaitMs) const {
    std::unique_lock<std::mutex> lock(sink_->mu);
    return sink_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return sink_->pieces.size() >= n; });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(sink_->mu);
    sink_->pieces.clear();
  }

 private:
  struct Sink : DebugSink {
    void Write(std::string_view utf8) override {
      std::lock_guard<std::mutex> lock(mu);
      pieces.emplace_back(utf8);
      cv.notify_all();
    }
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> pieces;
  };
  int CountLocked(std::string_view needle) const {
    int n = 0;
    for (const std::string& p : sink_->pieces)
      if (p.find(needle) != std::string::npos) ++n;
    return n;
  }

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<DebugSink> previous_;
};

// A request the data handler sent through the session.
struct SentRequest {
  enum Kind { kSubscribe, kUnsubscribe };
  Kind kind;
  std::u16string url;
  std::u16string property;
  std::u16string proparg;
  ULONG pollTime = 0;
  RobContainData containData = RobContainData::Data;
  LONG eventId = 0;            // UNSUBSCRIBE only
  bool withCallback = false;   // the request carried a callback for its answer
};

// The first byte of what goes to the link tells the two requests apart.
constexpr BYTE kSubscribeMark = 'S';
constexpr BYTE kUnsubscribeMark = 'U';

// The controller's answer to a SUBSCRIBE: "<word> <flags> <event id>".
inline LinkAnswer SubscribeAnswer(ULONG eventId, LONG status = S_OK, LONG flags = 0) {
  return LinkAnswer{status, u"SUBSCRIBE " + Utf8ToWide(std::to_string(flags)) + u" " +
                                Utf8ToWide(std::to_string(eventId)),
                    0};
}
// The answer every UNSUBSCRIBE gets.
inline const std::u16string kUnsubscribeAnswerText = u"UNSUBSCRIBED";

// The session side of the data handler: records each request and sends it through the
// fake link with the data handler's parameters, so that the link completes them as a
// real one does. SUBSCRIBE answers are scripted in order; one without a scripted
// answer stays unanswered.
class TestSession : public IDataHandlerSession {
 public:
  explicit TestSession(FakeAshlink* link) : link_(link) {
    link_->SetResponder([this](const AshlinkSendCall& call) -> std::optional<LinkAnswer> {
      if (call.buffer.at(0) == kUnsubscribeMark) return LinkAnswer{S_OK, kUnsubscribeAnswerText, 0};
      std::lock_guard<std::mutex> lock(mu_);
      if (answers_.empty()) return std::nullopt;
      LinkAnswer answer = answers_.front();
      answers_.pop_front();
      return answer;
    });
  }

  HRESULT InternalSubscribeOnEvent(RobInParams* rip, RobEventParams* ev, BSTR url, BSTR property,
                                   BSTR propertyArg) override {
    SentRequest r{SentRequest::kSubscribe, BstrText(url), BstrText(property), BstrText(propertyArg), ev->pollTime,
                  ev->containData, 0, rip && rip->pCallback};
    Add(r);
    if (FAILED(subscribeResult_)) return subscribeResult_;
    BYTE mark = kSubscribeMark;
    return link_->Send(1, &mark, 0x202, rip);
  }
  HRESULT InternalUnsubscribeOnEvent(RobInParams* rip, BSTR url, LONG eventId) override {
    Add(SentRequest{SentRequest::kUnsubscribe, BstrText(url), {}, {}, 0, RobContainData::Data, eventId,
                    rip && rip->pCallback});
    if (FAILED(unsubscribeResult_)) return unsubscribeResult_;
    BYTE mark = kUnsubscribeMark;
    return link_->Send(1, &mark, 0x202, rip);
  }

  // As the session does: the url's first segment becomes the controller's address,
  // once the test has moved the controller.
  BSTR UrlAtCurrentAddress(BSTR url) const override {
    std::lock_guard<std::mutex> lock(mu_);
    if (address_.empty()) return nullptr;
    const std::u16string text = BstrText(url);
    const size_t slash = text.find(u'/', 1);
    const std::u16string rest = slash == std::u16string::npos ? u"/" : text.substr(slash);
    return SysAllocString(std::u16string_view(u"/" + address_ + rest));
  }

  // --- Test side --------------------------------------------------------------------
  // The controller is at `address` from now on.
  void MoveController(std::u16string address) {
    std::lock_guard<std::mutex> lock(mu_);
    address_ = std::move(address);
  }
  void AnswerNextSubscribe(const LinkAnswer& answer) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_.push_back(answer);
  }
  // InternalSubscribeOnEvent fails with hr from now on (nothing is sent).
  void FailSubscribes(HRESULT hr) { subscribeResult_ = hr; }
  // InternalUnsubscribeOnEvent fails with hr from now on (nothing is sent).
  void FailUnsubscribes(HRESULT hr) { unsubscribeResult_ = hr; }
  std::vector<SentRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::vector<SentRequest> Requests(SentRequest::Kind kind) const {
    std::vector<SentRequest> some;
    for (const SentRequest& r : Requests())
      if (r.kind == kind) some.push_back(r);
    return some;
  }
  bool WaitRequests(size_t n, DWORD timeoutMs = kFakeWaitMs) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return requests_.size() >= n; });
  }

 private:
  void Add(const SentRequest& r) {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(r);
    cv_.notify_all();
  }

  FakeAshlink* link_;
  HRESULT subscribeResult_ = S_OK;
  HRESULT unsubscribeResult_ = S_OK;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<LinkAnswer> answers_;
  std::u16string address_;  // empty: the controller has not moved
  std::vector<SentRequest> requests_;
};

// A data handler over the test session, with the real wait object. Durations run 20
// times faster: an unanswered request gives up after a second.
class DataHandlerTest : public ::testing::Test {
 protected:
  static constexpr ULONG kTimeScale = 20;

  DataHandlerTest() : waitClass_(CLSID_RobWait, waitFactory_.Get()) {}
  void SetUp() override { handler_ = std::make_unique<CBrennicDataHndl>(&session_); }
  void TearDown() override {
    handler_.reset();
    ASSERT_TRUE(link_->WaitDelivered());
    SetTraceLevelValue(kInitialTraceLevel);
  }

  static RobInParams In(FakeCallback* callback, ULONG userDef = 0x77) {
    RobInParams in{};
    in.pCallback = callback ? callback->Unknown() : nullptr;
    in.callType = RobCallType::Async;
    in.userDef = userDef;
    return in;
  }
  static RobEventParams Ev(FakeEventSink* sink, RobContainData containData = RobContainData::Data,
                           ULONG pollTime = 500, ULONG userDef = 0x55) {
    RobEventParams ev{};
    ev.pSink = sink ? sink->Unknown() : nullptr;
    ev.pollTime = pollTime;
    ev.userDef = userDef;
    ev.containData = containData;
    return ev;
  }

  // One subscription made by the worker: the controller answers `answer` (none: the
  // item is expected to be served from the database).
  HRESULT Subscribe(FakeCallback* callback, FakeEventSink* sink, const char16_t* url, DWORD cookie,
                    std::optional<LinkAnswer> answer = std::nullopt, DWORD filter = 0,
                    RobContainData containData = RobContainData::Data, ULONG pollTime = 500,
                    const char16_t* property = u"Value", BSTR* errText = nullptr) {
    if (answer) session_.AnswerNextSubscribe(*answer);
    RobInParams in = In(callback);
    RobEventParams ev = Ev(sink, containData, pollTime);
    CComBSTR u(url), p(property), err;
    return handler_->Subscribe(&in, &ev, u, p, nullptr, filter, cookie, errText ? errText : &err);
  }

  // One controller event through the queue, as the link monitor pushes it.
  bool Push(ULONG eventId, const std::u16string& data, LONG status = S_OK, FILETIME time = {1, 2}) {
    return handler_->PushEventOntoEventMsgQ(eventId, data.data(), static_cast<ULONG>(data.size()), status, &time);
  }

  ScopedTimeScale scale_{kTimeScale};
  ComPtr<IClassFactory> waitFactory_ = CreateRobWaitClassObject();
  ScopedClassObject waitClass_;
  ComPtr<FakeAshlink> link_ = MakeComObject<FakeAshlink>();
  TestSession session_{link_.Get()};
  std::unique_ptr<CBrennicDataHndl> handler_;
};

}  // namespace eventdb_test
