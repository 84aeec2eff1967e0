// What the worker and supervision tests share: a session with a recording data
// handler, client messages that carry references the way a client operation's do,
// and a way to run a message on the test's own thread exactly as the worker runs it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/trace.h"
#include "fakes/fake_ashlink.h"
#include "fakes/fake_client.h"
#include "fakes/fake_orrin.h"
#include "fakes/fake_text.h"
#include "platform/codepage.h"
#include "platform/event.h"
#include "session/RobAsyncServer.h"
#include "session/async_server_thread.h"
#include "session/command_message.h"
#include "session/session_data_handler.h"

namespace worker_test {

constexpr char16_t kIp[] = u"10.1.2.3";
constexpr char16_t kSysId[] = u"SYS-A";
constexpr DWORD kScannerId = 7;

// One ordered log for the data handler's calls and the connection-state
// notifications, so that tests see how the two interleave. Any thread may add.
class CallLog {
 public:
  void Add(std::string entry) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(std::move(entry));
    cv_.notify_all();
  }
  std::vector<std::string> Entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }
  size_t Size() const { return Entries().size(); }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.clear();
  }
  // Waits (up to 10 s) until the entries from `from` on contain `wanted` in this order.
  bool WaitForSequence(size_t from, const std::vector<std::string>& wanted) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      size_t next = 0;
      for (size_t i = from; i < entries_.size() && next < wanted.size(); ++i)
        if (entries_[i] == wanted[next]) ++next;
      return next == wanted.size();
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> entries_;
};

class RecordingDataHandler : public ISessionDataHandler {
 public:
  explicit RecordingDataHandler(CallLog& log) : log_(log) {}
  HRESULT InvalidateAllSubscriptions() override {
    log_.Add("invalidate");
    return S_OK;
  }
  HRESULT PushCommandOntoEventMsgQ(bool disable) override {
    log_.Add(disable ? "disable" : "enable");
    return disable ? pushResult_ : S_OK;
  }
  HRESULT ReEstablishAllMadeSubscriptions() override {
    log_.Add("reestablish");
    return S_OK;
  }
  // What disabling the callbacks answers (a failing push must not stop the session).
  void SetDisableResult(HRESULT hr) { pushResult_ = hr; }

 private:
  CallLog& log_;
  HRESULT pushResult_ = S_OK;
};

// Sets the process-wide trace level for one test.
class ScopedTraceLevel {
 public:
  explicit ScopedTraceLevel(DWORD level) : previous_(GetTraceLevelValue()) { SetTraceLevelValue(level); }
  ~ScopedTraceLevel() { SetTraceLevelValue(previous_); }
  ScopedTraceLevel(const ScopedTraceLevel&) = delete;
  ScopedTraceLevel& operator=(const ScopedTraceLevel&) = delete;

 private:
  DWORD previous_;
};

// A message as a client operation queues it: the references on the callback and the
// sink travel with it.
inline std::unique_ptr<CommandMessage> ClientMessage(DWORD code, FakeCallback* callback,
                                                     FakeEventSink* sink = nullptr) {
  auto msg = NewSessionMessage(code);
  if (callback) {
    callback->AddRef();
    msg->inParams.pCallback = static_cast<_IRobCallback*>(callback);
  }
  if (sink) {
    sink->AddRef();
    msg->eventParams.pSink = static_cast<_IRobObjectEvents*>(sink);
  }
  return msg;
}

inline BSTR NewBstr(std::u16string_view text) { return SysAllocString(text); }

// A session whose worker thread is not started unless a test starts it. Without the
// thread, the test's own thread plays the worker: Handle runs a message the way the
// worker loop does (handle, then let the message go).
class SessionHarness {
 public:
  explicit SessionHarness(LONG mode = 0) : handler_(log_), releaseDone_(CreateEvent(false, false)) {
    session_ = std::make_unique<CAsyncServer>(releaseDone_);
    CComBSTR ip(kIp);
    CComBSTR sysid(kSysId);
    session_->SetIdentity(mode, ip, sysid, kScannerId);
    AttachComponents({});
  }
  ~SessionHarness() {
    session_.reset();
    CloseHandle(releaseDone_);
  }
  SessionHarness(const SessionHarness&) = delete;
  SessionHarness& operator=(const SessionHarness&) = delete;

  // Components for the session; the recording data handler always comes along.
  void AttachComponents(SessionComponents components) {
    components.dataHandler = &handler_;
    session_->AttachComponents(std::move(components));
  }

  CAsyncServer& Session() { return *session_; }
  CAsynchServerThread& Worker() { return *session_->Worker(); }
  LONG State() const { return session_->State(); }
  void SetState(LONG state) { session_->Worker()->SetState(state); }
  RecordingDataHandler& Handler() { return handler_; }
  CallLog& Log() { return log_; }
  HANDLE ReleaseDone() const { return releaseDone_; }
  void DestroySession() { session_.reset(); }

  // Test thread as the worker.
  void Begin() { session_->BeginWork(); }
  void Handle(std::unique_ptr<CommandMessage> msg) {
    CommandMessage* raw = msg.release();
    session_->HandleMessage(raw);
    DiscardMessage(raw);
  }
  void Run(DWORD code) { Handle(NewSessionMessage(code)); }
  // sInit, eConnect, eLinkUp: the session is up and supervision is active.
  void ReachSession() {
    Begin();
    Run(CAS_CONNECT_EVENT);
    Run(CAS_LINK_UP);
    ASSERT_EQ(State(), sSession);
    log_.Clear();
  }

  // A connection-state subscriber whose notifications land in the call log.
  ComPtr<FakeEventSink> AddConnectionSubscriber(DWORD cookie) {
    auto sink = MakeComObject<FakeEventSink>();
    FakeEventSink* raw = sink.Get();
    sink->SetDuringOnChange([this, raw] {
      const SinkEventRecord last = raw->Events().back();
      log_.Add("notify " + WideToUtf8(last.data.text));
    });
    GUID iid = IID__IRobObjectEvents;
    RobEventParams ev{&iid, static_cast<_IRobObjectEvents*>(raw), 0, 1000, cookie, RobContainData::Data};
    EXPECT_TRUE(session_->ConnectionSubscribers().Add(&ev, cookie));
    return sink;
  }

 private:
  CallLog log_;
  RecordingDataHandler handler_;
  HANDLE releaseDone_;
  std::unique_ptr<CAsyncServer> session_;
};

}  // namespace worker_test
