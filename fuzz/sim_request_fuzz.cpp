// Fuzzes SimController::Handle, the simulator's answer to the requests a client sends
// (the RAD buffers of its REQUEST frames), with the state that requests leave behind:
// subscriptions, open IPC slots, timer items moving on, clients coming and going.
//
// Input: a run of records, each a selector byte, a little-endian u16 length and that
// many bytes of RAD buffer (fewer when the input ends). The selector's bits 0..2 pick
// the link service, bit 3 the client (one of two), bit 4 makes that client leave and
// come back first, bit 5 runs the timers a second later than the last time.
//
// Every run checks what the server will read of the simulator's output: a multi-
// subscription answer of more than one sub-answer reads back with the server's own
// reader with no sub-answer lost, and every buffer pushed to a client (events and IPC
// echoes) passes the server's celox_ram2host. A client that is not attached gets
// E_UNEXPECTED.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "platform/debug_output.h"
#include "requests/multi_subscription_reply.h"
#include "requests/rad_buffer.h"
#include "tools/sim/sim_controller.h"

namespace {

class Discard : public DebugSink {
 public:
  void Write(std::string_view) override {}
};

constexpr ULONG kServices[] = {kLinkServiceMultiSubscription, kLinkServiceBinaryCommand, kLinkServiceTextCommand,
                               kLinkServiceIpcMessage,        kLinkServiceQsend,         kLinkServiceInboundIpc,
                               kSimEventService,              0};

// The server's side of every pushed buffer.
class CheckingSink : public EventSink {
 public:
  void PushEvent(ConnectionId to, ULONG service, std::vector<BYTE> buffer) override {
    FuzzCheck(to == 1 || to == 2, "a push to a client that never came");
    FuzzCheck(service == kSimEventService || service == kLinkServiceInboundIpc, "a push on an unknown service");
    FuzzCheck(celox_ram2host(buffer.data(), buffer.size()), "a pushed buffer the server cannot read");
    FuzzCheck(RadItemCount(buffer.data()) >= 1, "a pushed buffer without items");
  }
};

SimConfig FuzzConfig() {
  SimConfig config;
  config.items = {
      {"/DHROOT", "Counter", "", "7", 0, S_OK, false, 1000},
      {"/IO/DO1", "Value", "", "0", 100, S_OK, false, 0},
      {"/IO/DO2", "Value", "", "1", 100, S_OK, false, 0},
      {"/RAPID/T_ROB1/user/blob", "Data", "", std::string("\0\1\xFF", 3), 0, S_OK, false, 0},
      {"/DHROOT", "Silent", "", "", 0, MakeHr(0xC0040401), true, 0},
  };
  config.items.push_back(EnvironmentItem("HOME", "/home/robot"));
  return config;
}

void CheckMultiAnswer(const SimReply& reply) {
  if (reply.count <= 1) return;
  std::vector<MultiSubscriptionResult> results(reply.count);
  ReadMultiSubscriptionReply(reply.status, reply.count, reply.data, results);
  for (const MultiSubscriptionResult& result : results) {
    FuzzCheck(result.status != E_UNEXPECTED, "a sub-answer the server cannot read");
    FuzzCheck(result.valid == (result.status >= 0), "a succeeding sub-answer without its event id");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetDebugSink(std::make_shared<Discard>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  CheckingSink sink;
  SimClock::time_point now{};
  SimController controller(FuzzConfig(), &sink, now);
  controller.Attach(1);
  controller.Attach(2);
  size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t selector = data[at];
    const size_t length = std::min<size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
    std::vector<BYTE> buffer(data + at + 3, data + at + 3 + length);
    at += 3 + length;

    const ULONG service = kServices[selector & 7];
    const ConnectionId client = (selector & 8) != 0 ? 2 : 1;
    if ((selector & 16) != 0) {
      controller.Detach(client);
      FuzzCheck(controller.Handle(client, service, buffer).status == E_UNEXPECTED, "a request of a detached client");
      controller.Attach(client);
    }
    if ((selector & 32) != 0) {
      now += std::chrono::seconds(1);
      controller.RunTimers(now);
    }
    const SimReply reply = controller.Handle(client, service, std::move(buffer));
    if (service == kLinkServiceMultiSubscription) CheckMultiAnswer(reply);
  }
  return 0;
}
