// ControllerSimulator: a robot controller on a loopback address, speaking the
// controller link protocol (docs/controller-link-protocol.md) to any number of
// clients, for tests and for the robctrl-sim tool (docs/simulator.md).
//
// It answers every request the server sends (commands on its data items, the
// credentials and environment-variable requests, single and multi-subscription
// requests, unsubscribes, QSEND with proxy-slot bookkeeping, IPC messages through an
// echo service), pushes events when an item changes, serves a directory through a
// real FTP server, and injects faults on command.
//
// Threads. One I/O thread, started by Start and joined by Stop, owns all state (a
// SimLoop). The public operations may be called from any thread but not concurrently
// with Start or Stop; those that act on the state run on the I/O thread and return
// when it is done, so that whatever the simulator sends because of them (events,
// closed connections) has been handed to the sockets by then.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/sim/sim_loop.h"

class ControllerSimulator {
 public:
  ControllerSimulator() = default;
  ~ControllerSimulator() { Stop(); }
  ControllerSimulator(const ControllerSimulator&) = delete;
  ControllerSimulator& operator=(const ControllerSimulator&) = delete;

  // Listens at config.address:config.port (0: an ephemeral port) and starts the FTP
  // server when config.ftpRoot is set. E_INVALIDARG for a configuration that
  // CheckConfig refuses, E_FAIL when the port or the FTP server cannot be had,
  // E_UNEXPECTED when already started; *error (if given) says why.
  HRESULT Start(const SimConfig& config, std::string* error = nullptr);
  // Says BYE to every client, closes everything and stops the FTP server.
  void Stop();

  // What the simulator is now (empty and 0 when stopped).
  std::string Address() const;
  USHORT Port() const;
  USHORT FtpPort() const;  // 0 without an FTP server
  std::string SystemId() const;
  // Counts everything the I/O thread has taken in so far, up to this call: a request
  // whose reply a client already holds is counted.
  SimStats Stats();
  // Waits until `done` holds for the statistics; false when it did not within timeoutMs.
  bool WaitStats(const std::function<bool(const SimStats&)>& done, DWORD timeoutMs) const;

  // Changes an item as a SET would: every client subscribed to it gets an event.
  HRESULT SetValue(const ItemKey& key, std::string value);
  // A burst of events for benchmarks: `rounds` times, every item of `keys` moves its
  // value on by one (a decimal counter; any other value starts again at 1) and every
  // client hears the items it subscribed to, in event buffers of up to itemsPerBuffer
  // (1..255) items. kSimNotFound when a key names no item, E_INVALIDARG for a bad
  // count. The buffers are handed to the sockets together; a client that leaves
  // 8 MiB unread is dropped, so large bursts are pushed in parts.
  HRESULT PushEvents(const std::vector<ItemKey>& keys, int rounds, int itemsPerBuffer);
  std::optional<std::string> Value(const ItemKey& key);
  std::vector<ULONG> OpenSlots();

  // Faults. Each acts on the connections there are when it runs; E_UNEXPECTED when
  // the simulator is not running.
  HRESULT DropLinks();                    // every link ends without BYE
  HRESULT SetAnswering(bool answering);   // false: requests are swallowed, keepalives go on
  HRESULT SetRefusing(bool refusing);     // true: new connections are closed at once
  // Every link ends; later HELLOs are answered with `systemId`. E_INVALIDARG for an
  // empty id or one longer than 255.
  HRESULT Restart(const std::string& systemId);
  // Every link ends; the listener and the FTP server move to `address` (in
  // 127.0.0.0/8) and keep their ports.
  HRESULT MoveTo(const std::string& address, std::string* error = nullptr);
  HRESULT SendMalformedFrame();           // to every client past its HELLO

 private:
  struct Snapshot {
    std::string address;
    USHORT port = 0;
    USHORT ftpPort = 0;
    std::string systemId;
    SimStats stats;
  };

  void Run();
  // Runs `f` on the I/O thread and returns its result; `stopped` when not running.
  template <typename R>
  R Call(std::function<R(SimLoop&)> f, R stopped);
  bool RunTasks();  // false once a stop is requested
  void Publish();
  void Wake() const;

  std::unique_ptr<SimLoop> loop_;  // the I/O thread's while it runs
  int wakeFd_ = -1;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable published_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  Snapshot snapshot_;                        // guarded by mu_; written by the I/O thread
};
