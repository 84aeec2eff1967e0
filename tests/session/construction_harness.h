// What the construction and teardown tests share: the fake components registered in
// the process's class table (Ferrow, the link, and a reconnect object handed out by
// a counting class object), a fake scanner that knows the session's controller, a
// session made the way the server object makes it, and the list of construction
// steps the fakes saw, in order.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/trace.h"
#include "eventdb/client_complete.h"
#include "fakes/com_object.h"
#include "fakes/fake_ashlink.h"
#include "fakes/fake_class_factory.h"
#include "fakes/fake_ferrow.h"
#include "fakes/fake_orrin.h"
#include "platform/debug_output.h"
#include "platform/event.h"
#include "session/RobAsyncServer.h"
#include "session/async_server_thread.h"
#include "session/reconnect_object.h"

namespace construction_test {

constexpr char16_t kIp[] = u"10.20.30.40";
constexpr char16_t kSysId[] = u"CTRL-7";
constexpr DWORD kScannerId = 7;
constexpr ULONG kPort = 6001;

// Construction's steps as the fakes see them, in the order they must happen.
enum Step : size_t {
  kFerrowCreated,
  kFerrowInit,
  kFerrowHostAndUser,
  kLinkCreated,
  kLinkInit,
  kMonitorMade,
  kScannerTaken,
  kReconnectCreated,
  kSubscribed,
  kPortAsked,
  kVersionAsked,
  kStepCount
};

// True when one piece of the captured output is exactly `text` (an error line is
// written as "Error: ", the text and "\n").
inline bool HasPiece(const DebugCapture& capture, const std::string& text) {
  for (const std::string& piece : capture.Pieces())
    if (piece == text) return true;
  return false;
}

// `text` with "{this}" replaced by p as trace lines print it.
inline std::string WithAddress(std::string text, const void* p) {
  const std::string marker = "{this}";
  if (size_t at = text.find(marker); at != std::string::npos)
    text.replace(at, marker.size(), FormatTraceTextF("%x", TraceAddress(p)));
  return text;
}

class ConstructionHarness {
 public:
  ConstructionHarness() : releaseDone_(CreateEvent(false, false)) {
    scanner_->SetController(kScannerId, OrrinController{kSysId, kIp, kPort, 5, 6});
    ferrowFactory_ = MakeComObject<FakeClassFactory>(ComPtr<IUnknown>(ferrow_->Unknown()));
    linkFactory_ = MakeComObject<FakeClassFactory>(ComPtr<IUnknown>(link_->Unknown()));
    reconnect_ = CReconnectObject::Create();
    reconnectFactory_ =
        MakeComObject<FakeClassFactory>(ComPtr<IUnknown>(static_cast<IReconnectObject*>(reconnect_.Get())));
    ferrowClass_.emplace(CLSID_Ferrow, ferrowFactory_.Get());
    linkClass_.emplace(CLSID_Ashlink, linkFactory_.Get());
    UseReconnectClass(reconnectFactory_.Get());
  }
  ~ConstructionHarness() {
    DestroySession();
    link_->WaitDelivered();
    SetScannerLostFlag(false);  // process-wide; a lost report in a test sets it
    CloseHandle(releaseDone_);
  }
  ConstructionHarness(const ConstructionHarness&) = delete;
  ConstructionHarness& operator=(const ConstructionHarness&) = delete;

  // Registers another class object for the reconnect class (null: none).
  void UseReconnectClass(IUnknown* factory) {
    reconnectClass_.reset();
    if (factory) reconnectClass_.emplace(CLSID_ReconnectObject, factory);
  }

  // A session as the server object makes it, with or without its scanner.
  CAsyncServer& MakeSession(bool withScanner = true) {
    return MakeSessionWith(withScanner ? static_cast<IOrrin*>(scanner_.Get()) : nullptr);
  }
  // A session whose server object holds `scanner` instead of the harness's own.
  CAsyncServer& MakeSessionWith(IOrrin* scanner) {
    session_ = std::make_unique<CAsyncServer>(releaseDone_, scanner);
    return *session_;
  }
  HRESULT Construct(LONG mode = 0) {
    CComBSTR ip(kIp);
    CComBSTR sysid(kSysId);
    return session_->FinalConstruct(mode, ip, sysid, kScannerId);
  }
  void DestroySession() { session_.reset(); }

  // Which construction steps the fakes saw.
  std::vector<bool> StepsSeen() const {
    std::vector<bool> seen(kStepCount);
    seen[kFerrowCreated] = ferrowFactory_->Creations() > 0;
    seen[kFerrowInit] = ferrow_->Calls().Count(FerrowOp::Init) > 0;
    seen[kFerrowHostAndUser] = ferrow_->Calls().Count(FerrowOp::SetHostAndUser) > 0;
    seen[kLinkCreated] = linkFactory_->Creations() > 0;
    seen[kLinkInit] = link_->Calls().Count(AshlinkOp::Init) > 0;
    seen[kMonitorMade] = session_ && session_->Components().monitor;
    seen[kScannerTaken] = session_ && session_->Components().scanner;
    seen[kReconnectCreated] = reconnectFactory_->Creations() > 0;
    seen[kSubscribed] = scanner_->Calls().Count(OrrinOp::Subscribe) > 0;
    seen[kPortAsked] = scanner_->Calls().Count(OrrinOp::GetCommPortNumber) > 0;
    seen[kVersionAsked] = scanner_->Calls().Count(OrrinOp::GetCtrlInfo) > 0;
    return seen;
  }
  // The steps before `step` and none from `step` on.
  static std::vector<bool> StepsBefore(size_t step) {
    std::vector<bool> seen(kStepCount, false);
    for (size_t i = 0; i < step; ++i) seen[i] = true;
    return seen;
  }

  // Queues a synchronising command and waits until the worker has run it (and so
  // everything queued before it).
  bool SyncWithWorker() {
    HANDLE done = CreateEvent(false, false);
    auto msg = NewSessionMessage(CAS_SYNCH_COMMAND);
    msg->SetEvent(done);
    const bool ran = SUCCEEDED(session_->InsertMsg(std::move(msg))) &&
                     WaitForSingleObject(done, kFakeWaitMs) == WAIT_OBJECT_0;
    CloseHandle(done);
    return ran;
  }
  // A client's Connect as the server object queues it (no callback).
  HRESULT QueueConnect() {
    auto msg = NewSessionMessage(CAS_CONNECT);
    msg->text1 = SysAllocString(kIp);
    return session_->InsertMsg(std::move(msg));
  }
  // The test thread as the worker: runs one command the way the worker loop does.
  void RunOnTestThread(DWORD code) {
    CommandMessage* raw = NewSessionMessage(code).release();
    session_->HandleMessage(raw);
    DiscardMessage(raw);
  }
  // The codes still queued for the worker (emptying the queue).
  std::vector<DWORD> TakeQueued() {
    std::vector<DWORD> codes;
    CommandMessage* raw = nullptr;
    while (session_->Worker()->WaitForMessage(&raw, 0) == 2 && raw) {
      codes.push_back(raw->code);
      DiscardMessage(raw);
      raw = nullptr;
    }
    return codes;
  }
  // The session monitor's status face, as the link holds it.
  ComPtr<_IAshlinkMonitor> MonitorStatus() const {
    ComPtr<_IAshlinkMonitor> status;
    if (session_ && session_->Components().monitor)
      session_->Components().monitor.As(IID__IAshlinkMonitor, &status);
    return status;
  }

  CAsyncServer& Session() { return *session_; }
  FakeFerrow& Ferrow() { return *ferrow_.Get(); }
  FakeAshlink& Link() { return *link_.Get(); }
  FakeOrrin& Scanner() { return *scanner_.Get(); }
  FakeClassFactory& FerrowFactory() { return *ferrowFactory_.Get(); }
  FakeClassFactory& LinkFactory() { return *linkFactory_.Get(); }
  FakeClassFactory& ReconnectFactory() { return *reconnectFactory_.Get(); }
  CReconnectObject& Reconnect() { return *reconnect_.Get(); }
  HANDLE ReleaseDone() const { return releaseDone_; }

 private:
  HANDLE releaseDone_;
  ComPtr<FakeFerrow> ferrow_ = MakeComObject<FakeFerrow>();
  ComPtr<FakeAshlink> link_ = MakeComObject<FakeAshlink>();
  ComPtr<FakeOrrin> scanner_ = MakeComObject<FakeOrrin>();
  ComPtr<CReconnectObject> reconnect_;
  ComPtr<FakeClassFactory> ferrowFactory_;
  ComPtr<FakeClassFactory> linkFactory_;
  ComPtr<FakeClassFactory> reconnectFactory_;
  std::optional<ScopedClassObject> ferrowClass_;
  std::optional<ScopedClassObject> linkClass_;
  std::optional<ScopedClassObject> reconnectClass_;
  std::unique_ptr<CAsyncServer> session_;  // last: goes first
};

}  // namespace construction_test
