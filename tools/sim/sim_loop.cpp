/*
 * Runs the simulator's network side in a poll loop over a wake descriptor, the listening socket
 * and every client connection. RunOnce waits until the next deadline (a controller timer or a
 * connection's own deadline), accepts new connections, flushes pending writes, and reads frames
 * for OnFrame, which greets the client or passes its requests to the SimController. The controller
 * answers through Handle and pushes events through PushEvent into pushed_, which DeliverPushed
 * writes out after each answer, timer run or change made by the owner. A connection listed in
 * ending_ is hidden by Find and skipped by Serve and RunDeadlines until ReapEnded detaches it from
 * the controller and erases it.
 */
#include "tools/sim/sim_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "tools/sim/sim_timing.h"

namespace {

constexpr int kBacklog = 16;
// A KEEPALIVE header with the wrong magic: the client's decoder refuses it at once.
const std::vector<std::uint8_t> kMalformedFrame = {0x5A, link_protocol::kFrameVersion, 6, 0, 0, 0, 0, 0};

// No deadline blocks poll until there is activity, and a past deadline polls without waiting.
// Rounding up keeps poll from waking early: 1.2 ms left gives 2.
int PollTimeout(SimClock::time_point deadline, SimClock::time_point now) {
  if (deadline == SimClock::time_point::max()) return -1;
  if (deadline <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

}  // namespace

// controller_ is built from config_, the moved-in copy, and gets this loop as its EventSink.
SimLoop::SimLoop(SimConfig config, int wakeFd)
    : config_(std::move(config)),
      wakeFd_(wakeFd),
      helloWait_(std::chrono::milliseconds(Ms(sim_timing::kHelloWait))),
      controller_(config_, this, SimClock::now()) {}

SimLoop::~SimLoop() {
  const SimClock::time_point now = SimClock::now();
  for (auto& [id, connection] : connections_) {
    // Only greeted connections are told BYE before everything is closed.
    if (connection->IsGreeted()) connection->Send(link_protocol::ByeFrame(), now);
  }
  connections_.clear();
  if (listenFd_ >= 0) close(listenFd_);
  ftp_.Stop();
}

HRESULT SimLoop::Open(std::string* error) {
  const HRESULT hr = OpenListener(config_.address, config_.port, error);
  // FTP starts only when the listener opened and an FTP root is configured.
  if (FAILED(hr) || config_.ftpRoot.empty()) return hr;
  return StartFtp(error);
}

HRESULT SimLoop::OpenListener(const std::string& address, USHORT port, std::string* error) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return E_FAIL;
  }
  const int on = 1;
  // SO_REUSEADDR lets the listener bind a port whose earlier connections are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  socklen_t length = sizeof sa;
  // getsockname reads back the actual port, so port 0 leaves port_ holding the port the kernel
  // picked.
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, kBacklog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    *error = "cannot listen at " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    close(fd);
    return E_FAIL;
  }
  listenFd_ = fd;
  port_ = ntohs(sa.sin_port);
  return S_OK;
}

HRESULT SimLoop::StartFtp(std::string* error) {
  // Without a configured FTP port, the port that ftp_ reports is passed on.
  return ftp_.Start({config_.address, config_.ftpPort != 0 ? config_.ftpPort : ftp_.Port(), config_.ftpRoot,
                     config_.user, config_.password, config_.ftpBytesPerSecond},
                    error);
}

void SimLoop::RunOnce() {
  // The wake descriptor sits at index 0 and the listener at 1 when it is open. Connections follow
  // in the order of ids, which are recorded because serving can change the map.
  std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
  if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
  std::vector<ConnectionId> ids;
  for (const auto& [id, connection] : connections_) {
    ids.push_back(id);
    fds.push_back({connection->Fd(), static_cast<short>(POLLIN | (connection->WantsWrite() ? POLLOUT : 0)), 0});
  }
  if (poll(fds.data(), fds.size(), PollTimeout(NextDeadline(), SimClock::now())) < 0) return;  // EINTR: next pass
  const SimClock::time_point now = SimClock::now();
  if (fds[0].revents != 0) {
    std::uint64_t wakes = 0;
    // The wake only ends the poll; the value read is discarded.
    [[maybe_unused]] const ssize_t n = read(wakeFd_, &wakes, sizeof wakes);
  }
  const size_t first = listenFd_ >= 0 ? 2 : 1;
  if (first == 2 && fds[1].revents != 0) AcceptAll(now);
  for (size_t i = 0; i < ids.size(); ++i) {
    // Looked up again because handling an earlier connection may have ended this one.
    SimConnection* connection = Find(ids[i]);
    const short revents = fds[first + i].revents;
    if (!connection || revents == 0) continue;
    // Writes are flushed before reading. A failed flush ends the connection, and Serve then stops
    // before the first frame.
    if ((revents & POLLOUT) != 0 && !connection->Flush()) End(ids[i]);
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) Serve(*connection, now);
  }
  RunDeadlines(now);
  ReapEnded();
}

void SimLoop::AcceptAll(SimClock::time_point now) {
  for (;;) {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Accepting repeats until accept4 fails, so one readiness takes every waiting connection.
    if (fd < 0) return;  // EAGAIN, or a connection that went away before it was taken
    ++counts_.accepted;
    // While refusing, connections are still accepted and counted, then closed at once.
    if (refusing_) {
      ++counts_.refused;
      close(fd);
      continue;
    }
    const int on = 1;
    // TCP_NODELAY sends small replies without delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const ConnectionId id = nextId_++;
    connections_.emplace(id, std::make_unique<SimConnection>(id, fd, now));
  }
}

void SimLoop::Serve(SimConnection& connection, SimClock::time_point now) {
  std::vector<link_protocol::Frame> frames;
  const SimConnection::ReadResult result = connection.Read(now, &frames);
  for (const link_protocol::Frame& frame : frames) {
    // Checked before each frame, since an earlier frame may have ended the connection.
    if (ending_.count(connection.Id()) != 0) return;
    if (!OnFrame(connection, frame, now)) {
      End(connection.Id());
      return;
    }
  }
  // A closed or failed read ends the connection only after the frames that came with it are
  // handled.
  if (result != SimConnection::ReadResult::kOpen) End(connection.Id());
}

// false: the connection ends (protocol fault, BYE, a refused HELLO, a lost write).
bool SimLoop::OnFrame(SimConnection& connection, const link_protocol::Frame& frame, SimClock::time_point now) {
  if (!link_protocol::AllowedFrom(frame.type, link_protocol::Side::kClient)) return false;
  // Before the greeting, only a HELLO is accepted.
  if (!connection.IsGreeted()) return frame.type == link_protocol::FrameType::kHello && Greet(connection, frame, now);
  switch (frame.type) {
    case link_protocol::FrameType::kRequest:
      return Answer(connection, frame, now);
    case link_protocol::FrameType::kKeepalive:
      return true;
    default:  // BYE, or a second HELLO
      return false;
  }
}

bool SimLoop::Greet(SimConnection& connection, const link_protocol::Frame& hello, SimClock::time_point now) {
  // A client with a different major protocol version is told BYE and dropped.
  if (hello.protocolMajor != link_protocol::kProtocolMajor) {
    connection.Send(link_protocol::ByeFrame(), now);
    return false;
  }
  if (!connection.Send(link_protocol::HelloReplyFrame(config_.systemId, config_.controllerName, config_.versionMajor,
                                                      config_.versionMinor),
                       now)) {
    return false;
  }
  // The client's keepalive and idle times take effect, and the controller starts tracking it, only
  // after the reply was written.
  connection.Greeted(hello.keepaliveMs, hello.idleTimeoutMs);
  controller_.Attach(connection.Id());
  return true;
}

bool SimLoop::Answer(SimConnection& connection, const link_protocol::Frame& request, SimClock::time_point now) {
  ++counts_.requests;
  // While not answering, requests are counted but get no reply, and the connection stays open.
  if (!answering_) return true;
  SimReply reply = controller_.Handle(connection.Id(), request.service, request.bytes);
  const bool sent = connection.Send(
      link_protocol::ReplyFrame(request.tag, reply.status, reply.count, {reply.data.begin(), reply.data.end()}), now);
  // Events pushed while the request was handled leave after the reply, so the client sees the
  // reply first.
  DeliverPushed(now);
  return sent;
}

void SimLoop::PushEvent(ConnectionId to, ULONG service, std::vector<BYTE> buffer) {
  // Nothing is written here; the buffer waits for DeliverPushed.
  pushed_.emplace_back(to, service, std::move(buffer));
}

// Every buffer is queued first and each connection written once, so that a burst of
// events leaves in few large writes rather than one write per buffer.
void SimLoop::DeliverPushed(SimClock::time_point now) {
  std::set<ConnectionId> queued;
  for (auto& [to, service, buffer] : pushed_) {
    SimConnection* connection = Find(to);
    // Buffers for connections that are gone or ending are dropped.
    if (!connection) continue;
    if (connection->Queue(link_protocol::EventFrame(service, std::move(buffer)), now)) {
      queued.insert(to);
    } else {
      End(to);
    }
  }
  pushed_.clear();
  for (ConnectionId id : queued) {
    SimConnection* connection = Find(id);
    if (connection && !connection->Flush()) End(id);
  }
}

void SimLoop::RunDeadlines(SimClock::time_point now) {
  const std::optional<SimClock::time_point> timer = controller_.NextTimer();
  // RunTimers handles every due timer in one call once the earliest is due.
  if (timer && *timer <= now) {
    controller_.RunTimers(now);
    DeliverPushed(now);
  }
  for (auto& [id, connection] : connections_) {
    if (ending_.count(id) != 0) continue;
    if (connection->Expired(now, helloWait_)) {
      End(id);
    } else if (connection->KeepaliveDue(now) && !connection->Send(link_protocol::KeepaliveFrame(), now)) {
      End(id);
    }
  }
}

SimClock::time_point SimLoop::NextDeadline() const {
  SimClock::time_point next = controller_.NextTimer().value_or(SimClock::time_point::max());
  // The earliest of the controller's timer and each connection's own deadline.
  for (const auto& [id, connection] : connections_) next = std::min(next, connection->NextDeadline(helloWait_));
  return next;
}

void SimLoop::ReapEnded() {
  for (ConnectionId id : ending_) {
    // The controller drops the client's subscriptions and slots before the connection goes.
    controller_.Detach(id);
    connections_.erase(id);
  }
  ending_.clear();
}

SimConnection* SimLoop::Find(ConnectionId id) {
  const auto it = connections_.find(id);
  // Ending connections count as absent.
  return it == connections_.end() || ending_.count(id) != 0 ? nullptr : it->second.get();
}

SimStats SimLoop::Stats() const {
  SimStats stats = counts_;
  stats.open = static_cast<int>(connections_.size());
  stats.greeted = static_cast<int>(
      std::count_if(connections_.begin(), connections_.end(), [](const auto& c) { return c.second->IsGreeted(); }));
  stats.subscriptions = controller_.Subscriptions();
  return stats;
}

HRESULT SimLoop::SetValue(const ItemKey& key, std::string value) {
  const HRESULT hr = controller_.SetValue(key, std::move(value));
  // Changes made by the owner deliver at once, and connections whose writes failed are reaped here
  // rather than on a later pass.
  DeliverPushed(SimClock::now());
  ReapEnded();
  return hr;
}

HRESULT SimLoop::PushEvents(const std::vector<ItemKey>& keys, int rounds, int itemsPerBuffer) {
  const HRESULT hr = controller_.PushEvents(keys, rounds, itemsPerBuffer);
  DeliverPushed(SimClock::now());
  ReapEnded();
  return hr;
}

void SimLoop::DropLinks() {
  for (const auto& [id, connection] : connections_) End(id);
  ReapEnded();
}

HRESULT SimLoop::Restart(std::string systemId) {
  // A bad system id is refused before any link drops.
  if (systemId.empty() || systemId.size() > link_protocol::kMaxTextBytes) return E_INVALIDARG;
  DropLinks();
  config_.systemId = std::move(systemId);
  return S_OK;
}

HRESULT SimLoop::MoveTo(std::string address, std::string* error) {
  if (!IsLoopbackAddress(address)) {
    *error = "the address must be an IPv4 address in 127.0.0.0/8";
    return E_INVALIDARG;
  }
  DropLinks();
  // The old listener stays open until the new one is up on the same port, so a failure puts it
  // back.
  const int oldFd = listenFd_;
  const USHORT oldPort = port_;
  listenFd_ = -1;
  if (FAILED(OpenListener(address, oldPort, error))) {
    listenFd_ = oldFd;
    return E_FAIL;
  }
  close(oldFd);
  config_.address = std::move(address);
  // A running FTP server is restarted on the new address.
  return ftp_.Running() ? StartFtp(error) : S_OK;
}

void SimLoop::SendMalformedFrame() {
  const SimClock::time_point now = SimClock::now();
  for (const auto& [id, connection] : connections_) {
    // Only greeted connections get the frame; a failed write ends the connection.
    if (connection->IsGreeted() && !connection->SendRaw(kMalformedFrame, now)) End(id);
  }
  ReapEnded();
}
