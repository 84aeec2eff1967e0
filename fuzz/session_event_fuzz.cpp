// Fuzzes the session's Event, the entry of every unsolicited controller buffer: the
// conversion, the event items that go to the data handler, the inbound IPC message
// that goes to the IPC dispatcher.
//
// Input: byte 0 picks the service (even: 7, inbound IPC; odd: 3, event data), the rest
// is the buffer, in a block of exactly its size. The session has a checking data
// handler and IPC sink and no link; trace output is dropped. Each delivery must lie
// inside what it came from: an event text inside the session's text buffer, an IPC
// body inside the buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "fuzz/fuzz_checks.h"
#include "platform/debug_output.h"
#include "requests/inbound_ipc_sink.h"
#include "requests/rad_buffer.h"
#include "session/RobAsyncServer.h"
#include "session/session_data_handler.h"

namespace {

const BYTE* gBuffer = nullptr;
size_t gSize = 0;
CAsyncServer* gSession = nullptr;

// The trace lines of refused buffers would only slow the runs down.
class QuietSink : public DebugSink {
 public:
  void Write(std::string_view) override {}
};

class CheckingDataHandler : public ISessionDataHandler {
 public:
  HRESULT InvalidateAllSubscriptions() override { return S_OK; }
  HRESULT PushCommandOntoEventMsgQ(bool) override { return S_OK; }
  HRESULT ReEstablishAllMadeSubscriptions() override { return S_OK; }
  bool PushEventOntoEventMsgQ(ULONG, const OLECHAR* data, ULONG length, LONG, FILETIME* time) override {
    FuzzCheck(data != nullptr && time != nullptr, "null event text or time");
    FuzzCheck(length > 0 && length <= gSession->EventTextCapacity(), "event text beyond the text buffer");
    FuzzCheck(length + 16 + kRadHeaderSize + kRadItemHeaderSize <= gSize, "event text longer than the buffer");
    volatile OLECHAR last = data[length - 1];
    (void)last;
    return true;
  }
};

class CheckingIpcSink : public IInboundIpcSink {
 public:
  HRESULT PushInbound(const RobIPCHeaderInternal& header, ULONG, const BYTE* data, ULONG size) override {
    FuzzCheck(header.bodySize == static_cast<LONG>(size), "bodySize is not the body's length");
    FuzzCheck(data >= gBuffer && data + size <= gBuffer + gSize, "IPC body outside the buffer");
    return S_OK;
  }
};

CAsyncServer& Session() {
  static CheckingDataHandler handler;
  static CheckingIpcSink sink;
  static CAsyncServer* session = [] {
    auto* s = new CAsyncServer(nullptr);
    SessionComponents parts;
    parts.dataHandler = &handler;
    s->AttachComponents(std::move(parts));
    s->SetInboundIpcSink(&sink);
    SetDebugSink(std::make_shared<QuietSink>());
    return s;
  }();
  return *session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  gSession = &Session();
  const ULONG service = (data[0] & 1) == 0 ? kLinkServiceInboundIpc : 3;
  gSize = size - 1;
  std::unique_ptr<BYTE[]> buffer(new BYTE[gSize == 0 ? 1 : gSize]);
  std::copy(data + 1, data + size, buffer.get());
  gBuffer = buffer.get();
  const HRESULT hr = gSession->Event(service, static_cast<LONG>(gSize), gSize == 0 ? nullptr : buffer.get());
  FuzzCheck(hr == S_OK || hr == E_FAIL, "Event answered neither S_OK nor E_FAIL");
  return 0;
}
