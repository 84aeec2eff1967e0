// CAshlink: the controller link (CLSID_Ashlink) over TCP, speaking the framing of
// docs/controller-link-protocol.md. One per session.
//
// Threads. Connect, Disconnect, Reconnect, Send run on the caller's thread and never
// call a client or the monitor from there. Each open link has an I/O thread: it reads
// frames, sends keepalives, watches the receive interval and times out requests, and
// never runs client code. One delivery thread, for the link's whole life, runs
// Complete for replies and time-outs and Event for EVENT buffers, in the order the
// I/O thread met them, so a slow client never holds up the reading. One reporter
// thread, for the link's whole life, makes every Status report, in the order the
// link's state changed, and completes the requests that a link loss cut off. The
// destructor joins them all (a delivery or reporter thread that releases the last
// reference from inside a callback is let go instead and ends by itself).
//
// Every request sent with a callback is completed exactly once: with its reply, with
// ROB_E_LINK_TIMEOUT when its time runs out, or with ROB_E_CONNECTION when the link
// ends first. A Send that fails is not completed: the caller reports the failure.
//
// Lock order: control lock (Connect, Disconnect, Reconnect; the link's own threads
// take it only when a callback calls one of these) before a connection's state lock,
// and that before the reporter's queue lock. A connection's write lock and the
// delivery thread's queue lock are taken alone. No lock is held while a client or the monitor is called, and no thread waits
// for another while holding one, so a callback may call back into the link.
//
// Files: link_socket.* (sockets and the hello), link_task_thread.* (reporter and delivery),
// link_connection.* (one open link and its I/O thread), and this one (the object).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/status_codes.h"
#include "components/ashlink.h"
#include "components/component_trace.h"
#include "idl/rob_client_callbacks.h"
#include "idl/rob_link_monitor.h"
#include "platform/class_table.h"

// A request's answer did not come within its time-out (HRESULT_FROM_WIN32(ERROR_TIMEOUT)).
constexpr HRESULT ROB_E_LINK_TIMEOUT = MakeHr(0x800705B4);

// Bits of the link's own trace level (IComponentTrace::SetTraceLevel).
constexpr ULONG kLinkTraceConnection = 0x1;  // link up, link ended and why
constexpr ULONG kLinkTraceFrames = 0x2;      // every request, reply and event

class LinkConnection;
class LinkTaskThread;

class CAshlink final : public IAshlink, public IComponentTrace {
 public:
  // A new link with one reference; null when memory or its threads cannot be had.
  static ComPtr<CAshlink> Create();

  // IUnknown. IUnknown answers with IAshlink.
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IAshlink
  HRESULT Init(LONG mode, IUnknown* scanner) override;
  // E_POINTER without ip or pairs, E_INVALIDARG for port 0 or above 65535,
  // E_NOINTERFACE when a pair lacks its interface; ROB_E_CONNECTION when the controller
  // cannot be reached, fails the hello, or is not the system `sysid` names (empty
  // sysid: any). An open link is closed (DISCONNECT) first.
  HRESULT Connect(BSTR ip, BSTR sysid, ULONG scannerId, ULONG port, ULONG sendInterval, ULONG rcvInterval,
                  const LinkInterfacePair* pairs, void* context) override;
  // Reports DISCONNECT whenever a monitor is known, also when the link was already
  // down, so that whoever waits for the report is never left waiting.
  HRESULT Disconnect() override;
  HRESULT IsConnected(LONG* connected) override;
  // E_POINTER for a null buffer; E_INVALIDARG for fewer bytes than a RAD head;
  // ROB_E_MESSAGE_TOO_LARGE above the frame limit; E_NOINTERFACE when in->pCallback is
  // no _IRobCallback; ROB_E_NOT_CONNECTED at once when the link is not up;
  // ROB_E_CONNECTION when the write fails. Without a callback the reply is dropped.
  HRESULT Send(ULONG size, BYTE* buffer, ULONG service, RobInParams* in) override;
  // ROB_E_NOT_CONNECTED before any Connect; else Disconnect, then the last Connect again.
  HRESULT Reconnect() override;

  // IComponentTrace. The level holds until changed; time is not used.
  HRESULT SetTraceLevel(ULONG level, ULONG time) override;
  HRESULT GetTraceLevel(ULONG* level) override;
  // Writes the link's state and its pending requests to the trace.
  HRESULT DumpMessages(ULONG dump, GUID* riid, void* obj) override;

 private:
  // What Connect was given; Reconnect uses it again.
  struct Target {
    std::u16string ip;
    std::u16string sysid;
    ULONG scannerId = 0;
    ULONG port = 0;
    ULONG sendInterval = 0;
    ULONG rcvInterval = 0;
    void* context = nullptr;
    ComPtr<_IAshlinkMonitor> monitor;
    ComPtr<_IRobUnsolicited> unsolicited;
  };
  struct Worker {
    std::shared_ptr<LinkConnection> connection;
    std::thread thread;
  };

  CAshlink(std::shared_ptr<LinkTaskThread> reporter, std::shared_ptr<LinkTaskThread> delivery);
  ~CAshlink();

  // Control lock held.
  void DisconnectLocked();
  HRESULT OpenLocked();
  void ReapFinishedWorkers();
  std::shared_ptr<LinkConnection> Current() const;
  void SetCurrent(std::shared_ptr<LinkConnection> connection);

  std::atomic<ULONG> refs_{1};
  std::atomic<LONG> mode_{0};
  // Shared with the connections, which may outlive the link on a released thread.
  std::shared_ptr<std::atomic<ULONG>> traceLevel_;
  std::shared_ptr<LinkTaskThread> reporter_;
  std::shared_ptr<LinkTaskThread> delivery_;

  std::mutex controlLock_;
  std::optional<Target> target_;  // guarded by controlLock_
  std::vector<Worker> workers_;   // guarded by controlLock_

  mutable std::mutex currentLock_;  // leaf; guards current_ only
  std::shared_ptr<LinkConnection> current_;
};

// The link's class object, which the host registers under CLSID_Ashlink.
ComPtr<IClassFactory> CreateAshlinkClassObject();
