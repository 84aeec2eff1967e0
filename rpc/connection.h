// Connection: one transport connection between this process and a peer process
// (docs/transport-protocol.md). It carries calls both ways, keeps the objects this
// process exported to the peer (with the number of references the peer holds on
// each) and the proxies of the peer's objects, and releases all of it when it closes.
//
// Threads. The I/O loop thread reads (OnReadable) and flushes (OnWritable); any
// thread sends. Incoming calls run on the call pool; incoming one-way messages and
// releases run on the call pool one at a time, in arrival order (the connection's
// strand): a peer that sends a one-way call and then drops its last reference on the
// target must see the call served first. A final release a release causes runs on
// the pool by itself, so it never holds up the strand. Lock order: strandMutex_, pendingMutex_, exportMutex_, proxyMutex_ and
// outMutex_ are never held together (interestMutex_, a leaf, is taken under outMutex_), and never held while an object of
// either process is called.
//
// Bounds. The server serves at most so many calls (and bytes of calls) of a client
// connection at once (rpc/call_admission.h); past that the connection's further calls
// wait, in order, until its calls make room. Replies and one-way messages are still
// read past them; once as many bytes wait again, the socket is no longer read. A client must send the rest of a frame it started
// within a time, or it is cut off. Both come from the server's settings.
//
// Descriptors. A call may carry open descriptors (rpc/descriptor_passing.h); the
// served call's context owns them, and those its object does not take are closed
// when it ends. A peer may have at most kMaxDescriptorsInCalls of them in calls being
// served at once; one that sends more is cut off.
//
// Ownership: shared. The I/O loop, every proxy of the peer's objects and every task
// in the pool hold a reference; the socket is closed when the last one goes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/module_lock.h"
#include "platform/call_context.h"
#include "platform/hresult.h"
#include "platform/unique_fd.h"
#include "platform/unknown.h"
#include "rpc/call_admission.h"
#include "rpc/descriptor_passing.h"
#include "rpc/io_loop.h"
#include "rpc/wire_buffer.h"
#include "rpc/wire_format.h"

namespace rpc {

class ProxyManager;

struct PeerIdentity {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Side { kClient, kServer };

  // Takes the connected socket fd and starts reading it. Null (fd closed) when the
  // I/O loop cannot watch it.
  static std::shared_ptr<Connection> Start(int fd, Side side, const PeerIdentity& peer);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Called once a connection has closed and the peer's references are released, with
  // the peer as the objects it served saw it (its connection id is the owner of every
  // handle it made); set once, before the first connection; null removes it.
  static void SetClosedHandler(void (*handler)(const CallerIdentity& caller, Side side));

  int Fd() const { return fd_; }
  Side GetSide() const { return side_; }
  const PeerIdentity& Peer() const { return peer_; }
  // The peer as the objects this connection serves see it (CoGetCallContext).
  const CallerIdentity& Caller() const { return caller_; }
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // Closes the connection: pending calls fail with RPC_E_DISCONNECTED, the peer's
  // references on exported objects are released, proxies fail from now on. The
  // reason is traced.
  void Close(const char* reason);

  // A frame body with room for the header in front. Send* fill the header in.
  static WireWriter NewFrame();
  // A blocking call: sends the kCall frame, with descriptors (at most
  // kMaxFrameDescriptors, still the caller's to close), and waits for its reply. S_OK
  // with the reply's body; E_INVALIDARG when the frame cannot be sent (too large, or a
  // descriptor that cannot be sent); RPC_E_DISCONNECTED when the connection is or
  // becomes closed. A server closes the connection of a client that has not answered
  // within timing::kClientCallAnswer.
  HRESULT Call(WireWriter& frame, std::vector<std::uint8_t>* reply, const std::vector<int>& descriptors = {});
  // A frame no answer comes for (kOneWay, kRelease). RPC_E_DISCONNECTED when the
  // connection is closed, or is closed now because the peer let its backlog fill.
  HRESULT Post(FrameType type, WireWriter& frame);

  // Objects of this process held by the peer. Export adds one reference for the
  // peer on identity (the object's IUnknown) and gives its id (0 when closed).
  std::uint64_t Export(IUnknown* identity);
  // The object with this id, or null when the peer holds no reference on it.
  ComPtr<IUnknown> FindExport(std::uint64_t id);
  // Drops count references of the peer; false when it held fewer. When the last goes,
  // the object is released here.
  bool ReleaseExport(std::uint64_t id, std::uint32_t count);
  // Drops every reference the peer holds on identity.
  void DisconnectObject(IUnknown* identity);

  // The proxy of the peer's object id (made when there is none), holding one more
  // of the peer's references, with the interfaces of mask.
  ComPtr<IUnknown> ProxyFor(std::uint64_t id, std::uint32_t mask);
  // A proxy's final release: forgets it and gives its references back to the peer.
  void ProxyGone(ProxyManager* proxy);

  // I/O loop thread only.
  void OnReadable();
  void OnWritable();
  // The frames that waited for calls to end may go on (IoLoop::Resume).
  void OnResume();
  // A frame deadline the loop was given has passed.
  void OnFrameDeadline(IoLoop::Clock::time_point now);

 private:
  struct PendingCall;
  struct Exported;

  Connection(int fd, Side side, const PeerIdentity& peer);
  HRESULT SendFrame(FrameType type, std::uint32_t callId, WireWriter& frame,
                    const std::vector<int>& descriptors = {});
  // Hands every complete frame received on, until the socket is no longer read;
  // false when the connection was closed for breaking the protocol.
  bool HandleFrames();
  void DispatchWaiting();
  void TraceFirstWait();
  // The deadline of a frame begun and not yet received whole.
  void WatchFrameDeadline();
  // What the loop watches the socket for: input, room to write.
  void WantRead(bool want);
  void WantWrite(bool want);
  bool HandleFrame(const FrameHeader& h, const std::uint8_t* body, std::vector<UniqueFd> descriptors);
  // Closes the connection from the reading side, first every descriptor received and
  // not yet taken by a frame; false.
  bool EndReading(const char* reason);
  void CompleteCall(std::uint32_t callId, const std::uint8_t* body, std::size_t n, bool* known);
  void QueueInOrder(FrameType type, const std::uint8_t* body, std::size_t n);
  void DrainStrand();
  // A release frame's body, in the strand; false when it broke the protocol.
  bool ServeRelease(const std::vector<std::uint8_t>& body);
  // As ReleaseExport; when the last reference goes, the entry moves to *last.
  bool TakeExport(std::uint64_t id, std::uint32_t count, Exported* last);
  void ServeCall(std::uint32_t callId, const std::vector<std::uint8_t>& body, std::vector<UniqueFd> descriptors);
  void EndCall(std::size_t bytes);
  void FailPendingCalls();
  void ReleaseAllExports();

  const int fd_;
  const Side side_;
  const PeerIdentity peer_;
  const CallerIdentity caller_;
  std::atomic<bool> closed_{false};

  std::vector<std::uint8_t> in_;  // I/O loop thread only, as are the members up to admission_
  std::size_t inStart_ = 0;
  std::uint64_t inOffset_ = 0;  // the stream offset of in_[0]
  ArrivedDescriptors arrived_;
  // Calls received and not yet given to the pool, in order.
  struct WaitingCall {
    std::uint32_t id;
    std::vector<std::uint8_t> body;
    std::vector<UniqueFd> descriptors;
  };
  std::deque<WaitingCall> waiting_;
  std::size_t waitingBytes_ = 0;  // their frames, and kWaitingCallCost for each
  bool stopped_ = false;           // the socket is not read: as many bytes of calls wait as may
  bool tracedWaiting_ = false;     // the first wait of the connection is traced
  std::uint64_t partialAt_ = 0;    // stream offset of the frame begun, when partialSince_ is set
  std::optional<IoLoop::Clock::time_point> partialSince_;
  const std::chrono::milliseconds frameTime_;  // zero: no deadline (a client's side)
  CallAdmission admission_;
  std::atomic<std::size_t> descriptorsInCalls_{0};

  // A frame not yet written whole, with copies of its descriptors until its first
  // byte is written.
  struct Outgoing {
    std::vector<std::uint8_t> bytes;
    std::vector<UniqueFd> descriptors;
  };
  std::mutex outMutex_;
  std::deque<Outgoing> out_;
  std::mutex interestMutex_;  // guards reading_ and writing_; taken after outMutex_
  bool reading_ = true;
  bool writing_ = false;
  std::size_t outOffset_ = 0;                  // bytes of out_.front() already written
  std::size_t outBytes_ = 0;

  std::mutex pendingMutex_;
  std::unordered_map<std::uint32_t, PendingCall*> pending_;
  std::uint32_t lastCallId_ = 0;
  bool pendingClosed_ = false;

  std::mutex strandMutex_;
  struct InOrder {
    FrameType type;
    std::vector<std::uint8_t> body;
  };
  std::deque<InOrder> strand_;
  std::size_t strandBytes_ = 0;
  bool strandRunning_ = false;

  // The peer's references on one object of this process. In a server they keep the
  // module locked, as a server object does: the process lives on while a client
  // holds any of its objects. The object goes before the lock.
  struct Exported {
    ModuleLockHold hold;
    ComPtr<IUnknown> object;
    std::uint32_t refs = 0;
  };
  std::mutex exportMutex_;
  std::unordered_map<std::uint64_t, Exported> exports_;
  std::unordered_map<IUnknown*, std::uint64_t> exportIds_;
  std::uint64_t lastExportId_ = 0;
  bool exportsClosed_ = false;

  std::mutex proxyMutex_;
  std::unordered_map<std::uint64_t, ProxyManager*> proxies_;
};

// Every open connection, for CoDisconnectObject.
void ForEachConnection(const std::function<void(Connection&)>& fn);
// How many connections are open.
std::size_t OpenConnections();
// Closes every connection (a server that is ending).
void CloseAllConnections(const char* reason);

}  // namespace rpc
