// Fuzzes what a peer process can make the transport read: the frame header decoder,
// and the body of a call or one-way message as ServeFrame reads it, with every
// argument's unmarshaling and the stub of whatever interface and slot it names.
//
// Input: byte 0 picks how the rest is used. Bit 0: the first 16 bytes go to the
// header decoder, whose answer must agree with the frame rules. Bit 1: the object id
// at the start of the body is overwritten with the exported fake's id, so that most
// inputs reach a stub rather than stopping at an unknown object. Bit 2: the body is
// served on a client-side connection instead of a server-side one. Bit 3: the body is
// served as a one-way message rather than a call. The rest is the body. The fake answers every crossing interface it can and records (then forgets)
// each call; the peer end of each connection is drained by a thread, so the releases
// of proxies made from the input never fill a backlog.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "platform/debug_output.h"
#include "rpc/connection.h"
#include "rpc/interface_table.h"
#include "rpc/marshal.h"
#include "rpc/wire_buffer.h"
#include "rpc/wire_format.h"
#include "tests/rpc/fake_remote.h"

namespace {

class QuietSink : public DebugSink {
 public:
  void Write(std::string_view) override {}
};

struct Side {
  std::shared_ptr<rpc::Connection> conn;
  std::uint64_t id = 0;
};

// A connection of the given side whose peer end is read and thrown away.
Side MakeSide(rpc::Connection::Side side, rpc_test::FakeRemote* fake) {
  int fds[2];
  FuzzCheck(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  std::thread([fd = fds[1]] {
    char sink[64 * 1024];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
  }).detach();
  Side s;
  s.conn = rpc::Connection::Start(fds[0], side, rpc::PeerIdentity{::getpid(), ::getuid(), ::getgid(), {}});
  FuzzCheck(s.conn != nullptr, "connection start");
  s.id = s.conn->Export(fake->Unknown());
  FuzzCheck(s.id != 0, "export");
  return s;
}

void CheckHeader(const std::uint8_t* in) {
  rpc::FrameHeader h{};
  const bool ok = rpc::DecodeFrameHeader(in, &h);
  const std::uint8_t type = in[5];
  const std::uint32_t length = rpc::LoadLe32(in + 8);
  const std::uint32_t callId = rpc::LoadLe32(in + 12);
  const bool numbered = type == 1 || type == 2;
  const bool descriptors = in[6] <= rpc::kMaxFrameDescriptors && (in[6] == 0 || type == 1);
  const bool expected = rpc::LoadLe32(in) == rpc::kFrameMagic && in[4] == rpc::kFrameVersion && descriptors &&
                        in[7] == 0 && type >= 1 && type <= 4 && length <= rpc::kMaxFrameBody &&
                        numbered == (callId != 0);
  FuzzCheck(ok == expected, "header verdict");
  if (!ok) return;
  std::uint8_t again[rpc::kFrameHeaderSize];
  rpc::EncodeFrameHeader(h, again);
  FuzzCheck(std::memcmp(again, in, sizeof again) == 0, "header round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static rpc_test::FakeRemote* fake = [] {
    SetDebugSink(std::make_shared<QuietSink>());
    auto* f = new rpc_test::FakeRemote;
    f->AddRef();  // kept for the whole run
    f->outStrings = {std::string("out\0x", 5), std::nullopt, std::string()};
    return f;
  }();
  static Side server = MakeSide(rpc::Connection::Side::kServer, fake);
  static Side client = MakeSide(rpc::Connection::Side::kClient, fake);
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  std::vector<std::uint8_t> body(data + 1, data + size);
  if ((mode & 1) != 0 && body.size() >= rpc::kFrameHeaderSize) CheckHeader(body.data());
  Side& side = (mode & 4) != 0 ? client : server;
  if ((mode & 2) != 0 && body.size() >= 8) {
    for (int i = 0; i < 8; ++i) body[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(side.id >> (8 * i));
  }
  rpc::WireWriter reply = rpc::Connection::NewFrame();
  const rpc::StubStatus status = rpc::ServeFrame(*side.conn, body.data(), body.size(), (mode & 8) != 0, {}, &reply);
  // Whatever came in, a served call's reply starts with its HRESULT.
  FuzzCheck(status == rpc::StubStatus::kMalformed || reply.Size() >= rpc::kFrameHeaderSize + 4, "reply has a result");
  FuzzCheck(!side.conn->Closed(), "serving alone never closes");
  fake->Forget();
  return 0;
}
