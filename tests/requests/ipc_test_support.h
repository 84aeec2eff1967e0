// What the IPC tests of every area share: a client's IPC sink that records what it is
// handed, the process-wide inbound IPC object published for the sessions a test makes,
// and the bytes of IPC wire headers and inbound IPC buffers.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/trace.h"
#include "fakes/com_object.h"
#include "fakes/fake_calls.h"
#include "idl/rob_ipc_sink.h"
#include "requests/ipc_inbound.h"
#include "requests/wire_bytes.h"

namespace ipc_test {

enum class IpcSinkOp { OnIPCMessage, kCount };

struct IpcCall {
  RobIPCHeaderInternal header;
  std::vector<BYTE> body;
  LONG size;
  bool dataNotNull;
  std::thread::id thread;
};

// _IRobIPCSink of a client: records every call; a test's function runs inside each
// call after it was recorded (to throw or to block).
class FakeIpcSink : public ComObject<_IRobIPCSink> {
 public:
  HRESULT OnIPCMessage(RobIPCHeaderInternal* hdr, BYTE* data, LONG size) override {
    std::function<void()> during;
    calls_.Enter(IpcSinkOp::OnIPCMessage, [&] {
      std::vector<BYTE> body;
      if (data && size > 0) body.assign(data, data + size);
      received_.push_back({*hdr, std::move(body), size, data != nullptr, std::this_thread::get_id()});
      during = during_;
    });
    if (during) during();
    return S_OK;
  }

  // --- Test side ------------------------------------------------------------------
  std::vector<IpcCall> Received() const {
    return calls_.Locked([this] { return received_; });
  }
  int CallCount() const { return calls_.Count(IpcSinkOp::OnIPCMessage); }
  bool WaitCalls(int n, DWORD timeoutMs = kFakeWaitMs) const {
    return calls_.WaitFor(IpcSinkOp::OnIPCMessage, n, timeoutMs);
  }
  void SetDuringCall(std::function<void()> f) {
    calls_.Locked([&] {
      during_ = std::move(f);
      return 0;
    });
  }

 protected:
  ~FakeIpcSink() override = default;

 private:
  FakeCalls<IpcSinkOp> calls_;
  // Guarded by calls_'s lock.
  std::vector<IpcCall> received_;
  std::function<void()> during_;
};

// An inbound IPC object published as the process's while it lives, so that sessions
// made meanwhile take it; the previous one is put back at the end. Its thread is not
// started unless the test starts it.
class PublishedInbound {
 public:
  PublishedInbound() : previous_(ProcessIpcInbound()), inbound_(std::make_shared<CIPCInbound>()) {
    PublishIpcInbound(inbound_);
  }
  ~PublishedInbound() { PublishIpcInbound(previous_); }
  PublishedInbound(const PublishedInbound&) = delete;
  PublishedInbound& operator=(const PublishedInbound&) = delete;

  CIPCInbound& Inbound() { return *inbound_; }

 private:
  std::shared_ptr<CIPCInbound> previous_;
  std::shared_ptr<CIPCInbound> inbound_;
};

// A header as a client fills it for SendIPCMsg.
inline RobIPCHeaderInternal ClientHeader(SHORT did, SHORT service, LONG bodySize) {
  RobIPCHeaderInternal header{};
  header.ipcParams.msgType = RobIPCMessageType;
  header.ipcParams.did = did;
  header.ipcParams.sid = 0x0102;
  header.ipcParams.cmd = 0x0304;
  header.ipcParams.userDef = 0x0506;
  header.ipcParams.userData = 0x11223344;
  header.uasUid = 0x0A0B0C0D;
  header.bodySize = bodySize;
  header.service = service;
  return header;
}

// The fields of a 28-byte IPC wire header, in wire order.
struct WireHeader {
  unsigned serviceClass;
  unsigned msgType;
  unsigned sid;
  unsigned did;
  unsigned cmd;
  unsigned userDef;
  unsigned long bodySize;
  unsigned long destSlot;
  unsigned long uasUid;
  unsigned long userData;
};

inline request_test::Wire& PutWireHeader(request_test::Wire& w, const WireHeader& h) {
  return w.U8(h.serviceClass)
      .U8(0)
      .U16(h.msgType)
      .U16(h.sid)
      .U16(h.did)
      .U16(h.cmd)
      .U16(h.userDef)
      .U32(h.bodySize)
      .U32(h.destSlot)
      .U32(h.uasUid)
      .U32(h.userData);
}

// A whole IPC buffer (head, one IPC item, wire header, body) in the given order; the
// pad is recorded but no filler follows, as the session sends it.
inline std::vector<BYTE> IpcBuffer(request_test::Order order, unsigned long cid, const WireHeader& h,
                                   const std::vector<BYTE>& body) {
  request_test::Wire w(order);
  const unsigned length = 4 + 28 + static_cast<unsigned>(body.size());
  w.Head(12, 9, 1, cid).ItemHead(length, (4 - length % 4) % 4, 7);
  PutWireHeader(w, h);
  w.Bytes().insert(w.Bytes().end(), body.begin(), body.end());
  return w.Bytes();
}

// A message a controller sends to `slot`, in network order.
inline std::vector<BYTE> InboundBuffer(unsigned long slot, const std::vector<BYTE>& body, unsigned did = 9) {
  return IpcBuffer(
      request_test::Order::kNetwork, 0,
      {4, 0xFFFF, 0x0007, did, 0x0021, 0x0042, static_cast<unsigned long>(body.size()), slot, 0x5555, 0x66778899},
      body);
}

// The process-wide trace level for one test.
class TraceLevelFor {
 public:
  explicit TraceLevelFor(DWORD level) : previous_(GetTraceLevelValue()) { SetTraceLevelValue(level); }
  ~TraceLevelFor() { SetTraceLevelValue(previous_); }
  TraceLevelFor(const TraceLevelFor&) = delete;
  TraceLevelFor& operator=(const TraceLevelFor&) = delete;

 private:
  DWORD previous_;
};

// True when `text` is `head`, then " f=.\session_ipc.cpp, l=" and a line number.
inline ::testing::AssertionResult IsIpcErrorText(const std::string& text, const std::string& head) {
  const std::string prefix = head + " f=.\\session_ipc.cpp, l=";
  if (text.rfind(prefix, 0) != 0)
    return ::testing::AssertionFailure() << "\"" << text << "\" does not begin with \"" << prefix << "\"";
  const std::string line = text.substr(prefix.size());
  if (line.empty()) return ::testing::AssertionFailure() << "no line number in \"" << text << "\"";
  for (char c : line)
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return ::testing::AssertionFailure() << "line \"" << line << "\" in \"" << text << "\"";
  return ::testing::AssertionSuccess();
}

inline std::vector<BYTE> Bytes(const char* text) {
  return std::vector<BYTE>(text, text + std::char_traits<char>::length(text));
}

}  // namespace ipc_test
