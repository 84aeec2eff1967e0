// FakeAshlink: a controller link for tests. It records every call with its
// arguments, answers with scripted results, and calls back the way a real link
// does: through the interfaces that Connect handed it, on a thread of its own,
// after the call that caused the report has returned.
//
// Behaviour by default: Connect succeeds and reports BRENNIC_CONNECT; Disconnect
// reports BRENNIC_DISCONNECT and then lets go of the monitor interfaces; IsConnected
// answers whether a connect report went out since the last disconnect. Sent requests
// are only recorded; a responder (or CompleteSend) answers them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "components/ashlink.h"
#include "components/component_trace.h"
#include "fakes/com_object.h"
#include "fakes/delivery_thread.h"
#include "fakes/fake_calls.h"
#include "idl/rob_client_callbacks.h"
#include "idl/rob_link_monitor.h"

enum class AshlinkOp {
  Init,
  Connect,
  Disconnect,
  IsConnected,
  Send,
  Reconnect,
  SetTraceLevel,
  GetTraceLevel,
  DumpMessages,
  kCount
};

struct AshlinkConnectCall {
  std::u16string ip;
  std::u16string sysid;
  ULONG scannerId = 0;
  ULONG port = 0;
  ULONG sendInterval = 0;
  ULONG rcvInterval = 0;
  IID monitorIid{};      // the interface ids of the two pairs, as passed
  IID unsolicitedIid{};
  void* context = nullptr;
};

struct AshlinkSendCall {
  std::vector<BYTE> buffer;
  ULONG service = 0;
  bool hasParams = false;   // false when RobInParams* was null
  RobInParams params{};     // copied; riid and pCallback are not to be followed
};

// The answer to one sent request, handed to the request's callback.
struct LinkAnswer {
  LONG status = 0;
  std::u16string text;
  ULONG count = 0;
};

struct AshlinkTraceCall {
  AshlinkOp op;  // SetTraceLevel or DumpMessages
  ULONG first;   // level or dump selector
  ULONG time;    // SetTraceLevel only
  std::optional<IID> riid;  // DumpMessages only, when riid was not null
  void* obj;
};

class FakeAshlink : public ComObject<IAshlink, IComponentTrace> {
 public:
  // Decides the answer of one successful Send; nullopt leaves it pending.
  using Responder = std::function<std::optional<LinkAnswer>(const AshlinkSendCall&)>;

  FakeAshlink() = default;

  // IAshlink
  HRESULT Init(LONG mode, IUnknown* scanner) override;
  HRESULT Connect(BSTR ip, BSTR sysid, ULONG scannerId, ULONG port, ULONG sendInterval, ULONG rcvInterval,
                  const LinkInterfacePair* pairs, void* context) override;
  HRESULT Disconnect() override;
  HRESULT IsConnected(LONG* connected) override;
  HRESULT Send(ULONG size, BYTE* buffer, ULONG service, RobInParams* in) override;
  HRESULT Reconnect() override;
  // IComponentTrace
  HRESULT SetTraceLevel(ULONG level, ULONG time) override;
  HRESULT GetTraceLevel(ULONG* level) override;
  HRESULT DumpMessages(ULONG dump, GUID* riid, void* obj) override;

  // --- Test side ------------------------------------------------------------------
  // Counts, waits and scripted results per operation.
  FakeCalls<AshlinkOp>& Calls() { return calls_; }
  // Whether a successful Connect / Disconnect reports its status (default true).
  void SetConnectReport(bool on);
  void SetDisconnectReport(bool on);
  // The answer of IsConnected from now on, until the next report changes it.
  void SetConnected(LONG connected);
  // IsConnected throws instead of answering (the caller must guard its call).
  void SetIsConnectedThrows(bool on);
  // Every later successful Send with a callback is answered on the link's thread.
  void SetResponder(Responder responder);

  LONG InitMode() const;
  std::vector<AshlinkConnectCall> Connects() const;
  std::vector<AshlinkSendCall> Sends() const;
  std::vector<AshlinkTraceCall> TraceCalls() const;
  // True while the link holds the interfaces of a Connect.
  bool HoldsMonitor() const;

  // Reports a status through the held _IAshlinkMonitor, on the link's thread;
  // returns what Status returned, E_UNEXPECTED when no Connect is held.
  HRESULT ReportStatus(ERCStatus status);
  // Delivers one buffer through the held _IRobUnsolicited, on the link's thread.
  HRESULT DeliverEvent(ULONG service, std::vector<BYTE> buffer);
  // Completes the callback of the index-th Send (counting from 0) on the link's
  // thread; returns Complete's result, E_INVALIDARG when that send has no pending
  // callback (none given, or already completed).
  HRESULT CompleteSend(size_t index, const LinkAnswer& answer);
  // True once every report and completion handed to the link's thread has run.
  bool WaitDelivered(DWORD timeoutMs = kFakeWaitMs);
  std::thread::id DeliveryThreadId() const { return delivery_.Id(); }

 protected:
  ~FakeAshlink() override;

 private:
  struct Held {
    ComPtr<_IAshlinkMonitor> monitor;
    ComPtr<_IRobUnsolicited> unsolicited;
  };
  // Link thread: reports through `held`; the link counts as up after a connect
  // report and as down after any other.
  void PostStatus(Held held, ERCStatus status);
  HRESULT Report(const Held& held, ERCStatus status);
  // Link thread: completes and lets go of the callback of one send, exactly once.
  HRESULT CompletePending(size_t index, const LinkAnswer& answer);

  FakeCalls<AshlinkOp> calls_;
  // Guarded by calls_'s lock.
  LONG mode_ = 0;
  ComPtr<IUnknown> scanner_;
  Held held_;
  bool connectReport_ = true;
  bool disconnectReport_ = true;
  LONG connected_ = 0;
  bool isConnectedThrows_ = false;
  ULONG traceLevel_ = 0;
  Responder responder_;
  std::vector<AshlinkConnectCall> connects_;
  std::vector<AshlinkSendCall> sends_;
  std::vector<ComPtr<_IRobCallback>> pending_;  // by send index; null once completed
  std::vector<AshlinkTraceCall> traces_;
  // Last member: stopped first, while everything its tasks touch is still there.
  DeliveryThread delivery_;
};
