// 6d: a victim's GET while a hostile client process floods the server. Both clients
// are this executable started again (kTransportClientSwitch), the server is
// robbrennicserver in a process of its own, the controller a simulator in this one.
// The victim times its GETs, one at a time, alone and while the hostile keeps its
// share of the session's queue full of GETs of the same controller and holds
// connections that each sent a frame header announcing the largest body and then
// trickle a byte at a time.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/benchmarks.h"
#include "bench/transport_rig.h"
#include "common/status_codes.h"
#include "rpc/socket_path.h"
#include "rpc/wire_format.h"

namespace bench {

namespace {

constexpr int kWarmupGets = 500;
constexpr int kMeasuredGets = 2000;
// The hostile's connections: its session's and those with partial frames. The server
// takes 64 of one user; the victim (the same user here) needs one of them.
constexpr int kHostileConnections = 32;
constexpr int kTrickleMs = 10;  // one byte on every partial frame this often
// The records one client connection may have queued on a session.
constexpr long kShare = 1000;

// ---- the hostile client process --------------------------------------------------

// A connection to the server that sent the header of a CALL of kMaxFrameBody bytes;
// -1 when the server cannot be reached.
int OpenPartialFrame() {
  const std::string path = rpc::ServerSocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  std::uint8_t header[rpc::kFrameHeaderSize];
  rpc::EncodeFrameHeader({rpc::FrameType::kCall, rpc::kMaxFrameBody, 1}, header);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      send(fd, header, sizeof header, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof header)) {
    close(fd);
    return -1;
  }
  return fd;
}

// One more byte of every partial frame; a connection the server closed is opened
// again with a new header.
void Trickle(std::vector<int>* frames) {
  for (int& fd : *frames) {
    const char byte = 'x';
    if (fd >= 0 && send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) continue;
    if (fd >= 0 && errno == EAGAIN) continue;
    if (fd >= 0) close(fd);
    fd = OpenPartialFrame();
  }
}

// Keeps `server`'s share of the session's queue in GETs until `stop`: as many not
// yet completed as the share, and after a refusal (the share is full) the next once
// one has completed. Prints "flooding" once the share has been sent.
void Flood(ConnectedServer& server, const std::atomic<bool>& stop) {
  ComPtr<CountingCallback> callback = CountingCallback::Create();
  RobInParams in = callback->Params();
  const CComBSTR word(u"GET"), url(server.Url(kItemUrl)), property(u"Value");
  long sent = 0;
  while (!stop.load()) {
    const long completed = callback->Completed();
    HRESULT hr = ROB_E_QUEUE_SHARE;
    if (sent - completed < kShare) hr = server->SendCmd(&in, word, url, property, nullptr);
    if (SUCCEEDED(hr)) {
      if (++sent == kShare) {
        std::printf("flooding\n");
        std::fflush(stdout);
      }
      continue;
    }
    Require(hr == ROB_E_QUEUE_SHARE, "the hostile's GET failed " + Hex(hr));
    // None will come when the server holds the callback no more: those were lost.
    if (!callback->WaitCompletedWhileHeld(completed + 1)) sent = callback->Completed();
  }
}

// ---- the benchmark's side ----------------------------------------------------------

// The victim's GETs of one run: their median and 99th percentile in microseconds,
// and how many never completed.
struct VictimTimes {
  double median = 0, p99 = 0;
  int lost = 0;
};

VictimTimes Measure(ChildProcess& victim, int gets) {
  victim.WriteLine("measure " + std::to_string(gets));
  VictimTimes t;
  Require(std::sscanf(victim.ReadLine().c_str(), "%lf %lf %d", &t.median, &t.p99, &t.lost) == 3,
          "the victim did not report");
  return t;
}

}  // namespace

void ServeVictim(ConnectedServer& server) {
  std::printf("ready\n");
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    int lost = 0;
    const std::vector<double> gets = RoundTripsCountingLost(server, std::atoi(line + 8), &lost);
    std::printf("%.6g %.6g %d\n", Median(gets), Percentile(gets, 99), lost);
    std::fflush(stdout);
  }
}

void ServeHostile(ConnectedServer& server) {
  std::vector<int> frames(kHostileConnections - 1, -1);
  Trickle(&frames);
  std::atomic<bool> stop{false};
  std::thread flood([&server, &stop] { Flood(server, stop); });
  // Trickles until the benchmark closes the input.
  pollfd input{STDIN_FILENO, POLLIN, 0};
  char buffer[64];
  for (;;) {
    if (poll(&input, 1, kTrickleMs) > 0 && read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    Trickle(&frames);
  }
  stop.store(true);
  flood.join();
  for (int fd : frames)
    if (fd >= 0) close(fd);
}

Benchmark TransportFlood(const std::string& self) {
  Benchmark b;
  b.id = "6d";
  b.title = "transport: a victim's GET while a hostile client process floods (its share, 32 connections, partial frames)";
  b.targets["victim's GET median, flooded / alone"] = {Target::Kind::kAtMost, 2.0};
  b.measure = [self](int runs) {
    SimConfig config;
    config.systemId = "bench-flood";
    config.items = {CommandItem()};
    TransportRig rig(self, config);
    ChildProcess victim(self, rig.ClientArgs("victim"));
    Require(victim.ReadLine() == "ready", "the victim did not connect");
    Measure(victim, kWarmupGets);
    std::vector<Figures> all;
    for (int run = 0; run < runs; ++run) {
      const VictimTimes alone = Measure(victim, kMeasuredGets);
      VictimTimes flooded;
      {
        ChildProcess hostile(self, rig.ClientArgs("hostile"));
        Require(hostile.ReadLine() == "flooding", "the hostile did not fill its share");
        flooded = Measure(victim, kMeasuredGets);
      }  // the hostile ends with its input
      all.push_back({{"victim's GET median, alone", "us", alone.median},
                     {"victim's GET median, flooded", "us", flooded.median},
                     {"victim's GET median, flooded / alone", "x", flooded.median / alone.median},
                     {"victim's GET 99th percentile, alone", "us", alone.p99},
                     {"victim's GET 99th percentile, flooded", "us", flooded.p99},
                     {"  victim's GETs whose Complete was lost, alone + flooded", "",
                      static_cast<double>(alone.lost + flooded.lost)}});
    }
    return all;
  };
  return b;
}

}  // namespace bench
