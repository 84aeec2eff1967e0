/*
 * Opens a controller link in steps that each end by a deadline: DialTcp resolves the host and
 * tries its addresses, Handshake sends HELLO through SendAll and feeds received bytes into the
 * caller's FrameDecoder until a HELLO_REPLY arrives, and AcceptPeer checks that reply. Every wait
 * goes through WaitFor, whose poll time-out comes from PollTimeout, so no step blocks past its
 * connect or hello time-out.
 */
#include "components/link_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <vector>

#include "common/timing.h"
#include "common/trace.h"
#include "platform/codepage.h"
#include "platform/text_rules.h"

namespace lp = link_protocol;

namespace link_tcp {

// Rounds up so a wait never ends before `at`: 1.2 ms left gives 2, not 1. time_point::max() maps
// to poll's -1 (no limit), and values above INT_MAX are clamped because poll takes an int.
int PollTimeout(Clock::time_point at) {
  if (at == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

namespace {

// Waits until fd shows one of `events` (or an error) or `giveUp` passes.
bool WaitFor(int fd, short events, Clock::time_point giveUp) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, PollTimeout(giveUp));
    if (n > 0) return true;
    // A signal interrupting poll retries with a time-out recomputed from giveUp; a time-out or any
    // other error fails the wait.
    if (n == 0 || errno != EINTR) return false;
  }
}

// A connected, non-blocking socket to one resolved address, or none by giveUp.
UniqueFd DialOne(const addrinfo& address, Clock::time_point giveUp) {
  UniqueFd fd(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol));
  if (!fd) return fd;
  if (::connect(fd.Get(), address.ai_addr, address.ai_addrlen) != 0) {
    // A non-blocking connect normally reports EINPROGRESS; the socket turns writable when the
    // attempt ends, and SO_ERROR then tells whether it succeeded.
    if (errno != EINPROGRESS || !WaitFor(fd.Get(), POLLOUT, giveUp)) return UniqueFd();
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return UniqueFd();
  }
  // Disables Nagle's algorithm so small frames go out at once; failing to set it does not fail the
  // dial.
  const int on = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

}  // namespace

bool SendAll(int fd, const std::uint8_t* data, std::size_t size, Clock::time_point giveUp) {
  std::size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE. A return of 0 falls
    // to the last branch and fails.
    const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLOUT, giveUp)) return false;
    } else {
      return false;
    }
  }
  return true;
}

UniqueFd DialTcp(const std::string& host, ULONG port) {
  // One deadline covers all addresses together, so a slow first address leaves less time for the
  // rest.
  const Clock::time_point giveUp = Clock::now() + Millis(Ms(timing::kLinkConnectTimeout));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return UniqueFd();
  UniqueFd fd;
  for (const addrinfo* a = found; a != nullptr && !fd && Clock::now() < giveUp; a = a->ai_next) fd = DialOne(*a, giveUp);
  ::freeaddrinfo(found);
  return fd;
}

bool Handshake(int fd, ULONG sendInterval, ULONG rcvInterval, lp::FrameDecoder* decoder, lp::Frame* reply,
               const std::string& address) {
  const Clock::time_point giveUp = Clock::now() + Millis(Ms(timing::kLinkHelloTimeout));
  const std::vector<std::uint8_t> hello = lp::Encode(lp::HelloFrame(sendInterval, rcvInterval));
  if (!SendAll(fd, hello.data(), hello.size(), giveUp)) {
    TraceError("CAshlink %s: cannot send HELLO", address.c_str());
    return false;
  }
  for (;;) {
    // Next runs before any recv, so bytes already in the decoder are used first; any frame other
    // than HELLO_REPLY ends the hello.
    switch (decoder->Next(reply)) {
      case lp::FrameDecoder::Result::kFrame:
        if (reply->type == lp::FrameType::kHelloReply) return true;
        TraceError("CAshlink %s: %s instead of HELLO_REPLY", address.c_str(), lp::FrameTypeName(reply->type));
        return false;
      case lp::FrameDecoder::Result::kError:
        TraceError("CAshlink %s: bad HELLO_REPLY (%s)", address.c_str(), lp::FrameErrorName(decoder->error()));
        return false;
      case lp::FrameDecoder::Result::kNeedMore:
        break;
    }
    if (!WaitFor(fd, POLLIN, giveUp)) {
      TraceError("CAshlink %s: no HELLO_REPLY in time", address.c_str());
      return false;
    }
    std::array<std::uint8_t, 4096> chunk;
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n > 0) {
      decoder->Feed(chunk.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      TraceError("CAshlink %s: the controller closed the connection during the hello", address.c_str());
      return false;
    }
  }
}

bool AcceptPeer(const lp::Frame& reply, const std::u16string& sysid, const std::string& address) {
  // Only the major version must match; any minor passes. The system id comparison ignores case.
  if (reply.protocolMajor != lp::kProtocolMajor) {
    TraceError("CAshlink %s: controller speaks protocol %u.%u, not %u.x", address.c_str(), reply.protocolMajor,
               reply.protocolMinor, lp::kProtocolMajor);
    return false;
  }
  if (!sysid.empty() && !EqualNoCase(AnsiToWide(reply.systemId), sysid)) {
    TraceError("CAshlink %s: controller is system %s, expected %s", address.c_str(),
               WideToUtf8(AnsiToWide(reply.systemId)).c_str(), WideToUtf8(sysid).c_str());
    return false;
  }
  return true;
}

}  // namespace link_tcp
