// The threads that reach a session from outside its worker while it goes away: the
// connect thread that Reconnect starts, and the network scanner calling the
// reconnect object. Neither may touch a session that is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/timing.h"
#include "fakes/fake_orrin.h"
#include "platform/debug_output.h"
#include "platform/variant.h"
#include "session/RobAsyncServer.h"
#include "session/ashlink_monitor.h"
#include "session/async_server_thread.h"
#include "session/reconnect_object.h"

namespace {

constexpr char16_t kIp[] = u"192.168.1.10";
constexpr char16_t kSysid[] = u"ABC-123";
constexpr DWORD kScannerId = 5;
constexpr auto kLongWait = std::chrono::seconds(10);

// A link whose Connect blocks until the test lets it return, then gives `result`.
class BlockingLink : public ComObject<IAshlink> {
 public:
  explicit BlockingLink(HRESULT result) : result_(result) {}
  HRESULT Connect(BSTR, BSTR, ULONG, ULONG, ULONG, ULONG, const LinkInterfacePair*, void*) override {
    std::unique_lock<std::mutex> hold(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(hold, [this] { return released_; });
    return result_;
  }
  HRESULT Init(LONG, IUnknown*) override { return S_OK; }
  HRESULT Disconnect() override { return S_OK; }
  HRESULT IsConnected(LONG* connected) override {
    *connected = 0;
    return S_OK;
  }
  HRESULT Send(ULONG, BYTE*, ULONG, RobInParams*) override { return E_NOTIMPL; }
  HRESULT Reconnect() override { return E_NOTIMPL; }

  bool WaitEntered() {
    std::unique_lock<std::mutex> hold(mu_);
    return cv_.wait_for(hold, kLongWait, [this] { return entered_; });
  }
  void LetGo() {
    std::lock_guard<std::mutex> hold(mu_);
    released_ = true;
    cv_.notify_all();
  }

 protected:
  ~BlockingLink() override = default;

 private:
  const HRESULT result_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

// Both ends of a connect attempt: one that succeeds, and one that fails and then
// reports the link down to the session that is going away meanwhile.
class ConnectThread : public ::testing::TestWithParam<HRESULT> {};

TEST_P(ConnectThread, TheSessionWaitsForItBeforeGoingAway) {
  ScopedTimeScale scale(1000);
  DebugCapture capture;
  auto link = MakeComObject<BlockingLink>(GetParam());
  auto scanner = MakeComObject<FakeOrrin>();
  scanner->SetController(kScannerId, OrrinController{kSysid, kIp, 0});
  auto monitor = ComPtr<CAshlinkMonitor>::Attach(new CAshlinkMonitor());

  auto session = std::make_unique<CAsyncServer>(nullptr);
  CComBSTR ip(kIp), sysid(kSysid);
  session->SetIdentity(0, ip, sysid, kScannerId);
  monitor->Init(reinterpret_cast<LONG*>(session.get()));
  SessionComponents parts;
  parts.link = ComPtr<IAshlink>(link.Get());
  parts.scanner = ComPtr<IOrrin>(scanner.Get());
  parts.monitor = ComPtr<IAshlinkMonitor>(monitor.Get());
  session->AttachComponents(std::move(parts));

  ASSERT_EQ(session->Reconnect(), S_OK);
  ASSERT_TRUE(link->WaitEntered()) << "the connect thread never reached the link";

  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    monitor->Detach();
    session.reset();
    destroyed = true;
  });
  // A destructor that did not wait for the connect thread is done within
  // microseconds; this much time for it to show itself is ample.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (!destroyed && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(destroyed) << "the session went away while its connect thread was inside the link";

  link->LetGo();
  destroyer.join();
  EXPECT_TRUE(destroyed);
}

INSTANTIATE_TEST_SUITE_P(ConnectResults, ConnectThread, ::testing::Values(S_OK, E_FAIL),
                         [](const ::testing::TestParamInfo<HRESULT>& param) {
                           return param.param == S_OK ? std::string("Succeeds") : std::string("Fails");
                         });

TEST(ReconnectObjectDetach, NoReportReachesTheSessionAfterDetach) {
  DebugCapture capture;  // a full queue writes error lines; keep them out of the output
  SetScannerLostFlag(false);
  auto session = std::make_unique<CAsyncServer>(nullptr);
  CComBSTR ip(kIp), sysid(kSysid);
  session->SetIdentity(0, ip, sysid, kScannerId);
  ComPtr<CReconnectObject> object = CReconnectObject::Create();
  ASSERT_TRUE(object);
  object->Init(reinterpret_cast<LONG*>(session.get()));

  std::atomic<bool> detached{false};
  std::atomic<bool> stop{false};
  std::atomic<int> queued{0};
  std::atomic<int> queuedAfterDetach{0};
  std::atomic<int> refusedAfterDetach{0};

  auto reporter = [&] {
    RobEventData data{};
    data.data.vt = VT_BSTR;
    data.data.bstrVal = SysAllocString(u"5;2;0;");
    while (!stop) {
      const bool late = detached.load();
      const HRESULT hr = object->OnChange(&data);
      if (hr == S_OK) {
        ++queued;
        if (late) ++queuedAfterDetach;
      } else if (late && hr == E_FAIL) {
        ++refusedAfterDetach;
      }
    }
    VariantClear(&data.data);
  };
  // The worker is not running; this thread takes its place so that the queue never
  // fills, and counts what arrived.
  std::atomic<int> drained{0};
  std::atomic<bool> drainStop{false};
  std::thread drainer([&] {
    while (!drainStop) {
      CommandMessage* msg = nullptr;
      if (session->Worker()->WaitForMessage(&msg, 1) == 2 && msg) {
        ++drained;
        delete msg;
      }
    }
  });

  std::vector<std::thread> reporters;
  for (int i = 0; i < 4; ++i) reporters.emplace_back(reporter);
  const auto until = std::chrono::steady_clock::now() + kLongWait;
  while (queued < 200 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_GE(queued.load(), 200);

  object->Detach();
  detached = true;
  while (refusedAfterDetach < 400 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  stop = true;
  for (auto& t : reporters) t.join();

  EXPECT_EQ(queuedAfterDetach.load(), 0);
  EXPECT_GE(refusedAfterDetach.load(), 400);
  // Everything queued before Detach reached the queue; nothing came later.
  while (drained < queued && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  drainStop = true;
  drainer.join();
  EXPECT_EQ(drained.load(), queued.load());
  CommandMessage* extra = nullptr;
  EXPECT_NE(session->Worker()->WaitForMessage(&extra, 0), 2);
  delete extra;
  SetScannerLostFlag(false);
}

}  // namespace
