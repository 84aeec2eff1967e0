// A session for the request tests: the fake link, a real link monitor, a recording
// data handler and a recording inbound IPC sink. The worker is not started: the test
// thread plays the worker (Handle), and what the session queues for the worker stays
// in the queue for the test to read (TakeQueued). Link callbacks arrive on the fake
// link's own thread, as they do from a real link.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/timing.h"
#include "fakes/fake_ashlink.h"
#include "fakes/fake_client.h"
#include "fakes/fake_text.h"
#include "platform/debug_output.h"
#include "platform/filetime.h"
#include "requests/inbound_ipc_sink.h"
#include "session/RobAsyncServer.h"
#include "session/ashlink_monitor.h"
#include "session/async_server_thread.h"
#include "session/command_message.h"
#include "session/session_data_handler.h"
#include "session/session_state.h"

namespace request_test {

constexpr char16_t kIp[] = u"10.1.2.3";
constexpr char16_t kSysId[] = u"SYS-R";

// One controller event as the data handler got it.
struct PushedEvent {
  ULONG eventId;
  std::u16string text;
  ULONG length;
  LONG status;
  std::uint64_t time;
};

struct CacheQuery {
  std::u16string cmd;
  std::u16string url;
};

class RecordingDataHandler : public ISessionDataHandler {
 public:
  HRESULT InvalidateAllSubscriptions() override { return S_OK; }
  HRESULT PushCommandOntoEventMsgQ(bool) override { return S_OK; }
  HRESULT ReEstablishAllMadeSubscriptions() override { return S_OK; }

  HRESULT AnswerCmdFromCache(RobInParams*, BSTR cmd, BSTR url, BSTR, BSTR) override {
    std::lock_guard<std::mutex> lock(mu_);
    cacheQueries_.push_back({BstrText(cmd), BstrText(url)});
    return cacheAnswer_;
  }
  bool PushEventOntoEventMsgQ(ULONG eventId, const OLECHAR* data, ULONG length, LONG status,
                              FILETIME* time) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (throwOnPush_) throw std::runtime_error("PushEventOntoEventMsgQ scripted to throw");
    events_.push_back({eventId, std::u16string(data, length), length, status, FileTimeToU64(*time)});
    return true;
  }

  // --- Test side ------------------------------------------------------------------
  void SetCacheAnswer(HRESULT hr) {
    std::lock_guard<std::mutex> lock(mu_);
    cacheAnswer_ = hr;
  }
  void SetThrowOnPush(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    throwOnPush_ = on;
  }
  std::vector<PushedEvent> Events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<CacheQuery> CacheQueries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return cacheQueries_;
  }

 private:
  mutable std::mutex mu_;
  HRESULT cacheAnswer_ = S_FALSE;
  bool throwOnPush_ = false;
  std::vector<PushedEvent> events_;
  std::vector<CacheQuery> cacheQueries_;
};

struct InboundRecord {
  RobIPCHeaderInternal header;
  ULONG slot;
  std::vector<BYTE> body;
};

class RecordingIpcSink : public IInboundIpcSink {
 public:
  HRESULT PushInbound(const RobIPCHeaderInternal& header, ULONG slot, const BYTE* data, ULONG size) override {
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back({header, slot, std::vector<BYTE>(data, data + size)});
    return S_OK;
  }
  std::vector<InboundRecord> Records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<InboundRecord> records_;
};

class SessionFixture : public ::testing::Test {
 protected:
  SessionFixture() {
    session_ = std::make_unique<CAsyncServer>(nullptr);
    CComBSTR ip(kIp), sysid(kSysId);
    session_->SetIdentity(0, ip, sysid, 0);
    monitor_ = ComPtr<CAshlinkMonitor>::Attach(new CAshlinkMonitor());
    monitor_->Init(reinterpret_cast<LONG*>(session_.get()));
    SessionComponents parts;
    parts.link = ComPtr<IAshlink>(link_.Get());
    parts.monitor = ComPtr<IAshlinkMonitor>(monitor_.Get());
    parts.dataHandler = &handler_;
    session_->AttachComponents(std::move(parts));
    session_->SetInboundIpcSink(&ipcSink_);
  }
  ~SessionFixture() override {
    monitor_->Detach();
    session_.reset();
    EXPECT_TRUE(link_->WaitDelivered());
  }

  // One client connected: the link holds the monitor's interfaces and the connection
  // count is 1. The link reports nothing, so only CAS_CONNECT_EVENT is queued; it is
  // taken out again.
  void ConnectClient() {
    link_->SetConnectReport(false);
    CComBSTR address(kIp);
    ASSERT_EQ(session_->Connect(nullptr, address, nullptr, kInProcessOwner), S_OK);
    ASSERT_EQ(TakeQueued(), std::vector<DWORD>{CAS_CONNECT_EVENT});
    session_->Worker()->SetState(sSession);
  }

  // Runs one message the way the worker loop does.
  void Handle(std::unique_ptr<CommandMessage> msg) {
    CommandMessage* raw = msg.release();
    session_->HandleMessage(raw);
    DiscardMessage(raw);
  }

  // Codes queued for the worker so far, in order (emptying the queue).
  std::vector<DWORD> TakeQueued() {
    std::vector<DWORD> codes;
    CommandMessage* raw = nullptr;
    while (session_->Worker()->WaitForMessage(&raw, 0) == kQueueMessage && raw) {
      codes.push_back(raw->code);
      DiscardMessage(raw);
      raw = nullptr;
    }
    return codes;
  }

  // The text of the first captured piece that contains `needle` ("" when none).
  std::string PieceWith(const std::string& needle) const {
    for (const std::string& piece : capture_.Pieces())
      if (piece.find(needle) != std::string::npos) return piece;
    return "";
  }

  ScopedTimeScale scale_{1000};
  DebugCapture capture_;
  ComPtr<FakeAshlink> link_ = MakeComObject<FakeAshlink>();
  RecordingDataHandler handler_;
  RecordingIpcSink ipcSink_;
  ComPtr<CAshlinkMonitor> monitor_;
  std::unique_ptr<CAsyncServer> session_;
};

}  // namespace request_test
