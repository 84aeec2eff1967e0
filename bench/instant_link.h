// InstantLink: a controller link for the benchmarks that answers every request at
// once, on the thread that sends it (the session's worker), so that what is measured
// is the server's own path from a client's call to the client's completion.
//
// Answers: a SUBSCRIBE gets "SUBSCRIBED 0 <id>" with a new event id each time; the
// credentials request gets the default credentials; every other request "TRUE".
// Connect and Disconnect report their status through the monitor at once (the
// monitor hands every report to a thread of its own). Events are never pushed.
#pragma once

#include <atomic>
#include <mutex>

#include "components/ashlink.h"
#include "idl/rob_client_callbacks.h"
#include "idl/rob_link_monitor.h"
#include "platform/class_table.h"

namespace bench {

class InstantLink final : public IAshlink {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override;

  HRESULT Init(LONG, IUnknown*) override { return S_OK; }
  HRESULT Connect(BSTR ip, BSTR sysid, ULONG scannerId, ULONG port, ULONG sendInterval, ULONG rcvInterval,
                  const LinkInterfacePair* pairs, void* context) override;
  HRESULT Disconnect() override;
  HRESULT IsConnected(LONG* connected) override;
  HRESULT Send(ULONG size, BYTE* buffer, ULONG service, RobInParams* in) override;
  HRESULT Reconnect() override { return E_NOTIMPL; }

 private:
  ~InstantLink() = default;
  void Report(ERCStatus status);

  std::atomic<ULONG> refs_{1};
  std::atomic<ULONG> nextEventId_{0};
  std::mutex mu_;
  ComPtr<_IAshlinkMonitor> monitor_;  // guarded by mu_; held from Connect to Disconnect
  std::atomic<bool> connected_{false};
};

// The class object that makes one InstantLink per session.
class InstantLinkClass final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return 2; }  // lives on the benchmark's stack
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
  HRESULT LockServer(BOOL) override { return S_OK; }
};

}  // namespace bench
