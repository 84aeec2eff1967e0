// LinkConnection: one open TCP link of the controller link (CAshlink), from the hello
// to its end, with the I/O thread that serves it. Shared by the link object, the I/O
// thread and the deliveries it has queued, so any of them may let go first.
//
// The I/O thread never runs client code: it reads, sends keepalives, watches the
// receive interval and times requests out, and hands every completion and event to
// the link's delivery thread, in the order they arose. However long a client takes
// in Complete or Event, the link goes on reading and proving itself alive.
//
// Lock order: a connection's state lock before the reporter's queue lock. Its write
// lock and the delivery thread's queue lock are taken alone. No lock is held while a client or the monitor is called.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "components/link_protocol.h"
#include "components/link_socket.h"
#include "components/link_task_thread.h"
#include "idl/rob_client_callbacks.h"
#include "idl/rob_link_monitor.h"

// Writes one trace line when `bit` is set in the link's trace level.
void LinkTrace(const std::atomic<ULONG>& level, ULONG bit, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Queues a Status report, stamped now, on the reporter thread.
void PostStatus(LinkTaskThread& reporter, ComPtr<_IAshlinkMonitor> monitor, ERCStatus status);

// How a link ended; every end but kDropped is reported.
enum class LinkEnd {
  kByOwner,   // Disconnect, Reconnect, or Connect over an open link: DISCONNECT
  kLost,      // the controller closed, said BYE, went silent, or a write failed: LINK_DOWN
  kFault,     // the controller broke the protocol: COMM_ERROR
  kDropped,   // the link object went away: no report
};

// Everything a connection starts with, gathered by Connect.
struct LinkSetup {
  link_tcp::UniqueFd socket;
  link_tcp::UniqueFd wake;  // eventfd: rouses the I/O thread
  link_protocol::FrameDecoder decoder;
  link_protocol::Frame peer;  // the HELLO_REPLY
  std::string address;
  ULONG sendInterval = 0;
  ULONG rcvInterval = 0;
  ComPtr<_IAshlinkMonitor> monitor;
  ComPtr<_IRobUnsolicited> unsolicited;
  std::shared_ptr<LinkTaskThread> reporter;
  std::shared_ptr<LinkTaskThread> delivery;  // runs Complete and Event
  std::shared_ptr<std::atomic<ULONG>> traceLevel;
};

// A request sent with a callback, until it is completed.
struct PendingRequest {
  std::uint32_t tag = 0;
  ULONG service = 0;
  ULONG userDef = 0;
  ComPtr<_IRobCallback> callback;
  link_tcp::Clock::time_point deadline;
};

// One open TCP link and its I/O thread.
class LinkConnection : public std::enable_shared_from_this<LinkConnection> {
 public:
  using Clock = link_tcp::Clock;

  explicit LinkConnection(LinkSetup setup) : s_(std::move(setup)) {}

  // Starts the I/O thread into *thread and queues the CONNECT report ahead of any
  // report the thread could make. False, with the link closed and nothing reported,
  // when the thread cannot be made.
  static bool Start(const std::shared_ptr<LinkConnection>& self, std::thread* thread);

  bool IsOpen() const;
  bool Finished() const { return finished_.load(); }

  HRESULT Send(const BYTE* buffer, ULONG size, ULONG service, ComPtr<_IRobCallback> callback, ULONG userDef,
               DWORD timeoutMs);
  // Ends the link. The first call wins and returns true: it hands the cut-off requests
  // and the report of `end` to the reporter thread. Later calls do nothing.
  bool Close(LinkEnd end);
  void Dump() const;

 private:
  void Run();
  // The I/O loop; the end to close with, or nullopt when someone else closed the link.
  std::optional<LinkEnd> Serve();
  std::optional<LinkEnd> HandleFrames(Clock::time_point* lastFrame);
  std::optional<LinkEnd> Dispatch(link_protocol::Frame& frame);
  void CompleteReply(link_protocol::Frame& frame);
  void DeliverEvent(link_protocol::Frame& frame);
  void ExpireRequests(Clock::time_point now);
  bool ReadSome(Clock::time_point wakeAt);
  // When the I/O thread must wake next, recorded as the time it sleeps towards.
  Clock::time_point NextWake(Clock::time_point lastFrame);

  bool Write(const link_protocol::Frame& frame);
  bool SendKeepalive();
  bool WriteLocked(const std::vector<std::uint8_t>& bytes);
  void SendBye();
  void ReleaseSocket();
  void Wake();
  Clock::time_point LastSend() const { return Clock::time_point(Clock::duration(lastSend_.load())); }

  std::uint32_t NextTagLocked();
  std::optional<PendingRequest> Take(std::uint32_t tag);
  const std::atomic<ULONG>& Level() const { return *s_.traceLevel; }

  // Set up by Connect; the socket is written under writeLock_, read only by the I/O
  // thread, and closed by it (under writeLock_) when it ends. decoder is the I/O
  // thread's.
  LinkSetup s_;

  mutable std::mutex mu_;
  bool open_ = true;                                // guarded by mu_
  std::uint32_t lastTag_ = 0;                       // guarded by mu_
  std::map<std::uint32_t, PendingRequest> pending_;  // guarded by mu_
  // The I/O thread's next wake-up, written under mu_ with the pending requests in view:
  // a send needs to wake it only for a deadline before that.
  Clock::time_point sleepsUntil_ = Clock::time_point::min();  // guarded by mu_

  std::mutex writeLock_;  // one frame at a time on the socket
  std::atomic<Clock::rep> lastSend_{Clock::now().time_since_epoch().count()};
  std::atomic<bool> finished_{false};
  std::atomic<bool> sayBye_{false};  // closed by its owner: the I/O thread says BYE as it ends
  std::array<std::uint8_t, 65536> readBuffer_;  // the I/O thread's
};
