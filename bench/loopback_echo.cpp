/*
 * Measures plain socket round trips with no server in between. The constructor connects a client
 * and a served socket and starts Echo on a thread, which returns every received byte on the served
 * end. RoundTrips writes a fixed message on the client end and blocks until the whole message has
 * come back, timing each trip. The destructor shuts down the client end so Echo ends, joins the
 * thread, and then closes both sockets.
 */
#include "bench/loopback_echo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <tuple>
#include <utility>

#include "bench/client_objects.h"
#include "bench/server_rig.h"

namespace bench {

namespace {

// Moves exactly `size` bytes; false when the peer closed or the socket failed.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // With MSG_NOSIGNAL, a closed peer produces an error return instead of a SIGPIPE signal.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    // An interrupted call is retried. A zero return or any other error ends the loop with false.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 means the peer closed before the full size arrived.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void NoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A connected TCP pair over loopback: {client, served}, or -1s.
std::pair<int, int> ConnectOverLoopback() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Require(listener >= 0, "echo: socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port is left at 0 so the kernel picks one, and getsockname writes it back into sa for the
  // connect.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof sa;
  // The steps short-circuit, and any failure leaves every later descriptor at -1. A single check
  // on served then covers them all.
  const bool listening = ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                         ::listen(listener, 1) == 0 &&
                         ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &length) == 0;
  const int client = listening ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  const bool connected = client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  const int served = connected ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ::close(listener);
  Require(served >= 0, "echo: cannot connect over loopback");
  NoDelay(client);
  NoDelay(served);
  return {client, served};
}

}  // namespace

LoopbackEcho::LoopbackEcho(Transport transport) {
  if (transport == Transport::kTcp) {
    std::tie(client_, served_) = ConnectOverLoopback();
  } else {
    int pair[2];
    Require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "echo: socketpair");
    client_ = pair[0];
    served_ = pair[1];
  }
  // The thread starts only after both descriptors are set, because Echo reads served_.
  thread_ = std::thread(&LoopbackEcho::Echo, this);
}

LoopbackEcho::~LoopbackEcho() {
  ::shutdown(client_, SHUT_RDWR);
  thread_.join();
  ::close(client_);
  ::close(served_);
}

// Sends back whatever arrives, as it arrives.
void LoopbackEcho::Echo() {
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    const ssize_t n = ::recv(served_, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // WriteAll sends back a partial read in full before the next recv.
    if (n <= 0 || !WriteAll(served_, chunk.data(), static_cast<size_t>(n))) return;
  }
}

std::vector<double> LoopbackEcho::RoundTrips(size_t size, int count) {
  std::vector<char> out(size, 'x');
  std::vector<char> in(size);
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Each timing covers the whole write and the complete read-back of all size bytes.
    const Clock::time_point start = Clock::now();
    Require(WriteAll(client_, out.data(), size) && ReadAll(client_, in.data(), size), "echo: connection lost");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return micros;
}

}  // namespace bench
