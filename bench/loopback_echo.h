// The floor under a command's round trip: a plain TCP echo over loopback, one thread
// echoing, the caller writing a message and reading it back, both blocking, with
// TCP_NODELAY like the controller link.
#pragma once

#include <cstddef>
#include <thread>
#include <vector>

namespace bench {

class LoopbackEcho {
 public:
  // Listens on 127.0.0.1, connects to itself and starts the echoing thread.
  LoopbackEcho();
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
