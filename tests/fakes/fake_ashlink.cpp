/*
 * Implements the fake link. Each interface method records its arguments and takes its scripted
 * result through calls_.Enter, under the one lock, and then acts outside that lock. Connect
 * queries the two interface pairs and swaps them into held_, and Disconnect swaps them out again.
 * Status reports and send completions go through delivery_, so the client is called back on the
 * link's thread. Send parks each callback in pending_ at its send index, and CompletePending moves
 * it out, which is why a send can complete only once.
 */
#include "fakes/fake_ashlink.h"

#include <stdexcept>
#include <utility>

#include "fakes/fake_text.h"
#include "platform/filetime.h"

namespace {

// Queries one pair of Connect for the interface it must name.
template <class I>
HRESULT QueryPair(const LinkInterfacePair& pair, const IID& expected, IID* passedIid, ComPtr<I>* out) {
  // A null iid or itf is refused before anything is recorded. Otherwise the passed iid is recorded
  // even when it is the wrong one, so a test can see which id was passed.
  if (pair.iid == nullptr || pair.itf == nullptr) return E_INVALIDARG;
  *passedIid = *pair.iid;
  if (*pair.iid != expected) return E_INVALIDARG;
  // ReleaseAndGetAddressOf drops whatever out held before, and out owns the reference the query
  // adds.
  return pair.itf->QueryInterface(expected, reinterpret_cast<void**>(out->ReleaseAndGetAddressOf()));
}

}  // namespace

FakeAshlink::~FakeAshlink() = default;

// --- IAshlink ---------------------------------------------------------------------

HRESULT FakeAshlink::Init(LONG mode, IUnknown* scanner) {
  return calls_.Enter(AshlinkOp::Init, [&] {
    mode_ = mode;
    scanner_ = ComPtr<IUnknown>(scanner);
  });
}

HRESULT FakeAshlink::Connect(BSTR ip, BSTR sysid, ULONG scannerId, ULONG port, ULONG sendInterval,
                             ULONG rcvInterval, const LinkInterfacePair* pairs, void* context) {
  AshlinkConnectCall call{BstrText(ip), BstrText(sysid), scannerId, port, sendInterval, rcvInterval, {}, {}, context};
  Held held;
  // With no pairs, Connect answers E_POINTER, but it is still counted and recorded.
  HRESULT pairsHr = E_POINTER;
  if (pairs != nullptr) {
    pairsHr = QueryPair(pairs[kLinkMonitorPair], IID__IAshlinkMonitor, &call.monitorIid, &held.monitor);
    if (SUCCEEDED(pairsHr)) {
      // The unsolicited pair is queried only after the monitor pair succeeded; otherwise
      // unsolicitedIid stays zero.
      pairsHr = QueryPair(pairs[kLinkUnsolicitedPair], IID__IRobUnsolicited, &call.unsolicitedIid, &held.unsolicited);
    }
  }
  bool report = false;
  const HRESULT hr = calls_.Enter(AshlinkOp::Connect, [&] {
    connects_.push_back(call);
    report = connectReport_;
  });
  // A pair failure wins over the scripted result, and whatever was queried is released when held
  // goes out of scope.
  if (FAILED(pairsHr)) return pairsHr;
  if (FAILED(hr)) return hr;
  // The report task needs its own references, because the swap below moves held into held_, where
  // a later Disconnect may release them.
  Held current = held;
  calls_.Locked([&] { std::swap(held_, held); });  // a previous Connect's interfaces leave with `held`
  if (report) PostStatus(std::move(current), BRENNIC_CONNECT);
  return hr;
}

HRESULT FakeAshlink::Disconnect() {
  bool report = false;
  // The report flag is read under the same lock that counts the call, so the call uses the setting
  // current at that moment.
  const HRESULT hr = calls_.Enter(AshlinkOp::Disconnect, [&] { report = disconnectReport_; });
  if (FAILED(hr)) return hr;
  Held held;
  calls_.Locked([&] {
    std::swap(held_, held);
    // With no monitor held there is nothing to report through, so the link is marked down at once.
    // With a report, Report clears connected_ later, on the link's thread.
    report = report && held.monitor;
    if (!report) connected_ = 0;
  });
  // The report goes through the interfaces of the Connect being closed, and the
  // task then releases them: a Connect that follows keeps its own.
  if (report) PostStatus(std::move(held), BRENNIC_DISCONNECT);
  return hr;
}

HRESULT FakeAshlink::IsConnected(LONG* connected) {
  LONG answer = 0;
  bool throws = false;
  const HRESULT hr = calls_.Enter(AshlinkOp::IsConnected, [&] {
    answer = connected_;
    throws = isConnectedThrows_;
  });
  // The throw comes after the call has been counted and before the pointer check.
  if (throws) throw std::runtime_error("FakeAshlink::IsConnected scripted to throw");
  if (connected == nullptr) return E_POINTER;
  if (SUCCEEDED(hr)) *connected = answer;
  return hr;
}

HRESULT FakeAshlink::Send(ULONG size, BYTE* buffer, ULONG service, RobInParams* in) {
  // A null buffer with size 0 is accepted and recorded as an empty buffer.
  if (buffer == nullptr && size != 0) return E_POINTER;
  AshlinkSendCall call;
  if (buffer != nullptr) call.buffer.assign(buffer, buffer + size);
  call.service = service;
  ComPtr<_IRobCallback> callback;
  if (in != nullptr) {
    call.hasParams = true;
    call.params = *in;
    if (in->pCallback != nullptr) {
      // A failed query leaves callback null, and the send then keeps no callback.
      in->pCallback->QueryInterface(IID__IRobCallback, reinterpret_cast<void**>(callback.ReleaseAndGetAddressOf()));
    }
  }
  size_t index = 0;
  Responder responder;
  const HRESULT hr = calls_.Enter(AshlinkOp::Send, [&] {
    index = sends_.size();
    sends_.push_back(call);
    // Every recorded send gets a pending_ slot, so indices into pending_ and sends_ stay matched.
    pending_.emplace_back();
    responder = responder_;
  });
  // A refused request is the sender's to complete: the link keeps no callback.
  if (FAILED(hr) || !callback) return hr;
  // The index stays valid after the lock is dropped, because sends_ and pending_ only grow.
  calls_.Locked([&] { pending_[index] = std::move(callback); });
  if (responder) {
    // The responder copied under the lock runs on the caller's thread. Its answer is posted, so
    // Complete is called only after Send has returned.
    if (std::optional<LinkAnswer> answer = responder(call)) {
      delivery_.Post([this, index, answer = *answer] { CompletePending(index, answer); });
    }
  }
  return hr;
}

HRESULT FakeAshlink::Reconnect() { return calls_.Enter(AshlinkOp::Reconnect); }

// --- IComponentTrace --------------------------------------------------------------

HRESULT FakeAshlink::SetTraceLevel(ULONG level, ULONG time) {
  return calls_.Enter(AshlinkOp::SetTraceLevel, [&] {
    traceLevel_ = level;
    traces_.push_back({AshlinkOp::SetTraceLevel, level, time, std::nullopt, nullptr});
  });
}

HRESULT FakeAshlink::GetTraceLevel(ULONG* level) {
  ULONG current = 0;
  const HRESULT hr = calls_.Enter(AshlinkOp::GetTraceLevel, [&] { current = traceLevel_; });
  if (level == nullptr) return E_POINTER;
  if (SUCCEEDED(hr)) *level = current;
  return hr;
}

HRESULT FakeAshlink::DumpMessages(ULONG dump, GUID* riid, void* obj) {
  return calls_.Enter(AshlinkOp::DumpMessages, [&] {
    // riid is copied when it is not null; obj is kept only as a pointer value.
    traces_.push_back({AshlinkOp::DumpMessages, dump, 0,
                       riid != nullptr ? std::optional<IID>(*riid) : std::nullopt, obj});
  });
}

// --- Test side --------------------------------------------------------------------

void FakeAshlink::SetConnectReport(bool on) {
  calls_.Locked([&] { connectReport_ = on; });
}
void FakeAshlink::SetDisconnectReport(bool on) {
  calls_.Locked([&] { disconnectReport_ = on; });
}
void FakeAshlink::SetConnected(LONG connected) {
  calls_.Locked([&] { connected_ = connected; });
}
void FakeAshlink::SetIsConnectedThrows(bool on) {
  calls_.Locked([&] { isConnectedThrows_ = on; });
}
void FakeAshlink::SetResponder(Responder responder) {
  calls_.Locked([&] { responder_ = std::move(responder); });
}

LONG FakeAshlink::InitMode() const {
  return calls_.Locked([&] { return mode_; });
}
std::vector<AshlinkConnectCall> FakeAshlink::Connects() const {
  return calls_.Locked([&] { return connects_; });
}
std::vector<AshlinkSendCall> FakeAshlink::Sends() const {
  return calls_.Locked([&] { return sends_; });
}
std::vector<AshlinkTraceCall> FakeAshlink::TraceCalls() const {
  return calls_.Locked([&] { return traces_; });
}
bool FakeAshlink::HoldsMonitor() const {
  return calls_.Locked([&] { return static_cast<bool>(held_.monitor); });
}

HRESULT FakeAshlink::ReportStatus(ERCStatus status) {
  // This copy of held_ holds its own references, so a Disconnect during the report cannot release
  // the monitor under it.
  Held held = calls_.Locked([&] { return held_; });
  if (!held.monitor) return E_UNEXPECTED;
  // Call blocks until the link's thread has run the report, or runs it inline when called on that
  // thread.
  return delivery_.Call([this, held = std::move(held), status] { return Report(held, status); });
}

HRESULT FakeAshlink::DeliverEvent(ULONG service, std::vector<BYTE> buffer) {
  ComPtr<_IRobUnsolicited> sink = calls_.Locked([&] { return held_.unsolicited; });
  if (!sink) return E_UNEXPECTED;
  return delivery_.Call([sink = std::move(sink), service, buffer = std::move(buffer)]() mutable {
    return sink->Event(service, static_cast<LONG>(buffer.size()), buffer.data());
  });
}

HRESULT FakeAshlink::CompleteSend(size_t index, const LinkAnswer& answer) {
  // An index past the last send, or a send already completed, gives E_INVALIDARG.
  return delivery_.Call([this, index, answer] { return CompletePending(index, answer); });
}

bool FakeAshlink::WaitDelivered(DWORD timeoutMs) { return delivery_.WaitIdle(timeoutMs); }

// --- Link thread ------------------------------------------------------------------

void FakeAshlink::PostStatus(Held held, ERCStatus status) {
  // The task owns held, so the Connect's interfaces are released on the link's thread once the
  // report has run.
  delivery_.Post([this, held = std::move(held), status] { Report(held, status); });
}

HRESULT FakeAshlink::Report(const Held& held, ERCStatus status) {
  // connected_ changes before Status is called, so a monitor that asks IsConnected from inside
  // Status sees the new state.
  calls_.Locked([&] { connected_ = status == BRENNIC_CONNECT ? 1 : 0; });
  FILETIME now;
  CoFileTimeNow(&now);
  return held.monitor->Status(status, &now);
}

HRESULT FakeAshlink::CompletePending(size_t index, const LinkAnswer& answer) {
  ComPtr<_IRobCallback> callback;
  ULONG userDef = 0;
  calls_.Locked([&] {
    if (index >= pending_.size()) return;
    // Moving the callback out leaves its slot null, so a second completion of the same send finds
    // nothing and gets E_INVALIDARG.
    callback = std::move(pending_[index]);
    userDef = sends_[index].params.userDef;
  });
  if (!callback) return E_INVALIDARG;
  RobCompleteData data{};
  data.status = answer.status;
  // text must outlive Complete, because data.data points into it. Complete runs outside the lock,
  // so the callback can call back into the fake.
  BstrVariant text(answer.text);
  data.data = text.Get();
  data.userDef = userDef;
  data.count = answer.count;
  return callback->Complete(&data);
}
