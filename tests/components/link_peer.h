// Test doubles for the controller link's tests:
//
//   LinkPeer         the controller end of the link protocol on 127.0.0.1 (an
//                    ephemeral port), written with the same codec. It records every
//                    frame it receives, answers HELLO as scripted, and lets a test
//                    send frames or raw bytes and drop the connection.
//   TestLinkMonitor  the session's side of the link: _IAshlinkMonitor and
//                    _IRobUnsolicited, recording statuses and events in order with
//                    the thread they arrived on.
//
// Every wait is on a condition with kFakeWaitMs as its limit; nothing sleeps.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "components/link_protocol.h"
#include "fakes/com_object.h"
#include "fakes/fake_calls.h"
#include "idl/rob_link_monitor.h"

class LinkPeer {
 public:
  enum class HelloMode {
    kReply,            // send the hello reply (or the scripted raw bytes)
    kReplyThenClose,   // send it and close the connection at once
    kSilent,           // never answer
    kClose,            // close the connection instead of answering
  };
  // Decides the answer to one REQUEST; nullopt leaves it unanswered.
  using Responder = std::function<std::optional<link_protocol::Frame>(const link_protocol::Frame&)>;

  LinkPeer();
  ~LinkPeer();
  LinkPeer(const LinkPeer&) = delete;
  LinkPeer& operator=(const LinkPeer&) = delete;

  unsigned Port() const { return port_; }

  // Scripts, for connections accepted from now on (default: reply with system
  // "ctrl-1", name "sim", controller version 5.2; no responder).
  void SetHelloMode(HelloMode mode);
  void SetHelloReply(link_protocol::Frame reply);
  void SetHelloBytes(std::vector<std::uint8_t> bytes);  // sent instead of the encoded reply
  void SetResponder(Responder responder);

  // To the current connection; false when there is none or the write fails.
  bool Send(const link_protocol::Frame& frame);
  bool SendRaw(const std::vector<std::uint8_t>& bytes);
  // The controller vanishes: the current connection is shut down.
  void DropConnection();
  // While paused the peer reads nothing from the current connection, so that what the
  // link writes soon has nowhere to go.
  void PauseReading(bool paused);

  // Frames received so far, of one type, over all connections.
  std::vector<link_protocol::Frame> Frames(link_protocol::FrameType type) const;
  bool WaitFrames(link_protocol::FrameType type, int n, DWORD timeoutMs = kFakeWaitMs) const;
  // Connections accepted, and connections that have ended (either side closed).
  int Accepted() const;
  bool WaitEnded(int n, DWORD timeoutMs = kFakeWaitMs) const;

 private:
  void Serve();
  void Accept();
  // False when the connection ended.
  bool ReadConnection();
  void Handle(const link_protocol::Frame& frame);
  void EndConnectionLocked();
  bool WriteLocked(const std::vector<std::uint8_t>& bytes);

  int listenFd_ = -1;
  int wakeFd_ = -1;
  unsigned port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stop_ = false;                           // guarded by mu_
  int connFd_ = -1;                             // guarded by mu_; closed by the serving thread only
  link_protocol::FrameDecoder decoder_;         // the serving thread's
  HelloMode helloMode_ = HelloMode::kReply;     // guarded by mu_
  link_protocol::Frame helloReply_;             // guarded by mu_
  std::optional<std::vector<std::uint8_t>> helloBytes_;  // guarded by mu_
  Responder responder_;                         // guarded by mu_
  std::vector<link_protocol::Frame> frames_;    // guarded by mu_
  bool paused_ = false;                         // guarded by mu_
  int accepted_ = 0;                            // guarded by mu_
  int ended_ = 0;                               // guarded by mu_
  std::thread thread_;
};

enum class MonitorOp { Status, Event, kCount };

struct MonitorEvent {
  ULONG service = 0;
  LONG length = 0;
  std::vector<BYTE> bytes;
  std::thread::id thread;
};

class TestLinkMonitor : public ComObject<_IAshlinkMonitor, _IRobUnsolicited> {
 public:
  HRESULT Status(ERCStatus stat, FILETIME* pft) override;
  HRESULT Event(ULONG service, LONG length, BYTE* ram) override;

  FakeCalls<MonitorOp>& Calls() { return calls_; }
  std::vector<ERCStatus> Statuses() const;
  std::vector<std::thread::id> StatusThreads() const;
  std::vector<MonitorEvent> Events() const;
  bool WaitStatuses(int n, DWORD timeoutMs = kFakeWaitMs) const { return calls_.WaitFor(MonitorOp::Status, n, timeoutMs); }
  bool WaitEvents(int n, DWORD timeoutMs = kFakeWaitMs) const { return calls_.WaitFor(MonitorOp::Event, n, timeoutMs); }
  // Runs inside every later Event, after it is recorded (null: nothing).
  void SetDuringEvent(std::function<void()> f);
  // Runs inside every later Status, before it is recorded, so that whoever waits for
  // the status finds done what the function did (null: nothing).
  void SetBeforeStatus(std::function<void(ERCStatus)> f);

 protected:
  ~TestLinkMonitor() override = default;

 private:
  FakeCalls<MonitorOp> calls_;
  // Guarded by calls_'s lock.
  std::vector<ERCStatus> statuses_;
  std::vector<std::thread::id> statusThreads_;
  std::vector<MonitorEvent> events_;
  std::function<void()> duringEvent_;
  std::function<void(ERCStatus)> beforeStatus_;
};
