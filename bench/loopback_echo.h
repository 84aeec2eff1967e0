// The floor under a round trip: a plain echo, one thread echoing, the caller writing
// a message and reading it back, both blocking. Over TCP loopback with TCP_NODELAY
// like the controller link, or over a Unix stream socket like a client's connection
// to the server.
#pragma once

#include <cstddef>
#include <thread>
#include <vector>

namespace bench {

class LoopbackEcho {
 public:
  enum class Transport { kTcp, kUnix };
  // Connects a pair of sockets (TCP: listens on 127.0.0.1 and connects to itself)
  // and starts the echoing thread.
  explicit LoopbackEcho(Transport transport = Transport::kTcp);
  ~LoopbackEcho();
  LoopbackEcho(const LoopbackEcho&) = delete;
  LoopbackEcho& operator=(const LoopbackEcho&) = delete;

  // The round-trip time of each of `count` messages of `size` bytes, in microseconds.
  std::vector<double> RoundTrips(size_t size, int count);

 private:
  void Echo();

  int client_ = -1;
  int served_ = -1;
  std::thread thread_;
};

}  // namespace bench
